/*
 * Creates chains of folders and opens files through POSIX calls, and reports a failure as an error
 * that names the path.
 */
#include "store/private_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace orim::store {

Result<void> MakePrivateDirs(const std::string& path, mode_t mode) {
  if (path.empty()) return Ok();
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Errorf("mkdir {}: not a directory", path);
  }
  size_t slash = path.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
    if (parent != path) TRY(MakePrivateDirs(parent, mode));
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    // Saved first because the stat below may overwrite errno. The folder can exist by now if
    // another process made it, or if the path ends in a slash: for "/a/b/" the recursion has
    // already made "/a/b".
    int err = errno;
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Errorf("mkdir {}: {}", path, std::strerror(err));
  }
  return Ok();
}

Result<int> OpenPrivateFile(const std::string& path, int flags, mode_t mode) {
  // O_CLOEXEC keeps the descriptor from leaking into programs started later. The caller has to
  // close it.
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) return Errorf("open {}: {}", path, std::strerror(errno));
  return fd;
}

}  // namespace orim::store
