/*
 * Gives the web UI's files through one FS interface, from a table built into the program or from a
 * folder on disk. Open picks the source, and callers then use Stat and ReadFile without knowing
 * which it is. Both sources put names through ValidName and answer a bad name just like an absent
 * file. MediaType stands apart and looks only at the name.
 */
#include "web/web.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <utility>

#include "base/syserr.h"

namespace orim::web {

bool ValidName(std::string_view name) {
  // The root is the one name allowed to contain a "." element.
  if (name == ".") return true;
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  size_t at = 0;
  // "a/b" yields "a", then "b", and ends with at = 4, past the size of 3. An empty element, as in
  // "a//b", is refused.
  while (at <= name.size()) {
    size_t end = name.find('/', at);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view el = name.substr(at, end - at);
    if (el.empty() || el == "." || el == "..") return false;
    // A zero byte would cut the path short at c_str(), so the name opened would differ from the
    // one checked.
    if (el.find('\0') != std::string_view::npos) return false;
    at = end + 1;
  }
  return true;
}

namespace {

Error NotExist(std::string_view name) { return Error(kErrNotExist, "web: no such file: " + std::string(name)); }

class Embedded final : public FS {
 public:
  // Keeps pointers into the table, which must therefore outlive this object.
  explicit Embedded(const EmbeddedTable& t) {
    dirs_.insert(".");
    for (size_t i = 0; i < t.count; i++) {
      const EmbeddedFile& f = t.files[i];
      const std::string name = f.name;
      files_[name] = &f;
      // The table lists files only, so folders are inferred: "assets/js/app.js" adds "assets" and
      // "assets/js".
      for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
        dirs_.insert(name.substr(0, slash));
      }
    }
  }
  Result<FileInfo> Stat(std::string_view name) const override {
    if (!ValidName(name)) return NotExist(name);
    FileInfo fi;
    if (auto it = files_.find(name); it != files_.end()) {
      fi.regular = true;
      fi.size = it->second->size;
      return fi;
    }
    if (dirs_.contains(name)) {
      fi.dir = true;
      return fi;
    }
    return NotExist(name);
  }
  bool InMemory() const override { return true; }

  Result<std::string> ReadFile(std::string_view name) const override {
    auto it = files_.find(name);
    if (!ValidName(name) || it == files_.end()) return NotExist(name);
    return std::string(reinterpret_cast<const char*>(it->second->data), it->second->size);
  }

 private:
  // std::less<> allows lookups by string_view without building a string each time.
  std::map<std::string, const EmbeddedFile*, std::less<>> files_;
  std::set<std::string, std::less<>> dirs_;
};

// A folder on disk, held open; each lookup goes through openat2 with
// RESOLVE_BENEATH, so neither ".." nor a link that leaves the folder (or an
// absolute link) can reach outside it.
class Dir final : public FS {
 public:
  // Takes ownership of fd and closes it in the destructor, hence no copying: a second owner would
  // close the same number twice.
  explicit Dir(int fd) : fd_(fd) {}
  ~Dir() override { ::close(fd_); }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;

  Result<FileInfo> Stat(std::string_view name) const override {
    // O_PATH is enough for fstat and needs no read permission on the file itself.
    const int fd = TRY(OpenBeneath(name, O_PATH));
    struct stat st{};
    const int rc = ::fstat(fd, &st);
    ::close(fd);
    if (rc != 0) return NotExist(name);
    FileInfo fi;
    fi.dir = S_ISDIR(st.st_mode);
    fi.regular = S_ISREG(st.st_mode);
    fi.size = static_cast<uint64_t>(st.st_size);
    // Seconds and nanoseconds in one number: 2 s and 5 ns become 2000000005.
    fi.mod_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    return fi;
  }

  Result<std::string> ReadFile(std::string_view name) const override {
    const int fd = TRY(OpenBeneath(name, O_RDONLY));
    std::string out;
    char buf[65536];
    while (true) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        const int e = errno;
        ::close(fd);
        return base::PathErrno("read", name, e);
      }
      if (n == 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
  }

 private:
  Result<int> OpenBeneath(std::string_view name, int flags) const {
    if (!ValidName(name)) return NotExist(name);
    const std::string path(name);
    // Zeroing matters, as openat2 rejects a nonzero mode when no file is being created.
    open_how how{};
    // O_NOCTTY keeps a terminal device from becoming the controlling one. It is left out with
    // O_PATH because openat2, unlike open, refuses flags that do not go with it.
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | (flags & O_PATH ? 0 : O_NOCTTY));
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    long fd;
    do {
      fd = ::syscall(SYS_openat2, fd_, path.c_str(), &how, sizeof how);
    } while (fd < 0 && errno == EINTR);
    // Each failure to open, a refused link included, looks like an absent file to the caller.
    if (fd < 0) return NotExist(name);
    return static_cast<int>(fd);
  }

  int fd_;
};

}  // namespace

bool HasIndex(const FS& fs) {
  auto fi = fs.Stat("index.html");
  return fi && fi->regular;
}

bool HasIndex(const EmbeddedTable& t) { return HasIndex(Embedded(t)); }

std::shared_ptr<const FS> EmbeddedFS(const EmbeddedTable& t) { return std::make_shared<Embedded>(t); }

Result<std::shared_ptr<const FS>> DirFS(const std::string& dir) {
  // O_DIRECTORY makes this fail for anything but a folder. Lookups then start from the held
  // descriptor, so renaming the folder later does not break them.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::PathErrno("open", dir, errno);
  return std::shared_ptr<const FS>(std::make_shared<Dir>(fd));
}

std::shared_ptr<const FS> Open(const std::string& ui_dir, const EmbeddedTable& embedded) {
  // A given ui_dir is binding: if it cannot be opened the result is null, with no fallback to the
  // embedded files. Only the embedded table must have an index.html.
  if (!ui_dir.empty()) {
    auto fs = DirFS(ui_dir);
    if (!fs) return nullptr;
    return *fs;
  }
  auto fs = EmbeddedFS(embedded);
  if (!HasIndex(*fs)) return nullptr;
  return fs;
}

std::shared_ptr<const FS> Open(const std::string& ui_dir) { return Open(ui_dir, EmbeddedDist()); }

std::string_view MediaType(std::string_view name) {
  static const std::map<std::string_view, std::string_view> kTypes = {
      {".avif", "image/avif"},
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".otf", "font/otf"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".ttf", "font/ttf"},
      {".txt", "text/plain; charset=utf-8"},
      {".wasm", "application/wasm"},
      {".webmanifest", "application/manifest+json"},
      {".webp", "image/webp"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".xml", "text/xml; charset=utf-8"},
  };
  const size_t slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // Searched in the last path element only, so the dot in "v1.2/app" does not count. "app.min.js"
  // gives ".js".
  const size_t dot = last.rfind('.');
  if (dot == std::string_view::npos) return {};
  auto it = kTypes.find(last.substr(dot));
  // Empty means unknown, and the caller has to choose a type. The match is case-sensitive, so
  // ".PNG" is unknown.
  return it == kTypes.end() ? std::string_view{} : it->second;
}

}  // namespace orim::web
