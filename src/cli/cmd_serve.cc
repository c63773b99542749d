// serve: the whole server in the foreground (what the service manager
// starts).
#include "base/memory.h"
#include "base/strings.h"
#include "buildinfo/buildinfo.h"
#include "cli/cli.h"
#include "cli/serve_log.h"
#include "daemon/daemon.h"
#include "paths/paths.h"
#include "selfupdate/selfupdate.h"

namespace orim::cli {
namespace {

Command ServeCommand() {
  Command c;
  c.Name = "serve";
  c.Usage = "[config flags]";
  c.Summary = "run the daemon (API, UI, MCP, background jobs)";
  return c;
}

int RunServe(const base::Context& ctx, Env& env, const std::vector<std::string>& args) {
  // Before the server's threads start: a few arenas, not eight a core.
  base::LimitMallocArenas();
  const Command cmd = ServeCommand();
  auto fs = MakeFlagSet(env, cmd);
  ConfigLoader load = ConfigFlags(*fs, env);
  std::string* log_format = fs->String("log-format", "text", "log lines as text or json (one JSON object a line)");
  if (!fs->Parse(args)) return 2;
  if (!fs->Args().empty()) {
    UsageLine(env, cmd);
    return 2;
  }
  if (*log_format != "text" && *log_format != "json") {
    ErrorLine(env, "serve: -log-format must be text or json, not " + base::Quote(*log_format));
    return 2;
  }
  base::LogFunc logf = ServeLogger(&env.Err(), *log_format == "json" ? LogFormat::kJSON : LogFormat::kText);
  auto cfg = load();
  if (!cfg) {
    ErrorLine(env, cfg.error().What());
    return 1;
  }
  daemon::Options opts;
  opts.Config = &*cfg;
  opts.Logf = logf;
  opts.SelfUpdate = env.ServerMain;
  opts.Clocks = env.Clocks;
  // The console program's start check, before the server is built: a new
  // version that did not start healthy three times in a row is swapped
  // back here, and this process ends so that the service manager starts
  // the previous one.
  if (env.ServerMain) {
    selfupdate::Options uo;
    uo.Current = std::string(buildinfo::Version());
    uo.StateDir = paths::Join({cfg->DataDir, "update"});
    uo.Logf = logf;
    uo.Clocks = env.Clocks;
    auto [result, marker, err] = selfupdate::New(std::move(uo))->Boot();
    if (err) {
      logf("update: " + err->What());
    } else if (result == selfupdate::BootResult::kRolledBack) {
      logf("update: the new version did not start 3 times in a row; the previous binary is back, exiting so it "
           "starts");
      return 1;
    }
    // Only an end-to-end build can have this fault switched on.
    if (selfupdate::BuildPolicy().Fault == "exit:" + std::string(buildinfo::Version())) {
      logf("update: test fault: exiting after the start check");
      return 1;
    }
  }
  if (env.Serve) env.Serve(opts);
  auto [code, err] = daemon::Run(ctx, opts);
  if (err) ErrorLine(env, err->What());
  return code;
}

}  // namespace

void RegisterServe(Registry& r) {
  Command c = ServeCommand();
  c.Run = RunServe;
  r.Register(std::move(c));
}

}  // namespace orim::cli
