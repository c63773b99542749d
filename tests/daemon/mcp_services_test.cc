// The MCP server over the daemon's connector services: add_connector
// through the real connector service, and /token through the connectors'
// OAuth client against the local authorization server, with the server's
// and the client's clocks moved together.
#include "daemon/mcp_services.h"
#include "fakes/clocks.h"

#include <gtest/gtest.h>

#include <atomic>

#include "fakes/authserver/as_fake.h"
#include "core/core.h"
#include "mcpserver/harness.h"
#include "registry/registry_fixture.h"

namespace orim::daemon {
namespace {

using connectors::testing::AuthServer;
using mcpserver::testing::FakeCore;
using mcpserver::testing::Fixture;
using mcpserver::testing::kSecret;

// The scripted core's runs, with the settings and stored sign-ins read
// through the real core.
class StoredCore : public FakeCore {
 public:
  explicit StoredCore(std::shared_ptr<mcpserver::CoreAPI> real) : real_(std::move(real)) {}
  Result<json::Value> Setting(const base::Context& ctx, const std::string& key) override {
    return real_->Setting(ctx, key);
  }
  Result<std::optional<std::string>> OAuthURL(const base::Context& ctx, const std::string& name) override {
    return real_->OAuthURL(ctx, name);
  }

 private:
  std::shared_ptr<mcpserver::CoreAPI> real_;
};

class MCPServices : public registry::testing::RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    config::Config cfg;
    cfg.DataDir = dir_.path();
    core_ = core::New(cfg, st_.get(), reg_.get(), nullptr);
    svc_ = connectors::New(cfg, st_.get(), reg_.get(), nullptr,
                           {.Clocks = &clock_,
                            .Logf = [this](std::string_view l) { Log(l); },
                            .AllowInsecureLoopback = true});

    fake_ = std::make_shared<StoredCore>(mcpserver::FromCore({core_->Env(), core_->Tasks(), core_->Chats()}));
    fake_->AddRun(std::string(kSecret), mcpserver::testing::MainChat(1));
    fake_->AddRun("other-run", mcpserver::testing::MainChat(8));
    mcpserver::Options o;
    o.Core = fake_;
    o.Connectors = ConnectorsOf(svc_);
    o.OAuth = TokensOf(svc_->OAuth);
    o.Clocks = &clock_;
    o.Logf = [this](std::string_view l) { Log(l); };
    srv_ = mcpserver::New(o);
  }
  void TearDown() override {
    srv_.reset();
    svc_.reset();
    core_.reset();
    RegistryTest::TearDown();
  }
  void Log(std::string_view l) {
    std::lock_guard g(log_mu_);
    log_.emplace_back(l);
  }
  httpd::InProcessResponse Serve(httpd::InProcessRequest r) {
    return httpd::ServeInProcess(srv_->Handler(), std::move(r));
  }
  std::pair<std::string, bool> Tool(const std::string& name, const std::string& args) {
    return Fixture::ToolOn(srv_->Handler(), name, args);
  }
  // /token for the connector "r" as the run of the secret, naming the
  // signed-in URL.
  std::string Headers(const std::string& secret) {
    httpd::InProcessRequest r;
    r.method = "GET";
    r.target = "/token?server=r&url=" + as_.MCP();
    r.headers.Set("Host", "127.0.0.1:1");
    r.headers.Set("X-Orim-Agent-Task", secret);
    return Serve(std::move(r)).body;
  }
  // Start, authorize, complete: the connector "r" signed in.
  void SignIn() {
    auto entry = svc_->OAuth->entry(ctx_, "r");
    ASSERT_TRUE(entry && *entry);
    const std::string redirect = "http://127.0.0.1:8790/api/connectors/oauth/callback";
    auto s = svc_->OAuth->Start(ctx_, "r", **entry, redirect, "native", 7);
    ASSERT_TRUE(s) << s.error().What();
    auto back = connectors::OAuth::ParseRedirect(json::Value(as_.Authorize(s->AuthorizeURL)));
    ASSERT_TRUE(back);
    auto name = svc_->OAuth->Complete(ctx_, 7, back->Answer, "r", back->Address);
    ASSERT_TRUE(name) << name.error().What();
  }

  AuthServer as_;
  std::unique_ptr<core::Core> core_;
  std::shared_ptr<connectors::Service> svc_;
  std::shared_ptr<StoredCore> fake_;
  std::unique_ptr<mcpserver::Server> srv_;
  fakes::ManualClocks clock_{2'000'000};
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(MCPServices, AddConnectorThroughTheService) {
  // The service's field error is shown to the agent, nothing is stored.
  EXPECT_EQ(Tool("add_connector", R"({"name":"agent","command":"npx"})"),
            std::make_pair(std::string("Error executing tool add_connector: name: reserved for the built-in server"),
                           true));
  EXPECT_TRUE(fake_->notices.empty());
  auto [text, failed] = Tool("add_connector", R"({"name":"gh","url":"https://example.org/mcp","sign_in":true})");
  EXPECT_FALSE(failed) << text;
  auto servers = reg_->Value(ctx_, "mcp.servers");
  ASSERT_TRUE(servers);
  EXPECT_EQ(registry::testing::Text(servers->Val("gh")),
            R"({"auth":"oauth","enabled":false,"type":"http","url":"https://example.org/mcp"})");
  ASSERT_EQ(fake_->notices.size(), 1u);
}

TEST_F(MCPServices, RepeatedTokenAsksForceOneRefresh) {
  Apply(R"({"mcp.servers":{"r":{"type":"http","url":")" + as_.MCP() + R"(","auth":"oauth"}}})");
  SignIn();
  ASSERT_EQ(as_.Count("POST /token"), 1u);  // the code exchange
  const double t0 = clock_.UnixSeconds();
  struct Step {
    double at;           // seconds after the sign-in
    std::string secret;  // the asking run
    std::string token;   // the access token handed out
    size_t grants;       // refresh grants the server has seen by then
  };
  const std::vector<Step> steps = {
      {0, std::string(kSecret), "access-1", 0},  // a fresh token, nothing sent
      {10, std::string(kSecret), "access-2", 1},  // asked again within 30 s: refreshed
      {12, "other-run", "access-2", 1},           // another run never forces
      {41, std::string(kSecret), "access-2", 1},  // 31 s after the last ask: not forced
      {61, std::string(kSecret), "access-3", 2},  // within 30 s again, the last refresh 51 s back
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.at);
    clock_.SetUnix(t0 + s.at);
    EXPECT_EQ(Headers(s.secret), R"({"headers":{"Authorization":"Bearer )" + s.token + R"("}})");
    size_t grants = 0;
    for (const auto& r : as_.TokenRequests()) grants += r.body.starts_with("grant_type=refresh_token&") ? 1 : 0;
    EXPECT_EQ(grants, s.grants);
  }
  const auto logs = [&] {
    std::lock_guard g(log_mu_);
    return log_;
  }();
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "token for connector r issued to task 1 (forced refresh)"), 2);

  // No token, refresh token or code in a log line or in the database
  // files, the write-ahead log included.
  ASSERT_TRUE(st_->Close());
  const std::string all = connectors::testing::DatabaseBytes(path_);
  ASSERT_NE(all.find("gAAAAA"), std::string::npos);  // the encrypted sign-in is there
  for (const std::string secret : {"access-1", "access-2", "access-3", "refresh-1", "refresh-2", "refresh-3",
                                   "code-1"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    for (const auto& l : logs) EXPECT_EQ(l.find(secret), std::string::npos) << l;
  }
  st_.reset();
}

}  // namespace
}  // namespace orim::daemon
