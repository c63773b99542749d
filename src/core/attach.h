// The file layer for files that leave a task run: which local files a run
// may send (the roots check and the secret-path check), the attachment
// store (one file per attachment under a random id in FilesDir), media
// types named by their first bytes, safe file names, and descriptors
// opened beneath the folder that allowed a path, so that a link swapped in
// after the check cannot lead outside that folder.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/json.h"

namespace orim::core {

// One stored attachment as callers see it.
struct FileRef {
  std::string ID;
  std::string Name;
  std::string Mime;
  int64_t Size = 0;
  json::Obj ToJSON() const;
};

// An owned file descriptor (-1: none).
class UniqueFD {
 public:
  UniqueFD() = default;
  explicit UniqueFD(int fd) : fd_(fd) {}
  UniqueFD(UniqueFD&& o) noexcept : fd_(o.release()) {}
  UniqueFD& operator=(UniqueFD&& o) noexcept;
  UniqueFD(const UniqueFD&) = delete;
  UniqueFD& operator=(const UniqueFD&) = delete;
  ~UniqueFD();
  int get() const { return fd_; }
  int release();
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A checked path: the path with its links resolved and the resolved root
// that holds it.
struct Held {
  std::string real;
  std::string root;
};

inline constexpr size_t kMaxAttach = 10;
inline constexpr int64_t kAttachLimit = 20'971'520;

// The lower-cased extension of the last path element, dot included; empty
// for no dot, a dot file, or a trailing dot.
std::string ext(std::string_view name);
// The type of a file whose extension says image, audio or video, confirmed
// by its first bytes; else "application/octet-stream".
std::string Sniff(std::string_view name, std::string_view head);
// As Sniff when the name has an extension; else the audio and video
// content test alone.
std::string MediaMime(std::string_view name, std::string_view head);
// A file name safe to create in any folder.
std::string SafeName(std::string_view name);
// The path cleaned with every link resolved, as far as it exists.
std::string realpath(std::string_view path);
// Whether the resolved root holds the resolved path.
bool holds(std::string_view real, std::string_view root);
// Whether a resolved path looks like a secret or credential.
bool SecretPath(std::string_view real);
// Whether a path is an attachment id (32 lowercase hexadecimal digits).
bool AttachID(std::string_view id);
// The system's shared temporary folder ($TMPDIR, else /tmp).
std::string TempDir();

// The first root (resolved) that holds a resolved path; under the shared
// temporary folder only files of this process's own account are held.
std::optional<std::string> holdingRoot(std::string_view real, const std::vector<std::string>& roots);
// The roots and secret-path check; the result is the resolved path.
Result<std::string> CheckUnder(std::string_view path, const std::vector<std::string>& roots, std::string_view verb,
                               std::string_view secret_verb);
// The same check giving the root that held the path too. Under the shared
// temporary folder only files of this process's own account are held.
Result<Held> checkHeld(std::string_view path, const std::vector<std::string>& roots, std::string_view verb,
                       std::string_view secret_verb);

// A file opened beneath a root, with the path and the facts of the file
// actually opened (not of whatever its name leads to before or after).
struct Opened {
  UniqueFD fd;
  std::string real;
  struct stat st {};
};
// A media file opened once for a pipeline that reads it later: every read
// goes through the open file, never through the name again, so a name
// swapped for a link meanwhile leads nowhere.
struct MediaFile {
  UniqueFD fd;
  std::string real;  // the resolved name it was checked and opened under
  // A name of the open file itself, for this process's own reads and for
  // the audio tools (which hand it to their programs as an open file).
  std::string Path() const { return "/proc/self/fd/" + std::to_string(fd.get()); }
};

// Opens a held path beneath its root: links and ".." may not lead out of
// the root at the moment of opening, and only a regular file or a folder
// is opened (with flags). Under the shared temporary folder only files of
// this process's own account open. Errors are OSErrors on the resolved
// path.
Result<Opened> openBeneath(const Held& h, int flags);
// Reads at most limit + 1 bytes.
Result<std::string> readLimited(const std::string& path, int64_t limit);
Result<std::string> readLimitedFD(int fd, const std::string& path, int64_t limit);
// openat2 with RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS (-1 and errno set
// on failure).
int openat2Beneath(int dirfd, const std::string& rel, int flags, bool no_symlinks = false);
// Sixteen random bytes as 32 lowercase hexadecimal digits.
Result<std::string> NewAttachID();

}  // namespace orim::core
