/*
 * Judges where a request comes from: whether its peer is a trusted proxy, whether it arrived over
 * TLS, and whether its host and origin are acceptable. Names are normalised by Hostname before
 * they are compared with the allowed set, while OriginOK splits both sides with urlSplit and
 * compares host and port. Input that cannot be parsed counts as a refusal.
 */
#include "auth/hosts.h"

#include <algorithm>

#include "base/strings.h"

namespace orim::auth {

namespace {

std::optional<netproxy::IP> ParseIP(std::string_view s) { return netproxy::IP::Parse(s); }

bool SchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

orim::Error InvalidURL() { return orim::Error(kErrInvalidURL, "invalid url"); }

// The host and port text of a network location.
std::pair<std::string_view, std::string_view> HostInfo(std::string_view netloc) {
  if (size_t at = netloc.rfind('@'); at != std::string_view::npos) netloc = netloc.substr(at + 1);
  // Brackets are handled first because an IPv6 address has colons of its own: "[::1]:8080" gives
  // "::1" and "8080". The views point into netloc, which must outlive them.
  if (size_t lb = netloc.find('['); lb != std::string_view::npos) {
    std::string_view rest = netloc.substr(lb + 1);
    const size_t rb = rest.find(']');
    std::string_view host = rest.substr(0, rb);
    std::string_view port;
    if (rb != std::string_view::npos) {
      std::string_view after = rest.substr(rb + 1);
      if (size_t colon = after.find(':'); colon != std::string_view::npos) port = after.substr(colon + 1);
    }
    return {host, port};
  }
  const size_t colon = netloc.find(':');
  if (colon == std::string_view::npos) return {netloc, {}};
  return {netloc.substr(0, colon), netloc.substr(colon + 1)};
}

uint16_t DefaultPort(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  return 0;
}

}  // namespace

std::vector<netproxy::Prefix> networks(std::string_view trusted_proxy) {
  std::vector<netproxy::Prefix> out;
  for (const std::string& raw : base::Split(trusted_proxy, ",")) {
    std::string_view item = base::TrimSpace(raw);
    if (item.empty()) continue;
    if (auto p = netproxy::Prefix::Parse(item)) {
      out.push_back(p->Masked());
      continue;
    }
    if (auto ip = ParseIP(item)) {
      netproxy::IP a = ip->WithoutZone();
      out.emplace_back(a, static_cast<int>(a.BitLen()));
    }
  }
  return out;
}

bool Trusted(const config::Config& cfg, std::string_view addr) {
  auto ip = ParseIP(addr);
  if (!ip) return false;
  for (const auto& p : networks(cfg.TrustedProxy)) {
    if (p.Contains(*ip)) return true;
  }
  return false;
}

bool IsTLS(const config::Config& cfg, std::string_view scheme, std::string_view peer,
           std::string_view forwarded_proto) {
  if (scheme == "https" || scheme == "wss") return true;
  // Only the first entry of a list counts, so "https, http" reads as https. The header has a say
  // only when the peer is a trusted proxy, as any client can send it.
  std::string_view first = forwarded_proto.substr(0, forwarded_proto.find(','));
  if (base::ToLowerASCII(base::TrimSpace(first)) != "https") return false;
  return Trusted(cfg, peer);
}

std::string Hostname(std::string_view host) {
  std::string h = base::ToLowerASCII(base::TrimSpace(host));
  if (!h.empty() && h[0] == '[') {
    const size_t rb = h.find(']');
    return h.substr(1, rb == std::string::npos ? std::string::npos : rb - 1);
  }
  // Exactly one colon means a port follows, so "localhost:80" loses it, while a bare "::1" stays
  // whole.
  if (std::count(h.begin(), h.end(), ':') == 1) h.resize(h.find(':'));
  while (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

std::set<std::string> AllowedHosts(const config::Config& cfg) {
  std::set<std::string> out;
  for (const char* h : {"localhost", "127.0.0.1", "::1"}) out.insert(Hostname(h));
  for (const std::string& h : cfg.AllowedHosts) {
    if (h.empty()) continue;
    // Entries get the same treatment as the request's host, so one written with capitals or a port
    // still matches, on whatever port the request names.
    out.insert(Hostname(h));
  }
  return out;
}

bool HostOK(const config::Config& cfg, std::string_view host) {
  if (host.empty()) return false;
  return AllowedHosts(cfg).contains(Hostname(host));
}

bool IsLoopback(std::string_view host) {
  const std::string h = Hostname(host);
  if (h == "localhost") return true;
  auto ip = ParseIP(h);
  if (!ip) return false;
  return ip->Unmap().IsLoopback();
}

Result<SplitURL> urlSplit(std::string_view url) {
  size_t start = 0;
  while (start < url.size() && static_cast<unsigned char>(url[start]) <= 32) ++start;
  std::string s;
  // Tabs and line ends are dropped anywhere in the text, so they cannot split a scheme or host
  // name.
  for (char c : url.substr(start)) {
    if (c != '\t' && c != '\r' && c != '\n') s.push_back(c);
  }
  SplitURL out;
  std::string_view rest = s;
  if (size_t colon = rest.find(':'); colon != std::string_view::npos && colon > 0) {
    bool ok = true;
    for (size_t i = 0; i < colon; ++i) ok = ok && SchemeChar(rest[i], i == 0);
    // When a character before the colon does not fit a scheme, the text is left whole and the
    // scheme stays empty.
    if (ok) {
      out.scheme = base::ToLowerASCII(rest.substr(0, colon));
      rest = rest.substr(colon + 1);
    }
  }
  // Without "//" there is no network location. The origin "null" ends here, has no hostname, and
  // is refused by OriginOK.
  if (!base::HasPrefix(rest, "//")) return out;
  rest = rest.substr(2);
  out.netloc = std::string(rest.substr(0, rest.find_first_of("/?#")));
  const bool lb = out.netloc.find('[') != std::string::npos;
  const bool rb = out.netloc.find(']') != std::string::npos;
  if (lb != rb) return Fail(InvalidURL());
  if (lb) {
    auto [host, port] = HostInfo(out.netloc);
    auto ip = ParseIP(host);
    if (!ip || !ip->Is6()) return Fail(InvalidURL());
  }
  return out;
}

std::optional<std::string> SplitURL::hostname() const {
  std::string h = base::ToLowerASCII(HostInfo(netloc).first);
  if (h.empty()) return std::nullopt;
  return h;
}

Result<uint16_t> SplitURL::port() const {
  std::string_view p = HostInfo(netloc).second;
  // 0 stands for no port given, which OriginOK replaces with the scheme's default.
  if (p.empty()) return uint16_t{0};
  uint32_t v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return Fail(InvalidURL());
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checking after each digit keeps v at 65535 or less before the next multiplication, so a long
    // run of digits cannot overflow it.
    if (v > 65535) return Fail(InvalidURL());
  }
  return static_cast<uint16_t>(v);
}

bool OriginOK(std::string_view origin, std::string_view host) {
  auto o = urlSplit(origin);
  if (!o) return false;
  // The slashes are needed: "app:8080" alone would be read as scheme "app" with no host.
  auto h = urlSplit("//" + std::string(host));
  if (!h) return false;
  auto oh = o->hostname();
  if (!oh) return false;
  auto op = o->port();
  auto hp = h->port();
  if (!op || !hp) return false;
  // The origin's scheme supplies the default for both sides. An https origin for app without a
  // port matches the host "app:443", as both come to 443, but not "app:8443".
  const uint16_t def = DefaultPort(o->scheme);
  const uint16_t a = *op ? *op : def;
  const uint16_t b = *hp ? *hp : def;
  return *oh == h->hostname().value_or("") && a == b;
}

}  // namespace orim::auth
