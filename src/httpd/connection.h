// Internal to httpd: what every connection shares with the server (Shared),
// the part of a connection that handler threads talk to (ConnBase: posting
// to its I/O thread and waiting there for an operation), and the start of a
// connection's coroutine on an accepted socket (StartConnection; the
// connection itself lives in connection.cc).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/pool.h"
#include "base/wait.h"
#include "httpd/counting.h"
#include "httpd/server.h"

namespace orim::httpd::detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using unix_proto = asio::local::stream_protocol;
using TcpStream = beast::tcp_stream;
using UnixStream = beast::basic_stream<unix_proto, asio::any_io_executor, beast::unlimited_rate_policy>;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using boost::system::error_code;

struct ConnBase;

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
  std::unordered_map<void*, std::weak_ptr<ConnBase>> conns;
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

inline Error Closed(std::string_view what) { return Error(kErrClosed, std::string(what)); }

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
  const metrics::Held open{ConnectionsOpen(), ListenerCell(sh->opts.name)};

  virtual asio::any_io_executor Executor() = 0;
  // On the strand: close the socket now.
  virtual void Abort() = 0;
  // On the strand: the server is shutting down.
  virtual void OnShutdown() = 0;

  // After the I/O threads ended: nothing runs on the connection any more.
  virtual void MarkDead() {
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
};

template <class Stream>
auto& Lowest(Stream& s) {
  return beast::get_lowest_layer(s);
}

inline void CloseSocket(TcpStream& s) {
  error_code ec;
  s.socket().shutdown(tcp::socket::shutdown_both, ec);
  s.socket().close(ec);
}
inline void CloseSocket(UnixStream& s) {
  error_code ec;
  s.socket().shutdown(unix_proto::socket::shutdown_both, ec);
  s.socket().close(ec);
}
inline void CloseSocket(TlsStream& s) { CloseSocket(s.next_layer()); }

// Starts the connection of an accepted socket (admitted: see listener.cc)
// on its executor: its requests run handlers on pool, and counted is the
// user it counts against in Shared::per_uid. tls_cfg: a TLS listener's
// per-hello certificate choice.
void StartConnection(const std::shared_ptr<Shared>& sh, base::Pool* pool, TcpStream stream, Peer peer,
                     std::optional<uint32_t> counted);
void StartConnection(const std::shared_ptr<Shared>& sh, base::Pool* pool, UnixStream stream, Peer peer,
                     std::optional<uint32_t> counted);
void StartConnection(const std::shared_ptr<Shared>& sh, base::Pool* pool, TlsStream stream, Peer peer,
                     std::optional<uint32_t> counted, std::shared_ptr<const TLSSelect> tls_cfg);

}  // namespace orim::httpd::detail
