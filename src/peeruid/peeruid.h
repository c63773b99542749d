// Same-user loopback peer check: whether the client of an accepted loopback
// TCP connection is a process of the operating-system user this server runs
// as. Any doubt answers false, so the request falls back to a session.
//
// Linux asks the kernel for the client socket of the exact connection
// (NETLINK_SOCK_DIAG, both endpoints) and compares its owner with the
// effective user id. Windows finds the client's process in the TCP table
// (GetExtendedTcpTable) and compares the user of its token with the
// server's; that lookup is written over the System interface below so that
// the row parsing and the token comparison are tested on every platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "netproxy/ip.h"

namespace orim::peeruid {

struct Endpoint {
  netproxy::IP addr;
  uint16_t port = 0;

  // From an address text ("127.0.0.1", "::1", "::ffff:127.0.0.1") and port.
  static std::optional<Endpoint> Parse(std::string_view addr, uint16_t port);
};

// SameUser: peer is the client's side of the accepted connection, local the
// server's side.
bool SameUser(const Endpoint& peer, const Endpoint& local);

// UserOf: the user id the client's socket of a loopback TCP connection
// belongs to; nullopt when not loopback or not known (and on systems
// without user ids).
std::optional<uint32_t> UserOf(const Endpoint& peer, const Endpoint& local);
// IsSelf: whether a user id UserOf answered is this server's user (what
// SameUser compares), so that a caller holding UserOf's answer need not
// ask the kernel again.
bool IsSelf(uint32_t uid);

// ---- the Windows lookup ---------------------------------------------------------

// The Win32 calls the Windows lookup makes; a stand-in in tests.
class System {
 public:
  using Handle = uintptr_t;
  virtual ~System() = default;
  // GetExtendedTcpTable(buf, &size, no sorting, family, class 5): 0 on
  // success (size = bytes written), 122 when buf is too small (size =
  // bytes needed), anything else on failure.
  virtual uint32_t GetExtendedTcpTable(uint8_t* buf, uint32_t* size, uint32_t family) = 0;
  // OpenProcess(0x1000, no inheritance, pid); nullopt on failure.
  virtual std::optional<Handle> OpenProcess(uint32_t pid) = 0;
  // OpenProcessToken(process, 8); nullopt on failure.
  virtual std::optional<Handle> OpenProcessToken(Handle process) = 0;
  // The current process's token (its pseudo-handle opened for query).
  virtual std::optional<Handle> CurrentProcessToken() = 0;
  // GetTokenInformation(token, TokenUser, buf, size, &needed): true on
  // success; on failure needed holds the size the system asks for (0 when
  // it asks for nothing).
  virtual bool GetTokenUser(Handle token, uint8_t* buf, uint32_t size, uint32_t* needed) = 0;
  // EqualSid of the user SIDs inside two TokenUser buffers.
  virtual bool EqualUserSid(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) = 0;
  virtual void CloseHandle(Handle h) = 0;
};

inline constexpr uint32_t kAFInet = 2;
inline constexpr uint32_t kAFInet6 = 23;

// windowsSame: the Windows lookup over a System.
bool windowsSame(System& sys, const Endpoint& peer, const Endpoint& local);
// tcpTable: the table of one family, growing the buffer as asked (6 tries).
std::optional<std::vector<uint8_t>> tcpTable(System& sys, uint32_t family);
// OwnerPID: the owning process of the row whose local end is the peer and
// whose remote end is the server's local endpoint; nullopt when none, when
// the table is short, or when that process id is 0.
std::optional<uint32_t> OwnerPID(const std::vector<uint8_t>& table, bool ipv6, const Endpoint& peer,
                                 const Endpoint& local);
Endpoint rowAddr(const uint8_t* addr, size_t addr_len, const uint8_t* port);
bool sameAP(const Endpoint& a, const Endpoint& b);
bool pidIsSelf(System& sys, uint32_t pid);

// The platform's System (nullptr where there is none: the Windows lookup is
// then not used).
System* WindowsSystem();

}  // namespace orim::peeruid
