/*
 * Reads, writes, flushes and closes through one owned descriptor. A negative fd_ marks a File that
 * holds none; being moved from, Close and Release all leave that state, so the destructor has
 * nothing to close. WriteAll, ReadAll and Sync then fail with EBADF.
 */
#include <unistd.h>

#include <cerrno>

#ifdef _WIN32
#include <io.h>
#define fsync _commit
#endif

#include "base/syserr.h"
#include "winacl/winacl.h"

namespace orim::winacl {

File& File::operator=(File&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.fd_;
    name_ = std::move(o.name_);
    o.fd_ = -1;
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<void> File::WriteAll(std::string_view data) {
  if (fd_ < 0) return base::PathErrno("write", name_, EBADF);
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      // Interrupted before any byte was written: p and left still stand, so the same call is
      // repeated.
      if (errno == EINTR) continue;
      return base::PathErrno("write", name_, errno);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Ok();
}

Result<std::string> File::ReadAll(size_t max) {
  if (fd_ < 0) return base::PathErrno("read", name_, EBADF);
  std::string out;
  char buf[16384];
  while (true) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathErrno("read", name_, errno);
    }
    if (n == 0) break;
    // Tested before appending: with max 10, ten bytes pass and an eleventh fails the whole read.
    if (out.size() + static_cast<size_t>(n) > max) {
      return Errorf("read {}: file is larger than {} bytes", name_, max);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

Result<void> File::Sync() {
  if (fd_ < 0) return base::PathErrno("sync", name_, EBADF);
  if (::fsync(fd_) != 0) return base::PathErrno("sync", name_, errno);
  return Ok();
}

Result<void> File::Close() {
  if (fd_ < 0) return Ok();
  int fd = fd_;
  // Cleared first, so even after a failed close the destructor cannot close a number the system
  // may have reused.
  fd_ = -1;
  if (::close(fd) != 0 && errno != EINTR) return base::PathErrno("close", name_, errno);
  return Ok();
}

int File::Release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

}  // namespace orim::winacl
