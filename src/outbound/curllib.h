// libcurl, opened on first use: an idle server sends nothing outside, so
// the library (and the TLS, HTTP/2, SSH and compression libraries behind
// it) stays out of a process until its first request.
#pragma once

#include <curl/curl.h>

#include "base/dynlib.h"

namespace orim::outbound {

// The libcurl functions outbound and the MCP socket client call.
#define ORIM_CURL_FUNCTIONS(X) \
  X(curl_easy_cleanup)         \
  X(curl_easy_getinfo)         \
  X(curl_easy_init)            \
  X(curl_easy_perform)         \
  X(curl_easy_reset)           \
  X(curl_easy_setopt)          \
  X(curl_easy_strerror)        \
  X(curl_global_init)          \
  X(curl_multi_add_handle)     \
  X(curl_multi_cleanup)        \
  X(curl_multi_info_read)      \
  X(curl_multi_init)           \
  X(curl_multi_perform)        \
  X(curl_multi_poll)           \
  X(curl_multi_remove_handle)  \
  X(curl_multi_setopt)         \
  X(curl_multi_strerror)       \
  X(curl_multi_wakeup)         \
  X(curl_slist_append)         \
  X(curl_slist_free_all)

struct CurlLib {
  ORIM_CURL_FUNCTIONS(ORIM_DYNLIB_MEMBER)
};

// One attempt at opening soname as libcurl and filling the table, without
// initialising the library.
orim::Result<CurlLib> OpenCurl(const char* soname);

// libcurl.so.4's table, opened and globally initialised once for the
// process (threads that ask at once share the one attempt).
orim::Result<const CurlLib*> Curl();

}  // namespace orim::outbound
