#include "httpd/websocket.h"

#include <atomic>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace orim::httpd::detail {

namespace http = beast::http;
namespace websocket = beast::websocket;

namespace {

// Waits (on a handler thread) until c's pongs pass `seen`.
Result<void> WaitPong(const std::shared_ptr<ConnBase>& c, const base::Context& ctx, uint64_t seen) {
  std::unique_lock l(c->mu);
  if (base::Wait(c->cv, l, ctx, [&] { return c->pongs > seen || c->dead; })) {
    if (c->pongs > seen) return Ok();
    return Closed("connection closed");
  }
  l.unlock();
  c->Post([c] { c->Abort(); });
  auto err = ctx.Err();
  if (!err) return err.error();
  return Closed("connection closed");
}

// The feed of an upgraded connection (WebSocket::StartFeed). Only `armed`
// is touched off the connection's I/O thread.
template <class Stream>
struct ConnFeed final : WSFeed, std::enable_shared_from_this<ConnFeed<Stream>> {
  std::weak_ptr<ConnBase> conn;
  WSStream<Stream>* ws = nullptr;  // the connection's, alive while it is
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
  static asio::awaitable<void> Drain(std::shared_ptr<ConnFeed> self, std::shared_ptr<ConnBase> c) {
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
      self->ws->text(true);
      for (const WSText& m : batch) {
        co_await self->ws->async_write(asio::buffer(m.text.data(), m.text.size()),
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
  ConnWebSocket(std::shared_ptr<ConnBase> c, WSStream<Stream>* ws)
      : c_(std::move(c)), ws_(ws), client_(WebSocketsOpen(), ListenerCell(c_->sh->opts.name)) {}
  ~ConnWebSocket() override {
    {
      std::lock_guard l(send_mu_);
      if (feed_) feed_->Detach();
    }
    Drop();
  }

  Result<WSMessage> Recv(const base::Context& ctx) override {
    std::lock_guard l(recv_mu_);
    auto* ws = ws_;
    return c_->template Call<WSMessage>(ctx, [ws]() -> asio::awaitable<Result<WSMessage>> {
      error_code ec;
      beast::flat_buffer b;
      co_await ws->async_read(b, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) {
        if (ec == websocket::error::closed) {
          co_return Error(kErrClosed, "websocket closed").WithDetail(static_cast<int>(ws->reason().code));
        }
        co_return Error(kErrClosed, "websocket: " + ec.message());
      }
      WSMessage m;
      m.text = ws->got_text();
      m.data = beast::buffers_to_string(b.data());
      co_return m;
    });
  }

  Result<void> Send(const base::Context& ctx, std::string_view data, bool text) override {
    std::lock_guard l(send_mu_);
    if (feed_) return FeedRuns();
    auto* ws = ws_;
    return c_->template Call<void>(ctx, [ws, data, text]() -> asio::awaitable<Result<void>> {
      error_code ec;
      ws->text(text);
      co_await ws->async_write(asio::buffer(data.data(), data.size()), asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return Error(kErrClosed, "websocket: " + ec.message());
      co_return Ok();
    });
  }

  Result<void> SendTexts(const base::Context& ctx, std::span<const std::string_view> texts) override {
    std::lock_guard l(send_mu_);
    if (feed_) return FeedRuns();
    auto* ws = ws_;
    return c_->template Call<void>(ctx, [ws, texts]() -> asio::awaitable<Result<void>> {
      error_code ec;
      ws->text(true);
      for (std::string_view t : texts) {
        co_await ws->async_write(asio::buffer(t.data(), t.size()), asio::redirect_error(asio::use_awaitable, ec));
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
    f->ws = ws_;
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
    uint64_t seen;
    {
      std::lock_guard g(c_->mu);
      seen = c_->pongs;
    }
    auto* ws = ws_;
    TRY(c_->template Call<void>(ctx, [ws]() -> asio::awaitable<Result<void>> {
      error_code ec;
      co_await ws->async_ping({}, asio::redirect_error(asio::use_awaitable, ec));
      if (ec) co_return Error(kErrClosed, "websocket: " + ec.message());
      co_return Ok();
    }));
    return WaitPong(c_, ctx, seen);
  }

  Result<void> Close(const base::Context& ctx, int code, std::string_view reason) override {
    std::lock_guard l(ping_mu_);
    auto* ws = ws_;
    std::string why(reason);
    return c_->template Call<void>(ctx, [ws, code, why]() -> asio::awaitable<Result<void>> {
      error_code ec;
      co_await ws->async_close(websocket::close_reason(static_cast<websocket::close_code>(code), why),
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

  std::shared_ptr<ConnBase> c_;
  WSStream<Stream>* ws_;  // owned by the connection c_ keeps alive
  const metrics::Held client_;
  std::mutex recv_mu_, send_mu_, ping_mu_;
  std::shared_ptr<ConnFeed<Stream>> feed_;  // under send_mu_
};

}  // namespace

template <class Stream>
std::unique_ptr<WSStream<Stream>> NewWSStream(Stream& s, const UpgradeOptions& opts,
                                              std::chrono::milliseconds handshake_timeout, ConnBase& conn) {
  auto ws = std::make_unique<WSStream<Stream>>(s);
  ws->read_message_max(opts.max_message);
  websocket::stream_base::timeout to;
  to.handshake_timeout = handshake_timeout;
  to.idle_timeout = websocket::stream_base::none();
  to.keep_alive_pings = false;
  ws->set_option(to);
  ws->set_option(websocket::stream_base::decorator([h = opts.headers](websocket::response_type& r) {
    for (const auto& [k, v] : h.All()) r.set(k, v);
  }));
  // The websocket lives inside its connection: a plain pointer, so that the
  // callback does not keep its own connection alive.
  ConnBase* self = &conn;
  ws->control_callback([self](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) {
      std::lock_guard l(self->mu);
      ++self->pongs;
      self->cv.notify_all();
    }
  });
  return ws;
}

template <class Stream>
asio::awaitable<Result<void>> AcceptWS(WSStream<Stream>& ws, const http::request<http::buffer_body>& req) {
  error_code ec;
  co_await ws.async_accept(req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return Closed("websocket handshake: " + ec.message());
  co_return Ok();
}

template <class Stream>
std::unique_ptr<WebSocket> NewWebSocket(std::shared_ptr<ConnBase> conn, WSStream<Stream>* ws) {
  return std::make_unique<ConnWebSocket<Stream>>(std::move(conn), ws);
}

ORIM_HTTPD_WS_FOR(TcpStream, )
ORIM_HTTPD_WS_FOR(UnixStream, )
ORIM_HTTPD_WS_FOR(TlsStream, )

}  // namespace orim::httpd::detail
