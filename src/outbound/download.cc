#include <fcntl.h>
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

namespace {

// Starts the disk's writes of what a download has put in the page cache so
// far, a window at a time, and lets at most two windows be waiting: the
// caller's final fsync then finds little left to write, and a large body
// never piles up as dirty pages (which the kernel would throttle the writes
// on). Only a hint: a file where it is refused is written as before.
class WriteBehind {
 public:
  explicit WriteBehind(int fd) : fd_(fd) {}
  void Wrote(int64_t end) {
#ifdef __linux__
    while (off_ && end - started_ >= kWindow) {
      if (::sync_file_range(fd_, started_, kWindow, SYNC_FILE_RANGE_WRITE) != 0) {
        off_ = false;
        return;
      }
      // The window before the one just started must be on its way out.
      if (started_ >= kWindow) {
        (void)::sync_file_range(fd_, started_ - kWindow, kWindow,
                                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
      }
      started_ += kWindow;
    }
#else
    (void)end;
#endif
  }

 private:
  static constexpr int64_t kWindow = 8 << 20;
  int fd_;
  bool off_ = true;
  int64_t started_ = 0;
};

}  // namespace

Result<Saved> SaveBody(Body& body, int fd, int64_t limit) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Error("sha256: cannot start a digest");
  Saved s;
  constexpr size_t kChunk = 1 << 20;
  auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
  WriteBehind behind(fd);
  for (bool end = false; !end;) {
    // The buffer is filled before it is hashed and written: the transport
    // gives a TLS record (16 KiB) at a time, and a write and a digest call
    // per record cost more than the bytes.
    size_t got = 0;
    while (got < kChunk && (got == 0 || s.Bytes + static_cast<int64_t>(got) <= limit)) {
      auto r = body.Read(std::span<char>(buf.get() + got, kChunk - got));
      if (!r) return r.error();
      if (*r == 0) {
        end = true;
        break;
      }
      got += *r;
    }
    if (got == 0) break;
    s.Bytes += static_cast<int64_t>(got);
    if (s.Bytes > limit) {
      s.Over = true;
      return s;
    }
    EVP_DigestUpdate(md.get(), buf.get(), got);
    const char* p = buf.get();
    size_t left = got;
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Error(std::strerror(errno));
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    behind.Wrote(s.Bytes);
  }
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), s.SHA256.data(), &len);
  return s;
}

}  // namespace orim::outbound
