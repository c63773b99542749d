/*
 * Runs the daemon inside the desktop process for one cycle from start to stop. DaemonServer gives
 * the App a function that copies the loaded configuration, fills the options and calls Run, which
 * prepares the environment, builds, listens, serves and closes in that order.
 */
#include "desktop/agent.h"

#include "daemon/env.h"

namespace orim::desktop {

std::pair<int, std::optional<StartError>> Agent::Run(const base::Context& ctx, AgentHooks& hooks) const {
  if (Options.Config == nullptr) return {1, classify(Error("no config"))};
  daemon::Options opts = Options;
  opts.Desktop = true;
  auto restore = daemon::PrepareEnv(*opts.Config, opts.BinDir);
  if (!restore) return {1, classify(Wrap(restore.error(), "prepare the environment"))};
  auto d = daemon::Build(ctx, opts);
  if (!d) {
    (*restore)();
    if (ctx.Done()) return {0, std::nullopt};
    return {1, classify(d.error())};
  }
  // The daemon is closed and destroyed before the environment is put back, so its shutdown still
  // sees the prepared one.
  auto close = [&] {
    (void)(*d)->Close();
    d->reset();
    (*restore)();
  };
  if (ctx.Done()) {
    close();
    return {0, std::nullopt};
  }
  if (auto l = (*d)->Listen(); !l) {
    close();
    return {1, classify(l.error())};
  }
  if (ctx.Done()) {
    close();
    return {0, std::nullopt};
  }
  if (hooks.Ready) hooks.Ready(Bridge ? Bridge(**d) : nullptr);
  if (hooks.Serving) hooks.Serving();
  const int code = (*d)->Serve(ctx);
  // Comes before close, while the daemon the bridge was built over still exists.
  if (hooks.Stopped) hooks.Stopped();
  close();
  return {code, std::nullopt};
}

daemon::Options AgentOptions(App& app, config::Config& cfg) {
  daemon::Options o;
  o.Config = &cfg;
  o.Logf = [&app](std::string_view line) { app.log().Print(line); };
  o.HelperPath = app.options().HelperPath;
  o.IsMainWindow = [&app](const std::string& w) { return app.IsMainWindow(w); };
  o.WindowToken = [&app](const std::string& w) { return app.WindowToken(w); };
  o.ConfirmRemote = [&app](const std::string& addr) { return app.confirmRemote(addr); };
  o.ConfirmOwnChrome = [&app] { return app.confirmOwnChrome(); };
  o.NoTCP = true;
  o.Desktop = true;
  o.Clocks = app.options().Clocks;
  return o;
}

RunServer DaemonServer(App& app, desktop::Bridge bridge) {
  return [&app, bridge](const base::Context& ctx, const config::Config& loaded, AgentHooks& hooks) {
    // The options hold a pointer to this copy, so it must outlive Run. Each run starts again from
    // the loaded values.
    config::Config cfg = loaded;
    Agent a{AgentOptions(app, cfg), bridge};
    a.Options.BridgePeers = hooks.BridgePeers;
    app.life().SetBudget(a.Options.ShutdownBudget());
    return a.Run(ctx, hooks);
  };
}

}  // namespace orim::desktop
