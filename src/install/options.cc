// The installer's options, layout, refusals, bootstrap file, data-folder
// checks, ports, file helpers and the engine installer over the fetcher.
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <random>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/syserr.h"
#include "install/install.h"
#include "paths/paths.h"

namespace orim::install {
namespace {

namespace fs = std::filesystem;

// stat follows links, so a link to a regular file counts. Any failure, also a denied lookup, gives
// false.
bool IsRegular(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool IsDir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// lstat looks at the link itself, so a dangling link still counts as present.
bool Lexists(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// "/a/b" gives "b", a name without a slash comes back whole, and a path ending in a slash gives an
// empty name.
std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Two 32-bit draws printed as 16 hex digits, used to make temporary file names distinct.
std::string RandomPart() {
  std::random_device rd;
  return fmt::format("{:08x}{:08x}", rd(), rd());
}

// The resolved form of a path, or the path itself when it cannot be resolved.
std::string RealOr(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return p;
  return buf;
}

// A whole number of at least 0, the way the installer's variables take it.
std::optional<int64_t> WholeNumber(std::string_view s) {
  // Zero passes and a negative number is turned down like text that does not parse.
  auto n = base::ParseInt(s);
  if (!n || *n < 0) return std::nullopt;
  return *n;
}

// Builds a quoted TOML basic string. Quotes and backslashes are escaped so that a path or host
// cannot end the string early.
std::string TOMLString(std::string_view s) {
  std::string out = "\"";
  // Read as unsigned so that bytes from 0x80 up do not compare as negative; UTF-8 text passes
  // through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{:04X}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

}  // namespace

Error Refuse(std::string msg) {
  // The shown text gets the fixed ending, while the Refusal detail keeps the bare message. Callers
  // therefore pass msg without a final full stop.
  std::string text = msg + ". Nothing was changed.";
  return Error(kErrRefusal, std::move(text)).WithDetail(Refusal{std::move(msg)});
}

Error SyncedPath(std::string path, std::string reason) {
  // Formatted before path and reason are moved into the detail.
  std::string text = fmt::format(
      "refusing to keep the database in {}: {}; choose a local folder that is not synced (the default is "
      "~/Library/Application Support/Orim Agent)",
      path, reason);
  return Error(kErrSyncedPath, std::move(text)).WithDetail(SyncedPathError{std::move(path), std::move(reason)});
}

// ---- options from the environment

Result<Options> FromEnv(const base::LookupEnv& given) {
  Options o;
  o.OS = paths::RunningOS();
  o.EUID = static_cast<int>(::geteuid());
  o.UID = static_cast<int>(::getuid());
  o.Home = given ? paths::UserHomeWith(given) : paths::UserHome();
  // Two views of the environment: raw sees names exactly as set, look adds the older names as
  // fallback. SUDO_USER and CLAUDE_CODE_VERSION go through raw because they are not the
  // installer's own names.
  const base::LookupEnv raw = given ? given : base::LookupEnv(base::ProcessEnv);
  const base::LookupEnv look = config::LegacyLookup(raw);
  // Keeps unset (none) apart from set but blank (an empty string after trimming); number relies on
  // the difference.
  auto text = [&](const std::string& name) -> std::optional<std::string> {
    auto v = look(name);
    if (!v) return std::nullopt;
    return std::string(base::TrimSpace(*v));
  };
  // Only "1", after trimming, switches an option on; "true" and "yes" leave it off.
  auto one = [&](const std::string& name) { return text(name).value_or("") == "1"; };
  // An unset variable changes nothing. A blank one raises the set flag but leaves the field alone,
  // so a blank ORIM_AGENT_HEALTH_TRIES gives HealthSet true with HealthTries still 0. "12x" and
  // "-1" are errors.
  auto number = [&](const std::string& name, int64_t& field, bool* set) -> Result<void> {
    auto v = text(name);
    if (!v) return {};
    if (set != nullptr) *set = true;
    if (v->empty()) return {};
    auto n = WholeNumber(*v);
    if (!n) return Errorf("{} must be a whole number, got {}", name, base::Quote(*v));
    field = *n;
    return {};
  };
  o.Root = text("ORIM_AGENT_INSTALL_ROOT").value_or("");
  o.DryRun = one("ORIM_AGENT_DRY_RUN");
  o.AllowNonRoot = one("ORIM_AGENT_ALLOW_NONROOT");
  if (auto s = raw("SUDO_USER")) o.SudoUser = *s;
  // The system can be overridden only together with a sandbox root, so Root has to be read before
  // this line.
  if (auto os = text("ORIM_AGENT_OS"); os && !os->empty() && !o.Root.empty()) o.OS = *os;
  // Only the number's form is checked here; the 1-65535 range is FreePort's to enforce. A 0 stays
  // and stands for the default port.
  TRY(number("ORIM_AGENT_API_PORT", o.WantAPI, nullptr));
  TRY(number("ORIM_AGENT_MCP_PORT", o.WantMCP, nullptr));
  TRY(number("ORIM_AGENT_HEALTH_TRIES", o.HealthTries, &o.HealthSet));
  o.EngineVersion = text("ORIM_AGENT_ENGINE_VERSION").value_or("");
  // The general variable counts only when the installer's own is unset or blank.
  if (o.EngineVersion.empty()) {
    if (auto cc = raw("CLAUDE_CODE_VERSION")) o.EngineVersion = std::string(base::TrimSpace(*cc));
  }
  o.SkipEngine = one("ORIM_AGENT_SKIP_ENGINE");
  o.SkipBundle = one("ORIM_AGENT_SKIP_BUNDLE");
  o.Version = text("ORIM_AGENT_VERSION").value_or("");
  return o;
}

// ---- layout

Layout LayoutFor(const std::string& os, const std::string& root, const std::string& home) {
  // A sandbox root works in two ways. On macOS it takes the place of the home folder, so the paths
  // derived from home land inside it; elsewhere each path is computed as usual and then put under
  // the root.
  std::string h = home;
  if (os == "darwin" && !root.empty()) h = root;
  const paths::Folders f = paths::For(os, paths::kSystem, h, nullptr);
  Layout l;
  l.OS = os;
  l.Home = h;
  l.ConfigDir = f.ConfigDir;
  l.Config = f.ConfigPath;
  l.DataDir = f.DataDir;
  l.KeyFile = f.KeyFile;
  l.LogDir = f.LogDir;
  l.BinDir = f.BinDir;
  l.Claude = f.ClaudeBin;
  l.ServiceFile = f.ServiceFile;
  if (os != "darwin" && !root.empty()) {
    for (std::string* p : {&l.ConfigDir, &l.Config, &l.DataDir, &l.KeyFile, &l.LogDir, &l.BinDir, &l.Claude,
                           &l.ServiceFile}) {
      // An empty path means the layout has none; joining it would turn it into the root itself.
      if (!p->empty()) *p = paths::Join({root, *p});
    }
  }
  // Derived after the root is applied, so the database and binary follow their folders into the
  // sandbox without being prefixed themselves.
  l.DBPath = paths::DBPath(l.DataDir);
  l.Binary = paths::Join({l.BinDir, "orim-agent"});
  return l;
}

// Compares path text only and resolves no links. "/a/b" under "/a" is true, "/ab" is not because
// its relative form is "../ab", and the root itself gives "." and counts as under.
bool under(const std::string& path, const std::string& root) {
  const fs::path rel = fs::path(paths::Clean(path)).lexically_relative(paths::Clean(root));
  const std::string r = rel.string();
  // Empty means no relative form exists, for example between an absolute and a relative path.
  if (r.empty() || r == "..") return false;
  // The slash matters: a folder named "..x" directly inside the root is still inside.
  return !r.starts_with("../");
}

// Without a root the configuration's paths are taken as they are. With one, default paths are
// moved to the sandbox's own, and whatever still lies outside is an error.
Result<void> Layout::applyConfig(const config::Config& c, const std::string& root) {
  if (root.empty()) {
    DataDir = c.DataDir;
    DBPath = c.DBPath;
    KeyFile = c.KeyFile;
    return {};
  }
  const paths::Folders def = paths::For(OS, paths::kSystem, Home, nullptr);
  std::string data = c.DataDir;
  // A configuration that names the system's default data folder means the sandbox's counterpart,
  // already in DataDir. A path that lies under the root is kept.
  if (data == def.DataDir && !under(data, root)) data = DataDir;
  std::string db = c.DBPath;
  // A database in its standard place follows the data folder chosen above; one configured
  // elsewhere is kept for the check below.
  if (db == paths::DBPath(c.DataDir)) db = paths::DBPath(data);
  std::string key = c.KeyFile;
  if (key == def.KeyFile && !under(key, root)) key = KeyFile;
  // All three are checked before any member is assigned, so a failure leaves the layout as it was.
  for (const std::string* p : {&data, &db, &key}) {
    if (!under(*p, root)) return Errorf("{} is outside the sandbox root {}", *p, root);
  }
  DataDir = data;
  DBPath = db;
  KeyFile = key;
  return {};
}

// Settles everything a run needs without changing the host: first the refusals by system, user and
// service manager, then the layout, then the Ops through which changes go.
Result<run> prepare(const Options& o) {
  const std::string os = o.OS.empty() ? paths::RunningOS() : o.OS;
  if (os == "windows") {
    return Refuse(
        "on Windows install Orim AI with the desktop installer (orim-agent-desktop_windows_<arch>-setup.exe from "
        "the releases page), not `orim-agent install`; the installer puts the app in "
        "%LOCALAPPDATA%\\Programs\\Orim Agent and keeps your data in %LOCALAPPDATA%\\Orim Agent");
  }
  if (os != "linux" && os != "darwin") {
    return Refuse(fmt::format("unsupported OS {}: Orim AI runs on Linux, macOS and Windows (the desktop installer)",
                              base::Quote(os)));
  }
  run r;
  r.o = o;
  r.o.OS = os;
  r.out = o.Out;
  r.sandbox = !o.Root.empty();
  // A sandbox counts as dry here, which skips the systemd check. The Ops mode below is chosen from
  // DryRun itself, so a sandbox that is not a dry run gets its own mode.
  r.dry = r.sandbox || o.DryRun;
  if (os == "linux") {
    // AllowNonRoot has effect only inside a sandbox. An EUID left at its default of -1 is refused
    // like any other user who is not root.
    if (o.EUID != 0 && !(r.sandbox && o.AllowNonRoot)) {
      return Refuse("run me as root, for example: sudo ./orim-agent install");
    }
    if (!r.dry) {
      const bool has = o.HasSystemd ? o.HasSystemd() : systemdRunning();
      if (!has) {
        return Refuse(
            "Orim AI installs a systemd service; this host has no systemd (run `orim-agent serve` under your own "
            "supervisor)");
      }
    }
  } else if (o.EUID == 0 || !o.SudoUser.empty()) {
    // On macOS both signs of elevated rights count, since SUDO_USER can be set while the effective
    // user is no longer root.
    return Refuse(
        "install as your own user, without sudo: ./orim-agent install (on macOS Orim AI runs as you, as a "
        "LaunchAgent, never as root)");
  }
  r.l = LayoutFor(os, o.Root, o.Home);
  // Picks up an installation under the older names: nothing at the current config path and a
  // regular file at the older one. Lexists makes even a dangling link at the current path keep the
  // current names.
  if (!Lexists(r.l.Config) && IsRegular(paths::LegacyPath(r.l.Config))) {
    Layout& l = r.l;
    // Every folder and file moves to its older name together, so config, data and key stay one
    // set; ServiceFile is not in the list and keeps its name.
    for (std::string* p : {&l.Config, &l.ConfigDir, &l.DataDir, &l.DBPath, &l.KeyFile, &l.LogDir, &l.BinDir,
                           &l.Claude}) {
      if (!p->empty()) *p = paths::LegacyPath(*p);
    }
    // Rebuilt from the changed BinDir, because the file name itself stays "orim-agent".
    l.Binary = paths::Join({l.BinDir, "orim-agent"});
  }
  // An Ops handed in by the caller wins over the mode the options would select.
  if (o.Ops) {
    r.ops = o.Ops;
  } else {
    // A dry run changes nothing, also inside a sandbox root.
    r.ops = service::NewOps(o.DryRun ? service::ModeDryRun : (r.sandbox ? service::ModeSandbox : service::ModeReal),
                            r.out);
  }
  return r;
}

bool systemdRunning() {
  if (!IsDir("/run/systemd/system")) return false;
  const char* path = std::getenv("PATH");
  // An unset PATH is searched as an empty one and finds nothing.
  for (const std::string& dir : base::Split(path != nullptr ? path : "", ":")) {
    // Shells read an empty PATH entry as the current folder; here it is passed over.
    if (dir.empty()) continue;
    const std::string p = dir + "/systemctl";
    // access also succeeds for a folder that can be entered, so the regular-file test is needed as
    // well.
    if (::access(p.c_str(), X_OK) == 0 && IsRegular(p)) return true;
  }
  return false;
}

// ---- the bootstrap file

Result<std::string> RenderTOML(const Bootstrap& b) {
  const std::string host = b.APIHost.empty() ? "127.0.0.1" : b.APIHost;
  // No list given means the three loopback names; a list that is given but empty is kept and
  // written as [].
  const std::vector<std::string> hosts =
      b.AllowedHosts ? *b.AllowedHosts : std::vector<std::string>{"localhost", "127.0.0.1", "::1"};
  std::vector<std::string> quoted;
  for (const auto& h : hosts) quoted.push_back(TOMLString(h));
  return fmt::format(
      "# Orim AI bootstrap config (written by `orim-agent install`; it never rewrites this file).\n"
      "# Only what the daemon needs before its database opens. Every other setting lives in the database and is\n"
      "# edited in the web UI. ORIM_AGENT_* environment variables override these keys.\n"
      "\n"
      "api_host = {}\n"
      "api_port = {}\n"
      "mcp_port = {}\n"
      "allowed_hosts = [{}]\n"
      "data_dir = {}\n"
      "key_file = {}\n"
      "db_path = {}\n",
      TOMLString(host), b.APIPort, b.MCPPort, base::Join(quoted, ", "), TOMLString(b.DataDir),
      TOMLString(b.KeyFile), TOMLString(b.DBPath));
}

Result<config::Config> ReadTOML(const std::string& path, const std::string& os, const std::string& home) {
  config::LoadOptions lo;
  lo.ConfigPath = path;
  lo.OS = os;
  lo.Layout = paths::kSystem;
  lo.Home = home;
  // An empty environment, so the result shows what the file says and no variable of the current
  // process overrides it.
  lo.Lookup = base::MapEnv({});
  return config::Load(lo);
}

// ---- the data folder

Result<std::string> existingAncestor(const std::string& path) {
  // Walks up to the nearest path that exists and resolves it: for "/srv/a/b" with only "/srv"
  // present, the result is the real path of "/srv".
  std::string p = paths::Clean(path);
  while (true) {
    if (Lexists(p)) return RealOr(p);
    const std::string parent = paths::Dir(p);
    // A path that is its own parent is the top, so the walk ends with an error instead of looping.
    if (parent == p) return Errorf("no existing folder above {}", path);
    p = parent;
  }
}

Result<FSKind> NetworkFS(const std::string& path) {
  struct statfs st{};
  if (::statfs(path.c_str(), &st) != 0) return base::PathErrno("statfs", path, errno);
  struct Known {
    unsigned long magic;
    const char* name;
  };
  static constexpr Known kNetwork[] = {
      {0x6969, "nfs"},         {0xFF534D42UL, "cifs"}, {0xFE534D42UL, "smb2"}, {0x517B, "smbfs"},
      {0x564C, "ncpfs"},       {0x5346414FUL, "afs"},  {0x73757245UL, "coda"}, {0x00C36400UL, "ceph"},
      {0x013111A8UL, "ibrix"}, {0x47504653UL, "gpfs"}, {0x0BD00BD0UL, "lustre"},
  };
  // f_type is signed on common platforms, so a value with the top bit set may arrive
  // sign-extended. Keeping the low 32 bits lets it match the table, as the cifs row needs.
  const auto magic = static_cast<unsigned long>(st.f_type) & 0xFFFFFFFFUL;
  for (const Known& k : kNetwork) {
    if (magic == k.magic) return FSKind{true, k.name};
  }
  // A type that is not in the table is reported as not networked.
  return FSKind{false, ""};
}

// The folder may not exist yet, so it is judged by its cleaned path, by that path with links
// resolved, and by the file system of its nearest existing parent.
Result<void> CheckDataPath(const std::string& os, const std::string& folder, const std::string& home,
                           const NetFSFunc& probe) {
  const std::string clean = paths::Clean(folder);
  std::string resolved = clean;
  {
    std::string p = clean;
    std::string rest;
    // Splits off the part that does not exist yet. If "/home/u/link" points to "/mnt/x", then
    // "/home/u/link/new/db" leaves rest as "new/db" and resolves to "/mnt/x/new/db".
    while (!Lexists(p)) {
      const std::string parent = paths::Dir(p);
      if (parent == p) break;
      const std::string base = BaseName(p);
      rest = rest.empty() ? base : base + "/" + rest;
      p = parent;
    }
    if (Lexists(p)) resolved = rest.empty() ? RealOr(p) : paths::Join({RealOr(p), rest});
  }
  if (os == "darwin") {
    std::vector<std::string> homes = {home};
    if (!home.empty()) {
      // The resolved path is spelled with the real home, so a home reached through a link has to
      // be compared in both spellings.
      const std::string real_home = RealOr(home);
      if (real_home != home) homes.push_back(real_home);
    }
    for (const std::string& h : homes) {
      if (h.empty()) break;
      // A Desktop or Documents folder inside iCloud's own folder is taken as the sign that these
      // two are synced.
      const bool icloud_docs = IsDir(paths::Join({h, "Library/Mobile Documents/com~apple~CloudDocs/Desktop"})) ||
                               IsDir(paths::Join({h, "Library/Mobile Documents/com~apple~CloudDocs/Documents"}));
      // Both forms are tested: the path as given may lie in a synced folder, or a link in it may
      // lead there.
      for (const std::string& p : {clean, resolved}) {
        if (under(p, paths::Join({h, "Library/Mobile Documents"}))) {
          return SyncedPath(folder, "it is in iCloud Drive (~/Library/Mobile Documents)");
        }
        if (under(p, paths::Join({h, "Library/CloudStorage"}))) {
          return SyncedPath(folder, "it is in a cloud-synced folder (~/Library/CloudStorage)");
        }
        if (icloud_docs) {
          for (const char* name : {"Desktop", "Documents"}) {
            if (under(p, paths::Join({h, name}))) {
              return SyncedPath(folder,
                                fmt::format("iCloud syncs ~/{} (Desktop & Documents Folders is on)", name));
            }
          }
        }
      }
    }
  }
  // statfs needs an existing path, and a folder made later will normally be on its parent's file
  // system.
  const std::string near = TRY(existingAncestor(clean));
  auto kind = probe ? probe(near) : NetworkFS(near);
  if (!kind) {
    // A probe that fails stops the check with an error instead of passing the folder as local; the
    // cause is kept.
    return Error(kErrGeneric, fmt::format("cannot check the file system of {}: {}", near, kind.error().What()),
                 kind.error());
  }
  if (kind->Network) return SyncedPath(folder, "it is on a network file system (" + kind->Name + ")");
  return {};
}

// ---- ports

Result<void> Listen(const std::string& host, int64_t port) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET;
  bool parsed = false;
  // Tested on the full number, because the casts below wrap: 70000 would become port 4464.
  const bool in_range = port >= 0 && port <= 65535;
  // A colon marks the host as an IPv6 literal such as "::1"; a host and port in one string is not
  // a form taken here.
  if (host.find(':') != std::string::npos) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    parsed = ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) == 1;
    family = AF_INET6;
    len = sizeof(*a);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    if (host.empty()) {
      // An empty host listens on all IPv4 interfaces.
      a->sin_addr.s_addr = htonl(INADDR_ANY);
      parsed = true;
    } else {
      // No name lookup takes place: "localhost" is replaced by its IPv4 address and any other name
      // fails to parse.
      parsed = ::inet_pton(AF_INET, host == "localhost" ? "127.0.0.1" : host.c_str(), &a->sin_addr) == 1;
    }
    len = sizeof(*a);
  }
  if (!parsed || !in_range) return Errorf("listen tcp {}:{}: address is not valid", host, port);
  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error(base::ErrnoText(errno));
  // Without SO_REUSEADDR, old connections still in TIME_WAIT could make a port without a listener
  // look taken.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  Result<void> out;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 1) != 0) {
    // The error text is built before the socket is closed, since close may overwrite errno.
    out = Error(base::ErrnoText(errno));
  }
  ::close(fd);
  return out;
}

// Any failure counts as not free, including a missing right to bind a low port.
bool PortFree(const std::string& host, int port) { return bool(Listen(host, port)); }

// Tries start and then each higher port, 65535 included, passing over those in skip. With 8770
// taken and 8771 free, a start of 8770 gives 8771.
Result<int> FreePort(int64_t start, const std::function<bool(int)>& free, const std::vector<int>& skip) {
  if (start < 1 || start > 65535) return Errorf("port {} is out of range (1-{})", start, 65535);
  for (int64_t p = start; p <= 65535; ++p) {
    const int port = static_cast<int>(p);
    if (std::find(skip.begin(), skip.end(), port) != skip.end()) continue;
    if (free ? free(port) : PortFree("127.0.0.1", port)) return port;
  }
  return Error(kErrNoFreePort, fmt::format("no free port from {}", start));
}

Result<std::pair<int, int>> PickPorts(int64_t api, int64_t mcp, const std::function<bool(int)>& free) {
  auto a = FreePort(api, free, {});
  if (!a) return Wrap(a.error(), "API");
  // The API port is skipped because nothing listens on it yet and it would still look free. With
  // 8770 busy, a request for 8770 and 8771 gives 8771 for the API and 8772 for MCP, if those are
  // free.
  auto m = FreePort(mcp, free, {*a});
  if (!m) return Wrap(m.error(), "MCP");
  return std::pair{*a, *m};
}

// ---- files

Result<std::string> Executable() {
  char buf[PATH_MAX];
  // readlink adds no terminating zero, so the string below is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return Error("cannot tell where this binary is");
  std::string p(buf, static_cast<size_t>(n));
  p = RealOr(p);
  if (!paths::IsAbs(p)) return Error("cannot tell where this binary is");
  return p;
}

namespace {
std::optional<std::string> Digest(const std::string& p) {
  auto d = engine::SHA256File(p);
  if (!d) return std::nullopt;
  return *d;
}
}  // namespace

// Compares contents by SHA-256, not paths. If either file cannot be read the answer is false, so a
// missing target counts as different.
bool SameFile(const std::string& a, const std::string& b) {
  auto da = Digest(a);
  if (!da) return false;
  auto db = Digest(b);
  return db && *da == *db;
}

// Writes a complete temporary file first and renames it over dst at the end. A reader of dst finds
// the old file or the new one, and a binary that is running is replaced, not written into.
Result<void> CopyExecutable(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::PathErrno("open", src, errno);
  // Placed in the target's own folder because rename cannot cross file systems.
  const std::string tmp = paths::Join({paths::Dir(dst), "." + BaseName(dst) + RandomPart() + ".tmp"});
  // O_EXCL makes a name clash fail instead of reusing a file, and the copy stays private to its
  // owner until it is complete.
  int out = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) {
    // Saved before close, which may change errno.
    const int err = errno;
    ::close(in);
    return base::PathErrno("open", tmp, err);
  }
  // Shared cleanup: closes what is still open, removes the temporary file and reports the error.
  // err arrives by value, so the cleanup calls cannot alter it.
  auto fail = [&](std::string_view op, const std::string& path, int err) -> Result<void> {
    if (in >= 0) ::close(in);
    if (out >= 0) ::close(out);
    ::unlink(tmp.c_str());
    return base::PathErrno(op, path, err);
  };
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(in, buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("read", src, errno);
    if (n == 0) break;
    // write may take fewer bytes than asked, so the rest of the block is offered again from off.
    for (ssize_t off = 0; off < n;) {
      ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail("write", tmp, errno);
      off += w;
    }
  }
  // fchmod sets exactly 0755, whereas a mode given to open would be narrowed by the umask.
  if (::fchmod(out, 0755) != 0) return fail("chmod", tmp, errno);
  // Flushed before the rename, so that a crash does not leave the final name on a file whose
  // contents never reached the disk.
  if (::fsync(out) != 0) return fail("sync", tmp, errno);
  ::close(in);
  in = -1;
  const int closing = out;
  // Cleared before closing so that fail does not close the same descriptor twice. The result of
  // close is checked because a delayed write error can appear there.
  out = -1;
  if (::close(closing) != 0) return fail("close", tmp, errno);
  if (::rename(tmp.c_str(), dst.c_str()) != 0) return fail("rename", dst, errno);
  return {};
}

// ---- the engine over the fetcher

Result<std::pair<std::string, std::string>> FetcherEngine::Check(const base::Context& ctx,
                                                                 const std::string& request) {
  const engine::Version v = TRY(F.Resolve(ctx, request));
  const engine::Manifest m = TRY(F.Manifest(ctx, v));
  // A host set on the fetcher takes precedence over detection.
  const engine::Host host = F.Host ? *F.Host : engine::DetectHost();
  const std::string platform = TRY(host.Platform());
  // The entry itself is not used; the call is there to fail when the manifest has nothing for this
  // platform.
  TRY(m.Entry(platform));
  return std::pair{v.String(), platform};
}

Result<engine::InstallResult> FetcherEngine::Install(const base::Context& ctx, const std::string& version,
                                                     const std::string& target) {
  return F.Install(ctx, version, target);
}

}  // namespace orim::install
