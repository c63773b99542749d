// The helper roles the engine starts this program in: token-helper (its
// API-key and MCP-headers helpers) and mcp-proxy (its stdio MCP bridge to
// the agent's socket).
#include <iostream>

#include "cli/cli.h"
#include "mcpsock/mcpsock.h"
#include "runner/runenv.h"

namespace orim::cli {

void RegisterHelpers(Registry& r) {
  Command tok;
  tok.Name = "token-helper";
  tok.Summary = "print an OAuth connector's headers for claude (its headersHelper)";
  tok.Hidden = true;
  tok.Run = [](const base::Context& ctx, Env& env, const std::vector<std::string>& args) {
    base::LookupEnv look = [&env](const std::string& n) { return env.LookupEnv ? env.LookupEnv(n) : base::ProcessEnv(n); };
    if (args.size() == 1 && args[0] == "--llm") return runner::LLMTokenMain(ctx, look, env.Out(), env.Err());
    return runner::TokenHelperMain(ctx, look, env.Out(), env.Err());
  };
  r.Register(std::move(tok));

  Command proxy;
  proxy.Name = "mcp-proxy";
  proxy.Usage = "[--path /mcp]";
  proxy.Summary = "bridge a run's stdio MCP to the agent's socket (its built-in MCP entry)";
  proxy.Hidden = true;
  proxy.Run = [](const base::Context& ctx, Env& env, const std::vector<std::string>& args) {
    const Command* self = Commands().Lookup({"mcp-proxy"}).first;
    auto fs = MakeFlagSet(env, *self);
    std::string* path = fs->String("path", "/mcp", "the HTTP path on the agent's MCP socket");
    if (!fs->Parse(args)) return 2;
    if (!fs->Args().empty()) return 2;
    auto look = [&env](const std::string& n) {
      return (env.LookupEnv ? env.LookupEnv(n) : base::ProcessEnv(n)).value_or("");
    };
    mcpsock::ProxyOptions o;
    o.Socket = look("ORIM_AGENT_MCP_SOCKET");
    o.Secret = look("ORIM_AGENT_TASK_SECRET");
    o.Path = *path;
    o.Stdin = env.Stdin == nullptr || env.Stdin == &std::cin ? mcpsock::FDSource(0) : mcpsock::StreamSource(*env.Stdin);
    o.Stdout = &env.Out();
    o.Stderr = &env.Err();
    return mcpsock::Proxy(ctx, std::move(o));
  };
  r.Register(std::move(proxy));
}

}  // namespace orim::cli
