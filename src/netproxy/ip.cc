/*
 * Parses, classifies and prints IP addresses and address prefixes. An IP is 16 bytes plus a
 * family: IPv4 sits in the last four bytes behind the ff ff marker, IPv6 fills all 16 and may
 * carry a zone. An IPv4 address and its IPv4-mapped IPv6 form are therefore told apart by family,
 * and Unmap turns the second into the first. Prefix builds on IP::Parse and compares leading bits.
 */
#include "netproxy/ip.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

#include <fmt/format.h>

namespace orim::netproxy {

namespace {

// Takes exactly four decimal fields of 0 to 255. A leading zero is refused, because some parsers
// read "010" as octal 8.
std::optional<std::array<uint8_t, 4>> ParseV4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t field = 0;
  size_t i = 0;
  while (true) {
    // Stops a fifth field as well as empty text and a trailing dot, where no digit is left to
    // read.
    if (field >= 4 || i >= s.size()) return std::nullopt;
    size_t start = i;
    unsigned v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + static_cast<unsigned>(s[i] - '0');
      // Checked at each digit, so v stays below 2560 and a long run of digits cannot overflow it.
      if (v > 255) return std::nullopt;
      ++i;
    }
    size_t len = i - start;
    if (len == 0 || (len > 1 && s[start] == '0')) return std::nullopt;
    out[field++] = static_cast<uint8_t>(v);
    if (i == s.size()) break;
    if (s[i] != '.') return std::nullopt;
    ++i;
  }
  if (field != 4) return std::nullopt;
  return out;
}

}  // namespace

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  ip.family_ = 4;
  ip.bytes_[10] = 0xff;
  ip.bytes_[11] = 0xff;
  ip.bytes_[12] = a;
  ip.bytes_[13] = b;
  ip.bytes_[14] = c;
  ip.bytes_[15] = d;
  return ip;
}

IP IP::V6(const std::array<uint8_t, 16>& bytes, std::string zone) {
  IP ip;
  ip.family_ = 6;
  ip.bytes_ = bytes;
  ip.zone_ = std::move(zone);
  return ip;
}

std::optional<IP> IP::Parse(std::string_view text) {
  // A NUL is never part of an address; the C parser below would stop at it
  // and read "::1\0.attacker.example" as ::1.
  if (text.empty() || text.find('\0') != std::string_view::npos) return std::nullopt;
  // Without a colon only IPv4 is possible; a zone on it fails in ParseV4.
  if (text.find(':') == std::string_view::npos) {
    auto v4 = ParseV4(text);
    if (!v4) return std::nullopt;
    return V4((*v4)[0], (*v4)[1], (*v4)[2], (*v4)[3]);
  }
  std::string_view addr = text;
  std::string zone;
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    addr = text.substr(0, pct);
    zone = std::string(text.substr(pct + 1));
    if (zone.empty()) return std::nullopt;
  }
  // The longest IPv6 text has 45 characters, so this only spares copying hopeless input.
  if (addr.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a view does not promise.
  std::string buf(addr);
  std::array<uint8_t, 16> bytes{};
  if (inet_pton(AF_INET6, buf.c_str(), bytes.data()) != 1) return std::nullopt;
  return V6(bytes, std::move(zone));
}

// sa must point to as many bytes as its family's own struct has. They are copied out, which avoids
// misaligned access; the address is in network order, so b[0] is the first octet.
std::optional<IP> IP::FromSockaddr(const struct sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    sockaddr_in in;
    std::memcpy(&in, sa, sizeof in);
    const auto* b = reinterpret_cast<const uint8_t*>(&in.sin_addr.s_addr);
    return V4(b[0], b[1], b[2], b[3]);
  }
  if (sa->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &in6.sin6_addr, 16);
    std::string zone;
    // The zone is the interface's number as text, such as "2", whereas Parse keeps a name like
    // "eth0" as written.
    if (in6.sin6_scope_id != 0) zone = std::to_string(in6.sin6_scope_id);
    return V6(bytes, std::move(zone));
  }
  return std::nullopt;
}

bool IP::Is4In6() const {
  if (!Is6()) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

IP IP::Unmap() const {
  if (!Is4In6()) return *this;
  return V4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

IP IP::WithoutZone() const {
  IP c = *this;
  c.zone_.clear();
  return c;
}

bool IP::IsLoopback() const {
  IP u = Unmap();
  if (u.Is4()) return u.bytes_[12] == 127;
  if (!u.Is6()) return false;
  for (int i = 0; i < 15; ++i) {
    if (u.bytes_[i] != 0) return false;
  }
  return u.bytes_[15] == 1;
}

std::string IP::String() const {
  if (Is4()) {
    return fmt::format("{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  }
  if (!Is6()) return {};
  std::string out;
  if (Is4In6()) {
    out = fmt::format("::ffff:{}.{}.{}.{}", bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
  } else {
    uint16_t w[8];
    for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>(bytes_[2 * i] << 8 | bytes_[2 * i + 1]);
    // The longest run of two or more zero groups, the first of equal runs.
    int best = -1, best_len = 0;
    // For 1:0:0:2:0:0:0:3 the runs start at 1 (length 2) and 4 (length 3); the second wins and the
    // text is 1:0:0:2::3.
    for (int i = 0; i < 8;) {
      if (w[i] != 0) {
        ++i;
        continue;
      }
      int j = i;
      while (j < 8 && w[j] == 0) ++j;
      if (j - i > best_len && j - i >= 2) {
        best = i;
        best_len = j - i;
      }
      i = j;
    }
    for (int i = 0; i < 8; ++i) {
      if (i == best) {
        out += "::";
        i += best_len - 1;
        continue;
      }
      // After "::" the separator is already there.
      if (!out.empty() && out.back() != ':') out += ':';
      out += fmt::format("{:x}", w[i]);
    }
  }
  if (!zone_.empty()) {
    out += '%';
    out += zone_;
  }
  return out;
}

std::optional<Prefix> Prefix::Parse(std::string_view text) {
  auto slash = text.rfind('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IP::Parse(text.substr(0, slash));
  if (!ip || !ip->Zone().empty()) return std::nullopt;
  std::string_view bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return std::nullopt;
  int n = 0;
  for (char c : bits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n > static_cast<int>(ip->BitLen())) return std::nullopt;
  return Prefix(*ip, n);
}

Prefix Prefix::Masked() const {
  if (!addr_.Valid()) return *this;
  std::array<uint8_t, 16> b{};
  const size_t len = addr_.BitLen() / 8;
  for (size_t i = 0; i < len; ++i) {
    int keep = bits_ - static_cast<int>(i) * 8;
    uint8_t mask = keep >= 8 ? 0xff : keep <= 0 ? 0 : static_cast<uint8_t>(0xff << (8 - keep));
    b[i] = addr_.Byte(i) & mask;
  }
  if (addr_.Is4()) return Prefix(IP::V4(b[0], b[1], b[2], b[3]), bits_);
  return Prefix(IP::V6(b), bits_);
}

// Only the first bits_ bits count, so the prefix need not be masked. Families must match: unmap an
// IPv4-mapped address before testing it against an IPv4 prefix.
bool Prefix::Contains(const IP& ip) const {
  if (!ip.Valid() || ip.Is4() != addr_.Is4()) return false;
  for (int i = 0; i < bits_; ++i) {
    const size_t byte = static_cast<size_t>(i / 8);
    const uint8_t bit = static_cast<uint8_t>(0x80 >> (i % 8));
    if ((ip.Byte(byte) & bit) != (addr_.Byte(byte) & bit)) return false;
  }
  return true;
}

std::string Prefix::String() const { return fmt::format("{}/{}", addr_.String(), bits_); }

}  // namespace orim::netproxy
