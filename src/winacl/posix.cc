// The POSIX form: permission bits do what the access list does on Windows.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/syserr.h"
#include "winacl/winacl.h"
#include "winacl/windows_form.h"

namespace orim::winacl {

namespace {

// The parent of a slash-separated path, as Go's filepath.Dir would give it
// for the purpose of walking up: trailing slashes dropped first.
std::string Parent(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  size_t d = slash;
  while (d > 1 && path[d - 1] == '/') --d;
  return path.substr(0, d);
}

std::string GroupName(gid_t gid) {
  struct group gr{};
  struct group* res = nullptr;
  std::vector<char> buf(4096);
  while (true) {
    int rc = ::getgrgid_r(gid, &gr, buf.data(), buf.size(), &res);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    break;
  }
  if (res != nullptr && res->gr_name != nullptr && res->gr_name[0] != '\0') return res->gr_name;
  return std::to_string(gid);
}

std::string UnixUserSID(uid_t uid) { return fmt::format("S-1-22-1-{}", uid); }
std::string UnixGroupSID(gid_t gid) { return fmt::format("S-1-22-2-{}", gid); }
constexpr const char* kEveryoneSID = "S-1-1-0";

}  // namespace

Result<void> MkdirAll(const std::string& path, mode_t mode) {
  // A name the system cannot take is refused before any level is made.
  if (path.size() >= PATH_MAX) return base::PathErrno("mkdir", path, ENAMETOOLONG);
  struct stat st{};
  // The missing levels from path upwards, as lengths of its leading part
  // (a parent is always one), until one that exists.
  std::vector<size_t> missing;
  for (std::string p = path;;) {
    if (::stat(p.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) break;
      return base::PathErrno("mkdir", p, ENOTDIR);
    }
    missing.push_back(p.size());
    std::string parent = Parent(p);
    if (parent == p || parent == ".") break;
    p = std::move(parent);
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string level = path.substr(0, *it);
    if (::mkdir(level.c_str(), mode) != 0) {
      int err = errno;
      // Made meanwhile by somebody else, or the path ends in "/." and the
      // like: a folder there is what was asked for.
      if (::lstat(level.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
      return base::PathErrno("mkdir", level, err);
    }
  }
  return Ok();
}

Result<File> OpenFile(const std::string& name, int flags, mode_t mode) {
  flags |= O_CLOEXEC;
  if (flags & O_CREAT) flags |= O_NOFOLLOW;
  while (true) {
    int fd = ::open(name.c_str(), flags, mode);
    if (fd >= 0) return File(fd, name);
    if (errno == EINTR) continue;
    return base::PathErrno("open", name, errno);
  }
}

Result<void> WriteFile(const std::string& name, std::string_view data, mode_t mode) {
  File f = TRY(OpenFile(name, O_WRONLY | O_CREAT | O_TRUNC, mode));
  auto wrote = f.WriteAll(data);
  auto closed = f.Close();
  if (!wrote) return wrote;
  return closed;
}

Result<void> Protect(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return base::PathErrno("lstat", path, errno);
  if (S_ISLNK(st.st_mode)) return base::PathErrno("set acl", path, ELOOP);
  mode_t want = S_ISDIR(st.st_mode) ? 0700 : 0600;
  if (::fchmodat(AT_FDCWD, path.c_str(), want, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::PathErrno("set acl", path, errno);
  }
  return Ok();
}

Result<void> SyncDir(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::PathErrno("open", path, errno);
  (void)::fsync(fd);
  ::close(fd);
  return Ok();
}

Result<ACLInfo> Inspect(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return base::PathErrno("read acl", path, errno);
  ACLInfo info;
  info.Protected = true;  // permission bits are never inherited
  info.Allowed.push_back(UnixUserSID(st.st_uid));
  if (st.st_mode & 0070) info.Allowed.push_back(UnixGroupSID(st.st_gid));
  if (st.st_mode & 0007) info.Allowed.push_back(kEveryoneSID);
  return info;
}

Result<void> Check(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return base::PathErrno("stat", path, errno);
  std::vector<std::string> others;
  if (st.st_mode & 0070) others.push_back("group " + GroupName(st.st_gid));
  if (st.st_mode & 0007) others.push_back("everyone");
  std::vector<std::string> findings;
  if (!others.empty()) findings.push_back("it also grants access to " + base::Join(others, ", "));
  if (st.st_uid != ::geteuid()) {
    findings.push_back(fmt::format("it belongs to another user (uid {})", st.st_uid));
  }
  if (findings.empty()) return Ok();
  return Errorf("{}: {}", path, base::Join(findings, "; "));
}

Result<std::string> UserSID() { return UnixUserSID(::geteuid()); }

Result<std::string> SDDL(bool folder) {
  std::string sid = TRY(UserSID());
  return winform::FormatSDDL(sid, folder);
}

}  // namespace orim::winacl
