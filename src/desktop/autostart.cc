/*
 * Builds, writes, removes and looks for the desktop entry that starts the program at login.
 * AutostartPath works out the file's place, which the calls that touch the disk take as an
 * argument, and WriteAutostart gets its text from AutostartEntry. Nothing is kept in memory: the
 * file itself is the setting.
 */
#include "desktop/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "winacl/winacl.h"

namespace orim::desktop {

namespace {

std::string Errno(const char* op, const std::string& path, int err) {
  return fmt::format("{} {}: {}", op, path, std::strerror(err));
}

}  // namespace

Result<std::string> AutostartPath(const std::string& id, const EnvLookup& env) {
  std::string base;
  // A relative or empty XDG_CONFIG_HOME counts as unset, and HOME is tried instead.
  if (auto x = env("XDG_CONFIG_HOME"); x && !x->empty() && (*x)[0] == '/') {
    base = *x;
  } else if (auto h = env("HOME"); h && !h->empty()) {
    base = *h + "/.config";
  } else {
    return Error("neither XDG_CONFIG_HOME nor HOME is set");
  }
  return base + "/autostart/" + id + ".desktop";
}

std::string AutostartEntry(const std::string& exec) {
  // Exec quoting first (\" \` \$ \\ inside double quotes, %% for a
  // percent), then the desktop file's own escape of the backslash.
  std::string q = "\"";
  for (char c : exec) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') q += '\\';
    if (c == '%') q += '%';
    q += c;
  }
  q += '"';
  std::string field;
  // Doubles the backslashes just added as well: a $ in the path is \$ after the first pass and \\$
  // here, so undoing the file's escape gives \$ back.
  for (char c : q) {
    if (c == '\\') field += '\\';
    field += c;
  }
  return "[Desktop Entry]\nType=Application\nName=Orim AI\nComment=Start Orim AI when you log in\nExec=" + field +
         "\nIcon=ai.orim.agent\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
}

Result<void> WriteAutostart(const std::string& path, const std::string& exec) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  TRY(winacl::MkdirAll(dir, 0700));
  // In the same folder as the target, so the rename never crosses file systems.
  const std::string tmp = path + ".tmp";
  TRY(winacl::WriteFile(tmp, AutostartEntry(exec), 0644));
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first, since unlink may overwrite errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return Error(Errno("rename", tmp, err));
  }
  return Ok();
}

Result<void> RemoveAutostart(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Error(Errno("remove", path, errno));
  return Ok();
}

Result<bool> AutostartExists(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return S_ISREG(st.st_mode);
  // ENOTDIR means a parent in the path is a plain file, so there can be no entry; other failures
  // are reported, not taken for "absent".
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return Error(Errno("stat", path, errno));
}

}  // namespace orim::desktop
