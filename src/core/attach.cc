/*
 * Turns a path named by a task run into bytes or a descriptor in stages: the text path is resolved
 * and matched against a list of roots, the file is opened beneath the root that matched, and the
 * path of what was opened is judged again. Attach copies the bytes into the files folder and adds
 * a store row per copy, and Notify ties the results to a message; MediaPath stops at the open
 * descriptor and hands that on. The path tests compare resolved text, so realpath has to run
 * before holds, SecretPath or ownData. FileService reaches configuration, registry and store
 * through env_.
 */
#include "core/attach.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <re2/re2.h>

#include "base/pathlead.h"
#include "base/py.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "core/files.h"
#include "core/errors.h"
#include "paths/paths.h"
#include "winacl/winacl.h"

namespace orim::core {

namespace {

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The length test has to come first: substr throws when its start lies past the end of head.
bool bytesAt(std::string_view head, size_t at, std::string_view want) {
  return head.size() >= at + want.size() && head.substr(at, want.size()) == want;
}

// The entries have the form ext() returns, lower case with the dot, because in() compares exactly.
constexpr std::array<std::string_view, 5> kImageExts = {".png", ".jpg", ".jpeg", ".gif", ".webp"};
constexpr std::array<std::string_view, 14> kMediaExts = {".ogg", ".oga", ".opus", ".ogv", ".mp3", ".m4a", ".m4b",
                                                         ".mp4", ".m4v", ".mov", ".webm", ".weba", ".mkv", ".wav"};

template <size_t N>
bool in(const std::array<std::string_view, N>& table, std::string_view e) {
  for (auto t : table) {
    if (t == e) return true;
  }
  return false;
}

// The audio and video content test; "" when the bytes say nothing.
std::string mediaContent(std::string_view e, std::string_view head) {
  // Ogg audio and video share this signature, so the extension decides, and without one the answer
  // is audio.
  if (startsWith(head, "OggS")) return e == ".ogv" ? "video/ogg" : "audio/ogg";
  // RIFF is also the container of WebP; bytes 4 to 7 hold a size, so the format name stands at
  // offset 8.
  if (startsWith(head, "RIFF") && bytesAt(head, 8, "WAVE")) return "audio/wav";
  if (bytesAt(head, 4, "ftyp")) {
    // With 8 to 11 bytes the brand is cut short and stays empty; the extension or the video/mp4
    // fallback then decides.
    std::string_view brand = head.size() >= 12 ? head.substr(8, 4) : std::string_view();
    if (brand == "M4A " || brand == "M4B " || brand == "M4P " || e == ".m4a" || e == ".m4b") return "audio/mp4";
    if (brand == "qt  ") return "video/quicktime";
    return "video/mp4";
  }
  // Matroska and WebM begin with the same four bytes, so only the extension can tell them apart.
  if (startsWith(head, "\x1a\x45\xdf\xa3")) {
    if (e == ".weba") return "audio/webm";
    if (e == ".mkv") return "video/x-matroska";
    return "video/webm";
  }
  if (startsWith(head, "ID3")) return "audio/mpeg";
  if (head.size() >= 3) {
    // Plain char may be signed, and then a comparison with 0xFF would fail for every byte.
    const auto b0 = static_cast<unsigned char>(head[0]);
    const auto b1 = static_cast<unsigned char>(head[1]);
    const auto b2 = static_cast<unsigned char>(head[2]);
    // An MPEG audio frame header: eleven set sync bits, then no reserved version (01), no reserved
    // layer (00) and no invalid bitrate index (15). FF FB 90 passes; the JPEG start FF D8 fails,
    // since D8 & E0 is C0.
    if (b0 == 0xFF && (b1 & 0xE0) == 0xE0 && (b1 & 0x18) != 0x08 && (b1 & 0x06) != 0x00 && b2 < 0xF0) {
      return "audio/mpeg";
    }
  }
  return "";
}

// The pattern is searched anywhere in the path and without regard to case, so a folder name counts
// as much as a file name: /w/Tokens/a.txt matches through "token". The \b keeps /.github from
// matching as /.git. The expression is compiled once, on first use.
const RE2& secretRE() {
  static const RE2 re(
      R"((?i)(/\.(ssh|kube|git|claude|vpn-pass|env)\b|secret|passw|token|\.pem$|\.key$|id_ed25519|id_rsa|/vpn\.(md|conf)$|/\.env))");
  return re;
}

const RE2& idRE() {
  static const RE2 re("^[0-9a-f]{32}$");
  return re;
}

// A path ending in a slash gives an empty name, which SafeName turns into "file".
std::string lastElement(std::string_view p) {
  const size_t slash = p.find_last_of('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

}  // namespace

UniqueFD& UniqueFD::operator=(UniqueFD&& o) noexcept {
  // Without this test a self-move would close the descriptor and then keep its number.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

UniqueFD::~UniqueFD() {
  if (fd_ >= 0) ::close(fd_);
}

// The caller must close the returned descriptor; the destructor no longer will.
int UniqueFD::release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

json::Obj FileRef::ToJSON() const { return json::Obj{{"id", ID}, {"name", Name}, {"mime", Mime}, {"size", Size}}; }

std::string ext(std::string_view name) {
  // Cutting at the slash first keeps a dot in a folder name out of the result: "v1.2/README" has
  // no extension.
  const size_t slash = name.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  const size_t dot = last.find_last_of('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == last.size()) return "";
  return base::ToLowerASCII(last.substr(dot));
}

// The extension picks which signatures are tried and the bytes pick the type. JPEG bytes named
// a.png give image/jpeg, but PNG bytes named a.mp3 give application/octet-stream.
std::string Sniff(std::string_view name, std::string_view head) {
  const std::string e = ext(name);
  if (in(kImageExts, e)) {
    if (head.size() >= 12 && startsWith(head, "RIFF") && head.substr(8, 4) == "WEBP") return "image/webp";
    if (startsWith(head, "\x89PNG\r\n\x1a\n")) return "image/png";
    if (startsWith(head, "\xff\xd8\xff")) return "image/jpeg";
    if (startsWith(head, "GIF87a") || startsWith(head, "GIF89a")) return "image/gif";
  } else if (in(kMediaExts, e)) {
    std::string m = mediaContent(e, head);
    if (!m.empty()) return m;
  }
  return "application/octet-stream";
}

// A file named "voice" that starts with OggS is audio/ogg, while "voice.txt" with the same bytes
// goes through Sniff and stays application/octet-stream.
std::string MediaMime(std::string_view name, std::string_view head) {
  if (!ext(name).empty()) return Sniff(name, head);
  std::string m = mediaContent("", head);
  return m.empty() ? "application/octet-stream" : m;
}

// For example "../a b?.txt" loses its folder part and becomes "a b_.txt". The steps build on each
// other: leading characters are stripped after the replacement, and the length is cut last.
std::string SafeName(std::string_view name) {
  const size_t cut = name.find_last_of("/\\");
  std::string_view s = base::TrimUnicodeSpace(cut == std::string_view::npos ? name : name.substr(cut + 1));
  std::string out;
  for (size_t i = 0; i < s.size();) {
    const base::Decoded d = base::DecodeRune(s, i);
    i += d.size;
    const auto c = static_cast<UChar32>(d.cp);
    // Letters and numbers of any script pass, and otherwise only the listed ASCII signs. The c <
    // 0x80 test guards the cast to char: U+202E would be cut to 0x2E and pass as a dot.
    const bool ok = d.valid && ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0 ||
                                (c < 0x80 && std::string_view("_.- ()+@,").find(static_cast<char>(c)) !=
                                                 std::string_view::npos));
    if (ok) {
      base::AppendRune(out, d.cp);
    } else {
      out += '_';
    }
  }
  // Dropping leading dots and dashes means the name can't be "..", a hidden file or something a
  // command reads as an option.
  size_t lead = 0;
  while (lead < out.size() && (out[lead] == '.' || out[lead] == '-')) ++lead;
  out.erase(0, lead);
  // The limit is 120 code points, not bytes, so the cut never falls inside a multi-byte character.
  size_t n = 0, i = 0;
  while (i < out.size() && n < 120) {
    i += base::DecodeRune(out, i).size;
    ++n;
  }
  out.resize(i);
  return out.empty() ? "file" : out;
}

// With /tmp/l linking to /data and no "new" in it, /tmp/l/new/x gives /data/new/x. A result
// therefore doesn't prove that the file exists.
std::string realpath(std::string_view path) {
  const std::string clean = paths::Clean(path);
  const bool abs = clean.starts_with('/');
  const std::vector<std::string_view> parts = base::PathParts(clean);
  // The first k parts as a path ("/" or "." for none).
  auto lead = [&](size_t k) {
    std::string out = base::PathLead(parts, abs, k);
    return out.empty() ? std::string(".") : out;
  };
  auto resolve = [](const std::string& p) -> std::optional<std::string> {
    std::array<char, PATH_MAX> buf{};
    // The leading :: selects the C library's function, not the one being defined. A failure of any
    // kind counts as unresolved, not just a missing file.
    if (::realpath(p.c_str(), buf.data()) == nullptr) return std::nullopt;
    return std::string(buf.data());
  };
  if (auto whole = resolve(lead(parts.size()))) return *whole;
  // The parts after the longest lead that resolves are kept as written.
  std::string base = resolve(lead(0)).value_or(lead(0));
  // Each probe that resolves overwrites base, so base and good fit together only if the last
  // successful probe is the count returned.
  const size_t good = base::LongestLead(0, parts.size(), [&](size_t k) {
    auto r = resolve(lead(k));
    if (r) base = std::move(*r);
    return r.has_value();
  });
  std::string rest;
  for (size_t i = good; i < parts.size(); ++i) {
    if (!rest.empty()) rest += '/';
    rest.append(parts[i]);
  }
  return paths::Join({base, rest});
}

// The slash test stops a sibling from matching: /data/a holds /data/a/x but not /data/ab. The root
// "/" needs its own case because it already ends in the slash.
bool holds(std::string_view real, std::string_view root) {
  if (real == root) return true;
  if (root == "/") return startsWith(real, "/");
  return real.size() > root.size() && startsWith(real, root) && real[root.size()] == '/';
}

bool SecretPath(std::string_view real) { return RE2::PartialMatch(real, secretRE()); }

bool AttachID(std::string_view id) { return RE2::FullMatch(id, idRE()); }

std::string TempDir() {
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

// The order of roots matters, since the first match is the root that openBeneath later confines
// the file to.
std::optional<std::string> holdingRoot(std::string_view real, const std::vector<std::string>& roots) {
  const std::string tmp = realpath(TempDir());
  for (const auto& r : roots) {
    if (r.empty()) continue;
    const std::string root = realpath(r);
    if (!holds(real, root)) continue;
    if (root == tmp) {
      // The shared temporary folder holds other accounts' caches and
      // sockets too: only this account's files count as held there.
      struct stat sb {};
      // Another account's file only skips this root; a later, narrower root inside the temporary
      // folder may still hold it. A path that can't be examined, such as one that doesn't exist,
      // stays held.
      if (::stat(std::string(real).c_str(), &sb) == 0 && sb.st_uid != ::geteuid()) continue;
    }
    return root;
  }
  return std::nullopt;
}

Result<Held> checkHeld(std::string_view path, const std::vector<std::string>& roots, std::string_view verb,
                       std::string_view secret_verb) {
  // A relative path would be resolved against the process's working directory, so it is refused
  // before realpath.
  if (path.empty() || !paths::IsAbs(path)) {
    return MakeValueError("not an absolute path: " + base::PyReprRawDouble(path));
  }
  const std::string real = realpath(path);
  if (auto root = holdingRoot(real, roots)) {
    // The resolved path is tested, so a link with a harmless name is judged by its target. A path
    // outside the roots gets the roots message instead, whatever its name.
    if (SecretPath(real)) {
      return MakeValueError(std::string(path) + ": looks like a secret or credential; not " +
                            std::string(secret_verb));
    }
    return Held{real, *root};
  }
  std::string joined;
  for (const auto& r : roots) {
    if (!joined.empty()) joined += ", ";
    joined += r;
  }
  return MakeValueError(std::string(path) + ": only files under " + joined + " can be " + std::string(verb));
}

// Drops the root, which openBeneath needs; a caller that goes on to open the file should use
// checkHeld.
Result<std::string> CheckUnder(std::string_view path, const std::vector<std::string>& roots, std::string_view verb,
                               std::string_view secret_verb) {
  auto h = checkHeld(path, roots, verb, secret_verb);
  if (!h) return std::unexpected(h.error());
  return h->real;
}

int openat2Beneath(int dirfd, const std::string& rel, int flags, bool no_symlinks) {
  // Zeroed because the kernel refuses a non-zero mode when the flags create no file.
  struct open_how how {};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (no_symlinks ? RESOLVE_NO_SYMLINKS : 0);
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dirfd, rel.c_str(), &how, sizeof how);
    // The kernel gives EAGAIN when a rename during the walk leaves it unable to rule out an escape
    // through "..", so the walk is tried again.
    if (fd < 0 && errno == EAGAIN) continue;
    return static_cast<int>(fd);
  }
}

Result<Opened> openBeneath(const Held& h, int flags) {
  UniqueFD root(::open(h.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) return MakeOSError(h.real, base::PathErrno("open", h.root, errno));
  // RESOLVE_BENEATH refuses absolute paths, so the root and its slash are cut off: root /data and
  // real /data/a/b give "a/b". For the root "/" only one character goes.
  std::string rel = h.real == h.root ? std::string(".") : h.real.substr(h.root == "/" ? 1 : h.root.size() + 1);
  // First a handle that reads nothing, so that the file it names can be
  // judged before anything of it is read (and a pipe or device swapped in
  // is never opened for reading).
  UniqueFD path(openat2Beneath(root.get(), rel, O_PATH));
  if (!path) return MakeOSError(h.real, base::PathErrno("open", h.real, errno));
  Opened out;
  if (::fstat(path.get(), &out.st) != 0) return MakeOSError(h.real, base::PathErrno("stat", h.real, errno));
  // This name is valid only while the handle in path is open, so the second open below must happen
  // before this function returns.
  const std::string self = "/proc/self/fd/" + std::to_string(path.get());
  std::array<char, PATH_MAX> buf{};
  const ssize_t n = ::readlink(self.c_str(), buf.data(), buf.size());
  if (n < 0) return MakeOSError(h.real, base::PathErrno("readlink", self, errno));
  // readlink adds no end mark and cuts silently, so a full buffer may hold a shortened path and is
  // refused.
  if (static_cast<size_t>(n) >= buf.size()) return MakeOSError(h.real, base::PathErrno("open", h.real, ENAMETOOLONG));
  out.real.assign(buf.data(), static_cast<size_t>(n));
  // A file removed meanwhile is named with a mark after its old path.
  if (out.st.st_nlink == 0 && out.real.ends_with(" (deleted)")) out.real.resize(out.real.size() - 10);
  // EXDEV is also what openat2 reports for a path that leaves its starting folder, so both cases
  // look alike to callers.
  if (!holds(out.real, h.root)) return MakeOSError(h.real, base::PathErrno("open", h.real, EXDEV));
  // The owner comes from the open handle, not from a name. Unlike holdingRoot this can't move on
  // to another root, since Held carries just one.
  if (h.root == realpath(TempDir()) && out.st.st_uid != ::geteuid()) {
    return MakeOSError(h.real, base::PathErrno("open", h.real, EACCES));
  }
  // Folders pass, so a caller that wants only files must test for that: MediaPath looks at the
  // mode, and in Attach the read of a folder fails.
  if (!S_ISREG(out.st.st_mode) && !S_ISDIR(out.st.st_mode)) {
    return MakeOSError(h.real, base::PathErrno("open", h.real, EACCES));
  }
  // Opened again through the handle: the same file, whatever its name
  // leads to by now.
  out.fd = UniqueFD(::open(self.c_str(), flags | O_CLOEXEC));
  if (!out.fd) return MakeOSError(h.real, base::PathErrno("open", h.real, errno));
  return out;
}

// The one byte beyond limit lets the caller tell a file of exactly the limit from a larger one
// without reading the rest.
Result<std::string> readLimitedFD(int fd, const std::string& path, int64_t limit) {
  std::string out;
  const size_t want = static_cast<size_t>(limit) + 1;
  char buf[65536];
  while (out.size() < want) {
    const size_t n = std::min(sizeof buf, want - out.size());
    const ssize_t got = ::read(fd, buf, n);
    if (got < 0) {
      if (errno == EINTR) continue;
      return MakeOSError(path, base::PathErrno("read", path, errno));
    }
    if (got == 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

// Opens by name with no root check of its own; for a held path use openBeneath and readLimitedFD.
Result<std::string> readLimited(const std::string& path, int64_t limit) {
  UniqueFD fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return MakeOSError(path, base::PathErrno("open", path, errno));
  return readLimitedFD(fd.get(), path, limit);
}

Result<std::string> NewAttachID() {
  unsigned char raw[16];
  size_t got = 0;
  // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on until all
  // 16 are filled.
  while (got < sizeof raw) {
    const ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error("getrandom: " + base::ErrnoText(errno)));
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : raw) {
    // High half first: the byte 0xA7 becomes "a7". Sixteen bytes give the 32 digits that AttachID
    // expects.
    id += kHex[b >> 4];
    id += kHex[b & 15];
  }
  return id;
}

// ---- the Core's side

std::vector<std::string> FileService::NotifyRoots(const base::Context& ctx) const {
  std::vector<std::string> out;
  // No registry, a failed read or a value that isn't a list gives an empty result, not an error;
  // callers then work with their fixed roots alone.
  if (env_.Reg() == nullptr) return out;
  auto v = env_.Reg()->Value(ctx, "notify.roots");
  if (!v) {
    env_.logf("notify.roots: {}", v.error().What());
    return out;
  }
  const json::List* list = v->IfList();
  if (list == nullptr) return out;
  for (const auto& e : *list) {
    // Entries that aren't absolute paths are skipped silently, and the rest of the list still
    // counts.
    if (e.IsString() && !e.Str().empty() && paths::IsAbs(e.Str())) out.emplace_back(e.Str());
  }
  return out;
}

// With TasksRoot /srv/tasks/ and task 7 the first root is /srv/tasks/7, so a run can't send from
// another task's folder unless a further root holds it.
std::vector<std::string> FileService::SendRoots(const base::Context& ctx, int64_t task) const {
  std::string root = env_.Cfg().TasksRoot;
  while (root.size() > 1 && root.ends_with('/')) root.pop_back();
  std::vector<std::string> out{root + "/" + std::to_string(task), paths::Join({env_.Cfg().HomeDir, "tmp"}), TempDir()};
  for (auto& r : NotifyRoots(ctx)) out.push_back(std::move(r));
  return out;
}

// Wider than SendRoots in one way, as every task's folder is covered, and narrower in another: the
// temporary folders count only if notify.roots lists them.
std::vector<std::string> FileService::MediaRoots(const base::Context& ctx) const {
  std::vector<std::string> out{paths::Clean(env_.Cfg().TasksRoot)};
  for (auto& r : NotifyRoots(ctx)) out.push_back(std::move(r));
  return out;
}

std::string FileService::filesDir() const { return config::FilesFolder(env_.Cfg()); }

bool FileService::ownData(std::string_view real) const {
  // Files: a plain text prefix, so that side files (the database's -wal,
  // -shm and lock files) are covered too.
  const std::string files = filesDir();
  for (const std::string* f : {&env_.Cfg().KeyFile, &files, &env_.Cfg().ConfigPath, &env_.Cfg().AgentEnv, &env_.Cfg().DBPath}) {
    // The setting is resolved too, because real has its links resolved and the two are compared as
    // text.
    if (!f->empty() && startsWith(real, realpath(*f))) return true;
  }
  if (!env_.Cfg().DataDir.empty()) {
    for (const std::string& d : {paths::BackupDir(env_.Cfg().DataDir), paths::Join({env_.Cfg().DataDir, "run"}),
                                 paths::Join({env_.Cfg().DataDir, "verification"})}) {
      // These are folders, so holds is used here: run covers run/x but not a neighbour called
      // runs.
      if (holds(real, realpath(d))) return true;
    }
  }
  return false;
}

Result<Held> FileService::sendHeld(const base::Context& ctx, int64_t task, std::string_view path) const {
  auto h = checkHeld(path, SendRoots(ctx, task), "sent", "sent");
  if (!h) return h;
  // Needed besides the roots check, because an allowed root may contain the program's own files.
  // The wording is the same as for a secret path.
  if (ownData(h->real)) return MakeValueError(std::string(path) + ": looks like a secret or credential; not sent");
  return h;
}

// Judges the path by name only and keeps no hold on the file; Attach repeats the check and opens
// the file itself.
Result<std::string> FileService::CheckPath(const base::Context& ctx, int64_t task, std::string_view path) const {
  auto h = sendHeld(ctx, task, path);
  if (!h) return std::unexpected(h.error());
  return h->real;
}

Result<std::shared_ptr<const MediaFile>> FileService::MediaPath(const base::Context& ctx, std::string_view path) const {
  const std::string p(base::TrimUnicodeSpace(path));
  auto h = checkHeld(p, MediaRoots(ctx), "transcribed", "read");
  if (!h) return std::unexpected(h.error());
  const auto secret = [&] { return MakeValueError(p + ": looks like a secret or credential; not read"); };
  const auto gone = [&] { return MakeValueError(p + ": no such file"); };
  if (ownData(h->real)) return secret();
  struct stat sb {};
  // A missing file gets through checkHeld, since realpath keeps unresolved parts, and is caught
  // here. The path is already resolved, so lstat finding a link means the name has changed since.
  if (::lstat(h->real.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return gone();
  // When set, the hook runs between the checks by name and the opening, the interval in which a
  // name can come to lead elsewhere.
  if (beforeOpen_) beforeOpen_(h->real);
  auto opened = openBeneath(*h, O_RDONLY);
  if (!opened) return std::unexpected(opened.error());
  // Judged again by what was opened: the name may lead elsewhere by now.
  if (!S_ISREG(opened->st.st_mode)) return gone();
  if (SecretPath(opened->real) || ownData(opened->real)) return secret();
  // The descriptor moves into the shared object and is closed when its last holder lets go.
  return std::make_shared<const MediaFile>(MediaFile{std::move(opened->fd), opened->real});
}

// Works in two passes: every file is checked and read into memory before the first one is written,
// so a bad path late in the list stores nothing. At the limits that means about 200 MB held at
// once.
Result<std::vector<FileRef>> FileService::Attach(const base::Context& ctx, int64_t task,
                                          const std::vector<std::string>& list) {
  if (list.size() > kMaxAttach) return MakeValueError(fmt::format("at most {} files", kMaxAttach));
  struct blob {
    std::string name;
    std::string data;
  };
  std::vector<blob> blobs;
  for (const auto& p : list) {
    auto h = sendHeld(ctx, task, p);
    if (!h) return std::unexpected(h.error());
    if (beforeOpen_) beforeOpen_(h->real);
    auto opened = openBeneath(*h, O_RDONLY);
    if (!opened) return std::unexpected(opened.error());
    // Judged again by what was opened: the path may lead elsewhere by now.
    if (SecretPath(opened->real) || ownData(opened->real)) {
      return MakeValueError(p + ": looks like a secret or credential; not sent");
    }
    auto data = readLimitedFD(opened->fd.get(), h->real, kAttachLimit);
    if (!data) return std::unexpected(data.error());
    // A file of 20971520 bytes passes; one byte more is refused as larger than 20 MB.
    if (static_cast<int64_t>(data->size()) > kAttachLimit) {
      return MakeValueError(fmt::format("{}: larger than {} MB", p, kAttachLimit / (1024 * 1024)));
    }
    // The name comes from the path as given, so a link called report.pdf keeps that name whatever
    // its target is called.
    blobs.push_back({SafeName(lastElement(p)), std::move(*data)});
  }
  const std::string dir = filesDir();
  if (dir.empty()) return std::unexpected(Error("attach: no folder for attachments is configured"));
  TRY(winacl::MkdirAll(dir, 0750));
  std::vector<FileRef> refs;
  for (const auto& b : blobs) {
    auto id = NewAttachID();
    if (!id) return std::unexpected(id.error());
    const std::string path = paths::Join({dir, *id});
    // O_EXCL makes an id that already exists an error, so no stored attachment is overwritten.
    UniqueFD fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0640));
    if (!fd) return std::unexpected(base::PathErrno("open", path, errno));
    // The mode given to open is reduced by the process's umask; with 077 the file would have ended
    // up as 0600.
    if (::fchmod(fd.get(), 0640) != 0) return std::unexpected(base::PathErrno("chmod", path, errno));
    // write may take only part of the data, so each round resumes at off. An empty file skips the
    // loop and is still stored.
    for (size_t off = 0; off < b.data.size();) {
      const ssize_t n = ::write(fd.get(), b.data.data() + off, b.data.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(base::PathErrno("write", path, errno));
      }
      off += static_cast<size_t>(n);
    }
    // close can report a delayed write error, so its result is checked. release() comes first so
    // that the destructor doesn't close the number again.
    if (::close(fd.release()) != 0) return std::unexpected(base::PathErrno("close", path, errno));
    // The row is added after the file is written and closed, so an id found in the store stands
    // for complete bytes.
    auto row = env_.Store()->AddFile(ctx, *id, task, b.name, Sniff(b.name, b.data), static_cast<int64_t>(b.data.size()));
    if (!row) return std::unexpected(row.error());
    refs.push_back(FileRef{row->ID, row->Name, row->Mime, row->Size});
  }
  return refs;
}

// A malformed id, an unknown id and a row whose file is gone all give an empty result; an error
// means that the store itself failed.
Result<std::optional<std::pair<store::File, std::string>>> FileService::File(const base::Context& ctx, std::string_view id) {
  using Out = std::optional<std::pair<store::File, std::string>>;
  // Must come before the id is joined to the folder: 32 hexadecimal digits can't contain a slash
  // or "..".
  if (!AttachID(id)) return Out{};
  auto row = env_.Store()->File(ctx, id);
  if (!row) return std::unexpected(row.error());
  if (!*row) return Out{};
  const std::string dir = filesDir();
  const std::string path = paths::Join({dir, std::string(id)});
  struct stat sb {};
  if (::stat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return Out{};
  return Out{std::pair{**row, path}};
}

Result<std::pair<store::Message, std::vector<FileRef>>> FileService::Notify(const base::Context& ctx, int64_t task,
                                                                     const std::string& text,
                                                                     const std::vector<std::string>& list) {
  auto row = env_.Store()->Task(ctx, task);
  if (!row) return std::unexpected(row.error());
  // An unknown task is refused before any attachment is written.
  if (!*row) return MakeNotFoundError(json::Value(task));
  std::vector<FileRef> refs;
  // Blank text without files is an error, blank text with files is sent, and text without files
  // skips Attach.
  if (base::TrimUnicodeSpace(text).empty() || !list.empty()) {
    if (list.empty()) return MakeValueError("nothing to send");
    refs = TRY(Attach(ctx, task, list));
  }
  store::NewMessage m;
  m.TaskID = task;
  m.Role = "assistant";
  m.Text = text;
  m.Notify = true;
  // Files stays unset when there are none, instead of holding an empty list.
  if (!refs.empty()) {
    json::List files;
    for (const auto& r : refs) files.emplace_back(r.ToJSON());
    m.Files = std::move(files);
  }
  auto msg = env_.Store()->AddMessage(ctx, m);
  if (!msg) return std::unexpected(msg.error());
  return std::pair{std::move(*msg), std::move(refs)};
}

}  // namespace orim::core
