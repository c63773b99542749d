// The web UI's files: a read-only tree of slash-separated relative names,
// either a folder on disk (no name reaches outside it, neither through ".."
// nor through a symbolic link that leaves it) or the built application
// compiled into the program.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orim::web {

// One file of an embedded tree.
struct EmbeddedFile {
  const char* name;  // "index.html", "assets/x.js"
  const unsigned char* data;
  std::size_t size;
};
struct EmbeddedTable {
  const EmbeddedFile* files;
  std::size_t count;
};

// The built UI compiled into this program (the folder ORIM_UI_DIST named at
// configure time); empty in a build that named none.
const EmbeddedTable& EmbeddedDist();

struct FileInfo {
  bool dir = false;
  bool regular = false;
  uint64_t size = 0;
  // Modification time in nanoseconds since the epoch; none for embedded files.
  std::optional<int64_t> mod_ns;
};

inline constexpr ErrorKind kErrNotExist{"web: file does not exist"};

class FS {
 public:
  virtual ~FS() = default;
  // A name is a clean relative path ("." for the root, no "..", no empty
  // elements, no leading or trailing slash). Anything else is kErrNotExist.
  virtual Result<FileInfo> Stat(std::string_view name) const = 0;
  // The whole content of a regular file.
  virtual Result<std::string> ReadFile(std::string_view name) const = 0;
  // Whether Stat and ReadFile answer from memory (never wait for a disk).
  virtual bool InMemory() const { return false; }
};

// ValidName: whether name is a clean relative path as FS takes it.
bool ValidName(std::string_view name);

// HasIndex: the tree has a regular file (not a folder) "index.html".
bool HasIndex(const FS& fs);
bool HasIndex(const EmbeddedTable& t);

// The tree of an embedded table (folders are implied by the names).
std::shared_ptr<const FS> EmbeddedFS(const EmbeddedTable& t);
// A tree rooted at an open folder; every lookup is resolved beneath it.
// Fails when dir does not name a folder that can be opened.
Result<std::shared_ptr<const FS>> DirFS(const std::string& dir);

// Open: the UI of a configured folder. A non-empty setting gives the folder's
// tree, or none when it names nothing, a file, or a folder that cannot be
// opened (the embedded copy is then not used). An empty setting gives the
// embedded tree when it has an index, else none.
std::shared_ptr<const FS> Open(const std::string& ui_dir);
std::shared_ptr<const FS> Open(const std::string& ui_dir, const EmbeddedTable& embedded);

// The media type of a name's extension from our own table ("" when
// unknown): the text from the last "." of the last path element.
std::string_view MediaType(std::string_view name);

}  // namespace orim::web
