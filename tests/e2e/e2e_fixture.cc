#include "e2e_fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "base/strings.h"
#include "mcpsock/mcpsock.h"
#include "registry/registry.h"
#include "store/store.h"

namespace orim::e2e {

namespace fs = std::filesystem;

json::Value Answer::JSON() const {
  auto v = json::ParseJSON(body);
  return v ? *v : json::Value();
}

// ---- fixture

void E2ETest::SetUp() {
  engine_ = testing::FindRealEngine();
  if (!engine_.skip.empty()) {
    if (testing::RealEngineRequired()) FAIL() << engine_.skip;
    GTEST_SKIP() << engine_.skip;
  }
  char tmpl[] = "/tmp/orim-e2e-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  data_ = dir_ + "/data";
  fs::create_directories(dir_ + "/tmp");
  kelmo_ = std::make_unique<fakes::FakeKelmo>();
  gateway_ = std::make_unique<testing::FakeGateway>(dir_, script_, kelmo_->URL());
  ASSERT_TRUE(gateway_->Ok());

  // The engine's settings, seeded before the start: no telemetry and no
  // other traffic, no retries, a private temporary folder.
  {
    config::Config cfg;
    cfg.DataDir = data_;
    cfg.KeyFile = data_ + "/secret.key";
    fs::create_directories(data_);
    ::chmod(data_.c_str(), 0700);
    auto st = store::Store::Open(base::Context(), data_ + "/orim-agent.db");
    ASSERT_TRUE(st) << st.error().What();
    auto reg = registry::New(cfg, st->get());
    auto up = reg->Update(base::Context(), json::Obj{{"claude.extra_env",
                                                      json::Obj{{"DISABLE_TELEMETRY", "1"},
                                                                {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1"},
                                                                {"CLAUDE_CODE_MAX_RETRIES", "0"},
                                                                {"ENABLE_TOOL_SEARCH", "false"},
                                                                {"TMPDIR", dir_ + "/tmp"}}}});
    ASSERT_TRUE(up) << up.error().What();
    (void)(*st)->Close(base::Context());
  }
  StartServer();
}

void E2ETest::TearDown() {
  if (server_) StopServer();
  gateway_.reset();
  kelmo_.reset();
  if (!dir_.empty()) fs::remove_all(dir_);
}

void E2ETest::StartServer() {
  std::vector<std::string> env = {
      "PATH=/usr/local/bin:/usr/bin:/bin",
      "HOME=" + dir_ + "/home",
      "TMPDIR=" + dir_ + "/tmp",
      "ORIM_AGENT_CONFIG=" + dir_ + "/none.toml",
      "ORIM_AGENT_KEY_FILE=" + data_ + "/secret.key",
      "ORIM_AGENT_CLAUDE_BIN=" + engine_.path,
      "ORIM_AGENT_SKIP_ENGINE=1",
      "ORIM_AGENT_SKIP_BUNDLE=1",
      "ORIM_AGENT_ALLOW_NONROOT=1",
      "ORIM_AGENT_E2E=1",
      "ORIM_AGENT_KELMO_ISSUER=" + kelmo_->URL(),
      "ORIM_AGENT_GATEWAY_URL=" + gateway_->URL(),
      "ORIM_AGENT_KELMO_MCP_RESOURCE=" + kelmo_->URL() + "/mcp",
      "ORIM_AGENT_KELMO_DASHBOARD_URL=" + kelmo_->URL() + "/keys/agent",
  };
  server_ = std::make_unique<fakes::LineProc>(
      std::vector<std::string>{std::string(ORIM_BINARY_DIR) + "/tests/e2e/orim-agent-e2e", "serve", "--data-dir", data_,
                               "--api-port", "0", "--mcp-port", "0"},
      env);
  ASSERT_TRUE(server_->WaitFor(" serving ")) << ::testing::PrintToString(server_->Lines());
  ASSERT_TRUE(daemon::ReadInstance(data_, instance_));
}

void E2ETest::StopServer() {
  server_->Signal(SIGTERM);
  EXPECT_EQ(server_->Wait(), 0) << ::testing::PrintToString(server_->Lines());
  server_.reset();
}

namespace {

Answer Send(const mcpsock::Transport& t, const std::string& base, const std::string& method, const std::string& path,
            const std::string& body, const std::vector<std::string>& headers) {
  outbound::Request req;
  req.Method = method;
  req.URL = base + path;
  req.Body = body;
  if (!body.empty()) outbound::HeaderSet(req.Header, "Content-Type", "application/json");
  for (const auto& h : headers) {
    auto colon = h.find(':');
    outbound::HeaderSet(req.Header, h.substr(0, colon), std::string(base::TrimSpace(h.substr(colon + 1))));
  }
  auto [ctx, cancel] = base::Context().WithTimeout(std::chrono::seconds(60));
  auto r = t.RoundTrip(ctx, req, 16 << 20);
  cancel();
  Answer a;
  if (!r) {
    ADD_FAILURE() << method << " " << path << ": " << r.error().What();
    return a;
  }
  a.status = r->StatusCode;
  a.body = r->Body;
  for (const auto& [k, vs] : r->Header) {
    for (const auto& v : vs) a.headers.emplace_back(k, v);
  }
  return a;
}

}  // namespace

Answer E2ETest::API(const std::string& method, const std::string& path, const std::string& body,
                    const std::vector<std::string>& headers) {
  mcpsock::Transport t("");
  return Send(t, "http://127.0.0.1:" + std::to_string(instance_.APIPort), method, path, body, headers);
}

Answer E2ETest::Ops(const std::string& method, const std::string& path, const std::string& body) {
  mcpsock::Transport t(instance_.OpsSocket);
  return Send(t, "http://127.0.0.1", method, path, body, {});
}

void E2ETest::SignIn() {
  Answer start = Ops("POST", "/kelmo/signin/start");
  ASSERT_EQ(start.status, 200) << start.body;
  const std::string authorize(start.JSON()["authorize_url"].Str());
  ASSERT_FALSE(authorize.empty()) << start.body;
  const std::string location = kelmo_->Approve(authorize);
  ASSERT_FALSE(location.empty());
  json::Value paste_body = json::Obj{{"code", kelmo_->PasteText(location)}};
  Answer paste = Ops("POST", "/kelmo/signin/paste", *paste_body.MarshalJSON());
  ASSERT_EQ(paste.status, 200) << paste.body;
  Answer confirm = Ops("POST", "/kelmo/signin/confirm", R"({"accept":true})");
  ASSERT_EQ(confirm.status, 200) << confirm.body;
  EXPECT_EQ(confirm.JSON()["state"].Str(), "done") << confirm.body;
}

}  // namespace orim::e2e
