// IP addresses and address blocks in the textual forms the proxy rules and
// the outbound address checks use: strict dotted IPv4, IPv6 with an
// optional zone, and the canonical text (RFC 5952, IPv4-mapped addresses
// written as ::ffff:a.b.c.d).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace orim::netproxy {

class IP {
 public:
  // The invalid (empty) address.
  IP() = default;

  // Parse reads "a.b.c.d" (four decimal fields, no leading zeros) or an
  // IPv6 address, optionally followed by "%zone" (IPv6 only). No brackets;
  // a text holding a NUL is never an address.
  static std::optional<IP> Parse(std::string_view text);
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static IP V6(const std::array<uint8_t, 16>& bytes, std::string zone = {});
  // FromSockaddr reads an AF_INET or AF_INET6 socket address.
  static std::optional<IP> FromSockaddr(const struct sockaddr* sa);

  bool Valid() const { return family_ != 0; }
  bool Is4() const { return family_ == 4; }
  bool Is6() const { return family_ == 6; }
  // Is4In6 is true for an IPv6 address of the form ::ffff:a.b.c.d.
  bool Is4In6() const;
  // Unmap turns an IPv4-mapped IPv6 address into its IPv4 address (the
  // zone is dropped); other addresses come back unchanged.
  IP Unmap() const;
  IP WithoutZone() const;
  const std::string& Zone() const { return zone_; }
  bool IsLoopback() const;

  // The address bits: 4 bytes for IPv4, 16 for IPv6.
  size_t BitLen() const { return Is4() ? 32 : Is6() ? 128 : 0; }
  uint8_t Byte(size_t i) const { return bytes_[Is4() ? 12 + i : i]; }

  // The canonical text; the empty text for the invalid address.
  std::string String() const;

  bool operator==(const IP& o) const = default;

 private:
  int family_ = 0;                  // 0 invalid, 4 or 6
  std::array<uint8_t, 16> bytes_{};  // IPv4 kept in the last four bytes
  std::string zone_;
};

// Prefix is an address block: an address and a prefix length.
class Prefix {
 public:
  Prefix() = default;
  Prefix(IP addr, int bits) : addr_(std::move(addr)), bits_(bits) {}

  // Parse reads "address/bits" (no zone; bits 0-32 or 0-128, decimal
  // without leading zeros).
  static std::optional<Prefix> Parse(std::string_view text);

  const IP& Addr() const { return addr_; }
  int Bits() const { return bits_; }
  // Masked clears the host bits.
  Prefix Masked() const;
  // Contains is true for an address of the same family inside the block
  // (the address's zone is ignored).
  bool Contains(const IP& ip) const;
  std::string String() const;

 private:
  IP addr_;
  int bits_ = 0;
};

}  // namespace orim::netproxy
