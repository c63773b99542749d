// Reading a download's body under a cap while it is hashed: into a file
// (written behind as it comes) or into memory.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <openssl/evp.h>

#include "outbound/outbound.h"

namespace orim::outbound {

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

namespace {

// Reads the body under the limit, hashing what it hands to `put`.
template <class Put>
Result<Saved> ReadHashed(Body& body, int64_t limit, Put&& put) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Error("sha256: cannot start a digest");
  Saved s;
  constexpr size_t kChunk = 1 << 20;
  auto buf = std::make_unique_for_overwrite<char[]>(kChunk);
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
    TRY(put(std::string_view(buf.get(), got), s.Bytes));
  }
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), s.SHA256.data(), &len);
  return s;
}

}  // namespace

std::string Saved::Hex() const {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : SHA256) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

Result<Saved> SaveBody(Body& body, int fd, int64_t limit) {
  WriteBehind behind(fd);
  auto s = ReadHashed(body, limit, [&](std::string_view chunk, int64_t total) -> Result<void> {
    const char* p = chunk.data();
    size_t left = chunk.size();
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Error(std::strerror(errno));
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    behind.Wrote(total);
    return Ok();
  });
  body.Close();
  return s;
}

Result<Saved> ReadBody(Body& body, std::string& out, int64_t limit) {
  auto s = ReadHashed(body, limit, [&](std::string_view chunk, int64_t) -> Result<void> {
    out.append(chunk);
    return Ok();
  });
  body.Close();
  return s;
}

}  // namespace orim::outbound
