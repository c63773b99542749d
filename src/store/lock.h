// The exclusive lock file beside a database (or any file). The lock belongs
// to the open file, not to the process: a second lock of the same file
// fails also inside the process that holds it, and it ends when the file is
// closed or the process dies.
#pragma once

#include <string>

#include "base/error.h"

namespace orim::store {

class LockFile {
 public:
  LockFile(LockFile&& o) noexcept;
  LockFile& operator=(LockFile&& o) noexcept;
  ~LockFile();
  LockFile(const LockFile&) = delete;
  LockFile& operator=(const LockFile&) = delete;

  const std::string& Path() const { return path_; }
  // Whether the lock file came into being with this lock.
  bool Created() const { return created_; }

  // AlsoLock takes the same exclusive lock on a second file, the database
  // itself, held and released with this one: a lock file goes by a name,
  // and a hard link gives the database a second name. A missing file is
  // no error (there is nothing to guard yet); a lock another holder has
  // gives ErrInUse. (Closing the refused descriptor drops the POSIX locks
  // this process holds on the file, so a process must not open the same
  // database twice under two names: the second open is refused, and the
  // first one's library locks are gone with it. A second server process,
  // the case this guards against, loses nothing.)
  Result<void> AlsoLock(const std::string& file);

  // Releases the lock by closing the file (and the second one). The files
  // themselves stay.
  Result<void> Close();
  // Removes the lock file, then releases the lock: for an open that made
  // the file and then failed. Lockers check that the file they locked is
  // still the one under the name, so nobody keeps a lock on the removed one.
  Result<void> RemoveAndClose();

 private:
  friend Result<LockFile> lockFile(const std::string& path);
  LockFile(std::string path, int fd, bool created)
      : path_(std::move(path)), fd_(fd), created_(created) {}
  std::string path_;
  int fd_ = -1;
  int also_fd_ = -1;
  bool created_ = false;
};

// lockFile opens (creating it 0600) the lock file itself and locks it
// exclusively without waiting; a lock another holder has gives ErrInUse.
Result<LockFile> lockFile(const std::string& path);

// ResolvePath gives the file a database path stands for: symbolic links
// followed, also a dangling one (to the file it would bring into being),
// under the folder's real path. Two paths of the same file through
// symbolic links resolve alike.
Result<std::string> ResolvePath(const std::string& path);

// The database's lock, as Open takes it: the lock file beside the file the
// path resolves to (ResolvePath, + ".lock"), and the lock on the database
// file itself when it exists (AlsoLock).
Result<LockFile> LockPath(const std::string& db_path);
// The same exclusive lock on path + ".lock" for any other file.
Result<LockFile> LockLocalFile(const std::string& path);

}  // namespace orim::store
