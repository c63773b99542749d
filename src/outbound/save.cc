#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/evp.h>

#include "outbound/outbound.h"

namespace orim::outbound {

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
