// The inputs of the shared checks, gathered from a running core.
#include "core/env.h"
#include "doctor/doctor.h"
#include "kelmoauth/manager.h"
#include "paths/paths.h"
#include "registry/registry.h"
#include "runner/runner.h"

namespace orim::doctor {

// Gathers in steps and stops at the first error, so the order decides which options come along
// with it. Without a runner, Env stays unset and ClaudeBin empty, which EngineCheck reports as
// "fail".
Gathered CoreOptions(const base::Context& ctx, const core::Env& env) {
  Gathered g;
  Options& o = g.Opts;
  o.OS = paths::RunningOS();
  if (env.Runner() != nullptr) {
    auto vars = env.Runner()->ClaudeEnv(ctx);
    if (!vars) {
      g.Err = vars.error();
      return g;
    }
    o.Env = FilterEnv(*vars);
    o.ClaudeBin = env.Runner()->ClaudeBin(ctx);
    if (env.Runner()->EngineNote) o.EngineMissing = env.Runner()->EngineNote();
  }
  // No registry is not an error: Proxy and Account stay unset, and RunAll then leaves those two
  // checks out.
  if (env.Reg() == nullptr) return g;
  auto values = env.Reg()->Values(ctx, {"browser.cdp_url", "wiki.path", "wiki.remote"});
  if (!values) {
    g.Err = values.error();
    return g;
  }
  auto text = [&](std::string_view key) {
    const json::Value& v = values->Val(key);
    // A value that is not a string counts as not set, which makes the CDP check "skip".
    return v.IsString() ? std::string(v.Str()) : std::string();
  };
  o.CDPURL = text("browser.cdp_url");
  o.WikiPath = text("wiki.path");
  o.WikiRemote = text("wiki.remote");
  registry::ProxyReader reader(env.Reg());
  auto proxy = netproxy::Load(ctx, &reader);
  if (!proxy) {
    g.Err = proxy.error();
    return g;
  }
  o.Proxy = *proxy;
  kelmoauth::Manager accounts(env.Reg());
  auto signin = accounts.stored(ctx);
  if (!signin) {
    g.Err = signin.error();
    return g;
  }
  // Being signed in means that an account is stored; Display is empty without one.
  o.Account = Account{signin->account.has_value(), signin->account ? signin->account->Display : std::string()};
  return g;
}

}  // namespace orim::doctor
