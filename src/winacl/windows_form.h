// The Windows form of owner-only files, written against the few Win32
// calls it needs (the System interface) so that its rules build and run on
// every system: the Windows binding (windows.cc, built only on Windows)
// supplies the real calls, and the tests supply an in-memory stand-in.
//
// Created folders and files get the protected access list
// "D:P(A;<flags>;FA;;;<user SID>)(A;<flags>;FA;;;SY)" with the flags "OICI"
// for folders (inherited by what is created inside) and none for files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "winacl/winacl.h"

namespace orim::winacl::winform {

// Win32 values the form uses.
inline constexpr uint32_t kGenericRead = 0x80000000u;
inline constexpr uint32_t kGenericWrite = 0x40000000u;
inline constexpr uint32_t kFileAppendData = 0x00000004u;
inline constexpr uint32_t kShareRead = 0x1u;
inline constexpr uint32_t kShareWrite = 0x2u;
inline constexpr uint32_t kCreateNew = 1;
inline constexpr uint32_t kCreateAlways = 2;
inline constexpr uint32_t kOpenAlways = 4;
inline constexpr uint32_t kAttrReadonly = 0x1u;
inline constexpr uint32_t kAttrNormal = 0x80u;
inline constexpr uint32_t kErrorPathNotFound = 3;
inline constexpr uint16_t kDaclProtected = 0x1000;
inline constexpr uint8_t kAceAllowed = 0;
inline constexpr uint8_t kAceDenied = 1;
inline constexpr const char* kSystemSID = "S-1-5-18";

// The detail of a failed system call: its error number.
struct SysCode {
  uint32_t code = 0;
};

// FormatSDDL is the owner-only list for the user's SID.
std::string FormatSDDL(std::string_view user_sid, bool folder);

// How OpenFile creates a file: access rights, sharing, disposition and
// attributes for CreateFileW.
struct CreateParams {
  uint32_t access = 0;
  uint32_t share = 0;
  uint32_t disposition = 0;
  uint32_t attributes = 0;
  bool operator==(const CreateParams&) const = default;
};
CreateParams ForCreate(int flags, mode_t mode);

// One entry of a raw access list.
struct Ace {
  uint8_t type = kAceAllowed;
  std::string sid;
};
struct RawDacl {
  uint16_t control = 0;        // the descriptor's control bits
  bool present = true;         // the descriptor has an access list
  bool null_list = false;      // ... but its pointer is empty
  std::vector<Ace> aces;
};
ACLInfo Summarize(const RawDacl& dacl);

// Judge gives Check's verdict on an inspected list. account_name turns a
// SID into a display name ("DOMAIN\name").
Result<void> Judge(const std::string& path, const std::string& user_sid, const ACLInfo& info,
                   const std::function<std::string(const std::string&)>& account_name);

// The parent folder under Windows rules ("C:\a\b" -> "C:\a", "C:\a" -> "C:\",
// "a" -> ".").
std::string WinDir(std::string_view path);

enum class Kind { kDir, kOther };

// The Win32 calls of the form. Failures carry the system's message and a
// SysCode detail, except Stat and Open, whose errors are complete path
// errors already.
class System {
 public:
  virtual ~System() = default;
  virtual Result<std::string> TokenUserSID() = 0;
  virtual Result<Kind> Stat(const std::string& path) = 0;
  virtual Result<void> CreateDirectory(const std::string& path, const std::string& sddl) = 0;
  virtual Result<File> CreateFile(const std::string& path, const CreateParams& p,
                                  const std::string& sddl) = 0;
  virtual Result<File> Open(const std::string& path, int flags, mode_t mode) = 0;
  virtual Result<void> SetProtectedDacl(const std::string& path, const std::string& sddl) = 0;
  virtual Result<RawDacl> ReadDacl(const std::string& path) = 0;
  // LookupAccount gives (domain, name); empty name when unknown.
  virtual std::pair<std::string, std::string> LookupAccount(const std::string& sid) = 0;
  virtual std::string ErrorText(uint32_t code) = 0;
};

// The operations of winacl.h over a System. The user's SID is worked out
// once and kept, failure included.
class Form {
 public:
  explicit Form(System& sys) : sys_(sys) {}

  Result<std::string> UserSID();
  Result<std::string> SDDL(bool folder);
  Result<void> MkdirAll(const std::string& path);
  Result<File> OpenFile(const std::string& name, int flags, mode_t mode);
  Result<void> WriteFile(const std::string& name, std::string_view data, mode_t mode);
  Result<void> Protect(const std::string& path);
  Result<ACLInfo> Inspect(const std::string& path);
  Result<void> Check(const std::string& path);

 private:
  System& sys_;
  std::once_flag once_;
  std::optional<Result<std::string>> sid_;
};

}  // namespace orim::winacl::winform
