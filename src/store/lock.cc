#include "store/lock.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "base/syserr.h"
#include "paths/paths.h"
#include "store/errors.h"
#include "winacl/winacl.h"

namespace orim::store {

namespace {

// Locks fd exclusively without waiting: ErrInUse while another open file
// holds the lock.
Result<void> Flock(int fd, const std::string& path) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Ok();
  int err = errno;
  if (err == EWOULDBLOCK || err == EAGAIN) return ErrInUse();
  return base::PathErrno("flock", path, err);
}

// Whether fd is still the file under path (it was not removed or replaced
// while we waited for its lock).
bool StillThere(int fd, const std::string& path) {
  struct stat a{}, b{};
  if (::fstat(fd, &a) != 0 || ::stat(path.c_str(), &b) != 0) return false;
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

LockFile::LockFile(LockFile&& o) noexcept
    : path_(std::move(o.path_)),
      fd_(std::exchange(o.fd_, -1)),
      also_fd_(std::exchange(o.also_fd_, -1)),
      created_(o.created_) {}

LockFile& LockFile::operator=(LockFile&& o) noexcept {
  if (this != &o) {
    (void)Close();
    path_ = std::move(o.path_);
    fd_ = std::exchange(o.fd_, -1);
    also_fd_ = std::exchange(o.also_fd_, -1);
    created_ = o.created_;
  }
  return *this;
}

LockFile::~LockFile() { (void)Close(); }

Result<void> LockFile::AlsoLock(const std::string& file) {
  if (also_fd_ >= 0) return Ok();
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Ok();
    return base::PathErrno("open", file, errno);
  }
  if (auto r = Flock(fd, file); !r) {
    ::close(fd);
    return r;
  }
  also_fd_ = fd;
  return Ok();
}

Result<void> LockFile::Close() {
  Result<void> r = Ok();
  if (int fd = std::exchange(also_fd_, -1); fd >= 0) ::close(fd);
  if (int fd = std::exchange(fd_, -1); fd >= 0) {
    if (::close(fd) != 0) r = base::PathErrno("close", path_, errno);
  }
  return r;
}

Result<void> LockFile::RemoveAndClose() {
  if (fd_ >= 0) (void)::unlink(path_.c_str());
  return Close();
}

Result<LockFile> lockFile(const std::string& path) {
  // A lock file that a failed open removed meanwhile is not the lock any
  // more: lock the one under the name.
  for (int attempt = 0;; ++attempt) {
    // The descriptor is not inherited: a child process must not keep the
    // database locked after the server ends.
    bool created = false;
    auto opened = winacl::OpenFile(path, O_RDWR | O_CLOEXEC, 0600);
    if (!opened && base::PathErrorCode(opened.error()) == ENOENT) {
      opened = winacl::OpenFile(path, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      created = static_cast<bool>(opened);
      if (!opened && base::PathErrorCode(opened.error()) == EEXIST && attempt < 100) continue;
    }
    winacl::File f = TRY(std::move(opened));
    int fd = f.Release();
    // flock locks belong to the open file description, so a second open of
    // the same file in this process cannot take it either.
    if (auto r = Flock(fd, path); !r) {
      ::close(fd);
      return r.error();
    }
    if (!StillThere(fd, path) && attempt < 100) {
      ::close(fd);
      continue;
    }
    return LockFile(path, fd, created);
  }
}

Result<std::string> ResolvePath(const std::string& path) {
  std::string cur = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::string dir = paths::Dir(cur);
    size_t slash = cur.find_last_of('/');
    std::string base = slash == std::string::npos ? cur : cur.substr(slash + 1);
    char* real = ::realpath(dir.c_str(), nullptr);
    if (real == nullptr) return base::PathErrno("realpath", dir, errno);
    std::string full = real;
    ::free(real);
    if (base.empty() || base == "." || base == "..") return paths::Clean(full + "/" + base);
    full = full == "/" ? "/" + base : full + "/" + base;
    struct stat st{};
    if (::lstat(full.c_str(), &st) != 0) {
      if (errno == ENOENT) return full;
      return base::PathErrno("lstat", full, errno);
    }
    if (!S_ISLNK(st.st_mode)) return full;
    char target[PATH_MAX];
    ssize_t n = ::readlink(full.c_str(), target, sizeof target - 1);
    if (n < 0) return base::PathErrno("readlink", full, errno);
    std::string to(target, static_cast<size_t>(n));
    cur = !to.empty() && to[0] == '/' ? to : paths::Dir(full) + "/" + to;
  }
  return base::PathErrno("resolve", path, ELOOP);
}

Result<LockFile> LockPath(const std::string& db_path) {
  std::string real = TRY(ResolvePath(db_path));
  LockFile lock = TRY(lockFile(real + ".lock"));
  if (auto r = lock.AlsoLock(real); !r) {
    if (lock.Created()) (void)lock.RemoveAndClose();
    return r.error();
  }
  return lock;
}

Result<LockFile> LockLocalFile(const std::string& path) { return lockFile(path + ".lock"); }

}  // namespace orim::store
