// install and uninstall: the service installer from the command line.
#include <unistd.h>

#include "cli/cli.h"
#include "install/install.h"

namespace orim::cli {
namespace {

Command InstallCommand() {
  Command c;
  c.Name = "install";
  c.Usage = "[--dry-run] [--api-port N] [--mcp-port N] [--engine-version stable|latest|X.Y.Z] [--skip-engine]";
  c.Summary =
      "install or upgrade Orim AI: config, key, the agent engine and the service (systemd as root on Linux, a "
      "LaunchAgent as you on macOS)";
  c.ServerOnly = true;
  return c;
}

Command UninstallCommand() {
  Command c;
  c.Name = "uninstall";
  c.Usage = "[--purge] [--dry-run]";
  c.Summary = "stop and remove the service; --purge also deletes the data, config and key";
  c.ServerOnly = true;
  return c;
}

// installOptions builds the installer's options from the environment and
// the flags; the code is 0 when the command may go on. `extra` adds a
// command's own flags and `parsed` reads them once parsed (the flag set is
// gone when this returns).
std::pair<install::Options, int> installOptions(const Env& env, const Command& cmd,
                                                const std::vector<std::string>& args,
                                                const std::function<void(flags::FlagSet&)>& extra,
                                                const std::function<void()>& parsed = nullptr) {
  auto from_env = install::FromEnv(env.LookupEnv);
  if (!from_env) {
    ErrorLine(env, from_env.error().What());
    return {{}, 1};
  }
  install::Options o = std::move(*from_env);
  auto fs = MakeFlagSet(env, cmd);
  bool* dry = fs->Bool("dry-run", false, "print every action and change nothing (ORIM_AGENT_DRY_RUN=1)");
  if (extra) extra(*fs);
  int64_t* api = nullptr;
  int64_t* mcp = nullptr;
  std::string* engine_version = nullptr;
  bool* skip_engine = nullptr;
  if (cmd.Name == "install") {
    api = fs->Int("api-port", 0, "first port to try for the UI/API (ORIM_AGENT_API_PORT; default 8770)");
    mcp = fs->Int("mcp-port", 0, "first port to try for the internal MCP server (ORIM_AGENT_MCP_PORT; default 8771)");
    engine_version =
        fs->String("engine-version", "", "agent engine: stable (default), latest or X.Y.Z (ORIM_AGENT_ENGINE_VERSION)");
    skip_engine = fs->Bool("skip-engine", false, "leave the agent engine alone (ORIM_AGENT_SKIP_ENGINE=1)");
  }
  if (!fs->Parse(args)) return {{}, 2};
  if (!fs->Args().empty()) {
    UsageLine(env, cmd);
    return {{}, 2};
  }
  if (parsed) parsed();
  o.DryRun = o.DryRun || *dry;
  if (api != nullptr && *api != 0) o.WantAPI = *api;
  if (mcp != nullptr && *mcp != 0) o.WantMCP = *mcp;
  if (engine_version != nullptr && !engine_version->empty()) o.EngineVersion = *engine_version;
  if (skip_engine != nullptr) o.SkipEngine = o.SkipEngine || *skip_engine;
  o.EUID = static_cast<int>(::geteuid());
  o.Out = &env.Out();
  o.Clocks = env.Clocks;
  return {std::move(o), 0};
}

int runInstall(const base::Context& ctx, Env& env, const std::vector<std::string>& args) {
  auto [o, code] = installOptions(env, InstallCommand(), args, nullptr);
  if (code != 0) return code;
  if (auto r = install::Run(ctx, o); !r) {
    env.Err() << "orim-agent install: " << r.error().What() << "\n";
    return 1;
  }
  return 0;
}

int runUninstall(const base::Context& ctx, Env& env, const std::vector<std::string>& args) {
  bool* purge = nullptr;
  bool purge_given = false;
  auto [o, code] = installOptions(
      env, UninstallCommand(), args,
      [&](flags::FlagSet& fs) {
        purge = fs.Bool("purge", false, "also delete the data dir, the config and the secret key (cannot be undone)");
      },
      [&] { purge_given = *purge; });
  if (code != 0) return code;
  if (auto r = install::Uninstall(ctx, purge_given, o); !r) {
    env.Err() << "orim-agent uninstall: " << r.error().What() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

void RegisterInstall(Registry& r) {
  Command in = InstallCommand();
  in.Run = runInstall;
  r.Register(std::move(in));
  Command un = UninstallCommand();
  un.Run = runUninstall;
  r.Register(std::move(un));
}

}  // namespace orim::cli
