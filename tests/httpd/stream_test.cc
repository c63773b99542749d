// Streamed responses written behind their handler: what the client gets
// (every chunk whole, in order, framed as one chunk per write), how far a
// slow client lets the queue grow, and how a client that leaves mid-stream
// reaches the handler; and the queue between handler and sender on its own
// (back-pressure, the end, failures).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <latch>
#include <optional>
#include <thread>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include "base/wait.h"
#include "fakes/waitfor.h"
#include "httpd/client.h"
#include "httpd/fixture.h"
#include "httpd/server.h"
#include "httpd/stream.h"

namespace orim::httpd {
namespace {

using testing::Must;
using testing::RawConn;
using testing::ServerTest;

constexpr std::size_t kBuffer = 16 << 10;  // the stream buffer of these servers

ServerOptions StreamOptions() {
  ServerOptions o;
  o.io_threads = 1;
  o.pool.core = 2;
  o.pool.max = 8;
  o.header_timeout = std::chrono::seconds(5);
  o.idle_timeout = std::chrono::seconds(20);
  o.stream_buffer = kBuffer;
  o.log = [](std::string_view) {};
  return o;
}

// The sizes of a stream's writes: many small ones, and one past the buffer
// among them (sent from the handler's own buffer).
std::vector<std::size_t> WriteSizes() {
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < 3000; ++i) sizes.push_back(1 + (i * 37) % 300);
  sizes.insert(sizes.begin() + 1500, 3 * kBuffer + 5);
  return sizes;
}

// The bytes of write i: its number, then filler up to n bytes.
std::string Piece(std::size_t i, std::size_t n) {
  std::string s = std::to_string(i) + ":";
  while (s.size() < n) s += static_cast<char>('a' + (i + s.size()) % 26);
  s.resize(n);
  return s;
}

std::string Chunk(const std::string& data) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx\r\n", data.size());
  return size + data + "\r\n";
}

struct Outcome {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  Result<void> finish = Ok();
  Result<void> after_finish = Ok();
};

// One handler writing pieces of the given sizes from a single buffer it reuses at once
// (so a write that kept a view of it instead of the bytes shows), optionally
// with a Content-Length, optionally ending with its own Finish.
Handler Streamer(Outcome& out, std::vector<std::size_t> sizes, bool with_length, bool own_finish) {
  return [&out, sizes, with_length, own_finish](Request&, ResponseWriter& w) {
    if (with_length) {
      std::size_t total = 0;
      for (std::size_t n : sizes) total += n;
      w.Header().Set("Content-Length", std::to_string(total));
    }
    w.Header().Set("Content-Type", "text/plain");
    std::string buf;
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      buf = Piece(i, sizes[i]);
      if (!w.Write(buf)) break;
      std::fill(buf.begin(), buf.end(), '#');
    }
    std::lock_guard l(out.mu);
    if (own_finish) {
      out.finish = w.Finish();
      out.after_finish = w.Write("late");
    }
    out.done = true;
    out.cv.notify_all();
  };
}

TEST(StreamTest, ManySmallWritesArriveWholeInOrderAndFramedAsWritten) {
  struct Case {
    const char* name;
    const char* request;  // method and version
    bool with_length;
    bool own_finish;
  } cases[] = {
      {"chunked, finished by the server", "GET /s HTTP/1.1", false, false},
      {"chunked, finished by the handler", "GET /s HTTP/1.1", false, true},
      {"with a length", "GET /s HTTP/1.1", true, true},
      {"HTTP/1.0, delimited by close", "GET /s HTTP/1.0", false, true},
      {"HEAD, no body", "HEAD /s HTTP/1.1", false, true},
  };
  const auto sizes = WriteSizes();
  std::string body, framed;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    body += Piece(i, sizes[i]);
    framed += Chunk(Piece(i, sizes[i]));
  }
  framed += "0\r\n\r\n";

  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Outcome out;
    Router r;
    ASSERT_TRUE(r.Handle("/s", Streamer(out, WriteSizes(), tc.with_length, tc.own_finish)));
    ASSERT_TRUE(r.Handle("/next", [](Request&, ResponseWriter& w) { (void)w.Reply(200, "next"); }));
    Server srv(std::move(r), StreamOptions());
    auto b = srv.ListenTCP("127.0.0.1", 0);
    ASSERT_TRUE(b) << b.error().What();
    RawConn c(b->port);
    const bool http10 = std::string_view(tc.request).ends_with("1.0");
    const bool head = std::string_view(tc.request).starts_with("HEAD");
    ASSERT_TRUE(c.Send(std::string(tc.request) + "\r\nHost: x\r\n\r\n"));
    if (!tc.with_length && !http10 && !head) {
      // The wire bytes: one chunk per write, then the last chunk.
      std::string raw = c.ReadUntil("\r\n0\r\n\r\n");
      const auto end = raw.find("\r\n\r\n");
      ASSERT_NE(end, std::string::npos);
      EXPECT_NE(raw.substr(0, end).find("Transfer-Encoding: chunked"), std::string::npos);
      EXPECT_TRUE(raw.substr(end + 4) == framed) << "the body is not framed one chunk per write";
    } else {
      auto resp = c.Read(head);
      ASSERT_TRUE(resp.ok);
      EXPECT_EQ(resp.status, 200);
      if (head) {
        EXPECT_EQ(resp.headers.count("transfer-encoding"), 0u);
      } else {
        EXPECT_EQ(resp.body.size(), body.size());
        EXPECT_TRUE(resp.body == body) << "the body differs from what was written";
      }
      if (http10) {
        EXPECT_EQ(resp.headers["connection"], "close");
      }
    }
    {
      std::unique_lock l(out.mu);
      ASSERT_TRUE(out.cv.wait_for(l, std::chrono::seconds(60), [&] { return out.done; }));
      if (tc.own_finish) {
        EXPECT_TRUE(out.finish) << out.finish.error().What();
        if (head) {
          EXPECT_TRUE(out.after_finish);
        } else {
          ASSERT_FALSE(out.after_finish);
          EXPECT_TRUE(Is(out.after_finish.error(), kErrAlreadyStarted));
        }
      }
    }
    if (!http10) {
      // The connection is kept and serves the next request as usual.
      ASSERT_TRUE(c.Send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
      auto next = c.Read();
      EXPECT_EQ(next.status, 200);
      EXPECT_EQ(next.body, "next");
    }
    srv.Shutdown(base::Clock::now() + std::chrono::seconds(10));
  }
}

// Over TLS, twice on one connection, with writes larger than one TLS
// record among small ones: what gathers while a write is under way goes
// out whole, however large.
TEST(StreamTest, OverTLSEveryWriteArrives) {
  namespace asio = boost::asio;
  namespace beast = boost::beast;
  namespace http = beast::http;
  testing::Cert cert;
  Outcome out;
  Router r;
  std::vector<std::size_t> sizes;
  for (std::size_t i = 0; i < 40; ++i) sizes.push_back(i % 4 == 3 ? 70'000 : 1 + i * 13);
  ASSERT_TRUE(r.Handle("/s", Streamer(out, sizes, false, false)));
  ServerOptions o = StreamOptions();
  o.stream_buffer = 512 << 10;
  Server srv(std::move(r), std::move(o));
  auto b = srv.ListenTLS("127.0.0.1", 0, {cert.cert, cert.key});
  ASSERT_TRUE(b) << b.error().What();
  std::string body;
  for (std::size_t i = 0; i < sizes.size(); ++i) body += Piece(i, sizes[i]);

  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  ctx.load_verify_file(cert.cert);
  ctx.set_verify_mode(asio::ssl::verify_peer);
  beast::ssl_stream<beast::tcp_stream> s(ioc, ctx);
  beast::get_lowest_layer(s).connect({asio::ip::make_address("127.0.0.1"), b->port});
  s.handshake(asio::ssl::stream_base::client);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    http::request<http::empty_body> req{http::verb::get, "/s", 11};
    req.set(http::field::host, "127.0.0.1");
    http::write(s, req);
    beast::flat_buffer buf;
    http::response_parser<http::string_body> res;
    res.body_limit(64 << 20);
    beast::get_lowest_layer(s).expires_after(std::chrono::seconds(30));
    beast::error_code ec;
    http::read(s, buf, res, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(res.get().result_int(), 200u);
    EXPECT_EQ(res.get().body().size(), body.size());
    EXPECT_TRUE(res.get().body() == body) << "the body differs from what was written";
  }
  srv.Shutdown(base::Clock::now() + std::chrono::seconds(10));
}

// A client that reads nothing: once the socket's own buffers are full the
// queue grows to the stream buffer and the handler's writes wait there, so
// it never holds more than the buffer and one write. Reading then brings
// every byte.
TEST(StreamTest, ASlowReaderHoldsTheWriterAtTheBuffer) {
  constexpr std::size_t kWrite = 1000;
  constexpr std::size_t kWrites = 40'000;  // 40 MB: well past the socket buffers
  std::mutex mu;
  std::condition_variable_any cv;
  std::size_t waits = 0, most = 0;
  ServerOptions o = StreamOptions();
  o.on_stream_wait = [&](std::size_t queued) {
    std::lock_guard l(mu);
    ++waits;
    most = std::max(most, queued);
    cv.notify_all();
  };
  Router r;
  ASSERT_TRUE(r.Handle("/slow", [&](Request&, ResponseWriter& w) {
    std::string buf(kWrite, '.');
    for (std::size_t i = 0; i < kWrites; ++i) {
      std::snprintf(buf.data(), 12, "%010zu", i);
      buf[10] = ';';
      if (!w.Write(buf)) return;
    }
  }));
  Server srv(std::move(r), std::move(o));
  auto b = srv.ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(b) << b.error().What();
  RawConn c(b->port);
  ASSERT_TRUE(c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  {
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return waits > 0; }));
  }
  auto resp = c.Read();
  ASSERT_TRUE(resp.ok);
  ASSERT_EQ(resp.body.size(), kWrite * kWrites);
  for (std::size_t i = 0; i < kWrites; i += 997) {
    char want[12];
    std::snprintf(want, sizeof want, "%010zu", i);
    ASSERT_EQ(resp.body.substr(i * kWrite, 10), want) << "write " << i;
  }
  std::lock_guard l(mu);
  // Each framed write adds its size line and line end.
  EXPECT_LE(most, kBuffer + kWrite + 16);
  srv.Shutdown(base::Clock::now() + std::chrono::seconds(10));
}

// A client that resets the connection mid-stream: the handler's context
// ends, and the failure reaches it from the next writes or from Finish,
// whichever it calls.
TEST(StreamTest, AClientLeavingMidStreamFailsTheNextWritesOrFinish) {
  for (bool finish_only : {false, true}) {
    SCOPED_TRACE(finish_only ? "finish" : "writes");
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    std::size_t writes_ok = 0;
    std::optional<Error> failed;
    Router r;
    ASSERT_TRUE(r.Handle("/s", [&](Request& q, ResponseWriter& w) {
      if (!w.Write("first;")) return;
      {
        // Until the server has seen the client go.
        std::unique_lock l(mu);
        base::Wait(cv, l, q.Ctx(), [] { return false; });
      }
      const std::string piece(1000, 'x');
      Result<void> res = Ok();
      std::size_t ok = 0;
      if (finish_only) {
        res = w.Write(piece);
        if (res) res = w.Finish();
      } else {
        // The queue holds kBuffer: the write that would pass it waits for
        // the sender, whose write fails.
        for (std::size_t i = 0; i < 4 * kBuffer / piece.size() && res; ++i) {
          res = w.Write(piece);
          if (res) ++ok;
        }
      }
      std::lock_guard l(mu);
      writes_ok = ok;
      if (!res) failed = res.error();
      done = true;
      cv.notify_all();
    }));
    Server srv(std::move(r), StreamOptions());
    auto b = srv.ListenTCP("127.0.0.1", 0);
    ASSERT_TRUE(b) << b.error().What();
    RawConn c(b->port);
    ASSERT_TRUE(c.Send("GET /s HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_NE(c.ReadUntil("first;\r\n").find("first;"), std::string::npos);
    c.Reset();
    std::unique_lock l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(60), [&] { return done; }));
    ASSERT_TRUE(failed.has_value()) << "every write after the reset succeeded";
    EXPECT_TRUE(Is(*failed, kErrClosed)) << failed->What();
    if (!finish_only) {
      EXPECT_LE(writes_ok, kBuffer / 1000 + 1);
    }
    l.unlock();
    srv.Shutdown(base::Clock::now() + std::chrono::seconds(10));
  }
}

// A handler that starts its stream before reading a body the client holds
// back for a 100 Continue: the answer's header is the first thing sent (no
// interim answer after it), and the body read then still works.
TEST(StreamTest, AStreamStartedBeforeTheBodyIsReadSendsNoInterimAnswer) {
  Router r;
  ASSERT_TRUE(r.Handle("POST /echo", [](Request& q, ResponseWriter& w) {
    if (!w.Write("got:")) return;
    auto body = q.ReadBody();
    (void)w.Write(body ? *body : std::string("read failed"));
  }));
  Server srv(std::move(r), StreamOptions());
  auto b = srv.ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(b) << b.error().What();
  RawConn c(b->port);
  ASSERT_TRUE(c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  std::string first = c.ReadUntil("got:\r\n");
  EXPECT_TRUE(first.starts_with("HTTP/1.1 200 OK\r\n")) << first;
  ASSERT_TRUE(c.Send("hello"));
  std::string rest = c.ReadUntil("0\r\n\r\n");
  EXPECT_EQ(rest, "5\r\nhello\r\n0\r\n\r\n");
  srv.Shutdown(base::Clock::now() + std::chrono::seconds(10));
}

// ---- streams of the shared test server ------------------------------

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

// ---- the queue between a handler and its connection's sender -----------

// A queue whose sender the test plays by hand, a writer thread at a time.
struct HandSender {
  std::atomic<int> starts{0};
  std::atomic<std::size_t> waited{0};  // what a Data reported queued before it waited
  std::mutex mu;
  std::vector<std::string> through;  // the writes sent from the caller's buffer
  Result<void> through_result = Ok();
  detail::WriteBehind q;

  explicit HandSender(std::size_t cap)
      : q({.cap = cap,
           .start = [this] { ++starts; },
           .write_through =
               [this](const base::Context&, std::string_view d) -> Result<void> {
                 std::lock_guard l(mu);
                 through.emplace_back(d);
                 return through_result;
               },
           .on_wait = [this](std::size_t n) { waited = n; }}) {}

  // One turn of the sender: takes what gathered and reports it written.
  // Nullopt when nothing had (the sender stopped).
  std::optional<std::string> Turn(detail::WriteBehind::Batch* batch = nullptr) {
    detail::WriteBehind::Batch b;
    std::string bytes;
    if (!q.Take(b, bytes)) return std::nullopt;
    q.Sent(bytes.size(), b.end);
    if (batch) *batch = std::move(b);
    return bytes;
  }
};

// A call on a thread of its own, and whether it returned.
struct Later {
  std::atomic<bool> returned{false};
  std::optional<Result<void>> result;
  std::thread t;
  explicit Later(std::function<Result<void>()> fn) : t([this, fn] {
    result.emplace(fn());
    returned = true;
  }) {}
  ~Later() {
    if (t.joinable()) t.join();
  }
  Result<void> Get() {
    t.join();
    return *result;
  }
};

TEST(WriteBehindTest, FramesWhatGathersAndStartsOneSenderAtATime) {
  HandSender s(1 << 10);
  Headers h;
  h.Set("X-A", "1");
  ASSERT_TRUE(s.q.Head(200, h, detail::Framing::kChunked));
  EXPECT_EQ(s.starts.load(), 1);
  ASSERT_TRUE(s.q.Data(base::Context::Background(), "hello", true));
  ASSERT_TRUE(s.q.Data(base::Context::Background(), std::string(300, 'x'), true));
  EXPECT_EQ(s.starts.load(), 1);  // the sender runs: it takes these too
  detail::WriteBehind::Batch b;
  auto got = s.Turn(&b);
  ASSERT_TRUE(got);
  ASSERT_TRUE(b.head);
  EXPECT_EQ(b.head->first, 200);
  EXPECT_EQ(b.head->second.Get("X-A"), "1");
  EXPECT_EQ(b.framing, detail::Framing::kChunked);
  EXPECT_FALSE(b.end);
  EXPECT_EQ(*got, "5\r\nhello\r\n12c\r\n" + std::string(300, 'x') + "\r\n");
  EXPECT_FALSE(s.Turn());  // nothing left: the sender stops
  // The next bytes start a new sender; unchunked ones go as they are, and
  // the header is not taken twice.
  ASSERT_TRUE(s.q.Data(base::Context::Background(), "as is", false));
  EXPECT_EQ(s.starts.load(), 2);
  got = s.Turn(&b);
  ASSERT_TRUE(got);
  EXPECT_FALSE(b.head);
  EXPECT_EQ(*got, "as is");
}

// A handler waits only while more than the cap waits for the client, and
// the end returns once the sender has written everything and stopped.
TEST(WriteBehindTest, DataWaitsAboveTheCapAndTheEndForTheLastByte) {
  HandSender s(100);
  const auto bg = base::Context::Background();
  ASSERT_TRUE(s.q.Head(200, {}, detail::Framing::kAsIs));
  ASSERT_TRUE(s.q.Data(bg, std::string(60, 'a'), false));  // 60: under the cap
  EXPECT_EQ(s.waited.load(), 0u);
  {
    Later over([&] { return s.q.Data(bg, std::string(60, 'b'), false); });
    ASSERT_TRUE(fakes::WaitFor([&] { return s.waited.load() == 120; }, std::chrono::seconds(30), "the wait"));
    EXPECT_FALSE(over.returned.load());
    auto got = s.Turn();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), 120u);
    EXPECT_TRUE(over.Get());
  }
  EXPECT_FALSE(s.Turn());  // the sender stops
  ASSERT_TRUE(s.q.Data(bg, "tail", false));
  EXPECT_EQ(s.Turn(), std::optional<std::string>("tail"));
  EXPECT_FALSE(s.Turn());
  const int starts = s.starts.load();
  Later end([&] { return s.q.End(); });
  ASSERT_TRUE(fakes::WaitFor([&] { return s.starts.load() == starts + 1; }, std::chrono::seconds(30), "the end"));
  detail::WriteBehind::Batch b;
  EXPECT_EQ(s.Turn(&b), std::optional<std::string>(""));
  EXPECT_TRUE(b.end);
  EXPECT_FALSE(end.returned.load());  // the sender has not stopped yet
  EXPECT_FALSE(s.Turn());
  EXPECT_TRUE(end.Get());
}

// A write larger than the cap waits for what was queued before it to be
// written, then goes from the caller's buffer; its failure is kept.
TEST(WriteBehindTest, AWriteAboveTheCapFollowsTheQueueAndItsFailureIsKept) {
  HandSender s(10);
  const auto bg = base::Context::Background();
  ASSERT_TRUE(s.q.Data(bg, "first", false));
  const std::string big(50, 'z');
  {
    Later through([&] { return s.q.Data(bg, big, false); });
    ASSERT_EQ(s.Turn(), std::optional<std::string>("first"));
    {
      std::lock_guard l(s.mu);
      EXPECT_TRUE(s.through.empty());  // the sender still runs
    }
    EXPECT_FALSE(s.Turn());
    EXPECT_TRUE(through.Get());
    std::lock_guard l(s.mu);
    EXPECT_EQ(s.through, std::vector<std::string>{big});
  }
  s.through_result = Error(kErrClosed, "gone");
  EXPECT_FALSE(s.q.Data(bg, big, false));
  auto later = s.q.Data(bg, "small", false);
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().What(), "gone");
}

// A failed write wakes every waiting handler with its error, and every later
// call answers it until the next response; a dead connection fails them all.
TEST(WriteBehindTest, AFailedWriteAndADeadConnectionEndEveryWait) {
  HandSender s(10);
  const auto bg = base::Context::Background();
  {
    ASSERT_TRUE(s.q.Data(bg, std::string(8, 'a'), false));
    Later over([&] { return s.q.Data(bg, std::string(8, 'b'), false); });
    ASSERT_TRUE(fakes::WaitFor([&] { return s.waited.load() == 16; }));
    s.q.Failed(Error(kErrClosed, "writing the response: reset"));
    auto r = over.Get();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), "writing the response: reset");
  }
  EXPECT_FALSE(s.q.Head(200, {}, detail::Framing::kAsIs));
  EXPECT_FALSE(s.q.Data(bg, "x", false));
  EXPECT_FALSE(s.q.End());
  EXPECT_FALSE(s.Turn());  // the failure dropped what was queued
  s.q.Reset();
  ASSERT_TRUE(s.q.Data(bg, "x", false));
  Later end([&] { return s.q.End(); });
  ASSERT_TRUE(fakes::WaitFor([&] { return s.starts.load() == 2; }));
  s.q.Kill();  // the sender will never run again
  auto r = end.Get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrClosed));
  EXPECT_FALSE(s.q.Data(bg, "y", false));
}

}  // namespace
}  // namespace orim::httpd
