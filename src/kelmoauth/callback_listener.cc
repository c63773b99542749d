// The sign-in callback served by the program's HTTP server: one route,
// /callback, on a loopback address, one I/O thread and a small handler pool.
#include "kelmoauth/callback_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

#include "base/wait.h"
#include "httpd/server.h"

namespace orim::kelmoauth {

namespace {

constexpr auto kHeaderTimeout = std::chrono::seconds(10);
// How long Serve lets handlers still running at Close finish: past the
// redemption's own 45 s budget, so a sign-in being redeemed still answers.
constexpr auto kCloseGrace = std::chrono::seconds(60);

}  // namespace

// What the route and the listener share: the handler Serve was given and
// the listener's context, which Close cancels.
struct CallbackListener::Shared {
  base::Context ctx;
  base::Canceller cancel;
  std::mutex mu;
  std::condition_variable_any cv;
  CallbackHandler handler;  // set by Serve

  Shared() {
    auto [c, k] = base::Context::Background().WithCancel();
    ctx = c;
    cancel = k;
  }
};

namespace {

using Shared = CallbackListener::Shared;

void ServeCallback(Shared& sh, httpd::Request& r, httpd::ResponseWriter& w) {
  // Only GET: a HEAD must not spend a sign-in answer on a reply nobody reads.
  if (r.method != "GET") {
    w.Header().Set("Allow", "GET");
    (void)httpd::ReplyStatus(w, 405);
    return;
  }
  CallbackHandler handler;
  {
    // A browser may be quicker than the thread that calls Serve.
    std::unique_lock l(sh.mu);
    if (!base::Wait(sh.cv, l, sh.ctx, [&] { return static_cast<bool>(sh.handler); })) {
      l.unlock();
      (void)httpd::ReplyStatus(w, 503);
      return;
    }
    handler = sh.handler;
  }
  CallbackRequest req;
  req.Method = r.method;
  req.Path = r.path;
  req.Query = ParseQuery(r.query);
  req.Ctx = sh.ctx;
  CallbackReply reply = handler(req);
  for (const auto& [k, v] : reply.Headers) w.Header().Add(k, v);
  (void)w.Reply(reply.Status, reply.Body);
}

// The host of a "host:port" (IPv6 in brackets) when it is a loopback
// address, and the port.
Result<std::pair<std::string, uint16_t>> LoopbackAddress(std::string_view address) {
  const size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) return Errorf("listen tcp {}: missing port", address);
  std::string host(address.substr(0, colon));
  const std::string_view digits = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  bool loopback = false;
  in_addr v4{};
  in6_addr v6{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    loopback = (ntohl(v4.s_addr) >> 24) == 127;
  } else if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    loopback = IN6_IS_ADDR_LOOPBACK(&v6);
  }
  if (!loopback) return Errorf("listen tcp {}: only a loopback address is served", address);
  if (digits.empty()) return Errorf("listen tcp {}: bad port", address);
  unsigned port = 0;
  for (char ch : digits) {
    if (ch < '0' || ch > '9') return Errorf("listen tcp {}: bad port", address);
    port = port * 10 + static_cast<unsigned>(ch - '0');
    if (port > 65535) return Errorf("listen tcp {}: bad port", address);
  }
  return std::pair{host, static_cast<uint16_t>(port)};
}

}  // namespace

CallbackListener::CallbackListener(std::shared_ptr<Shared> sh, std::unique_ptr<httpd::Server> srv, int port)
    : sh_(std::move(sh)), srv_(std::move(srv)), port_(port) {}

CallbackListener::~CallbackListener() {
  Close();
  srv_->Shutdown(base::Clock::now());
}

void CallbackListener::Serve(CallbackHandler handler) {
  {
    std::unique_lock l(sh_->mu);
    sh_->handler = std::move(handler);
    sh_->cv.notify_all();
    base::Wait(sh_->cv, l, sh_->ctx, [] { return false; });
  }
  srv_->Shutdown(base::Clock::now() + kCloseGrace);
}

// Only cancels: the thread in Serve does the waiting part of shutting the
// server down.
void CallbackListener::Close() { sh_->cancel.Cancel(); }

Result<std::shared_ptr<CallbackListener>> ListenLoopback(std::string_view network, std::string_view address) {
  if (network != "tcp") return Errorf("listen {}: unknown network", network);
  auto [host, port] = TRY(LoopbackAddress(address));
  auto sh = std::make_shared<Shared>();
  httpd::Router router;
  TRY(router.Handle("/callback", [sh](httpd::Request& r, httpd::ResponseWriter& w) { ServeCallback(*sh, r, w); }));
  httpd::ServerOptions opts;
  opts.name = "kelmo sign-in callback";
  opts.io_threads = 1;
  opts.pool = {.name = "kelmo sign-in callback", .core = 1, .max = 8, .queue = 16,
               .idle = std::chrono::seconds(30), .log = {}, .on_shrunk = {}};
  opts.header_timeout = kHeaderTimeout;
  opts.max_connections = 64;
  auto srv = std::make_unique<httpd::Server>(std::move(router), std::move(opts));
  auto bound = srv->ListenTCP(host, port);
  if (!bound) {
    sh->cancel.Cancel();
    return Errorf("listen tcp {}: {}", address, bound.error().What());
  }
  return std::make_shared<CallbackListener>(sh, std::move(srv), bound->port);
}

}  // namespace orim::kelmoauth
