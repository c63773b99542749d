#include "daemon/options.h"

#include <algorithm>

#include <boost/url/parse.hpp>

namespace orim::daemon {
namespace {

template <class D>
std::chrono::nanoseconds OrDefault(std::chrono::nanoseconds v, D def) {
  return v > std::chrono::nanoseconds::zero() ? v : std::chrono::duration_cast<std::chrono::nanoseconds>(def);
}

// The host part of a base URL, or the whole text when it does not parse or
// has none.
std::string WhereOf(const std::string& base_url) {
  auto u = boost::urls::parse_uri(base_url);
  if (!u) return base_url;
  std::string host = u->host_address();
  return host.empty() ? base_url : host;
}

}  // namespace

Options Options::defaults() const {
  Options o = *this;
  if (!o.Logf) o.Logf = [](std::string_view line) { base::StderrLine(line); };
  if (!o.Components) o.Components = DefaultComponents();
  o.ComponentShutdown = OrDefault(o.ComponentShutdown, std::chrono::seconds(15));
  o.ShutdownRuns = OrDefault(o.ShutdownRuns, std::chrono::seconds(30));
  o.ShutdownHTTP = OrDefault(o.ShutdownHTTP, std::chrono::seconds(10));
  return o;
}

std::chrono::nanoseconds Options::ShutdownBudget() const {
  const Options o = defaults();
  int64_t with_shutdown = 0;
  for (const auto& c : *o.Components) {
    if (c.Shutdown) ++with_shutdown;
  }
  return std::max(o.ShutdownRuns, o.ShutdownHTTP) + o.ComponentShutdown * with_shutdown +
         std::chrono::seconds(5);
}

size_t logFunc::Write(std::string_view bytes) const {
  if (f_) f_(bytes);
  return bytes.size();
}

Result<json::Value> CachedDoctor::operator()(const base::Context& ctx, bool fresh) {
  std::lock_guard lock(mu_);
  const auto now = clocks_->Mono();
  if (!fresh && last_ && now - at_ < std::chrono::seconds(60)) return *last_;
  if (!RunAll) return json::Value(json::List{});
  auto got = RunAll(ctx);
  if (!got) return got.error();
  last_ = *got;
  at_ = now;
  return *last_;
}

PeerBridges peerBridges(const base::Context& ctx, const std::vector<std::string>& peers, const std::string& self_id,
                        const std::function<Result<void>(const base::Context&, const std::string&, Probe&)>& probe) {
  PeerBridges out;
  std::vector<std::string> failures;
  for (const auto& base_url : peers) {
    Probe p;
    auto r = probe ? probe(ctx, base_url, p) : ProbeHealth(ctx, base_url, p);
    if (!r) {
      if (isUnreachable(r.error())) continue;
      failures.push_back(fmt::format("{}: {}", base_url, r.error().What()));
      continue;
    }
    if (p.Instance == self_id) continue;
    const std::string where = WhereOf(base_url);
    for (const auto& b : p.Bots) out.Bots.push_back({b.Name, b.TokenFingerprint, where});
  }
  if (!failures.empty()) {
    std::string joined;
    for (size_t i = 0; i < failures.size(); ++i) {
      if (i > 0) joined += '\n';
      joined += failures[i];
    }
    out.Err = Error(joined);
  }
  return out;
}

}  // namespace orim::daemon
