// doctor: every check of this machine, as lines or JSON.
#include <unistd.h>

#include <cstdlib>

#include <fmt/format.h>

#include "base/strings.h"
#include "buildinfo/buildinfo.h"
#include "cli/cli.h"
#include "cli/indent.h"
#include "core/core.h"
#include "daemon/instance.h"
#include "daemon/layers.h"
#include "doctor/doctor.h"
#include "json/json.h"
#include "registry/registry.h"
#include "runner/runner.h"
#include "service/service.h"
#include "store/shared.h"
#include "store/store.h"
#include "web/web.h"

namespace orim::cli {
namespace {

// Gathers the checks into one list and prints it as text or JSON, with exit code 1 when a check
// has failed. doctorChecks does most of the work: it tests the database, opens it beside a running
// server when it can, and builds the server's storage and engine over it, so that the remaining
// checks see the server's own settings. When that is not possible, defaultSetup supplies options
// from the configuration and this process's PATH. The store has to stay open until the checks that
// read through it are done.
Command DoctorCommand() {
  Command c;
  c.Name = "doctor";
  c.Usage = "[--json] [config flags]";
  c.Summary = "check git, the agent engine, ffmpeg, the browser, the wiki remote, the database, the key, ports and "
              "the service";
  return c;
}

// Both problems are warnings, not failures. With both present the detail reads "<build>; unstamped
// build, no UI embedded".
doctor::Check versionCheck() {
  doctor::Check c;
  c.Name = "version";
  const std::string desc = buildinfo::String();
  std::vector<std::string> problems;
  if (buildinfo::Version() == "dev") problems.push_back("unstamped build");
  if (!web::HasIndex(web::EmbeddedDist())) problems.push_back("no UI embedded");
  if (problems.empty()) {
    c.Status = "ok";
    c.Detail = desc;
  } else {
    c.Status = "warn";
    c.Detail = desc + "; " + base::Join(problems, ", ");
  }
  return c;
}

// Whether the agent that runs is a desktop app without TCP ports.
bool noTCP(const Env& env, const config::Config& cfg) {
  if (env.NoTCP) return true;
  daemon::Instance inst;
  if (!daemon::ReadInstance(cfg.DataDir, inst)) return false;
  // An instance file counts only when it shows no API port and names a socket.
  if (inst.APIPort != 0 || inst.Socket.empty()) return false;
  // The file can outlive its process, so the PID must also be alive and belong to the same user;
  // otherwise the ports are checked as usual.
  if (inst.PID <= 0) return false;
  daemon::Liveness l = daemon::processAlive(inst.PID);
  return l.Alive && l.SameUser;
}

// What the checks run with: the options, the engine's environment for the
// root guard, and which bundled tools are switched on (none: unknown).
struct Setup {
  // An unset root_env and an empty one are different values: engineSetup stores an empty table
  // when the engine's environment cannot be read, while defaultSetup leaves it unset unless it
  // runs as root.
  doctor::Options opts;
  std::optional<doctor::EnvTable> root_env;
  std::optional<std::map<std::string, bool>> enabled;
};

// The setup the server's own settings give, read through its engine;
// none when they cannot be read.
std::optional<Setup> engineSetup(const base::Context& ctx, const Env& env, const daemon::Storage& storage,
                                 const daemon::Engine& engine) {
  // Unreadable settings are reported but do not end the command: returning none makes doctorChecks
  // fall back to defaultSetup.
  doctor::Gathered g = doctor::CoreOptions(ctx, engine.Core->Env());
  if (g.Err) {
    ErrorLine(env, "settings unreadable, checking with the defaults: " + g.Err->What());
    return std::nullopt;
  }
  Setup out;
  out.opts = std::move(g.Opts);
  auto engine_env = engine.Runner->ClaudeEnv(ctx);
  out.root_env = engine_env ? doctor::EnvTable(*engine_env) : doctor::EnvTable{};
  auto tools = storage.Reg->Values(ctx, {"tools.rtk.enabled", "tools.codegraph.enabled"});
  // If the values cannot be read, enabled stays unset, which means unknown rather than off. Once
  // they are read, a value that is not a boolean counts as off.
  if (tools) {
    out.enabled = std::map<std::string, bool>{};
    for (const auto& [key, id] : {std::pair{"tools.rtk.enabled", "rtk"}, {"tools.codegraph.enabled", "codegraph"}}) {
      const json::Value& v = tools->Val(key);
      (*out.enabled)[id] = v.IsBool() && v.Bool();
    }
  }
  return out;
}

// The setup without the server's settings: this process's PATH and the
// configuration.
Setup defaultSetup(const config::Config& cfg, int euid) {
  // An unset PATH and an empty one are treated alike: both get the default search path.
  const char* p = std::getenv("PATH");
  std::string path = p != nullptr ? p : "";
  if (path.empty()) path = doctor::DefaultSearchPath();
  Setup out;
  doctor::Options& opts = out.opts;
  opts.Env = doctor::FilterEnv({{"LANG", "C.UTF-8"}, {"PATH", path}, {"HOME", cfg.HomeDir}});
  opts.CDPURL = cfg.CDPURL;
  opts.WikiPath = cfg.Wiki;
  opts.Account = doctor::Account{};
  std::string bin;
  // A configured name is looked up on PATH; a path is taken when it is an
  // executable file.
  if (!cfg.ClaudeBin.empty()) bin = doctor::LookPath(cfg.ClaudeBin, path);
  // The fallback also applies when a configured binary is not found, so a wrong setting does not
  // hide an engine that is on PATH.
  if (bin.empty()) bin = doctor::LookPath("claude", path);
  opts.ClaudeBin = bin;
  out.root_env = euid == 0 ? std::optional<doctor::EnvTable>(doctor::EnvTable{{"IS_SANDBOX", "1"}}) : std::nullopt;
  return out;
}

// Check order is report order. The database comes first because its result decides whether the
// store is opened, and so which setup the later checks use.
std::vector<doctor::Check> doctorChecks(const base::Context& ctx, const Env& env, const config::Config& cfg) {
  std::vector<doctor::Check> out;
  const int euid = static_cast<int>(::geteuid());
  doctor::Check db = doctor::Database(ctx, cfg.DBPath);
  // The position is remembered because opening the store can still fail after this check has
  // passed; the entry is then replaced in place, so the report has one database line and not two.
  const size_t db_at = out.size();
  out.push_back(db);
  out.push_back(doctor::Disk(paths::Dir(cfg.DBPath)));

  // The server's own storage and engine over the database opened beside a
  // running server: no account, no installer, no start-up writes.
  std::optional<daemon::Storage> storage;
  // A database that is missing or has failed its check is not opened; storage stays empty and the
  // default setup is used.
  if (db.Status != "fail" && store::Exists(cfg.DBPath)) {
    auto opened = store::Store::OpenShared(ctx, cfg.DBPath, 1, /*check_only=*/false, env.Clocks);
    if (!opened) {
      doctor::Check failed;
      failed.Name = "database";
      failed.Status = "fail";
      failed.Detail = opened.error().What();
      failed.HasVersion = true;
      out[db_at] = failed;
    } else {
      storage = daemon::BuildStorage(cfg, std::move(opened->store), /*desktop=*/false);
    }
  }
  // The store is closed once the checks, and the engine read through it,
  // are done.
  struct Closer {
    // Destruction runs in reverse order of declaration: the engine below goes first, then this
    // closes the store, then storage itself is destroyed. Declaring the engine above the closer
    // would close the store while the engine still exists.
    std::optional<daemon::Storage>& s;
    ~Closer() {
      if (s && s->Store) (void)s->Store->Close();
    }
  } closer{storage};

  // Without an open store the key file check gets a null pointer and has no database to work with.
  out.push_back(doctor::KeyFile(ctx, cfg.KeyFile, storage ? storage->Store.get() : nullptr));

  std::optional<Setup> setup;
  daemon::Engine engine;
  if (storage) {
    daemon::EngineOptions eo;
    eo.Clocks = env.Clocks;
    engine = daemon::BuildEngine(cfg, *storage, std::move(eo));
    setup = engineSetup(ctx, env, *storage, engine);
  }
  // Covers both cases: no storage at all, or storage whose settings could not be read.
  if (!setup) setup = defaultSetup(cfg, euid);
  doctor::Options& opts = setup->opts;
  // Set after the choice above, so both kinds of setup get the configured system.
  opts.OS = cfg.OS;
  if (cfg.Layout == paths::kUser) {
    opts.EngineMissing =
        "agent engine not found: the app downloads it when it starts (not in safe mode); if it stays missing, check "
        "the network and the proxy setting, then the app's log";
  }

  for (auto& c : doctor::RunAll(ctx, opts)) out.push_back(std::move(c));
  for (auto& c : doctor::Bundle(cfg.DataDir, nullptr, "", setup->enabled)) out.push_back(std::move(c));
  out.push_back(doctor::RootGuard(cfg.OS, euid, setup->root_env));
  if (noTCP(env, cfg)) {
    // The two port checks keep their names and places with status "skip", so a reader of the JSON
    // finds the same entries in either case.
    for (const char* name : {"api_port", "mcp_port"}) {
      doctor::Check c;
      c.Name = name;
      c.Status = "skip";
      c.Detail = "the desktop app serves Orim AI in its own window: no port to check";
      out.push_back(std::move(c));
    }
  } else {
    out.push_back(doctor::Port("api_port", cfg.APIHost, cfg.APIPort));
    out.push_back(doctor::Port("mcp_port", "127.0.0.1", cfg.MCPPort));
  }
  auto manager = service::For(cfg.OS, service::NewOps(service::ModeReal, nullptr), paths::UserHome(),
                              static_cast<int>(::getuid()), "");
  out.push_back(doctor::Service(ctx, *manager));
  for (auto& c : doctor::PlatformChecks(ctx, opts.Env,
                                        {cfg.DataDir, cfg.KeyFile, cfg.DBPath,
                                         paths::Join({cfg.DataDir, "setup-code"}), cfg.LogDir})) {
    out.push_back(std::move(c));
  }
  return out;
}

int runDoctor(const base::Context& ctx, Env& env, const std::vector<std::string>& args) {
  const Command cmd = DoctorCommand();
  auto fs = MakeFlagSet(env, cmd);
  ConfigLoader load = ConfigFlags(*fs, env);
  bool* as_json = fs->Bool("json", false, "print the checks as JSON");
  if (!fs->Parse(args)) return 2;
  if (!fs->Args().empty()) {
    UsageLine(env, cmd);
    return 2;
  }
  auto cfg = load();
  if (!cfg) {
    ErrorLine(env, cfg.error().What());
    return 1;
  }
  std::vector<doctor::Check> checks = {versionCheck()};
  for (auto& c : doctorChecks(ctx, env, *cfg)) checks.push_back(std::move(c));
  std::vector<std::string> failed;
  // In JSON mode the failed names are collected here; in text mode Print returns them. Only "fail"
  // is counted here, so a report with nothing worse than "warn" or "skip" exits with 0.
  if (*as_json) {
    json::List list;
    for (const auto& c : checks) {
      list.emplace_back(c.JSON());
      if (c.Status == "fail") failed.push_back(c.Name);
    }
    auto text = json::MarshalHTMLSafe(json::Value(std::move(list)));
    if (!text) {
      ErrorLine(env, text.error().What());
      return 1;
    }
    env.Out() << Indent(*text, "  ") << "\n";
  } else {
    failed = doctor::Print(env.Out(), checks);
  }
  if (failed.empty()) return 0;
  // The summary goes to the error stream, so with --json the standard output holds nothing but the
  // JSON.
  env.Err() << "\nfailed: " << base::Join(failed, ", ") << "\n";
  return 1;
}

}  // namespace

void RegisterDoctor(Registry& r) {
  Command c = DoctorCommand();
  c.Run = runDoctor;
  r.Register(std::move(c));
}

}  // namespace orim::cli
