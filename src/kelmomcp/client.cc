// The relay's HTTP client: outbound with the proxy chosen per request and
// a time limit on the answer's headers of its own.
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "base/strings.h"
#include "base/wait.h"
#include "kelmomcp/kelmomcp.h"

namespace orim::kelmomcp {
namespace {

// Clients kept for proxies in use; a changed proxy setting makes a new one
// and the oldest goes.
constexpr std::size_t kMaxClients = 4;

}  // namespace

std::shared_ptr<Client> NewClient(netproxy::ProxyFunc proxy) {
  auto c = std::make_shared<Client>();
  c->Proxy = std::move(proxy);
  return c;
}

std::shared_ptr<Client::Waiting> Client::Watch(base::Canceller cancel, base::Clock::time_point deadline) {
  auto w = std::make_shared<Waiting>();
  w->cancel = std::move(cancel);
  std::lock_guard lock(mu_);
  if (!watching_) {
    watching_ = watcher_.Go("kelmo mcp header timer", [this](const base::Context& ctx) { WatchLoop(ctx); });
  }
  waiting_.emplace(deadline, w);
  cv_.notify_all();
  return w;
}

bool Client::Unwatch(const std::shared_ptr<Waiting>& w) {
  std::lock_guard lock(mu_);
  for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
    if (it->second == w) {
      waiting_.erase(it);
      break;
    }
  }
  return w->late;
}

void Client::WatchLoop(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  while (!ctx.Done()) {
    const auto now = base::Clock::now();
    while (!waiting_.empty() && waiting_.begin()->first <= now) {
      auto w = waiting_.begin()->second;
      waiting_.erase(waiting_.begin());
      w->late = true;
      w->cancel();
    }
    if (waiting_.empty()) {
      (void)base::Wait(cv_, lock, ctx, [&] { return !waiting_.empty(); });
    } else {
      const auto next = waiting_.begin()->first;
      (void)base::Wait(cv_, lock, ctx, [&] { return waiting_.empty() || waiting_.begin()->first < next; }, next);
    }
  }
}

Result<outbound::Client> Client::ClientFor(const std::string& proxy) {
  std::lock_guard lock(mu_);
  for (const auto& [p, c] : clients_) {
    if (p == proxy) return c;
  }
  outbound::Options opts;
  // The proxy function already chose for this request: the proxy applies to
  // every request of this client, nothing is bypassed.
  opts.Proxy = proxy;
  opts.NoProxy = "";
  // The whole exchange, body included, is bounded by Timeout; the relay
  // counts the bytes it passes on itself (the cap here only has to be out
  // of reach; outbound adds one to it).
  opts.Timeout = Timeout;
  opts.MaxResponse = int64_t{1} << 62;
  opts.FollowRedirects = false;
  opts.TLS = TLS;
  outbound::Client c = outbound::New(std::move(opts));
  if (clients_.size() >= kMaxClients) clients_.erase(clients_.begin());
  clients_.emplace_back(proxy, c);
  return c;
}

Result<outbound::Response> Client::Do(const base::Context& ctx0, outbound::Request req) {
  auto [ctx, cancel_total] = ctx0.WithTimeout(Timeout);
  auto target = boost::urls::parse_uri(req.URL);
  if (!target) return Errorf("parse {}: {}", base::Quote(req.URL), target.error().message());
  std::string proxy_text;
  if (Proxy) {
    auto p = Proxy(ctx, *target);
    if (!p) return p.error();
    if (*p) proxy_text = std::string((*p)->buffer());
  }
  outbound::Client client = TRY(ClientFor(proxy_text));

  // The answer's headers must come within HeaderTimeout; the body may then
  // stream until Timeout. The watcher cancels the request when its headers
  // are late.
  auto [hctx, cancel_headers] = ctx.WithCancel();
  auto waiting = Watch(cancel_headers, base::Clock::now() + HeaderTimeout);
  auto resp = client.Do(hctx, std::move(req));
  if (Unwatch(waiting)) {
    if (resp) resp->Body.Close();
    return Error(kErrDeadlineExceeded,
                 fmt::format("no answer headers within {} s",
                             std::chrono::ceil<std::chrono::seconds>(HeaderTimeout).count()));
  }
  return resp;
}

}  // namespace orim::kelmomcp
