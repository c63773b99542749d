// Websockets of upgraded connections: echo, ping and pong, close codes both
// ways, the message cap, and feeds (the I/O thread writing the handler's
// queue in batches).
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "base/wait.h"
#include "fakes/waitfor.h"
#include "httpd/client.h"
#include "httpd/fixture.h"
#include "httpd/server.h"

namespace orim::httpd {
namespace {

using testing::Get;
using testing::Must;
using testing::Quick;
using testing::ServerTest;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

class WebSocketTest : public ServerTest {};

struct WSClient {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  explicit WSClient(uint16_t port, const std::string& path = "/ws") {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    beast::get_lowest_layer(ws).connect(ep);
    ws.handshake("127.0.0.1", path);
  }
};

TEST_F(WebSocketTest, WebSocketEchoPingCloseAndFrameCap) {
  std::latch done(1);
  std::atomic<int> close_code{-1};
  std::atomic<bool> ping_ok{false};
  Router r;
  Must(r.Handle("GET /ws", [&](Request& q, ResponseWriter& w) {
    UpgradeOptions opts;
    opts.max_message = 64;
    auto ws = w.Upgrade(opts);
    if (!ws) return;
    for (;;) {
      auto m = (*ws)->Recv(q.Ctx());
      if (!m) {
        if (const int* code = As<int>(m.error())) close_code = *code;
        else close_code = 0;
        break;
      }
      if (m->data == "ping me") {
        // The pong arrives through a Recv on another thread.
        std::thread reader([&] { (void)(*ws)->Recv(q.Ctx()); });
        auto [pctx, cancel] = q.Ctx().WithTimeout(std::chrono::seconds(10));
        ping_ok = (*ws)->Ping(pctx).has_value();
        (void)(*ws)->Close(q.Ctx(), 4401, "revoked");
        reader.join();
        break;
      }
      if (!(*ws)->Send(q.Ctx(), "echo:" + m->data, m->text)) break;
    }
    done.count_down();
  }));
  Start(std::move(r));

  {
    WSClient c(port_);
    c.ws.write(asio::buffer(std::string("hello")));
    beast::flat_buffer b;
    c.ws.read(b);
    EXPECT_EQ(beast::buffers_to_string(b.data()), "echo:hello");
    c.ws.write(asio::buffer(std::string("ping me")));
    beast::error_code ec;
    b.clear();
    c.ws.read(b, ec);  // answers the ping, then sees the close
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(c.ws.reason().code, 4401);
    EXPECT_EQ(std::string(c.ws.reason().reason.c_str()), "revoked");
  }
  done.wait();
  EXPECT_TRUE(ping_ok.load());

  // A message over the cap closes the connection with 1009.
  std::latch done2(1);
  Router r2;
  Must(r2.Handle("GET /ws", [&](Request& q, ResponseWriter& w) {
    UpgradeOptions opts;
    opts.max_message = 64;
    auto ws = w.Upgrade(opts);
    if (ws) (void)(*ws)->Recv(q.Ctx());
    done2.count_down();
  }));
  srv_->Shutdown(base::Clock::now() + std::chrono::seconds(5));
  Start(std::move(r2));
  {
    WSClient c(port_);
    beast::error_code ec;
    c.ws.write(asio::buffer(std::string(1000, 'x')), ec);
    beast::flat_buffer b;
    c.ws.read(b, ec);
    EXPECT_EQ(ec, websocket::error::closed);
    EXPECT_EQ(c.ws.reason().code, websocket::close_code::too_big);
  }
  done2.wait();
}

// One fed connection: the queue its pull takes from, what the feed did, and
// the handler's orders (stop the feed, cut or not).
struct FedConn {
  std::chrono::milliseconds write_timeout{60'000};
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<std::string> q;
  std::vector<size_t> pulls;  // the size of each batch pulled (empty pulls not counted)
  std::shared_ptr<WSFeed> feed;
  std::optional<std::string> failed;
  std::optional<Error> send_while_fed;
  bool stop = false, drop = false, stopped = false;

  void Push(std::vector<std::string> ms) {
    {
      std::lock_guard l(mu);
      for (auto& m : ms) q.push_back(std::move(m));
    }
    feed->Kick();
  }
  template <class Pred>
  bool Until(Pred p) {
    std::unique_lock l(mu);
    return base::Wait(cv, l, base::Context::Background(), p,
                      base::Clock::now() + fakes::Scaled(std::chrono::seconds(30)));
  }
  void Stop(bool cut) {
    {
      std::lock_guard l(mu);
      stop = true;
      drop = cut;
      cv.notify_all();
    }
    ASSERT_TRUE(Until([&] { return stopped; }));
  }
};

// GET /ws/{name} feeds the connection from conns[name]; once told to stop it
// stops the feed (then `stopped`) and, unless it cut the connection, sends
// "after" and closes with 1000.
Router FeedRouter(std::map<std::string, std::shared_ptr<FedConn>>& conns) {
  Router r;
  Must(r.Handle("GET /ws/{name}", [&conns](Request& q, ResponseWriter& w) {
    auto fc = conns.at(std::string(q.PathValue("name")));
    auto ws = w.Upgrade({});
    if (!ws) return;
    WSFeedOptions o;
    o.write_timeout = fc->write_timeout;
    // The feed's callbacks hold the connection's record weakly: the record
    // holds the feed.
    std::weak_ptr<FedConn> held = fc;
    o.pull = [held](std::vector<WSText>& out, size_t max) {
      auto fc = held.lock();
      if (!fc) return false;
      std::lock_guard l(fc->mu);
      while (out.size() < max && !fc->q.empty()) {
        auto m = std::make_shared<std::string>(std::move(fc->q.front()));
        fc->q.pop_front();
        out.push_back({*m, m});
      }
      if (!out.empty()) fc->pulls.push_back(out.size());
      fc->cv.notify_all();
      return true;
    };
    o.failed = [held](const Error& e) {
      auto fc = held.lock();
      if (!fc) return;
      std::lock_guard l(fc->mu);
      fc->failed = e.What();
      fc->cv.notify_all();
    };
    auto feed = (*ws)->StartFeed(std::move(o));
    ASSERT_TRUE(feed) << feed.error().What();
    auto again = (*ws)->StartFeed({});
    auto sent = (*ws)->Send(q.Ctx(), "not now");
    std::unique_lock l(fc->mu);
    EXPECT_FALSE(again);
    if (!sent) fc->send_while_fed = sent.error();
    fc->feed = *feed;
    fc->cv.notify_all();
    base::Wait(fc->cv, l, base::Context::Background(), [&] { return fc->stop; });
    const bool drop = fc->drop;
    l.unlock();
    (*ws)->StopFeed(drop);
    l.lock();
    fc->stopped = true;
    fc->cv.notify_all();
    l.unlock();
    if (!drop) {
      (void)(*ws)->Send(q.Ctx(), "after");
      (void)(*ws)->Close(q.Ctx(), 1000, "");
    }
  }));
  return r;
}

std::vector<std::string> Numbered(std::string_view prefix, int from, int to) {
  std::vector<std::string> v;
  for (int i = from; i < to; ++i) v.push_back(std::string(prefix) + std::to_string(i));
  return v;
}

TEST_F(WebSocketTest, AFeedWritesItsQueueInOrderInBatchesUntilStopped) {
  std::map<std::string, std::shared_ptr<FedConn>> conns{{"a", std::make_shared<FedConn>()}};
  auto& fc = *conns["a"];
  Start(FeedRouter(conns));
  WSClient c(port_, "/ws/a");
  ASSERT_TRUE(fc.Until([&] { return fc.feed != nullptr; }));
  // While the feed runs, the handler's own sends are refused.
  ASSERT_TRUE(fc.send_while_fed);
  EXPECT_TRUE(Is(*fc.send_while_fed, kErrNotSupported));

  auto read = [&] {
    beast::flat_buffer b;
    c.ws.read(b);
    return beast::buffers_to_string(b.data());
  };
  // A hundred queued before the kick: written in order, 64 then 36.
  fc.Push(Numbered("m", 0, 100));
  for (const auto& want : Numbered("m", 0, 100)) ASSERT_EQ(read(), want);
  // A kick with nothing queued writes nothing; the next message goes alone.
  fc.feed->Kick();
  fc.Push({"m100"});
  EXPECT_EQ(read(), "m100");
  {
    std::lock_guard l(fc.mu);
    EXPECT_EQ(fc.pulls, (std::vector<size_t>{64, 36, 1}));
  }
  // Stopped: nothing more is pulled, the handler may send again.
  fc.Stop(false);
  {
    std::lock_guard l(fc.mu);
    fc.q.push_back("late");
  }
  fc.feed->Kick();
  EXPECT_EQ(read(), "after");
  beast::flat_buffer b;
  beast::error_code ec;
  c.ws.read(b, ec);
  EXPECT_EQ(ec, websocket::error::closed);
  std::lock_guard l(fc.mu);
  EXPECT_EQ(fc.q.size(), 1u);
  EXPECT_EQ(fc.pulls.size(), 3u);
  EXPECT_FALSE(fc.failed);
}

TEST_F(WebSocketTest, AStuckReaderHoldsUpNoOtherFeedOnItsIOThread) {
  // One I/O thread: every connection's writes share it.
  ServerOptions o = Quick();
  o.io_threads = 1;
  std::map<std::string, std::shared_ptr<FedConn>> conns{
      {"stuck", std::make_shared<FedConn>()}, {"reader", std::make_shared<FedConn>()},
      {"slow", std::make_shared<FedConn>()}};
  conns["slow"]->write_timeout = std::chrono::milliseconds(100);
  Start(FeedRouter(conns), o);
  // More than the loopback socket buffers hold: the writes wait for a
  // client that does not read.
  std::vector<std::string> big(32, std::string(1 << 20, 'x'));

  WSClient stuck(port_, "/ws/stuck");
  WSClient reader(port_, "/ws/reader");
  auto& s = *conns["stuck"];
  auto& r = *conns["reader"];
  ASSERT_TRUE(s.Until([&] { return s.feed != nullptr; }));
  ASSERT_TRUE(r.Until([&] { return r.feed != nullptr; }));
  s.Push(big);
  ASSERT_TRUE(s.Until([&] { return !s.pulls.empty(); }));
  r.Push(Numbered("r", 0, 3));
  for (const auto& want : Numbered("r", 0, 3)) {
    beast::flat_buffer b;
    reader.ws.read(b);
    EXPECT_EQ(beast::buffers_to_string(b.data()), want);
  }
  {
    std::lock_guard l(s.mu);
    EXPECT_FALSE(s.failed);  // still writing
  }
  // Stopped with a cut, the stuck write ends at once and the client sees the
  // connection gone.
  s.Stop(true);
  {
    beast::error_code ec;
    for (;;) {
      beast::flat_buffer b;
      stuck.ws.read(b, ec);
      if (ec) break;
    }
    EXPECT_NE(ec, websocket::error::closed);
  }
  // A reader slower than the write time-out is dropped and the feed says so.
  WSClient slow(port_, "/ws/slow");
  auto& w = *conns["slow"];
  ASSERT_TRUE(w.Until([&] { return w.feed != nullptr; }));
  w.Push(big);
  ASSERT_TRUE(w.Until([&] { return w.failed.has_value(); }));
  w.Stop(false);
  r.Stop(false);
}

TEST_F(WebSocketTest, UpgradeOfAPlainRequestIsRefused) {
  Router r;
  Must(r.Handle("/ws", [](Request&, ResponseWriter& w) { (void)w.Upgrade({}); }));
  Start(std::move(r));
  EXPECT_EQ(Get(port_, "/ws").status, 400);
}

// A client's close reaches the handler's Recv as kErrClosed with the
// client's close code as its detail; a client gone without a close frame
// gives kErrClosed and no code.
TEST_F(WebSocketTest, RecvReportsThePeersCloseCode) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::vector<std::optional<int>> seen;  // per connection: the code, nullopt without one
  Router r;
  Must(r.Handle("GET /ws", [&](Request& q, ResponseWriter& w) {
    auto ws = w.Upgrade({});
    if (!ws) return;
    auto m = (*ws)->Recv(q.Ctx());
    std::optional<int> code = -1;  // -1: Recv did not fail as closed
    if (!m && Is(m.error(), kErrClosed)) {
      const int* c = As<int>(m.error());
      code = c ? std::optional<int>(*c) : std::nullopt;
    }
    std::lock_guard l(mu);
    seen.push_back(code);
    cv.notify_all();
  }));
  Start(std::move(r));
  const std::optional<int> cases[] = {1000, 1001, 1008, 4000, 4999, std::nullopt};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const std::optional<int> want = cases[i];
    SCOPED_TRACE(want ? std::to_string(*want) : "dropped");
    WSClient c(port_);
    beast::error_code ec;
    if (want) {
      c.ws.close(websocket::close_reason(static_cast<websocket::close_code>(*want)), ec);
      EXPECT_FALSE(ec) << ec.message();
    } else {
      beast::get_lowest_layer(c.ws).socket().close(ec);
    }
    std::unique_lock l(mu);
    ASSERT_TRUE(base::Wait(cv, l, base::Context::Background(), [&] { return seen.size() > i; },
                           base::Clock::now() + fakes::Scaled(std::chrono::seconds(30))));
    EXPECT_EQ(seen[i], want);
  }
}

}  // namespace
}  // namespace orim::httpd
