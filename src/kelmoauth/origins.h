// The maker's service origins this build talks to, and the checks every
// origin must pass before a request goes out.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/url/url.hpp>

#include "base/env.h"
#include "base/error.h"

namespace orim::kelmoauth {

struct Origins {
  std::string Issuer;     // authorization server; OAuth endpoints are Issuer + path
  std::string API;        // account API and LLM gateway; resource of API/LLM tokens
  std::string MCP;        // hosted MCP address with its path; resource of the MCP token
  std::string Dashboard;  // the owner's page for this agent's access
  bool Insecure = false;  // an override was taken: loopback http is allowed
};

// The built-in origins (buildinfo's list).
Origins BuiltinOrigins();
// The domain of the maker's account website, where the owner manages the
// devices signed in to the account (a placeholder beside the origins').
inline constexpr std::string_view kAccountSite = "orim.invalid";

// How this build treats the ORIM_AGENT_* overrides: a release build never
// reads them, an end-to-end build only when ORIM_AGENT_E2E is exactly "1",
// a test build always.
enum class OverridePolicy { kRelease, kEndToEnd, kTest };

// The policy this program was built with (chosen at build and link time).
OverridePolicy BuildPolicy();

// Whether the overrides are read under the policy.
bool OverridesAllowed(OverridePolicy policy, const base::LookupEnv& getenv);

// PinnedWith applies the policy; Pinned uses the build's own. A null reader
// gives the built-in origins.
Origins PinnedWith(OverridePolicy policy, const base::LookupEnv& getenv);
Origins Pinned(const base::LookupEnv& getenv = nullptr);

// CheckOrigin parses an origin and refuses anything but https (or, when
// allowed, http to a loopback host).
Result<boost::urls::url> CheckOrigin(std::string_view text, bool allow_loopback_http);

// The origin form used to compare redirect targets:
// scheme://lower-case-host:port with the scheme's default port filled in.
std::string OriginKey(const boost::urls::url_view& u);

}  // namespace orim::kelmoauth
