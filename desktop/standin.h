// The stand-in for the in-process server until the daemon's no-port mode
// and its window bridge are wired in: a start page, the hand-off path and
// the connector sign-in callback page, served without a database or port.
#pragma once

#include "desktop/app.h"

namespace orim::desktop {

// Runs the stand-in: ready at once, serving until ctx ends, exit code 0.
std::pair<int, std::optional<StartError>> RunStandIn(const base::Context& ctx, const config::Config&, AgentHooks& hooks);

}  // namespace orim::desktop
