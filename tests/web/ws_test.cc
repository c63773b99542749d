// The event websocket on a served install with a real store: store writes
// reach the socket, revocation closes it, the client may not talk, pings
// and slow clients, refused upgrades leave nothing behind; and liveLoop on
// a scripted connection.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "../api/roundtrip.h"
#include "fakes/waitfor.h"
#include "served.h"
#include "api/own_server.h"
#include "api/server.h"
#include "api/web.h"
#include "auth/auth.h"
#include "base/ticker.h"
#include "fakes/ticker.h"
#include "httpd/server.h"
#include "store/store.h"
#include "store/store_fixture.h"

namespace orim::api {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

size_t ticker_count(std::mutex& mu, const std::vector<std::shared_ptr<base::ManualTicker>>& t) {
  std::lock_guard lock(mu);
  return t.size();
}

// Waits (at most 10 s) for a condition no signal tells about.
bool Eventually(const std::function<bool()>& pred) {
  return fakes::Poll(pred, std::chrono::seconds(10));
}

struct WSClient {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  beast::error_code ec;
  WSClient(uint16_t port, const std::string& cookie, const std::string& origin = "", const std::string& path = "/ws") {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    beast::get_lowest_layer(ws).connect(ep);
    ws.set_option(websocket::stream_base::decorator([=](websocket::request_type& req) {
      if (!cookie.empty()) req.set(beast::http::field::cookie, cookie);
      if (!origin.empty()) req.set(beast::http::field::origin, origin);
    }));
    websocket::response_type res;
    ws.handshake(res, "127.0.0.1", path, ec);
    status = res.result_int();
  }
  int status = 0;
  // The next text message, or "" with ec set.
  std::string Read() {
    beast::flat_buffer b;
    ws.read(b, ec);
    return ec ? std::string() : beast::buffers_to_string(b.data());
  }
  int CloseCode() const { return ws.reason().code; }
};

class WSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = liveTimes();
    auto st = store::Store::Open(ctx_, dir_.File("db/orim.db"));
    ASSERT_TRUE(st);
    db_ = std::move(*st);
    config::Config cfg;
    cfg.DataDir = dir_.File("data");
    ASSERT_TRUE(config::EnsureDataDir(cfg.DataDir));
    s_ = testing::ForStore(cfg, db_.get());
    http_ = testing::ServeOwned(*s_, *db_, port_);
    ASSERT_NE(port_, 0);
    base_subs_ = db_->Bus.Subscribers();
  }
  void TearDown() override {
    http_->Shutdown(base::Clock::now() + std::chrono::seconds(5));
    liveTimes() = saved_;
    wsTickers() = {};
  }
  auth::NewSessionResult Session() {
    auto s = s_->Auth->NewSession(ctx_, "127.0.0.1", "test", false);
    EXPECT_TRUE(s);
    return *s;
  }
  static std::string Cookie(const auth::NewSessionResult& s) { return "orim_agent_session=" + s.Token; }
  // Every connection's subscription and watch are gone.
  bool Clean() { return db_->Bus.Subscribers() == base_subs_ && s_->Auth->Watching() == 0; }

  store::testing::TempDir dir_;
  base::Context ctx_;
  std::unique_ptr<store::Store> db_;
  testing::OwnServer s_;
  std::unique_ptr<httpd::Server> http_;
  uint16_t port_ = 0;
  size_t base_subs_ = 0;
  LiveTimes saved_;
};

TEST_F(WSTest, StoreWritesArriveAsTheirEventJSON) {
  auto sess = Session();
  auto mine = db_->Bus.Subscribe();  // what the bus carries, to compare with
  WSClient c(port_, Cookie(sess));
  ASSERT_FALSE(c.ec) << c.ec.message();
  ASSERT_EQ(db_->Bus.Subscribers(), base_subs_ + 2);

  // A chat is made and written to through the store: its events come out.
  auto task = db_->AddTask(ctx_, store::NewTask{.Prompt = "سلام", .Title = "گفت‌وگو", .Kind = "chat"});
  ASSERT_TRUE(task);
  // Two events back to back.
  ASSERT_TRUE(db_->Bus.Publish(json::Obj{{"type", "settings"}, {"keys", json::List{"a"}}}));
  ASSERT_TRUE(db_->Bus.Publish(json::Obj{{"type", "bridge"}, {"name", "تلگرام"}, {"n", json::Number{"1.50"}}}));
  const auto sent = store::testing::Drain(*mine);
  ASSERT_GE(sent.size(), 3u);
  EXPECT_NE(sent.front().find("\"type\":\"task\""), std::string::npos);
  for (const auto& want : sent) EXPECT_EQ(c.Read(), want);
  EXPECT_EQ(sent.back(), R"({"type":"bridge","name":"تلگرام","n":1.50})");

  c.ws.close(websocket::close_code::normal);
  EXPECT_TRUE(Eventually([&] { return db_->Bus.Subscribers() == base_subs_ + 1 && s_->Auth->Watching() == 0; }));
}

TEST_F(WSTest, RevokingTheSessionCloses4401) {
  for (bool all : {false, true}) {
    auto sess = Session();
    auto other = Session();
    WSClient c(port_, Cookie(sess));
    WSClient o(port_, Cookie(other));
    ASSERT_FALSE(c.ec);
    if (all) {
      ASSERT_TRUE(s_->Auth->RevokeAll(ctx_, std::nullopt));
    } else {
      ASSERT_TRUE(*s_->Auth->Revoke(ctx_, sess.Session.ID));
    }
    EXPECT_EQ(c.Read(), "");
    EXPECT_EQ(c.ec, websocket::error::closed);
    EXPECT_EQ(c.CloseCode(), 4401);
    if (all) {
      (void)o.Read();
      EXPECT_EQ(o.CloseCode(), 4401);
    } else {
      // The other session's connection still gets events.
      ASSERT_TRUE(db_->Bus.Publish(json::Obj{{"type", "agent"}}));
      EXPECT_EQ(o.Read(), R"({"type":"agent"})");
      o.ws.close(websocket::close_code::normal);
    }
    EXPECT_TRUE(Eventually([&] { return Clean(); }));
  }
}

// A session removed in the database by another process (as reset-password
// does beside a running server) fires no watcher of this one: the loop
// finds it gone at its next ping and closes with 4401; a session that is
// still there keeps its connection.
TEST_F(WSTest, ASessionDeletedElsewhereClosesAtThePing) {
  // One ticker of its own per connection, in the order they open.
  std::mutex mu;
  std::vector<std::shared_ptr<base::ManualTicker>> tickers;
  wsTickers() = [&](base::Clock::duration) -> std::unique_ptr<base::Ticker> {
    auto manual = std::make_shared<base::ManualTicker>();
    {
      std::lock_guard lock(mu);
      tickers.push_back(manual);
    }
    return fakes::ForwardTo(manual)(std::chrono::seconds(1));
  };
  auto ticker = [&](size_t i) {
    std::lock_guard lock(mu);
    return tickers.at(i);
  };
  auto gone = Session();
  auto kept = Session();
  WSClient c(port_, Cookie(gone));
  ASSERT_FALSE(c.ec) << c.ec.message();
  ASSERT_TRUE(Eventually([&] { return ticker_count(mu, tickers) == 1; }));
  ASSERT_GE(ticker(0)->AwaitWait(ctx_), 1);
  WSClient o(port_, Cookie(kept));
  ASSERT_FALSE(o.ec) << o.ec.message();
  ASSERT_TRUE(Eventually([&] { return ticker_count(mu, tickers) == 2; }));
  ASSERT_GE(ticker(1)->AwaitWait(ctx_), 1);
  ASSERT_TRUE(*db_->DelSession(ctx_, gone.Session.ID));  // the store only: no watcher fires
  // The session still there: pinged, and the connection stays.
  ticker(1)->Tick();
  ASSERT_GE(ticker(1)->AwaitWait(ctx_), 2);
  ASSERT_TRUE(db_->Bus.Publish(json::Obj{{"type", "agent"}}));
  EXPECT_EQ(o.Read(), R"({"type":"agent"})");
  EXPECT_EQ(c.Read(), R"({"type":"agent"})");  // nothing looked yet
  // The deleted one: closed at its ping.
  ticker(0)->Tick();
  EXPECT_EQ(c.Read(), "");
  EXPECT_EQ(c.ec, websocket::error::closed);
  EXPECT_EQ(c.CloseCode(), 4401);
  o.ws.close(websocket::close_code::normal);
  EXPECT_TRUE(Eventually([&] { return Clean(); }));
}

TEST_F(WSTest, AClientMessageCloses1008) {
  auto sess = Session();
  WSClient c(port_, Cookie(sess));
  c.ws.write(asio::buffer(std::string("hello")));
  EXPECT_EQ(c.Read(), "");
  EXPECT_EQ(c.CloseCode(), 1008);
  EXPECT_EQ(c.ws.reason().reason, "unexpected data message");
  EXPECT_TRUE(Eventually([&] { return Clean(); }));
}

TEST_F(WSTest, PingsAndSlowClients) {
  auto manual = std::make_shared<base::ManualTicker>();
  wsTickers() = fakes::ForwardTo(manual);
  liveTimes().limit = std::chrono::milliseconds(300);

  // A client that reads answers the pings and stays.
  {
    auto sess = Session();
    WSClient c(port_, Cookie(sess));
    std::atomic<int> pings{0};
    c.ws.control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) pings++;
    });
    ASSERT_GE(manual->AwaitWait(ctx_), 1);
    manual->Tick();
    ASSERT_GE(manual->AwaitWait(ctx_), 2);  // the tick was taken: the ticker waits again
    ASSERT_TRUE(db_->Bus.Publish(json::Obj{{"type", "inbox"}}));
    EXPECT_EQ(c.Read(), R"({"type":"inbox"})");
    // The events go out on the connection's I/O thread while the loop's
    // thread pings: the ping comes between some two of them, and the client
    // sees it while it reads.
    for (int n = 2; pings.load() == 0 && n < 10'000; ++n) {
      ASSERT_TRUE(db_->Bus.Publish(json::Obj{{"type", "inbox"}, {"n", n}}));
      EXPECT_EQ(c.Read(), R"({"type":"inbox","n":)" + std::to_string(n) + "}");
    }
    EXPECT_EQ(pings.load(), 1);
    c.ws.close(websocket::close_code::normal);
    EXPECT_TRUE(Eventually([&] { return Clean(); }));
  }
  // A client that withholds its pong is dropped without a close code.
  {
    auto sess = Session();
    WSClient c(port_, Cookie(sess));
    const int64_t before = manual->AwaitWait(ctx_);
    ASSERT_GE(before, 1);
    manual->Tick();
    EXPECT_TRUE(Eventually([&] { return Clean(); }));
    EXPECT_EQ(c.Read(), "");
    EXPECT_NE(c.ec, websocket::error::closed);
  }
  // A client that does not read while a lot is sent: the stuck send drops it.
  {
    auto sess = Session();
    WSClient c(port_, Cookie(sess));
    const std::string big(512 << 10, 'x');
    for (int i = 0; i < 64 && !Clean(); i++) {
      ASSERT_TRUE(db_->Bus.Publish(json::Obj{{"type", "step"}, {"text", big}}));
    }
    EXPECT_TRUE(Eventually([&] { return Clean(); }));
  }
}

TEST_F(WSTest, AStuckClientHoldsUpNoOtherAndFallingBehindCloses1013) {
  // The stuck client's write waits while the reader takes 1,500 events; a
  // write that waits longer than the limit is cut without a close code,
  // which a loaded machine can make happen at the default 10 s.
  liveTimes().limit = fakes::Scaled(std::chrono::minutes(5));
  auto sess = Session();
  WSClient stuck(port_, Cookie(sess));
  WSClient reader(port_, Cookie(sess));
  ASSERT_FALSE(stuck.ec);
  ASSERT_FALSE(reader.ec);
  ASSERT_TRUE(Eventually([&] { return db_->Bus.Subscribers() == base_subs_ + 2; }));
  // The reader takes everything on a thread of its own.
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<std::string> got;
  std::thread t([&] {
    for (;;) {
      std::string m = reader.Read();
      if (reader.ec) return;
      std::lock_guard lock(mu);
      got.push_back(std::move(m));
      cv.notify_all();
    }
  });
  auto reader_has = [&](size_t n) {
    std::unique_lock lock(mu);
    return base::Wait(cv, lock, ctx_, [&] { return got.size() >= n; },
                      base::Clock::now() + fakes::Scaled(std::chrono::seconds(30)));
  };
  // More than the socket buffers hold: the stuck client's write waits.
  std::vector<std::string> sent;
  const std::string big(1 << 20, 'x');
  for (int i = 0; i < 32; ++i) {
    const json::Obj ev{{"type", "step"}, {"n", i}, {"text", big}};
    ASSERT_TRUE(db_->Bus.Publish(ev));
    sent.push_back(*json::Marshal(ev));
  }
  ASSERT_TRUE(reader_has(32));
  // The stuck client's queue overflows, 500 at a time so that the reader's
  // never does; the reader gets every event, in order.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 500; ++i) {
      const json::Obj ev{{"type", "task"}, {"id", round * 500 + i}};
      ASSERT_TRUE(db_->Bus.Publish(ev));
      sent.push_back(*json::Marshal(ev));
    }
    ASSERT_TRUE(reader_has(sent.size()));
  }
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(got, sent);
  }
  // Reading at last, the stuck client gets what was being written, then
  // 1013: it must reload.
  size_t n = 0;
  for (;;) {
    const std::string m = stuck.Read();
    if (stuck.ec) break;
    ASSERT_LT(n, sent.size());
    EXPECT_EQ(m, sent[n]) << n;
    ++n;
  }
  EXPECT_GE(n, 1u);
  EXPECT_LE(n, 32u);
  EXPECT_EQ(stuck.ec, websocket::error::closed);
  EXPECT_EQ(stuck.CloseCode(), kCloseTryAgain);
  // A shut socket ends the reader's read (a close from another thread would not).
  beast::error_code ignored;
  reader.ws.next_layer().socket().shutdown(asio::socket_base::shutdown_both, ignored);
  t.join();
  EXPECT_TRUE(Eventually([&] { return Clean(); }));
}

TEST_F(WSTest, RefusedRequestsLeaveNothingBehind) {
  auto sess = Session();
  // Not an upgrade: a static path (no UI here).
  auto plain = testing::Parse(testing::RoundTrip(
      port_, "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + Cookie(sess) + "\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(plain.status, 404);
  EXPECT_EQ(plain.body, R"({"detail":"Not Found"})");
  // A foreign page.
  WSClient foreign(port_, Cookie(sess), "https://evil.example");
  EXPECT_EQ(foreign.status, 403);
  // No session.
  WSClient nobody(port_, "");
  EXPECT_EQ(nobody.status, 403);
  // An upgrade the websocket server refuses (no key): it answers itself.
  auto bad = testing::Parse(testing::RoundTrip(
      port_, "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + Cookie(sess) +
                 "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n\r\n"));
  EXPECT_GE(bad.status, 400);
  EXPECT_TRUE(Eventually([&] { return Clean(); }));
  EXPECT_EQ(db_->Bus.Subscribers(), base_subs_);
  EXPECT_EQ(s_->Auth->Watching(), 0u);
}

// ---- liveLoop on a scripted connection -------------------------------------------

class ScriptedConn : public liveConn {
 public:
  Result<void> Ping(const base::Context& ctx) override {
    const bool ok = ping_ok;  // read before the ping is counted, which the test waits for
    {
      std::lock_guard lock(mu);
      pings++;
      cv.notify_all();
    }
    if (ok) return Ok();
    (void)base::Sleep(ctx, std::chrono::hours(1));
    return ctx.Err();
  }
  Result<Message> Read() override { return orim::Error(kErrTest, "no reads"); }
  Result<void> Send(const base::Context& ctx, std::string_view data) override {
    std::unique_lock lock(mu);
    sent.emplace_back(data);
    cv.notify_all();
    if (!base::Wait(cv, lock, ctx, [&] { return !hold; })) return ctx.Err();
    return Ok();
  }
  static constexpr ErrorKind kErrTest{"test"};
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<std::string> sent;
  bool hold = false;
  std::atomic<bool> ping_ok{true};
  std::atomic<int> pings{0};
};

// Records each write turn: the messages it carried.
class BatchConn : public liveConn {
 public:
  Result<void> Ping(const base::Context&) override { return Ok(); }
  Result<Message> Read() override { return orim::Error(ScriptedConn::kErrTest, "no reads"); }
  Result<void> Send(const base::Context& ctx, std::string_view data) override {
    std::string_view one[] = {data};
    return SendAll(ctx, one);
  }
  Result<void> SendAll(const base::Context&, std::span<const std::string_view> data) override {
    std::lock_guard lock(mu);
    turns.emplace_back(data.begin(), data.end());
    cv.notify_all();
    return Ok();
  }
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<std::vector<std::string>> turns;
};

TEST(LiveLoop, EventsQueuedTogetherGoOutInOneWriteTurn) {
  // Events that are queued when the loop looks go out together, in order;
  // one published later goes out on its own.
  bus::Bus b;
  base::Context ctx;
  auto sub = b.Subscribe();
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(b.Publish(json::Obj{{"type", "task"}, {"id", i}}));
  BatchConn conn;
  auto [c, cancel] = ctx.WithCancel();
  auto [never, keep] = base::Context().WithCancel();
  std::thread t([&, c = c] { (void)liveLoop(c, conn, never, *sub, nullptr); });
  auto turns = [&](size_t n) {
    std::unique_lock lock(conn.mu);
    return base::Wait(conn.cv, lock, ctx, [&] { return conn.turns.size() >= n; });
  };
  ASSERT_TRUE(turns(1));
  ASSERT_TRUE(b.Publish(json::Obj{{"type", "task"}, {"id", 6}}));
  ASSERT_TRUE(turns(2));
  cancel.Cancel();
  t.join();
  std::vector<std::string> first;
  for (int i = 1; i <= 5; ++i) first.push_back(R"({"type":"task","id":)" + std::to_string(i) + "}");
  EXPECT_EQ(conn.turns[0], first);
  EXPECT_EQ(conn.turns[1], std::vector<std::string>{R"({"type":"task","id":6})"});
}

TEST(LiveLoop, SourcesAndOutcomes) {
  bus::Bus b;
  base::Context ctx;
  // Revocation: 4401. The end of the context: 0.
  {
    auto sub = b.Subscribe();
    ScriptedConn conn;
    auto [revoked, revoke] = base::Context().WithCancel();
    std::thread t([r = revoke] { r.Cancel(); });
    EXPECT_EQ(liveLoop(ctx, conn, revoked, *sub, nullptr), kCloseRevoked);
    t.join();
    auto [c, cancel] = ctx.WithCancel();
    auto [never, keep] = base::Context().WithCancel();
    cancel.Cancel();
    EXPECT_EQ(liveLoop(c, conn, never, *sub, nullptr), 0);
  }
  // Events in order, byte for byte; a tick pings; a failed ping ends it.
  {
    auto sub = b.Subscribe();
    ScriptedConn conn;
    base::ManualTicker ticker;
    auto [never, keep] = base::Context().WithCancel();
    LiveTimes saved = liveTimes();
    liveTimes().limit = std::chrono::milliseconds(50);
    std::atomic<int> code{-1};
    std::thread t([&] { code = liveLoop(ctx, conn, never, *sub, &ticker); });
    ASSERT_TRUE(b.Publish(json::Obj{{"type", "task"}, {"id", 1}}));
    ASSERT_TRUE(b.Publish(json::Obj{{"type", "task"}, {"id", 2}}));
    {
      std::unique_lock lock(conn.mu);
      ASSERT_TRUE(base::Wait(conn.cv, lock, ctx, [&] { return conn.sent.size() == 2; }));
      EXPECT_EQ(conn.sent[0], R"({"type":"task","id":1})");
      EXPECT_EQ(conn.sent[1], R"({"type":"task","id":2})");
    }
    auto pinged = [&](int n) {
      std::unique_lock lock(conn.mu);
      return base::Wait(conn.cv, lock, ctx, [&] { return conn.pings.load() >= n; });
    };
    ASSERT_GE(ticker.AwaitWait(ctx), 1);
    ticker.Tick();
    ASSERT_TRUE(pinged(1));
    ASSERT_GE(ticker.AwaitWait(ctx), 2);
    {
      std::lock_guard lock(conn.mu);
      conn.ping_ok = false;
    }
    ticker.Tick();
    t.join();
    liveTimes() = saved;
    EXPECT_EQ(code.load(), 0);
    EXPECT_EQ(conn.pings.load(), 2);
  }
  // A stuck client lets its queue overflow: the bus drops an event and the
  // loop closes with 1013 so the client reconnects and reloads.
  {
    auto sub = b.Subscribe();
    ScriptedConn conn;
    conn.hold = true;
    auto [never, keep] = base::Context().WithCancel();
    std::atomic<int> code{-1};
    std::thread t([&] { code = liveLoop(ctx, conn, never, *sub, nullptr); });
    ASSERT_TRUE(b.Publish(json::Obj{{"type", "task"}}));
    {
      std::unique_lock lock(conn.mu);
      ASSERT_TRUE(base::Wait(conn.cv, lock, ctx, [&] { return conn.sent.size() == 1; }));
    }
    for (size_t i = 0; i < bus::kQueueSize + 1; i++) ASSERT_TRUE(b.Publish(json::Obj{{"type", "step"}}));
    EXPECT_EQ(sub->Dropped(), 1u);
    {
      std::lock_guard lock(conn.mu);
      conn.hold = false;
      conn.cv.notify_all();
    }
    t.join();
    EXPECT_EQ(code.load(), kCloseTryAgain);
    EXPECT_EQ(conn.sent.size(), 1u);
  }
}

}  // namespace
}  // namespace orim::api
