#include "outbound/curllib.h"

namespace orim::outbound {

namespace {

constexpr const char* kSoname = "libcurl.so.4";
constexpr const char* kWhat = "HTTP client (libcurl)";

orim::Result<void> Bind(const base::DynLib& h, CurlLib& lib) {
  ORIM_CURL_FUNCTIONS(ORIM_DYNLIB_BIND)
  return Ok();
}

orim::Result<void> BindAndInit(const base::DynLib& h, CurlLib& lib) {
  TRY(Bind(h, lib));
  // As before the library was opened at run time, a failed global set-up
  // is not an error of its own: the first transfer that cannot start says so.
  (void)lib.curl_global_init(CURL_GLOBAL_DEFAULT);
  return Ok();
}

}  // namespace

orim::Result<CurlLib> OpenCurl(const char* soname) { return base::OpenDynTable<CurlLib>(soname, kWhat, Bind); }

orim::Result<const CurlLib*> Curl() { return base::OnceDynTable<CurlLib>(kSoname, kWhat, BindAndInit); }

}  // namespace orim::outbound
