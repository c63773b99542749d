// The gauges of open connections and websocket clients,
// by the listener's name (ServerOptions::name; a name outside the known
// ones counts as "other").
#pragma once

#include <string_view>

#include "metrics/metrics.h"

namespace orim::httpd {

metrics::Family& ConnectionsOpen();
metrics::Family& WebSocketsOpen();
// The cell of a listener's name in either family.
size_t ListenerCell(std::string_view name);

}  // namespace orim::httpd
