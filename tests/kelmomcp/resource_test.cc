/*
 * Tests the two decisions that can keep the relay off: whether a resource address is the pinned
 * one, and whether the setting is on. CheckResource judges a single address, and Resource applies
 * the same rule to the configured address and explains a refusal in terms of the setting.
 * EnabledFrom reads the switch from plain values, while Enabled reads it through a registry over a
 * real store.
 */
#include <gtest/gtest.h>

#include "kelmoauth/origins.h"
#include "kelmomcp/kelmomcp.h"
#include "registry/registry.h"
#include "store/store_fixture.h"

namespace orim::kelmomcp {
namespace {

const std::string kPinned = kelmoauth::BuiltinOrigins().MCP;
constexpr std::string_view kResourceMsg = "kelmo mcp: the resource must be the pinned Orim MCP resource";

TEST(CheckResource, Table) {
  // The table is written around this address, so the test stops here if the build pins another
  // one.
  ASSERT_EQ(kPinned, "https://mcp.orim.invalid/mcp");
  // Letter case, even in the path, and slashes at the end are ignored. Anything else that differs
  // is refused: the scheme, user info, a query even when it is a bare "?", a fragment, another
  // path or another host.
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {kPinned, true},
      {"HTTPS://MCP.ORIM.INVALID/MCP/", true},
      {"https://mcp.orim.invalid/mcp//", true},
      {"http://mcp.orim.invalid/mcp", false},
      {"https://ann:pw@mcp.orim.invalid/mcp", false},
      {"https://ann@mcp.orim.invalid/mcp", false},
      {"https://mcp.orim.invalid/mcp?x=1", false},
      {"https://mcp.orim.invalid/mcp?", false},
      {"https://mcp.orim.invalid/mcp#frag", false},
      {"https://mcp.orim.invalid/other", false},
      {"https://mcp.orim.invalid", false},
      {"https://evil.test/mcp", false},
      {"https:mcp.orim.invalid/mcp", false},
      {"mailto:mcp@orim.invalid", false},
      {"", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    auto r = CheckResource(c.url);
    EXPECT_EQ(r.has_value(), c.ok) << c.url;
    if (!r) {
      EXPECT_EQ(r.error().What(), kResourceMsg) << c.url;
      // Callers can tell this refusal by its kind without comparing the text.
      EXPECT_TRUE(Is(r.error(), kErrResource));
    }
  }
}

TEST(Resource, ConfiguredURL) {
  struct Case {
    std::string configured;
    bool ok;
  } cases[] = {
      {"", true},
      {kPinned, true},
      {"HTTPS://Mcp.Orim.Invalid/Mcp/", true},
      {"https://mcp.orim.invalid/mcp/other", false},
      {"https://127.0.0.1:9/mcp", false},
      {"http://mcp.orim.invalid/mcp", false},
  };
  for (const auto& c : cases) {
    config::Config cfg;
    cfg.KelmoMCPURL = c.configured;
    auto r = Resource(&cfg);
    ASSERT_EQ(r.has_value(), c.ok) << c.configured;
    if (r) {
      EXPECT_EQ(*r, kPinned);
    } else {
      EXPECT_EQ(r.error().What(), std::string(kResourceMsg) +
                                      " (kelmo_mcp_url: remove it; the build pins https://mcp.orim.invalid/mcp)");
      EXPECT_TRUE(Is(r.error(), kErrResource));
    }
  }
  auto r = Resource(nullptr);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, kPinned);
}

TEST(Enabled, FromValues) {
  auto obj = [](std::string_view text) -> Result<json::Obj> {
    auto v = json::ParseJSON(text);
    EXPECT_TRUE(v && v->IsObj()) << text;
    return *v->IfObj();
  };
  // Nothing but the JSON value true switches it on. The string "true", the number 1, null and a
  // missing key all count as off.
  struct Case {
    std::string values;
    bool want;
  } cases[] = {
      {R"({"tools.kelmo_mcp.enabled":true})", true},
      {R"({"tools.kelmo_mcp.enabled":false})", false},
      {R"({})", false},
      {R"({"tools.kelmo_mcp.enabled":null})", false},
      {R"({"tools.kelmo_mcp.enabled":"true"})", false},
      {R"({"tools.kelmo_mcp.enabled":1})", false},
      {R"({"tools.kelmo_mcp.enabled":{}})", false},
  };
  for (const auto& c : cases) EXPECT_EQ(EnabledFrom(obj(c.values)), c.want) << c.values;
  // When the settings cannot be read, or there is no registry, the answer is off rather than an
  // error.
  EXPECT_FALSE(EnabledFrom(Result<json::Obj>(Errorf("store is closed"))));
  EXPECT_FALSE(Enabled(base::Context(), nullptr));
}

class EnabledRegistry : public store::testing::StoreTest {};

TEST_F(EnabledRegistry, ReadsTheSetting) {
  config::Config cfg;
  cfg.DataDir = dir_.path();
  cfg.KeyFile = dir_.File("secret.key");
  auto reg = registry::New(cfg, st_.get());
  base::Context ctx;
  // The default comes from the registry. EnabledFrom itself treats a missing key as off, as the
  // empty object in the table above shows.
  EXPECT_TRUE(Enabled(ctx, reg.get()));  // on by default
  auto off = json::ParseJSON(R"({"tools.kelmo_mcp.enabled":false})");
  ASSERT_TRUE(reg->Update(ctx, *off->IfObj()));
  EXPECT_FALSE(Enabled(ctx, reg.get()));
}

}  // namespace
}  // namespace orim::kelmomcp
