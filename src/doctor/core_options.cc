// The inputs of the shared checks, gathered from a running core.
#include "core/core.h"
#include "doctor/doctor.h"
#include "kelmoauth/manager.h"
#include "paths/paths.h"
#include "registry/registry.h"
#include "runner/runner.h"

namespace orim::doctor {

Gathered CoreOptions(const base::Context& ctx, core::Core& c) {
  Gathered g;
  Options& o = g.Opts;
  o.OS = paths::RunningOS();
  if (c.Env().Runner() != nullptr) {
    auto env = c.Env().Runner()->ClaudeEnv(ctx);
    if (!env) {
      g.Err = env.error();
      return g;
    }
    o.Env = FilterEnv(*env);
    o.ClaudeBin = c.Env().Runner()->ClaudeBin(ctx);
    if (c.Env().Runner()->EngineNote) o.EngineMissing = c.Env().Runner()->EngineNote();
  }
  if (c.Env().Reg() == nullptr) return g;
  auto values = c.Env().Reg()->Values(ctx, {"browser.cdp_url", "wiki.path", "wiki.remote"});
  if (!values) {
    g.Err = values.error();
    return g;
  }
  auto text = [&](std::string_view key) {
    const json::Value& v = values->Val(key);
    return v.IsString() ? std::string(v.Str()) : std::string();
  };
  o.CDPURL = text("browser.cdp_url");
  o.WikiPath = text("wiki.path");
  o.WikiRemote = text("wiki.remote");
  registry::ProxyReader reader(c.Env().Reg());
  auto proxy = netproxy::Load(ctx, &reader);
  if (!proxy) {
    g.Err = proxy.error();
    return g;
  }
  o.Proxy = *proxy;
  kelmoauth::Manager accounts(c.Env().Reg());
  auto signin = accounts.stored(ctx);
  if (!signin) {
    g.Err = signin.error();
    return g;
  }
  o.Account = Account{signin->account.has_value(), signin->account ? signin->account->Display : std::string()};
  return g;
}

}  // namespace orim::doctor
