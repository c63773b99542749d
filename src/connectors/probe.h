// The test of one connector: start its server the way a run would (a local
// command speaking MCP over standard input and output, or a remote server
// over MCP streamable HTTP), perform the handshake, list the tools, end
// the connection, and say how it went as the connector's state object.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/clocks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/taskgroup.h"
#include "json/json.h"
#include "outbound/outbound.h"

namespace orim::connectors {

struct ProbeOptions {
  // The base environment of a local server.
  std::map<std::string, std::string> Env;
  // The proxy variables of the network settings; none without a proxy.
  std::optional<std::map<std::string, std::string>> ProxyEnv;
  // The working folder of a local server; empty: this process's.
  std::string Cwd;
  // The connector's OAuth access token (empty: not signed in).
  std::function<Result<std::string>(const base::Context&, const std::string& name)> Bearer;
  // The owner of the token fetch, which may outlive the probe; none: one
  // group for every such probe, which ends with the program.
  base::TaskGroup* Fetches = nullptr;
  // The clocks the state's time is read from.
  const base::Clocks* Clocks = &base::RealClocks();
  // The client that carries a remote server's requests; none: a default one.
  std::optional<outbound::Client> HTTP;
  // How long a local and a remote server may take (tests shorten them).
  std::chrono::duration<double> StdioTimeout{60};
  std::chrono::duration<double> RemoteTimeout{20};
};

using ProbeFunc =
    std::function<json::Obj(const base::Context&, const std::string& name, const json::Obj& entry, const ProbeOptions&)>;

// "sse", "http" or "stdio".
std::string TransportOf(const json::Obj& entry);

// The state object {"status", "tools", "error", "checked_at"}; a message
// longer than 500 characters is cut to 499 and "…"; checked now by the
// clocks.
json::Obj ProbeState(const std::string& status, const std::vector<std::string>& tools, const std::string& msg,
                     const base::Clocks& clocks = base::RealClocks());
// The clocks' wall clock in UTC as 2025-01-31T14:05:09+00:00.
std::string CheckedAt(const base::Clocks& clocks = base::RealClocks());

// The standard probe; it never fails: every failure is a state.
json::Obj Probe(const base::Context& ctx, const std::string& name, const json::Obj& entry, const ProbeOptions& opts);

}  // namespace orim::connectors
