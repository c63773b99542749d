/*
 * Creates, repairs and judges files and folders whose access list admits just the current user and
 * SYSTEM. The free functions are pure rules on flags, paths and lists; Form feeds them with what
 * System returns and adds the path to errors that lack one. On the way in, the user's SID becomes
 * an SDDL text that is handed over with each creation. On the way back, a raw list is boiled down
 * by Summarize and weighed by Judge. The cached SID is the one state the operations share.
 */
#include "winacl/windows_form.h"

#include <fcntl.h>

#include <fmt/format.h>

#include "base/strings.h"
#include "paths/paths.h"
#include "base/syserr.h"

namespace orim::winacl::winform {

namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }


// An error without the detail counts as code 0.
uint32_t CodeOf(const Error& err) {
  const SysCode* c = As<SysCode>(err);
  return c != nullptr ? c->code : 0;
}

Error SysPathErr(std::string_view op, const std::string& path, const Error& err) {
  return base::PathErr(op, path, static_cast<int>(CodeOf(err)), err.What());
}

}  // namespace

// For a folder and the SID S-1-5-21-7 this gives "D:P(A;OICI;FA;;;S-1-5-21-7)(A;OICI;FA;;;SY)".
// The P is the flag that Summarize reads back as Protected, and Judge demands it together with
// both entries, so change these functions together.
std::string FormatSDDL(std::string_view user_sid, bool folder) {
  const char* flags = folder ? "OICI" : "";
  return fmt::format("D:P(A;{0};FA;;;{1})(A;{0};FA;;;SY)", flags, user_sid);
}

// WriteFile's O_WRONLY | O_CREAT | O_TRUNC with mode 0600 becomes access 0x40000000, share 3,
// disposition 2 and attributes 0x80.
CreateParams ForCreate(int flags, mode_t mode) {
  CreateParams p;
  switch (flags & O_ACCMODE) {
    case O_WRONLY: p.access = kGenericWrite; break;
    case O_RDWR: p.access = kGenericRead | kGenericWrite; break;
    default: p.access = kGenericRead; break;
  }
  // Generic write would also allow writing over existing bytes, so it gives way to the append
  // right alone: O_RDWR | O_APPEND ends as 0x80000004.
  if (flags & O_APPEND) {
    p.access &= ~kGenericWrite;
    p.access |= kFileAppendData;
  }
  p.share = kShareRead | kShareWrite;
  // O_EXCL is tested first and so wins over O_TRUNC: an existing file must make the call fail, not
  // be emptied.
  if ((flags & O_CREAT) && (flags & O_EXCL)) {
    p.disposition = kCreateNew;
  } else if (flags & O_TRUNC) {
    p.disposition = kCreateAlways;
  } else {
    p.disposition = kOpenAlways;
  }
  // Of the mode just the owner's write bit counts; the other bits have no effect here.
  p.attributes = (mode & 0200) ? kAttrNormal : kAttrReadonly;
  return p;
}

ACLInfo Summarize(const RawDacl& dacl) {
  ACLInfo info;
  info.Protected = (dacl.control & kDaclProtected) != 0;
  // A list that is present but empty goes on to the loop instead, and Judge then misses both
  // expected entries.
  if (!dacl.present || dacl.null_list) {
    info.Null = true;
    return info;
  }
  for (const Ace& ace : dacl.aces) {
    if (ace.type == kAceAllowed) {
      info.Allowed.push_back(ace.sid);
    } else if (ace.type != kAceDenied) {
      ++info.Unexpected;
    }
  }
  return info;
}

Result<void> Judge(const std::string& path, const std::string& user_sid, const ACLInfo& info,
                   const std::function<std::string(const std::string&)>& account_name) {
  if (info.Null) return Errorf("{} has no access list: everyone has full access", path);
  bool user = false;
  bool system = false;
  std::vector<std::string> others;
  for (const std::string& sid : info.Allowed) {
    if (sid == user_sid) {
      user = true;
    } else if (sid == kSystemSID) {
      system = true;
    } else {
      others.push_back(account_name ? account_name(sid) : sid);
    }
  }
  // The findings are gathered rather than returned one by one, so a single error names them all:
  // "p: it inherits permissions from its parent folder; SYSTEM has no entry".
  std::vector<std::string> findings;
  if (!info.Protected) findings.emplace_back("it inherits permissions from its parent folder");
  if (!others.empty()) findings.push_back("it also grants access to " + base::Join(others, ", "));
  if (info.Unexpected > 0) {
    findings.push_back(fmt::format("it has {} unexpected access entries", info.Unexpected));
  }
  if (!user) findings.emplace_back("the current user has no entry");
  if (!system) findings.emplace_back("SYSTEM has no entry");
  if (findings.empty()) return Ok();
  return Errorf("{}: {}", path, base::Join(findings, "; "));
}

std::string WinDir(std::string_view path) {
  size_t vol = paths::WinVolumeLen(path);
  std::string_view rest = path.substr(vol);
  // i ends just after the last separator. For "C:\a\b" the volume takes 2, rest is "\a\b" and i is
  // 3; "\a\" is then trimmed to "\a", giving "C:\a". A lone separator is kept, so "C:\" is its own
  // parent.
  size_t i = rest.size();
  while (i > 0 && !IsSep(rest[i - 1])) --i;
  std::string out(path.substr(0, vol));
  if (i == 0) {
    // No separator after the volume: the current folder (of that drive).
    if (vol > 2) return out;  // a bare UNC share is its own parent
    // "C:a" gives "C:." and "a" gives ".".
    return out + ".";
  }
  std::string dir(rest.substr(0, i));
  while (dir.size() > 1 && IsSep(dir.back())) dir.pop_back();
  for (char& c : dir) {
    if (c == '/') c = '\\';
  }
  return out + dir;
}

Result<std::string> Form::UserSID() {
  // Concurrent first callers wait here, so sid_ is set and no longer changes once it is read
  // below.
  std::call_once(once_, [this] {
    auto r = sys_.TokenUserSID();
    if (r) {
      sid_.emplace(std::move(*r));
    } else {
      sid_.emplace(Wrap(std::move(r).error(), "winacl: current user"));
    }
  });
  return *sid_;
}

Result<std::string> Form::SDDL(bool folder) {
  std::string sid = TRY(UserSID());
  return FormatSDDL(sid, folder);
}

Result<void> Form::MkdirAll(const std::string& path) {
  // The missing levels from path upwards until one that exists, as lengths
  // of its leading part (a parent is always one), made from the top down:
  // a loop, so the number of levels costs no stack.
  std::vector<size_t> missing;
  for (std::string p = path;;) {
    // Any failure of Stat counts as a missing level; a real obstacle shows up when the level is
    // created.
    if (auto st = sys_.Stat(p)) {
      if (*st == Kind::kDir) break;
      return base::PathErr("mkdir", p, static_cast<int>(kErrorPathNotFound), sys_.ErrorText(kErrorPathNotFound));
    }
    missing.push_back(p.size());
    std::string parent = WinDir(p);
    // Ends at a root, which is its own parent, and at a parent that is not a leading part of path,
    // such as "C:." for "C:a", because the lengths are used to cut path.
    if (parent == p || parent == "." || !path.starts_with(parent)) break;
    p = std::move(parent);
  }
  if (missing.empty()) return Ok();
  const std::string sddl = TRY(SDDL(true));
  // With just "C:\" present, "C:\a\b" gives the lengths 6 and 4, so "C:\a" is made before
  // "C:\a\b".
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string level = path.substr(0, *it);
    auto made = sys_.CreateDirectory(level, sddl);
    if (!made) {
      // The level may exist by now: another process made it, or path ends in a separator and
      // "C:\a\" follows "C:\a".
      auto st = sys_.Stat(level);
      if (st && *st == Kind::kDir) continue;
      return SysPathErr("mkdir", level, made.error());
    }
  }
  return Ok();
}

Result<File> Form::OpenFile(const std::string& name, int flags, mode_t mode) {
  // Without O_CREAT no file can come into being, so no list is needed.
  if (!(flags & O_CREAT)) return sys_.Open(name, flags, mode);
  std::string sddl = TRY(SDDL(false));
  auto f = sys_.CreateFile(name, ForCreate(flags, mode), sddl);
  if (!f) return SysPathErr("open", name, f.error());
  return f;
}

Result<void> Form::WriteFile(const std::string& name, std::string_view data, mode_t mode) {
  File f = TRY(OpenFile(name, O_WRONLY | O_CREAT | O_TRUNC, mode));
  auto wrote = f.WriteAll(data);
  // Closed even after a failed write, whose error then takes precedence. A close error counts too,
  // as it can be the first sign of lost data.
  auto closed = f.Close();
  if (!wrote) return wrote;
  return closed;
}

Result<void> Form::Protect(const std::string& path) {
  // The kind is needed first, because only a folder's entries carry the inheritance flags.
  Kind kind = TRY(sys_.Stat(path));
  std::string sddl = TRY(SDDL(kind == Kind::kDir));
  auto set = sys_.SetProtectedDacl(path, sddl);
  if (!set) return SysPathErr("set acl", path, set.error());
  return Ok();
}

Result<ACLInfo> Form::Inspect(const std::string& path) {
  auto raw = sys_.ReadDacl(path);
  if (!raw) return SysPathErr("read acl", path, raw.error());
  return Summarize(*raw);
}

Result<void> Form::Check(const std::string& path) {
  std::string sid = TRY(UserSID());
  ACLInfo info = TRY(Inspect(path));
  return Judge(path, sid, info, [this](const std::string& s) {
    // Called just for strangers; an unknown account is shown by its SID.
    auto [domain, name] = sys_.LookupAccount(s);
    if (name.empty()) return s;
    if (!domain.empty()) return domain + "\\" + name;
    return name;
  });
}

}  // namespace orim::winacl::winform
