// Owner-only files and folders.
//
// Callers pass Unix permission bits: 0700 and 0600 for private folders and
// files, 0755 and 0644 for installed tools. On POSIX systems the bits are
// the permission of what a call creates (less the process umask), and a
// symbolic link at the last component is never followed when creating. On
// Windows the bits are ignored except the owner-write bit of a created
// file; created objects get a protected access list that lets in only the
// current user and SYSTEM (see windows_form.h).
//
// Which form is compiled is decided by the build: posix.cc here, the
// Windows binding on Windows. Both keep the same functions below.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace orim::winacl {

// An open file descriptor, closed when the object goes away.
class File {
 public:
  File() = default;
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  File(File&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  ~File();

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  const std::string& Name() const { return name_; }

  // WriteAll writes every byte of data (retrying short writes).
  Result<void> WriteAll(std::string_view data);
  // ReadAll reads to the end of the file, failing past max bytes.
  Result<std::string> ReadAll(size_t max);
  Result<void> Sync();
  // Close reports the failure of close(2); a second Close does nothing.
  Result<void> Close();
  // Release hands the descriptor to the caller.
  int Release();

 private:
  int fd_ = -1;
  std::string name_;
};

// What Inspect found on a path's access list.
struct ACLInfo {
  bool Protected = false;             // nothing inherited from the parent
  bool Null = false;                  // no access list: everyone has full access
  std::vector<std::string> Allowed;   // SIDs of the access-allowed entries, in order
  int Unexpected = 0;                 // entries neither allowed nor denied
};

// MkdirAll creates the folder and every missing parent owner-only. An
// existing folder (or a link to one) is success and is left unchanged; a
// path that exists as anything else fails with a "mkdir" path error.
Result<void> MkdirAll(const std::string& path, mode_t mode);

// OpenFile opens name with open(2) flags. With O_CREAT, a file created by
// this call is owner-only (mode on POSIX) and a symbolic link at the last
// component is refused rather than followed. A file that already existed
// keeps its permissions, also when it is truncated.
Result<File> OpenFile(const std::string& name, int flags, mode_t mode);

// WriteFile creates or truncates name (write-only), writes data and closes
// it; the first failure of the open, the write or the close is returned.
Result<void> WriteFile(const std::string& name, std::string_view data, mode_t mode);

// Protect makes an existing file or folder owner-only (POSIX: mode 0600 for
// a file, 0700 for a folder; a link is not followed).
Result<void> Protect(const std::string& path);

// SyncDir flushes a folder's entries to disk, so that a file just created
// or renamed inside it survives a crash; only a failure to open the folder
// is reported (a flush the file system refuses changes nothing). On
// Windows, where folders cannot be flushed this way, it does nothing.
Result<void> SyncDir(const std::string& path);

// Inspect reports the access entries of a path.
Result<ACLInfo> Inspect(const std::string& path);

// Check succeeds when only the current user (and SYSTEM on Windows) can
// reach the path; otherwise the error "<path>: <findings>" names each
// problem.
Result<void> Check(const std::string& path);

// UserSID is the current user's security identifier. POSIX systems have
// none, so there it is the identifier that maps a Unix user id
// (S-1-22-1-<uid>).
Result<std::string> UserSID();

// SDDL is the owner-only access list text for the current user.
Result<std::string> SDDL(bool folder);

}  // namespace orim::winacl
