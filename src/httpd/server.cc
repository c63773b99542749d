#include "httpd/server.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/latency.h"
#include "base/taskgroup.h"
#include "httpd/connection.h"
#include "httpd/listener.h"
#include "httpd/tls.h"

namespace orim::httpd {

using detail::ConnBase;
using detail::Shared;
namespace asio = boost::asio;

struct Server::Impl {
  std::shared_ptr<Shared> sh;
  std::shared_ptr<base::Pool> pool;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<detail::Listeners> listeners;
  std::mutex mu;
  bool shut = false;
  std::optional<base::TaskGroup> io;  // the I/O threads; last
};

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
  impl_->listeners.emplace(sh, impl_->pool.get());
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
  impl_->io.emplace(sh->opts.log);
  for (std::size_t i = 0; i < sh->opts.io_threads; ++i) {
    asio::io_context* ioc = sh->iocs[i].get();
    const bool started = impl_->io->Go(sh->opts.name + " io", [sh, ioc](const base::Context&) {
      // An I/O thread runs briefly on each wake-up (a read, a Kick of a
      // feed): with the shortest slice it need not wait out another
      // thread's on a busy machine (base/latency.h).
      (void)base::ShortSlice();
      for (;;) {
        try {
          ioc->run();
          return;
        } catch (const std::exception& e) {
          base::Logf(sh->opts.log, "{} io: unexpected exception: {}", sh->opts.name, e.what());
        }
      }
    });
    if (started) continue;
    // Refused a thread (logged): the contexts that have one serve; with
    // none the server has failed and says so to Wait.
    const std::size_t keep = std::max<std::size_t>(i, 1);
    while (impl_->work.size() > keep) impl_->work.pop_back();
    while (sh->iocs.size() > keep) sh->iocs.pop_back();
    if (i == 0) sh->Fail(Errorf("{}: cannot start an I/O thread", sh->opts.name));
    break;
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

Result<Bound> Server::ListenTCP(std::string_view address, uint16_t port) {
  return impl_->listeners->TCP(address, port);
}

Result<Bound> Server::ListenTCPSocket(int fd) { return impl_->listeners->TCPSocket(fd); }

Result<Bound> Server::ListenTLS(std::string_view address, uint16_t port, const TLSConfig& tls) {
  auto ctx = TRY(detail::ServerTLSContext(tls));
  return impl_->listeners->TLS(address, port, std::move(ctx), nullptr);
}

Result<Bound> Server::ListenTLS(std::string_view address, uint16_t port, const TLSSelect& tls) {
  if (!tls.select) return Errorf("listen tls: no certificate selector");
  return impl_->listeners->TLS(address, port, detail::ServerTLSContext(tls.acme_alpn),
                               std::make_shared<const TLSSelect>(tls));
}

Result<Bound> Server::ListenTLSSocket(int fd, const TLSSelect& tls) {
  if (!tls.select) return Errorf("listen tls: no certificate selector");
  return impl_->listeners->TLSSocket(fd, detail::ServerTLSContext(tls.acme_alpn),
                                     std::make_shared<const TLSSelect>(tls));
}

Result<Bound> Server::ListenUnix(const std::string& path, unsigned mode) { return impl_->listeners->Unix(path, mode); }

bool Server::Shutdown(base::Clock::time_point deadline) {
  auto impl = impl_;
  auto sh = impl->sh;
  {
    std::lock_guard l(impl->mu);
    if (impl->shut) return true;
    impl->shut = true;
  }
  {
    std::lock_guard l(sh->mu);
    sh->closing.store(true);
    sh->failed_cv.notify_all();
  }
  impl->listeners->Close();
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
  if (!impl->io->Wait(std::max(deadline, base::Clock::now()) + std::chrono::seconds(2))) {
    for (auto& ioc : sh->iocs) ioc->stop();
    clean = false;
  }
  impl->io->Join();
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
