// The web UI's files: a read-only tree of slash-separated relative names,
// either a folder on disk (no name reaches outside it, neither through ".."
// nor through a symbolic link that leaves it) or the built application
// compiled into the program.
//
// Module web (src/web (+ src/api/ui.cc, events.cc, live.cc, web.h)): the UI file system: FS with
// Stat/ReadFile, DirFS (every lookup through openat2 with RESOLVE_BENEATH), EmbeddedFS over the table that
// cmake/EmbedDir.cmake generates from the ORIM_UI_DIST folder at configure time (empty by default), Open,
// HasIndex, EmbeddedDist, MediaType (our own table). In api: the catch-all / (fallback, serveStatic, ETags,
// 307 to the slashed folder, one range, If-Modified-Since, gzip-9 variants from 4,096 bytes, 404.html,
// allowedMethods/methodNotAllowed; a bounded copy of a UI folder, one entry per name, answered on the I/O
// thread while checked within a second, rechecked on the pool); /ws (liveLoop over liveConn: events, 25 s
// pings, 10 s limits, 4401 on revocation, 1013 once the subscription dropped an event, 1008 for a client
// message); /api/browser/{tabs,instances,favicon} and /ws/browser (cdpForAgent, browserInstances,
// annotateTabs, browserSession/browserView with its 256-command queue and close codes). Uses: base; api adds
// web, bus, browser, browserharness, outbound, netproxy, OpenSSL.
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
