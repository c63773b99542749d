// Finding an installed Chrome or Chromium for the browser views: the
// executables on PATH (Linux) and the fixed install places of each system.
#include <sys/stat.h>
#include <unistd.h>

#include "base/strings.h"
#include "browser/browser.h"
#include "buildinfo/buildinfo.h"

namespace orim::browser {

namespace {

std::string TrimSeparators(std::string s) {
  while (!s.empty() && (s.back() == '\\' || s.back() == '/')) s.pop_back();
  return s;
}

// A missing lookup function and an unset variable both give "", which windowsChrome takes as the
// sign to use its default folder.
std::string EnvOr(const base::LookupEnv& env, const std::string& name) {
  if (!env) return "";
  return env(name).value_or("");
}

// A regular file that may be run.
bool Runnable(const std::string& path) {
  // c_str() ends at the first NUL, so a path with one inside would be tested as a different,
  // shorter path.
  if (path.empty() || path.find('\0') != std::string::npos) return false;
  struct stat st{};
  // The regular-file test is needed because a directory with its search bit set also passes X_OK.
  // stat follows symbolic links, so a link to the real program counts.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

// Builds paths without checking that they exist; FindChrome does that in the order returned.
// Trailing separators are trimmed first, so "D:\Apps\" gives "D:\Apps\Google\..." and not a
// doubled backslash.
std::vector<std::string> windowsChrome(const std::string& home, const base::LookupEnv& env) {
  std::string local = TrimSeparators(EnvOr(env, "LOCALAPPDATA"));
  if (local.empty()) local = TrimSeparators(home) + "\\AppData\\Local";
  std::string pf = TrimSeparators(EnvOr(env, "ProgramFiles"));
  if (pf.empty()) pf = "C:\\Program Files";
  std::string pf86 = TrimSeparators(EnvOr(env, "ProgramFiles(x86)"));
  if (pf86.empty()) pf86 = "C:\\Program Files (x86)";
  const std::string chrome = "\\Google\\Chrome\\Application\\chrome.exe";
  return {pf + chrome, pf86 + chrome, local + chrome, local + "\\Chromium\\Application\\chrome.exe"};
}

std::vector<std::string> ChromeCandidates(std::string_view goos, const std::string& home,
                                          const base::LookupEnv& env) {
  if (goos == "linux") {
    return {"/opt/google/chrome/chrome", "/usr/bin/google-chrome", "/usr/bin/chromium", "/usr/bin/chromium-browser",
            "/snap/bin/chromium"};
  }
  if (goos == "darwin") {
    std::vector<std::string> out;
    for (const char* app : {"Google Chrome.app/Contents/MacOS/Google Chrome", "Chromium.app/Contents/MacOS/Chromium"}) {
      out.push_back(std::string("/Applications/") + app);
      // With an empty home this would repeat the system-wide path pushed just above.
      if (!home.empty()) out.push_back(TrimSeparators(home) + "/Applications/" + app);
    }
    return out;
  }
  if (goos == "windows") return windowsChrome(home, env);
  return {};
}

// PATH is searched on Linux before the fixed places. The result is "" when nothing runnable is
// found.
std::string FindChrome(std::string_view goos, const std::string& home, const std::string& path,
                       const base::LookupEnv& env) {
  if (goos == "linux") {
    const std::vector<std::string> dirs = base::Split(path, ":");
    // Names are the outer loop, so the preferred name wins over PATH order: with "/a:/b",
    // /b/google-chrome is chosen before /a/chromium.
    for (const char* name : {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser", "chrome"}) {
      for (const std::string& dir : dirs) {
        // Empty and relative entries would resolve against the current directory, so they are
        // passed over.
        if (dir.empty() || dir[0] != '/') continue;
        const std::string p = (dir.back() == '/' ? dir : dir + "/") + name;
        if (Runnable(p)) return p;
      }
    }
  }
  for (const std::string& c : ChromeCandidates(goos, home, env)) {
    if (Runnable(c)) return c;
  }
  return "";
}

std::string FindChromeHere(const std::string& home) {
  std::string os(buildinfo::OS());
  if (os.empty()) os = "linux";
  return FindChrome(os, home, base::ProcessEnv("PATH").value_or(""));
}

}  // namespace orim::browser
