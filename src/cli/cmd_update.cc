// update: asks the running server to install the newest signed release at
// its first idle moment, or (--check) prints the current and the latest
// version, through the server when one runs and by itself otherwise.
#include <unistd.h>

#include <ostream>

#include "buildinfo/buildinfo.h"
#include "cli/cli.h"
#include "cli/input.h"
#include "cli/ops_client.h"
#include "json/json.h"
#include "selfupdate/selfupdate.h"

namespace orim::cli {
namespace {

Command UpdateCommand() {
  Command c;
  c.Name = "update";
  c.Usage = "[--check] [config flags]";
  c.Summary = "install the newest signed release (--check: only print current and latest)";
  c.ServerOnly = true;
  return c;
}

// Prints the status; 1 when it carries an error.
int PrintStatus(const Env& env, const selfupdate::Status& s, std::optional<bool> automatic) {
  std::ostream& out = env.Out();
  out << "current: " << s.Current << "\n";
  if (!s.Error.empty()) {
    out << "latest:  unknown (" << s.Error << ")\n";
  } else if (!s.Latest.empty()) {
    out << "latest:  " << s.Latest << "\n";
  } else {
    out << "latest:  unknown\n";
  }
  if (s.Error.empty()) {
    out << (s.Newer ? "a newer release is available: run `orim-agent update`" : "up to date") << "\n";
  }
  if (!s.Staged.empty()) out << "staged:  " << s.Staged << " (installs when no task is running)\n";
  if (automatic) out << "automatic updates: " << (*automatic ? "on" : "off") << "\n";
  out.flush();
  return s.Error.empty() ? 0 : 1;
}

std::string Text(const json::Value& v, std::string_view key) {
  const json::Value* m = v.Get(key);
  return m && m->IsString() ? std::string(m->Str()) : std::string();
}

int RunUpdate(const base::Context& ctx, Env& env, const std::vector<std::string>& args) {
  const Command cmd = UpdateCommand();
  auto fs = MakeFlagSet(env, cmd);
  bool* check = fs->Bool("check", false, "print the current and the latest version and do nothing else");
  ConfigLoader load = ConfigFlags(*fs, env);
  if (!fs->Parse(args)) return 2;
  if (!fs->Args().empty()) {
    UsageLine(env, cmd);
    return 2;
  }
  auto cfg = LoadRefusing(env, load, "update must run as root");
  if (!cfg) return 1;
  // Long enough for the server to download a release (its own limit is
  // 20 minutes).
  auto [uctx, cancel] = ctx.WithTimeout(std::chrono::minutes(25));
  auto socket = opsSocket(cfg->DataDir);
  if (*check) {
    if (socket) {
      auto v = opsJSON(uctx, *socket, "POST", "/update/check");
      if (v && v->IsObj()) {
        const json::Value* st = v->Get("status");
        const json::Value* automatic = v->Get("auto");
        return PrintStatus(env, selfupdate::Status::FromJSON(st ? *st : json::Value()),
                           automatic && automatic->IsBool() ? std::optional<bool>(automatic->Bool())
                                                            : std::optional<bool>());
      }
    }
    // No server, or it could not check: check from here, without a proxy
    // and without the server's skip file.
    selfupdate::Options o;
    o.Current = std::string(buildinfo::Version());
    o.Clocks = env.Clocks;
    auto u = selfupdate::New(std::move(o));
    auto r = u->Check(uctx);
    selfupdate::Status s = u->LastStatus();
    if (!r && s.Error.empty()) s.Error = r.error().What();
    return PrintStatus(env, s, std::nullopt);
  }
  if (!socket) {
    ErrorLine(env, Wrap(socket.error(), "the agent must be running to update it (orim-agent doctor)").What());
    return 1;
  }
  auto v = opsJSON(uctx, *socket, "POST", "/update/apply");
  if (!v) {
    ErrorLine(env, v.error().What());
    return 1;
  }
  const std::string current = Text(*v, "current");
  if (Text(*v, "state") == "uptodate") {
    env.Out() << "orim-agent " << current << " is the newest release.\n";
    env.Out().flush();
    return 0;
  }
  const json::Value* idle = v->Get("idle");
  const bool now = idle && idle->IsBool() && idle->Bool();
  env.Out() << "Version " << Text(*v, "version") << " was downloaded and verified. It replaces " << current << " "
            << (now ? "now" : "when no task is running (nothing is stopped for it)")
            << " and the service restarts. Runs resume after the restart; if the new version does not start "
               "healthy, "
            << current << " comes back.\n";
  env.Out().flush();
  return 0;
}

}  // namespace

void RegisterUpdate(Registry& r) {
  Command c = UpdateCommand();
  c.Run = RunUpdate;
  r.Register(std::move(c));
}

}  // namespace orim::cli
