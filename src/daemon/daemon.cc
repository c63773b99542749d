#include "daemon/daemon.h"

#include "api/server.h"
#include "kelmoauth/manager.h"
#include "store/store.h"

namespace orim::daemon {

Daemon::~Daemon() = default;

std::vector<Component> DefaultComponents() {
  return {
      {"bridges", [](const base::Context& ctx, Daemon& d) { return d.runBridges(ctx); },
       [](const base::Context& ctx, Daemon& d) { return d.shutdownBridges(ctx); }},
      {"connectors", [](const base::Context& ctx, Daemon& d) { return d.runConnectors(ctx); }, {}},
      {"kelmo", [](const base::Context& ctx, Daemon& d) { return d.runKelmo(ctx); }, {}},
  };
}

// This build has no chat bridges and no connectors service yet: their
// components end at once without an error, which posts no death notice.
Result<void> Daemon::runBridges(const base::Context&) { return Ok(); }
Result<void> Daemon::shutdownBridges(const base::Context&) { return Ok(); }
Result<void> Daemon::runConnectors(const base::Context&) { return Ok(); }

Result<void> Daemon::runKelmo(const base::Context& ctx) {
  if (API && API->Kelmo) API->Kelmo->Run(ctx);
  return Ok();
}

}  // namespace orim::daemon
