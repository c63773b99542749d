// The Windows rules for finding programs, over an injected Host, and the
// program search of this system.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/strings.h"
#include "paths/paths.h"
#include "winproc/winproc.h"

namespace orim::winproc {

namespace {

// Handles Windows paths as plain strings and finds programs by directory list and extension,
// asking a Host for variables and files. WinJoin and WinDir normalise through Clean; WinLookPath
// splits the list, joins each directory with the name and lets Executable try the extensions;
// GitBash builds its candidates on these. SearchPath and LookPath stand apart: they ask the real
// file system, with colon-separated lists and the execute permission.
bool IsSep(char c) { return c == '\\' || c == '/'; }


// Works on the text alone, without the disk: "C:\a\.\b/../c" becomes "C:\a\c".
std::string Clean(std::string_view path) {
  const size_t vl = paths::WinVolumeLen(path);
  std::string vol(path.substr(0, vl));
  for (auto& c : vol) {
    if (c == '/') c = '\\';
  }
  std::string_view rest = path.substr(vl);
  const bool rooted = !rest.empty() && IsSep(rest.front());
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < rest.size()) {
    while (i < rest.size() && IsSep(rest[i])) ++i;
    size_t j = i;
    while (j < rest.size() && !IsSep(rest[j])) ++j;
    std::string_view elem = rest.substr(i, j - i);
    i = j;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      // With no element left to drop, ".." vanishes under a root but stays in a relative path:
      // "\..\a" gives "\a", while "a\..\..\b" gives "..\b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.emplace_back("..");
      }
      continue;
    }
    parts.emplace_back(elem);
  }
  std::string out = vol;
  if (rooted) out += '\\';
  out += base::Join(parts, "\\");
  if (out == vol && !rooted) out += '.';
  return out;
}

}  // namespace

std::string WinJoin(const std::vector<std::string>& parts) {
  std::vector<std::string> nonempty;
  for (const auto& p : parts) {
    if (!p.empty()) nonempty.push_back(p);
  }
  if (nonempty.empty()) return {};
  return Clean(base::Join(nonempty, "\\"));
}

std::string WinDir(std::string_view path) {
  const size_t vl = paths::WinVolumeLen(path);
  size_t i = path.size();
  while (i > vl && !IsSep(path[i - 1])) --i;
  std::string dir = Clean(path.substr(vl, i - vl));
  // Clean turns an empty directory part into ".", which must not be glued onto a volume such as
  // "\\host\share".
  if (dir == "." && vl > 2) return std::string(path.substr(0, vl));
  return std::string(path.substr(0, vl)) + dir;
}

std::string WinBase(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && IsSep(path.back())) path.remove_suffix(1);
  path = path.substr(paths::WinVolumeLen(path));
  size_t i = path.size();
  while (i > 0 && !IsSep(path[i - 1])) --i;
  path = path.substr(i);
  if (path.empty()) return "\\";
  return std::string(path);
}

// Quotes shield semicolons and are then dropped: "C:\a;b";D:\c gives C:\a;b and D:\c. Empty
// entries are kept, but an empty list gives none.
std::vector<std::string> WinSplitList(std::string_view list) {
  std::vector<std::string> out;
  if (list.empty()) return out;
  size_t start = 0;
  bool quoted = false;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i] == '"') {
      quoted = !quoted;
    } else if (list[i] == ';' && !quoted) {
      out.emplace_back(list.substr(start, i - start));
      start = i + 1;
    }
  }
  out.emplace_back(list.substr(start));
  for (auto& s : out) std::erase(s, '"');
  return out;
}

const Host& SystemHost() {
  static const Host host{
      [](const std::string& name) -> std::string {
        const char* v = std::getenv(name.c_str());
        return v ? std::string(v) : std::string();
      },
      [](const std::string& path) {
        struct stat st;
        return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
      }};
  return host;
}

// Entries come out in lower case with a leading dot, as the comparison in Executable needs:
// "EXE;;.Bat" gives ".exe" and ".bat".
std::vector<std::string> PathExt(const Host& host) {
  std::string v = host.Getenv ? host.Getenv("PATHEXT") : std::string();
  if (v.empty()) v = ".COM;.EXE;.BAT;.CMD";
  std::vector<std::string> out;
  for (const auto& item : base::Split(base::ToLowerASCII(v), ";")) {
    std::string e(base::TrimSpace(item));
    if (e.empty()) continue;
    if (e.front() != '.') e.insert(e.begin(), '.');
    out.push_back(std::move(e));
  }
  return out;
}

Found Executable(const std::string& path, const Host& host) {
  auto regular = [&](const std::string& p) { return host.IsRegularFile && host.IsRegularFile(p); };
  const auto exts = PathExt(host);
  std::string ext;
  // A dot counts only in the last element, so "C:\v1.2\git" has no extension.
  if (auto dot = path.rfind('.'); dot != std::string::npos &&
                                  path.find_first_of("/\\", dot) == std::string::npos) {
    ext = base::ToLowerASCII(path.substr(dot));
  }
  if (!ext.empty()) {
    for (const auto& e : exts) {
      if (e == ext && regular(path)) return {path, true};
    }
  }
  // Also reached when the path has an extension that is not listed or whose file is absent:
  // "tool.v2" is tried as "tool.v2.exe".
  for (const auto& e : exts) {
    std::string p = path + e;
    if (regular(p)) return {p, true};
  }
  return {path, false};
}

// Directory order beats extension order: a git.cmd in the first directory wins over a git.exe in
// the second.
std::string WinLookPath(const std::string& name, const std::string& path_list, const Host& host) {
  for (auto dir : WinSplitList(path_list)) {
    if (dir.empty()) dir = ".";
    auto f = Executable(WinJoin({dir, name}), host);
    if (f.found) return f.path;
  }
  return {};
}

bool HasDir(std::string_view name) { return name.find_first_of("/\\:") != std::string_view::npos; }

namespace {
bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}
std::string Absolute(const std::string& p) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(p, ec);
  return ec ? p : abs.string();
}
}  // namespace

std::string SearchPath(const std::string& name, const std::string& path_list) {
  for (const auto& dir : base::Split(path_list, ":")) {
    // An empty entry stands for the current directory, as is usual on POSIX.
    const std::string cand = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (IsExecutableFile(cand)) return cand;
  }
  return "";
}

// The path is made absolute so that a later change of directory does not alter which file it
// names; if that fails, it comes back as found.
std::string LookPath(const std::string& name, const std::string& path_list) {
  if (name.empty()) return "";
  if (HasDir(name)) return IsExecutableFile(name) ? Absolute(name) : "";
  const std::string found = SearchPath(name, path_list);
  return found.empty() ? "" : Absolute(found);
}

std::string GitBash(const std::string& path_list, const Host& host) {
  auto getenv = [&](const char* k) { return host.Getenv ? host.Getenv(k) : std::string(); };
  auto regular = [&](const std::string& p) { return host.IsRegularFile && host.IsRegularFile(p); };
  // A value that names no regular file is passed over without an error, and the search goes on.
  if (auto v = getenv("CLAUDE_CODE_GIT_BASH_PATH"); !v.empty() && regular(v)) return v;
  std::vector<std::string> candidates;
  if (auto git = WinLookPath("git", path_list, host); !git.empty()) {
    std::string dir = WinDir(git);
    // From "Git\cmd\git.exe" one step above its directory reaches "Git"; from
    // "Git\mingw64\bin\git.exe" it takes two. The extra level comes off here, so both lead to
    // "Git\bin\bash.exe".
    if (base::ToLowerASCII(WinBase(dir)) == "bin" &&
        base::ToLowerASCII(WinBase(WinDir(dir))) == "mingw64") {
      dir = WinDir(dir);
    }
    candidates.push_back(WinJoin({WinDir(dir), "bin", "bash.exe"}));
  }
  for (const char* k : {"ProgramFiles", "ProgramW6432", "ProgramFiles(x86)"}) {
    if (auto v = getenv(k); !v.empty()) candidates.push_back(WinJoin({v, "Git", "bin", "bash.exe"}));
  }
  if (auto v = getenv("LOCALAPPDATA"); !v.empty()) {
    candidates.push_back(WinJoin({v, "Programs", "Git", "bin", "bash.exe"}));
  }
  // The order of the candidates is the order of preference, with the one derived from the git that
  // was found ahead of the fixed folders.
  for (const auto& c : candidates) {
    if (regular(c)) return c;
  }
  return {};
}

}  // namespace orim::winproc
