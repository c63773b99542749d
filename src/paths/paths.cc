#include "paths/paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace orim::paths {

namespace {

const char* const kName = "orim-agent";
const char* const kTitle = "Orim Agent";

bool IsWinSep(char c) { return c == '\\' || c == '/'; }

std::optional<std::string> Find(const base::LookupEnv& lookup, const std::string& name) {
  if (!lookup) return std::nullopt;
  return lookup(name);
}

// The XDG base folder of the variable (default under home), joined with
// the program's folder name.
std::string XdgAppDir(const base::LookupEnv& lookup, const std::string& home, const char* var,
                      const char* fallback) {
  std::string base = Join({home, fallback});
  if (auto v = Find(lookup, var); v && !v->empty() && (*v)[0] == '/') base = *v;
  return Join({base, kName});
}

Folders Windows(const std::string& home, const base::LookupEnv& lookup) {
  std::string root;
  if (auto v = Find(lookup, "LOCALAPPDATA"); v && WinAbs(*v)) {
    root = *v;
  } else {
    std::string profile = home;
    if (auto p = Find(lookup, "USERPROFILE"); p && WinAbs(*p)) profile = *p;
    root = WinJoin({profile, "AppData", "Local"});
  }
  Folders f;
  f.OS = "windows";
  f.Layout = kUser;
  f.ConfigDir = WinJoin({root, kTitle});
  f.ConfigPath = WinJoin({f.ConfigDir, "orim-agent.toml"});
  f.DataDir = f.ConfigDir;
  f.KeyFile = WinJoin({f.ConfigDir, "secret.key"});
  f.LogDir = WinJoin({f.DataDir, "Logs"});
  f.BinDir = WinJoin({f.DataDir, "bin"});
  f.ClaudeBin = WinJoin({f.BinDir, "claude.exe"});
  return f;
}

Folders Darwin(std::string_view layout, const std::string& home) {
  Folders f;
  f.OS = "darwin";
  f.Layout = std::string(layout);
  f.ConfigDir = Join({home, "Library", "Application Support", kTitle});
  f.ConfigPath = Join({f.ConfigDir, "orim-agent.toml"});
  f.DataDir = f.ConfigDir;
  f.KeyFile = Join({f.ConfigDir, "secret.key"});
  f.LogDir = Join({home, "Library", "Logs", kTitle});
  f.BinDir = Join({f.DataDir, "bin"});
  f.ClaudeBin = Join({f.BinDir, "claude"});
  f.ServiceFile = Join({home, "Library", "LaunchAgents", "ai.orim.agent.plist"});
  return f;
}

Folders LinuxUser(const std::string& home, const base::LookupEnv& lookup) {
  Folders f;
  f.OS = "linux";
  f.Layout = kUser;
  f.ConfigDir = XdgAppDir(lookup, home, "XDG_CONFIG_HOME", ".config");
  f.ConfigPath = Join({f.ConfigDir, "orim-agent.toml"});
  f.DataDir = XdgAppDir(lookup, home, "XDG_DATA_HOME", ".local/share");
  f.KeyFile = Join({f.ConfigDir, "secret.key"});
  f.LogDir = XdgAppDir(lookup, home, "XDG_STATE_HOME", ".local/state");
  f.BinDir = Join({f.DataDir, "bin"});
  f.ClaudeBin = Join({f.BinDir, "claude"});
  return f;
}

Folders LinuxSystem() {
  Folders f;
  f.OS = "linux";
  f.Layout = kSystem;
  f.ConfigDir = "/etc/orim-agent";
  f.ConfigPath = "/etc/orim-agent/orim-agent.toml";
  f.DataDir = "/var/lib/orim-agent";
  f.KeyFile = "/etc/orim-agent/secret.key";
  f.BinDir = "/usr/local/bin";
  f.ClaudeBin = "/usr/local/bin/claude";
  f.ServiceFile = "/etc/systemd/system/orim-agent.service";
  return f;
}

bool Exists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

bool IsRegular(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Folders For(std::string_view os, std::string_view layout, const std::string& home,
            const base::LookupEnv& lookup) {
  std::string_view lay = layout.empty() ? std::string_view(kSystem) : layout;
  if (os == "darwin") return Darwin(lay, home);
  if (os == "windows") return Windows(home, lookup);
  if (lay == kUser) return LinuxUser(home, lookup);
  return LinuxSystem();
}

std::string RunningOS() {
#if defined(_WIN32)
  return "windows";
#elif defined(__APPLE__)
  return "darwin";
#else
  return "linux";
#endif
}

std::string DBPath(const std::string& data_dir) {
  std::string candidate = Join({data_dir, "orim-agent.db"});
  struct stat st{};
  if (::stat(candidate.c_str(), &st) != 0 && errno == ENOENT) {
    std::string legacy = Join({data_dir, "kelmo-agent.db"});
    if (IsRegular(legacy)) return legacy;
  }
  return candidate;
}

std::string LegacyPath(std::string_view path) {
  struct Pair {
    std::string_view from, to;
  };
  static constexpr Pair kPairs[] = {
      {"orim-agent", "kelmo-agent"}, {"Orim Agent", "Kelmo Agent"}, {"ai.orim.agent", "ai.kelmo.agent"}};
  std::string out;
  out.reserve(path.size() + 8);
  size_t i = 0;
  while (i < path.size()) {
    bool replaced = false;
    for (const Pair& p : kPairs) {
      if (path.substr(i).starts_with(p.from)) {
        out.append(p.to);
        i += p.from.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out.push_back(path[i++]);
  }
  return out;
}

Folders Existing(Folders f) {
  if (Exists(f.ConfigPath)) return f;
  std::string legacy = LegacyPath(f.ConfigPath);
  if (legacy == f.ConfigPath || !IsRegular(legacy)) return f;
  f.ConfigPath = legacy;
  f.ConfigDir = LegacyPath(f.ConfigDir);
  f.DataDir = LegacyPath(f.DataDir);
  f.KeyFile = LegacyPath(f.KeyFile);
  f.LogDir = LegacyPath(f.LogDir);
  f.BinDir = LegacyPath(f.BinDir);
  f.ClaudeBin = LegacyPath(f.ClaudeBin);
  return f;
}

std::string UserHome() { return UserHomeWith(base::ProcessEnv); }

std::string UserHomeWith(const base::LookupEnv& lookup) {
  if (auto h = Find(lookup, "HOME"); h && !h->empty()) return *h;
  struct passwd pw{};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res != nullptr &&
      res->pw_dir != nullptr && res->pw_dir[0] != '\0') {
    return res->pw_dir;
  }
  return "/";
}

std::string HomeDir(const std::string& data_dir) { return Join({data_dir, "home"}); }
std::string TasksRoot(const std::string& data_dir) { return Join({data_dir, "tasks"}); }
std::string FilesDir(const std::string& data_dir) { return Join({data_dir, "files"}); }
std::string BackupDir(const std::string& data_dir) { return Join({data_dir, "backups"}); }

std::string Clean(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view seg = path.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      continue;
    }
    parts.push_back(seg);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string Dir(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  return Clean(path.substr(0, slash + 1));
}

std::string Join(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view p : parts) {
    if (p.empty()) continue;
    if (any) joined.push_back('/');
    joined.append(p);
    any = true;
  }
  if (!any) return "";
  return Clean(joined);
}

bool IsAbs(std::string_view path) { return !path.empty() && path[0] == '/'; }

bool WinAbs(std::string_view p) {
  if (p.size() >= 2 && ((p[0] == '\\' && p[1] == '\\') || (p[0] == '/' && p[1] == '/'))) return true;
  if (p.size() >= 3) {
    char c = p[0];
    bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    return letter && p[1] == ':' && IsWinSep(p[2]);
  }
  return false;
}

size_t WinVolumeLen(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' &&
      ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) {
    return 2;
  }
  if (p.size() >= 5 && IsWinSep(p[0]) && IsWinSep(p[1]) && !IsWinSep(p[2]) && p[2] != '.') {
    size_t n = 3;
    while (n < p.size() && !IsWinSep(p[n])) ++n;  // server
    if (n >= p.size()) return 0;
    ++n;
    if (n >= p.size() || IsWinSep(p[n])) return 0;
    while (n < p.size() && !IsWinSep(p[n])) ++n;  // share
    return n;
  }
  return 0;
}

std::string WinJoin(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view p : parts) {
    if (first) {
      while (!p.empty() && IsWinSep(p.back())) p.remove_suffix(1);
      out.append(p);
      first = false;
      continue;
    }
    while (!p.empty() && IsWinSep(p.front())) p.remove_prefix(1);
    while (!p.empty() && IsWinSep(p.back())) p.remove_suffix(1);
    out.push_back('\\');
    out.append(p);
  }
  return out;
}

}  // namespace orim::paths
