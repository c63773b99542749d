/*
 * Drives a live server through raw sockets, so that a case controls the exact bytes, pauses and
 * closes a client produces, then runs the router and MemoryWriter with no socket at all. A socket
 * test builds a Router, hands it to Start, which sets srv_ and port_, and checks the answers a
 * RawConn reads back. Routes marked blocking = false answer on the I/O thread, the others on pool
 * threads. Handlers that must be caught mid-run signal the test through latches or a condition
 * variable, and mostly wait on a gate. Such a gate has to be opened before the test body ends,
 * because the handlers refer to its locals while the fixture's server lives on until TearDown.
 */
#include "httpd/server.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <latch>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/wait.h"
#include "fakes/heldcopy.h"
#include "fakes/waitfor.h"
#include "httpd/client.h"
#include "httpd/fixture.h"

namespace orim::httpd {
namespace {

using testing::Get;
using testing::Must;
using testing::Quick;
using testing::RawConn;
using testing::RawResponse;
using testing::ServerTest;

// Path values and query values reach a handler decoded: a%20b arrives as "a b", and the plus sign
// in x=1+2 becomes a space. An unknown path gives 404, while a known path asked with the wrong
// method gives 405 and names the accepted method in Allow.
TEST_F(ServerTest, RoutesPathValuesQueryAndStatuses) {
  Router r;
  // The handler puts everything it saw into one line split by bars, so a single comparison checks
  // the path value, the query value, the peer's address and the loopback test. A missing x shows
  // as "-".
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
  // HEAD is served by the GET route. Its Content-Length is the length the GET body would have: 1
  // for z, 1 for the dash, 9 for the address, 2 for lo and 3 bars make 16.
  raw.Send("HEAD /items/z HTTP/1.1\r\nHost: x\r\n\r\n");
  auto h = raw.Read(/*head=*/true);
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.headers["content-length"], "16");  // "z|-|127.0.0.1|lo" 
  EXPECT_TRUE(h.body.empty());
}

// Pool handlers and I/O thread handlers take turns on one connection, so the connection must go
// back to reading after either kind of answer.
TEST_F(ServerTest, KeepAliveReusesTheConnection) {
  Router r;
  Must(r.Handle("/", [](Request& q, ResponseWriter& w) { (void)w.Reply(200, q.path); }));
  // The exact pattern wins over "/", so /fast is answered on the I/O thread while /a and /b go to
  // the pool.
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
  // The answers have to come in the order of the requests. Bytes of the second request that arrive
  // with the first must be kept for the next round, or this second read would wait in vain.
  EXPECT_EQ(c.Read().body, "/p1");
  EXPECT_EQ(c.Read().body, "/p2");
  // Four requests from the loop and two pipelined ones make 6, all on the one connection still
  // open.
  EXPECT_EQ(srv_->Requests(), 6u);
  EXPECT_EQ(srv_->Connections(), 1u);
  // Connection: close is honoured.
  ASSERT_TRUE(c.Send("GET /last HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n"));
  EXPECT_EQ(c.Read().headers["connection"], "close");
  EXPECT_TRUE(c.WaitClosed());
}

// Any request state that outlived its answer would show up in the next case: a path value, a
// query, a header field or a response header.
TEST_F(ServerTest, RequestsOnOneConnectionShareNothing) {
  // An answer on the I/O thread echoes what its request carried and sets a
  // header of its own only when asked.
  auto echo = [](Request& q, ResponseWriter& w) {
    // The mark goes into the response headers, so the later cases, which do not ask for it, would
    // reveal a header set that was not emptied between answers.
    if (q.QueryValue("mark")) w.Header().Set("X-Mark", "1");
    std::string seen = q.method + " " + q.path + " ?" + q.query + " id=" + std::string(q.PathValue("id")) +
                       " a=" + std::string(q.headers.Get("X-A")) + " n=" + std::to_string(q.headers.All().size());
    (void)w.Reply(200, seen);
  };
  Router r;
  Must(r.Handle("GET /fast/{id}", echo, {.max_body = 1024, .blocking = false}));
  Must(r.Handle("GET /fast", echo, {.max_body = 1024, .blocking = false}));
  Start(std::move(r));
  struct Case {
    std::string request, body;
    bool mark;
  };
  // The order matters: the first request fills every field, and the second leaves them out and
  // must see blanks, with n falling from 2 (Host and X-A) to 1. The HEAD request comes before a
  // GET so that a body left suppressed would be noticed there.
  const std::vector<Case> cases = {
      {"GET /fast/1?mark=1&x=2 HTTP/1.1\r\nHost: x\r\nX-A: first\r\n\r\n", "GET /fast/1 ?mark=1&x=2 id=1 a=first n=2",
       true},
      {"GET /fast HTTP/1.1\r\nHost: x\r\n\r\n", "GET /fast ? id= a= n=1", false},
      {"HEAD /fast/2 HTTP/1.1\r\nHost: x\r\n\r\n", "", false},
      {"GET /fast/3 HTTP/1.1\r\nHost: x\r\n\r\n", "GET /fast/3 ? id=3 a= n=1", false},
  };
  RawConn conn(port_);
  for (const Case& c : cases) {
    ASSERT_TRUE(conn.Send(c.request));
    // An empty expected body marks the HEAD case. The reader must be told, since a HEAD answer may
    // declare a length that no bytes follow.
    auto resp = conn.Read(/*head=*/c.body.empty());
    ASSERT_TRUE(resp.ok) << c.request;
    EXPECT_EQ(resp.body, c.body) << c.request;
    EXPECT_EQ(resp.headers.count("x-mark"), c.mark ? 1u : 0u) << c.request;
  }
}

TEST_F(ServerTest, AKeepAliveConnectionIdleAfterItsRequestsIsClosed) {
  // The idle time-out both below and above the header time-out that a
  // connection's first wait runs under.
  struct Case {
    int header_ms, idle_ms;
  };
  // With 30 s and 300 ms, a connection wrongly left under the header time-out would outlast the 20
  // s a read waits, and WaitClosed would fail. The second pair turns the relation round: 200 ms
  // for the header, 600 ms idle.
  for (Case c : {Case{30'000, 300}, Case{200, 600}}) {
    Router r;
    Must(r.Handle("/", [](Request& q, ResponseWriter& w) { (void)w.Reply(200, q.path); }));
    Must(r.Handle("GET /fast", [](Request&, ResponseWriter& w) { (void)w.Reply(200, "/fast"); },
                  {.max_body = 1024, .blocking = false}));
    ServerOptions o = Quick();
    o.header_timeout = std::chrono::milliseconds(c.header_ms);
    o.idle_timeout = std::chrono::milliseconds(c.idle_ms);
    // On the second round Start replaces srv_, which destroys the first server. The connection
    // belongs to the loop body, so it is gone by then.
    Start(std::move(r), o);
    RawConn conn(port_);
    for (std::string p : {"/fast", "/a", "/fast"}) {
      ASSERT_TRUE(conn.Send("GET " + p + " HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto resp = conn.Read();
      ASSERT_TRUE(resp.ok) << p;
      EXPECT_EQ(resp.body, p);
    }
    EXPECT_TRUE(conn.WaitClosed()) << c.header_ms << "/" << c.idle_ms;
  }
}

// The cap holds for a declared length as well as for chunks added up as they arrive. Going past it
// gives 413 and broken chunk framing gives 400, each followed by a close, since the place where a
// next request would start is no longer known.
TEST_F(ServerTest, BodiesAreCappedOneBytePast) {
  Router r;
  auto echo = [](Request& q, ResponseWriter& w) {
    // On failure the handler returns without replying and leaves the status to the server, which
    // is how one handler can yield both 413 and 400.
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
  // The chunked cases add up across chunks: 5 + 5 = 10 is just within the cap, 5 + 6 = 11 is one
  // past it. The ";x=y" after a chunk size is an extension and does not count as body. In
  // "declared huge" no body byte is sent, so the refusal has to rest on the header alone.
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
    // Error cases leave body empty in the table, which means the text of the answer is not
    // compared.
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
  // Of the 100000 declared bytes just 3 are sent, so an answer that waited for the whole body
  // would not come.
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

// Size and syntax errors are found before any handler is chosen. "/" would take every path here,
// so a 200 would mean that a bad header got through.
TEST_F(ServerTest, BadHeadersAreRefused) {
  Router r;
  Must(r.Handle("/", [](Request&, ResponseWriter& w) { (void)w.Reply(200, "ok"); }));
  Start(std::move(r));
  struct Case {
    std::string name, request;
    int status;
  };
  // Quick() sets max_header_bytes to 8 << 10 = 8192, so 9000 bytes pass the limit on their own,
  // whether they stand in a field or in the request line.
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
  // This text follows the refused requests whose framing is in doubt. A server that took a
  // different view of where the body ends would serve it as a second request and send a second
  // answer.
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
      // Whatever arrived between the error answer and the close is in rest. An empty string shows
      // that no second answer was sent, so the hidden request was not served.
      EXPECT_EQ(rest, "") << c.name;
      continue;
    }
    EXPECT_EQ(resp.body, c.body) << c.name;
    // Served requests keep the connection.
    conn.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(conn.Read().body, "GET /next? host=x body=") << c.name;
  }
}

// The header time-out covers the header as a whole: bytes that keep arriving must not extend it,
// or a client could hold a connection for as long as it likes.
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
  // The request is 236 bytes long, so at 50 ms a byte it needs about 11.8 s against a limit of 300
  // ms.
  std::string req = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(200, 'p') + "\r\n\r\n";
  bool cut = false;
  for (char ch : req) {
    // Sending can go on succeeding for a moment after the server has closed, until the reset comes
    // back. The test therefore accepts either sign of the cut: a failed send here or the closed
    // connection seen below.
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
  // Waiting for the handler to have begun makes sure that /fast is asked while /slow is really
  // held, not before it was dispatched.
  slow_started.wait();
  // A failed ASSERT would leave the test here with the gate shut and a handler still waiting on
  // it. EXPECT goes on to open the gate.
  EXPECT_EQ(Get(port_, "/fast").body, "fast");
  gate.count_down();
  EXPECT_EQ(slow.Read().body, "slow");
}

// Handlers that wait must not use up the pool: it has to grow past its core threads as long as max
// allows.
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
  // Eight waiting handlers and the one for /now need 9 threads at once, which is above core = 2
  // and within max = 16.
  o.pool.max = 16;
  Start(std::move(r), o);
  std::vector<std::unique_ptr<RawConn>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(std::make_unique<RawConn>(port_));
    waiting.back()->Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  // The latch opens when all eight handlers are running at the same time, which two threads could
  // not bring about.
  started.wait();
  EXPECT_EQ(Get(port_, "/now").body, "now");
  gate.count_down();
  for (auto& c : waiting) EXPECT_EQ(c->Read().body, "waited");
}

// When no thread is free and nothing may queue, the request is turned down at once instead of
// being left to wait.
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
  // With one thread and no queue, the first request takes up the whole capacity of the pool.
  o.pool.queue = 0;
  Start(std::move(r), o);
  RawConn first(port_);
  first.Send("GET /wait HTTP/1.1\r\nHost: x\r\n\r\n");
  started.wait();
  // The refused request must not reach its handler: started has a count of one, which the first
  // request has used up, and a latch may not be counted below zero.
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
    // The predicate stays false, so the end of the request's context is the one way out of this
    // wait.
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
  // Getting past this line is the check. The handler counts down after its wait, and that wait
  // ends when the lost connection cancels the context.
  cancelled.wait();
}

// A client that sends its request and then shuts its sending side still
// gets the answer, then the close; a client that closed its socket is gone
// and cancels the handler. Over TCP and a unix socket.
TEST(HangUpTest, AHalfClosedClientIsAnsweredAGoneOneCancelsItsHandler) {
  // Guards started, cancelled and gate, which the handler threads and the test both use. All of
  // them are declared before srv, so they are destroyed after it and outlive its handlers.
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
    // The wait ends either because the gate opened or because the context did. Err() tests true
    // while the context is still live, so its negation means that the request was cancelled.
    bool gone = !q.Ctx().Err();
    if (gone) ++cancelled;
    cv.notify_all();
    // The lock is given up before the reply, so that a slow write to the client does not block the
    // test or another handler on mu.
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
      // Each case counts from zero again, since the waits compare with exactly 1. The gate has to
      // be shut before the request is sent, or the handler would run straight through.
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
        // The gate opens after the interim answer was read. Opened earlier, the handler could
        // reply before the server had noticed the end of the stream, and the case would test
        // nothing.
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
      // The gate is still shut here, so the count can rise through cancellation alone.
      EXPECT_TRUE(wait([&] { return cancelled == 1; }));
    }
  }
  srv.Shutdown(base::Clock::now() + std::chrono::seconds(10));
  std::filesystem::remove_all(dir);
}

TEST_F(ServerTest, ShutdownKeepsItsDeadlineThoughAHandlerIgnoresCancellation) {
  // The handler shares ownership of what it uses after the gate, because it goes on running after
  // Shutdown has returned. A plain reference is enough for started, which it touches before it
  // waits.
  auto gate = std::make_shared<std::latch>(1);
  std::latch started(1);
  auto late_write = std::make_shared<std::optional<Error>>();
  auto finished = std::make_shared<std::latch>(1);
  Router r;
  Must(r.Handle("/stuck", [gate, &started, late_write, finished](Request&, ResponseWriter& w) {
    started.count_down();
    gate->wait();  // ignores its context
    // By now the server has shut down and the connection is closed, so the reply has to fail with
    // an error instead of writing to a socket that is gone.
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
  // Destroying the server also empties srv_, so TearDown finds nothing left to shut down. Between
  // the start of opener and its join there is no ASSERT, as leaving the scope with a joinable
  // thread would terminate the process.
  srv_.reset();
  EXPECT_TRUE(finished->try_wait());
  opener.join();
  // Reading the result needs no lock: the handler's thread was joined when the server was
  // destroyed.
  ASSERT_TRUE(late_write->has_value());
  EXPECT_TRUE(Is(**late_write, kErrClosed));
}

// Shutdown cancels the contexts of running handlers first and then waits for them, so a long poll
// can still send its own last answer. True means that everything ended before the deadline.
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
  // This connection sends no request, so there is no handler to wait for, and shutdown has to
  // close it directly.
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
  // No TLS handshake takes place in this test, so the empty choice is not put to use. The listener
  // is there to show that both kinds stop alike.
  tls.select = [](const ClientHello&, bool) { return CertChoice{}; };
  auto tls_bound = srv_->ListenTLS("127.0.0.1", 0, tls);
  ASSERT_TRUE(tls_bound) << tls_bound.error().What();
  // The child has to start after both listeners are open in order to hold copies of them, and it
  // stays in scope until the ports have been tried.
  const fakes::HeldCopies child;
  ASSERT_TRUE(child.Running());
  srv_->Shutdown(base::Clock::now());
  for (uint16_t port : {port_, tls_bound->port}) {
    RawConn c(port);
    // Closing the server's own descriptor would not be enough: a socket goes on listening while
    // another process holds a copy, and the connection would be accepted by the kernel.
    EXPECT_FALSE(c.Connected()) << port;
  }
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
  // A fixed seed gives the same 150 inputs on every run, so the case number in a failure message
  // is enough to find the input again.
  std::mt19937 rng(20261226);
  // Random bytes alone would mostly fail at the request line. The prefixes carry some cases on to
  // the fields, the chunk reader and a body of known length.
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
    // Ending the stream tells the server that nothing more will come, so input that stops in the
    // middle of a header or body must also lead to a close.
    c.ShutdownWrite();
    EXPECT_TRUE(c.WaitClosed()) << "case " << i;
  }
  // The server runs inside the test process, so a crash would have ended the test before this
  // line. The request shows that it can still serve as well.
  EXPECT_EQ(Get(port_, "/").status, 200);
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
  // These 7 bytes fit the cap of 8. The 9 bytes set further down do not and give 413.
  in.body = "{\"a\":1}";
  auto resp = ServeInProcess(r, in);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.body, "{\"a\":1}");
  EXPECT_EQ(resp.headers.Get("x-id"), "7");
  EXPECT_EQ(resp.headers.Get("content-type"), "application/json");
  in.body = "123456789";
  EXPECT_EQ(ServeInProcess(r, in).status, 413);
  // The same target with another method: its pattern is registered for POST alone, hence 405.
  in.method = "GET";
  EXPECT_EQ(ServeInProcess(r, in).status, 405);

  // Streamed bytes reach a sink as they are written.
  std::string streamed;
  MemoryWriter w([&](std::string_view d) -> Result<void> {
    streamed.append(d);
    return Ok();
  });
  // Serve is called on a request made by hand, so the fields the router matches on, method and
  // path, have to be filled in here.
  Request q;
  q.method = "GET";
  q.path = q.target = "/api/stream";
  r.Serve(q, w);
  EXPECT_EQ(w.Status(), 200);
  // The empty id and the unset retry leave no lines in the event. The blank line at the end is
  // what completes it for a reader.
  EXPECT_EQ(streamed, "event: x\ndata: 1\n\n");
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/event-stream");
}

// A held reply keeps the caller's bytes instead of a copy; what follows a
// held reply (a stray Write) or takes the answer still sees every byte.
TEST(InProcessTest, AHeldReplySharesItsBytes) {
  auto bytes = std::make_shared<const std::string>(std::string(100000, 'x') + "end");
  MemoryWriter w;
  ASSERT_TRUE(w.ReplyHeld(200, *bytes, bytes));
  // Equal addresses prove that the body is the caller's memory, which comparing the contents could
  // not.
  EXPECT_EQ(w.Body().data(), bytes->data());
  EXPECT_EQ(w.Header().Get("Content-Length"), std::to_string(bytes->size()));
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(w.ReplyHeld(200, *bytes, bytes));  // a second answer, as with Reply
  ASSERT_TRUE(w.Write("!"));
  // The held string is const and shared, so the added byte cannot go into it. The body must become
  // a joined copy of 100003 + 1 bytes.
  EXPECT_EQ(w.Body(), *bytes + "!");
  EXPECT_EQ(w.Take().body, *bytes + "!");

  MemoryWriter taken;
  // The view may cover just a part of what the owner keeps alive. Of 100003 bytes, offset 99999
  // leaves the last 4: one x and "end".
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
  // Each handler answers with its own pattern, so the body of a response names the route that won.
  for (const auto& p : patterns) Must(r.Handle(p, [p](Request&, ResponseWriter& w) { (void)w.Reply(200, p); }));
  struct Case {
    std::string method, path, want;
    int status;
  };
  // A literal segment beats a wildcard, but only among patterns that take the method: POST
  // /api/tasks/new passes over the GET literal and lands on POST /api/tasks/{id}. DELETE
  // /api/tasks/5 gives 200 and not 405, because "/api/" names no method and so takes them all.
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
  // The encoded slash is decoded in the value, after matching, so "a/b%2Fc" gives "a/b/c" under
  // the single name path.
  EXPECT_EQ(m.values[0].second, "a/b/c");

  // In turn: no leading slash, one name used twice, a rest wildcard that is not last, a method in
  // lower case, and a wildcard that is not a whole segment.
  for (std::string bad : {"api", "GET /a/{x}/{x}", "GET /a/{x...}/b", "get /a", "GET /a{b}"}) {
    auto res = r.Handle(bad, [](Request&, ResponseWriter&) {});
    ASSERT_FALSE(res) << bad;
    EXPECT_TRUE(Is(res.error(), kErrBadPattern)) << bad;
  }
  // Overlapping patterns may stand side by side, as {id} and new do above. Registering the same
  // method and path again is an error, and it is reported instead of replacing the first handler.
  auto dup = r.Handle("GET /api/tasks/new", [](Request&, ResponseWriter&) {});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(Is(dup.error(), kErrDuplicateRoute));
}

}  // namespace
}  // namespace orim::httpd
