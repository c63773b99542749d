/*
 * Runs the server under test as a child process on a throwaway folder and gives tests three ways
 * to reach it: HTTP on a TCP port, HTTP on the operator socket and an event websocket. SetUp
 * starts the fakes, seeds the settings into the store and then starts the server; TearDown takes
 * these down in reverse. StartServer fills instance_, where API and Ops find their port and
 * socket, so calls belong after it and follow the new server after a restart. EventFeed collects
 * frames on its own thread and shares them with the test under mu_.
 */
#include "e2e_fixture.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/strings.h"
#include "base/thread.h"
#include "fakes/poll.h"
#include "mcpsock/mcpsock.h"
#include "registry/registry.h"
#include "store/store.h"

namespace orim::e2e {

namespace fs = std::filesystem;

json::Value Answer::JSON() const {
  // A body that does not parse gives a default Value, not a failure, so a check on a missing field
  // should print the raw body, as SignIn does.
  auto v = json::ParseJSON(body);
  return v ? *v : json::Value();
}

// ---- the event websocket

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// ioc comes first because ws is built on it and must be destroyed before it.
struct EventFeed::Conn {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::flat_buffer buf;
};

EventFeed::EventFeed(int port) : conn_(std::make_unique<Conn>()) {
  beast::error_code ec;
  beast::get_lowest_layer(conn_->ws).connect(
      asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)), ec);
  if (ec) return;
  conn_->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  websocket::response_type res;
  conn_->ws.handshake(res, "127.0.0.1", "/ws", ec);
  // Taken before the error check, so a handshake the server refuses still reports its HTTP status.
  // It stays 0 when the connection itself failed.
  status_ = res.result_int();
  if (ec) return;
  // The first read must be queued before the thread starts: run() returns at once when the context
  // has no work.
  Read();
  reader_ = std::thread([this] { base::Guarded("event feed", nullptr, [this] { conn_->ioc.run(); }); });
}

// One read at a time, the next queued from the last one's completion, until
// the socket ends; the reader thread's run ends with the last read.
void EventFeed::Read() {
  conn_->ws.async_read(conn_->buf, [this](beast::error_code ec, size_t) {
    {
      std::lock_guard lock(mu_);
      if (ec) {
        ended_ = true;
      } else {
        frames_.push_back(beast::buffers_to_string(conn_->buf.data()));
        // Without this the next read would append to the old bytes, and frames would run together.
        conn_->buf.consume(conn_->buf.size());
      }
    }
    cv_.notify_all();
    if (!ec) Read();
  });
}

void EventFeed::Close() {
  // Not joinable when the socket never opened or Close already ran, so the destructor may follow
  // an explicit Close.
  if (!reader_.joinable()) return;
  // Posted because the stream may only be touched from the reader thread while it runs. If the
  // server has already ended the socket, run() has returned, the handler is never executed and
  // join returns at once.
  asio::post(conn_->ioc, [this] { conn_->ws.async_close(websocket::close_code::normal, [](beast::error_code) {}); });
  reader_.join();
}

EventFeed::~EventFeed() { Close(); }

std::vector<std::string> EventFeed::Frames() {
  std::lock_guard lock(mu_);
  return frames_;
}

std::optional<size_t> EventFeed::WaitFor(const std::function<bool(const json::Value&)>& pred, size_t from,
                                         std::chrono::seconds limit) {
  // pred runs with mu_ held, so it must not call Frames or WaitFor on the same feed.
  std::unique_lock lock(mu_);
  std::optional<size_t> found;
  auto seen = [&] {
    for (size_t i = from; i < frames_.size(); ++i) {
      auto v = json::ParseJSON(frames_[i]);
      if (v && pred(*v)) {
        found = i;
        return true;
      }
    }
    // Frames already rejected are not parsed again: with three that do not match, from becomes 3
    // and the next wake starts at index 3. ended_ counts only after this scan, so a match that
    // came just before the end is still found.
    from = frames_.size();
    return ended_;
  };
  cv_.wait_for(lock, limit, seen);
  return found;
}

// ---- fixture

void E2ETest::SetUp() {
  engine_ = testing::SharedRealEngine();
  // A missing engine skips the test unless the run requires one. TearDown still runs after either
  // exit, which is why it checks server_ and dir_.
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
  // script_ is handed over here, so a derived fixture must set it in its constructor; extra_env_
  // is read later, at each StartServer.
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
  // The server goes first since it talks to both fakes, then the gateway, which forwards to
  // kelmo_. server_ is null if a test has already stopped it.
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
      // No release checks from a test server.
      "ORIM_AGENT_AUTO_UPDATE=off",
      "ORIM_AGENT_E2E=1",
      "ORIM_AGENT_KELMO_ISSUER=" + kelmo_->URL(),
      "ORIM_AGENT_GATEWAY_URL=" + gateway_->URL(),
      "ORIM_AGENT_KELMO_MCP_RESOURCE=" + kelmo_->URL() + "/mcp",
      "ORIM_AGENT_KELMO_DASHBOARD_URL=" + kelmo_->URL() + "/keys/agent",
  };
  env.insert(env.end(), extra_env_.begin(), extra_env_.end());
  // Port 0 lets the system pick free ports; the real ones are read back from the instance record
  // once the server reports that it serves.
  server_ = std::make_unique<fakes::LineProc>(
      std::vector<std::string>{std::string(ORIM_BINARY_DIR) + "/tests/e2e/orim-agent-e2e", "serve", "--data-dir", data_,
                               "--api-port", "0", "--mcp-port", "0"},
      env);
  ASSERT_TRUE(server_->WaitFor(" serving ")) << ::testing::PrintToString(server_->Lines());
  ASSERT_TRUE(daemon::ReadInstance(data_, instance_));
}

void E2ETest::StopServer() {
  server_->Signal(SIGTERM);
  // A non-fatal check, so server_ is released even after a bad exit.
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
    // Each entry needs a colon: "X-A: b" splits at 3 into the name "X-A" and the trimmed value
    // "b".
    auto colon = h.find(':');
    outbound::HeaderSet(req.Header, h.substr(0, colon), std::string(base::TrimSpace(h.substr(colon + 1))));
  }
  auto [ctx, cancel] = base::Context().WithTimeout(fakes::Scaled(std::chrono::seconds(60)));
  auto r = t.RoundTrip(ctx, req, 16 << 20);
  cancel();
  Answer a;
  if (!r) {
    // A transport error fails the test without stopping it, and the caller gets status 0.
    ADD_FAILURE() << method << " " << path << ": " << r.error().What();
    return a;
  }
  a.status = r->StatusCode;
  a.body = r->Body;
  // A header with several values becomes one pair per value, under the same name.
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

// Each step needs the one before: start yields the address, Approve turns it into a redirect
// location, and the text made from that is pasted and confirmed. A failed ASSERT leaves only this
// method, so the calling test goes on.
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
