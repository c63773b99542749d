// access status, access reset: the domain policy of remote access (the
// data folder's access.json) shown or cleared without a server, for an
// owner whom a broken domain or HTTPS setting keeps out of the web UI. A
// running server reads the cleared file within a second; a reset saved
// from its own process reaches its built-in HTTPS through the store's
// change callbacks.
#include "access/access.h"
#include "base/strings.h"
#include "cli/cli.h"
#include "cli/input.h"
#include "cli/owner.h"
#include "winacl/winacl.h"

namespace orim::cli {
namespace {

Command AccessCommand(std::string_view name) {
  Command c;
  c.Name = std::string(name);
  c.Usage = "[config flags]";
  c.Summary = name == "access status" ? "show the domain policy"
                                      : "remove the whole policy: no domain, no built-in HTTPS";
  return c;
}

std::string orDash(std::string_view s) { return s.empty() ? "-" : std::string(s); }

int runAccess(const base::Context&, Env& env, const std::vector<std::string>& args, std::string_view name) {
  const Command cmd = AccessCommand(name);
  auto fs = MakeFlagSet(env, cmd);
  ConfigLoader load = ConfigFlags(*fs, env);
  if (!fs->Parse(args)) return 2;
  if (!fs->Args().empty()) {
    UsageLine(env, cmd);
    return 2;
  }
  auto cfg = LoadRefusing(env, load, std::string(name) + " must run as root");
  if (!cfg) return 1;
  std::unique_ptr<access::Store> store = access::Store::Open(cfg->DataDir, env.Clocks);
  if (name == "access status") {
    access::Policy p = store->Saved();
    env.Out() << "file: " << store->Path() << "\n"
              << "domain: " << orDash(p.Domain) << "\ntls: " << p.TLS << "\n"
              << "trusted proxies: " << orDash(base::Join(p.TrustedProxies, ", ")) << "\n";
    return 0;
  }
  if (auto made = winacl::MkdirAll(cfg->DataDir, 0700); !made) {
    ErrorLine(env, made.error().What());
    return 1;
  }
  auto saved = store->Save(access::Policy{});
  store->WaitCallbacks();
  if (!saved) {
    ErrorLine(env, saved.error().What());
    return 1;
  }
  if (!saved->empty()) {
    for (const auto& [field, msg] : *saved) env.Err() << "orim-agent: " << field << ": " << msg << "\n";
    return 1;
  }
  env.Out() << "the access policy is cleared\n";
  return 0;
}

}  // namespace

void RegisterAccess(Registry& r) {
  for (std::string_view name : {"access status", "access reset"}) {
    Command c = AccessCommand(name);
    c.Run = [name](const base::Context& ctx, Env& env, const std::vector<std::string>& args) {
      return runAccess(ctx, env, args, name);
    };
    r.Register(std::move(c));
  }
}

}  // namespace orim::cli
