// The Windows lookup: find the client's process in the TCP table and compare
// its token's user with ours.
#include <cstring>

#include "peeruid/peeruid.h"

namespace orim::peeruid {

namespace {

// ERROR_INSUFFICIENT_BUFFER, spelled out because this file does not include windows.h.
constexpr uint32_t kErrInsufficientBuffer = 122;

uint32_t LE32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

Endpoint Unmapped(const Endpoint& e) { return Endpoint{e.addr.Unmap(), e.port}; }

// The user of a token as a TokenUser buffer; nullopt on failure.
std::optional<std::vector<uint8_t>> TokenUser(System& sys, System::Handle token) {
  // A first guess; a longer SID makes GetTokenUser report the size it needs, and the loop grows
  // the buffer to it.
  std::vector<uint8_t> buf(50);
  for (int tries = 0; tries < 8; ++tries) {
    uint32_t needed = 0;
    if (sys.GetTokenUser(token, buf.data(), static_cast<uint32_t>(buf.size()), &needed)) return buf;
    // A size that already fits means the call failed for another reason, so a retry could not
    // help.
    if (needed <= buf.size()) return std::nullopt;
    buf.resize(needed);
  }
  return std::nullopt;
}

}  // namespace

// The port is in network order in the first two bytes of its field: 0x1F 0x90 gives 8080.
Endpoint rowAddr(const uint8_t* addr, size_t addr_len, const uint8_t* port) {
  Endpoint e;
  if (addr_len == 4) {
    e.addr = netproxy::IP::V4(addr[0], addr[1], addr[2], addr[3]);
  } else {
    std::array<uint8_t, 16> b{};
    std::memcpy(b.data(), addr, 16);
    e.addr = netproxy::IP::V6(b).Unmap();
  }
  e.port = static_cast<uint16_t>(port[0] << 8 | port[1]);
  return e;
}

bool sameAP(const Endpoint& a, const Endpoint& b) {
  if (a.port != b.port) return false;
  // Unmap drops a zone only from mapped addresses, which carry none.
  return a.addr.Unmap() == b.addr.Unmap();
}

std::optional<uint32_t> OwnerPID(const std::vector<uint8_t>& table, bool ipv6, const Endpoint& peer,
                                 const Endpoint& local) {
  // An IPv4 row is six 4-byte fields: state, local address and port, remote address and port, pid.
  // An IPv6 row has two 16-byte addresses, each followed by scope and port, then state and pid.
  const size_t row = ipv6 ? 56 : 24;
  if (table.size() < 4) return std::nullopt;
  const uint64_t rows = LE32(table.data());
  // The row count is checked against the bytes present before any row is read. A 100-byte table
  // has room for (100 - 4) / 24 = 4 rows, so a count of 5 is refused.
  if (rows > (table.size() - 4) / row) return std::nullopt;
  for (uint64_t i = 0; i < rows; ++i) {
    const uint8_t* r = table.data() + 4 + i * row;
    Endpoint l, rem;
    uint32_t pid;
    if (ipv6) {
      l = rowAddr(r, 16, r + 20);
      rem = rowAddr(r + 24, 16, r + 44);
      pid = LE32(r + 52);
    } else {
      l = rowAddr(r + 4, 4, r + 8);
      rem = rowAddr(r + 12, 4, r + 16);
      pid = LE32(r + 20);
    }
    // The row wanted is the client's own socket, seen from its side: its local end is our peer and
    // its remote end is our local address. The server's row for the same connection has them the
    // other way round.
    if (sameAP(l, peer) && sameAP(rem, local)) {
      if (pid == 0) return std::nullopt;
      return pid;
    }
  }
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> tcpTable(System& sys, uint32_t family) {
  uint32_t size = 65536;
  for (int tries = 0; tries < 6; ++tries) {
    std::vector<uint8_t> buf(size);
    uint32_t got = size;
    const uint32_t rc = sys.GetExtendedTcpTable(buf.data(), &got, family);
    if (rc == 0) {
      if (got > buf.size()) return std::nullopt;
      buf.resize(got);
      return buf;
    }
    if (rc != kErrInsufficientBuffer) return std::nullopt;
    // The table can grow between two calls, so the next buffer gets 4096 bytes more than was asked
    // for.
    size = got + 4096;
  }
  return std::nullopt;
}

// Any step that fails counts as "not the same user", and each handle opened on the way is closed
// before returning.
bool pidIsSelf(System& sys, uint32_t pid) {
  auto proc = sys.OpenProcess(pid);
  if (!proc) return false;
  auto token = sys.OpenProcessToken(*proc);
  if (!token) {
    sys.CloseHandle(*proc);
    return false;
  }
  bool same = false;
  if (auto theirs = TokenUser(sys, *token)) {
    if (auto self = sys.CurrentProcessToken()) {
      if (auto ours = TokenUser(sys, *self)) same = sys.EqualUserSid(*theirs, *ours);
      sys.CloseHandle(*self);
    }
  }
  sys.CloseHandle(*token);
  sys.CloseHandle(*proc);
  return same;
}

bool windowsSame(System& sys, const Endpoint& peer_in, const Endpoint& local_in) {
  const Endpoint peer = Unmapped(peer_in), local = Unmapped(local_in);
  if (!peer.addr.IsLoopback() || !local.addr.IsLoopback()) return false;
  const bool ipv6 = !peer.addr.Is4();
  auto table = tcpTable(sys, ipv6 ? kAFInet6 : kAFInet);
  if (!table) return false;
  auto pid = OwnerPID(*table, ipv6, peer, local);
  if (!pid) return false;
  return pidIsSelf(sys, *pid);
}

std::optional<Endpoint> Endpoint::Parse(std::string_view addr, uint16_t port) {
  auto ip = netproxy::IP::Parse(addr);
  if (!ip) return std::nullopt;
  return Endpoint{*ip, port};
}

}  // namespace orim::peeruid
