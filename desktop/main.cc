// orim-agent-desktop: one program that is a command line, a headless server
// or a window.
//
// Program orim-agent-desktop (desktop/): main (Dispatch, then the command line in the "user" layout
// aimed at a no-port agent, the headless serve that prints its address, or window mode); the GTK 3 +
// WebKitGTK 4.1 shell (gtk_shell.*: windows, the "orim-app" scheme with its window filter and streams,
// the "external" message handler, GtkMessageDialog dialogs, the single-instance lock over the session
// bus; tray.*: the menus as app actions, the application menu a GMenu model, the tray a GtkMenu of plain and
// check items over them, the ayatana tray icon when a StatusNotifier host is present; icon.*: the built-in
// program icon, every window's, written to a private icon folder for the tray); window mode runs the
// daemon's no-port mode behind the window bridge (desktop/bridge.h); the version is the build's (buildinfo).
// Uses: desktop, cli, config, daemon, kelmoauth, the console program's entry (signals), GTK 3, WebKitGTK
// 4.1, libayatana-appindicator3.
#include <cstdio>
#include <iostream>

#include "base/env.h"
#include "cli/cli.h"
#include "config/config.h"
#include "daemon/options.h"
#include "desktop/bridge.h"
#include "desktop/desktop.h"
#include "entry.h"
#include "gtk_shell.h"
#include "kelmoauth/origins.h"

namespace {

using namespace orim;

cli::Env DesktopEnv(bool no_tcp) {
  cli::Env env = agent::ConsoleEnv();
  env.ServerMain = false;
  env.Layout = paths::kUser;
  env.NoTCP = no_tcp;
  return env;
}

int RunCLI(const std::vector<std::string>& args) {
  agent::SignalContext signals;
  cli::Env env = DesktopEnv(true);
  int code = cli::Run(signals.Context(), env, args);
  std::cout.flush();
  signals.Stop();
  return code;
}

int RunHeadless(const std::vector<std::string>& rest, const std::string& helper) {
  agent::SignalContext signals;
  cli::Env env = DesktopEnv(false);
  env.Serve = [helper](daemon::Options& o) {
    o.HelperPath = helper;
    o.OnBound = [](int api_port, int) {
      std::printf("Orim AI is running at http://127.0.0.1:%d/\n", api_port);
      std::fflush(stdout);
    };
  };
  std::vector<std::string> args = {"serve"};
  args.insert(args.end(), rest.begin(), rest.end());
  int code = cli::Run(signals.Context(), env, args);
  std::cout.flush();
  signals.Stop();
  return code;
}

}  // namespace

int main(int argc, char** argv) {
  agent::IgnoreSIGPIPE();
  config::CopyLegacyEnv();
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto d = desktop::Dispatch(args, "linux", base::ProcessEnv);
  if (d.mode == desktop::Mode::kCommandLine) return RunCLI(d.rest);
  auto helper = desktop::HelperPath("linux", "", nullptr);
  if (!helper.warning.empty()) std::fprintf(stderr, "%s\n", helper.warning.c_str());
  if (d.mode == desktop::Mode::kHeadless) return RunHeadless(d.rest, helper.path);

  desktop::Options opts;
  opts.HelperPath = helper.path;
  auto smoke = base::ProcessEnv("ORIM_AGENT_DESKTOP_SMOKE");
  opts.Smoke = smoke && *smoke == "1";
  opts.LoadConfig = []() -> Result<config::Config> {
    config::LoadOptions lo;
    lo.NoTCP = true;
    lo.Layout = paths::kUser;
    return config::Load(lo);
  };
  return desktop::RunWindow(std::move(opts), nullptr, [](desktop::App& app) {
    // The account service's own issuer (the same environment it reads).
    app.Issuer = kelmoauth::Pinned(base::LookupEnv(base::ProcessEnv)).Issuer;
    app.Server = desktop::WindowServer(app);
  });
}
