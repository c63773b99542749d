// The Windows binding of the owner-only form: the Win32 calls behind
// winform::System. Built only for Windows; the rules themselves live in
// windows_form.cc and are tested on every system.
#include <windows.h>
#include <aclapi.h>
#include <fcntl.h>
#include <io.h>
#include <sddl.h>

#include <string>
#include <vector>

#include "base/syserr.h"
#include "winacl/windows_form.h"
#include "winacl/winacl.h"

namespace orim::winacl {

namespace {

// Converts in two passes: the first call only returns the length, the second fills the string. The
// byte count is passed explicitly, so no terminator is counted: the two bytes of "é" give n = 1.
// The empty string returns early because the call rejects a length of zero.
std::wstring Wide(const std::string& s) {
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::string Narrow(const wchar_t* w) {
  if (w == nullptr || *w == L'\0') return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  // With -1 as the input length, n counts the terminator: "SY" gives n = 3 and a string of 2, and
  // the second call writes the terminator over the string's own. A failed count, n = 0, leaves the
  // string empty.
  std::string s(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

std::string MessageOf(DWORD code) {
  wchar_t* buf = nullptr;
  // The system allocates the buffer, so LocalFree must release it. Inserts are ignored because no
  // arguments are passed for placeholders such as %1.
  DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                               FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, code, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
  std::string text = n > 0 ? Narrow(buf) : "Winapi error #" + std::to_string(code);
  if (buf != nullptr) LocalFree(buf);
  // System messages usually end in a line break, which would split the error text they are put
  // into.
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.pop_back();
  }
  return text;
}

Error LastError() {
  // Read first, since the calls inside MessageOf can overwrite the thread's last error.
  DWORD code = GetLastError();
  Error e(MessageOf(code));
  e.SetDetail(winform::SysCode{code});
  return e;
}

// Gives an empty string when the conversion fails. TokenUserSID turns that into an error; ReadDacl
// keeps the entry with an empty SID, which Judge then counts as a stranger.
std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (!ConvertSidToStringSidW(sid, &text)) return {};
  std::string s = Narrow(text);
  LocalFree(text);
  return s;
}

// An owner-only security descriptor made from its SDDL text.
struct Descriptor {
  // Allocated by the SDDL conversion, hence LocalFree. Pass the struct by reference: a copy would
  // free the same block twice.
  PSECURITY_DESCRIPTOR sd = nullptr;
  ~Descriptor() {
    if (sd != nullptr) LocalFree(sd);
  }
};

Result<void> MakeDescriptor(const std::string& sddl, Descriptor& out) {
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(Wide(sddl).c_str(), SDDL_REVISION_1,
                                                            &out.sd, nullptr)) {
    return LastError();
  }
  return Ok();
}

class Win32 final : public winform::System {
 public:
  Result<std::string> TokenUserSID() override {
    HANDLE token = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return LastError();
    DWORD size = 0;
    // Expected to fail: it only reports the size needed, as SIDs vary in length.
    GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> buf(size);
    if (!GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
      Error e = LastError();
      CloseHandle(token);
      return e;
    }
    CloseHandle(token);
    // The SID pointer leads into buf, so buf has to live until the text is made.
    std::string sid = SidText(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid);
    if (sid.empty()) return LastError();
    return sid;
  }

  Result<winform::Kind> Stat(const std::string& path) override {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(Wide(path).c_str(), GetFileExInfoStandard, &data)) {
      DWORD code = GetLastError();
      return base::PathErr("GetFileAttributesEx", path, static_cast<int>(code), MessageOf(code));
    }
    return (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? winform::Kind::kDir
                                                              : winform::Kind::kOther;
  }

  Result<void> CreateDirectory(const std::string& path, const std::string& sddl) override {
    Descriptor d;
    TRY(MakeDescriptor(sddl, d));
    // The list is set as part of creation, so the folder does not exist even briefly with
    // inherited rights. sa merely points to the descriptor, so d must outlive the call.
    SECURITY_ATTRIBUTES sa{sizeof sa, d.sd, FALSE};
    if (!CreateDirectoryW(Wide(path).c_str(), &sa)) return LastError();
    return Ok();
  }

  Result<File> CreateFile(const std::string& path, const winform::CreateParams& p,
                          const std::string& sddl) override {
    Descriptor d;
    TRY(MakeDescriptor(sddl, d));
    SECURITY_ATTRIBUTES sa{sizeof sa, d.sd, FALSE};
    HANDLE h = CreateFileW(Wide(path).c_str(), p.access, p.share, &sa, p.disposition,
                           p.attributes, nullptr);
    if (h == INVALID_HANDLE_VALUE) return LastError();
    // Rebuilds the C runtime's open mode from the Win32 rights. An append-only request has access
    // 0x4: no read bit gives _O_WRONLY, the append bit keeps that from becoming _O_RDONLY, and
    // _O_APPEND is added.
    int mode = (p.access & winform::kGenericRead) ? _O_RDWR : _O_WRONLY;
    if (!(p.access & (winform::kGenericWrite | winform::kFileAppendData))) mode = _O_RDONLY;
    if (p.access & winform::kFileAppendData) mode |= _O_APPEND;
    // On success the descriptor owns the handle and closing it closes both; on failure the handle
    // is still ours and must be closed here. _O_BINARY stops line-end translation.
    int fd = _open_osfhandle(reinterpret_cast<intptr_t>(h), mode | _O_BINARY);
    if (fd < 0) {
      CloseHandle(h);
      Error e("cannot attach a descriptor to the file handle");
      e.SetDetail(winform::SysCode{0});
      return e;
    }
    return File(fd, path);
  }

  Result<File> Open(const std::string& path, int flags, mode_t mode) override {
    // Form comes here only without O_CREAT, so mode has no effect. _O_NOINHERIT keeps the
    // descriptor out of child processes.
    int fd = _wopen(Wide(path).c_str(), flags | _O_BINARY | _O_NOINHERIT, static_cast<int>(mode));
    if (fd < 0) return base::PathErrno("open", path, errno);
    return File(fd, path);
  }

  Result<void> SetProtectedDacl(const std::string& path, const std::string& sddl) override {
    Descriptor d;
    TRY(MakeDescriptor(sddl, d));
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL dacl = nullptr;
    if (!GetSecurityDescriptorDacl(d.sd, &present, &dacl, &defaulted)) return LastError();
    std::wstring w = Wide(path);
    // dacl points into d.sd, which must stay alive until this returns. The null arguments leave
    // owner, group and audit list as they are, and the protected flag cuts inheritance from the
    // parent. The error is the return value, not GetLastError.
    DWORD rc = SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT,
                                     DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, dacl, nullptr);
    if (rc != ERROR_SUCCESS) {
      Error e(MessageOf(rc));
      e.SetDetail(winform::SysCode{rc});
      return e;
    }
    return Ok();
  }

  Result<winform::RawDacl> ReadDacl(const std::string& path) override {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = GetNamedSecurityInfoW(Wide(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                     nullptr, nullptr, &dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS) {
      Error e(MessageOf(rc));
      e.SetDetail(winform::SysCode{rc});
      return e;
    }
    winform::RawDacl out;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    // If this fails, control stays 0 and Judge reports the list as inheriting, so an unread flag
    // does not pass.
    if (GetSecurityDescriptorControl(sd, &control, &revision)) out.control = control;
    // A null list grants everyone full access, unlike a list with zero entries, which grants
    // nobody any.
    if (dacl == nullptr) {
      out.null_list = true;
      LocalFree(sd);
      return out;
    }
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace)) {
        // Taken before LocalFree, which could replace the last error.
        Error e = LastError();
        LocalFree(sd);
        return e;
      }
      auto* header = static_cast<ACE_HEADER*>(ace);
      winform::Ace entry;
      entry.type = header->AceType;
      // Only this type is read as an ACCESS_ALLOWED_ACE. Others can be laid out differently, so
      // just their type is kept for Summarize to sort.
      if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
        auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
        entry.sid = SidText(reinterpret_cast<PSID>(&allowed->SidStart));
      }
      out.aces.push_back(std::move(entry));
    }
    // dacl lies inside this block, so it is released only after the loop and not freed on its own.
    LocalFree(sd);
    return out;
  }

  std::pair<std::string, std::string> LookupAccount(const std::string& sid_text) override {
    PSID sid = nullptr;
    // A failure here or in the lookup gives an empty pair, and Check then shows the raw SID.
    if (!ConvertStringSidToSidW(Wide(sid_text).c_str(), &sid)) return {};
    wchar_t name[256];
    wchar_t domain[256];
    DWORD name_len = 256;
    DWORD domain_len = 256;
    SID_NAME_USE use;
    BOOL ok = LookupAccountSidW(nullptr, sid, name, &name_len, domain, &domain_len, &use);
    LocalFree(sid);
    if (!ok) return {};
    return {Narrow(domain), Narrow(name)};
  }

  std::string ErrorText(uint32_t code) override { return MessageOf(code); }
};

winform::Form& TheForm() {
  // form keeps a reference to sys, so sys is declared first and destroyed last. One Form serves
  // the whole process, which is why the SID is looked up once.
  static Win32 sys;
  static winform::Form form(sys);
  return form;
}

}  // namespace

// The mode is dropped: access comes from the owner-only list alone.
Result<void> MkdirAll(const std::string& path, mode_t) { return TheForm().MkdirAll(path); }
Result<File> OpenFile(const std::string& name, int flags, mode_t mode) {
  return TheForm().OpenFile(name, flags, mode);
}
Result<void> WriteFile(const std::string& name, std::string_view data, mode_t mode) {
  return TheForm().WriteFile(name, data, mode);
}
Result<void> Protect(const std::string& path) { return TheForm().Protect(path); }
Result<ACLInfo> Inspect(const std::string& path) { return TheForm().Inspect(path); }
Result<void> Check(const std::string& path) { return TheForm().Check(path); }
Result<std::string> UserSID() { return TheForm().UserSID(); }
Result<std::string> SDDL(bool folder) { return TheForm().SDDL(folder); }

// NTFS journals its folder entries; there is no folder flush to ask for.
Result<void> SyncDir(const std::string&) { return Ok(); }

}  // namespace orim::winacl
