/*
 * Splits a text address into host and port and hands them to the caller's listen function, trying
 * both wildcard addresses when no host is given.
 */
#include "httpd/listen_addr.h"

#include "base/strings.h"

namespace orim::httpd {

Result<Bound> ListenAddress(std::string_view addr, const ListenFunc& listen) {
  // The last colon divides host from port, so "[::1]:80" gives "[::1]" and "80".
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return Errorf("missing port in address {}", addr);
  std::string host(addr.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto port = base::ParseInt(addr.substr(colon + 1));
  if (!port || *port < 0 || *port > 65535) return Errorf("invalid port in address {}", addr);
  const auto p = static_cast<uint16_t>(*port);
  if (!host.empty()) return listen(host, p);
  auto any6 = listen("::", p);
  if (any6) return any6;
  auto any4 = listen("0.0.0.0", p);
  if (any4) return any4;
  return Fail(any6.error());
}

}  // namespace orim::httpd
