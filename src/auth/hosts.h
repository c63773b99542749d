// Whom to believe about a request: trusted reverse proxies, TLS behind a
// proxy, the host names the server answers to, same-origin browser
// requests and loopback hosts. Pure functions over request texts and the
// read-only configuration; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "netproxy/ip.h"

namespace orim::auth {

// The prefixes of a comma-separated list of addresses and CIDR prefixes;
// host bits are cleared, a bare address is a one-address prefix and
// anything else is skipped.
std::vector<netproxy::Prefix> networks(std::string_view trusted_proxy);

// Trusted: the address is inside a configured trusted proxy prefix (an
// IPv4-mapped address does not match an IPv4 prefix).
bool Trusted(const config::Config& cfg, std::string_view addr);
// IsTLS: the scheme is https or wss, or a trusted proxy says https.
bool IsTLS(const config::Config& cfg, std::string_view scheme, std::string_view peer,
           std::string_view forwarded_proto);
// Hostname: lower case, without port, brackets or trailing dots.
std::string Hostname(std::string_view host);
std::set<std::string> AllowedHosts(const config::Config& cfg);
bool HostOK(const config::Config& cfg, std::string_view host);
// OriginOK: the Origin names the same host and port as Host.
bool OriginOK(std::string_view origin, std::string_view host);
bool IsLoopback(std::string_view host);

// The URL split used by the origin test.
inline constexpr ErrorKind kErrInvalidURL{"invalid url"};
struct SplitURL {
  std::string scheme;  // lower case, empty when none
  std::string netloc;

  // The host name, lower-cased; nullopt when empty.
  std::optional<std::string> hostname() const;
  // The port; 0 when none; an error for a bad one.
  Result<uint16_t> port() const;
};
Result<SplitURL> urlSplit(std::string_view url);

}  // namespace orim::auth
