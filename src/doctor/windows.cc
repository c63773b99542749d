// The Windows checks: Git Bash, the WebView2 runtime, the access lists of
// the private files and the console helper beside the desktop app.
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/strings.h"
#include "doctor/doctor.h"
#include "paths/paths.h"
#include "runner/runenv.h"
#include "winacl/winacl.h"
#include "winproc/winproc.h"

namespace orim::doctor {
namespace {

// stat follows links, so a link to a regular file counts, while a folder or a missing path gives
// false.
bool IsRegular(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// lstat does not follow links: one whose target is gone still exists here, so ACL passes it on to
// the check instead of skipping it.
bool Exists(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// The folder of a Windows or POSIX path.
std::string Folder(const std::string& p) {
  // Takes either separator: "C:\Apps\a.exe" gives "C:\Apps". A bare file name gives "." and
  // "/a.exe" gives an empty text; DesktopHelper skips both.
  size_t at = p.find_last_of("\\/");
  if (at == std::string::npos) return ".";
  return p.substr(0, at);
}

std::string Join(const std::string& dir, const std::string& name) {
  // The folder's own text picks the joining style, not the running system: one backslash anywhere
  // selects the Windows form, and "C:/Apps" is joined the POSIX way.
  if (dir.find('\\') != std::string::npos) return paths::WinJoin({dir, name});
  return paths::Join({dir, name});
}

}  // namespace

// Without a lookup the process environment is read. An unset or empty variable gives an empty
// text, which DesktopHelper takes as no folder to search.
std::string DesktopInstallDir(const base::LookupEnv& lookup) {
  auto v = lookup ? lookup("LOCALAPPDATA") : base::ProcessEnv("LOCALAPPDATA");
  if (!v || v->empty()) return "";
  return paths::WinJoin({*v, "Programs", "Orim Agent"});
}

std::string WebView2Version(const RegistryReader& reg) {
  if (!reg) return "";
  const std::string client = "Microsoft\\EdgeUpdate\\Clients\\{F3017226-FE2A-4295-8BDF-00C3A9A7E4C5}";
  // Tried in this order: the machine-wide key in the 32-bit view, the plain machine-wide key, then
  // the user's own.
  const std::pair<const char*, std::string> tries[] = {
      {"HKLM", "SOFTWARE\\WOW6432Node\\" + client}, {"HKLM", "SOFTWARE\\" + client}, {"HKCU", "Software\\" + client}};
  for (const auto& [hive, key] : tries) {
    const std::string v = reg(hive, key, "pv");
    if (!v.empty() && v != "0.0.0.0") return v;
  }
  return "";
}

// A given table replaces the process environment altogether: when it has no PATH, the default
// search path is used and the process's PATH is never read.
Check GitBash(const std::optional<EnvTable>& env) {
  Check c;
  c.Name = "git_bash";
  std::string path;
  if (env) {
    auto it = env->find("PATH");
    if (it != env->end()) path = it->second;
  } else if (const char* p = std::getenv("PATH")) {
    path = p;
  }
  if (path.empty()) path = DefaultSearchPath();
  const std::string found = winproc::GitBash(path);
  if (!found.empty()) {
    c.Status = "ok";
    c.Detail = found;
    return c;
  }
  c.Status = "warn";
  c.Detail =
      "Git Bash not found: rule commands run in PowerShell, so rules written for a POSIX shell fail; install Git for "
      "Windows (or set CLAUDE_CODE_GIT_BASH_PATH)";
  return c;
}

Check WebView2(const std::string& version) {
  Check c;
  c.Name = "webview2";
  // Set before the outcome is known, so a missing runtime still reports that this check has a
  // version, with the version text left unset.
  c.HasVersion = true;
  if (!version.empty()) {
    c.Status = "ok";
    c.Detail = "WebView2 runtime " + version;
    c.Version = c.Detail;
    return c;
  }
  c.Status = "warn";
  c.Detail =
      "WebView2 runtime not found: the desktop window needs it (Windows 11 ships it; on Windows 10 install it from "
      "https://developer.microsoft.com/microsoft-edge/webview2/ — the headless daemon runs without)";
  return c;
}

Check ACL(const std::vector<std::string>& private_paths, const std::function<Result<void>(const std::string&)>& check) {
  Check c;
  c.Name = "acl";
  int existing = 0;
  std::vector<std::string> problems;
  for (const std::string& p : private_paths) {
    // Paths not created yet are no problem and are not counted; if none exists, the check ends as
    // "skip" and not as "ok".
    if (p.empty() || !Exists(p)) continue;
    ++existing;
    auto r = check ? check(p) : winacl::Check(p);
    if (!r) problems.push_back(r.error().What());
  }
  // Problems are looked at before the count, so one bad path among many good ones turns the whole
  // check to "warn". Their texts are joined and cut together with the advice.
  if (!problems.empty()) {
    c.Status = "warn";
    c.Detail = Cut(base::Join(problems, " | ") +
                       " (only you and SYSTEM should have access: icacls <path> /inheritance:r /grant:r "
                       "\"%USERNAME%\":F SYSTEM:F)",
                   600);
    return c;
  }
  if (existing == 0) {
    c.Status = "skip";
    c.Detail = "no private files yet";
    return c;
  }
  c.Status = "ok";
  c.Detail = fmt::format("{} private paths: only you and SYSTEM have access", existing);
  return c;
}

Check DesktopHelper(const std::string& executable, const std::string& install_dir) {
  Check c;
  c.Name = "token_helper";
  // The running program's folder comes before the install folder. The first one holding the
  // desktop exe decides the result, even when that is a warning; the other is then not looked at.
  for (const std::string& dir : {executable.empty() ? std::string() : Folder(executable), install_dir}) {
    // An empty or "." folder means the place is unknown; searching it would test a path relative
    // to the working directory.
    if (dir.empty() || dir == ".") continue;
    const std::string desktop = Join(dir, "orim-agent-desktop.exe");
    if (!IsRegular(desktop)) continue;
    auto [console, found] = runner::ConsoleHelper(desktop);
    if (found) {
      c.Status = "ok";
      c.Detail = console;
    } else {
      c.Status = "warn";
      c.Detail = "orim-agent.exe is missing next to " + desktop +
                 ": connectors that sign in with OAuth fall back to the desktop exe as their token helper, which has "
                 "no console; run the Orim AI installer again";
    }
    return c;
  }
  c.Status = "skip";
  c.Detail = "no Orim AI desktop app installed";
  return c;
}

std::vector<Check> PlatformChecksFor(const std::string& os, const std::optional<EnvTable>& env,
                                     const std::vector<std::string>& private_paths, const Platform& p) {
  if (os != "windows") return {};
  return {GitBash(env), WebView2(WebView2Version(p.Registry)), ACL(private_paths, p.ACL),
          DesktopHelper(p.Executable, p.InstallDir)};
}

std::vector<Check> PlatformChecks(const base::Context&, const std::optional<EnvTable>& env,
                                  const std::vector<std::string>& private_paths) {
  // On Linux and macOS the other checks cover what the agent needs.
  Platform p;
  // Only these two members are filled in; the others keep the defaults of Platform.
  p.Executable = runner::HelperPath();
  p.InstallDir = DesktopInstallDir();
  return PlatformChecksFor(paths::RunningOS(), env, private_paths, p);
}

}  // namespace orim::doctor
