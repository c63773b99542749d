/*
 * Settles which service origins the program talks to and vets origin URLs. The built-in list is
 * the base, and environment overrides replace single entries only when the build's policy lets
 * them be read. CheckOrigin and OriginKey work on any URL text or view and share no state with the
 * pinning, so an override is stored here without being checked.
 */
#include "kelmoauth/origins.h"

#include <array>

#include <boost/url/parse.hpp>

#include "base/strings.h"
#include "buildinfo/origins.h"
#include "netproxy/ip.h"

namespace orim::kelmoauth {

namespace urls = boost::urls;

Origins BuiltinOrigins() {
  const buildinfo::ServiceOrigins& b = buildinfo::Origins();
  Origins o;
  o.Issuer = b.Issuer;
  o.API = b.API;
  o.MCP = b.MCP;
  o.Dashboard = b.Dashboard;
  return o;
}

bool OverridesAllowed(OverridePolicy policy, const base::LookupEnv& getenv) {
  switch (policy) {
    case OverridePolicy::kTest:
      return true;
    case OverridePolicy::kEndToEnd: {
      // With no reader the switch cannot be seen, so the answer is no.
      if (!getenv) return false;
      auto v = getenv("ORIM_AGENT_E2E");
      return v && *v == "1";
    }
    case OverridePolicy::kRelease:
      break;
  }
  return false;
}

Origins PinnedWith(OverridePolicy policy, const base::LookupEnv& getenv) {
  Origins o = BuiltinOrigins();
  if (!getenv || !OverridesAllowed(policy, getenv)) return o;
  const std::array<std::pair<const char*, std::string*>, 4> vars{{
      {"ORIM_AGENT_KELMO_ISSUER", &o.Issuer},
      {"ORIM_AGENT_GATEWAY_URL", &o.API},
      {"ORIM_AGENT_KELMO_MCP_RESOURCE", &o.MCP},
      {"ORIM_AGENT_KELMO_DASHBOARD_URL", &o.Dashboard},
  }};
  for (const auto& [name, field] : vars) {
    auto v = getenv(name);
    if (!v) continue;
    // A blank value counts as unset and leaves both the built-in origin and Insecure as they were.
    // Trailing slashes go because endpoint paths are appended to the origin.
    std::string t(base::TrimSpace(*v));
    if (t.empty()) continue;
    while (!t.empty() && t.back() == '/') t.pop_back();
    *field = t;
    // One override sets the flag for the whole set, even if its value is https.
    o.Insecure = true;
  }
  return o;
}

Origins Pinned(const base::LookupEnv& getenv) { return PinnedWith(BuildPolicy(), getenv); }

namespace {

bool LoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  std::string h(host);
  // The URL's host keeps the brackets of an IPv6 literal, so "[::1]" is parsed as "::1".
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  auto ip = netproxy::IP::Parse(h);
  return ip && ip->IsLoopback();
}

}  // namespace

Result<urls::url> CheckOrigin(std::string_view text, bool allow_loopback_http) {
  auto bad = [&] { return Errorf("kelmoauth: bad Orim origin {}", base::Quote(text)); };
  auto r = urls::parse_absolute_uri(text);
  if (!r) return bad();
  urls::url u(*r);
  // A path is let through, since the MCP origin carries one.
  if (!u.has_authority() || u.encoded_host().empty() || u.has_userinfo() || u.has_query() ||
      u.has_fragment()) {
    return bad();
  }
  const std::string scheme = base::ToLowerASCII(u.scheme());
  if (scheme == "https") return u;
  if (scheme == "http" && allow_loopback_http && LoopbackHost(u.encoded_host())) return u;
  return Errorf("kelmoauth: the Orim origin {} is not https", base::Quote(text));
}

std::string OriginKey(const urls::url_view& u) {
  const std::string scheme = base::ToLowerASCII(u.scheme());
  std::string port(u.port());
  // With the default filled in, an https URL with no port and one with port 443 give the same key.
  // Another scheme without a port ends in a bare colon.
  if (port.empty()) port = scheme == "https" ? "443" : scheme == "http" ? "80" : "";
  return scheme + "://" + base::ToLowerASCII(u.encoded_host()) + ":" + port;
}

}  // namespace orim::kelmoauth
