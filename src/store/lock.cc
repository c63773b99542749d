#include "store/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/syserr.h"
#include "store/errors.h"
#include "winacl/winacl.h"

namespace orim::store {

LockFile::LockFile(LockFile&& o) noexcept
    : path_(std::move(o.path_)), fd_(std::exchange(o.fd_, -1)) {}

LockFile& LockFile::operator=(LockFile&& o) noexcept {
  if (this != &o) {
    (void)Close();
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

LockFile::~LockFile() { (void)Close(); }

Result<void> LockFile::Close() {
  if (fd_ < 0) return Ok();
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) return base::PathErrno("close", path_, errno);
  return Ok();
}

Result<LockFile> lockFile(const std::string& path) {
  // The descriptor is not inherited: a child process must not keep the
  // database locked after the server ends.
  winacl::File f = TRY(winacl::OpenFile(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  int fd = f.Release();
  // flock locks belong to the open file description, so a second open of
  // the same file in this process cannot take it either.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK || err == EAGAIN) return ErrInUse();
    return base::PathErrno("flock", path, err);
  }
  return LockFile(path, fd);
}

Result<LockFile> LockPath(const std::string& db_path) { return lockFile(db_path + ".lock"); }

Result<LockFile> LockLocalFile(const std::string& path) { return lockFile(path + ".lock"); }

}  // namespace orim::store
