// The relay between a run and the maker's hosted MCP service ("Orim MCP").
//
// A run reaches the hosted service through the local MCP server's path
// /mcp/kelmo: the MCP server's guard mounts Relay::Handler() there. The
// relay checks the run's task secret, forwards the request to the pinned
// hosted-MCP URL with the account's MCP access token as bearer credential
// (the run never sees that token), and streams the answer back chunk by
// chunk. When the service cannot be used it answers the request's JSON-RPC
// ids with errors of code -32001 whose message tells the agent what to do,
// and it remembers the last outcome for the settings page (Status).
//
// The relay does not speak MCP beyond reading the ids of a request it has
// to refuse.
#pragma once

#include <array>
#include <condition_variable>
#include <thread>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/taskgroup.h"
#include "config/config.h"
#include "httpd/request.h"
#include "httpd/router.h"
#include "httpd/writer.h"
#include "json/json.h"
#include "netproxy/netproxy.h"
#include "outbound/outbound.h"
#include "registry/registry.h"

namespace orim::kelmomcp {

// The resource check's error: the URL is not the pinned hosted-MCP URL.
inline constexpr ErrorKind kErrResource{"kelmo mcp: the resource must be the pinned Orim MCP resource"};

// The setting that turns the service on.
inline constexpr std::string_view kEnabledKey = "tools.kelmo_mcp.enabled";

// The remembered outcome of the hosted service for one account key.
inline constexpr std::string_view kUnknown = "unknown";
inline constexpr std::string_view kOK = "ok";
inline constexpr std::string_view kSigninRejected = "signin_rejected";

// Resource gives the hosted-MCP URL pinned by the build. A configured
// kelmo_mcp_url that differs from it (trailing "/" dropped, letter case
// ignored) fails with the resource error naming the pinned URL.
Result<std::string> Resource(const config::Config* cfg);
// CheckResource: an https URL without user information, query or fragment,
// with a host, equal to the pinned one (trailing "/" dropped, case ignored).
Result<void> CheckResource(std::string_view url);
// Enabled reads tools.kelmo_mcp.enabled; false without a registry, when the
// read fails, or when the value is not a bool.
bool Enabled(const base::Context& ctx, const registry::Registry* reg);
// The same judgement over the result of a Values read.
bool EnabledFrom(const Result<json::Obj>& values);

// KeySource gives the account's current MCP access token, nullopt when
// there is none. Called on every request, from any number of threads at once.
class KeySource {
 public:
  virtual ~KeySource() = default;
  virtual std::optional<std::string> Key(const base::Context& ctx) = 0;
};

// KeyFunc is a plain function as a key source (the daemon wraps the
// runner's KelmoKey in one).
class KeyFunc : public KeySource {
 public:
  using Fn = std::function<std::optional<std::string>(const base::Context& ctx)>;
  explicit KeyFunc(Fn fn) : fn_(std::move(fn)) {}
  std::optional<std::string> Key(const base::Context& ctx) override { return fn_ ? fn_(ctx) : std::nullopt; }

 private:
  Fn fn_;
};

// Client is the relay's HTTP client: outbound (libcurl) with the proxy
// chosen for every request by the proxy function, connect 10 s, TLS 1.2 or
// newer, answer headers within 120 s, the whole exchange within 30
// minutes, redirects never followed, no decompression. Shared by all
// requests; safe for concurrent use.
class Client {
 public:
  netproxy::ProxyFunc Proxy;               // none: direct
  std::optional<outbound::TLSConfig> TLS;  // trusted certificates; none: the system's
  std::chrono::nanoseconds HeaderTimeout = std::chrono::seconds(120);
  std::chrono::nanoseconds Timeout = std::chrono::minutes(30);

  // Do sends one request. The response's body streams from the network
  // as it is read. A header time-out fails with kErrDeadlineExceeded.
  Result<outbound::Response> Do(const base::Context& ctx, outbound::Request req);

 private:
  // Requests waiting for their answer headers, by deadline; one thread
  // (started on first use) cancels those that are late.
  struct Waiting {
    base::Canceller cancel;
    bool late = false;
  };
  std::shared_ptr<Waiting> Watch(base::Canceller cancel, base::Clock::time_point deadline);
  // True when the request was late (and has been cancelled).
  bool Unwatch(const std::shared_ptr<Waiting>& w);
  void WatchLoop(const base::Context& ctx);

  Result<outbound::Client> ClientFor(const std::string& proxy);
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::multimap<base::Clock::time_point, std::shared_ptr<Waiting>> waiting_;
  bool watching_ = false;
  base::TaskGroup watcher_;  // stopped and joined before the members above go
  // One outbound client (with its connection pool) per proxy URL in use;
  // "" is the direct one.
  std::vector<std::pair<std::string, outbound::Client>> clients_;
};

// NewClient makes the relay's client over the proxy function.
std::shared_ptr<Client> NewClient(netproxy::ProxyFunc proxy);

// Options: what the relay is made of (filled by NewRelay).
struct Options {
  std::string Resource;                            // where requests go
  std::shared_ptr<KeySource> Keys;                 // none: never signed in
  std::function<bool(const std::string& secret)> Allow;  // none: every request refused
  std::function<bool(const base::Context& ctx)> On;      // none: always on
  std::shared_ptr<kelmomcp::Client> Client;
  netproxy::ProxyFunc Proxy;
  base::LogFunc Logf;
};

// Status: the state shown to the owner.
struct Status {
  bool enabled = false;
  bool signed_in = false;
  std::string available{kUnknown};
  json::Obj ToJSON() const;
};

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Options o;
  // The check of the resource before every request (CheckResource; tests
  // set one that accepts their local stand-in).
  std::function<Result<void>(std::string_view url)> checkResource;
  // At most this many bytes of an upstream answer are passed on.
  int64_t MaxRelayed = int64_t{256} << 20;
  // A POST body longer than this is refused with 413.
  std::size_t MaxBody = std::size_t{4} << 20;

  // The relay as an HTTP handler; it keeps the relay alive. Mount it as a
  // blocking route (it streams for up to 30 minutes) whose body cap is at
  // least MaxBody + 1.
  httpd::Handler Handler();
  void ServeHTTP(httpd::Request& req, httpd::ResponseWriter& w);
  ::orim::kelmomcp::Status Status(const base::Context& ctx);

 private:
  std::optional<std::string> key(const base::Context& ctx);
  void record(const std::string& token, std::string_view availability);
  void logf(std::string_view line) const;

  std::mutex mu_;
  std::string last_;
  std::array<unsigned char, 32> lastKey_{};
  bool haveLast_ = false;
};

// NewRelay fills the options; without a client it makes one with
// NewClient over the proxy function. The log function defaults to
// standard error with the date and time in front of each line.
std::shared_ptr<Relay> NewRelay(std::string resource, std::shared_ptr<KeySource> keys,
                                std::function<bool(const std::string&)> allow,
                                std::function<bool(const base::Context&)> on, std::shared_ptr<Client> client,
                                netproxy::ProxyFunc proxy, base::LogFunc logf);

// The answer helpers, exposed for the tests.
namespace detail {
// The JSON-RPC ids (raw JSON texts) of the requests a POST body holds.
std::vector<std::string> RequestIDs(std::string_view method, std::string_view body);
// "cancelled", "timeout" or "connection error".
std::string TransportReason(const Error& err);
// The key digest: SHA-256 of "kelmo-mcp", a zero byte and the token.
std::array<unsigned char, 32> KeyDigest(std::string_view token);
}  // namespace detail

}  // namespace orim::kelmomcp
