// The install and uninstall sequences.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "auth/auth.h"
#include "base/strings.h"
#include "buildinfo/buildinfo.h"
#include "install/install.h"
#include "paths/paths.h"
#include "secrets/keyfile.h"
#include "store/errors.h"
#include "store/shared.h"
#include "store/store.h"

namespace orim::install {
namespace {

// ServiceText puts the run's BinDir and a colon in front of this list, so a program in BinDir is
// found before one of the same name elsewhere.
constexpr std::string_view kDarwinPath = "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";

// Follows symbolic links, so a link to a regular file counts. A missing or unreachable path gives
// false, which Run and Uninstall treat as having no configuration.
bool IsRegular(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Looks at the entry itself and does not follow links, so a dangling link still counts as present.
// Run relies on this to leave such an entry at the key path alone.
bool Lexists(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// Falls back to the path as given when realpath fails, as it does for a binary that has not been
// installed yet, so callers always get something to compare.
std::string Resolved(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return p;
  return buf;
}

// The progress lines of one run.
struct Printer {
  // Not owned. A null stream makes the whole run silent.
  std::ostream* out;
  void line(std::string_view s) const {
    if (out == nullptr) return;
    *out << s << "\n";
    // Flushed line by line so that a message is visible before the slow step it announces, such as
    // a download.
    out->flush();
  }
  void step(std::string_view s) const { line(fmt::format("==> {}", s)); }
  void detail(std::string_view s) const { line(fmt::format("    {}", s)); }
  void warn(std::string_view s) const { line(fmt::format("orim-agent install: warning: {}", s)); }
};

std::string BuildVersion(const Options& o) {
  return o.BuildVersion.empty() ? std::string(buildinfo::Version()) : o.BuildVersion;
}

// Wraps the failure of a step that has begun its work and keeps the cause attached. Checks made
// before that return through Refuse instead.
Error Failed(std::string msg, const Error& cause) { return Error(kErrGeneric, std::move(msg), cause); }

// The service definition text of a run.
Result<std::string> ServiceText(const run& r) {
  service::Params p;
  p.OS = r.o.OS;
  p.Exec = r.l.Binary;
  const paths::Folders def = paths::For(r.o.OS, paths::kSystem, r.l.Home, nullptr);
  // The variable is written only when the configuration lies away from the system default for this
  // OS and home. A service at the default location gets no such entry.
  if (r.l.Config != def.ConfigPath) p.Env.push_back({"ORIM_AGENT_CONFIG", r.l.Config});
  if (r.o.OS == "darwin") {
    p.Home = r.l.Home;
    p.DataDir = r.l.DataDir;
    p.LogFile = paths::Join({r.l.LogDir, "orim-agent.log"});
    p.Path = r.l.BinDir + ":" + std::string(kDarwinPath);
  }
  return service::Render(p);
}

std::unique_ptr<service::Manager> ManagerOf(const run& r) {
  return service::For(r.o.OS, r.ops, r.l.Home, r.o.UID, r.l.ServiceFile);
}

double Now(const Options& o) {
  return o.Clocks->UnixSeconds();
}

}  // namespace

// One budget of two seconds covers connecting, sending and reading together. Any failure, timeout
// or ended context gives false, with no reason reported, so callers can simply try again.
bool HealthProbe(const base::Context& ctx, int port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  // Whole milliseconds are counted, so a remainder under 1 ms becomes 0, which wait takes as
  // expired.
  auto left_ms = [&]() -> int {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
  };
  // Non-blocking, so that connect, send and recv return at once and the only waiting happens in
  // wait, under the deadline.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // Closes the socket on every return path below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Waits in short slices so that an ended context stops the probe.
  auto wait = [&](short events) -> bool {
    while (!ctx.Done()) {
      const int ms = left_ms();
      if (ms == 0) return false;
      pollfd p{fd, events, 0};
      int n = ::poll(&p, 1, std::min(ms, 100));
      // An error or hang-up on the socket also makes poll return above 0. The getsockopt, send or
      // recv that follows then reports it.
      if (n > 0) return true;
      // An interrupted poll goes round again with the time left recomputed, so signals cannot
      // stretch the deadline.
      if (n < 0 && errno != EINTR) return false;
    }
    return false;
  };
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
    // A non-blocking connect normally reports EINPROGRESS. The socket turning writable only means
    // that the attempt has ended; SO_ERROR below tells whether it succeeded.
    if (errno != EINPROGRESS || !wait(POLLOUT)) return false;
    int err = 0;
    socklen_t len = sizeof(err);
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return false;
  }
  const std::string req =
      fmt::format("GET /health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nUser-Agent: orim-agent-install\r\nConnection: "
                  "close\r\n\r\n",
                  port);
  // send may take only part of the request, so off advances by what was accepted. EAGAIN and EINTR
  // return to wait, which keeps the deadline in force.
  for (size_t off = 0; off < req.size();) {
    if (!wait(POLLOUT)) return false;
    // With MSG_NOSIGNAL a peer that has closed gives an error here instead of a SIGPIPE that would
    // end the installer.
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  // The status line and at most 4096 bytes of what follows.
  std::string got;
  // Stops at the first line end, since only the status line matters. The size test comes before
  // each read, so got can reach 8191 + 4096 = 12287 bytes at most.
  while (got.find("\r\n") == std::string::npos && got.size() < 8192) {
    if (!wait(POLLIN)) return false;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // A closed connection ends the reading, and whatever arrived is judged below; an empty answer
    // has too few words and gives false.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  const std::string status = got.substr(0, got.find("\r\n"));
  const auto words = base::Split(status, " ");
  // "HTTP/1.1 200 OK" splits into "HTTP/1.1", "200" and "OK" and passes. A 204 or 503 does not
  // count as healthy.
  return words.size() >= 2 && words[0].starts_with("HTTP/1.") && words[1] == "200";
}

// Steps 2 to 7 only check and decide, and return through Refuse before r.ops is first used;
// changes start at step 9. A later failure returns without undoing finished steps. A repeated run
// keeps the configuration, key and database it finds.
Result<void> Run(const base::Context& ctx, const Options& given) {
  // 1. The refusals of every run.
  run r = TRY(prepare(given));
  const Options& o = r.o;
  const Printer p{r.out};
  const std::string build = BuildVersion(o);

  // 2. The release pin.
  std::string want = o.Version;
  // One leading "v" is dropped, so a pin of v1.4.0 matches build 1.4.0. An empty pin, "latest" or
  // a "dev" build passes whatever the other side says.
  if (want.starts_with("v")) want.erase(0, 1);
  if (!(want.empty() || want == "latest" || want == build || build == "dev")) {
    return Refuse(fmt::format("ORIM_AGENT_VERSION={}, but this binary is {}: download that release (install.sh does)",
                              o.Version, build));
  }

  // 3. The program to install.
  std::string exe = o.Exe;
  if (exe.empty()) {
    auto e = Executable();
    if (!e) return Refuse(e.error().What());
    exe = *e;
  }

  // 4. An existing configuration keeps its paths and ports.
  std::optional<config::Config> existing;
  if (IsRegular(r.l.Config)) {
    auto c = ReadTOML(r.l.Config, o.OS, r.l.Home);
    if (!c) return Refuse(fmt::format("the existing {} does not load: {}", r.l.Config, c.error().What()));
    // Must come before step 5, because the database folder and the later steps read their paths
    // from r.l.
    if (auto a = r.l.applyConfig(*c, o.Root); !a) return Refuse(a.error().What());
    existing = std::move(*c);
  }

  // 5. The data folder.
  const std::string db_dir = paths::Dir(r.l.DBPath);
  if (auto c = CheckDataPath(o.OS, db_dir, r.l.Home, o.NetFS); !c) return Refuse(c.error().What());
  // The database may be configured outside the data folder, and then both places must pass. When
  // they are the same folder, the check above has covered it.
  if (paths::Clean(db_dir) != paths::Clean(r.l.DataDir)) {
    if (auto c = CheckDataPath(o.OS, r.l.DataDir, r.l.Home, o.NetFS); !c) return Refuse(c.error().What());
  }

  // 6. Ports.
  const int64_t want_api = o.WantAPI != 0 ? o.WantAPI : 8770;
  const int64_t want_mcp = o.WantMCP != 0 ? o.WantMCP : 8771;
  int64_t api = 0, mcp = 0;
  if (existing) {
    // Configured ports are taken without testing whether they are free: a service that is already
    // running may be the one holding them.
    api = existing->APIPort;
    mcp = existing->MCPPort;
  } else {
    auto ports = PickPorts(want_api, want_mcp, o.Free);
    if (!ports) return Refuse(ports.error().What());
    api = ports->first;
    mcp = ports->second;
  }

  // 7. The engine release.
  const std::string channel = o.EngineVersion.empty() ? "stable" : o.EngineVersion;
  std::shared_ptr<install::Engine> eng = o.Engine;
  std::string engine_label, engine_version;
  // A skipped engine is never looked up, and a sandbox run uses the channel name as its version
  // without asking. Otherwise Check turns the channel into a concrete version here, so an unknown
  // or unreachable release stops the run before anything is changed.
  if (o.SkipEngine) {
    engine_label = "agent engine left alone (ORIM_AGENT_SKIP_ENGINE=1)";
  } else if (r.sandbox) {
    engine_label = "agent engine " + channel;
    engine_version = channel;
  } else {
    if (!eng) {
      auto f = engine::New();
      if (!f) return Refuse(fmt::format("agent engine: {}", f.error().What()));
      eng = std::make_shared<FetcherEngine>(std::move(*f));
    }
    auto checked = eng->Check(ctx, channel);
    if (!checked) return Refuse(fmt::format("agent engine {}: {}", channel, checked.error().What()));
    engine_version = checked->first;
    engine_label = "agent engine " + engine_version;
    if (!checked->second.empty()) engine_label += " (" + checked->second + ")";
  }

  // 8. Heading.
  p.step(fmt::format("Orim AI installer: {}, orim-agent {}, {}", o.OS, build, engine_label));
  if (r.sandbox) p.detail(fmt::format("sandbox: files under {}, system commands are only printed", o.Root));
  if (o.DryRun) p.detail("dry run: nothing will be changed");

  // 9. A service of the earlier name goes first.
  const std::string legacy_file = paths::LegacyPath(r.l.ServiceFile);
  // An equal path means there is no separate earlier service file. The old service is retired
  // before step 14 opens the database and step 18 installs the new one, so the two services do not
  // compete.
  if (legacy_file != r.l.ServiceFile && Lexists(legacy_file)) {
    std::unique_ptr<service::Manager> legacy;
    if (o.OS == "linux") {
      auto s = service::NewSystemd(r.ops, legacy_file);
      // Replaces the manager's own unit name, so that Uninstall acts on the earlier service and
      // not on the current one.
      s->Unit = "kelmo-agent.service";
      legacy = std::move(s);
    } else {
      auto l = service::NewLaunchd(r.ops, r.l.Home, o.UID, legacy_file);
      l->Label = "ai.kelmo.agent";
      legacy = std::move(l);
    }
    if (auto u = legacy->Uninstall(ctx); !u) return Failed("retiring legacy service: " + u.error().What(), u.error());
  }

  // 10. Folders.
  std::set<std::string> made;
  // Remembers cleaned paths, so a folder that serves two purposes is created once, with the mode
  // of the first request. When the database lies directly in DataDir, the third call below does
  // nothing.
  auto mkdir = [&](const std::string& dir, unsigned perm) -> Result<void> {
    if (dir.empty() || made.contains(paths::Clean(dir))) return {};
    made.insert(paths::Clean(dir));
    return r.ops->MkdirAll(dir, perm);
  };
  TRY(mkdir(r.l.ConfigDir, 0700));
  TRY(mkdir(r.l.DataDir, 0700));
  TRY(mkdir(db_dir, 0700));
  TRY(mkdir(r.l.LogDir, 0700));
  // Other accounts may need to run the program, so this folder is open to read and search, unlike
  // the private ones above.
  TRY(mkdir(r.l.BinDir, 0755));

  // 11. The program.
  if (Resolved(r.l.Binary) == Resolved(exe) || r.l.Binary == exe) {
    p.step(fmt::format("orim-agent runs from {}", r.l.Binary));
  } else if (SameFile(exe, r.l.Binary)) {
    p.step(fmt::format("orim-agent {} is already installed at {}", build, r.l.Binary));
  } else {
    p.step(fmt::format("Installing orim-agent {} into {}", build, r.l.Binary));
    // CopyExecutable does not go through r.ops, so a run that must not change anything has to be
    // held back here.
    if (r.ops->Changes()) {
      p.detail(fmt::format("+ cp {} {}", exe, r.l.Binary));
      TRY(CopyExecutable(exe, r.l.Binary));
    } else {
      p.detail(fmt::format("would copy {} to {}", exe, r.l.Binary));
    }
  }

  // 12. The configuration.
  if (existing) {
    p.step(fmt::format("Keeping existing {}", r.l.Config));
  } else {
    // A different number here means that PickPorts moved away from the wanted port; configured
    // ports never reach this branch.
    if (api != want_api) p.detail(fmt::format("port {} is busy; using {} for the UI/API", want_api, api));
    if (mcp != want_mcp) p.detail(fmt::format("port {} is busy; using {} for the internal MCP server", want_mcp, mcp));
    p.step(fmt::format("Writing {} (UI/API port {}, MCP port {})", r.l.Config, api, mcp));
    Bootstrap b;
    b.APIPort = api;
    b.MCPPort = mcp;
    b.DataDir = r.l.DataDir;
    b.KeyFile = r.l.KeyFile;
    b.DBPath = r.l.DBPath;
    const std::string text = TRY(RenderTOML(b));
    TRY(r.ops->WriteFile(r.l.Config, text, 0600));
  }

  // 13. The secret key.
  if (!Lexists(r.l.KeyFile)) {
    p.step(fmt::format("Generating the secret key {} (back it up separately from the database)", r.l.KeyFile));
    const std::string key = TRY(secrets::GenerateKey());
    // The key may be configured outside the folders made in step 10. If it lies in one of them,
    // this does nothing.
    TRY(mkdir(paths::Dir(r.l.KeyFile), 0700));
    TRY(r.ops->WriteFile(r.l.KeyFile, key + "\n", 0600));
  } else {
    p.step(fmt::format("Keeping existing secret key {}", r.l.KeyFile));
  }

  // 14. The database and its owner.
  const bool had_db = store::Exists(r.l.DBPath);
  p.step(had_db ? fmt::format("Keeping the existing database {}", r.l.DBPath)
                : fmt::format("Creating the database {}", r.l.DBPath));
  if (r.ops->Changes()) {
    auto st = store::Store::Open(ctx, r.l.DBPath, 1);
    if (!st && Is(st.error(), store::kErrInUse)) {
      // A running service holds it (possibly an older build of another
      // schema, whose program step 11 has just replaced): the service
      // makes sure of the owner when it starts again.
      p.detail("a running service holds it; the owner is ensured when the service starts");
    } else if (!st) {
      return st.error();
    } else {
      config::Config cfg;
      cfg.DataDir = r.l.DataDir;
      cfg.DBPath = r.l.DBPath;
      cfg.KeyFile = r.l.KeyFile;
      auto owner = auth::EnsureOwner(ctx, cfg, st->get(), Now(o));
      // Closed before either result is examined, so a failed EnsureOwner does not leave the store
      // open. It must also be released before step 18, or the service would find the database in
      // use. An owner error is reported ahead of a close error.
      auto closed = (*st)->Close(ctx);
      if (!owner) return owner.error();
      if (!closed) return closed.error();
    }
  }

  // 15. Time Machine on macOS.
  if (o.OS == "darwin") {
    p.step(fmt::format("Excluding the live database from Time Machine (it backs up the copies in {})",
                       paths::Join({r.l.DataDir, "backups"})));
    // A failure costs only the backup exclusion, so it is a warning and the installation goes on.
    if (auto t = r.ops->Run(ctx, {"tmutil", "addexclusion", r.l.DBPath}); !t) {
      p.warn(fmt::format("tmutil addexclusion failed (continuing): {}", t.error().What()));
    }
  }

  // 16. The engine.
  if (o.SkipEngine) {
    p.step(fmt::format(
        "Leaving the agent engine alone (ORIM_AGENT_SKIP_ENGINE=1); set claude.bin in the settings if it is not {}",
        r.l.Claude));
  } else if (r.dry) {
    p.step(fmt::format("Installing the agent engine {}", engine_version));
    p.detail(fmt::format("would download, verify (signed manifest, sha256) and place it at {}", r.l.Claude));
  } else {
    // Asks for the exact version that step 7 settled on, not the channel, so what is installed
    // matches the heading even if the channel moves in between.
    auto got = eng->Install(ctx, engine_version, r.l.Claude);
    if (!got) {
      return Failed(fmt::format("agent engine {}: {} (the existing {} is untouched)", engine_version,
                                got.error().What(), r.l.Claude),
                    got.error());
    }
    if (got->Unchanged) {
      p.step(fmt::format("The agent engine {} is already installed at {}", got->Version, got->Path));
    } else {
      p.step(fmt::format("Installed the agent engine {} ({}) at {}", got->Version, got->Platform, got->Path));
    }
  }

  // 17. The tool bundle.
  if (o.SkipBundle) {
    p.step("Leaving the bundled tools alone (ORIM_AGENT_SKIP_BUNDLE=1); the daemon installs them when it starts");
  } else if (r.dry) {
    p.step("Installing the bundled tools (RTK, CodeGraph)");
    p.detail(fmt::format("would download, verify (pinned sha256) and unpack them under {}",
                         paths::Join({r.l.DataDir, "bundle"})));
  } else {
    p.step("Installing the bundled tools (RTK, CodeGraph)");
    bundle::Options bo;
    bo.DataDir = r.l.DataDir;
    // A function supplied in the options replaces the real download. Its statuses are only
    // reported: no tool failure stops the run.
    const std::vector<bundle::Status> got = o.Bundle ? o.Bundle(ctx, bo) : bundle::Ensure(ctx, bo);
    for (const bundle::Status& s : got) {
      if (s.State == "installed") {
        p.detail(fmt::format("{} {} installed ({})", s.ID, s.Version, s.Platform));
      } else if (s.State == "present") {
        p.detail(fmt::format("{} {} already installed", s.ID, s.Version));
      } else if (s.State == "unsupported") {
        // A platform without a build of the tool is expected and is not a warning. Every state not
        // named here falls to the warning below.
        p.detail(fmt::format("{} skipped: {}", s.ID, s.Detail));
      } else {
        p.warn(fmt::format("{} {} not installed (continuing; the daemon retries): {}", s.ID, s.Version, s.Detail));
      }
    }
  }

  // 18. The service.
  auto m = ManagerOf(r);
  p.step(fmt::format("Installing the service ({})", m->Name()));
  const std::string text = TRY(ServiceText(r));
  if (auto i = m->Install(ctx, text); !i) {
    return Failed(fmt::format("service {}: {}", m->Name(), i.error().What()), i.error());
  }

  // 19. Health.
  if (!r.dry || (r.sandbox && o.HealthSet && !o.DryRun)) {
    const int64_t tries = o.HealthTries > 0 ? o.HealthTries : 30;
    bool healthy = false;
    for (int64_t i = 0; i < tries && !ctx.Done(); ++i) {
      healthy = o.Health ? o.Health(ctx, static_cast<int>(api)) : HealthProbe(ctx, static_cast<int>(api));
      // No pause follows the last try. With the default 30 tries and the built-in probe, the wait
      // is at most about 30 × 2 s of probing plus 29 × 1 s of pauses, or 89 s.
      if (healthy || i + 1 == tries) break;
      if (o.Sleep) {
        o.Sleep(ctx, std::chrono::seconds(1));
      } else {
        (void)base::Sleep(ctx, std::chrono::seconds(1));
      }
    }
    // An unanswered probe, or a context that ended while waiting, only warns; Run still returns
    // success because everything is installed.
    if (!healthy) {
      const std::string logs = o.OS == "darwin" ? paths::Join({r.l.LogDir, "orim-agent.log"})
                                                : std::string("journalctl -u orim-agent.service");
      p.warn(fmt::format("Orim AI did not answer on port {} yet; check: orim-agent doctor, and the service logs ({})",
                         api, logs));
    }
  }

  // 20. Where to go next.
  const std::string addr = fmt::format("http://127.0.0.1:{}/", api);
  if (o.DryRun) {
    p.line("");
    p.line(fmt::format("Dry run finished: nothing was changed. Without the dry run Orim AI would be at {}", addr));
    return {};
  }
  p.line("");
  p.line("Orim AI is installed.");
  p.line("");
  p.line(fmt::format("  Open:        {}   (on this machine)", addr));
  p.line(fmt::format("  Health:      {}{} doctor", o.OS == "darwin" ? "" : "sudo ", r.l.Binary));
  if (o.OS == "linux") {
    p.line("");
    p.line("The UI listens on loopback only. From your own computer, use an SSH tunnel:");
    p.line("");
    p.line(fmt::format("  ssh -N -L {}:127.0.0.1:{} you@this-server     then open {}", api, api, addr));
    p.line("");
    p.line("Orim AI runs as root with no sandbox: anyone who reaches the UI or tricks the agent can act as root.");
    p.line("Keep the UI private. Re-run the installer to upgrade; your config, key and data are kept.");
  } else {
    p.line("");
    p.line("Orim AI runs as you (a LaunchAgent): the agent can do anything your account can. Logs are in");
    p.line(fmt::format("{}. Re-run the installer to upgrade; your config, key and data are kept.", r.l.LogDir));
  }
  return {};
}

// The service goes first, so that it is not using the data when the deletion begins. Without purge
// nothing else is removed. With it, the first failed removal ends the run and leaves the rest in
// place.
Result<void> Uninstall(const base::Context& ctx, bool purge, const Options& given) {
  run r = TRY(prepare(given));
  const Options& o = r.o;
  const Printer p{r.out};
  if (IsRegular(r.l.Config)) {
    auto c = ReadTOML(r.l.Config, o.OS, r.l.Home);
    if (!c) {
      // A broken configuration must not prevent removal, so this only warns, whereas Run refuses
      // in the same situation.
      p.warn(fmt::format("{} does not load ({}): using the default paths", r.l.Config, c.error().What()));
    } else {
      // Without this a purge would look in the default places and miss a database or key
      // configured elsewhere.
      TRY(r.l.applyConfig(*c, o.Root));
    }
  }
  auto m = ManagerOf(r);
  p.step(fmt::format("Removing the service ({})", m->Name()));
  if (auto u = m->Uninstall(ctx); !u) {
    return Failed(fmt::format("service {}: {}", m->Name(), u.error().What()), u.error());
  }
  if (!purge) {
    p.step(fmt::format("Kept your data: {} and {} (the database, the secret key, the wiki); --purge deletes them",
                       r.l.DataDir, r.l.ConfigDir));
    return {};
  }
  p.step("Deleting the data (--purge; this cannot be undone)");
  const std::string home = paths::Clean(r.l.Home);
  // Guards each whole-folder deletion: an empty path, the root and the home folder are refused.
  // With DataDir configured as the home folder itself, RemoveAll is skipped for it.
  auto removable = [&](const std::string& dir) {
    if (dir.empty()) return false;
    const std::string c = paths::Clean(dir);
    return c != "/" && c != home;
  };
  // A folder is only removed whole when it is one of the installer's own
  // folders (or lies in one): a database or key file configured elsewhere
  // takes only its own files with it, never its neighbours.
  auto owned = [&](const std::string& dir) {
    for (const std::string& own : {r.l.DataDir, r.l.ConfigDir}) {
      // An empty folder name must not count as an owner of anything.
      if (own.empty()) continue;
      if (paths::Clean(dir) == paths::Clean(own) || under(dir, own)) return true;
    }
    return false;
  };
  for (const std::string& dir : {r.l.DataDir, r.l.ConfigDir}) {
    if (removable(dir)) TRY(r.ops->RemoveAll(dir));
  }
  const std::string db_dir = paths::Dir(r.l.DBPath);
  if (owned(db_dir)) {
    if (removable(db_dir)) TRY(r.ops->RemoveAll(db_dir));
  } else {
    // The database goes together with its write-ahead log, shared-memory and lock files. For
    // /srv/db/app.db that is app.db, app.db-wal, app.db-shm and app.db.lock; everything else in
    // /srv/db stays.
    for (const std::string& f : {r.l.DBPath, r.l.DBPath + "-wal", r.l.DBPath + "-shm", r.l.DBPath + ".lock"}) {
      TRY(r.ops->Remove(f));
    }
  }
  const std::string key_dir = paths::Dir(r.l.KeyFile);
  if (owned(key_dir)) {
    if (removable(key_dir)) TRY(r.ops->RemoveAll(key_dir));
  } else if (!r.l.KeyFile.empty()) {
    TRY(r.ops->Remove(r.l.KeyFile));
  }
  // The log folder is not tested with owned: it is removed whole wherever it lies, subject only to
  // removable.
  if (removable(r.l.LogDir)) TRY(r.ops->RemoveAll(r.l.LogDir));
  // The program itself is deleted on Linux only. The agent engine stays, since other software may
  // be using it.
  if (o.OS == "linux") {
    TRY(r.ops->Remove(r.l.Binary));
    p.detail(fmt::format("left {} (the agent engine) in place; remove it if nothing else uses it", r.l.Claude));
  }
  return {};
}

}  // namespace orim::install
