// The browser live-view endpoints on the fake DevTools server: which
// browser a request means, tabs, instances, favicons and /ws/browser.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "../api/roundtrip.h"
#include "fakes/waitfor.h"
#include "served.h"
#include "api/own_server.h"
#include "api/server.h"
#include "api/web.h"
#include "auth/auth.h"
#include "browserharness/browserharness.h"
#include "fakes/devtools/devtools.h"
#include "httpd/server.h"
#include "registry/registry.h"
#include "store/store.h"
#include "store/store_fixture.h"

namespace orim::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

// Drives the browser endpoints over real HTTP and WebSocket connections to a server that talks to
// a fake DevTools. The fixture opens a store, serves on a port and logs in one session, whose
// token both Get and Viewer send as a cookie. Tests steer the result through registry settings,
// the fake's target list and files in the data directory, then compare answers or close codes.
// Further down, QueueConn feeds the command reader directly, without a socket.
class LiveTest : public ::testing::Test {
 protected:
  // The store, data directory and CDP address come first because the server is built from them.
  // ServeOwned fills port_, so 0 afterwards means there is nothing to connect to.
  void SetUp() override {
    auto st = store::Store::Open(ctx_, dir_.File("db/orim.db"));
    ASSERT_TRUE(st);
    db_ = std::move(*st);
    cfg_.DataDir = dir_.File("data");
    ASSERT_TRUE(config::EnsureDataDir(cfg_.DataDir));
    cfg_.CDPURL = chrome_.Base();
    s_ = testing::ForStore(cfg_, db_.get());
    http_ = testing::ServeOwned(*s_, *db_, port_);
    ASSERT_NE(port_, 0);
    auto sess = s_->Auth->NewSession(ctx_, "127.0.0.1", "test", false);
    ASSERT_TRUE(sess);
    sess_ = *sess;
    chrome_.SetTargets(json::List{json::Obj{{"id", "T1"}, {"type", "page"}, {"title", "صفحه"}, {"url", "https://a.example/"},
                                            {"faviconUrl", "data:image/png;base64,iVBORw0KGgo="}}});
  }
  // Stops the server, with five seconds to finish, while the store, the fake browser and the
  // directory still exist.
  void TearDown() override { http_->Shutdown(base::Clock::now() + std::chrono::seconds(5)); }
  void Mode(const std::string& mode) {
    ASSERT_TRUE(s_->Registry->Update(ctx_, json::Obj{{"browser.mode", mode}}));
  }
  // Sends one request per connection, with the session from SetUp.
  testing::Answer Get(const std::string& target) {
    return testing::Parse(testing::RoundTrip(port_, "GET " + target +
                                                        " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nCookie: "
                                                        "orim_agent_session=" +
                                                        sess_.Token + "\r\n\r\n"));
  }
  // The main agent's (or an agent's) browser is the fake one.
  void RunningFor(int64_t agent) {
    // Lays out what a started browser leaves in its profile: a file with the port on the first
    // line and the WebSocket path on the second. The fake's version answer must name the same port
    // and path. Every agent set up this way shares the one fake, so tests can tell running from
    // stopped, but not one browser from another.
    const std::string profile = browserharness::AgentProfileDirFor(cfg_.DataDir, agent);
    std::filesystem::create_directories(profile);
    std::ofstream(profile + "/DevToolsActivePort") << chrome_.Port() << "\n/devtools/browser/b1\n";
    chrome_.SetVersion(json::Obj{{"webSocketDebuggerUrl", "ws://127.0.0.1:" + std::to_string(chrome_.Port()) +
                                                              "/devtools/browser/b1"}});
  }

  // Members are destroyed in reverse order: the HTTP server goes before the API server, that
  // before the store, and the directory outlives them all.
  store::testing::TempDir dir_;
  base::Context ctx_;
  fakes::FakeDevTools chrome_;
  config::Config cfg_;
  std::unique_ptr<store::Store> db_;
  testing::OwnServer s_;
  std::unique_ptr<httpd::Server> http_;
  uint16_t port_ = 0;
  auth::NewSessionResult sess_;
};

TEST(LiveHelpers, AgentIDsAndTabIDs) {
  struct {
    const char* text;
    std::optional<int64_t> id;
  } ids[] = {{"0", 0},          {"7", 7},         {"123456789", 123456789}, {"1234567890", std::nullopt},
             {"", std::nullopt}, {"-1", std::nullopt}, {"abc", std::nullopt}, {"+1", std::nullopt},
             {"1 ", std::nullopt}};
  // An id is plain digits, at most nine of them: 123456789 parses, while a tenth digit, a sign or
  // a trailing space gives nullopt.
  for (const auto& c : ids) EXPECT_EQ(parseAgentID(c.text), c.id) << c.text;
  EXPECT_TRUE(validTabID("AB_cd-09"));
  EXPECT_TRUE(validTabID(std::string(128, 'a')));
  EXPECT_FALSE(validTabID(std::string(129, 'a')));
  EXPECT_FALSE(validTabID(""));
  EXPECT_FALSE(validTabID("a.b"));
}

// In this mode agent 42 gets the shared browser although no such agent was added; only malformed
// ids are refused. An empty agent= counts as malformed, unlike leaving the parameter out.
TEST_F(LiveTest, TabsOfTheSharedBrowser) {
  Mode("own_chrome");
  struct {
    const char* query;
    int status;
    const char* detail;
  } cases[] = {
      {"", 200, ""},          {"?agent=0", 200, ""},          {"?agent=42", 200, ""},
      {"?agent=abc", 400, "bad agent"}, {"?agent=-1", 400, "bad agent"}, {"?agent=", 400, "bad agent"},
      {"?agent=1234567890", 400, "bad agent"},
  };
  for (const auto& c : cases) {
    auto a = Get(std::string("/api/browser/tabs") + c.query);
    EXPECT_EQ(a.status, c.status) << c.query;
    if (c.status == 200) {
      // Only the start is compared; the favicon address that follows is left open.
      EXPECT_TRUE(a.body.starts_with(R"([{"id":"T1","title":"صفحه","url":"https://a.example/","favicon":")")) << a.body;
    } else {
      EXPECT_EQ(a.body, std::string(R"({"detail":")") + c.detail + "\"}") << c.query;
    }
  }
  auto inst = Get("/api/browser/instances");
  EXPECT_EQ(inst.status, 200);
  EXPECT_EQ(inst.body, R"([{"agent":0,"name":"مدیر","reachable":true}])");

  // A stopped browser.
  ASSERT_TRUE(s_->Registry->Update(ctx_, json::Obj{{"browser.cdp_url", "http://127.0.0.1:1"}}));
  // The new address applies to the next request without a restart. The tabs endpoint turns to 503,
  // while the instances list keeps its entry and marks it unreachable.
  auto down = Get("/api/browser/tabs");
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, R"({"detail":"browser not running"})");
  EXPECT_EQ(Get("/api/browser/instances").body, R"([{"agent":0,"name":"مدیر","reachable":false}])");
}

// A tab is tied to a task by two files named after the task id: a .sock in the runtime directory
// and a .log in the temporary one, whose text names the tab. The title then comes from the store.
TEST_F(LiveTest, TabsCarryTheirTasks) {
  Mode("own_chrome");
  auto task = db_->AddTask(ctx_, store::NewTask{.Prompt = "p", .Title = "خرید"});
  ASSERT_TRUE(task);
  const std::string a = "AAAABBBBCCCCDDDD", b = "EEEEFFFFGGGGHHHH", c = "IIIIJJJJKKKKLLLL";
  chrome_.SetTargets(json::List{json::Obj{{"id", a}, {"type", "page"}}, json::Obj{{"id", b}, {"type", "page"}},
                                json::Obj{{"id", c}, {"type", "page"}}});
  const std::string run = browserharness::RuntimeDir(cfg_.DataDir), tmp = browserharness::TmpDir(cfg_.DataDir);
  std::filesystem::create_directories(run);
  std::filesystem::create_directories(tmp);
  const std::string id = std::to_string(task->ID);
  std::ofstream(run + "/bu-task-" + id + ".sock") << "";
  std::ofstream(tmp + "/bu-task-" + id + ".log") << "created dedicated tab (" << a << ")\n";
  // Task 999 has the same pair of files but no row in the store, so tab c must come back as bare
  // as b.
  std::ofstream(run + "/bu-task-999.sock") << "";
  std::ofstream(tmp + "/bu-task-999.log") << "created dedicated tab (" << c << ")\n";
  auto r = Get("/api/browser/tabs");
  ASSERT_EQ(r.status, 200);
  // This piece closes the tab's JSON object itself, so the expected text below goes straight on
  // with a comma.
  const std::string owned = R"(,"task_id":)" + id + R"(,"task_title":"خرید"})";
  // b has no owner; c's task does not exist.
  EXPECT_EQ(r.body, "[{\"id\":\"" + a + R"(","title":"","url":"")" + owned + ",{\"id\":\"" + b +
                        R"(","title":"","url":""},{"id":")" + c + R"(","title":"","url":""}])");
}

// Here, unlike in the shared mode, an unknown agent is an error, and a known one answers 503 until
// its own profile shows a running browser.
TEST_F(LiveTest, PerAgentBrowsers) {
  Mode("agent_chrome");
  EXPECT_EQ(Get("/api/browser/tabs?agent=5").body, R"({"detail":"no such agent"})");
  auto agent = db_->AddAgent(ctx_, store::NewAgent{.Slug = "helper", .Name = "یاور"});
  ASSERT_TRUE(agent);
  const std::string q = "/api/browser/tabs?agent=" + std::to_string(agent->ID);
  auto down = Get(q);
  EXPECT_EQ(down.status, 503);
  EXPECT_EQ(down.body, R"({"detail":"browser not running"})");
  EXPECT_EQ(Get("/api/browser/tabs").status, 503);  // the main agent's is not running either

  RunningFor(0);
  RunningFor(agent->ID);
  EXPECT_EQ(Get("/api/browser/tabs?agent=0").status, 200);
  EXPECT_EQ(Get(q).status, 200);
  EXPECT_EQ(Get("/api/browser/instances").body,
            R"([{"agent":0,"name":"مدیر","reachable":true},{"agent":)" + std::to_string(agent->ID) +
                R"(,"name":"یاور","slug":"helper","reachable":true}])");
}

TEST_F(LiveTest, Favicons) {
  Mode("own_chrome");
  // A missing, an empty and a malformed tab id get the same answer, whereas a well-formed id that
  // matches no tab is a 404.
  for (const char* q : {"", "?tab=", "?tab=a.b"}) {
    auto a = Get(std::string("/api/browser/favicon") + q);
    EXPECT_EQ(a.status, 400) << q;
    EXPECT_EQ(a.body, R"({"detail":"bad tab id"})");
  }
  EXPECT_EQ(Get("/api/browser/favicon?tab=T1&agent=x").status, 400);
  auto img = Get("/api/browser/favicon?tab=T1");
  EXPECT_EQ(img.status, 200);
  EXPECT_EQ(img.headers.Get("Content-Type"), "image/png");
  // The icon's bytes come from whatever page is open, so the headers keep a browser from running
  // them as a document or guessing another type.
  EXPECT_EQ(img.headers.Get("Content-Security-Policy"), "default-src 'none'; sandbox");
  EXPECT_EQ(img.headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(img.headers.Get("Cache-Control"), "private, max-age=86400");
  // The data URL in SetUp holds 12 base64 characters with one pad: 12 / 4 * 3 - 1 = 8 bytes.
  EXPECT_EQ(img.body.size(), 8u);
  auto none = Get("/api/browser/favicon?tab=NOPE");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, R"({"detail":"Not Found"})");
}

// A WebSocket client for one view. The io_context is declared before the stream because the stream
// is built on it. A failed TCP connect throws, while handshake and read errors land in ec for the
// test to look at.
struct Viewer {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::error_code ec;
  Viewer(uint16_t port, const std::string& token, const std::string& path) {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    beast::get_lowest_layer(ws).connect(ep);
    // Must be set before the handshake, since it adds the cookie to the upgrade request.
    ws.set_option(websocket::stream_base::decorator(
        [=](websocket::request_type& req) { req.set(beast::http::field::cookie, "orim_agent_session=" + token); }));
    ws.handshake("127.0.0.1", path, ec);
  }
  // Returns an empty string once the connection has ended, which the loops below use as their stop
  // sign. After that, ws.reason() holds the server's close code.
  std::string Read() {
    beast::flat_buffer b;
    ws.read(b, ec);
    return ec ? std::string() : beast::buffers_to_string(b.data());
  }
};

// The blocks depend on their order: each later one changes shared state, first the session, then
// the target list, then the browser address.
TEST_F(LiveTest, LiveViewCloseCodes) {
  Mode("own_chrome");
  {
    Viewer v(port_, sess_.Token, "/ws/browser?tab=a.b");
    // The upgrade succeeds even for a bad tab id; the refusal arrives only as a close code.
    ASSERT_FALSE(v.ec);
    EXPECT_EQ(v.Read(), "");
    EXPECT_EQ(v.ws.reason().code, kCloseBadRequest);
  }
  {
    Viewer v(port_, sess_.Token, "/ws/browser?agent=x");
    EXPECT_EQ(v.Read(), "");
    EXPECT_EQ(v.ws.reason().code, kCloseBadRequest);
  }
  {
    // The tab's stream ends when the page goes away.
    Viewer v(port_, sess_.Token, "/ws/browser");
    EXPECT_EQ(v.Read(), R"({"type":"tab","id":"T1"})");
    // The page may go only after its screencast has been requested, or this would test a failed
    // start instead of a stream that ends.
    ASSERT_TRUE(chrome_.WaitCalls("Page.startScreencast"));
    chrome_.DropPage("T1");
    std::string last;
    // Other messages may come before the closing one, so only the last is kept.
    for (std::string m; !(m = v.Read()).empty();) last = m;
    EXPECT_NE(last.find("\"closed\""), std::string::npos) << last;
    EXPECT_EQ(v.ws.reason().code, kCloseTabEnded);
  }
  {
    // A message over 64 KiB is ignored; one over 1 MiB closes with 1009.
    Viewer v(port_, sess_.Token, "/ws/browser?tab=T1");
    EXPECT_EQ(v.Read(), R"({"type":"tab","id":"T1"})");
    // 65,537 is 64 * 1024 + 1, one byte over the limit. The reload sent after it reaches the page,
    // which proves that the connection survived.
    v.ws.write(asio::buffer(std::string(65537, ' ')));
    v.ws.write(asio::buffer(std::string(R"({"type":"reload"})")));
    ASSERT_TRUE(chrome_.WaitCalls("Page.reload"));
    // One byte over 1 MiB. The error goes into ec because the server may close while this is still
    // being written, and the overload without ec would throw.
    v.ws.write(asio::buffer(std::string((1 << 20) + 1, ' ')), v.ec);
    for (std::string m; !(m = v.Read()).empty();) {
    }
    EXPECT_EQ(v.ws.reason().code, 1009);
  }
  {
    // Revoking the session closes the view with 4401.
    Viewer v(port_, sess_.Token, "/ws/browser?tab=T1");
    EXPECT_EQ(v.Read(), R"({"type":"tab","id":"T1"})");
    ASSERT_TRUE(s_->Auth->Revoke(ctx_, sess_.Session.ID));
    for (std::string m; !(m = v.Read()).empty();) {
    }
    EXPECT_EQ(v.ws.reason().code, kCloseRevoked);
  }
  // The fixture's session was revoked above, so the remaining views need a new one.
  auto sess = s_->Auth->NewSession(ctx_, "127.0.0.1", "test", false);
  ASSERT_TRUE(sess);
  chrome_.SetTargets(json::List{});
  {
    Viewer v(port_, sess->Token, "/ws/browser");
    EXPECT_EQ(v.Read(), R"({"type":"error","error":"no open tabs"})");
    EXPECT_EQ(v.Read(), "");
    EXPECT_EQ(v.ws.reason().code, kCloseNoTab);
  }
  ASSERT_TRUE(s_->Registry->Update(ctx_, json::Obj{{"browser.cdp_url", "http://127.0.0.1:1"}}));
  {
    Viewer v(port_, sess->Token, "/ws/browser");
    EXPECT_EQ(v.Read(), R"({"type":"error","error":"browser not running"})");
    EXPECT_EQ(v.Read(), "");
    EXPECT_EQ(v.ws.reason().code, kCloseBrowserDown);
  }
  // Each handler stops its watch once its connection is done.
  (void)fakes::Poll([&] { return s_->Auth->Watching() == 0; }, std::chrono::seconds(10));
  // The poll's result is dropped because this check reports the actual count if watches remain
  // after the wait.
  EXPECT_EQ(s_->Auth->Watching(), 0u);
}

}  // namespace
}  // namespace orim::api

namespace orim::api {
namespace {

// A client that says what the test queues, then goes away when told.
class QueueConn : public liveConn {
 public:
  Result<void> Ping(const base::Context&) override { return Ok(); }
  // Blocks until there is a message or the client has left. Queued messages go out first, so a
  // test can Say everything, call Leave and still have all of it read.
  Result<Message> Read() override {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !in.empty() || gone; });
    if (in.empty()) return orim::Error(kErrGone, "gone");
    Message m{true, std::move(in.front())};
    in.pop_front();
    // Wakes AwaitRead, which waits on the same condition variable for an empty queue.
    if (in.empty()) cv.notify_all();
    return m;
  }
  Result<void> Send(const base::Context&, std::string_view data) override {
    std::lock_guard lock(mu);
    sent.emplace_back(data);
    return Ok();
  }
  void Say(std::string m) {
    std::lock_guard lock(mu);
    in.push_back(std::move(m));
    cv.notify_all();
  }
  // Returns when the last message has been taken, which doesn't mean it has been handled.
  void AwaitRead() {
    std::unique_lock lock(mu);
    fakes::AwaitOrEnd(cv, lock, [&] { return in.empty(); }, "the server's read");
  }
  void Leave() {
    std::lock_guard lock(mu);
    gone = true;
    cv.notify_all();
  }
  static constexpr ErrorKind kErrGone{"gone"};
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> in;
  std::vector<std::string> sent;
  bool gone = false;
};

// All 300 messages are queued before the reader starts, so it can run on the test's own thread and
// returns at the gone error. Commands 0 to 255 stay in order and the last 44 are dropped, with the
// reader neither blocking nor pushing out older ones.
TEST(LiveView, TheReaderQueuesAtMost256Commands) {
  QueueConn conn;
  for (int i = 0; i < 300; i++) conn.Say(R"({"type":"key","n":)" + std::to_string(i) + "}");
  conn.Leave();
  browser::Commands queue(kCommandQueue);
  readCommands(conn, queue);
  for (int i = 0; i < 256; i++) {
    auto v = queue.TryRecv();
    ASSERT_TRUE(v);
    ASSERT_TRUE((*v)["n"].IfNumber());
    EXPECT_EQ((*v)["n"].IfNumber()->Text, std::to_string(i));
  }
  EXPECT_FALSE(queue.TryRecv());

  // What is skipped: too long, empty, not JSON; 65,536 bytes still count.
  QueueConn other;
  std::string longest = R"({"type":"x","pad":")";
  // Pads to the exact limit: the opening text is 19 bytes and the closing quote and brace are 2,
  // so 65,536 - 19 - 2 = 65,515 letters.
  longest += std::string(kMaxCommand - longest.size() - 2, 'p') + "\"}";
  ASSERT_EQ(longest.size(), kMaxCommand);
  other.Say(std::string(kMaxCommand + 1, ' '));
  other.Say("");
  other.Say("not json");
  other.Say(longest);
  other.Leave();
  // The queue was drained above, so whatever is received now comes from this second client.
  readCommands(other, queue);
  auto v = queue.TryRecv();
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["type"].Str(), "x");
  EXPECT_FALSE(queue.TryRecv());
}

}  // namespace
}  // namespace orim::api
