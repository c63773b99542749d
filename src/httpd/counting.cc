/*
 * Holds two gauges, one for connections and one for websocket clients, split by the same listener
 * label so that one cell index fits both.
 */
#include "httpd/counting.h"

namespace orim::httpd {
namespace {

metrics::Label Listener() { return {"listener", {"api", "remote", "https", "mcp", "ops", "other"}}; }

}  // namespace

metrics::Family& ConnectionsOpen() {
  static auto* f = new metrics::Family(metrics::Kind::kGauge, "orim_http_connections_open",
                                       "HTTP connections open now, by listener.", {Listener()});
  return *f;
}

metrics::Family& WebSocketsOpen() {
  static auto* f = new metrics::Family(metrics::Kind::kGauge, "orim_websocket_clients",
                                       "Websocket clients connected now, by listener.", {Listener()});
  return *f;
}

// The index is looked up in one family only; it holds for the other because both take their label
// from Listener().
size_t ListenerCell(std::string_view name) { return ConnectionsOpen().Cell({ConnectionsOpen().IndexOf(0, name)}); }

}  // namespace orim::httpd
