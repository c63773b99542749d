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
  // Releases the lock by closing the file. The file itself stays.
  Result<void> Close();

 private:
  friend Result<LockFile> lockFile(const std::string& path);
  LockFile(std::string path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::string path_;
  int fd_ = -1;
};

// lockFile opens (creating it 0600) the lock file itself and locks it
// exclusively without waiting; a lock another holder has gives ErrInUse.
Result<LockFile> lockFile(const std::string& path);

// The database's lock on db_path + ".lock", as Open takes it.
Result<LockFile> LockPath(const std::string& db_path);
// The same exclusive lock on path + ".lock" for any other file.
Result<LockFile> LockLocalFile(const std::string& path);

}  // namespace orim::store
