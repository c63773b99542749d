// The connector service: the owner's list of outside MCP servers (the
// setting mcp.servers), its views for the web UI, the add, edit, rename
// and remove operations with validation and the re-authentication guard,
// the one-at-a-time tests per connector, the sign-in hooks of the OAuth
// client, the clean-up when entries change, the sweep of expired sign-ins,
// and the token source of engine runs.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/taskgroup.h"
#include "config/config.h"
#include "connectors/entries.h"
#include "connectors/google.h"
#include "connectors/oauth.h"
#include "connectors/probe.h"
#include "json/json.h"
#include "registry/registry.h"
#include "store/store.h"

namespace orim::runner {
class Runner;
}

namespace orim::connectors {

inline constexpr ErrorKind kErrNotFound{"connectors: unknown connector"};
// A refused value on the agent's path (the field problems as its text).
inline constexpr ErrorKind kErrValue{"connectors: value error"};

// "unknown connector <name>", the name as detail (std::string).
Error NotFoundError(const std::string& name);

// Guard refuses a change; its argument tells whether the change needs a
// recent re-authentication of the owner. Empty: no guard.
using Guard = std::function<Result<void>(bool needs_reauth)>;

struct AddRequest {
  std::optional<std::string> Name;
  std::optional<std::string> Template;
  std::optional<json::Obj> Values;
  json::Value Server;
  bool HasServer = false;
};

struct EditRequest {
  std::optional<json::Obj> Values;
  json::Value Server;  // null: none
  std::optional<bool> Enabled;
  std::optional<std::string> NewName;
};

class Service : public Hooks, public std::enable_shared_from_this<Service> {
 public:
  config::Config Cfg;
  store::Store* Store = nullptr;
  registry::Registry* Reg = nullptr;
  runner::Runner* Runner = nullptr;  // may be absent
  std::shared_ptr<connectors::OAuth> OAuth;
  std::shared_ptr<connectors::Google> Google;
  ProbeFunc Probe;  // empty: the standard probe
  // The clocks the connector tests' states are timed by.
  base::Clocks* Clocks = &base::RealClocks();
  base::LogFunc Logf;
  // Applies the scheduler settings after a write (core's ApplySettings,
  // which does nothing without a runner).
  std::function<Result<void>(const base::Context&, const json::Obj& before, const json::Obj& after)>
      ApplySettings;
  // Called as a caller of Test starts waiting: whether it started the
  // probe or joined one already running (tests watch it).
  std::function<void(const std::string& name, bool started)> OnTestWait;
  // How long one test may take before its slot is freed.
  std::chrono::seconds TestDeadline{60};

  // ---- the list
  Result<json::List> List(const base::Context& ctx);
  Result<std::optional<json::Obj>> Connector(const base::Context& ctx, const std::string& name);
  Result<json::Obj> Add(const base::Context& ctx, const AddRequest& req, const Guard& guard);
  Result<json::Obj> Update(const base::Context& ctx, const std::string& name, const EditRequest& req,
                           const Guard& guard);
  Result<json::Obj> Remove(const base::Context& ctx, const std::string& name, const Guard& guard);
  // The agent's path: the stored name, or an error whose text can be shown.
  // The entry arrives switched off; the owner switches it on.
  Result<std::string> AddConnector(const base::Context& ctx, const std::string& name, const json::Value& server);

  Result<void> publishConnector(const base::Context& ctx, const std::string& name, const json::Obj& extra);
  void publishRemoved(const std::string& name);
  void publish(const json::Obj& event);

  // ---- tests and hooks
  void Run(const base::Context& ctx);
  // Tests one connector (one probe per name at a time) and answers its
  // view. Testing a switched-off connector that runs a local command asks
  // the guard with true.
  Result<json::Obj> Test(const base::Context& ctx, const std::string& name, const Guard& guard = {});
  Result<std::string> ProbeBearer(const base::Context& ctx, const std::string& name);
  outbound::Client ProbeHTTP(const base::Context& ctx);

  void SigninEvent(const base::Context& ctx, const std::string& name, const std::string& state,
                   const std::string& err) override;
  void SignedIn(const base::Context& ctx, const std::string& name) override;
  void SignedOut(const base::Context& ctx, const std::string& name);
  void NeedsSignin(const base::Context& ctx, const std::string& name, const std::string& msg) override;
  void GoogleEvent(const base::Context& ctx, const std::string& state, const std::string& err) override;

  void serversRemoved(const std::vector<std::string>& names);
  void serversChanged(const json::Obj& old_servers, const json::Obj& new_servers);
  void dropProbe(const std::string& name);

  void logf(std::string_view line) const;
  // Removes the Google credential files of task folders without a live run.
  void cleanGoogleFolders();

 private:
  struct ProbeCall {
    std::mutex mu;
    std::condition_variable_any cv;
    bool done = false;
    std::optional<Result<json::Obj>> result;
  };

  Result<std::optional<json::Obj>> servers(const base::Context& ctx);
  Result<json::Obj> publicServers(const base::Context& ctx);
  Result<std::map<std::string, json::Obj>> states(const base::Context& ctx);
  Result<json::Obj> view(const base::Context& ctx, const std::string& name, const json::Obj& plain,
                         const std::map<std::string, json::Obj>& st, const json::Obj* masked);
  Result<void> writeServers(const base::Context& ctx, const json::Obj& value, const Guard& guard);
  // The answer of Add and Update: {"name", "server": the masked entry}.
  json::Obj result(const base::Context& ctx, const std::string& name, const json::Obj& fallback);
  Result<json::Obj> testOnce(const base::Context& ctx, const std::string& name);
  Result<void> setStatus(const base::Context& ctx, const std::string& name, const std::string& status,
                         const std::string& err);

  std::mutex mu_;  // guards probes_
  std::map<std::string, std::shared_ptr<ProbeCall>> probes_;
  // Serialises the read, change and write of the list, so that concurrent
  // edits never lose one another's changes.
  std::mutex write_mu_;
  // The connector tests and their token fetches. Last: it joins them
  // before the members they use go.
  base::TaskGroup tasks_{[this](std::string_view line) { logf(line); }};
};

// What New makes the service with besides its services.
struct Options {
  // Read by the OAuth client and the service's connector tests.
  base::Clocks* Clocks = &base::RealClocks();
  // The service's log (Service::Logf).
  base::LogFunc Logf;
  // The OAuth client accepts loopback authorization servers
  // (OAuth::AllowInsecureLoopback).
  bool AllowInsecureLoopback = false;
};

// New builds the service and wires it: the OAuth client, the standard
// probe, the registry's server hooks and core's settings hook.
std::shared_ptr<Service> New(const config::Config& cfg, store::Store* st, registry::Registry* reg,
                             runner::Runner* r, Options o = {});

// The token source handed to the MCP server.
class TokenSource {
 public:
  explicit TokenSource(std::shared_ptr<connectors::OAuth> o) : OAuth(std::move(o)) {}
  Result<std::string> AccessToken(const base::Context& ctx, const std::string& name, bool force) {
    return OAuth->AccessToken(ctx, name, force, false);
  }
  std::shared_ptr<connectors::OAuth> OAuth;
};

}  // namespace orim::connectors
