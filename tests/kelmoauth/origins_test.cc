// Case tables leave trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include "kelmoauth/client.h"
#include "kelmoauth/origins.h"

namespace orim::kelmoauth {
namespace {

// Checks how the service origins are chosen and vetted. One table with all four overrides goes
// through PinnedWith under the test, release and end-to-end policies, and the result is compared
// with BuiltinOrigins or with the loopback values. CheckOrigin's case table pins which URL texts
// pass, and Client::New must accept pinned origins but refuse ones edited by hand. Tests that need
// the ORIM_AGENT_E2E switch add it to a copy of the table.
const std::map<std::string, std::string> kOverrides = {
    {"ORIM_AGENT_KELMO_ISSUER", "http://127.0.0.1:9/"},
    {"ORIM_AGENT_GATEWAY_URL", "  http://127.0.0.1:8080//  "},
    {"ORIM_AGENT_KELMO_MCP_RESOURCE", "http://localhost:7/mcp"},
    {"ORIM_AGENT_KELMO_DASHBOARD_URL", "http://[::1]:6/keys/agent"},
};

TEST(Origins, BuiltinHaveTheRequiredForm) {
  Origins o = BuiltinOrigins();
  // rfind with position 0 can match only at index 0, so this is a prefix test.
  EXPECT_EQ(o.Issuer.rfind("https://", 0), 0u);
  EXPECT_EQ(o.API.rfind("https://", 0), 0u);
  EXPECT_TRUE(o.MCP.ends_with("/mcp"));
  EXPECT_TRUE(o.Dashboard.ends_with("/keys/agent"));
  EXPECT_FALSE(o.Insecure);
  EXPECT_TRUE(Client::New(std::nullopt, o).has_value());
}

TEST(Origins, ThisTestProgramIsATestBuild) {
  // The policy comes from test_build_policy.cc, linked into this program, so plain Pinned honours
  // the overrides here.
  EXPECT_EQ(BuildPolicy(), OverridePolicy::kTest);
  Origins o = Pinned(base::MapEnv(kOverrides));
  // The raw value has spaces around it and two trailing slashes; pinning must strip both.
  EXPECT_EQ(o.API, "http://127.0.0.1:8080");
  EXPECT_TRUE(o.Insecure);
}

TEST(Origins, ReleaseFormIgnoresOverrides) {
  auto env = kOverrides;
  // The switch is on, so the release policy must ignore that as well as the URLs.
  env["ORIM_AGENT_E2E"] = "1";
  Origins o = PinnedWith(OverridePolicy::kRelease, base::MapEnv(env));
  Origins b = BuiltinOrigins();
  EXPECT_EQ(o.Issuer, b.Issuer);
  EXPECT_EQ(o.API, b.API);
  EXPECT_EQ(o.MCP, b.MCP);
  EXPECT_EQ(o.Dashboard, b.Dashboard);
  EXPECT_FALSE(o.Insecure);
  // With a null environment even the test policy falls back to the built-in values.
  EXPECT_EQ(Pinned(nullptr).API, b.API);
}

TEST(Origins, EndToEndFormNeedsTheSwitchExactlyOne) {
  // Near misses of "1": trimming would let "1 " through, and parsing a number would let "01"
  // through.
  for (const char* v : {"", "true", "1 ", "01"}) {
    auto env = kOverrides;
    env["ORIM_AGENT_E2E"] = v;
    EXPECT_FALSE(PinnedWith(OverridePolicy::kEndToEnd, base::MapEnv(env)).Insecure) << v;
  }
  EXPECT_FALSE(PinnedWith(OverridePolicy::kEndToEnd, base::MapEnv(kOverrides)).Insecure);
  auto env = kOverrides;
  env["ORIM_AGENT_E2E"] = "1";
  Origins o = PinnedWith(OverridePolicy::kEndToEnd, base::MapEnv(env));
  EXPECT_TRUE(o.Insecure);
  EXPECT_EQ(o.Issuer, "http://127.0.0.1:9");
  EXPECT_EQ(o.API, "http://127.0.0.1:8080");
  EXPECT_EQ(o.MCP, "http://localhost:7/mcp");
}

TEST(Origins, LoopbackHTTPOnlyWithOverrides) {
  // A single override is enough to set Insecure.
  Origins o = PinnedWith(OverridePolicy::kTest, base::MapEnv({{"ORIM_AGENT_GATEWAY_URL", "http://127.0.0.1:8080/"}}));
  EXPECT_TRUE(o.Insecure);
  EXPECT_TRUE(Client::New(std::nullopt, o).has_value());
  // Insecure stays true here, yet it admits plain http for loopback hosts only.
  o.API = "http://example.com";
  auto c = Client::New(std::nullopt, o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().What(), "kelmoauth: the Orim origin \"http://example.com\" is not https");
}

TEST(Origins, CheckOriginCases) {
  // The two messages separate the causes: "is not https" is for a scheme that isn't allowed, "bad
  // Orim origin" for user info, a query, a fragment or a missing host. The loopback flag never
  // admits ftp, and "localhost" is matched by exact case.
  struct Case {
    const char* text;
    bool loopback;
    const char* err;  // nullptr: accepted
  } cases[] = {
      {"https://auth.example", false, nullptr},
      {"https://auth.example/base", false, nullptr},
      {"http://127.0.0.1:80", true, nullptr},
      {"http://127.5.6.7", true, nullptr},
      {"http://[::1]:9", true, nullptr},
      {"http://localhost:9", true, nullptr},
      {"http://LOCALHOST:9", true, "kelmoauth: the Orim origin \"http://LOCALHOST:9\" is not https"},
      {"http://127.0.0.1", false, "kelmoauth: the Orim origin \"http://127.0.0.1\" is not https"},
      {"ftp://x.example", true, "kelmoauth: the Orim origin \"ftp://x.example\" is not https"},
      {"https://u:p@x.example", false, "kelmoauth: bad Orim origin \"https://u:p@x.example\""},
      {"https://x.example?q=1", false, "kelmoauth: bad Orim origin \"https://x.example?q=1\""},
      {"https://x.example#f", false, "kelmoauth: bad Orim origin \"https://x.example#f\""},
      {"mailto:x@y", false, "kelmoauth: bad Orim origin \"mailto:x@y\""},
      {"/relative", false, "kelmoauth: bad Orim origin \"/relative\""},
  };
  for (const auto& c : cases) {
    auto r = CheckOrigin(c.text, c.loopback);
    if (c.err == nullptr) {
      EXPECT_TRUE(r) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().What(), c.err);
    }
  }
  Origins o = BuiltinOrigins();
  // MCP is vetted too, with an error that says "resource" instead of "origin".
  o.MCP = "not a url";
  auto c = Client::New(std::nullopt, o);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().What(), "kelmoauth: bad Orim resource \"not a url\"");
}

}  // namespace
}  // namespace orim::kelmoauth
