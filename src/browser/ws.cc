// The client WebSocket of the DevTools connections, on Boost.Beast.
//
// Each connection has an io_context of its own, run by one thread, so every
// operation on the stream runs on that thread and needs no further strand.
// Callers block on a small shared state until their operation finished or
// their context ended. Writes go through a queue that is written one message
// at a time, so messages from several threads never interleave.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "base/taskgroup.h"
#include "base/thread.h"
#include "base/wait.h"
#include "browser/browser.h"

namespace orim::browser {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// The result of one operation, handed from the I/O thread to the caller.
struct OpState {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
  std::atomic<bool> ready{false};  // done, readable without the lock
  bool cancelled = false;  // a queued write whose caller gave up
  beast::error_code ec;
  std::string data;  // a read's message, a write's text

  void Finish(beast::error_code e) {
    {
      std::lock_guard lock(mu);
      done = true;
      ec = e;
    }
    ready.store(true, std::memory_order_release);
    cv.notify_all();
  }
};

// Waits for an operation; false when ctx ended first.
// An answer on loopback often comes within microseconds: look a few times
// before going to sleep, as a sleep and its wake-up cost more than that.
bool Await(OpState& op, const base::Context& ctx) {
  for (int i = 0; i < 2000; ++i) {
    if (op.ready.load(std::memory_order_acquire)) {
      std::lock_guard lock(op.mu);
      return true;
    }
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  std::unique_lock lock(op.mu);
  return base::Wait(op.cv, lock, ctx, [&] { return op.done; });
}

Error CtxError(const base::Context& ctx) {
  auto r = ctx.Err();
  if (!r) return r.error();
  return Error(kErrDeadlineExceeded, "context deadline exceeded");
}

template <class Stream>
class ConnImpl : public Conn, public std::enable_shared_from_this<ConnImpl<Stream>> {
 public:
  template <class... Args>
  explicit ConnImpl(Args&&... args) : ws_(std::forward<Args>(args)...) {}

  ~ConnImpl() override { Close(); }

  asio::io_context& io() { return *io_; }
  Stream& ws() { return ws_; }

  void Start(std::shared_ptr<asio::io_context> io) {
    io_ = std::move(io);
    work_.emplace(asio::make_work_guard(*io_));
    // The thread holds the context alone: when the connection goes from
    // one of its own handlers, it runs out what is left and ends.
    if (!threads_.Go("devtools websocket", [io = io_](const base::Context&) { io->run(); })) {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
  }

  Result<std::string> Read(const base::Context& ctx) override {
    std::shared_ptr<OpState> op;
    {
      std::lock_guard lock(mu_);
      if (closed_) return MakeDown("websocket: use of closed connection");
      if (!read_) {
        read_ = std::make_shared<OpState>();
        auto self = this->shared_from_this();
        asio::post(*io_, [self, op = read_] { self->StartRead(op); });
      }
      op = read_;
    }
    if (!Await(*op, ctx)) return CtxError(ctx);
    {
      std::lock_guard lock(mu_);
      if (read_ == op) read_.reset();
    }
    if (op->ec) return Error(op->ec.message());
    return std::move(op->data);
  }

  Result<void> Write(const base::Context& ctx, std::string_view text) override {
    auto op = std::make_shared<OpState>();
    op->data.assign(text);
    {
      // Posted under the lock: Close cannot slip in between the check and
      // the post, so everything posted runs before the I/O thread ends.
      std::lock_guard lock(mu_);
      if (closed_) return MakeDown("websocket: use of closed connection");
      auto self = this->shared_from_this();
      asio::post(*io_, [self, op] {
        self->queue_.push_back(op);
        if (self->queue_.size() == 1) self->WriteNext();
      });
    }
    if (!Await(*op, ctx)) {
      std::lock_guard lock(op->mu);
      op->cancelled = true;
      return CtxError(ctx);
    }
    if (op->ec) return Error(op->ec.message());
    return Ok();
  }

  void Close() override {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    if (!io_) return;
    auto shut = [this] {
      beast::error_code ec;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(ws_).socket().close(ec);
    };
    // On the I/O thread (the connection going from one of its handlers)
    // the socket closes now: a posted close would run after it is gone.
    if (io_->get_executor().running_in_this_thread()) {
      shut();
    } else {
      asio::post(*io_, shut);
    }
    work_.reset();
    // From the I/O thread itself (the last reference went in one of its
    // handlers) this joins nothing: the group lets that thread end.
    threads_.Join();
  }

 private:
  void StartRead(std::shared_ptr<OpState> op) {
    auto self = this->shared_from_this();
    buf_.clear();
    ws_.async_read(buf_, [self, op](beast::error_code ec, size_t) {
      if (!ec) op->data = beast::buffers_to_string(self->buf_.data());
      self->buf_.clear();
      op->Finish(ec);
    });
  }

  void WriteNext() {
    while (!queue_.empty()) {
      auto op = queue_.front();
      bool skip;
      {
        std::lock_guard lock(op->mu);
        skip = op->cancelled;
      }
      if (!skip) break;
      queue_.pop_front();
    }
    if (queue_.empty()) return;
    auto op = queue_.front();
    auto self = this->shared_from_this();
    ws_.text(true);
    ws_.async_write(asio::buffer(op->data), [self, op](beast::error_code ec, size_t) {
      op->Finish(ec);
      self->queue_.pop_front();
      if (ec) {
        // A failed write leaves the stream unusable: fail what is queued.
        for (auto& rest : self->queue_) rest->Finish(ec);
        self->queue_.clear();
        return;
      }
      self->WriteNext();
    });
  }

  std::shared_ptr<asio::io_context> io_;
  Stream ws_;
  beast::flat_buffer buf_;
  std::deque<std::shared_ptr<OpState>> queue_;  // I/O thread only
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::mutex mu_;
  std::shared_ptr<OpState> read_;  // the unfinished read, if any
  bool closed_ = false;
  base::TaskGroup threads_;  // the I/O thread; last
};

// What callers hold: closing it (or dropping the last copy) ends the
// connection, whatever operations are still pending on the I/O thread.
class Handle : public Conn {
 public:
  explicit Handle(std::shared_ptr<Conn> impl) : impl_(std::move(impl)) {}
  ~Handle() override { impl_->Close(); }
  Result<std::string> Read(const base::Context& ctx) override { return impl_->Read(ctx); }
  Result<void> Write(const base::Context& ctx, std::string_view text) override { return impl_->Write(ctx, text); }
  void Close() override { impl_->Close(); }

 private:
  std::shared_ptr<Conn> impl_;
};

using PlainWS = websocket::stream<beast::tcp_stream>;
using TLSWS = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

struct Target {
  bool tls = false;
  std::string host, port, path;
};

Result<Target> ParseWSURL(const std::string& url) {
  auto u = boost::urls::parse_uri(url);
  if (!u) return MakeDown(fmt::format("malformed ws or wss URL: {}", url));
  Target t;
  const std::string scheme = u->scheme();
  if (scheme == "wss") {
    t.tls = true;
  } else if (scheme != "ws") {
    return MakeDown(fmt::format("bad scheme {} in {}", scheme, url));
  }
  t.host = u->encoded_host();
  if (!t.host.empty() && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  if (t.host.empty()) return MakeDown(fmt::format("malformed ws or wss URL: {}", url));
  t.port = u->has_port() ? std::string(u->port()) : (t.tls ? "443" : "80");
  t.path = u->encoded_path();
  if (t.path.empty()) t.path = "/";
  if (u->has_query()) t.path += "?" + std::string(u->encoded_query());
  return t;
}

std::string HostHeader(const Target& t) {
  std::string h = t.host.find(':') != std::string::npos ? "[" + t.host + "]" : t.host;
  return h + ":" + t.port;
}

asio::ssl::context& TLSContext() {
  static asio::ssl::context* ctx = [] {
    auto* c = new asio::ssl::context(asio::ssl::context::tls_client);
    c->set_default_verify_paths();
    c->set_verify_mode(asio::ssl::verify_peer);
    return c;
  }();
  return *ctx;
}

// Handshake runs the dial steps on the connection's I/O thread.
template <class Stream>
void Handshake(std::shared_ptr<ConnImpl<Stream>> c, Target t, std::shared_ptr<OpState> op,
               std::shared_ptr<tcp::resolver> resolver) {
  resolver->async_resolve(t.host, t.port, [c, t, op, resolver](beast::error_code ec, tcp::resolver::results_type rs) {
    if (ec) return op->Finish(ec);
    beast::get_lowest_layer(c->ws()).async_connect(rs, [c, t, op](beast::error_code ec, const tcp::endpoint&) {
      if (ec) return op->Finish(ec);
      beast::get_lowest_layer(c->ws()).socket().set_option(tcp::no_delay(true), ec);
      auto upgrade = [c, t, op] {
        c->ws().set_option(websocket::stream_base::decorator([](websocket::request_type& req) {
          req.set(beast::http::field::user_agent, "orim-agent");
        }));
        c->ws().async_handshake(HostHeader(t), t.path, [op](beast::error_code ec) { op->Finish(ec); });
      };
      if constexpr (std::is_same_v<Stream, TLSWS>) {
        auto& ssl = c->ws().next_layer();
        if (!SSL_set_tlsext_host_name(ssl.native_handle(), t.host.c_str())) {
          return op->Finish(beast::error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
        }
        ssl.set_verify_callback(asio::ssl::host_name_verification(t.host));
        ssl.async_handshake(asio::ssl::stream_base::client, [op, upgrade](beast::error_code ec) {
          if (ec) return op->Finish(ec);
          upgrade();
        });
      } else {
        upgrade();
      }
    });
  });
}

template <class Stream>
Result<std::shared_ptr<Conn>> DialWith(const base::Context& ctx, const std::string& url, const Target& t,
                                       std::shared_ptr<ConnImpl<Stream>> c, std::shared_ptr<asio::io_context> io) {
  c->ws().read_message_max(kMaxMessage);
  c->ws().auto_fragment(false);
  c->Start(io);
  auto [dctx, cancel] = ctx.WithTimeout(Times().Dial);
  auto op = std::make_shared<OpState>();
  auto resolver = std::make_shared<tcp::resolver>(*io);
  asio::post(*io, [c, t, op, resolver] { Handshake(c, t, op, resolver); });
  const bool done = Await(*op, dctx);
  cancel();
  if (!done) {
    c->Close();
    const Error e = CtxError(dctx);
    return MakeDown(fmt::format("dial {}: {}", url, e.What()));
  }
  if (op->ec) {
    c->Close();
    return MakeDown(fmt::format("dial {}: {}", url, op->ec.message()));
  }
  return std::shared_ptr<Conn>(std::make_shared<Handle>(c));
}

}  // namespace

Result<std::shared_ptr<Conn>> dial(const base::Context& ctx, const std::string& url) {
  Target t = TRY(ParseWSURL(url));
  auto io = std::make_shared<asio::io_context>(1);
  if (t.tls) {
    auto c = std::make_shared<ConnImpl<TLSWS>>(*io, TLSContext());
    return DialWith(ctx, url, t, c, io);
  }
  auto c = std::make_shared<ConnImpl<PlainWS>>(*io);
  return DialWith(ctx, url, t, c, io);
}

}  // namespace orim::browser
