// The systemd, launchd and Windows backends.
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/strings.h"
#include "paths/paths.h"
#include "service/service.h"

namespace orim::service {
namespace {

// 30 s goes to DurationText, while 1500 ms is no whole number of seconds and prints as "1500ms".
std::string DurationWord(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d % seconds(1) == nanoseconds::zero()) return base::DurationText(duration_cast<seconds>(d));
  return fmt::format("{}ms", duration_cast<milliseconds>(d).count());
}

const char* kWindowsRefusal =
    "Windows has no Orim AI service: the desktop app runs the agent in-process and starts at login by itself; "
    "quit it from the tray icon instead";

}  // namespace

// ---- systemd

std::unique_ptr<Systemd> NewSystemd(std::shared_ptr<Ops> ops, const std::string& unit_path) {
  auto s = std::make_unique<Systemd>();
  s->Unit = std::string(kUnit);
  // An empty unit_path selects the system-wide location from paths.
  s->UnitPath = unit_path.empty() ? paths::For("linux", paths::kSystem, "/", nullptr).ServiceFile : unit_path;
  s->Ops = std::move(ops);
  return s;
}

// The legacy slice sits next to the unit file; Install and Uninstall both remove it.
std::string Systemd::slice() const { return paths::Join({paths::Dir(UnitPath), std::string(kLegacySlice)}); }

std::string Systemd::StopHint() const { return "systemctl stop " + Unit; }

// The files must be in place before daemon-reload, which is when systemd reads them. restart
// rather than start, because a service that is already running would otherwise keep its old
// process; a stopped one is started by it too. The first failing step ends the install.
Result<void> Systemd::Install(const base::Context& ctx, const std::string& definition) {
  TRY(Ops->MkdirAll(paths::Dir(UnitPath), 0755));
  TRY(Ops->WriteFile(UnitPath, definition, 0644));
  TRY(Ops->Remove(slice()));
  TRY(Ops->Run(ctx, {"systemctl", "daemon-reload"}));
  TRY(Ops->Run(ctx, {"systemctl", "enable", Unit}));
  return Ops->Run(ctx, {"systemctl", "restart", Unit});
}

Result<void> Systemd::Uninstall(const base::Context& ctx) {
  (void)Ops->Run(ctx, {"systemctl", "disable", "--now", Unit});
  // Both files are tried before either error is returned, so a failure on the unit does not leave
  // the slice untouched. The failure of disable above is ignored, since a unit that is not known
  // must not block the removal.
  auto removed = Ops->Remove(UnitPath);
  auto sliced = Ops->Remove(slice());
  if (!removed) return removed;
  if (!sliced) return sliced;
  return Ops->Run(ctx, {"systemctl", "daemon-reload"});
}

Result<void> Systemd::Stop(const base::Context& ctx) { return Ops->Run(ctx, {"systemctl", "stop", Unit}); }

Result<void> Systemd::Start(const base::Context& ctx) { return Ops->Run(ctx, {"systemctl", "start", Unit}); }

// is-active exits with an error for a unit that is not active but still prints the state, so the
// output counts before the error: "inactive" with a failing exit gives {"inactive", false}. The
// error is returned when the command did not run or printed nothing.
Result<service::State> Systemd::State(const base::Context& ctx) {
  QueryResult q = Ops->Query(ctx, {"systemctl", "is-active", Unit});
  if (!q.Err && Is(q.Err.error(), kErrNotRun)) return q.Err.error();
  const std::string out(base::TrimSpace(q.Output));
  if (!out.empty()) {
    std::string word(base::TrimSpace(out.substr(0, out.find('\n'))));
    return service::State{word, word == "active"};
  }
  if (!q.Err) return Wrap(q.Err.error(), "systemctl is-active");
  return service::State{"unknown", false};
}

// ---- launchd

std::unique_ptr<Launchd> NewLaunchd(std::shared_ptr<Ops> ops, const std::string& home, int uid,
                                    const std::string& plist_path) {
  auto l = std::make_unique<Launchd>();
  l->Label = std::string(kLabel);
  l->PlistPath = plist_path.empty() ? paths::For("darwin", paths::kSystem, home, nullptr).ServiceFile : plist_path;
  l->UID = uid;
  l->Ops = std::move(ops);
  return l;
}

// For UID 501 the domain is "gui/501", the user's login session, and Target adds the label after a
// slash.
std::string Launchd::Domain() const { return fmt::format("gui/{}", UID); }
std::string Launchd::Target() const { return Domain() + "/" + Label; }
std::string Launchd::StopHint() const { return "launchctl bootout " + Target(); }

// Sleep, when set, takes the place of the real wait, so the loops here can run without waiting.
Result<void> Launchd::pause(const base::Context& ctx, std::chrono::nanoseconds d) const {
  if (Sleep) return Sleep(ctx, d);
  return base::Sleep(ctx, std::chrono::duration_cast<base::Clock::duration>(d));
}

// bootout can return while the job is still shutting down, and a bootstrap at that moment fails. A
// failing print is taken as the sign that the job is gone.
Result<void> Launchd::waitUnloaded(const base::Context& ctx) {
  // When Ops makes no changes the job would not go away, and the wait would run to its limit.
  if (!Ops->Changes()) return {};
  const std::chrono::nanoseconds limit = UnloadWait > std::chrono::nanoseconds::zero()
                                             ? UnloadWait
                                             : std::chrono::nanoseconds(std::chrono::seconds(30));
  const auto step = std::chrono::milliseconds(250);
  std::chrono::nanoseconds elapsed{0};
  while (true) {
    if (!Ops->Query(ctx, {"launchctl", "print", Target()}).Err) return {};
    // elapsed adds up the pauses, not the time the queries take. The default of 30 s in steps of
    // 250 ms allows 120 pauses and 121 queries before the error.
    if (elapsed >= limit) {
      return Errorf("launchctl: {} is still loaded {} after bootout", Target(), DurationWord(limit));
    }
    TRY(pause(ctx, step));
    elapsed += step;
  }
}

// Enables first, because launchd refuses to bootstrap a disabled service.
Result<void> Launchd::load(const base::Context& ctx, bool kick) {
  TRY(Ops->Run(ctx, {"launchctl", "enable", Target()}));
  for (int attempt = 1;; ++attempt) {
    auto r = Ops->Run(ctx, {"launchctl", "bootstrap", Domain(), PlistPath});
    if (r) break;
    const int code = ExitCode(r.error());
    // Exit codes 5 and 37 are tried again after a second, up to five attempts with four pauses;
    // another code, or the fifth failure, is returned as it is.
    if (attempt < 5 && (code == 5 || code == 37)) {
      TRY(pause(ctx, std::chrono::seconds(1)));
      continue;
    }
    return r;
  }
  // Install asks for the kick, where -k ends a running instance and starts a new one; Start leaves
  // that out.
  if (!kick) return {};
  return Ops->Run(ctx, {"launchctl", "kickstart", "-k", Target()});
}

// The old job has to be unloaded before the new plist can be loaded. The result of bootout is
// ignored, as a first install has nothing to unload, and waitUnloaded decides whether it is time
// to go on.
Result<void> Launchd::Install(const base::Context& ctx, const std::string& definition) {
  TRY(Ops->MkdirAll(paths::Dir(PlistPath), 0755));
  TRY(Ops->WriteFile(PlistPath, definition, 0644));
  (void)Ops->Run(ctx, {"launchctl", "bootout", Target()});
  TRY(waitUnloaded(ctx));
  return load(ctx, true);
}

Result<void> Launchd::Uninstall(const base::Context& ctx) {
  (void)Ops->Run(ctx, {"launchctl", "bootout", Target()});
  return Ops->Remove(PlistPath);
}

// Unloads the job instead of just ending its process, so Start has to load the plist again, and
// the file must still be there.
Result<void> Launchd::Stop(const base::Context& ctx) { return Ops->Run(ctx, {"launchctl", "bootout", Target()}); }

Result<void> Launchd::Start(const base::Context& ctx) { return load(ctx, false); }

Result<service::State> Launchd::State(const base::Context& ctx) {
  QueryResult q = Ops->Query(ctx, {"launchctl", "print", Target()});
  if (!q.Err) {
    // A launchctl that could not be run says nothing about the service, so it is an error; another
    // failure of print means "not loaded".
    if (Is(q.Err.error(), kErrNotRun)) return q.Err.error();
    return service::State{"not loaded", false};
  }
  std::string word = ParseLaunchdState(q.Output);
  if (word.empty()) return Error("launchctl print: no state line");
  return service::State{word, word == "running"};
}

std::string ParseLaunchdState(std::string_view text) {
  for (const std::string& raw : base::Split(text, "\n")) {
    std::string_view line = base::TrimSpace(raw);
    // The first matching line wins, so later ones in the same output are ignored. 8 is the length
    // of "state = ", and the indented line "state = running" gives "running".
    if (line.starts_with("state = ")) return std::string(base::TrimSpace(line.substr(8)));
  }
  return "";
}

// ---- Windows

Result<void> Windows::Install(const base::Context&, const std::string&) { return Error(kWindowsRefusal); }
Result<void> Windows::Uninstall(const base::Context&) { return Error(kWindowsRefusal); }
Result<void> Windows::Stop(const base::Context&) { return Error(kWindowsRefusal); }
Result<void> Windows::Start(const base::Context&) { return Error(kWindowsRefusal); }
// Answers without an error, unlike the other Windows methods, so asking for the state works there
// too.
Result<service::State> Windows::State(const base::Context&) { return service::State{"not installed", false}; }

// ---- choosing one

std::unique_ptr<Manager> For(std::string_view os, std::shared_ptr<Ops> ops, const std::string& home, int uid,
                             const std::string& path) {
  // Windows needs neither ops nor a path. A system that is not named here falls through to
  // systemd.
  if (os == "windows") return std::make_unique<Windows>();
  if (os == "darwin") return NewLaunchd(std::move(ops), home, uid, path);
  return NewSystemd(std::move(ops), path);
}

bool Installed(const Manager& m) {
  const std::string f = m.File();
  if (f.empty()) return false;
  struct stat st{};
  // lstat does not follow links, so a service file that is a symbolic link counts as installed
  // even if its target is gone.
  return ::lstat(f.c_str(), &st) == 0;
}

}  // namespace orim::service
