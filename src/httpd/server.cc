#include "httpd/server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/thread.h"
#include "base/wait.h"

namespace orim::httpd {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using unix_proto = asio::local::stream_protocol;
using TcpStream = beast::tcp_stream;
using UnixStream = beast::basic_stream<unix_proto, asio::any_io_executor, beast::unlimited_rate_policy>;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using boost::system::error_code;

struct TLSIdentity::Parts {
  X509* leaf = nullptr;
  EVP_PKEY* key = nullptr;
  STACK_OF(X509)* chain = nullptr;
  ~Parts() {
    X509_free(leaf);
    EVP_PKEY_free(key);
    sk_X509_pop_free(chain, X509_free);
  }
};

namespace {

// How long a connection closed with an unread request body still reads and
// drops what its client sends (see Conn::Linger), and how long it waits for
// each read.
constexpr auto kLingerTime = std::chrono::seconds(5);
constexpr auto kLingerIdle = std::chrono::seconds(2);

// Everything a connection, a handler task or an accept loop may still touch
// after the Server object is gone (a handler that ignored its shutdown
// deadline keeps this alive).
struct Shared {
  ServerOptions opts;
  std::shared_ptr<const Router> router;
  // One io_context per I/O thread: a connection lives on one of them (so
  // its operations need no strand), and no queue or timer lock is shared
  // between I/O threads. Listeners run on the first.
  std::vector<std::unique_ptr<asio::io_context>> iocs;
  std::atomic<std::size_t> next{0};
  asio::io_context& Main() { return *iocs[0]; }
  asio::io_context& Next() { return *iocs[next.fetch_add(1, std::memory_order_relaxed) % iocs.size()]; }
  base::Context ctx;
  base::Canceller cancel;
  std::atomic<bool> closing{false};
  std::atomic<std::size_t> requests{0};

  std::mutex mu;
  std::unordered_map<void*, std::weak_ptr<struct ConnBase>> conns;
  std::unordered_map<uint32_t, std::size_t> per_uid;  // open connections of users other than the owner
  std::vector<std::shared_ptr<ssl::context>> tls;  // live as long as any connection
  // The first listener that stopped serving, for Wait.
  std::optional<Error> failed;
  std::condition_variable_any failed_cv;

  void Fail(Error err) {
    std::lock_guard l(mu);
    if (!failed) failed.emplace(std::move(err));
    failed_cv.notify_all();
  }
};

Error Closed(std::string_view what) { return Error(kErrClosed, std::string(what)); }

// Whether an accepted descriptor lies within the reserve below the soft
// descriptor limit. Descriptors are handed out lowest first, so the number
// of a new one is a floor of how many are open: a flood climbs towards the
// limit, and what it may not take stays free for everything else.
bool NearDescriptorLimit(int fd) {
  struct rlimit rl {};
  if (fd < 0 || ::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return false;
  const rlim_t reserve = std::clamp<rlim_t>(rl.rlim_cur / 4, 64, 4096);
  return static_cast<rlim_t>(fd) + reserve >= rl.rlim_cur;
}

// Reading a client's hello out of peeked bytes, with OpenSSL's own parser:
// a throwaway server handshake stops in its hello callback.
enum class HelloState { kDone, kMore, kBad };

struct HelloRead {
  ClientHello* out;
  bool done = false;
};

int HelloCallback(SSL* s, int* alert, void*) {
  auto* read = static_cast<HelloRead*>(SSL_get_app_data(s));
  ClientHello* out = read->out;
  const unsigned char* p = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(s, TLSEXT_TYPE_server_name, &p, &len) == 1 && len >= 5) {
    // server_name_list: length, then entries of type, length, name.
    size_t i = 2;
    while (i + 3 <= len) {
      const unsigned type = p[i];
      const size_t n = (size_t{p[i + 1]} << 8) | p[i + 2];
      i += 3;
      if (i + n > len) break;
      if (type == 0) {
        out->server_name.assign(reinterpret_cast<const char*>(p + i), n);
        break;
      }
      i += n;
    }
  }
  if (SSL_client_hello_get0_ext(s, TLSEXT_TYPE_application_layer_protocol_negotiation, &p, &len) == 1 &&
      len >= 2) {
    size_t i = 2;
    while (i < len) {
      const size_t n = p[i++];
      if (i + n > len) break;
      out->alpn.emplace_back(reinterpret_cast<const char*>(p + i), n);
      i += n;
    }
  }
  read->done = true;
  *alert = SSL_AD_INTERNAL_ERROR;
  return SSL_CLIENT_HELLO_ERROR;
}

HelloState ParseClientHello(const unsigned char* data, size_t n, ClientHello& out) {
  static SSL_CTX* const ctx = [] {
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_client_hello_cb(c, HelloCallback, nullptr);
    return c;
  }();
  out = ClientHello{};
  SSL* s = SSL_new(ctx);
  if (s == nullptr) return HelloState::kBad;
  BIO* in = BIO_new_mem_buf(data, static_cast<int>(n));
  BIO* sink = BIO_new(BIO_s_mem());
  SSL_set_bio(s, in, sink);
  HelloRead read{&out};
  SSL_set_app_data(s, &read);
  SSL_set_accept_state(s);
  const int r = SSL_do_handshake(s);
  const int err = SSL_get_error(s, r);
  SSL_free(s);
  ERR_clear_error();
  if (read.done) return HelloState::kDone;
  return err == SSL_ERROR_WANT_READ ? HelloState::kMore : HelloState::kBad;
}

// The part of a connection that handler threads talk to: a mutex and a
// condition variable on which they wait for operations they asked the
// connection's strand to run.
struct ConnBase : std::enable_shared_from_this<ConnBase> {
  explicit ConnBase(std::shared_ptr<Shared> s) : sh(std::move(s)) {}
  virtual ~ConnBase() = default;

  std::shared_ptr<Shared> sh;
  std::mutex mu;
  std::condition_variable_any cv;
  bool dead = false;     // the connection can run no more operations
  uint64_t pongs = 0;    // websocket pongs seen
  std::optional<uint32_t> counted_uid;  // counted in Shared::per_uid (under Shared::mu)

  virtual asio::any_io_executor Executor() = 0;
  // On the strand: close the socket now.
  virtual void Abort() = 0;
  // On the strand: the server is shutting down.
  virtual void OnShutdown() = 0;

  void MarkDead() {
    std::lock_guard l(mu);
    dead = true;
    cv.notify_all();
  }

  // Post runs fn on the connection's strand unless the connection is dead
  // (its I/O threads have ended): a handler that outlived the shutdown then
  // leaves nothing queued on an io_context that no thread runs.
  template <class Fn>
  void Post(Fn fn) {
    std::lock_guard l(mu);
    if (!dead) asio::post(Executor(), std::move(fn));
  }

  // Call runs op on the connection's strand and blocks the calling (handler)
  // thread until it finished. When ctx ends first the connection is dropped
  // (which ends the operation) and the context's error returned.
  template <class T>
  Result<T> Call(const base::Context& ctx, std::function<asio::awaitable<Result<T>>()> op) {
    struct State {
      bool done = false;
      std::optional<Result<T>> r;
    };
    auto st = std::make_shared<State>();
    auto self = shared_from_this();
    std::unique_lock l(mu);
    if (dead) return Closed("connection closed");
    // Spawned under the lock, so that it is queued before the connection can
    // be marked dead (a handler thread never runs the io_context itself).
    asio::co_spawn(
        Executor(),
        [self, st, op = std::move(op)]() -> asio::awaitable<void> {
          auto r = co_await op();
          std::lock_guard g(self->mu);
          st->r.emplace(std::move(r));
          st->done = true;
          self->cv.notify_all();
        },
        asio::detached);
    auto finished = [&] { return st->done || dead; };
    if (!base::Wait(cv, l, ctx, finished)) {
      l.unlock();
      Post([self] { self->Abort(); });
      l.lock();
      cv.wait(l, finished);
      if (st->done && *st->r) return std::move(*st->r);
      auto err = ctx.Err();
      if (!err) return err.error();
    }
    if (!st->done) return Closed("connection closed");
    return std::move(*st->r);
  }

  // Waits (on a handler thread) until pongs passes `seen`.
  Result<void> WaitPong(const base::Context& ctx, uint64_t seen) {
    std::unique_lock l(mu);
    if (base::Wait(cv, l, ctx, [&] { return pongs > seen || dead; })) {
      if (pongs > seen) return Ok();
      return Closed("connection closed");
    }
    l.unlock();
    Post([self = shared_from_this()] { self->Abort(); });
    auto err = ctx.Err();
    if (!err) return err.error();
    return Closed("connection closed");
  }
};

template <class Stream>
auto& Lowest(Stream& s) {
  return beast::get_lowest_layer(s);
}

void CloseSocket(TcpStream& s) {
  error_code ec;
  s.socket().shutdown(tcp::socket::shutdown_both, ec);
  s.socket().close(ec);
}
void CloseSocket(UnixStream& s) {
  error_code ec;
  s.socket().shutdown(unix_proto::socket::shutdown_both, ec);
  s.socket().close(ec);
}
void CloseSocket(TlsStream& s) { CloseSocket(s.next_layer()); }


// Default answer text for a status with a plain-text body.
std::string StatusBody(int status) {
  std::string s(StatusText(status));
  s += '\n';
  return s;
}

template <class Stream>
struct Conn;

// The feed of an upgraded connection (WebSocket::StartFeed). Only `armed`
// is touched off the connection's I/O thread.
template <class Stream>
struct ConnFeed final : WSFeed, std::enable_shared_from_this<ConnFeed<Stream>> {
  std::weak_ptr<Conn<Stream>> conn;
  WSFeedOptions opts;
  // A start is posted and has not pulled yet: later kicks post nothing.
  std::atomic<bool> armed{false};
  bool running = false;  // Drain is on
  bool stopped = false;
  uint64_t batches = 0;  // batches begun
  uint64_t writing = 0;  // the one being written (0: none)
  asio::steady_timer* idle = nullptr;  // StopFeed's wait for Drain's end
  // The owner's callbacks are called under cb_mu and never once detached:
  // StopFeed and the websocket's end detach them on the caller's thread, so
  // that a drain the I/O thread resumes later (a connection cut at shutdown,
  // where StopFeed's own step on that thread never runs) cannot reach
  // callbacks whose state is gone.
  std::mutex cb_mu;
  bool detached = false;  // under cb_mu

  bool Pull(std::vector<WSText>& batch) {
    std::lock_guard l(cb_mu);
    return !detached && opts.pull(batch, opts.batch);
  }
  void Failed(const Error& err) {
    std::lock_guard l(cb_mu);
    if (!detached && opts.failed) opts.failed(err);
  }
  void Detach() {
    std::lock_guard l(cb_mu);
    detached = true;
  }

  void Kick() override {
    if (armed.exchange(true, std::memory_order_acq_rel)) return;
    auto c = conn.lock();
    if (!c) return;
    c->Post([self = this->shared_from_this()] { self->Start(); });
  }

  // On the I/O thread. A drain that runs pulls again after its write, so
  // what the kick announced goes out with it.
  void Start() {
    if (stopped || running) return;
    auto c = conn.lock();
    if (!c) return;
    running = true;
    auto ex = c->Executor();
    asio::co_spawn(ex, Drain(this->shared_from_this(), std::move(c)), asio::detached);
  }

  // Pulls and writes batches until nothing waits, the feed stops or a
  // write fails.
  static asio::awaitable<void> Drain(std::shared_ptr<ConnFeed> self, std::shared_ptr<Conn<Stream>> c) {
    std::vector<WSText> batch;
    asio::steady_timer limit(c->Executor());
    while (!self->stopped) {
      self->armed.store(false, std::memory_order_release);
      batch.clear();
      if (!self->Pull(batch)) {
        self->stopped = true;
        break;
      }
      if (batch.empty()) break;
      // A reader too slow for the whole batch loses the connection (not
      // one whose batch ended as the timer fired).
      const uint64_t gen = ++self->batches;
      limit.expires_after(self->opts.write_timeout);
      limit.async_wait([c, self, gen](error_code ec) {
        if (!ec && self->writing == gen) c->Abort();
      });
      self->writing = gen;
      error_code ec;
      c->ws->text(true);
      for (const WSText& m : batch) {
        co_await c->ws->async_write(asio::buffer(m.text.data(), m.text.size()),
                                    asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
      }
      self->writing = 0;
      limit.cancel();
      if (ec) {
        if (!self->stopped) self->Failed(Error(kErrClosed, "websocket: " + ec.message()));
        self->stopped = true;
        break;
      }
    }
    self->running = false;
    if (self->idle) self->idle->cancel();
  }
};

// The websocket of an upgraded connection.
template <class Stream>
class ConnWebSocket : public WebSocket {
 public:
  explicit ConnWebSocket(std::shared_ptr<Conn<Stream>> c) : c_(std::move(c)) {}
  ~ConnWebSocket() override {
    {
      std::lock_guard l(send_mu_);
      if (feed_) feed_->Detach();
    }
    Drop();
  }

  Result<WSMessage> Recv(const base::Context& ctx) override {
    std::lock_guard l(recv_mu_);
    auto c = c_;
    return c->template Call<WSMessage>(ctx, [c]() -> asio::awaitable<Result<WSMessage>> {
      error_code ec;
      beast::flat_buffer b;
      co_await c->ws->async_read(b, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == websocket::error::closed) {
          co_return Error(kErrClosed, "websocket closed").WithDetail(static_cast<int>(c->ws->reason().code));
        }
        co_return Error(kErrClosed, "websocket: " + ec.message());
      }
      WSMessage m;
      m.text = c->ws->got_text();
      m.data = beast::buffers_to_string(b.data());
      co_return m;
    });
  }

  Result<void> Send(const base::Context& ctx, std::string_view data, bool text) override {
    std::lock_guard l(send_mu_);
    if (feed_) return FeedRuns();
    auto c = c_;
    return c->template Call<void>(ctx, [c, data, text]() -> asio::awaitable<Result<void>> {
      error_code ec;
      c->ws->text(text);
      co_await c->ws->async_write(asio::buffer(data.data(), data.size()),
                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return Error(kErrClosed, "websocket: " + ec.message());
      co_return Ok();
    });
  }

  Result<void> SendTexts(const base::Context& ctx, std::span<const std::string_view> texts) override {
    std::lock_guard l(send_mu_);
    if (feed_) return FeedRuns();
    auto c = c_;
    return c->template Call<void>(ctx, [c, texts]() -> asio::awaitable<Result<void>> {
      error_code ec;
      c->ws->text(true);
      for (std::string_view t : texts) {
        co_await c->ws->async_write(asio::buffer(t.data(), t.size()),
                                    asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return Error(kErrClosed, "websocket: " + ec.message());
      }
      co_return Ok();
    });
  }

  Result<std::shared_ptr<WSFeed>> StartFeed(WSFeedOptions opts) override {
    std::lock_guard l(send_mu_);
    if (feed_) return FeedRuns();
    auto f = std::make_shared<ConnFeed<Stream>>();
    f->conn = c_;
    f->opts = std::move(opts);
    feed_ = f;
    return std::shared_ptr<WSFeed>(f);
  }

  void StopFeed(bool drop) override {
    std::lock_guard l(send_mu_);
    if (!feed_) return;
    auto c = c_;
    auto f = feed_;
    // On the I/O thread: no pull after this, and the write under way ends
    // (or is cut) before StopFeed returns. A dead connection runs nothing.
    (void)c->template Call<void>(base::Context::Background(), [c, f, drop]() -> asio::awaitable<Result<void>> {
      f->stopped = true;
      if (f->running && drop) c->Abort();
      while (f->running) {
        asio::steady_timer idle(c->Executor(), asio::steady_timer::time_point::max());
        f->idle = &idle;
        error_code ec;
        co_await idle.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        f->idle = nullptr;
      }
      co_return Ok();
    });
    f->Detach();
    feed_.reset();
  }

  Result<void> Ping(const base::Context& ctx) override {
    std::lock_guard l(ping_mu_);
    auto c = c_;
    uint64_t seen;
    {
      std::lock_guard g(c->mu);
      seen = c->pongs;
    }
    TRY(c->template Call<void>(ctx, [c]() -> asio::awaitable<Result<void>> {
      error_code ec;
      co_await c->ws->async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return Error(kErrClosed, "websocket: " + ec.message());
      co_return Ok();
    }));
    return c->WaitPong(ctx, seen);
  }

  Result<void> Close(const base::Context& ctx, int code, std::string_view reason) override {
    std::lock_guard l(ping_mu_);
    auto c = c_;
    std::string why(reason);
    return c->template Call<void>(ctx, [c, code, why]() -> asio::awaitable<Result<void>> {
      error_code ec;
      co_await c->ws->async_close(websocket::close_reason(static_cast<websocket::close_code>(code), why),
                                  asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return Error(kErrClosed, "websocket: " + ec.message());
      co_return Ok();
    });
  }

  void Drop() override {
    auto c = c_;
    c->Post([c] { c->Abort(); });
  }

 private:
  static Error FeedRuns() { return Error(kErrNotSupported, "websocket: a feed writes this connection"); }

  std::shared_ptr<Conn<Stream>> c_;
  std::mutex recv_mu_, send_mu_, ping_mu_;
  std::shared_ptr<ConnFeed<Stream>> feed_;  // under send_mu_
};

// A request body read from the connection.
template <class Stream>
class ConnBody : public BodySource {
 public:
  explicit ConnBody(std::shared_ptr<Conn<Stream>> c) : c_(std::move(c)) {}
  Result<std::size_t> Read(const base::Context& ctx, char* buf, std::size_t n) override {
    auto c = c_;
    return c->template Call<std::size_t>(ctx, [c, buf, n]() { return c->ReadBody(buf, n); });
  }

 private:
  std::shared_ptr<Conn<Stream>> c_;
};

// How a streamed body is delimited, chosen when its header is queued.
enum class Framing { kAsIs, kChunked, kUntilClose };

// The writer of one request on a connection.
template <class Stream>
class ConnWriter : public ResponseWriter {
 public:
  // Writes do not end with the request's context: a handler may still
  // answer after a cancellation (a "shutting down" reply, say). They end on
  // the write time-out, a failed socket, or the close at the shutdown
  // deadline.
  explicit ConnWriter(std::shared_ptr<Conn<Stream>> c) : c_(std::move(c)) {}

  Headers& Header() override { return header_; }

  Result<void> Reply(int status, std::string_view body) override {
    if (started_) return Error(kErrAlreadyStarted, "response already started");
    started_ = true;
    status_ = status;
    auto c = c_;
    Headers* h = &header_;
    return c->template Call<void>(ctx_, [c, status, body, h]() { return c->WriteReply(status, *h, body); });
  }

  // Queued: the header goes out with the first body bytes (or at once when
  // the sender is idle), and the handler goes on meanwhile. The request's
  // method and version were fixed before the handler started.
  Result<void> WriteHeader(int status) override {
    if (started_) return Error(kErrAlreadyStarted, "response already started");
    started_ = true;
    streaming_ = true;
    status_ = status;
    Framing f = Framing::kAsIs;
    if (!header_.Has("Content-Length") && !c_->head) f = c_->version >= 11 ? Framing::kChunked : Framing::kUntilClose;
    chunked_ = f == Framing::kChunked;
    return c_->QueueHead(status, header_, f);
  }

  Result<void> Write(std::string_view data) override {
    if (!started_) TRY(WriteHeader(200));
    if (c_->upgraded) return Error(kErrNotSupported, "the connection is a websocket");
    if (data.empty()) return Ok();
    if (!streaming_ || finished_) {
      if (c_->head) return Ok();
      return Error(kErrAlreadyStarted, "response finished");
    }
    if (c_->head) return Ok();  // a HEAD answer has no body
    return c_->QueueData(ctx_, data, chunked_);
  }

  Result<void> Finish() override {
    if (!streaming_ || finished_) return Ok();  // a Reply is complete as sent
    finished_ = true;
    return c_->QueueFinish();
  }

  Result<std::unique_ptr<WebSocket>> Upgrade(const UpgradeOptions& opts) override {
    if (started_) return Error(kErrAlreadyStarted, "response already started");
    started_ = true;
    auto c = c_;
    if (!c->req_is_ws) {
      status_ = 400;
      TRY(c->template Call<void>(ctx_, [c]() {
        static const Headers none;
        return c->WriteReply(400, none, "websocket upgrade expected\n");
      }));
      return Error(kErrNotSupported, "not a websocket upgrade request");
    }
    status_ = 101;
    TRY(c->template Call<void>(ctx_, [c, opts]() { return c->AcceptWebSocket(opts); }));
    return std::unique_ptr<WebSocket>(new ConnWebSocket<Stream>(c));
  }

  bool Started() const override { return started_; }
  int Status() const override { return status_; }

 private:
  std::shared_ptr<Conn<Stream>> c_;
  base::Context ctx_;
  Headers header_;
  bool started_ = false;
  bool streaming_ = false;
  bool finished_ = false;
  bool chunked_ = false;
  int status_ = 0;
};

// Appends the chunk-size line of a chunk of n bytes (lower-case hex, as
// Beast frames chunks).
void AppendChunkSize(std::string& out, std::size_t n) {
  char digits[2 * sizeof(std::size_t)];
  char* p = digits + sizeof digits;
  do {
    *--p = "0123456789abcdef"[n & 0xf];
    n >>= 4;
  } while (n != 0);
  out.append(p, static_cast<std::size_t>(digits + sizeof digits - p));
  out += "\r\n";
}

template <class Stream>
struct Conn : ConnBase {
  Conn(std::shared_ptr<Shared> s, Stream st, Peer p)
      : ConnBase(std::move(s)),
        stream(std::move(st)),
        peer(std::move(p)),
        done_timer(stream.get_executor()),
        watch_timer(stream.get_executor()),
        probe_timer(stream.get_executor()) {}

  Stream stream;
  Peer peer;
  base::Context conn_ctx;  // the server's, or what conn_context made of it
  beast::flat_buffer buf;
  std::optional<http::request_parser<http::buffer_body>> parser;
  asio::steady_timer done_timer;   // cancelled when the handler returns
  asio::steady_timer watch_timer;  // cancelled when the watch read ends
  asio::steady_timer probe_timer;  // cancelled when the hang-up probe is written
  // A TLS listener's configuration when it chooses certificates per handshake.
  std::shared_ptr<const TLSSelect> tls_cfg;
  bool handler_running = false;
  bool watching = false;
  bool peer_gone = false;
  bool probing = false;           // an interim answer (the hang-up probe, a 100 Continue) is being written
  bool aborted = false;
  base::Canceller req_cancel;
  // The response of the current request.
  bool resp_begun = false;        // its first write has started
  bool resp_chunked = false;
  bool resp_until_close = false;  // an HTTP/1.0 stream, delimited by close
  bool resp_finished = false;
  bool resp_close = false;        // close after this response
  bool head = false;
  bool req_is_ws = false;
  bool expect_continue = false;
  bool upgraded = false;
  unsigned version = 11;
  std::unique_ptr<websocket::stream<Stream&>> ws;

  // The outgoing side of a streamed response, written behind its handler.
  // Under mu: the handler queues, the sender on the strand takes.
  struct Outgoing {
    std::optional<std::pair<int, Headers>> head;  // the status and header, not yet taken
    Framing framing = Framing::kAsIs;
    std::string bytes;        // framed body bytes not yet taken
    std::size_t queued = 0;   // bytes not yet written (taken or not)
    bool finish = false;      // the end of the body is queued
    bool sending = false;     // a sender runs on the strand
    int waiting = 0;          // handler threads waiting on cv for the sender
    std::optional<Error> err; // the first failed write, for every later call
  } outq;
  std::string sending_buf;    // on the strand: the bytes of the write under way

  asio::any_io_executor Executor() override { return stream.get_executor(); }

  void Abort() override {
    if (aborted) return;
    aborted = true;
    CloseSocket(stream);
    done_timer.cancel();
    watch_timer.cancel();
  }

  void OnShutdown() override {
    if (!handler_running) Abort();
  }

  ~Conn() override {
    std::lock_guard l(sh->mu);
    sh->conns.erase(static_cast<ConnBase*>(this));
    if (counted_uid) {
      auto it = sh->per_uid.find(*counted_uid);
      if (it != sh->per_uid.end() && --it->second == 0) sh->per_uid.erase(it);
    }
  }

  const ServerOptions& O() const { return sh->opts; }

  // ---- reading --------------------------------------------------------

  // Before a wait for the client: the request's parsed header (copied into
  // the Request, its body read; an upgrade still needs it) and a buffer that
  // a large header grew are given back, so a waiting or idle connection
  // holds neither.
  void Unhold() {
    if (!req_is_ws) parser.reset();
    if (buf.size() == 0 && buf.capacity() > 8192) buf.shrink_to_fit();
  }

  // Starts the watch of the connection while a handler runs: one read that
  // notices the client closing. Bytes it reads (a pipelined request) stay in
  // buf for the next request.
  void StartWatch() {
    if (watching || aborted || upgraded) return;
    // Bytes of a pipelined request are already here: the client is still
    // there, and reading further would hold them back.
    if (buf.size() > 0) return;
    Unhold();
    watching = true;
    watch_timer.expires_at(asio::steady_timer::time_point::max());
    auto self = std::static_pointer_cast<Conn>(shared_from_this());
    asio::co_spawn(
        stream.get_executor(),
        [self]() -> asio::awaitable<void> {
          error_code ec;
          Lowest(self->stream).expires_never();
          std::size_t n = co_await self->stream.async_read_some(self->buf.prepare(4096),
                                                                asio::redirect_error(asio::use_awaitable, ec));
          // The end of what the client sends, after a whole request and
          // before any of the answer: it may still wait for the answer (a
          // half-close). The connection closes after the response; the
          // handler goes on unless the client turns out to be gone. (Once a
          // stream has begun, nothing can be sent to find out: the end
          // counts as the client leaving.)
          bool half = ec == asio::error::eof && !std::is_same_v<Stream, TlsStream> && !self->aborted &&
                      !self->resp_begun;
          if (half) {
            self->resp_close = true;
          } else if (ec) {
            self->Gone();
          } else {
            self->buf.commit(n);
          }
          self->watching = false;
          self->watch_timer.cancel();
          if (half) co_await self->WatchHangUp();
        },
        asio::detached);
  }

  void Gone() {
    peer_gone = true;
    req_cancel.Cancel();
  }

  // Whether the socket reports a hang-up or an error (a peer that closed a
  // unix socket, or one that answered with a reset).
  bool HungUp() {
    pollfd p{Lowest(stream).socket().native_handle(), 0, 0};
    return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
  }

  // After a client's end of stream, before the response: tells a client
  // that only half-closed from one that is gone, which cancels the handler.
  // A TCP peer that is gone answers any bytes with a reset (a unix socket
  // fails the write): an HTTP/1.1 client is sent an interim 100 to find out
  // (clients skip interim answers). Then waits for the socket to report a
  // hang-up or an error, until it closes.
  asio::awaitable<void> WatchHangUp() {
    error_code ec;
    if (version >= 11) {
      probing = true;
      probe_timer.expires_at(asio::steady_timer::time_point::max());
      static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
      Lowest(stream).expires_after(O().write_timeout);
      co_await asio::async_write(stream, asio::buffer(k100.data(), k100.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      Lowest(stream).expires_never();
      probing = false;
      probe_timer.cancel();
      if (ec) {
        if (!aborted) Gone();
        co_return;
      }
    }
    if (aborted) co_return;
    // Checked before the wait: a reset that came in already raised no new
    // event for the wait to see.
    if (HungUp()) {
      Gone();
      co_return;
    }
    co_await Lowest(stream).socket().async_wait(asio::socket_base::wait_error,
                                                asio::redirect_error(asio::use_awaitable, ec));
    if (!ec && !aborted) Gone();
  }

  // A response's first write waits for an interim answer being written.
  asio::awaitable<void> BeginResponse() {
    resp_begun = true;
    if (!probing) co_return;
    error_code ec;
    co_await probe_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  asio::awaitable<Result<std::size_t>> ReadBody(char* out, std::size_t n) {
    if (!parser || parser->is_done()) co_return std::size_t{0};
    error_code ec;
    // Once the answer has begun the client needs no interim one (and a
    // stream's sender may be writing); a stream queued meanwhile waits for
    // it as for the hang-up probe.
    if (expect_continue && resp_begun) expect_continue = false;
    if (expect_continue) {
      expect_continue = false;
      static constexpr std::string_view k100 = "HTTP/1.1 100 Continue\r\n\r\n";
      probing = true;
      probe_timer.expires_at(asio::steady_timer::time_point::max());
      Lowest(stream).expires_after(O().write_timeout);
      co_await asio::async_write(stream, asio::buffer(k100.data(), k100.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
      probing = false;
      probe_timer.cancel();
      if (ec) co_return Closed("connection closed");
    }
    auto& body = parser->get().body();
    body.data = out;
    body.size = n;
    Lowest(stream).expires_after(O().idle_timeout);
    co_await http::async_read(stream, buf, *parser, asio::redirect_error(asio::use_awaitable, ec));
    Lowest(stream).expires_never();
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      resp_close = true;
      if (ec.category() == error_code(http::error::partial_message).category() && ec != http::error::partial_message) {
        co_return Error(kErrBadBody, "malformed request body: " + ec.message()).WithDetail(400);
      }
      co_return Closed("reading the request body: " + ec.message());
    }
    std::size_t got = n - body.size;
    if (parser->is_done() && handler_running) StartWatch();
    co_return got;
  }

  // ---- writing --------------------------------------------------------

  bool KeepAlive() const {
    return !resp_close && !peer_gone && !sh->closing.load() && !aborted;
  }

  // The status line and header of a response, as one text. The server owns
  // Connection, Content-Length and Transfer-Encoding; a handler's own
  // Content-Length counts for a streamed response only.
  std::string Head(int status, const Headers& h, std::optional<std::size_t> length, bool chunked) {
    std::string out;
    out.reserve(256);
    out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
    out += std::to_string(status);
    out += ' ';
    out += StatusText(status);
    out += "\r\n";
    for (const auto& [k, v] : h.All()) {
      if (beast::iequals(k, "Connection") || beast::iequals(k, "Transfer-Encoding")) continue;
      if (length && beast::iequals(k, "Content-Length")) continue;
      // A field with a line break would split the response: drop it.
      if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
      out += k;
      out += ": ";
      out += v;
      out += "\r\n";
    }
    if (length) {
      out += "Content-Length: ";
      out += std::to_string(*length);
      out += "\r\n";
    }
    if (chunked) out += "Transfer-Encoding: chunked\r\n";
    if (!KeepAlive()) {
      resp_close = true;
      out += "Connection: close\r\n";
    } else if (version < 11) {
      out += "Connection: keep-alive\r\n";
    }
    out += "\r\n";
    return out;
  }

  asio::awaitable<Result<void>> WriteReply(int status, const Headers& h, std::string_view body) {
    co_await BeginResponse();
    if (parser && !parser->is_done()) resp_close = true;  // an unread body
    bool bodyless = status == 204 || status == 304 || (status >= 100 && status < 200);
    std::string head_text;
    if (!body.empty() && !h.Has("Content-Type")) {
      Headers with = h;
      with.Set("Content-Type", "text/plain; charset=utf-8");
      head_text = Head(status, with, bodyless ? std::nullopt : std::optional(body.size()), false);
    } else {
      head_text = Head(status, h, bodyless ? std::nullopt : std::optional(body.size()), false);
    }
    std::array<asio::const_buffer, 2> bufs{asio::buffer(head_text), asio::buffer(body.data(), body.size())};
    if (head || bodyless) bufs[1] = asio::const_buffer();
    error_code ec;
    Lowest(stream).expires_after(O().write_timeout);
    co_await asio::async_write(stream, bufs, asio::redirect_error(asio::use_awaitable, ec));
    Lowest(stream).expires_never();
    resp_finished = true;
    if (ec) {
      resp_close = true;
      co_return Closed("writing the response: " + ec.message());
    }
    co_return Ok();
  }

  // ---- a stream written behind its handler -----------------------------

  // On a handler thread, with mu held: starts the sender unless it runs.
  void StartSender() {
    if (outq.sending) return;
    outq.sending = true;
    auto self = std::static_pointer_cast<Conn>(shared_from_this());
    asio::co_spawn(Executor(), [self]() -> asio::awaitable<void> { co_await self->SendQueued(); }, asio::detached);
  }

  // On a handler thread, with mu held: why nothing more can be queued.
  std::optional<Error> Unqueueable() const {
    if (outq.err) return outq.err;
    if (dead) return Closed("connection closed");
    return std::nullopt;
  }

  // Waits (mu held in l) until done() or the connection can do no more.
  template <class Done>
  void WaitSender(std::unique_lock<std::mutex>& l, Done done) {
    ++outq.waiting;
    cv.wait(l, [&] { return done() || outq.err || dead; });
    --outq.waiting;
  }

  Result<void> QueueHead(int status, const Headers& h, Framing framing) {
    std::lock_guard l(mu);
    if (auto e = Unqueueable()) return *e;
    outq.head.emplace(status, h);
    outq.framing = framing;
    StartSender();
    return Ok();
  }

  Result<void> QueueData(const base::Context& ctx, std::string_view data, bool chunked) {
    const std::size_t cap = O().stream_buffer;
    std::unique_lock l(mu);
    if (auto e = Unqueueable()) return *e;
    if (data.size() > cap) {
      // Too big to copy: once everything before it is out, it is written
      // from the caller's buffer while the caller waits.
      WaitSender(l, [&] { return !outq.sending; });
      if (auto e = Unqueueable()) return *e;
      l.unlock();
      auto self = std::static_pointer_cast<Conn>(shared_from_this());
      auto r = Call<void>(ctx, [self, data]() { return self->WriteStreamData(data); });
      if (!r) {
        l.lock();
        if (!outq.err) outq.err = r.error();
      }
      return r;
    }
    const std::size_t before = outq.bytes.size();
    if (chunked) AppendChunkSize(outq.bytes, data.size());
    outq.bytes.append(data);
    if (chunked) outq.bytes += "\r\n";
    outq.queued += outq.bytes.size() - before;
    StartSender();
    if (outq.queued > cap) {
      if (O().on_stream_wait) O().on_stream_wait(outq.queued);
      WaitSender(l, [&] { return outq.queued <= cap; });
    }
    if (auto e = Unqueueable()) return *e;
    return Ok();
  }

  Result<void> QueueFinish() {
    std::unique_lock l(mu);
    if (auto e = Unqueueable()) return *e;
    outq.finish = true;
    StartSender();
    WaitSender(l, [&] { return !outq.sending; });
    if (auto e = Unqueueable()) return *e;
    return Ok();
  }

  // On the strand: writes what the handler queued, all that has gathered
  // in one write each time, until nothing is left.
  asio::awaitable<void> SendQueued() {
    for (;;) {
      std::optional<std::pair<int, Headers>> queued_head;
      Framing framing = Framing::kAsIs;
      bool finish = false;
      sending_buf.clear();
      {
        std::lock_guard l(mu);
        if (!outq.head && outq.bytes.empty() && !outq.finish) {
          outq.sending = false;
          if (outq.waiting > 0) cv.notify_all();
          co_return;
        }
        queued_head.swap(outq.head);
        framing = outq.framing;
        sending_buf.swap(outq.bytes);
        finish = outq.finish;
        outq.finish = false;
      }
      const std::size_t taken = sending_buf.size();
      std::string head_text;
      if (queued_head) {
        co_await BeginResponse();
        if (parser && !parser->is_done()) resp_close = true;  // an unread body
        resp_chunked = framing == Framing::kChunked;
        if (framing == Framing::kUntilClose) resp_until_close = resp_close = true;
        head_text = Head(queued_head->first, queued_head->second, std::nullopt, resp_chunked);
        if (head) resp_finished = true;
      }
      if (finish && !resp_finished) {
        resp_finished = true;
        if (resp_chunked) sending_buf += "0\r\n\r\n";
      }
      error_code ec;
      if (!head_text.empty() || !sending_buf.empty()) {
        // No empty buffer first: a TLS stream writes a buffer sequence one
        // flattened piece at a time, and an empty first piece followed by a
        // large one writes nothing, which ends the write as if complete.
        std::array<asio::const_buffer, 2> all{asio::buffer(head_text), asio::buffer(sending_buf)};
        const std::size_t first = head_text.empty() ? 1 : 0, end = sending_buf.empty() ? 1 : 2;
        std::span<const asio::const_buffer> bufs(all.data() + first, end - first);
        Lowest(stream).expires_after(O().write_timeout);
        co_await asio::async_write(stream, bufs, asio::redirect_error(asio::use_awaitable, ec));
        Lowest(stream).expires_never();
      }
      std::lock_guard l(mu);
      if (ec) {
        resp_close = true;
        outq.err = Closed("writing the response: " + ec.message());
        outq.head.reset();
        outq.bytes.clear();
        outq.queued = 0;
        outq.finish = false;
        outq.sending = false;
        cv.notify_all();
        co_return;
      }
      outq.queued -= taken;
      if (finish) {
        // The stream is over: its buffers go back.
        std::string().swap(outq.bytes);
        std::string().swap(sending_buf);
      }
      if (outq.waiting > 0) cv.notify_all();
    }
  }

  // On the strand: the header of a HEAD answer that carries its own
  // Content-Length, written as a stream's header would be.
  asio::awaitable<Result<void>> WriteHeadOnly(int status, const Headers& h) {
    co_await BeginResponse();
    if (parser && !parser->is_done()) resp_close = true;  // an unread body
    std::string head_text = Head(status, h, std::nullopt, false);
    error_code ec;
    Lowest(stream).expires_after(O().write_timeout);
    co_await asio::async_write(stream, asio::buffer(head_text), asio::redirect_error(asio::use_awaitable, ec));
    Lowest(stream).expires_never();
    if (ec) {
      resp_close = true;
      co_return Closed("writing the response: " + ec.message());
    }
    resp_finished = true;
    co_return Ok();
  }

  asio::awaitable<Result<void>> WriteStreamData(std::string_view data) {
    if (resp_finished) {
      if (head) co_return Ok();
      co_return Error(kErrAlreadyStarted, "response finished");
    }
    error_code ec;
    Lowest(stream).expires_after(O().write_timeout);
    if (resp_chunked) {
      co_await asio::async_write(stream, http::make_chunk(asio::buffer(data.data(), data.size())),
                                 asio::redirect_error(asio::use_awaitable, ec));
    } else {
      co_await asio::async_write(stream, asio::buffer(data.data(), data.size()),
                                 asio::redirect_error(asio::use_awaitable, ec));
    }
    Lowest(stream).expires_never();
    if (ec) {
      resp_close = true;
      co_return Closed("writing the response: " + ec.message());
    }
    co_return Ok();
  }

  asio::awaitable<Result<void>> AcceptWebSocket(UpgradeOptions opts) {
    Lowest(stream).expires_never();
    ws = std::make_unique<websocket::stream<Stream&>>(stream);
    ws->read_message_max(opts.max_message);
    websocket::stream_base::timeout to;
    to.handshake_timeout = O().header_timeout;
    to.idle_timeout = websocket::stream_base::none();
    to.keep_alive_pings = false;
    ws->set_option(to);
    ws->set_option(websocket::stream_base::decorator([h = opts.headers](websocket::response_type& r) {
      for (const auto& [k, v] : h.All()) r.set(k, v);
    }));
    // The websocket lives inside this connection: a plain pointer, so that
    // the callback does not keep its own connection alive.
    Conn* self = this;
    ws->control_callback([self](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) {
        std::lock_guard l(self->mu);
        ++self->pongs;
        self->cv.notify_all();
      }
    });
    upgraded = true;
    resp_close = true;
    error_code ec;
    co_await ws->async_accept(parser->get(), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return Closed("websocket handshake: " + ec.message());
    co_return Ok();
  }

  // ---- the connection loop --------------------------------------------

  // Answers a bad request with status and closes.
  asio::awaitable<void> Refuse(int status) {
    static const Headers none;
    resp_close = true;
    version = 11;
    head = false;
    (void)co_await WriteReply(status, none, StatusBody(status));
  }

  // Peeks at the client's hello (without taking it off the socket) and
  // sets the certificate the selector picks for it. False: refused.
  asio::awaitable<bool> ChooseCertificate() {
    auto& sock = Lowest(stream).socket();
    auto self = std::static_pointer_cast<Conn>(shared_from_this());
    asio::steady_timer deadline(stream.get_executor());
    deadline.expires_after(O().header_timeout);
    deadline.async_wait([self](error_code ec) {
      if (!ec) self->Abort();
    });
    struct Cancel {
      asio::steady_timer& t;
      ~Cancel() { t.cancel(); }
    } cancel{deadline};
    std::vector<unsigned char> peek(32 << 10);
    ClientHello hello;
    for (;;) {
      error_code ec;
      co_await sock.async_wait(tcp::socket::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec || aborted) co_return false;
      const ssize_t n = ::recv(sock.native_handle(), peek.data(), peek.size(), MSG_PEEK);
      if (n <= 0) co_return false;
      const HelloState st = ParseClientHello(peek.data(), static_cast<size_t>(n), hello);
      if (st == HelloState::kDone) break;
      if (st == HelloState::kBad || static_cast<size_t>(n) == peek.size()) co_return false;
      // Part of the hello is here: the socket stays readable, so wait a
      // moment for the rest before looking again.
      asio::steady_timer pause(stream.get_executor(), std::chrono::milliseconds(5));
      co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    CertChoice choice = tls_cfg->select(hello, false);
    if (choice.slow && !choice.identity) {
      // The selector may block: ask it on the handler pool and wait.
      struct Slow {
        CertChoice choice;
      };
      auto out = std::make_shared<Slow>();
      handler_running = true;
      done_timer.expires_at(asio::steady_timer::time_point::max());
      auto cfg = tls_cfg;
      auto submitted = handler_pool->Submit([self, out, cfg, hello] {
        base::Guarded("httpd certificate", self->O().log, [&] { out->choice = cfg->select(hello, true); });
        self->Post([self] {
          self->handler_running = false;
          self->done_timer.cancel();
        });
      });
      if (!submitted) {
        handler_running = false;
        co_return false;
      }
      // The hello's deadline does not cover a certificate being obtained.
      deadline.cancel();
      error_code ec;
      while (handler_running && !aborted) {
        co_await done_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      if (aborted) co_return false;
      choice = out->choice;
    }
    if (!choice.identity) co_return false;
    const auto& parts = choice.identity->parts();
    if (SSL_use_cert_and_key(stream.native_handle(), parts.leaf, parts.key, parts.chain, 1) != 1) co_return false;
    co_return true;
  }

  asio::awaitable<void> Handshake() {
    if constexpr (std::is_same_v<Stream, TlsStream>) {
      if (tls_cfg && tls_cfg->select) {
        if (!(co_await ChooseCertificate())) {
          Abort();
          co_return;
        }
      }
      error_code ec;
      Lowest(stream).expires_after(O().header_timeout);
      co_await stream.async_handshake(ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
      Lowest(stream).expires_never();
      if (ec) {
        Abort();
        co_return;
      }
      const unsigned char* proto = nullptr;
      unsigned int len = 0;
      SSL_get0_alpn_selected(stream.native_handle(), &proto, &len);
      if (proto != nullptr && std::string_view(reinterpret_cast<const char*>(proto), len) == kACMETLSALPN) {
        // A certificate challenge: the handshake was the whole answer.
        Lowest(stream).expires_after(std::chrono::seconds(2));
        co_await stream.async_shutdown(asio::redirect_error(asio::use_awaitable, ec));
        Abort();
      }
    }
    co_return;
  }

  asio::awaitable<void> Run() {
    co_await Handshake();
    bool first = true;
    while (!aborted && !sh->closing.load()) {
      error_code ec;
      // Wait for the first byte of the next request.
      if (buf.size() == 0) {
        Unhold();
        Lowest(stream).expires_after(first ? O().header_timeout : O().idle_timeout);
        std::size_t n = co_await stream.async_read_some(buf.prepare(4096), asio::redirect_error(asio::use_awaitable, ec));
        if (ec) break;
        buf.commit(n);
      }
      first = false;
      // The header, under the header time-out.
      parser.emplace();
      parser->header_limit(static_cast<std::uint32_t>(O().max_header_bytes));
      parser->body_limit(boost::none);
      Lowest(stream).expires_after(O().header_timeout);
      co_await http::async_read_header(stream, buf, *parser, asio::redirect_error(asio::use_awaitable, ec));
      Lowest(stream).expires_never();
      if (ec) {
        if (ec == http::error::header_limit) {
          co_await Refuse(431);
        } else if (ec.category() == error_code(http::error::partial_message).category() &&
                   ec != http::error::partial_message && ec != http::error::end_of_stream) {
          co_await Refuse(400);
        }
        break;
      }
      co_await Serve();
      if (!KeepAlive() || upgraded) break;
      if (!resp_finished) break;
      // Wait for the watch read to end (it holds the next request's first
      // bytes), within the idle time-out.
      if (watching) {
        watch_timer.expires_after(O().idle_timeout);
        co_await watch_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (watching) break;  // idle too long
        if (peer_gone) break;
      }
    }
    if (!aborted && !upgraded && resp_finished && parser && !parser->is_done()) co_await Linger();
    Abort();
  }

  // After an answer to a request whose body was left unread (refused as too
  // large, say): closing at once with unread bytes makes the kernel reset
  // the connection, and a client still sending its body then loses the
  // answer it was sent. The sending side is shut instead and what the client
  // still sends is read and dropped, until it closes its side, goes quiet
  // or the time is up.
  asio::awaitable<void> Linger() {
    auto& low = Lowest(stream);
    error_code ec;
    low.socket().shutdown(asio::socket_base::shutdown_send, ec);
    if (ec) co_return;
    const auto until = std::chrono::steady_clock::now() + kLingerTime;
    std::array<char, 16384> sink;
    while (!aborted && !sh->closing.load()) {
      const auto left = until - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      low.expires_after(std::min<std::chrono::steady_clock::duration>(left, kLingerIdle));
      (void)co_await low.async_read_some(asio::buffer(sink), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) break;
    }
    low.expires_never();
  }

  // One request, from its parsed header to its finished response.
  asio::awaitable<void> Serve() {
    auto& msg = parser->get();
    sh->requests.fetch_add(1);
    auto req = std::make_shared<Request>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    auto q = req->target.find('?');
    req->path = req->target.substr(0, q);
    if (q != std::string::npos) req->query = req->target.substr(q + 1);
    for (const auto& f : msg) req->headers.Add(std::string(f.name_string()), std::string(f.value()));
    req->version = static_cast<int>(msg.version());
    req->peer = peer;
    req->chunked = parser->chunked();
    if (auto len = parser->content_length()) req->content_length = *len;
    version = msg.version() >= 11 ? 11 : 10;
    head = msg.method() == http::verb::head;
    req_is_ws = req->IsWebSocket();
    expect_continue = version >= 11 && req->headers.HasToken("Expect", "100-continue");
    resp_begun = resp_chunked = resp_until_close = resp_finished = upgraded = false;
    resp_close = !msg.keep_alive();
    peer_gone = false;
    {
      std::lock_guard l(mu);
      outq.err.reset();  // a failed stream closes its connection; a new request starts clean
    }
    auto self = std::static_pointer_cast<Conn>(shared_from_this());
    if (req->HasBody()) req->SetBody(std::make_shared<ConnBody<Stream>>(self));
    else req->SetBody(std::shared_ptr<BodySource>());
    if (int bad = CheckHead(*req)) {
      co_await Refuse(bad);
      co_return;
    }

    Router::Match m = sh->router->Find(req->method, req->path);
    // The route's own say (it may ask about this request: blocks sees the
    // connection's context).
    req->SetContext(conn_ctx);
    const bool may_block = m.opts.blocking && (m.blocks == nullptr || (*m.blocks)(*req));
    bool inline_route = m.handler == nullptr || (!may_block && !req->HasBody());
    // A route answered on this thread cannot outlive the server's context;
    // only a pooled handler gets a context of its own to cancel.
    base::Context rctx = conn_ctx;
    base::Canceller rcancel;
    if (!inline_route) {
      auto [c, cancel] = conn_ctx.WithCancel();
      rctx = c;
      rcancel = cancel;
    }
    req->SetContext(rctx);
    req_cancel = rcancel;
    if (m.handler != nullptr) {
      for (auto& [k, v] : m.values) req->path_values[k] = v;
      req->max_body = m.opts.max_body;
    }

    // A route that does not block runs here unless it has a body to read
    // (reading one waits for the connection this thread serves).
    if (inline_route) {
      // Answered on this thread, in memory.
      MemoryWriter w;
      if (m.handler == nullptr) {
        if (m.status == 405) w.Header().Set("Allow", m.allow);
        (void)ReplyStatus(w, m.status);
      } else {
        (*m.handler)(*req, w);
      }
      if (!req->BodyDone()) resp_close = true;
      int status = w.Started() ? w.Status() : 200;
      if (!w.Started() && req->BodyError()) {
        const int* st = As<int>(*req->BodyError());
        status = st ? *st : 400;
        resp_close = true;
        w.Header().Set("Content-Type", "text/plain; charset=utf-8");
        (void)w.Write(StatusBody(status));
      }
      // Sent as the pool's writer sends it: the header of a HEAD answer
      // streamed with its own Content-Length as it stands, and no length on
      // a bodyless whole reply.
      if (head && w.Streamed() && w.Body().empty() && w.Header().Has("Content-Length")) {
        (void)co_await WriteHeadOnly(status, w.Header());
      } else {
        if (!w.Streamed() && (status == 204 || status == 304 || status < 200)) w.Header().Del("Content-Length");
        (void)co_await WriteReply(status, w.Header(), w.Body());
      }
      rcancel.Cancel();
      co_return;
    }

    // A blocking route: the handler runs on the pool; this coroutine waits
    // for it, watching the connection meanwhile.
    auto writer = std::make_shared<ConnWriter<Stream>>(self);
    auto router = sh->router;
    handler_running = true;
    done_timer.expires_at(asio::steady_timer::time_point::max());
    // Marks the handler done on the strand, also when the task is dropped
    // without running.
    struct DoneMark {
      std::shared_ptr<Conn> c;
      ~DoneMark() {
        if (!c) return;
        auto conn = c;
        conn->Post([conn] {
          conn->handler_running = false;
          conn->done_timer.cancel();
        });
      }
    };
    auto mark = std::make_shared<DoneMark>();
    mark->c = self;
    const Handler* handler = m.handler;
    auto submitted = handler_pool->Submit([req, writer, router, handler, mark, rcancel]() {
      base::Guarded("httpd handler", mark->c->O().log, [&] { (*handler)(*req, *writer); });
      if (!writer->Started() && req->BodyError()) {
        const int* st = As<int>(*req->BodyError());
        int status = st ? *st : 400;
        writer->Header().Set("Content-Type", "text/plain; charset=utf-8");
        (void)writer->Reply(status, StatusBody(status));
      } else if (!writer->Started()) {
        (void)writer->Reply(200, "");
      } else {
        (void)writer->Finish();
      }
      rcancel.Cancel();
    });
    if (!submitted) {
      mark->c = nullptr;
      handler_running = false;
      rcancel.Cancel();
      resp_close = true;
      static const Headers none;
      (void)co_await WriteReply(503, none, StatusBody(503));
      co_return;
    }
    mark.reset();
    if (!req->HasBody() && !req_is_ws) StartWatch();
    if (handler_running) {
      error_code ec;
      co_await done_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
    }
    if (!req->BodyDone()) resp_close = true;
  }

  base::Pool* handler_pool = nullptr;  // the server's; outlives every Serve
};

std::string EndpointAddress(const tcp::endpoint& ep) { return ep.address().to_string(); }

}  // namespace

// ---- Server -------------------------------------------------------------

struct Server::Impl {
  std::shared_ptr<Shared> sh;
  std::shared_ptr<base::Pool> pool;
  std::vector<std::thread> io;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::mutex mu;
  std::vector<std::function<void()>> close_listeners;
  bool shut = false;

  std::optional<uint32_t> TCPUser(const Peer& p) const {
    if (!sh->opts.peer_uid) return std::nullopt;
    return sh->opts.peer_uid(p);
  }

  // Start takes an accepted connection of the user uid (nullopt: unknown)
  // or closes it at once (see the header: the owner first).
  template <class Stream>
  void Start(Stream stream, Peer peer, std::optional<uint32_t> uid,
             std::shared_ptr<const TLSSelect> tls_cfg = nullptr) {
    const bool owner = uid && (*uid == ::geteuid() || *uid == 0);
    std::optional<uint32_t> counted;
    {
      std::lock_guard l(sh->mu);
      bool take = !sh->closing.load();
      if (take && !owner) {
        const int fd = Lowest(stream).socket().native_handle();
        take = sh->conns.size() < sh->opts.max_connections && !NearDescriptorLimit(fd);
        if (take && uid) {
          std::size_t& held = sh->per_uid[*uid];
          take = held < sh->opts.max_per_uid;
          if (take) {
            ++held;
            counted = uid;
          } else if (held == 0) {
            sh->per_uid.erase(*uid);
          }
        }
      }
      if (!take) {
        CloseSocket(stream);
        return;
      }
    }
    auto c = std::make_shared<Conn<Stream>>(sh, std::move(stream), std::move(peer));
    c->counted_uid = counted;
    c->conn_ctx = sh->opts.conn_context ? sh->opts.conn_context(sh->ctx, c->peer) : sh->ctx;
    c->handler_pool = pool.get();
    c->tls_cfg = std::move(tls_cfg);
    {
      std::lock_guard l(sh->mu);
      sh->conns[static_cast<ConnBase*>(c.get())] = c;
    }
    asio::co_spawn(c->stream.get_executor(), [c]() -> asio::awaitable<void> { co_await c->Run(); },
                   asio::detached);
  }
};

namespace {

asio::awaitable<void> Backoff(asio::io_context& ioc, std::chrono::milliseconds d) {
  asio::steady_timer t(ioc, d);
  error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// ALPN: only "http/1.1" is ever selected.
int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void*) {
  static const unsigned char kHTTP11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, kHTTP11, sizeof kHTTP11, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
    *out = sel;
    return SSL_TLSEXT_ERR_OK;
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// ALPN with certificate challenges: "acme-tls/1" when offered, else
// "http/1.1".
int SelectALPNWithACME(SSL* ssl, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                       unsigned int inlen, void* arg) {
  static const unsigned char kACME[] = {10, 'a', 'c', 'm', 'e', '-', 't', 'l', 's', '/', '1'};
  unsigned char* sel = nullptr;
  if (SSL_select_next_proto(&sel, outlen, kACME, sizeof kACME, in, inlen) == OPENSSL_NPN_NEGOTIATED) {
    *out = sel;
    return SSL_TLSEXT_ERR_OK;
  }
  return SelectALPN(ssl, out, outlen, in, inlen, arg);
}

}  // namespace

TLSIdentity::~TLSIdentity() = default;

Result<std::shared_ptr<const TLSIdentity>> TLSIdentity::FromPEM(std::string_view chain_pem, std::string_view key_pem) {
  std::shared_ptr<TLSIdentity> id(new TLSIdentity());
  id->parts_ = std::make_unique<Parts>();
  Parts& p = *id->parts_;
  {
    BIO* b = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
    p.key = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
    BIO_free(b);
  }
  ERR_clear_error();
  if (p.key == nullptr) return Errorf("tls identity: no private key");
  BIO* b = BIO_new_mem_buf(chain_pem.data(), static_cast<int>(chain_pem.size()));
  p.chain = sk_X509_new_null();
  while (X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr)) {
    if (p.leaf == nullptr) {
      p.leaf = c;
    } else {
      sk_X509_push(p.chain, c);
    }
  }
  BIO_free(b);
  ERR_clear_error();
  if (p.leaf == nullptr) return Errorf("tls identity: no certificate");
  if (X509_check_private_key(p.leaf, p.key) != 1) {
    ERR_clear_error();
    return Errorf("tls identity: the key does not match the certificate");
  }
  int days = 0, secs = 0;
  ASN1_TIME* epoch = ASN1_TIME_set(nullptr, 0);
  if (ASN1_TIME_diff(&days, &secs, epoch, X509_get0_notAfter(p.leaf)) == 1) {
    id->not_after_ = int64_t{days} * 86400 + secs;
  }
  ASN1_TIME_free(epoch);
  return std::shared_ptr<const TLSIdentity>(std::move(id));
}

bool ClientHello::Offers(std::string_view proto) const {
  return std::find(alpn.begin(), alpn.end(), proto) != alpn.end();
}

Server::Server(Router router, ServerOptions opts) : impl_(std::make_shared<Impl>()) {
  auto sh = std::make_shared<Shared>();
  if (opts.io_threads == 0) opts.io_threads = 1;
  sh->opts = std::move(opts);
  if (!sh->opts.pool.log) sh->opts.pool.log = sh->opts.log;
  sh->router = std::make_shared<const Router>(std::move(router));
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  sh->ctx = ctx;
  sh->cancel = cancel;
  impl_->sh = sh;
  impl_->pool = std::make_shared<base::Pool>(sh->opts.pool);
  for (std::size_t i = 0; i < sh->opts.io_threads; ++i) {
    sh->iocs.push_back(std::make_unique<asio::io_context>(1));
    impl_->work.push_back(asio::make_work_guard(*sh->iocs.back()));
    // Made now, while descriptors are at hand: an io_context makes its
    // reactor (three descriptors) on first use, which would otherwise be
    // the first connection accepted onto it. When this fails the accept
    // that needs it fails instead and is tried again.
    try {
      asio::steady_timer warm(*sh->iocs.back());
    } catch (const std::exception&) {
    }
  }
  for (std::size_t i = 0; i < sh->opts.io_threads; ++i) {
    impl_->io.emplace_back([sh, i] {
      base::Guarded(sh->opts.name + " io", sh->opts.log, [&] {
        for (;;) {
          try {
            sh->iocs[i]->run();
            return;
          } catch (const std::exception& e) {
            base::Logf(sh->opts.log, "{} io: unexpected exception: {}", sh->opts.name, e.what());
          }
        }
      });
    });
  }
}

Server::~Server() {
  Shutdown(base::Clock::now());
  // A handler still running past the deadline uses what the server's owner
  // gave its routes: the pool's destructor waits for it and joins its thread.
  impl_->pool.reset();
}

const base::Context& Server::Ctx() const { return impl_->sh->ctx; }

Result<void> Server::Wait(const base::Context& ctx) {
  auto sh = impl_->sh;
  std::unique_lock l(sh->mu);
  (void)base::Wait(sh->failed_cv, l, ctx, [&] { return sh->failed.has_value() || sh->closing.load(); });
  if (sh->failed && !sh->closing.load()) return *sh->failed;
  return Ok();
}

std::size_t Server::Connections() const {
  std::lock_guard l(impl_->sh->mu);
  return impl_->sh->conns.size();
}

std::size_t Server::Requests() const { return impl_->sh->requests.load(); }

namespace {

// Listening and accepted sockets are close-on-exec from the moment they
// exist: a child started meanwhile (a tool, ffmpeg) would otherwise keep the
// port bound after the server is gone, or a connection open after it closed
// it. Asio opens and accepts without asking for that, so both are done here.
template <class Acceptor>
void OpenListener(Acceptor& acc, const typename Acceptor::protocol_type& proto, error_code& ec) {
  const int fd = ::socket(proto.family(), proto.type() | SOCK_CLOEXEC | SOCK_NONBLOCK, proto.protocol());
  if (fd < 0) {
    ec = error_code(errno, boost::system::system_category());
    return;
  }
  acc.assign(proto, fd, ec);
  if (ec) ::close(fd);
}

// One connection from acc, owned by ex. Errors a client causes by leaving
// early are skipped, as asio's own accept skips them.
template <class Acceptor>
asio::awaitable<typename Acceptor::protocol_type::socket> AcceptOne(Acceptor& acc, asio::io_context& ex,
                                                                     error_code& ec) {
  using Socket = typename Acceptor::protocol_type::socket;
  for (;;) {
    const int fd = ::accept4(acc.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      Socket s(ex);
      s.assign(acc.local_endpoint(ec).protocol(), fd, ec);
      if (ec) ::close(fd);
      co_return s;
    }
    const int e = errno;
    if (e == EAGAIN || e == EWOULDBLOCK) {
      co_await acc.async_wait(Acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return Socket(ex);
    } else if (e != EINTR && e != ECONNABORTED && e != EPROTO) {
      ec = error_code(e, boost::system::system_category());
      co_return Socket(ex);
    }
  }
}

// Whether a listening socket still listens (a closed, shut down or broken
// socket does not, and no retry brings it back).
template <class Acceptor>
bool Listening(Acceptor& acc) {
  if (!acc.is_open()) return false;
  int on = 0;
  socklen_t len = sizeof on;
  if (::getsockopt(acc.native_handle(), SOL_SOCKET, SO_ACCEPTCONN, &on, &len) != 0) {
    return errno != EBADF && errno != ENOTSOCK;
  }
  return on != 0;
}

// The accept loop of one listener. No error ends it: a failed accept
// (EMFILE and the like, or an exception from the reactor) backs off from
// 5 ms up to 500 ms and tries again; the failure is logged at once, then
// at most once per kAcceptLogInterval with the count of those left
// unlogged. Only a socket that no longer listens ends it, reported to Wait.
template <class Acceptor, class OnAccept>
void AcceptLoop(std::shared_ptr<Shared> sh, std::shared_ptr<Acceptor> acc, std::string where, OnAccept on_accept) {
  using Socket = typename Acceptor::protocol_type::socket;
  asio::co_spawn(
      sh->Main(),
      [sh, acc, where, on_accept]() -> asio::awaitable<void> {
        constexpr std::chrono::milliseconds kFirst{5}, kMost{500};
        std::chrono::milliseconds backoff = kFirst;
        std::optional<base::Clock::time_point> logged;  // the last failure logged
        std::size_t unlogged = 0, failures = 0;
        for (;;) {
          error_code ec;
          std::string failure;
          std::optional<Socket> sock;
          try {
            if (sh->opts.accept_fault) {
              if (int e = sh->opts.accept_fault(); e != 0) ec = error_code(e, boost::system::system_category());
            }
            if (!ec) {
              sock.emplace(co_await AcceptOne(*acc, sh->Next(), ec));
            }
          } catch (const std::exception& e) {
            failure = e.what();
          }
          if (sh->closing.load()) co_return;
          if (!ec && failure.empty()) {
            try {
              on_accept(std::move(*sock));
            } catch (const std::exception& e) {
              // The connection's own trouble (reset before it was set up).
              base::Logf(sh->opts.log, "{}: accepted connection: {}", sh->opts.name, e.what());
            }
            if (failures > 0) {
              base::Logf(sh->opts.log, "{}: accepting again after {} failed accepts", sh->opts.name, failures);
            }
            backoff = kFirst;
            logged.reset();
            unlogged = failures = 0;
            continue;
          }
          if (failure.empty()) failure = ec.message();
          if (!Listening(*acc)) {
            base::Logf(sh->opts.log, "{}: {} stopped listening: {}", sh->opts.name, where, failure);
            sh->Fail(Errorf("{} stopped listening: {}", where, failure));
            co_return;
          }
          ++failures;
          const auto now = base::Clock::now();
          if (!logged || now - *logged >= kAcceptLogInterval) {
            if (unlogged > 0) {
              base::Logf(sh->opts.log, "{}: accept: {} ({} more failed accepts since the last report)", sh->opts.name,
                         failure, unlogged);
            } else {
              base::Logf(sh->opts.log, "{}: accept: {}", sh->opts.name, failure);
            }
            logged = now;
            unlogged = 0;
          } else {
            ++unlogged;
          }
          co_await Backoff(sh->Main(), backoff);
          backoff = std::min(backoff * 2, kMost);
        }
      },
      asio::detached);
}

Result<std::shared_ptr<tcp::acceptor>> BindTCP(asio::io_context& ioc, std::string_view address, uint16_t port) {
  error_code ec;
  auto addr = asio::ip::make_address(std::string(address), ec);
  if (ec) return Errorf("listen: bad address \"{}\"", address);
  auto acc = std::make_shared<tcp::acceptor>(ioc);
  tcp::endpoint ep(addr, port);
  OpenListener(*acc, ep.protocol(), ec);
  if (!ec) acc->set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("listen tcp {}:{}: {}", address, port, ec.message());
  return acc;
}

Peer TCPPeer(const tcp::socket& s) {
  Peer p;
  p.kind = Peer::Kind::kTCP;
  error_code ec;
  auto r = s.remote_endpoint(ec);
  if (!ec) {
    p.address = EndpointAddress(r);
    p.port = r.port();
  }
  auto l = s.local_endpoint(ec);
  if (!ec) {
    p.local_address = EndpointAddress(l);
    p.local_port = l.port();
  }
  return p;
}

// A listening TCP socket made elsewhere, taken over as an acceptor.
Result<std::shared_ptr<tcp::acceptor>> AdoptTCP(asio::io_context& ioc, int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Errorf("listen: descriptor {}: {}", fd, std::strerror(errno));
  }
  int type = 0, listening = 0;
  socklen_t tl = sizeof type, ll = sizeof listening;
  if ((ss.ss_family != AF_INET && ss.ss_family != AF_INET6) ||
      ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &tl) != 0 || type != SOCK_STREAM ||
      ::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &ll) != 0 || listening == 0) {
    return Errorf("listen: descriptor {} is not a listening TCP socket", fd);
  }
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl | O_NONBLOCK) != 0 || ::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) {
    return Errorf("listen: descriptor {}: {}", fd, std::strerror(errno));
  }
  auto acc = std::make_shared<tcp::acceptor>(ioc);
  error_code ec;
  acc->assign(ss.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
  if (ec) return Errorf("listen: descriptor {}: {}", fd, ec.message());
  return acc;
}

}  // namespace

Result<Bound> Server::ListenTCP(std::string_view address, uint16_t port) {
  auto acc = TRY(BindTCP(impl_->sh->Main(), address, port));
  return serveTCP(acc, std::string(address));
}

Result<Bound> Server::ListenTCPSocket(int fd) {
  auto acc = TRY(AdoptTCP(impl_->sh->Main(), fd));
  error_code ec;
  const auto ep = acc->local_endpoint(ec);
  if (ec) {
    // Not taken over after all: the caller keeps the descriptor.
    (void)acc->release(ec);
    return Errorf("listen: descriptor {}: {}", fd, ec.message());
  }
  return serveTCP(acc, EndpointAddress(ep));
}

Result<Bound> Server::serveTCP(const std::shared_ptr<void>& acceptor, const std::string& address) {
  auto sh = impl_->sh;
  auto acc = std::static_pointer_cast<tcp::acceptor>(acceptor);
  Bound b{address, acc->local_endpoint().port()};
  auto impl = impl_;
  {
    std::lock_guard l(impl->mu);
    // Stopped listening first: a child process started meanwhile holds a
    // copy of the socket until it runs its program, and that copy would
    // keep listening, and the address taken, after the close.
    impl->close_listeners.push_back([acc, sh] { asio::post(sh->Main(), [acc] {
      error_code ec;
      ::shutdown(acc->native_handle(), SHUT_RD);
      acc->close(ec);
    }); });
  }
  AcceptLoop(sh, acc, fmt::format("tcp {}:{}", address, b.port), [impl](tcp::socket sock) {
    sock.set_option(tcp::no_delay(true));
    Peer p = TCPPeer(sock);
    auto uid = impl->TCPUser(p);
    p.tcp_uid = uid;
    impl->Start(TcpStream(std::move(sock)), std::move(p), uid);
  });
  return b;
}

namespace {

std::shared_ptr<ssl::context> ServerTLSContext(bool acme_alpn) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 | ssl::context::no_sslv3 |
                   ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
  SSL_CTX_set_alpn_select_cb(ctx->native_handle(), acme_alpn ? SelectALPNWithACME : SelectALPN, nullptr);
  return ctx;
}

}  // namespace

Result<Bound> Server::ListenTLS(std::string_view address, uint16_t port, const TLSConfig& tls) {
  auto ctx = ServerTLSContext(false);
  error_code ec;
  ctx->use_certificate_chain_file(tls.cert_file, ec);
  if (ec) return Errorf("listen tls: certificate {}: {}", tls.cert_file, ec.message());
  ctx->use_private_key_file(tls.key_file, ssl::context::pem, ec);
  if (ec) return Errorf("listen tls: key {}: {}", tls.key_file, ec.message());
  auto acc = TRY(BindTCP(impl_->sh->Main(), address, port));
  return serveTLS(acc, std::string(address), std::move(ctx), nullptr);
}

Result<Bound> Server::ListenTLS(std::string_view address, uint16_t port, const TLSSelect& tls) {
  if (!tls.select) return Errorf("listen tls: no certificate selector");
  auto acc = TRY(BindTCP(impl_->sh->Main(), address, port));
  return serveTLS(acc, std::string(address), ServerTLSContext(tls.acme_alpn), std::make_shared<const TLSSelect>(tls));
}

Result<Bound> Server::ListenTLSSocket(int fd, const TLSSelect& tls) {
  if (!tls.select) return Errorf("listen tls: no certificate selector");
  auto acc = TRY(AdoptTCP(impl_->sh->Main(), fd));
  error_code ec;
  const auto ep = acc->local_endpoint(ec);
  if (ec) {
    (void)acc->release(ec);  // the caller keeps the descriptor
    return Errorf("listen: descriptor {}: {}", fd, ec.message());
  }
  return serveTLS(acc, EndpointAddress(ep), ServerTLSContext(tls.acme_alpn), std::make_shared<const TLSSelect>(tls));
}

Result<Bound> Server::serveTLS(const std::shared_ptr<void>& acceptor, const std::string& address,
                               std::shared_ptr<void> context, std::shared_ptr<const TLSSelect> per_hello) {
  auto sh = impl_->sh;
  auto ctx = std::static_pointer_cast<ssl::context>(context);
  auto acc = std::static_pointer_cast<tcp::acceptor>(acceptor);
  Bound b{address, acc->local_endpoint().port()};
  auto impl = impl_;
  {
    std::lock_guard l(sh->mu);
    sh->tls.push_back(ctx);
  }
  {
    std::lock_guard l(impl->mu);
    impl->close_listeners.push_back([acc, sh] { asio::post(sh->Main(), [acc] {
      error_code e;
      ::shutdown(acc->native_handle(), SHUT_RD);  // as for TCP
      acc->close(e);
    }); });
  }
  AcceptLoop(sh, acc, fmt::format("tls {}:{}", address, b.port), [impl, ctx = ctx.get(), per_hello](tcp::socket sock) {
    sock.set_option(tcp::no_delay(true));
    Peer p = TCPPeer(sock);
    p.tls = true;
    auto uid = impl->TCPUser(p);
    p.tcp_uid = uid;
    impl->Start(TlsStream(TcpStream(std::move(sock)), *ctx), std::move(p), uid, per_hello);
  });
  return b;
}

Result<Bound> Server::ListenUnix(const std::string& path, unsigned mode) {
  auto sh = impl_->sh;
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return Errorf("listen unix {}: exists and is not a socket", path);
    ::unlink(path.c_str());
  }
  auto acc = std::make_shared<unix_proto::acceptor>(sh->Main());
  error_code ec;
  unix_proto::endpoint ep(path);
  OpenListener(*acc, ep.protocol(), ec);
  if (!ec) acc->bind(ep, ec);
  if (!ec && ::chmod(path.c_str(), mode) != 0) ec = error_code(errno, boost::system::system_category());
  if (!ec) acc->listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("listen unix {}: {}", path, ec.message());
  auto impl = impl_;
  {
    std::lock_guard l(impl->mu);
    impl->close_listeners.push_back([acc, sh, path] {
      asio::post(sh->Main(), [acc] {
        error_code e;
        acc->close(e);
      });
      ::unlink(path.c_str());
    });
  }
  AcceptLoop(sh, acc, "unix " + path, [impl, path](unix_proto::socket sock) {
    Peer p;
    p.kind = Peer::Kind::kUnix;
    p.local_address = path;
    struct ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(sock.native_handle(), SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0) {
      p.uid = cred.uid;
      p.gid = cred.gid;
      p.pid = cred.pid;
    }
    auto uid = p.uid;
    impl->Start(UnixStream(std::move(sock)), std::move(p), uid);
  });
  return Bound{path, 0};
}

bool Server::Shutdown(base::Clock::time_point deadline) {
  auto impl = impl_;
  auto sh = impl->sh;
  std::vector<std::function<void()>> closers;
  {
    std::lock_guard l(impl->mu);
    if (impl->shut) return true;
    impl->shut = true;
    closers.swap(impl->close_listeners);
  }
  {
    std::lock_guard l(sh->mu);
    sh->closing.store(true);
    sh->failed_cv.notify_all();
  }
  for (auto& c : closers) c();
  sh->cancel.Cancel();
  auto each = [&](auto fn) {
    std::vector<std::shared_ptr<ConnBase>> live;
    {
      std::lock_guard l(sh->mu);
      for (auto& [k, w] : sh->conns) {
        if (auto c = w.lock()) live.push_back(std::move(c));
      }
    }
    for (auto& c : live) fn(c);
  };
  // Idle connections close now; busy ones after their response.
  each([](const std::shared_ptr<ConnBase>& c) { asio::post(c->Executor(), [c] { c->OnShutdown(); }); });
  bool clean = impl->pool->Shutdown(deadline);
  // Past the deadline (or all handlers done): close everything.
  each([](const std::shared_ptr<ConnBase>& c) { asio::post(c->Executor(), [c] { c->Abort(); }); });
  impl->work.clear();
  // The I/O threads end when the last connection's coroutine has; give them
  // a moment, then stop the context regardless.
  {
    std::mutex m;
    std::condition_variable cv;
    std::size_t ended = 0;
    std::vector<std::thread> joiners;
    auto grace = std::max(deadline, base::Clock::now()) + std::chrono::seconds(2);
    for (auto& t : impl->io) {
      joiners.emplace_back([&t, &m, &cv, &ended] {
        t.join();
        std::lock_guard l(m);
        ++ended;
        cv.notify_all();
      });
    }
    std::unique_lock l(m);
    if (!cv.wait_until(l, grace, [&] { return ended == impl->io.size(); })) {
      for (auto& ioc : sh->iocs) ioc->stop();
      clean = false;
      cv.wait(l, [&] { return ended == impl->io.size(); });
    }
    l.unlock();
    for (auto& j : joiners) j.join();
    impl->io.clear();
  }
  each([](const std::shared_ptr<ConnBase>& c) { c->MarkDead(); });
  // Run what was queued before the connections were marked dead (their
  // sockets are closed, so it ends at once); nothing is queued after.
  for (auto& ioc : sh->iocs) {
    ioc->restart();
    ioc->poll();
  }
  return clean;
}

}  // namespace orim::httpd
