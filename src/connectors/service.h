// The connector service: the owner's list of outside MCP servers (the
// setting mcp.servers), its views for the web UI, the add, edit, rename
// and remove operations with validation and the re-authentication guard,
// the one-at-a-time tests per connector, the sign-in hooks of the OAuth
// client, the clean-up when entries change, the sweep of expired sign-ins,
// and the token source of engine runs.
//
// Module connectors (src/connectors): the outside MCP servers of every run (the setting mcp.servers): the
// template catalogue (Templates, FindTemplate, CatalogueJSON; hosted addresses and pinned packages in hosts),
// entries from templates (Build, ValuesOf, UniqueName, FieldErrors, UnknownTemplateError); Python-style URL
// handling and checks (URLSplit with Hostname/Port/String, URLJoin, URLOrigin, PyQuote, ParseQSL,
// UnquotePlus, WithQuery, FormEncode, PyG, IsLoopbackName, CheckURL, CheckTarget — both address families
// through the resolver pool, bounded by the caller's context; behind a proxy an unresolvable name passes only
// when dotted and not local —, Canonical, CheckURLEntry, Short, PyLoads, discovery URL forms, BearerParams);
// the OAuth client (OAuth: the guarded and plain client pair, request with same-origin GET redirects by hand,
// getJSON, JSONObject, bounded step budgets, per-name lock, registration locks and forced-refresh marks,
// Reset; Register/loadClient (one dynamic registration per issuer and redirect URI); the sign-in flow Start,
// Complete, ParseRedirect, Cancel, Status/Pending, Forget, Sweep, needsSignin, newerSignin; AccessToken with
// refresh 120 s before expiry, rotation, compare-and-swap and refusal handling, tokenRequest/parseTokens,
// addPending, PKCE, TokenURLSafe; Discover of protected-resource and authorization-server metadata,
// CheckMetadata; Hooks); the probe (Probe, TransportOf, ProbeState: the handshake and tool pages through
// mcp::Client, stdio over a process-group job ended 2 s after its input closes (at once when the time is up),
// its error output read for at most 2 s more, streamable HTTP through the outbound client's transport;
// time-outs in ProbeOptions, the stderr tail redacted); the Service (views, Add/Update/Remove/AddConnector
// under one write lock, connector events, Test one probe per name, sign-in hooks, registry hooks, Run sweep
// loop) and TokenSource; the Google connector (Google: service and server tables, ScopesFor, Settings, the
// card Status, Start, completeRow, AccessToken with refresh under the "@google" lock, Test, SignOut;
// MCPServers, the runner's ExtraServers hook, with credential files under <run>/.google; CleanGoogleFolders;
// ImportGoogle). Uses: base, json, config, mcp, netproxy, outbound, store, registry, secrets, winproc,
// runner, core; RE2, Boost.URL.
//
// Ownership:
// - connectors owns only its table of running tests (mu) and the write lock that serialises a read, change
//   and write of mcp.servers; connectors, secrets, states, tokens and pending sign-ins live in the registry
//   and the store. A test runs on a thread of its own, detached from its caller, under a 60 s deadline, and
//   stores its outcome only when the entry is unchanged apart from enabled. Every request of discovery, the
//   MCP initialize included, goes through the guarded client with the target check before each hop. Entries
//   the agent adds arrive switched off; switching on, or testing while off, an entry that runs a local
//   command asks the route's guard for a recent sign-in. The Google sign-in is the token row "@google"
//   (tokens encrypted); its refresh is serialised by the OAuth client's lock for that name. MCPServers writes
//   the Google servers' credential files (refresh token and client secret in the formats the servers read)
//   into <task folder>/.google (folders 0700, files 0600), removing an earlier run's folder first;
//   Service::Run removes .google from every task folder whose task has no live run (Runner::Live) at start
//   and on each 30 s pass, skipping folders written in the last 60 s (a run being prepared).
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

// New builds the service and wires it: the OAuth client, the standard
// probe, the registry's server hooks and core's settings hook.
std::shared_ptr<Service> New(const config::Config& cfg, store::Store* st, registry::Registry* reg,
                             runner::Runner* r);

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
