/*
 * Shapes the process-wide state a server runs under and hands back a closure that restores it.
 * PrepareEnv drives the rest: it resolves the configured paths, saves PATH, changes the resource
 * limits, sets the PATH that ServicePath composes and enters the data folder. The steps share the
 * process's environment, limits and working folder, so their order matters, and a failure after
 * the limits change runs the same undo the caller would get.
 */
#include "daemon/env.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <vector>

#include "base/env.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "paths/paths.h"
#include "winproc/pidfd.h"

namespace orim::daemon {
namespace {

std::string_view DefaultFolders(std::string_view os) {
  if (os == "darwin") return "/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin";
  if (os == "windows") return "";
  return "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
}

// An empty path comes back empty, so an unset field does not turn into the working folder.
Result<std::string> Absolute(const std::string& path) {
  if (path.empty() || paths::IsAbs(path)) return path;
  char buf[4096];
  if (::getcwd(buf, sizeof buf) == nullptr) {
    return Error("getwd: " + base::ErrnoText(errno));
  }
  return paths::Join({buf, path});
}

// Core dumps off for the server: a dump would hold decrypted tokens and the
// key. The soft limit goes to 0 (the hard limit stays, so the undo can put
// the soft limit back without privileges).
std::function<void()> noCoreDumps() {
  struct rlimit old {};
  // Failure here is not reported: the undo is then an empty function, so the caller can call it in
  // either case.
  if (::getrlimit(RLIMIT_CORE, &old) != 0) return [] {};
  struct rlimit off = old;
  off.rlim_cur = 0;
  if (::setrlimit(RLIMIT_CORE, &off) != 0) return [] {};
  return [old] { (void)::setrlimit(RLIMIT_CORE, &old); };
}

}  // namespace

std::string ServicePath(std::string_view current, std::string_view os, std::string_view bin_dir,
                        std::string_view layout, std::string_view home) {
  const char sep = os == "windows" ? ';' : ':';
  std::set<std::string, std::less<>> seen;
  std::vector<std::string> cur = base::Split(current, std::string_view(&sep, 1));
  // Only additions are checked against this set; an entry the current PATH lists twice stays
  // twice.
  for (const auto& e : cur) seen.insert(e);
  std::vector<std::string> out;
  if (!bin_dir.empty() && !seen.contains(bin_dir)) {
    out.emplace_back(bin_dir);
    // Marked as seen, so a bin folder that is also a default folder
    // (/usr/local/bin) is not listed twice.
    seen.emplace(bin_dir);
  }
  for (const auto& e : cur) {
    // An empty PATH entry means the working folder on POSIX systems, so it is dropped.
    if (!e.empty()) out.push_back(e);
  }
  const std::string_view defaults = DefaultFolders(os);
  if (!defaults.empty()) {
    // For "linux", current "/usr/bin" and bin folder "/usr/local/bin" give
    // "/usr/local/bin:/usr/bin:/usr/local/sbin:/usr/sbin:/sbin:/bin": the two folders already seen
    // are skipped here.
    for (const auto& d : base::Split(defaults, ":")) {
      if (d.empty() || seen.contains(d)) continue;
      out.push_back(d);
      seen.insert(d);
    }
  }
  if (os == "linux" && layout == "user" && !home.empty()) {
    std::string local = paths::Join({home, ".local", "bin"});
    if (!seen.contains(local)) out.push_back(local);
  }
  std::string joined;
  for (size_t i = 0; i < out.size(); ++i) {
    if (i > 0) joined += sep;
    joined += out[i];
  }
  return joined;
}

Result<void> absPaths(config::Config& cfg) {
  std::string* fields[] = {&cfg.ConfigPath, &cfg.DataDir, &cfg.DBPath,    &cfg.KeyFile,
                           &cfg.HomeDir,    &cfg.TasksRoot, &cfg.UIDir,   &cfg.LogDir,
                           &cfg.ConfigDir,  &cfg.AgentEnv, &cfg.MCPDir,   &cfg.AgentEnvOverlay,
                           &cfg.Wiki,       &cfg.FilesDir, &cfg.Rules,    &cfg.RulesState};
  for (std::string* f : fields) {
    *f = TRY(Absolute(*f));
  }
  const char sep = cfg.OS == "windows" ? '\\' : '/';
  if (!cfg.ClaudeBin.empty() && !paths::IsAbs(cfg.ClaudeBin) &&
      cfg.ClaudeBin.find(sep) != std::string::npos) {
    cfg.ClaudeBin = TRY(Absolute(cfg.ClaudeBin));
  }
  return Ok();
}

Result<std::function<void()>> PrepareEnv(config::Config& cfg, std::string bin_dir) {
  const std::string os = cfg.OS.empty() ? paths::RunningOS() : cfg.OS;
  const std::string home = paths::UserHome();
  if (bin_dir.empty()) {
    bin_dir = paths::For(os, cfg.Layout, home, base::ProcessEnv).BinDir;
  }
  // Must run before the chdir below, because relative paths are meant against the folder the
  // process started in.
  TRY(absPaths(cfg));

  const char* was = std::getenv("PATH");
  // Copied, since the later setenv may invalidate the pointer getenv gave. The optional keeps an
  // unset PATH apart from an empty one.
  const std::optional<std::string> old_path = was ? std::optional<std::string>(was) : std::nullopt;
  auto core_undo = noCoreDumps();
  // As many descriptors as the hard limit allows: connections of other
  // local users must not use up what the store and the runs need. The
  // children get the limit found here back.
  auto files_undo = winproc::RaiseOpenFiles();
  // Captures by value, because the closure outlives this call.
  auto undo = [core_undo, files_undo, old_path] {
    files_undo();
    core_undo();
    if (old_path) {
      ::setenv("PATH", old_path->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
  };

  const std::string path = ServicePath(old_path.value_or(""), os, bin_dir, cfg.Layout, home);
  if (::setenv("PATH", path.c_str(), 1) != 0) {
    // The error is built before the undo, whose own system calls may overwrite errno.
    Error err("setenv PATH: " + base::ErrnoText(errno));
    undo();
    return err;
  }
  if (auto r = config::EnsureDataDir(cfg.DataDir); !r) {
    undo();
    return r.error();
  }
  char buf[4096];
  std::optional<std::string> start;
  // If the starting folder cannot be read, start stays empty and the undo leaves the working
  // folder alone.
  if (::getcwd(buf, sizeof buf) != nullptr) start = buf;
  if (::chdir(cfg.DataDir.c_str()) != 0) {
    Error err = base::PathErrno("chdir", cfg.DataDir, errno);
    undo();
    return err;
  }
  return std::function<void()>([start, undo] {
    if (start) (void)::chdir(start->c_str());
    undo();
  });
}

}  // namespace orim::daemon
