// Settings, the page path policy, the page tree and page reads.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "base/pathlead.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "base/utf8.h"
#include "runner/runner.h"
#include "wiki/wiki.h"

namespace orim::wiki {

namespace fs = std::filesystem;

Error BadPath(std::string msg) {
  Error e(kErrBadPath, msg);
  e.SetDetail(BadPathError{std::move(msg)});
  return e;
}

const BadPathError* AsBadPath(const Error& err) { return As<BadPathError>(err); }
const ConflictError* AsConflict(const Error& err) { return As<ConflictError>(err); }

namespace {
json::Value OptText(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
}
}  // namespace

json::Obj ConflictError::Body() const {
  return json::Obj{{"error", "conflict"}, {"path", Path}, {"content", OptText(Content)}, {"sha", OptText(SHA)}};
}

json::Obj Page::ToJSON() const {
  return json::Obj{{"path", path}, {"content", content}, {"sha", sha}, {"mtime", mtime}};
}

json::Obj Entry::ToJSON() const { return json::Obj{{"path", path}, {"size", size}, {"mtime", mtime}}; }

std::string SaveProblem::Text() const { return step == "pull" ? output : step + " failed: " + output; }

json::Obj SaveProblem::ToJSON() const { return json::Obj{{"step", step}, {"output", output}}; }

json::Obj SaveResult::ToJSON() const {
  json::Obj o{{"saved", saved},   {"committed", committed},   {"pushed", pushed},
              {"sha", sha},       {"commit", OptText(commit)}, {"error", OptText(error)}};
  if (!problems.empty()) {
    json::List list;
    for (const SaveProblem& p : problems) list.emplace_back(p.ToJSON());
    o.Add("problems", std::move(list));
  }
  return o;
}

std::string Wiki::setting(const base::Context& ctx, std::string_view key) const {
  if (Reg == nullptr) return "";
  auto v = Reg->Value(ctx, key);
  if (!v) {
    Printf("wiki: setting {}: {}", key, v.error().What());
    return "";
  }
  const std::string* s = v->IfString();
  return s != nullptr ? *s : "";
}

Result<std::string> Wiki::Root(const base::Context& ctx) const {
  std::string root = setting(ctx, "wiki.path");
  if (root.empty()) return Error(kMsgNoRoot);
  if (root.front() != '/') return Error(fmt::format("{}: {}", kMsgRelativeRoot, root));
  return root;
}

std::string Wiki::OwnerName(const base::Context& ctx) const { return runner::OwnerName(ctx, Reg); }

// ---- helpers

std::string BlobSHA(std::string_view data) {
  std::string head = fmt::format("blob {}", data.size());
  head.push_back('\0');
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_MD_CTX* c = EVP_MD_CTX_new();
  EVP_DigestInit_ex(c, EVP_sha1(), nullptr);
  EVP_DigestUpdate(c, head.data(), head.size());
  EVP_DigestUpdate(c, data.data(), data.size());
  EVP_DigestFinal_ex(c, md, &n);
  EVP_MD_CTX_free(c);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned i = 0; i < n; ++i) {
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

std::string Decode(std::string_view data) {
  if (base::ValidUTF8(data)) return std::string(data);
  return base::ToValidUTF8(data);
}

// A path through a file (ENOTDIR), one too long for the system to look up
// (ENAMETOOLONG) and one that runs in a circle of links (ELOOP) name
// nothing there either.
bool IsNotFound(const Error& err) {
  if (base::IsNotExist(err)) return true;
  const int code = base::PathErrorCode(err);
  return code == ENOTDIR || code == ENAMETOOLONG || code == ELOOP;
}

namespace {
std::string ResolveDepth(const std::string& path, int depth);
}

std::string Resolve(const std::string& path) { return ResolveDepth(path, 0); }

namespace {
std::optional<std::string> canonical(const std::string& p) {
  std::error_code ec;
  fs::path real = fs::canonical(p, ec);
  if (ec) return std::nullopt;
  fs::path a = fs::absolute(real, ec);
  return ec ? real.string() : a.string();
}

// Resolves as far as the path exists, then appends the rest part by part;
// a dangling link met on the way is followed through its text (at most 40
// in a chain). The existing lead is found by halving (a lead resolves only
// when every shorter one does), so a path of any number of parts costs a
// few lookups and one call level per link followed, never one per part.
std::string ResolveDepth(const std::string& path, int depth) {
  fs::path p = fs::path(path).lexically_normal();
  if (p.empty()) p = ".";
  if (auto whole = canonical(p.string())) return *whole;
  std::string s = p.string();
  // Strip a trailing separator left by the cleaning of "a/b/".
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  const bool abs = s.starts_with('/');
  const std::vector<std::string_view> parts = base::PathParts(s);
  auto lead = [&](size_t k) { return base::PathLead(parts, abs, k); };
  // The shortest lead: the root, or a relative path's first part made
  // absolute as it stands.
  size_t good = abs ? 0 : 1;
  std::string r;
  if (abs) {
    r = canonical("/").value_or("/");
  } else if (auto first = canonical(lead(1))) {
    r = *first;
  } else {
    std::error_code ec;
    fs::path a = fs::absolute(lead(1), ec);
    if (ec) return "";
    r = a.lexically_normal().string();
  }
  if (parts.size() <= good) return r;
  good = base::LongestLead(good, parts.size(), [&](size_t k) {
    auto m = canonical(lead(k));
    if (m) r = std::move(*m);
    return m.has_value();
  });
  for (size_t i = good; i < parts.size(); ++i) {
    if (!r.ends_with('/')) r += '/';
    r.append(parts[i]);
    // A dangling link names where a write through it would land: follow
    // its text, so that a link pointing out of place is never taken for
    // a missing file in place. (A name too long to look up is no link.)
    if (depth >= 40 || r.size() >= PATH_MAX) continue;
    std::error_code ec;
    fs::path target = fs::read_symlink(r, ec);
    if (ec) continue;
    const size_t slash = r.find_last_of('/');
    fs::path next = target.is_absolute() ? target : fs::path(r.substr(0, slash == 0 ? 1 : slash)) / target;
    r = ResolveDepth(next.string(), depth + 1);
    if (r.empty()) return "";
  }
  return r;
}
}  // namespace

bool Within(const std::string& path, const std::string& base) {
  if (path.empty() || base.empty()) return false;
  fs::path rel = fs::path(path).lexically_normal().lexically_relative(fs::path(base).lexically_normal());
  if (rel.empty()) return false;
  std::string r = rel.string();
  return !(r == ".." || base::HasPrefix(r, "../"));
}

std::vector<std::string> Parts(std::string_view rel) {
  std::vector<std::string> out;
  for (std::string& seg : base::Split(rel, "/")) {
    if (seg.empty() || seg == ".") continue;
    out.push_back(std::move(seg));
  }
  return out;
}

std::string Tail(std::string_view s, size_t n) {
  std::string_view t = base::TrimSpace(s);
  size_t count = base::RuneCount(t);
  if (count <= n) return std::string(t);
  size_t skip = count - n;
  size_t i = 0;
  while (skip > 0 && i < t.size()) {
    i += base::DecodeRune(t, i).size;
    --skip;
  }
  return std::string(t.substr(i));
}

namespace {
double MTime(const struct stat& st) {
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}
}  // namespace

Result<FileData> ReadRegular(const std::string& path, size_t limit, bool keep_partial) {
  // O_NONBLOCK: opening a pipe or a device at a page path must not wait.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return base::PathErrno("open", path, errno);
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return base::PathErrno("stat", path, e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::PathErr("read", path, EINVAL, "not a regular file");
  }
  FileData out;
  out.mtime = MTime(st);
  out.size = st.st_size;
  char buf[65536];
  while (out.bytes.size() < limit) {
    size_t want = std::min(sizeof buf, limit - out.bytes.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      if (keep_partial) return out;
      return base::PathErrno("read", path, e);
    }
    if (n == 0) break;
    out.bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

bool IsFile(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

DirKind DirKindOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return DirKind::kNone;
  struct stat lst{};
  bool link = ::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode);
  return link ? DirKind::kDirLink : DirKind::kDir;
}

// ---- the page path policy

namespace {

// ResolvePage against a workspace folder read once; the Agent folder's real
// path is found at its first use and kept in agent_real.
Result<std::string> ResolveIn(const Result<std::string>& root_setting, std::optional<std::string>& agent_real,
                              std::string_view rel) {
  if (!root_setting) return std::unexpected(root_setting.error());
  const std::string& root = *root_setting;
  if (rel.empty() || rel.find('\\') != std::string_view::npos || rel.find('\0') != std::string_view::npos ||
      rel.front() == '/') {
    return BadPath(kMsgBadPath);
  }
  std::vector<std::string> segs = Parts(rel);
  if (!base::HasSuffix(rel, ".md")) return BadPath(kMsgOnlyPages);
  for (const std::string& s : segs) {
    if (s == ".." || s.front() == '.') return BadPath(kMsgOnlyPages);
  }
  std::string candidate = (fs::path(root) / fs::path(std::string(rel))).lexically_normal().string();
  if (segs.size() >= 2 && segs[0] == "Agent") {
    if (!agent_real) agent_real = Resolve((fs::path(root) / "Agent").string());
    if (Within(Resolve(candidate), *agent_real)) return candidate;
    return BadPath(kMsgLeavesAgent);
  }
  if (!(rel == "Autopilot.md" || (segs.size() == 2 && segs[0] == "Brain"))) return BadPath(kMsgOnlyPages);
  std::string expect = (fs::path(Resolve(root)) / fs::path(std::string(rel))).lexically_normal().string();
  if (Resolve(candidate) != expect) return BadPath(kMsgLeavesWiki);
  return candidate;
}

}  // namespace

Result<std::string> Wiki::ResolvePage(const base::Context& ctx, std::string_view rel) const {
  std::optional<std::string> agent_real;
  return ResolveIn(Root(ctx), agent_real, rel);
}

std::function<Result<std::string>(std::string_view)> Wiki::PageResolver(const base::Context& ctx) const {
  return [root = Root(ctx), agent_real = std::optional<std::string>()](std::string_view rel) mutable {
    return ResolveIn(root, agent_real, rel);
  };
}

std::string Wiki::Rel(const base::Context& ctx, const std::string& abs) const {
  fs::path root = fs::path(Root(ctx).value_or("")).lexically_normal();
  fs::path p = fs::path(abs).lexically_normal();
  if (root.empty() || !Within(p.string(), root.string())) return abs;
  fs::path r = p.lexically_relative(root);
  if (r.empty()) return abs;
  return r.string();
}

// ---- the tree

namespace {

// The pages below top: a folder's own pages, then each of its folders in
// turn. The folders still to walk sit on a heap stack (the next one last),
// so the depth of the tree costs no call depth.
void walkAgent(const Wiki& w, const base::Context& ctx, const std::string& top, const std::string& agent_real,
               std::vector<Entry>& out) {
  std::vector<std::string> todo{top};
  while (!todo.empty()) {
    const std::string dir = std::move(todo.back());
    todo.pop_back();
    std::vector<std::string> subdirs;
    for (const std::string& name : SortedDirs(dir)) {
      std::string p = dir + "/" + name;
      DirKind kind = DirKindOf(p);
      if (kind != DirKind::kNone) {
        if (name.front() != '.' && kind == DirKind::kDir) subdirs.push_back(p);
        continue;
      }
      if (name.front() == '.' || !base::HasSuffix(name, ".md")) continue;
      if (!Within(Resolve(p), agent_real)) continue;
      struct stat fst{};
      // Only regular files are pages; a pipe or a device is left out.
      if (::stat(p.c_str(), &fst) != 0 || !S_ISREG(fst.st_mode)) continue;
      out.push_back({w.Rel(ctx, p), static_cast<int64_t>(fst.st_size), MTime(fst)});
    }
    for (auto it = subdirs.rbegin(); it != subdirs.rend(); ++it) todo.push_back(std::move(*it));
  }
}

}  // namespace

std::vector<std::string> SortedDirs(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<Entry> Wiki::Tree(const base::Context& ctx) const {
  std::vector<Entry> out;
  auto found = Root(ctx);
  if (!found) return out;
  const std::string& root = *found;
  std::string agent = (fs::path(root) / "Agent").string();
  walkAgent(*this, ctx, agent, Resolve(agent), out);
  std::vector<std::string> cands;
  for (const std::string& name : SortedDirs((fs::path(root) / "Brain").string())) {
    if (base::HasSuffix(name, ".md")) cands.push_back("Brain/" + name);
  }
  cands.push_back("Autopilot.md");
  for (const std::string& c : cands) {
    auto abs = ResolvePage(ctx, c);
    if (!abs) continue;
    struct stat st{};
    if (::stat(abs->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    out.push_back({Rel(ctx, *abs), static_cast<int64_t>(st.st_size), MTime(st)});
  }
  return out;
}

Result<Page> Wiki::Read(const base::Context& ctx, const std::string& abs) const {
  FileData fd = TRY(ReadRegular(abs));
  return Page{Rel(ctx, abs), Decode(fd.bytes), BlobSHA(fd.bytes), fd.mtime};
}

Result<Page> Wiki::GetPage(const base::Context& ctx, std::string_view rel) const {
  std::string abs = TRY(ResolvePage(ctx, rel));
  return Read(ctx, abs);
}

}  // namespace orim::wiki
