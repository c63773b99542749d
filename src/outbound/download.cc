#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <openssl/evp.h>

#include "base/strings.h"

#include "outbound/outbound.h"

namespace orim::outbound {

Result<Response> GetByHand(const Client& c, const base::Context& ctx, const std::string& first, const Header& header,
                           const std::function<Result<void>(const std::string& next, int n)>& hop) {
  namespace urls = boost::urls;
  std::string url = first;
  for (int redirects = 0;;) {
    Request req;
    req.URL = url;
    req.Header = header;
    auto resp = c.Do(ctx, req);
    if (!resp) return RedactError(resp.error());
    const int code = resp->StatusCode;
    const bool redirect = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    const std::string loc = HeaderGet(resp->Header, "Location");
    if (!redirect || loc.empty()) return resp;
    resp->Body.Close();
    urls::url next;
    auto base_url = urls::parse_uri(url);
    auto ref = urls::parse_uri_reference(loc);
    if (!base_url || !ref || !urls::resolve(*base_url, *ref, next)) {
      return Errorf("Get {}: failed to parse Location header {}", base::Quote(RedactURL(url)), base::Quote(loc));
    }
    next.remove_fragment();
    std::string next_url(next.buffer());
    TRY(hop(next_url, ++redirects));
    url = std::move(next_url);
  }
}

Result<Saved> SaveBody(Body& body, int fd, int64_t limit) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Error("sha256: cannot start a digest");
  Saved s;
  constexpr size_t kChunk = 1 << 16;
  auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  for (;;) {
    auto n = body.Read(std::span<char>(buf.get(), kChunk));
    if (!n) return n.error();
    if (*n == 0) break;
    s.Bytes += static_cast<int64_t>(*n);
    if (s.Bytes > limit) {
      s.Over = true;
      return s;
    }
    EVP_DigestUpdate(md.get(), buf.get(), *n);
    const char* p = buf.get();
    size_t left = *n;
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Error(std::strerror(errno));
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), s.SHA256.data(), &len);
  return s;
}

}  // namespace orim::outbound
