#include "httpd/server.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <deque>
#include <latch>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include "base/wait.h"
#include "fakes/heldcopy.h"
#include "fakes/waitfor.h"
#include "httpd/client.h"
#include "winproc/winproc.h"

namespace orim::httpd {
namespace {

using testing::Get;
using testing::RawConn;
using testing::RawResponse;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

ServerOptions Quick() {
  ServerOptions o;
  o.io_threads = 2;
  o.pool.core = 2;
  o.pool.max = 64;
  o.header_timeout = std::chrono::milliseconds(300);
  o.idle_timeout = std::chrono::seconds(5);
  o.max_header_bytes = 8 << 10;
  o.log = [](std::string_view) {};
  return o;
}

void Must(Result<void> r) { ASSERT_TRUE(r) << r.error().What(); }

// A server on 127.0.0.1 with a few routes the tests share.
class ServerTest : public ::testing::Test {
 protected:
  void Start(Router r, ServerOptions o = Quick()) {
    srv_ = std::make_unique<Server>(std::move(r), std::move(o));
    auto b = srv_->ListenTCP("127.0.0.1", 0);
    ASSERT_TRUE(b) << b.error().What();
    port_ = b->port;
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    if (srv_) srv_->Shutdown(base::Clock::now() + std::chrono::seconds(10));
  }
  std::unique_ptr<Server> srv_;
  uint16_t port_ = 0;
};

TEST_F(ServerTest, RoutesPathValuesQueryAndStatuses) {
  Router r;
  Must(r.Handle("GET /items/{id}", [](Request& q, ResponseWriter& w) {
    (void)w.Reply(200, std::string(q.PathValue("id")) + "|" + q.QueryValue("x").value_or("-") + "|" +
                           q.peer.address + "|" + (q.peer.Loopback() ? "lo" : "far"));
  }));
  Must(r.Handle("POST /items", [](Request&, ResponseWriter& w) { (void)ReplyJSON(w, 201, "{}"); }));
  Start(std::move(r));
  auto a = Get(port_, "/items/a%20b?x=1+2");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "a b|1 2|127.0.0.1|lo");
  auto b = Get(port_, "/nothing");
  EXPECT_EQ(b.status, 404);
  auto c = Get(port_, "/items");
  EXPECT_EQ(c.status, 405);
  EXPECT_EQ(c.headers["allow"], "POST");
  RawConn raw(port_);
  raw.Send("HEAD /items/z HTTP/1.1\r\nHost: x\r\n\r\n");
  auto h = raw.Read(/*head=*/true);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.headers["content-length"], "16");  // "z|-|127.0.0.1|lo" 
  EXPECT_TRUE(h.body.empty());
}

TEST_F(ServerTest, KeepAliveReusesTheConnection) {
  Router r;
  Must(r.Handle("/", [](Request& q, ResponseWriter& w) { (void)w.Reply(200, q.path); }));
  Must(r.Handle("GET /fast", [](Request&, ResponseWriter& w) { (void)w.Reply(200, "fast"); },
                {.max_body = 1024, .blocking = false}));
  Start(std::move(r));
  RawConn c(port_);
  for (std::string p : {"/a", "/fast", "/b", "/fast"}) {
    ASSERT_TRUE(c.Send("GET " + p + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto resp = c.Read();
    ASSERT_TRUE(resp.ok) << p;
    EXPECT_EQ(resp.body, p == "/fast" ? "fast" : p);
  }
  // Two pipelined requests in one write.
  ASSERT_TRUE(c.Send("GET /p1 HTTP/1.1\r\nHost: x\r\n\r\nGET /p2 HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(c.Read().body, "/p1");
  EXPECT_EQ(c.Read().body, "/p2");
  EXPECT_EQ(srv_->Requests(), 6u);
  EXPECT_EQ(srv_->Connections(), 1u);
  // Connection: close is honoured.
  ASSERT_TRUE(c.Send("GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(c.Read().headers["connection"], "close");
  EXPECT_TRUE(c.WaitClosed());
}

TEST_F(ServerTest, BodiesAreCappedOneBytePast) {
  Router r;
  auto echo = [](Request& q, ResponseWriter& w) {
    auto b = q.ReadBody();
    if (!b) return;  // the server answers the body error
    (void)w.Reply(200, std::to_string(b->size()));
  };
  Must(r.Handle("POST /small", echo, {.max_body = 10, .blocking = true}));
  Must(r.Handle("POST /ignore", [](Request&, ResponseWriter& w) { (void)w.Reply(200, "ignored"); }));
  Start(std::move(r));

  struct Case {
    std::string name, request;
    int status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"at the cap", "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789", 200, "10"},
      {"one past", "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 11\r\n\r\n0123456789a", 413, ""},
      {"declared huge", "POST /small HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999\r\n\r\n", 413, ""},
      {"chunked at the cap",
       "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n01234\r\n5;x=y\r\n56789\r\n0\r\n\r\n",
       200, "10"},
      {"chunked over",
       "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n01234\r\n6\r\n56789a\r\n0\r\n\r\n",
       413, ""},
      {"malformed chunk size", "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n",
       400, ""},
      {"chunk without its CRLF",
       "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXX0\r\n\r\n", 400, ""},
  };
  for (const auto& c : cases) {
    RawConn conn(port_);
    conn.Send(c.request);
    auto resp = conn.Read();
    EXPECT_EQ(resp.status, c.status) << c.name;
    if (!c.body.empty()) {
      EXPECT_EQ(resp.body, c.body) << c.name;
    }
    if (c.status >= 400) {
      EXPECT_TRUE(conn.WaitClosed()) << c.name;
    }
  }
  // A handler that ignores its body still answers; the connection closes
  // rather than read a body nobody wanted.
  RawConn conn(port_);
  conn.Send("POST /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\nabc");
  EXPECT_EQ(conn.Read().body, "ignored");
  EXPECT_TRUE(conn.WaitClosed());
  // A client that sends its whole body before it reads still gets the
  // answer: the rest of the body is read and dropped, not answered with a
  // reset that takes the answer with it.
  const std::string body(8 << 20, 'x');
  for (const std::string path : {"/small", "/ignore"}) {
    RawConn big(port_);
    ASSERT_TRUE(big.Send("POST " + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body))
        << path;
    EXPECT_EQ(big.Read().status, path == "/small" ? 413 : 200) << path;
    EXPECT_TRUE(big.WaitClosed()) << path;
  }
}

TEST_F(ServerTest, BadHeadersAreRefused) {
  Router r;
  Must(r.Handle("/", [](Request&, ResponseWriter& w) { (void)w.Reply(200, "ok"); }));
  Start(std::move(r));
  struct Case {
    std::string name, request;
    int status;
  };
  std::string big(9000, 'a');
  std::vector<Case> cases = {
      {"header too large", "GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + big + "\r\n\r\n", 431},
      {"request line too long", "GET /" + big + " HTTP/1.1\r\nHost: x\r\n\r\n", 431},
      {"bad version", "GET / HTTP/9\r\nHost: x\r\n\r\n", 400},
      {"bad method", "G@T / HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"bad field", "GET / HTTP/1.1\r\nHo st: x\r\n\r\n", 400},
      {"bad content length", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1x\r\n\r\n", 400},
      {"not a path", "GET nope HTTP/1.1\r\nHost: x\r\n\r\n", 400},
  };
  for (const auto& c : cases) {
    RawConn conn(port_);
    conn.Send(c.request);
    auto resp = conn.Read();
    EXPECT_EQ(resp.status, c.status) << c.name;
    EXPECT_TRUE(conn.WaitClosed()) << c.name;
  }
}

// How a request's length, Host and target are read. A refused request is
// answered and the connection closed, so that nothing after it (a second
// request hidden in a body) is ever served.
TEST_F(ServerTest, FramingHostAndTargetForms) {
  Router r;
  Must(r.Handle("/", [](Request& q, ResponseWriter& w) {
    auto b = q.ReadBody();
    if (!b) return;
    (void)w.Reply(200, q.method + " " + q.path + "?" + q.query + " host=" + std::string(q.headers.Get("Host")) +
                           " body=" + *b);
  }));
  Start(std::move(r));
  const std::string p = std::to_string(port_);
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name, request;
    int status;
    std::string body;  // what the handler saw, for a served request
  };
  std::vector<Case> cases = {
      {"identity coding", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n" + smuggled, 400, ""},
      {"chunked then identity",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, identity\r\n\r\n" + smuggled, 400, ""},
      {"identity in a second field",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n" +
           smuggled,
       400, ""},
      {"chunked twice", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked, chunked\r\n\r\n" + smuggled, 400,
       ""},
      {"empty coding", "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: \r\n\r\n" + smuggled, 400, ""},
      {"coding in HTTP/1.0",
       "POST /a HTTP/1.0\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + smuggled, 400, ""},
      {"unknown coding before chunked",
       "POST /a HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + smuggled,
       501, ""},
      {"length and coding",
       "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\nabc" + smuggled, 400, ""},
      {"two Host fields", "GET /a HTTP/1.1\r\nHost: 127.0.0.1\r\nhost: evil.test\r\n\r\n", 400, ""},
      {"absolute form", "GET http://127.0.0.1:" + p + "/a/b?x=1 HTTP/1.1\r\nHost: elsewhere.test\r\n\r\n", 200,
       "GET /a/b?x=1 host=127.0.0.1:" + p + " body="},
      {"absolute form without a path", "GET HTTPS://Name.Test HTTP/1.1\r\n\r\n", 200, "GET /? host=Name.Test body="},
      {"absolute form with a query only", "GET http://name.test?q=2 HTTP/1.1\r\nHost: x\r\n\r\n", 200,
       "GET /?q=2 host=name.test body="},
      {"absolute form with a body",
       "POST http://name.test/a HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200,
       "POST /a? host=name.test body=abc"},
      {"absolute form with user info", "GET http://u@name.test/a HTTP/1.1\r\nHost: name.test\r\n\r\n", 400, ""},
      {"absolute form without a host", "GET http:///a HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
      {"another scheme", "GET ftp://name.test/a HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
      {"authority form", "GET name.test:80 HTTP/1.1\r\nHost: x\r\n\r\n", 400, ""},
  };
  for (const auto& c : cases) {
    RawConn conn(port_);
    conn.Send(c.request);
    auto resp = conn.Read();
    EXPECT_EQ(resp.status, c.status) << c.name;
    if (c.status != 200) {
      std::string rest;
      EXPECT_TRUE(conn.WaitClosed(&rest)) << c.name;
      EXPECT_EQ(rest, "") << c.name;
      continue;
    }
    EXPECT_EQ(resp.body, c.body) << c.name;
    // Served requests keep the connection.
    conn.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(conn.Read().body, "GET /next? host=x body=") << c.name;
  }
}

TEST_F(ServerTest, ASlowHeaderIsCut) {
  Router r;
  Must(r.Handle("/", [](Request&, ResponseWriter& w) { (void)w.Reply(200, "ok"); }));
  Start(std::move(r));  // header time-out 300 ms
  // Nothing after a partial header.
  RawConn idle(port_);
  idle.Send("GET / HTTP/1.1\r\n");
  EXPECT_TRUE(idle.WaitClosed());
  // One byte every 50 ms: the header would take far longer than its time-out.
  RawConn trickle(port_);
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(200, 'p') + "\r\n\r\n";
  bool cut = false;
  for (char ch : req) {
    if (!trickle.Send(std::string(1, ch))) {
      cut = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // the slow client itself
  }
  std::string got;
  EXPECT_TRUE(cut || trickle.WaitClosed(&got));
  EXPECT_EQ(got.find("200 OK"), std::string::npos);
  // The server still serves.
  EXPECT_EQ(Get(port_, "/").status, 200);
}

TEST_F(ServerTest, ASlowHandlerDelaysNoOtherConnection) {
  std::latch gate(1);  // a gate: opened by count_down
  std::latch slow_started(1);
  Router r;
  Must(r.Handle("/slow", [&](Request&, ResponseWriter& w) {
    slow_started.count_down();
    gate.wait();
    (void)w.Reply(200, "slow");
  }));
  Must(r.Handle("/fast", [](Request&, ResponseWriter& w) { (void)w.Reply(200, "fast"); }));
  ServerOptions o = Quick();
  o.io_threads = 1;  // one I/O thread: a handler on it would stall everything
  Start(std::move(r), o);
  RawConn slow(port_);
  slow.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  slow_started.wait();
  EXPECT_EQ(Get(port_, "/fast").body, "fast");
  gate.count_down();
  EXPECT_EQ(slow.Read().body, "slow");
}

TEST_F(ServerTest, MoreWaitingHandlersThanPoolThreadsStillLetANewRequestIn) {
  std::latch gate(1);  // a gate: opened by count_down
  constexpr int kWaiting = 8;
  std::latch started(kWaiting);
  Router r;
  Must(r.Handle("/wait", [&](Request&, ResponseWriter& w) {
    started.count_down();
    gate.wait();
    (void)w.Reply(200, "waited");
  }));
  Must(r.Handle("/now", [](Request&, ResponseWriter& w) { (void)w.Reply(200, "now"); }));
  ServerOptions o = Quick();
  o.pool.core = 2;  // fewer kept threads than waiting handlers
  o.pool.max = 16;
  Start(std::move(r), o);
  std::vector<std::unique_ptr<RawConn>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<RawConn>(port_));
    waiting.back()->Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  started.wait();
  EXPECT_EQ(Get(port_, "/now").body, "now");
  gate.count_down();
  for (auto& c : waiting) EXPECT_EQ(c->Read().body, "waited");
}

TEST_F(ServerTest, AFullPoolAnswers503) {
  std::latch gate(1);  // a gate: opened by count_down
  std::latch started(1);
  Router r;
  Must(r.Handle("/wait", [&](Request&, ResponseWriter& w) {
    started.count_down();
    gate.wait();
    (void)w.Reply(200, "waited");
  }));
  ServerOptions o = Quick();
  o.pool.core = 1;
  o.pool.max = 1;
  o.pool.queue = 0;
  Start(std::move(r), o);
  RawConn first(port_);
  first.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  started.wait();
  EXPECT_EQ(Get(port_, "/wait").status, 503);
  gate.count_down();
  EXPECT_EQ(first.Read().status, 200);
}

TEST_F(ServerTest, ADroppedClientCancelsItsHandler) {
  std::latch started(1), cancelled(1);
  Router r;
  Must(r.Handle("/poll", [&](Request& q, ResponseWriter& w) {
    started.count_down();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock l(mu);
    base::Wait(cv, l, q.Ctx(), [] { return false; });  // a long poll: ends with the context
    cancelled.count_down();
    (void)w.Reply(200, "late");
  }));
  Start(std::move(r));
  {
    RawConn c(port_);
    c.Send("GET /poll HTTP/1.1\r\nHost: x\r\n\r\n");
    started.wait();
  }  // the client goes away
  cancelled.wait();
}

// A client that sends its request and then shuts its sending side still
// gets the answer, then the close; a client that closed its socket is gone
// and cancels the handler. Over TCP and a unix socket.
TEST(HangUpTest, AHalfClosedClientIsAnsweredAGoneOneCancelsItsHandler) {
  std::mutex mu;
  std::condition_variable_any cv;
  int started = 0, cancelled = 0;
  bool gate = false;
  Router r;
  Must(r.Handle("/wait", [&](Request& q, ResponseWriter& w) {
    std::unique_lock l(mu);
    ++started;
    cv.notify_all();
    base::Wait(cv, l, q.Ctx(), [&] { return gate; });
    bool gone = !q.Ctx().Err();
    if (gone) ++cancelled;
    cv.notify_all();
    l.unlock();
    (void)w.Reply(200, gone ? "cancelled" : "answer");
  }));
  auto dir = std::filesystem::temp_directory_path() / ("orim-httpd-hup-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "s.sock").string();
  Server srv(std::move(r), Quick());
  auto tcp = srv.ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(tcp) << tcp.error().What();
  ASSERT_TRUE(srv.ListenUnix(path));
  auto wait = [&](auto pred) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(60), pred);
  };
  // A new connection whose request the handler has begun.
  auto waiting = [&](bool unix) {
    {
      std::lock_guard l(mu);
      started = cancelled = 0;
      gate = false;
    }
    auto c = unix ? std::make_unique<RawConn>(path) : std::make_unique<RawConn>(tcp->port);
    EXPECT_TRUE(c->Send("GET /wait HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_TRUE(wait([&] { return started == 1; }));
    return c;
  };
  for (bool unix : {false, true}) {
    const std::string name = unix ? "unix" : "tcp";
    {
      SCOPED_TRACE(name + ": half-closed");
      auto c = waiting(unix);
      c->ShutdownWrite();
      // The server tells an end of stream from a gone client by an interim
      // answer; once it is here, the server has seen the end.
      EXPECT_EQ(c->ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
      {
        std::lock_guard l(mu);
        gate = true;
        cv.notify_all();
      }
      auto resp = c->Read();
      EXPECT_EQ(resp.status, 200);
      EXPECT_EQ(resp.body, "answer");
      EXPECT_EQ(resp.headers["connection"], "close");
      EXPECT_TRUE(c->WaitClosed());
    }
    {
      SCOPED_TRACE(name + ": gone");
      auto c = waiting(unix);
      c->Close();
      EXPECT_TRUE(wait([&] { return cancelled == 1; }));
    }
  }
  srv.Shutdown(base::Clock::now() + std::chrono::seconds(10));
  std::filesystem::remove_all(dir);
}

TEST_F(ServerTest, ShutdownKeepsItsDeadlineThoughAHandlerIgnoresCancellation) {
  auto gate = std::make_shared<std::latch>(1);
  std::latch started(1);
  auto late_write = std::make_shared<std::optional<Error>>();
  auto finished = std::make_shared<std::latch>(1);
  Router r;
  Must(r.Handle("/stuck", [gate, &started, late_write, finished](Request&, ResponseWriter& w) {
    started.count_down();
    gate->wait();  // ignores its context
    auto res = w.Reply(200, "too late");
    if (!res) *late_write = res.error();
    finished->count_down();
  }));
  Start(std::move(r));
  RawConn c(port_);
  c.Send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n");
  started.wait();
  // Shutdown returns at its deadline though the handler is stuck.
  EXPECT_FALSE(srv_->Shutdown(base::Clock::now() + std::chrono::milliseconds(200)));
  EXPECT_TRUE(srv_->Ctx().Done());
  EXPECT_TRUE(c.WaitClosed());
  EXPECT_FALSE(RawConn(port_).Connected());  // no longer accepting
  // The handler goes on while the server object goes: the destructor waits
  // for it and joins its thread.
  std::thread opener([gate] {
    // Mostly the handler is let go while the destructor waits for it; let
    // go before, it has finished by then: either way it ends before the
    // server object does.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate->count_down();
  });
  srv_.reset();
  EXPECT_TRUE(finished->try_wait());
  opener.join();
  ASSERT_TRUE(late_write->has_value());
  EXPECT_TRUE(Is(**late_write, kErrClosed));
}

TEST_F(ServerTest, ShutdownWaitsForHandlersThatFinishInTime) {
  std::latch started(1);
  Router r;
  Must(r.Handle("/poll", [&](Request& q, ResponseWriter& w) {
    started.count_down();
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock l(mu);
    base::Wait(cv, l, q.Ctx(), [] { return false; });
    (void)w.Reply(503, "shutting down");
  }));
  Start(std::move(r));
  RawConn c(port_);
  c.Send("GET /poll HTTP/1.1\r\nHost: x\r\n\r\n");
  started.wait();
  RawConn idle(port_);
  ASSERT_TRUE(idle.Connected());
  EXPECT_TRUE(srv_->Shutdown(base::Clock::now() + fakes::Scaled(std::chrono::seconds(20))));
  auto resp = c.Read();
  EXPECT_EQ(resp.status, 503);
  EXPECT_EQ(resp.headers["connection"], "close");
  EXPECT_TRUE(idle.WaitClosed());
}

// A child process started while the server listens holds a copy of each
// listening socket until it runs its program or ends; the shutdown still
// stops them listening, so the ports refuse and can be bound again.
TEST_F(ServerTest, ShutdownStopsListenersAChildHoldsACopyOf) {
  Start(Router{});
  TLSSelect tls;
  tls.select = [](const ClientHello&, bool) { return CertChoice{}; };
  auto tls_bound = srv_->ListenTLS("127.0.0.1", 0, tls);
  ASSERT_TRUE(tls_bound) << tls_bound.error().What();
  const fakes::HeldCopies child;
  ASSERT_TRUE(child.Running());
  srv_->Shutdown(base::Clock::now());
  for (uint16_t port : {port_, tls_bound->port}) {
    RawConn c(port);
    EXPECT_FALSE(c.Connected()) << port;
  }
}

TEST_F(ServerTest, StreamsAreFlushedAsTheyAreWritten) {
  std::latch sse_gate(1), chunk_gate(1);
  Router r;
  Must(r.Handle("/events", [&](Request&, ResponseWriter& w) {
    if (!w.StartSSE()) return;
    if (!w.SendEvent({.event = "task", .data = "one\ntwo", .id = "1", .retry_ms = std::nullopt})) return;
    sse_gate.wait();
    (void)w.SendEvent({.event = "", .data = "three", .id = "", .retry_ms = 500});
  }));
  Must(r.Handle("/chunks", [&](Request&, ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/plain");
    if (!w.Write("first;")) return;
    chunk_gate.wait();
    (void)w.Write("second");
  }));
  Start(std::move(r));

  RawConn sse(port_);
  sse.Send("GET /events HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string first = sse.ReadUntil("one\ndata: two\n\n");
  EXPECT_NE(first.find("text/event-stream"), std::string::npos);
  EXPECT_NE(first.find("event: task\nid: 1\ndata: one\ndata: two\n\n"), std::string::npos);
  sse_gate.count_down();  // the handler is still running until now
  std::string rest = sse.ReadUntil("0\r\n\r\n");
  EXPECT_NE(rest.find("retry: 500\ndata: three\n\n"), std::string::npos);

  RawConn ch(port_);
  ch.Send("GET /chunks HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string head = ch.ReadUntil("first;\r\n");
  EXPECT_NE(head.find("Transfer-Encoding: chunked"), std::string::npos);
  chunk_gate.count_down();
  EXPECT_NE(ch.ReadUntil("0\r\n\r\n").find("second"), std::string::npos);
  // Still keep-alive after a streamed response.
  ch.Send("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(ch.Read().status, 404);
}

TEST_F(ServerTest, HTTP10StreamIsDelimitedByClose) {
  Router r;
  Must(r.Handle("/s", [](Request&, ResponseWriter& w) {
    (void)w.Write("a");
    (void)w.Write("b");
  }));
  Start(std::move(r));
  RawConn c(port_);
  c.Send("GET /s HTTP/1.0\r\n\r\n");
  auto resp = c.Read();
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "ab");
}

// ---- websockets -------------------------------------------------------

struct WSClient {
  asio::io_context ioc;
  websocket::stream<beast::tcp_stream> ws{ioc};
  explicit WSClient(uint16_t port, const std::string& path = "/ws") {
    asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
    beast::get_lowest_layer(ws).connect(ep);
    ws.handshake("127.0.0.1", path);
  }
};

TEST_F(ServerTest, WebSocketEchoPingCloseAndFrameCap) {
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

// ---- websocket feeds: the I/O thread writes a queue of the handler's ----------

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

TEST_F(ServerTest, AFeedWritesItsQueueInOrderInBatchesUntilStopped) {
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

TEST_F(ServerTest, AStuckReaderHoldsUpNoOtherFeedOnItsIOThread) {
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

TEST_F(ServerTest, UpgradeOfAPlainRequestIsRefused) {
  Router r;
  Must(r.Handle("/ws", [](Request&, ResponseWriter& w) { (void)w.Upgrade({}); }));
  Start(std::move(r));
  EXPECT_EQ(Get(port_, "/ws").status, 400);
}

// ---- random input ------------------------------------------------------

TEST_F(ServerTest, RandomBytesNeverCrashTheServer) {
  Router r;
  Must(r.Handle("/", [](Request& q, ResponseWriter& w) {
    auto b = q.ReadBody(4096);
    if (b) (void)w.Reply(200, "ok");
  }));
  ServerOptions o = Quick();
  o.header_timeout = std::chrono::milliseconds(200);
  Start(std::move(r), o);
  std::mt19937 rng(20261226);
  const std::vector<std::string> prefixes = {
      "", "GET / HTTP/1.1\r\n", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n",
      "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\n", "GET /", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"};
  const std::string alphabet = "GET /HTP1.\r\n:0123456789abcdef;=xX\t %\x00\xff";
  for (int i = 0; i < 150; ++i) {
    std::string bytes = prefixes[rng() % prefixes.size()];
    int n = static_cast<int>(rng() % 600);
    bool binary = rng() % 2;
    for (int k = 0; k < n; ++k) {
      bytes += binary ? static_cast<char>(rng() & 0xff) : alphabet[rng() % alphabet.size()];
    }
    RawConn c(port_);
    ASSERT_TRUE(c.Connected()) << i;
    c.Send(bytes);
    c.ShutdownWrite();
    EXPECT_TRUE(c.WaitClosed()) << "case " << i;
  }
  EXPECT_EQ(Get(port_, "/").status, 200);
}

// ---- unix sockets and TLS ----------------------------------------------

TEST(UnixSocketTest, PeerCredentialsAndMode) {
  auto dir = std::filesystem::temp_directory_path() / ("orim-httpd-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  std::string path = (dir / "ops.sock").string();
  Router r;
  Must(r.Handle("/who", [](Request& q, ResponseWriter& w) {
    (void)w.Reply(200, std::to_string(q.peer.uid.value_or(99999)) + " " + std::to_string(q.peer.pid.value_or(-1)) +
                           " " + (q.peer.kind == Peer::Kind::kUnix ? "unix" : "?"));
  }));
  Server srv(std::move(r), Quick());
  auto b = srv.ListenUnix(path, 0600);
  ASSERT_TRUE(b) << b.error().What();
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  RawConn c(path);
  ASSERT_TRUE(c.Connected());
  c.Send("GET /who HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.Read().body, std::to_string(::getuid()) + " " + std::to_string(::getpid()) + " unix");
  srv.Shutdown(base::Clock::now() + std::chrono::seconds(5));
  EXPECT_FALSE(std::filesystem::exists(path));
  std::filesystem::remove_all(dir);
}

// ---- descriptors and children --------------------------------------------

// This process's socket descriptors whose local address is the TCP port or
// the unix socket path: the listener and the connections it accepted.
std::vector<int> SocketsAt(uint16_t port, const std::string& path) {
  std::vector<int> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (fd == ::dirfd(d) || ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) continue;
    if (ss.ss_family == AF_INET && port != 0 && ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port) == port) {
      out.push_back(fd);
    } else if (ss.ss_family == AF_UNIX && !path.empty() &&
               std::string(reinterpret_cast<sockaddr_un*>(&ss)->sun_path) == path) {
      out.push_back(fd);
    }
  }
  ::closedir(d);
  return out;
}

void ExpectCloseOnExec(const std::vector<int>& fds) {
  for (int fd : fds) EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd;
}

TEST(ChildrenTest, ListenersAndConnectionsAreCloseOnExecAndAChildKeepsNoPort) {
  Router r;
  Must(r.Handle("/", [](Request&, ResponseWriter& w) { (void)w.Reply(200, "ok"); }));
  auto dir = std::filesystem::temp_directory_path() / ("orim-httpd-exec-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "s.sock").string();
  auto srv = std::make_unique<Server>(std::move(r), Quick());
  auto b = srv->ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(b) << b.error().What();
  const uint16_t port = b->port;
  ASSERT_TRUE(srv->ListenUnix(path, 0600));

  // With a connection open on each listener (answered, so accepted), every
  // descriptor of the server's is close-on-exec.
  RawConn tc(port), uc(path);
  ASSERT_TRUE(tc.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_TRUE(uc.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_EQ(tc.Read().body, "ok");
  ASSERT_EQ(uc.Read().body, "ok");
  auto tcp_fds = SocketsAt(port, "");
  auto unix_fds = SocketsAt(0, path);
  EXPECT_EQ(tcp_fds.size(), 2u);  // the listener and the accepted connection
  EXPECT_EQ(unix_fds.size(), 2u);
  ExpectCloseOnExec(tcp_fds);
  ExpectCloseOnExec(unix_fds);

  // A child started while the server listens keeps nothing of it: once the
  // server stops, a new one binds the same port at once.
  winproc::Cmd sleep = winproc::Command("sleep", {"30"});
  winproc::Prepare(sleep);
  auto child = winproc::Start(sleep);
  ASSERT_TRUE(child) << child.error().What();
  tc.Close();
  uc.Close();
  srv->Shutdown(base::Clock::now() + std::chrono::seconds(10));
  srv.reset();
  Server again(Router{}, Quick());
  auto b2 = again.ListenTCP("127.0.0.1", port);
  EXPECT_TRUE(b2) << b2.error().What();
  again.Shutdown(base::Clock::now() + std::chrono::seconds(10));
  EXPECT_TRUE((*child)->Terminate());
  (void)(*child)->Wait(base::Context());
  std::filesystem::remove_all(dir);
}

TEST(TLSTest, ServesHTTP11AndNeverOffersH2) {
  testing::Cert cert;
  Router r;
  Must(r.Handle("/", [](Request& q, ResponseWriter& w) { (void)w.Reply(200, q.peer.tls ? "tls" : "plain"); }));
  Server srv(std::move(r), Quick());
  auto b = srv.ListenTLS("127.0.0.1", 0, {cert.cert, cert.key});
  ASSERT_TRUE(b) << b.error().What();

  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(cert.cert);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> s(ioc, ctx);
  static const unsigned char kProtos[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_set_alpn_protos(s.native_handle(), kProtos, sizeof kProtos);
  beast::get_lowest_layer(s).connect({asio::ip::make_address("127.0.0.1"), b->port});
  s.handshake(asio::ssl::stream_base::client);
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(s.native_handle(), &proto, &len);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(proto), len), "http/1.1");
  namespace http = beast::http;
  for (int i = 0; i < 2; ++i) {  // keep-alive over TLS
    http::request<http::empty_body> req{http::verb::get, "/", 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(s, req);
    beast::flat_buffer buf;
    http::response<http::string_body> res;
    http::read(s, buf, res);
    EXPECT_EQ(res.result_int(), 200u);
    EXPECT_EQ(res.body(), "tls");
  }
  EXPECT_EQ(srv.Connections(), 1u);
  srv.Shutdown(base::Clock::now() + std::chrono::seconds(5));
}

namespace {

std::string ReadAll(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  std::string out;
  char buf[4096];
  size_t n;
  while (f != nullptr && (n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  if (f != nullptr) std::fclose(f);
  return out;
}

struct Shake {
  bool ok = false;
  std::string alpn;
  std::string cert_pem;  // the served leaf
  bool closed_after = false;
};

// A client handshake with the given server name (none when empty) and ALPN
// list (wire form).
Shake Handshake(uint16_t port, const std::string& sni, const std::string& alpn) {
  Shake out;
  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.set_verify_mode(asio::ssl::verify_none);
  beast::ssl_stream<beast::tcp_stream> s(ioc, ctx);
  if (!sni.empty()) SSL_set_tlsext_host_name(s.native_handle(), sni.c_str());
  SSL_set_alpn_protos(s.native_handle(), reinterpret_cast<const unsigned char*>(alpn.data()),
                      static_cast<unsigned>(alpn.size()));
  beast::get_lowest_layer(s).connect({asio::ip::make_address("127.0.0.1"), port});
  boost::system::error_code ec;
  s.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return out;
  out.ok = true;
  const unsigned char* proto = nullptr;
  unsigned len = 0;
  SSL_get0_alpn_selected(s.native_handle(), &proto, &len);
  if (proto != nullptr) out.alpn.assign(reinterpret_cast<const char*>(proto), len);
  if (X509* peer = SSL_get1_peer_certificate(s.native_handle())) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, peer);
    char* p = nullptr;
    long n = BIO_get_mem_data(b, &p);
    out.cert_pem.assign(p, static_cast<size_t>(n));
    BIO_free(b);
    X509_free(peer);
  }
  // A request: answered on an HTTP connection; a challenge connection is
  // closed instead.
  beast::get_lowest_layer(s).expires_after(std::chrono::seconds(10));
  const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  asio::write(s, asio::buffer(req), ec);
  char buf[256];
  size_t n = ec ? 0 : s.read_some(asio::buffer(buf), ec);
  out.closed_after = std::string_view(buf, n).find("200 OK") == std::string_view::npos;
  return out;
}

}  // namespace

TEST(TLSTest, ChoosesTheCertificatePerHelloAndAnswersACMEChallenges) {
  testing::Cert a, b, challenge;
  auto id_a = TLSIdentity::FromPEM(ReadAll(a.cert), ReadAll(a.key));
  auto id_b = TLSIdentity::FromPEM(ReadAll(b.cert), ReadAll(b.key));
  auto id_c = TLSIdentity::FromPEM(ReadAll(challenge.cert), ReadAll(challenge.key));
  ASSERT_TRUE(id_a && id_b && id_c);
  EXPECT_GT((*id_a)->NotAfter(), 0);
  EXPECT_FALSE(TLSIdentity::FromPEM(ReadAll(a.cert), ReadAll(b.key)));  // key of another certificate
  std::atomic<int> slow_calls{0};
  Router r;
  Must(r.Handle("/", [](Request&, ResponseWriter& w) { (void)w.Reply(200, "ok"); }));
  Server srv(std::move(r), Quick());
  TLSSelect tc;
  tc.acme_alpn = true;
  tc.select = [&](const ClientHello& h, bool may_block) -> CertChoice {
    if (h.Offers(kACMETLSALPN)) return {*id_c, false};
    if (h.server_name == "a.test") return {*id_a, false};
    if (h.server_name == "b.test") return {*id_b, false};
    if (h.server_name == "slow.test") {
      if (!may_block) return {nullptr, true};
      ++slow_calls;
      return {*id_b, false};
    }
    return {};
  };
  auto bound = srv.ListenTLS("127.0.0.1", 0, tc);
  ASSERT_TRUE(bound) << bound.error().What();
  const std::string h11("\x08http/1.1", 9), h2_h11("\x02h2\x08http/1.1", 12), acme("\x0a" "acme-tls/1", 11);
  struct Case {
    std::string sni, alpn;
    bool ok;
    std::string want_cert, want_alpn;
    bool closed;
  } cases[] = {
      {"a.test", h11, true, a.cert, "http/1.1", false},
      {"b.test", h2_h11, true, b.cert, "http/1.1", false},
      {"slow.test", h11, true, b.cert, "http/1.1", false},
      {"c.test", h11, false, "", "", false},   // no certificate for the name
      {"", h11, false, "", "", false},         // no server name
      {"a.test", acme, true, challenge.cert, "acme-tls/1", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sni + " " + c.want_alpn);
    Shake got = Handshake(bound->port, c.sni, c.alpn);
    EXPECT_EQ(got.ok, c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(got.alpn, c.want_alpn);
    EXPECT_EQ(got.cert_pem, ReadAll(c.want_cert));
    EXPECT_EQ(got.closed_after, c.closed);
  }
  EXPECT_EQ(slow_calls.load(), 1);
  srv.Shutdown(base::Clock::now() + std::chrono::seconds(5));
}

// ---- in process -------------------------------------------------------

TEST(InProcessTest, ServesARouterWithoutASocket) {
  Router r;
  Must(r.Handle("POST /api/echo/{id}", [](Request& q, ResponseWriter& w) {
    auto b = q.ReadBody();
    if (!b) return;
    w.Header().Set("X-Id", q.PathValue("id"));
    (void)ReplyJSON(w, 200, *b);
  }, {.max_body = 8, .blocking = true}));
  Must(r.Handle("GET /api/stream", [](Request&, ResponseWriter& w) {
    (void)w.StartSSE();
    (void)w.SendEvent({.event = "x", .data = "1", .id = "", .retry_ms = std::nullopt});
  }));
  InProcessRequest in;
  in.method = "POST";
  in.target = "/api/echo/7";
  in.body = "{\"a\":1}";
  auto resp = ServeInProcess(r, in);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "{\"a\":1}");
  EXPECT_EQ(resp.headers.Get("x-id"), "7");
  EXPECT_EQ(resp.headers.Get("content-type"), "application/json");
  in.body = "123456789";
  EXPECT_EQ(ServeInProcess(r, in).status, 413);
  in.method = "GET";
  EXPECT_EQ(ServeInProcess(r, in).status, 405);

  // Streamed bytes reach a sink as they are written.
  std::string streamed;
  MemoryWriter w([&](std::string_view d) -> Result<void> {
    streamed.append(d);
    return Ok();
  });
  Request q;
  q.method = "GET";
  q.path = q.target = "/api/stream";
  r.Serve(q, w);
  EXPECT_EQ(w.Status(), 200);
  EXPECT_EQ(streamed, "event: x\ndata: 1\n\n");
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/event-stream");
}

// A held reply keeps the caller's bytes instead of a copy; what follows a
// held reply (a stray Write) or takes the answer still sees every byte.
TEST(InProcessTest, AHeldReplySharesItsBytes) {
  auto bytes = std::make_shared<const std::string>(std::string(100000, 'x') + "end");
  MemoryWriter w;
  ASSERT_TRUE(w.ReplyHeld(200, *bytes, bytes));
  EXPECT_EQ(w.Body().data(), bytes->data());
  EXPECT_EQ(w.Header().Get("Content-Length"), std::to_string(bytes->size()));
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(w.ReplyHeld(200, *bytes, bytes));  // a second answer, as with Reply
  ASSERT_TRUE(w.Write("!"));
  EXPECT_EQ(w.Body(), *bytes + "!");
  EXPECT_EQ(w.Take().body, *bytes + "!");

  MemoryWriter taken;
  ASSERT_TRUE(taken.ReplyHeld(206, std::string_view(*bytes).substr(99999), bytes));
  auto resp = taken.Take();
  EXPECT_EQ(resp.status, 206);
  EXPECT_EQ(resp.body, "xend");

  // With a sink the bytes go to it at once.
  std::string sunk;
  MemoryWriter streamed([&](std::string_view d) -> Result<void> {
    sunk.append(d);
    return Ok();
  });
  ASSERT_TRUE(streamed.ReplyHeld(200, "abc", bytes));
  EXPECT_EQ(sunk, "abc");
}

// ---- the router -------------------------------------------------------

TEST(RouterTest, MostSpecificPatternWins) {
  Router r;
  std::vector<std::string> patterns = {"/",
                                       "GET /api/tasks/{id}",
                                       "GET /api/tasks/new",
                                       "/api/",
                                       "GET /files/{path...}",
                                       "POST /api/tasks/{id}",
                                       "GET /api/tasks/{id}/steps"};
  for (const auto& p : patterns) Must(r.Handle(p, [p](Request&, ResponseWriter& w) { (void)w.Reply(200, p); }));
  struct Case {
    std::string method, path, want;
    int status;
  };
  std::vector<Case> cases = {
      {"GET", "/api/tasks/5", "GET /api/tasks/{id}", 200},
      {"HEAD", "/api/tasks/5", "GET /api/tasks/{id}", 200},
      {"GET", "/api/tasks/new", "GET /api/tasks/new", 200},
      {"POST", "/api/tasks/new", "POST /api/tasks/{id}", 200},
      {"GET", "/api/tasks/5/steps", "GET /api/tasks/{id}/steps", 200},
      {"GET", "/api/other", "/api/", 200},
      {"GET", "/api/", "/api/", 200},
      {"GET", "/index.html", "/", 200},
      {"GET", "/", "/", 200},
      {"GET", "/files/a/b%2Fc", "GET /files/{path...}", 200},
      {"DELETE", "/api/tasks/5", "/api/", 200},
      {"GET", "/api", "/", 200},              // a subtree is not its own name without the slash
      {"GET", "/api/tasks/", "/api/", 200},   // a wildcard takes no empty segment
      {"GET", "/files", "GET /files/{path...}", 200},  // a rest may be empty
  };
  for (const auto& c : cases) {
    auto resp = ServeInProcess(r, {.method = c.method, .target = c.path, .headers = {}, .body = "", .peer = {}, .ctx = {}});
    EXPECT_EQ(resp.status, c.status) << c.method << " " << c.path;
    if (c.method != "HEAD") {
      EXPECT_EQ(resp.body, c.want) << c.method << " " << c.path;
    }
  }
  auto m = r.Find("GET", "/files/a/b%2Fc");
  ASSERT_EQ(m.values.size(), 1u);
  EXPECT_EQ(m.values[0].second, "a/b/c");

  for (std::string bad : {"api", "GET /a/{x}/{x}", "GET /a/{x...}/b", "get /a", "GET /a{b}"}) {
    auto res = r.Handle(bad, [](Request&, ResponseWriter&) {});
    ASSERT_FALSE(res) << bad;
    EXPECT_TRUE(Is(res.error(), kErrBadPattern)) << bad;
  }
  auto dup = r.Handle("GET /api/tasks/new", [](Request&, ResponseWriter&) {});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(Is(dup.error(), kErrDuplicateRoute));
}

}  // namespace
}  // namespace orim::httpd
