// The relay made the way the daemon makes it: the registry's on-switch,
// the live proxy function over the registry, a key function, and the
// pinned resource (or the configured one when that is refused).
#include "kelmomcp/relay_fixture.h"
#include "registry/registry.h"
#include "store/store_fixture.h"

namespace orim::kelmomcp::testing {
namespace {

class DaemonWiring : public store::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    cfg_.DataDir = dir_.path();
    cfg_.KeyFile = dir_.File("secret.key");
    reg_ = registry::New(cfg_, st_.get());
  }

  // A refused resource does not stop the relay from being made. The refusal is logged and the
  // configured address is used as it is, so that the relay's own check refuses each request with a
  // JSON-RPC answer the agent can read.
  std::shared_ptr<Relay> Build(const config::Config& cfg) {
    auto resource = Resource(&cfg);
    std::string url;
    if (resource) {
      url = *resource;
    } else {
      Log(resource.error().What() + ": Orim MCP stays off");
      url = cfg.KelmoMCPURL;
    }
    // The switch and the proxy reader hold this plain pointer, and the log function holds this
    // fixture, so the relay must not outlive either. The tests keep it in a local variable, which
    // is gone before the fixture is torn down.
    registry::Registry* reg = reg_.get();
    return NewRelay(
        url,
        std::make_shared<KeyFunc>([](const base::Context&) { return std::optional<std::string>(kToken); }),
        [](const std::string& s) { return s == kSecret; },
        [reg](const base::Context& ctx) { return Enabled(ctx, reg); }, nullptr,
        netproxy::Live(std::make_shared<registry::ProxyReader>(reg)), [this](std::string_view l) { Log(std::string(l)); });
  }

  // Points a relay built for the pinned address at the stand-in.
  void UseStandIn(Relay& r) {
    r.o.Resource = up_.URL();
    r.o.Client->TLS = outbound::TLSConfig{.CAFile = up_.CAFile(), .CAPem = ""};
    r.checkResource = [url = up_.URL()](std::string_view u) -> Result<void> {
      if (u == url) return Ok();
      return Error(kErrResource, kErrResource.name);
    };
  }

  // Sends a request with the valid task secret straight into the relay's handler and returns the
  // finished answer.
  httpd::InProcessResponse Post(Relay& r, std::string body) {
    httpd::InProcessRequest req;
    req.method = "POST";
    req.target = "/mcp/kelmo";
    req.headers.Set("X-Orim-Agent-Task", kSecret);
    req.headers.Set("Content-Type", "application/json");
    req.body = std::move(body);
    return httpd::ServeInProcess(r.Handler(), std::move(req));
  }

  // The assertions end just this helper on a failure, not the calling test.
  void Set(std::string_view changes) {
    auto v = json::ParseJSON(changes);
    ASSERT_TRUE(v && v->IsObj());
    auto r = reg_->Update(ctx_, *v->IfObj());
    ASSERT_TRUE(r) << r.error().What();
  }

  // The relay calls this from whatever thread serves the request, so the list is guarded; Logs
  // returns a copy for the same reason.
  void Log(std::string line) {
    std::lock_guard lock(mu_);
    logs_.push_back(std::move(line));
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(mu_);
    return logs_;
  }

  Upstream up_;
  config::Config cfg_;
  std::unique_ptr<registry::Registry> reg_;
  std::mutex mu_;
  std::vector<std::string> logs_;
};

// One relay is kept for the whole test while the settings change under it. The answers must follow
// at once, so nothing read from the registry may be kept from one request to the next.
TEST_F(DaemonWiring, SettingsApplyToTheNextRequest) {
  auto relay = Build(cfg_);
  // Checked before UseStandIn replaces the address, since afterwards the result of Build can no
  // longer be seen.
  EXPECT_EQ(relay->o.Resource, "https://mcp.orim.invalid/mcp");
  UseStandIn(*relay);
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})";

  auto a = Post(*relay, call);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"jsonrpc":"2.0","id":1,"result":{}})");
  EXPECT_EQ(a.headers.Get("Mcp-Session-Id"), "session-1");
  auto st = relay->Status(ctx_);
  EXPECT_TRUE(st.enabled);
  EXPECT_EQ(st.available, "ok");

  Set(R"({"tools.kelmo_mcp.enabled":false})");
  EXPECT_EQ(Post(*relay, call).body,
            R"({"jsonrpc":"2.0","id":1,"error":{"code":-32001,"message":"Orim MCP is turned off on Orim AI's Connectors page.","data":{"reason":"off"}}})");
  EXPECT_FALSE(relay->Status(ctx_).enabled);
  Set(R"({"tools.kelmo_mcp.enabled":true})");

  // The live proxy setting is read for every request; a loopback address
  // (the stand-in's) never goes through the proxy.
  Set(R"({"network.proxy":"http://127.0.0.1:9","network.no_proxy":"example.invalid"})");
  const size_t before = up_.Requests().size();
  EXPECT_EQ(Post(*relay, call).status, 200);
  EXPECT_EQ(up_.Requests().size(), before + 1);
  EXPECT_TRUE(Logs().empty());
}

TEST_F(DaemonWiring, AConfiguredURLThatIsNotPinnedKeepsItOff) {
  config::Config cfg = cfg_;
  cfg.KelmoMCPURL = up_.URL();
  auto relay = Build(cfg);
  EXPECT_EQ(relay->o.Resource, up_.URL());
  relay->o.Client->TLS = outbound::TLSConfig{.CAFile = up_.CAFile(), .CAPem = ""};
  auto a = Post(*relay, R"({"jsonrpc":"2.0","id":"a","method":"tools/list"})");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body,
            R"({"jsonrpc":"2.0","id":"a","error":{"code":-32001,"message":"Orim MCP is misconfigured on this Orim AI (kelmo_mcp_url).","data":{"reason":"misconfigured"}}})");
  EXPECT_TRUE(up_.Requests().empty());
  auto logs = Logs();
  // The first line comes from Build when it makes the relay, with the hint about the setting; the
  // second comes from the relay's own check when the request arrives.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0],
            "kelmo mcp: the resource must be the pinned Orim MCP resource (kelmo_mcp_url: remove it; the build pins "
            "https://mcp.orim.invalid/mcp): Orim MCP stays off");
  EXPECT_EQ(logs[1], "kelmo mcp: kelmo mcp: the resource must be the pinned Orim MCP resource");
}

}  // namespace
}  // namespace orim::kelmomcp::testing
