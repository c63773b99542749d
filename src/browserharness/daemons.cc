// The harness daemons as seen from their runtime files: listing, last use,
// stopping one or all of them, and the tabs each task's daemon opened.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.h"
#include "browserharness/browserharness.h"
#include "browserharness/internal.h"
#include "browserharness/proc.h"
#include "winproc/child.h"

// Finds daemons by the names of their files in the runtime directory, dates them by file times and
// stops them through a table of replaceable hooks. A stop by name first runs the harness's own
// reload command, then kills the recorded pid if it still lives, and removes the files once
// nothing answers on the socket. Which task owns a tab is read back from the daemons' logs,
// without asking the daemons. The hook table and the tab cache last as long as the process, and
// the cache is rebuilt under its own mutex.
extern char** environ;

namespace orim::browserharness {

namespace {

// A directory that can't be opened gives an empty list, so callers see a missing runtime folder as
// one without daemons. The order is whatever readdir returns.
std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string n(e->d_name);
    if (n != "." && n != "..") out.push_back(std::move(n));
  }
  ::closedir(d);
  return out;
}

// The name task-7 gives <run>/bu-task-7; each runtime file of the daemon is this base plus a
// suffix.
std::string DaemonBase(const std::string& data_dir, std::string_view name) {
  return Join(RuntimeDir(data_dir), "bu-" + std::string(name));
}

// Keeps the nanoseconds, so that LastUse can still order files written within the same second.
std::optional<TimePoint> ModTime(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                       std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// readPid: a JSON object's pid above 0, else the trimmed text as a decimal.
int readPid(const std::string& path) {
  auto data = ReadSmall(path, 4096);
  if (!data) return 0;
  if (auto v = json::ParseJSON(*data); v && v->IfObj()) {
    const json::Value* pid = v->IfObj()->Get("pid");
    if (pid && pid->IfNumber()) {
      auto n = base::ParseInt(pid->IfNumber()->Text);
      if (n && *n > 0 && *n <= INT32_MAX) return static_cast<int>(*n);
    }
    // A JSON object without a usable pid ends here and is not tried as plain text. A bare 4711 is
    // valid JSON too, but no object, so it goes on to the decimal parse below.
    return 0;
  }
  auto n = base::ParseInt(base::TrimSpace(*data));
  if (!n || *n <= 0 || *n > INT32_MAX) return 0;
  return static_cast<int>(*n);
}

std::string lastLine(std::string_view text) {
  // Trimming first drops the newline at the end, so "a\nb\n" gives "b" and not an empty line.
  std::string_view t = base::TrimSpace(text);
  const size_t nl = t.rfind('\n');
  return std::string(base::TrimSpace(nl == std::string_view::npos ? t : t.substr(nl + 1)));
}

// Returns false and touches nothing while the daemon answers. True means that removal was tried: a
// suffix without a file is no error.
bool removeDaemonFiles(const std::string& base, std::initializer_list<const char*> suffixes) {
  if (Ops().daemonAlive && Ops().daemonAlive(base)) return false;
  for (const char* s : suffixes) ::unlink((base + s).c_str());
  return true;
}

// IsHarnessProcess: the process runs as this user and from the harness's
// venv of this data directory (its program or script lies in there).
bool IsHarnessProcess(const std::string& data_dir, int pid) {
  struct stat st{};
  if (::stat(fmt::format("/proc/{}", pid).c_str(), &st) != 0 || st.st_uid != ::getuid()) return false;
  auto cmdline = ReadSmall(fmt::format("/proc/{}/cmdline", pid), 1 << 16);
  if (!cmdline) return false;
  // The slash at the end keeps a sibling such as venv-old from matching the prefix.
  const std::string venv = VenvDir(data_dir) + "/";
  size_t i = 0;
  // The kernel separates the arguments with NUL bytes. The explicit length is needed because a
  // view made from the plain literal would stop at the NUL and be empty.
  for (const auto& arg : base::Split(*cmdline, std::string_view("\0", 1))) {
    if (i++ >= 3) break;  // the interpreter, a flag and the script at most
    if (base::HasPrefix(arg, venv)) return true;
  }
  return false;
}

}  // namespace

DaemonOps DefaultOps() {
  DaemonOps ops;
  ops.stopDaemon = [](const base::Context& ctx, const std::string& data_dir, const std::string& name) -> Result<void> {
    std::map<std::string, std::string> env;
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      const size_t eq = entry.find('=');
      if (eq != std::string_view::npos) env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    }
    // Later writes win: the inherited environment, then the harness settings, then the daemon's
    // name. The map also keeps each variable from being passed twice.
    for (const auto& [k, v] : Env(data_dir)) env[k] = v;
    env["BU_NAME"] = name;
    std::vector<std::string> list;
    for (const auto& [k, v] : env) list.push_back(k + "=" + v);
    // Limits the reload to 20 seconds even if the caller's context would wait longer.
    auto [c, cancel] = ctx.WithTimeout(std::chrono::seconds(20));
    Collected got = Collect(c, Exe(data_dir), {"--reload"}, list);
    cancel();
    if (got.status) return Ok();
    return Error(kErrGeneric,
                 fmt::format("browser-harness --reload ({}): {}: {}", name, got.status.error().What(), lastLine(got.output)),
                 got.status.error());
  };
  // Alive means that the socket accepts a connection. A socket file left behind by a dead process
  // refuses it and counts as dead.
  ops.daemonAlive = [](const std::string& base) {
    const std::string path = base + ".sock";
    sockaddr_un addr{};
    // A path that does not fit sun_path with its final NUL can't be connected to. The mere
    // presence of the file then counts as alive, which leaves the files in place.
    if (path.size() >= sizeof addr.sun_path) return Exists(path);
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
  };
  // EPERM means that the process exists but may not be signalled. Pids of 0 and below are excluded
  // because kill takes them as process groups.
  ops.pidAlive = [](int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); };
  ops.killDaemon = [](const std::string& data_dir, int pid) {
    // Checked once the pidfd holds the process: a pid that was reused in
    // between is never signalled.
    return winproc::EndPid(pid, [&] { return IsHarnessProcess(data_dir, pid); }, SIGKILL, std::chrono::milliseconds(2000));
  };
  return ops;
}

// Hands out the one table by reference, so a hook replaced here changes every later stop. A hook
// may be empty; the callers in this file test for that first.
DaemonOps& Ops() {
  static DaemonOps ops = DefaultOps();
  return ops;
}

std::optional<int64_t> RunTask(std::string_view name) {
  if (!base::HasPrefix(name, "task-")) return std::nullopt;
  std::string_view rest = name.substr(5);
  auto n = base::ParseInt(rest);
  if (!n || *n <= 0) return std::nullopt;
  // Printing the number again admits one spelling per task: task-007 would print as task-7 and is
  // refused.
  if (fmt::format("task-{}", *n) != name) return std::nullopt;
  return *n;
}

std::vector<std::string> Daemons(const std::string& data_dir) {
  // The set lists a daemon with both a .pid and a .sock file once, and sorts the names.
  std::set<std::string> names;
  for (const auto& entry : ListDir(RuntimeDir(data_dir))) {
    const size_t dot = entry.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string_view ext = std::string_view(entry).substr(dot);
    const std::string_view stem = std::string_view(entry).substr(0, dot);
    if (!base::HasPrefix(stem, "bu-")) continue;
    const std::string_view name = stem.substr(3);
    if (!ValidName(name)) continue;
    // A .spawnlock or .mode file alone does not make a daemon.
    if (ext != ".pid" && ext != ".sock" && ext != ".port") continue;
    names.emplace(name);
  }
  return {names.begin(), names.end()};
}

TimePoint LastUse(const std::string& data_dir, std::string_view name) {
  if (!ValidName(name)) return {};
  // The marker in the used folder decides alone, even when a runtime file is newer. Without it the
  // newest of the four files counts, and with none of them the result is the clock's epoch.
  if (auto t = ModTime(Join(usedDir(data_dir), name))) return *t;
  TimePoint latest{};
  const std::string base = DaemonBase(data_dir, name);
  for (const char* s : {".pid", ".sock", ".port", ".spawnlock"}) {
    if (auto t = ModTime(base + s); t && *t > latest) latest = *t;
  }
  return latest;
}

Result<void> StopName(const base::Context& ctx, const std::string& data_dir, std::string_view name) {
  if (!ValidName(name)) return Errorf("invalid browser daemon name {}", base::Quote(name));
  const std::string n(name);
  const std::string base = DaemonBase(data_dir, n);
  std::vector<Error> errs;
  // With none of these files there is nothing to stop. Only the used marker goes, and the call
  // succeeds.
  if (Exists(base + ".pid") || Exists(base + ".sock") || Exists(base + ".port")) {
    if (Installed(data_dir) && Ops().stopDaemon) {
      // A failed reload is noted but does not end the stop; the kill below can still finish it.
      if (auto r = Ops().stopDaemon(ctx, data_dir, n); !r) errs.push_back(r.error());
    }
    // Read after the reload, so a daemon that removed its pid file on the way out gives 0 and
    // skips the kill.
    const int pid = readPid(base + ".pid");
    if (pid > 1 && pid != ::getpid() && Ops().pidAlive && Ops().pidAlive(pid)) {
      if (Ops().killDaemon && Ops().killDaemon(data_dir, pid)) {
        // A kill that worked is still returned as an error, although the files are removed
        // afterwards.
        errs.push_back(Errorf("daemon {} did not stop cleanly: killed pid {} (its own tab stays open until browser-tidy closes it)",
                              n, pid));
      }
    }
    if (!removeDaemonFiles(base, {".pid", ".sock", ".port", ".spawnlock", ".mode"})) {
      errs.push_back(Errorf("daemon {} is still running; its files were left alone", n));
      // Leaves early, so the log and the used marker of a running daemon stay as well.
      return Fail(*JoinErrors(errs));
    }
    ::unlink(Join(Env(data_dir).at("BH_TMP_DIR"), "bu-" + n + ".log").c_str());
  }
  ::unlink(Join(usedDir(data_dir), n).c_str());
  if (auto e = JoinErrors(errs)) return Fail(*e);
  return Ok();
}

// Goes straight to the kill without a reload, and takes every .pid file, whatever its name. The
// count covers the processes killed, not the files removed.
int StopSession(const std::string& data_dir) {
  const std::string run_dir = Env(data_dir).at("BH_RUNTIME_DIR");
  int count = 0;
  for (const auto& entry : ListDir(run_dir)) {
    if (!base::HasSuffix(entry, ".pid")) continue;
    const std::string base = Join(run_dir, entry.substr(0, entry.size() - 4));
    const int pid = readPid(base + ".pid");
    if (pid <= 1 || pid == ::getpid()) continue;
    if (Ops().killDaemon && Ops().killDaemon(data_dir, pid)) ++count;
    (void)removeDaemonFiles(base, {".pid", ".sock", ".port", ".mode"});
  }
  return count;
}

std::vector<std::string> dedicatedTabs(const std::string& log_path) {
  constexpr off_t kWindow = 256 * 1024;
  std::vector<std::string> out;
  const int fd = ::open(log_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st{};
  // Reads just the last 256 KiB, so tabs logged earlier in a longer file are not found.
  if (::fstat(fd, &st) == 0 && st.st_size > kWindow) {
    if (::lseek(fd, st.st_size - kWindow, SEEK_SET) < 0) return out;
  }
  std::string text(static_cast<size_t>(kWindow), '\0');
  size_t got = 0;
  // A read may return less than asked for, hence the loop. The fixed buffer ends it even if the
  // daemon keeps writing.
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return out;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  text.resize(got);
  static const RE2 re(R"(created dedicated tab \(([0-9A-Fa-f]{16,64})\))");
  re2::StringPiece input(text);
  std::string id;
  while (RE2::FindAndConsume(&input, re, &id)) out.push_back(id);
  return out;
}

std::shared_ptr<const TabMap> TabOwners(const std::string& data_dir, const base::Clocks& clocks) {
  static std::mutex mu;
  static std::string cached_dir;
  static std::chrono::steady_clock::time_point built;
  static std::shared_ptr<const TabMap> cached;
  // Held during the rebuild too, so that parallel callers wait for one scan of the logs. The map
  // handed out is const and shared, so a caller can keep it after the cache moves on.
  std::lock_guard l(mu);
  const auto now = clocks.Mono();
  // The monotonic clock keeps a change of the system time from stretching or cutting the two
  // seconds.
  if (cached && cached_dir == data_dir && now - built < std::chrono::seconds(2)) return cached;
  auto map = std::make_shared<TabMap>();
  const std::string tmp = Env(data_dir).at("BH_TMP_DIR");
  for (const auto& name : Daemons(data_dir)) {
    auto task = RunTask(name);
    if (!task) continue;
    // If two logs name the same tab, the later name in text order wins, and task-10 sorts before
    // task-9.
    for (const auto& id : dedicatedTabs(Join(tmp, "bu-" + name + ".log"))) (*map)[id] = *task;
  }
  cached = map;
  cached_dir = data_dir;
  built = now;
  return cached;
}

}  // namespace orim::browserharness
