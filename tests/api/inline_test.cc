// Which API requests are answered on the listener's I/O thread (Blocks),
// that a request held in a slow handler never holds up /health on another
// connection, and that kept status and chat answers come without the pool.
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "api/curl_client.h"
#include "api/held_pool.h"
#include "api/own_server.h"
#include "api/server.h"
#include "fakes/waitfor.h"
#include "httpd/server.h"
#include "store/store_fixture.h"

namespace orim::api {
namespace {

using testing::Curl;
using testing::CurlAnswer;

httpd::Handler Says(std::string text) {
  return [text](httpd::Request&, httpd::ResponseWriter& w) { (void)w.Reply(200, text); };
}

constexpr httpd::RouteOptions kInline{.max_body = 1 << 20, .blocking = false};

// A server over a fresh store in a temporary folder (with a data folder).
struct OverStore {
  store::testing::TempDir dir;
  base::Context ctx;
  std::unique_ptr<store::Store> st;
  config::Config cfg;
  testing::OwnServer s;
};
void Open(OverStore& o) {
  auto st = store::Store::Open(o.ctx, o.dir.File("db/orim.db"));
  ASSERT_TRUE(st);
  o.st = std::move(*st);
  o.cfg.DataDir = o.dir.File("data");
  ASSERT_TRUE(config::EnsureDataDir(o.cfg.DataDir));
  o.s = testing::ForStore(o.cfg, o.st.get());
}

// Right after a pooled answer the pool's one thread may not be idle yet: a
// refused request is asked again.
CurlAnswer Pooled(uint16_t port, const std::string& target) {
  CurlAnswer a = Curl(port, "GET", target);
  const auto give_up = base::Clock::now() + fakes::Scaled(std::chrono::seconds(20));
  while (a.status == 503 && base::Clock::now() < give_up) {
    std::this_thread::yield();
    a = Curl(port, "GET", target);
  }
  return a;
}

TEST(Inline, BlocksByRouteGuardAndPeer) {
  OverStore o;
  ASSERT_NO_FATAL_FAILURE(Open(o));
  Server* s = o.s.get();
  bool same_user = true;
  s->PeerSameUser = [&](const httpd::Request&) { return same_user; };
  s->Register("GET /t/slow", Access::kPublic, Says("slow"));
  s->Register("GET /t/setup", Access::kSetup, Says("setup"), kInline);
  s->Register("GET /t/session", Access::kSession, Says("session"), kInline);
  s->Register("GET /t/session-blocking", Access::kSession, Says("session"));
  s->Register("GET /t/reauth", Access::kSessionReauth, Says("reauth"), kInline);
  s->Register("GET /t/task", Access::kMCPTask, Says("task"), kInline);
  s->Register("GET /t/hooked/{n}", Access::kPublic, Says("hooked"), {},
              [](const httpd::Request& r) { return r.path.ends_with("/disk"); });

  struct Case {
    std::string method, path, host;
    bool same_user = true, remote = false;
    bool blocks;
  };
  const std::vector<Case> cases = {
      {"GET", "/health", "127.0.0.1", true, false, false},
      {"GET", "/health", "127.0.0.1", true, true, false},
      {"GET", "/", "127.0.0.1", true, false, false},               // the embedded UI
      {"GET", "/index.html", "bench.lan", false, true, false},     // the same, for anyone
      {"POST", "/health", "127.0.0.1", true, false, false},        // the router's 405
      {"GET", "/t/slow", "127.0.0.1", true, false, true},          // blocking by default
      {"GET", "/t/setup", "127.0.0.1", false, false, false},       // mounted unwrapped
      {"GET", "/t/session", "127.0.0.1", true, false, false},      // local trust: no store read
      {"GET", "/t/session", "127.0.0.1", false, false, true},      // another user: the cookie is looked up
      {"GET", "/t/session", "bench.lan", true, false, true},       // not a loopback Host
      {"GET", "/t/session", "127.0.0.1", true, true, true},        // the remote listener never trusts
      {"GET", "/t/session-blocking", "127.0.0.1", true, false, true},
      {"GET", "/t/reauth", "127.0.0.1", true, false, true},        // the recent sign-in check reads the store
      {"GET", "/t/task", "127.0.0.1", true, false, true},
      {"GET", "/t/hooked/mem", "127.0.0.1", true, false, false},   // the route's hook says
      {"GET", "/t/hooked/disk", "127.0.0.1", true, false, true},
      {"GET", "/api/status", "127.0.0.1", true, false, true},
  };
  for (const Case& c : cases) {
    httpd::Request r;
    r.method = c.method;
    r.path = c.path;
    r.target = c.path;
    r.headers.Set("Host", c.host);
    r.peer.address = "127.0.0.1";
    same_user = c.same_user;
    EXPECT_EQ(s->Blocks(r, c.remote), c.blocks)
        << c.method << " " << c.path << " host " << c.host << " same user " << c.same_user << " remote " << c.remote;
  }

  // A server whose guard is not the session guard: everything but the
  // public in-memory routes blocks, since the guard may.
  auto custom = testing::ForStore(o.cfg, o.st.get(), [](Access, httpd::Handler h) { return h; });
  custom->Register("GET /t/session", Access::kSession, Says("session"), kInline);
  httpd::Request r;
  r.method = "GET";
  r.path = "/t/session";
  r.headers.Set("Host", "127.0.0.1");
  r.peer.address = "127.0.0.1";
  EXPECT_TRUE(custom->Blocks(r));
}

TEST(Inline, ASlowRouteNeverStallsHealth) {
  config::Config cfg;
  auto s = testing::ForStore(cfg, nullptr);
  s->Register("GET /slow-too", Access::kPublic, Says("second"));
  // While /slow holds the one handler thread, any other request that needs
  // the pool is refused.
  testing::HeldPool held(*s, "/slow");
  const uint16_t port = held.port;
  held.Hold();

  const CurlAnswer health = Curl(port, "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"ok":true,"running":0,"paused_until":0.0})");
  const CurlAnswer ui = Curl(port, "GET", "/");  // the embedded UI (or its 404)
  EXPECT_NE(ui.status, 503);
  EXPECT_EQ(Curl(port, "GET", "/slow-too").status, 503);  // the pool is held: the test holds

  const CurlAnswer slow = held.Release();
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, "slow");
  EXPECT_EQ(Pooled(port, "/slow-too").body, "second");
  const CurlAnswer ui_after = Curl(port, "GET", "/");
  EXPECT_EQ(ui.status, ui_after.status);
  EXPECT_EQ(ui.body, ui_after.body);
}

// A core whose status and chat page count their reads: the status has a
// live runner key, the pages go by the store's commit count.
class KeptCore : public Core, public Engine, public Chats {
 public:
  explicit KeptCore(store::Store* st) : st_(st) {}
  std::atomic<int> status_reads{0}, page_reads{0}, running{0};
  std::atomic<bool> live{true};

  registry::Registry* Reg() override { return nullptr; }
  Engine* AsEngine() override { return this; }
  Chats* AsChats() override { return this; }
  bool HasRunner() override { return false; }
  void UseAccount(kelmoauth::Manager*) override {}
  void SigninChanged() override {}

  Result<void> ApplySettings(const base::Context&, const json::Obj&, const json::Obj&) override { return Ok(); }
  Result<json::Value> ClaudeCheck(const base::Context&) override { return json::Value(); }
  Result<json::Value> Doctor(const base::Context&, bool) override { return json::Value(json::List{}); }
  HealthInfo Health() override { return {}; }
  Result<json::Obj> Status(const base::Context&) override {
    const int n = ++status_reads;
    return json::Obj{{"running", running.load()}, {"reads", n}};
  }
  std::optional<json::Obj> LiveStatus() override {
    if (!live) return std::nullopt;
    return json::Obj{{"running", running.load()}};
  }

  Result<int64_t> MainChat(const base::Context&) override { return 1; }
  Result<std::optional<json::Value>> TaskPage(const base::Context&, int64_t id, int64_t limit, int64_t) override {
    const int n = ++page_reads;
    return std::optional<json::Value>(json::Obj{{"id", id}, {"limit", limit}, {"reads", n}});
  }
  std::optional<uint64_t> PagesVersion() override { return st_->Commits(); }
  Result<json::Value> Tasks(const base::Context&, const TaskQuery&) override { return json::Value(json::List{}); }
  Result<void> SendMessage(const base::Context&, int64_t, const std::string&) override { return Ok(); }
  Result<void> Stop(const base::Context&, int64_t) override { return Ok(); }
  Result<json::Value> Chat(const base::Context&, const std::string&) override { return json::Value(); }
  Result<json::Value> ClearChat(const base::Context&) override { return json::Value(); }
  Result<json::Value> Models(const base::Context&) override { return json::Value(); }
  Result<json::Value> SetChatModel(const base::Context&, const std::string&) override { return json::Value(); }
  Result<json::Value> CompactChat(const base::Context&, const std::string&) override { return json::Value(); }
  Result<void> MarkChatSeen(const base::Context&, double) override { return Ok(); }
  Result<json::Value> OpenQuestions(const base::Context&) override { return json::Value(json::List{}); }
  Result<json::Value> Answer(const base::Context&, int64_t, const std::string&) override { return json::Value(); }
  Result<json::Value> AgentChat(const base::Context&, const store::Agent&, const std::string&,
                                const json::Value&) override {
    return json::Value();
  }
  Result<json::Value> ClearAgentChat(const base::Context&, const store::Agent&) override { return json::Value(); }
  Result<json::Value> SetAgentChatModel(const base::Context&, const store::Agent&, const std::string&) override {
    return json::Value();
  }
  Result<json::Value> CompactAgentChat(const base::Context&, const store::Agent&, const std::string&) override {
    return json::Value();
  }

 private:
  store::Store* st_;
};

TEST(Inline, KeptStatusAndChatAnswerWithoutThePool) {
  OverStore o;
  ASSERT_NO_FATAL_FAILURE(Open(o));
  Server* s = o.s.get();
  base::Context& ctx = o.ctx;
  s->PeerSameUser = [](const httpd::Request&) { return true; };
  s->StatusKeptFor = std::chrono::hours(1);  // no lifetime runs out in here
  auto core = std::make_shared<KeptCore>(o.st.get());
  o.s.UseCore(core);
  testing::HeldPool held(*s, "/slow", true);
  const uint16_t port = held.port;
  auto pooled = [port](const std::string& target) { return Pooled(port, target); };

  // Read once on the pool, then kept; each query text is a page of its own.
  const CurlAnswer status = pooled("/api/status");
  ASSERT_EQ(status.status, 200) << status.body;
  const CurlAnswer chat = pooled("/api/chat");
  ASSERT_EQ(chat.status, 200) << chat.body;
  EXPECT_EQ(chat.body, R"({"id":1,"limit":0,"reads":1})");
  const CurlAnswer page = pooled("/api/chat?limit=5");
  EXPECT_EQ(page.body, R"({"id":1,"limit":5,"reads":2})");
  EXPECT_EQ(pooled("/api/chat?limit=0").status, 422);  // errors are never kept

  // The pool held: the kept answers still come, from the I/O thread.
  held.Hold();
  EXPECT_EQ(Curl(port, "GET", "/api/status").body, status.body);
  EXPECT_EQ(Curl(port, "GET", "/api/chat").body, chat.body);
  EXPECT_EQ(Curl(port, "GET", "/api/chat?limit=5").body, page.body);
  EXPECT_EQ(Curl(port, "GET", "/api/chat?limit=0").status, 503);
  // A live key set afresh on the kept answer.
  core->running = 2;
  const CurlAnswer busy = Curl(port, "GET", "/api/status");
  ASSERT_EQ(busy.status, 200);
  EXPECT_NE(busy.body.find(R"("running":2,"reads":1,)"), std::string::npos) << busy.body;
  // A commit, of any kind: nothing kept holds; each needs the pool again.
  ASSERT_TRUE(o.st->CreateOwner(ctx, "scrypt$x", 1));
  EXPECT_EQ(Curl(port, "GET", "/api/status").status, 503);
  EXPECT_EQ(Curl(port, "GET", "/api/chat").status, 503);
  EXPECT_EQ(held.Release().status, 200);

  const CurlAnswer again = pooled("/api/status");
  EXPECT_NE(again.body.find(R"("running":2,"reads":2,)"), std::string::npos) << again.body;
  EXPECT_NE(again.body.find(R"("owner":true)"), std::string::npos) << again.body;
  EXPECT_EQ(pooled("/api/chat").body, R"({"id":1,"limit":0,"reads":3})");

  // An engine without live keys keeps no status: each is read anew.
  core->live = false;
  EXPECT_NE(pooled("/api/status").body.find(R"("reads":3,)"), std::string::npos);
  EXPECT_NE(pooled("/api/status").body.find(R"("reads":4,)"), std::string::npos);
}

}  // namespace
}  // namespace orim::api
