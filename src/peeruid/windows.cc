// The Win32 binding of the Windows lookup (Windows builds only).
#include <windows.h>

#include "peeruid/peeruid.h"

namespace orim::peeruid {

namespace {

using GetExtendedTcpTableFn = DWORD(WINAPI*)(PVOID, PDWORD, BOOL, ULONG, int, ULONG);

// Holds no state but the pointer cached in Fn, so one instance serves every call. Handles it
// returns belong to the caller, who gives them back through CloseHandle.
class Win32 final : public System {
 public:
  uint32_t GetExtendedTcpTable(uint8_t* buf, uint32_t* size, uint32_t family) override {
    GetExtendedTcpTableFn fn = Fn();
    // This code is not the insufficient-buffer one, so tcpTable gives up at once instead of
    // retrying with a larger buffer.
    if (fn == nullptr) return ERROR_PROC_NOT_FOUND;
    DWORD n = *size;
    // n carries the buffer's capacity in and the table's size out. FALSE leaves the rows unsorted,
    // which suits OwnerPID's scan from first to last.
    const DWORD rc = fn(buf, &n, FALSE, family, 5 /* TCP_TABLE_OWNER_PID_ALL */, 0);
    *size = n;
    return rc;
  }
  std::optional<Handle> OpenProcess(uint32_t pid) override {
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (h == nullptr) return std::nullopt;
    return reinterpret_cast<Handle>(h);
  }
  std::optional<Handle> OpenProcessToken(Handle process) override {
    HANDLE t = nullptr;
    if (!::OpenProcessToken(reinterpret_cast<HANDLE>(process), TOKEN_QUERY, &t)) return std::nullopt;
    return reinterpret_cast<Handle>(t);
  }
  std::optional<Handle> CurrentProcessToken() override {
    HANDLE t = nullptr;
    // GetCurrentProcess gives a pseudo handle that needs no closing; only the token does.
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &t)) return std::nullopt;
    return reinterpret_cast<Handle>(t);
  }
  bool GetTokenUser(Handle token, uint8_t* buf, uint32_t size, uint32_t* needed) override {
    DWORD n = 0;
    // If the buffer is too small, n becomes the size to retry with.
    const BOOL ok = ::GetTokenInformation(reinterpret_cast<HANDLE>(token), TokenUser, buf, size, &n);
    *needed = ok ? 0 : n;
    return ok != FALSE;
  }
  bool EqualUserSid(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) override {
    // The SID pointer in a TOKEN_USER points into the buffer it was read to, so that block must
    // still be alive here.
    const auto* ua = reinterpret_cast<const TOKEN_USER*>(a.data());
    const auto* ub = reinterpret_cast<const TOKEN_USER*>(b.data());
    return ::EqualSid(ua->User.Sid, ub->User.Sid) != FALSE;
  }
  void CloseHandle(Handle h) override { ::CloseHandle(reinterpret_cast<HANDLE>(h)); }

 private:
  static GetExtendedTcpTableFn Fn() {
    // Loaded on first use, from the system folder only.
    static GetExtendedTcpTableFn fn = [] {
      // A failed load is cached as null too and not tried again. The module is never freed, which
      // keeps the pointer valid.
      HMODULE m = ::LoadLibraryExW(L"iphlpapi.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
      if (m == nullptr) return GetExtendedTcpTableFn{};
      return reinterpret_cast<GetExtendedTcpTableFn>(::GetProcAddress(m, "GetExtendedTcpTable"));
    }();
    return fn;
  }
};

}  // namespace

System* WindowsSystem() {
  static Win32 sys;
  return &sys;
}

bool SameUser(const Endpoint& peer, const Endpoint& local) {
  return windowsSame(*WindowsSystem(), peer, local);
}

// Windows users are SIDs, not numbers.
std::optional<uint32_t> UserOf(const Endpoint&, const Endpoint&) { return std::nullopt; }

// UserOf never answers here, so no user id is this server's.
bool IsSelf(uint32_t) { return false; }

}  // namespace orim::peeruid
