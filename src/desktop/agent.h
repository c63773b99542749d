// One run of the in-process server for the window application: PrepareEnv,
// Build, Listen, Serve and Close of the daemon, with the start errors
// classified for the owner.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "daemon/daemon.h"
#include "daemon/options.h"
#include "desktop/app.h"

namespace orim::desktop {

// The window bridge over a built daemon: the handler the windows' pages
// and streams go to.
using Bridge = std::function<std::shared_ptr<PageServer>(daemon::Daemon&)>;

struct Agent {
  daemon::Options Options;
  desktop::Bridge Bridge;  // none: the windows keep the "starting" answer

  // Ready (with the bridge) after the listeners are bound, Serving before
  // serving, Stopped after. A cancelled context before serving gives 0 and
  // no error.
  std::pair<int, std::optional<StartError>> Run(const base::Context& ctx, AgentHooks& hooks) const;
};

// The daemon's options of the window application: the loaded configuration
// (copied into `cfg`, where the daemon writes its bound ports), the desktop
// log, the helper path, the window checks, the confirmations, no TCP and
// the program's clocks.
daemon::Options AgentOptions(App& app, config::Config& cfg);

// The App's server run over the daemon; sets the lifecycle's budget from
// the options before each run.
RunServer DaemonServer(App& app, desktop::Bridge bridge);

}  // namespace orim::desktop
