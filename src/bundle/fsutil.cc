/*
 * Small stateless wrappers over stat, fsync and error building that the installer's steps share.
 */
#include "bundle/fsutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/syserr.h"

namespace orim::bundle::fsutil {

// A missing path, a failing stat and a folder all give false.
bool IsRegularFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A rename or new file is durable only once its folder is synced too.
void SyncDir(const std::string& dir) {
  if (int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

Error RenameError(const std::string& from, const std::string& to, int err) {
  return Error(kErrGeneric, fmt::format("rename {} {}: {}", from, to, base::ErrnoText(err)))
      .WithDetail(base::PathError{"rename", from, err});
}

}  // namespace orim::bundle::fsutil
