// Module api (src/api): the HTTP API and /ws. Server holds the services the
// routes reach (it owns none: its builder makes them first and keeps them for
// its life; a server of tests gets its own from tests/api/own_server.h) and
// mounts its route groups on the router (router.h: the mux, each route
// wrapped at Register by the guard for its access level; middleware.cc:
// sessions, local trust, re-auth, throttles; guards.cc: host and origin
// checks, HSTS, safe mode). Each route group is a handler class
// (groups.h) in its routes_<group>.cc, made over the server and mounted by
// New from the one table RouteIndex reads too (RouteGroups, routes.cc).
// The request framing is a library of its own with no server in it
// (api_framing): readBody and the models (body.h), the answers and
// writeError (errors.h), the services' errors as answers (domainerr.h). The
// desktop window's bridge and its streams are desktop*.cc, the static UI
// ui.cc, the live events events.cc and live.cc. The routes reach core
// through the seams below (Core, Engine, Chats), which the daemon's
// CoreFace implements; the file routes take the core's FileService and the
// bridge routes the bridges::Manager. The trust boundary: docs/TRUST.md.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "api/errors.h"
#include "api/groups.h"
#include "api/keep.h"
#include "api/router.h"
#include "base/clocks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "httpd/router.h"
#include "json/json.h"
#include "peeruid/peeruid.h"
#include "store/agents.h"

namespace orim::store {
class Store;
}
namespace orim::registry {
class Registry;
struct SettingsEvent;
}
namespace orim::secrets {
class Secrets;
}
namespace orim::kelmoauth {
class Manager;
}
namespace orim::auth {
class Auth;
class Handoff;
struct Session;
}
namespace orim::browserharness {
struct Status;
}
namespace orim::access {
class Store;
struct Policy;
}
namespace orim::web {
class FS;
}
namespace orim::connectors {
class Service;
}
namespace orim::search {
class Service;
}
namespace orim::agents {
class Service;
}
namespace orim::inbox {
class Inbox;
}
namespace orim::work {
class Work;
}
namespace orim::kelmomcp {
class Relay;
}
namespace orim::wiki {
class Wiki;
}
namespace orim::rules {
class Service;
}
namespace orim::core {
class FileService;
class VoiceService;
}
namespace orim::bridges {
class Manager;
}
namespace orim::api {

class Desktop;        // the desktop window's in-process handler (api/desktop.h)
class DesktopUploads;  // the window's chunked uploads (api/desktop_uploads.h)
class RemoteAccess;    // the daemon's remote-access switch (api/desktop_uploads.h)
struct StaticCaches;  // the static part's ETag and gzip caches (ui.cc)

// ---- seams ---------------------------------------------------------------

// The core as the status, health, doctor and settings routes see it.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual Result<void> ApplySettings(const base::Context& ctx, const json::Obj& before,
                                     const json::Obj& after) = 0;
  virtual Result<json::Value> ClaudeCheck(const base::Context& ctx) = 0;
  virtual Result<json::Value> Doctor(const base::Context& ctx, bool fresh) = 0;
  struct HealthInfo {
    int64_t running = 0;
    double paused_until = 0;  // float Unix seconds, 0 when not paused
  };
  // Asked on the listener's I/O thread: from memory, under short locks only.
  virtual HealthInfo Health() = 0;
  virtual Result<json::Obj> Status(const base::Context& ctx) = 0;
  // For a status answer kept between requests: the keys of Status that
  // change in memory without a store commit (the live runs, the pause, the
  // limit), read under short locks only, to be set afresh on each answer;
  // the rest of Status must then come from the store, the settings and
  // lookups that may lag a moment. nullopt (the default): Status is read
  // anew for every request.
  virtual std::optional<json::Obj> LiveStatus() { return std::nullopt; }
};

// The chat, task and question operations of the core, as the chat, task
// and question routes call them. Records come back in their JSON form
// (their declared key order); errors are the core's and the runner's own,
// for coreErr to map.
class Chats {
 public:
  virtual ~Chats() = default;
  // The main chat's task id (the chat is made on first use).
  virtual Result<int64_t> MainChat(const base::Context& ctx) = 0;
  // One page of a task (TaskDetail); nullopt when there is no such task.
  // limit 0 is the whole task; before 0 is from the newest message.
  virtual Result<std::optional<json::Value>> TaskPage(const base::Context& ctx, int64_t id, int64_t limit,
                                                      int64_t before) = 0;
  struct TaskQuery {
    std::string status;  // comma-separated statuses
    std::string q;
    int64_t limit = 200;
    int64_t before = 0;
  };
  // TaskView records, newest first.
  virtual Result<json::Value> Tasks(const base::Context& ctx, const TaskQuery& q) = 0;
  virtual Result<void> SendMessage(const base::Context& ctx, int64_t id, const std::string& text) = 0;
  virtual Result<void> Stop(const base::Context& ctx, int64_t id) = 0;
  // The owner's interactive message to the main chat; the chat's Task.
  virtual Result<json::Value> Chat(const base::Context& ctx, const std::string& text) = 0;
  virtual Result<json::Value> ClearChat(const base::Context& ctx) = 0;
  // For pages kept between requests: a count that moves on whenever a
  // MainChat or TaskPage answer could read differently (the store's commit
  // count, when both read the store alone); nullopt (the default): every
  // page is read anew.
  virtual std::optional<uint64_t> PagesVersion() { return std::nullopt; }
  // The model catalogue's list.
  virtual Result<json::Value> Models(const base::Context& ctx) = 0;
  // The same when memory alone holds it for certain (asked on the I/O
  // thread: never blocks).
  virtual std::optional<json::Value> ModelsInMemory() { return std::nullopt; }
  virtual Result<json::Value> SetChatModel(const base::Context& ctx, const std::string& model) = 0;
  virtual Result<json::Value> CompactChat(const base::Context& ctx, const std::string& focus) = 0;
  virtual Result<void> MarkChatSeen(const base::Context& ctx, double secs) = 0;
  // The open questions of every task, by id.
  virtual Result<json::Value> OpenQuestions(const base::Context& ctx) = 0;
  // The runner's answer: the closed Question.
  virtual Result<json::Value> Answer(const base::Context& ctx, int64_t question, const std::string& text) = 0;

  // ---- a sub-agent's chat
  // The owner's interactive "user" message into the agent's chat, with an
  // event (null for none); the chat's Task.
  virtual Result<json::Value> AgentChat(const base::Context& ctx, const store::Agent& agent,
                                        const std::string& text, const json::Value& event) = 0;
  virtual Result<json::Value> ClearAgentChat(const base::Context& ctx, const store::Agent& agent) = 0;
  virtual Result<json::Value> SetAgentChatModel(const base::Context& ctx, const store::Agent& agent,
                                                const std::string& model) = 0;
  virtual Result<json::Value> CompactAgentChat(const base::Context& ctx, const store::Agent& agent,
                                               const std::string& focus) = 0;
};

// The core orchestration service as the API server holds it.
class Core {
 public:
  virtual ~Core() = default;
  // The chat, task and question operations (nullptr when the core has none).
  virtual Chats* AsChats() { return nullptr; }
  // The core's file service, for the file and storage routes, and its
  // voice service, for the uploads they ingest (nullptr when there is none).
  virtual core::FileService* Files() { return nullptr; }
  virtual core::VoiceService* Voice() { return nullptr; }
  // The core's settings registry (nullptr when it has none).
  virtual registry::Registry* Reg() = 0;
  // The core's Engine face.
  virtual Engine* AsEngine() = 0;
  // Whether the core has a task runner.
  virtual bool HasRunner() = 0;
  // Installs the account manager as the runner's account-note, token and
  // limit source (only called when HasRunner).
  virtual void UseAccount(kelmoauth::Manager* m) = 0;
  // The account manager's change hook: forget the engine sign-in state and
  // wake the runner.
  virtual void SigninChanged() = 0;
  // The system monitor's snapshot for a range ("1h" or "24h"), and the
  // usage report of the last days; a 503 when the core has neither.
  virtual Result<json::Value> SystemSnapshot(const std::string& range) {
    (void)range;
    return Fail(errDetail(503, "the core is not running yet"));
  }
  virtual Result<json::Value> Usage(const base::Context& ctx, int64_t days) {
    (void)ctx;
    (void)days;
    return Fail(errDetail(503, "the core is not running yet"));
  }
  // The task runner's "try again" after an account limit: the limit still
  // in force (JSON, or null) and whether the account probe answered;
  // nullopt when the core has no runner.
  virtual std::optional<std::pair<json::Value, bool>> ResumeRunner(const base::Context& ctx) {
    (void)ctx;
    return std::nullopt;
  }
};

class UpdateAPI {
 public:
  virtual ~UpdateAPI() = default;
  virtual Result<json::Value> UpdateApply(const base::Context& ctx) = 0;
  virtual Result<json::Value> UpdateCheck(const base::Context& ctx) = 0;
  virtual Result<json::Value> UpdateStatus(const base::Context& ctx) = 0;
};

// Posts a text into a chat group of a bridge (bridge name empty for any).
using GroupSender = std::function<Result<json::Obj>(const base::Context& ctx, const json::Value& group,
                                                    std::string_view text, std::string_view bridge)>;

// The domain services (wiki, rule engine, work items, sub-agents, inbox)
// as the server starts them. Each service fills its hooks when the bundle
// is made for a core; the bundle starts and stops them.
struct Domain {
  config::Config Cfg;
  // The core the sub-agents service belongs to.
  const Core* Owner = nullptr;
  // The services themselves (owned by whoever made the bundle, which must
  // not outlive them); any may be absent.
  agents::Service* Agents = nullptr;
  inbox::Inbox* Inbox = nullptr;
  work::Work* Work = nullptr;
  wiki::Wiki* Wiki = nullptr;
  rules::Service* Rules = nullptr;

  // The wiki's removal of the retired built-in rule, and its log.
  std::function<Result<bool>(const base::Context&)> CleanLegacyRules;
  base::LogFunc WikiLog;
  // The rule loop and the inbox's due loop; each returns when ctx ends.
  std::function<void(const base::Context&)> RunRules;
  std::function<void(const base::Context&)> RunDue;
  // Hands a job to the sub-agents service's background jobs (a job runs
  // with a context of its own), and waits for all of them.
  std::function<void(std::function<void(const base::Context&)>)> Background;
  std::function<void()> WaitBackground;
  // The sub-agents' folder scaffolding.
  std::function<void(const base::Context&)> ScaffoldAll;
  // Sets the rule engine's group sender (empty when its core interface is
  // not the bundle's adapter).
  std::function<void(GroupSender)> SetGroupSender;

  // Start starts the two loops and the scaffolding job (nothing in safe
  // mode) and returns the stop function, which waits for them; the caller
  // cancels ctx first.
  std::function<void()> Start(const base::Context& ctx);
  void UseGroupSender(GroupSender sender);
};

// The page of the owner's Chrome that lists the browsers open to remote
// debugging.
inline constexpr std::string_view kInspectURL = "chrome://inspect/#remote-debugging";

// openInspect starts the Chrome at chrome (hidden, on the inspect page) and
// lets it run on (winproc reaps it); false when chrome is empty, ctx has
// ended or the start fails (logged).
bool openInspect(const base::Context& ctx, const std::string& chrome, const base::LogFunc& log = {});

// The built-in HTTPS server's state as the remote-access page shows it.
struct TLSStatus {
  bool Running = false;
  std::string Error;
  int64_t CertExpires = 0;  // Unix seconds; 0 when unknown
};

// ---- the server ------------------------------------------------------------

// What a server is handed: the services it reaches, each owned by the
// builder and kept for the server's life (any may be absent).
struct Services {
  store::Store* Store = nullptr;
  registry::Registry* Registry = nullptr;
  // The owner authority.
  auth::Auth* Auth = nullptr;
  // The remote-access policy store.
  access::Store* AccessStore = nullptr;
  // The account manager, already wired to the registry and the core.
  kelmoauth::Manager* Kelmo = nullptr;
  // The core's faces, its domain bundle and the connectors service made
  // with it.
  std::shared_ptr<api::Core> Core;
  std::shared_ptr<api::Domain> Domain;
  std::shared_ptr<connectors::Service> Connectors;
  std::string Instance;
  // The chat bridges' manager (none: the bridge routes answer 503), and
  // the bridges' list /health shows (asked on the listener's I/O thread:
  // from memory only).
  bridges::Manager* Bridges = nullptr;
  std::function<std::shared_ptr<const json::Value>()> HealthBridges;
  std::function<std::pair<std::string, std::string>()> BrowserInstall;
  // The self-updater's operations (none: the update routes answer 404).
  std::shared_ptr<UpdateAPI> Update;
  // The relay to the hosted MCP service (none: its status is read from the
  // settings).
  std::shared_ptr<kelmomcp::Relay> KelmoMCP;
  base::LogFunc Logf;
  // The clocks the routes read (times written to the store, snoozes,
  // setup steps).
  base::Clocks* Clocks = &base::RealClocks();
};

namespace testing {
// The tests' view of a server's internals (tests/api/server_access.h).
struct ServerAccess;
}  // namespace testing

class Server {
 public:
  // PeerSameUser replaces the same-user loopback test when set.
  std::function<bool(const httpd::Request&)> PeerSameUser;
  // The platform's same-user test of a connection's two ends (replaceable
  // for tests; PeerSameUser, when set, replaces the whole check instead).
  std::function<bool(const peeruid::Endpoint& peer, const peeruid::Endpoint& local)> PeerTest;
  config::Config Cfg;
  store::Store* Store = nullptr;
  // The settings registry (the core's own, when it has one).
  registry::Registry* Registry = nullptr;
  // The owner authority.
  auth::Auth* Auth = nullptr;
  // The remote-access policy store (the Access field; that word names the
  // access levels here).
  access::Store* AccessStore = nullptr;
  std::shared_ptr<api::Core> Core;
  std::shared_ptr<api::Domain> Domain;
  kelmoauth::Manager* Kelmo = nullptr;
  api::Engine* Engine = nullptr;
  // The chat bridges' manager (none: the bridge routes answer 503).
  bridges::Manager* Bridges = nullptr;
  std::string Instance;
  // Asked by /health on the listener's I/O thread: it must answer from
  // memory. The same pointer stands for the same list: /health keeps its
  // answer while the pointer and the engine's figures stay.
  std::function<std::shared_ptr<const json::Value>()> HealthBridges;
  std::shared_ptr<UpdateAPI> Update;
  std::string ProxyTestURL;
  std::pair<std::string, std::string> ACMEAddrs;
  // The built-in HTTPS server's state (set by whoever runs that server).
  std::function<TLSStatus()> AccessStatus;
  // The domain check's name lookup and this machine's interface addresses
  // (empty: the system resolver and the interfaces' own list).
  std::function<Result<std::vector<std::string>>(const base::Context& ctx, const std::string& host)> LookupDomain;
  std::function<Result<std::vector<std::string>>()> LocalAddrs;
  // The clocks the routes read (from Services).
  base::Clocks* Clocks = &base::RealClocks();
  base::LogFunc Logf;
  // Finds the owner's Chrome for the desktop inspect page; empty: the
  // browser module's search on this system (PATH, then the install places).
  std::function<std::string()> FindChrome;
  // How long a kept status answer is served at most: the parts it reads
  // outside the store (the bridges' and the account's state, the browser
  // block, the engine's sign-in and blocked reason) may lag that much. Set
  // before the first status request.
  std::chrono::milliseconds StatusKeptFor{1000};
  // The web UI's files (none: no UI), chosen by the static routes from
  // Cfg.UIDir when they are mounted.
  std::shared_ptr<const web::FS> UI;
  // New builds the server over the services it is handed and mounts every
  // route group (in order). With a store and no guard given the guard is
  // the session guard; without a store and guard it is denyNonPublic.
  static std::unique_ptr<Server> New(const config::Config& cfg, const Services& svc, Guard guard = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // The domain bundle and the connectors service the server was built
  // with, or handed since (tests hand them over when they install a core
  // after the server was built: tests/api/own_server.h). The connectors
  // service is none while there is no core.
  void UseDomain(std::shared_ptr<api::Domain> d);
  std::shared_ptr<api::Domain> CurrentDomain();
  void UseConnectors(std::shared_ptr<connectors::Service> svc);
  std::shared_ptr<connectors::Service> CurrentConnectors();

  // EnableSearch keeps the search service and mounts GET /api/search
  // (routes_search.cc).
  void EnableSearch(std::shared_ptr<search::Service> svc);
  // EnableDesktopBrowser stores the desktop's confirmation before the agent
  // uses the owner's own Chrome and mounts the desktop browser routes.
  void EnableDesktopBrowser(std::function<bool()> confirm);
  // EnableDesktopUploads empties the uploads folder dir (made again
  // owner-only) and mounts the window's four chunked-upload routes
  // (desktop_uploads.cc); an error "uploads: ..." when the folder cannot be
  // prepared.
  Result<void> EnableDesktopUploads(const std::string& dir);
  // EnableDesktopRemote keeps the remote-access control and mounts the
  // window's two switch routes.
  void EnableDesktopRemote(std::shared_ptr<RemoteAccess> remote);
  // EnableDesktopHandoff stores the desktop's nonce store and mounts the
  // sign-in hand-off route.
  void EnableDesktopHandoff(std::shared_ptr<auth::Handoff> nonces);
  // handoff: the hand-off answer for a request carrying a nonce in n
  // (the route, and the desktop window's own sign-in): the session cookie
  // and a 303 to "/"; a failure is returned, not written.
  Result<void> handoff(httpd::ResponseWriter& w, httpd::Request& r, auth::Handoff* nonces);
  // DesktopHandler: the desktop window's in-process handler over this
  // server's routes behind the safe-mode guard, with an empty jar. Without
  // is_main no window is the main one; without window_token none has a token.
  std::shared_ptr<Desktop> DesktopHandler(std::function<bool(const std::string&)> is_main,
                                          std::function<std::string(const std::string&)> window_token);
  // The agent browser's status (tabs probed when asked; `kept`: the settings
  // and the browser found on the disk as the status route keeps them), and
  // the owner's own Chrome switched on (after the desktop's confirmation) or
  // off.
  browserharness::Status BrowserStatus(const base::Context& ctx, bool probe_tabs, bool kept = false);
  Result<void> SetOwnChrome(const base::Context& ctx, bool on);

  // Register (the route registry's register; the word is taken in C++)
  // mounts one route. A level outside 1..5 throws
  // std::logic_error("api: route \"...\" has no access level") before any
  // lock is taken; a pattern registered before throws
  // std::logic_error("api: route \"...\" registered twice"); a pattern the
  // router refuses throws its error. All are wiring errors at start-up.
  void Register(std::string_view pattern, Access access, httpd::Handler h,
                 httpd::RouteOptions opts = {});
  // The same for a blocking route that may answer some requests without
  // blocking (its hook, asked by Blocks).
  void Register(std::string_view pattern, Access access, httpd::Handler h, httpd::RouteOptions opts,
                httpd::BlocksHook blocks);
  std::vector<Route> Routes() const;
  // The request handler of the API listener and the built-in HTTPS server:
  // AccessGuard, HostGuard, SafeModeGuard, then the router.
  httpd::Handler Handler() const;
  // RemoteHandler: the chain of the remote-access listener bound to
  // bind_host. Its requests are marked (never same-user local trust) and
  // the bind host's name is accepted as Host besides the allowed ones.
  httpd::Handler RemoteHandler(std::string_view bind_host) const;
  // Blocks: whether answering r through Handler (remote: RemoteHandler)
  // may block, asked on the listener's I/O thread. A request blocks when
  // its route says so (RouteOptions blocking, or its blocks hook for this
  // request) or its route's guard may: past the public and setup levels
  // the session guard reads the store for a cookie unless the request is
  // locally trusted, and the recent sign-in check always may. A guard other
  // than the session guard or denyNonPublic is taken to block. Routes are
  // all registered before the listener serves.
  bool Blocks(const httpd::Request& r, bool remote = false) const;

  // ---- the guard chain (guards.cc) ----
  // HSTS on the public domain over TLS.
  httpd::Handler AccessGuard(httpd::Handler next) const;
  httpd::Handler HostGuard(httpd::Handler next) const { return hostGuard({}, std::move(next)); }
  httpd::Handler SafeModeGuard(httpd::Handler next) const;
  // ConnContext: the per-connection context hook (httpd's conn_context) of
  // the local listener; the same-user test then runs once per connection.
  base::Context ConnContext(const base::Context& ctx, const httpd::Peer& peer) const;

  // EnableLegacyClaim mounts POST /api/setup/owner (level setup) for an
  // install without owner.
  void EnableLegacyClaim();

  // One route of the route index: its pattern, its level, and whether it
  // writes its answer itself rather than through the adaptor.
  struct GroupRoute {
    std::string_view pattern;
    Access access = Access::kSession;
    bool plain = false;
  };
  // One route group: its name, the maker of its handlers (none for a group
  // the wiring enables: the Enable methods above) and its routes in
  // mounting order.
  struct RouteGroup {
    std::string_view name;
    MakeGroup make = nullptr;
    std::vector<GroupRoute> routes;
  };
  // The route groups (routes.cc): New makes and mounts those with a maker
  // in this order, and RouteIndex lists every group's routes from it.
  static const std::vector<RouteGroup>& RouteGroups();

 private:
  friend struct testing::ServerAccess;
  // The window bridge serves the route table behind the safe-mode guard and
  // signs in through the hand-off nonces.
  friend class Desktop;
  // The static part (ui.cc) reaches its caches.
  friend StaticCaches& cachesOf(Server& s);

  Server() = default;

  httpd::Handler hostGuard(std::set<std::string> extra, httpd::Handler next) const;
  // The refusal message of the host check; empty when the request passes.
  std::string hostCheck(const httpd::Request& r, const std::set<std::string>& extra) const;

  // ---- who is asking (middleware.cc) ----
  // sessionGuard: public and setup routes as they are; the others need a
  // principal (level 4 a recent one; level 5 none ever passes here).
  httpd::Handler sessionGuard(Access level, httpd::Handler h) const;
  bool localTrusted(const httpd::Request& r) const;
  bool peerSameUser(const httpd::Request& r) const;

  // ---- the remote-access policy ----
  bool trustedProxy(std::string_view addr) const;

  Result<json::Value> legacyClaim(httpd::ResponseWriter& w, httpd::Request& r);

  // openInspect for this server: its Chrome search and its log.
  bool openInspect(const base::Context& ctx);

 public:
  // ---- what the routes share (routes_status.cc); the route groups written as
  // free functions in their own files call these too ----
  // checkRecent: a session signed in recently enough for a sensitive change.
  Result<void> checkRecent(const base::Context& ctx, const auth::Session& s) const;
  // tls: the request came over TLS (directly or through a trusted proxy).
  bool tls(const httpd::Request& r) const;
  // policy: the remote-access policy in force.
  std::shared_ptr<const access::Policy> policy() const;
  // engine: the core's Engine, or the fallback engine while there is none.
  api::Engine& engine();
  // chats: the core's chat operations; a 503 while no core is wired.
  Result<Chats*> chats() const;
  // files: the core's file service; voice: its voice service, for the
  // uploads it ingests; each a 503 while no core is wired.
  Result<core::FileService*> files() const;
  Result<core::VoiceService*> voice() const;
  // updateConfig: the one way routes change settings: the registry's
  // Update, then the engine applies the change.
  Result<registry::SettingsEvent> updateConfig(httpd::Request& r, const json::Obj& changes);
  // directLoopback: peer and Host both loopback, and no forwarding header.
  static bool directLoopback(const httpd::Request& r);
  // Who is asking (middleware.cc), for the sign-in and setup routes.
  // principal: local trust, then the last session cookie, then (while
  // nobody owns the install) the legacy UI token.
  Result<std::optional<auth::Session>> principal(httpd::Request& r, bool websocket) const;
  // clientIP: the caller's address (the forwarded one behind a trusted proxy).
  std::string clientIP(const httpd::Request& r) const;
  // startSession sets the session cookie and expires the legacy one.
  void startSession(httpd::ResponseWriter& w, const httpd::Request& r, std::string_view token) const;
  // The agent-browser block of the status answer: {in_use, mode, state, view}.
  json::Obj browserStatusBlock(const base::Context& ctx);
  // What the status route keeps between calls (routes_status.cc).
  struct StatusKeep;
  StatusKeep* statusKeep();
  // Services::KelmoMCP: the relay to the hosted MCP service (none: the
  // tools route reads its status from the settings).
  kelmomcp::Relay* kelmoMCP() const { return kelmo_mcp_.get(); }
  // The route handler adaptor bound to this server's log function.
  httpd::Handler route(RouteHandler h);
  void logLine(std::string_view line) const;
  // The mounted routes, for the static part's 405 (the methods other routes
  // serve for a path).
  const Router& router() const { return *router_; }

 private:
  // The handlers of the groups New mounted, kept for the routes that call
  // into them.
  std::vector<std::unique_ptr<GroupHandlers>> groups_;
  // The static part's caches, made when its routes are mounted (ui.cc); the
  // websocket routes' answers to a plain request are served from them too.
  std::shared_ptr<StaticCaches> staticCaches;

  // The mux and its routes, each behind the guard New picks.
  std::optional<Router> router_;
  // The engine answering until a core is wired in.
  std::unique_ptr<api::Engine> fallback_;
  // Services::BrowserInstall and Services::KelmoMCP.
  std::function<std::pair<std::string, std::string>()> browser_install_;
  std::shared_ptr<kelmomcp::Relay> kelmo_mcp_;
  std::once_flag status_once_;
  std::shared_ptr<StatusKeep> status_keep_;
  // The desktop's confirmation hook (EnableDesktopBrowser).
  std::function<bool()> own_chrome_confirm_;
  // The desktop's hand-off nonces (EnableDesktopHandoff).
  std::shared_ptr<auth::Handoff> handoff_;
  // The window's chunked uploads and remote-access control
  // (EnableDesktopUploads, EnableDesktopRemote).
  std::shared_ptr<DesktopUploads> uploads_;
  std::shared_ptr<RemoteAccess> remote_;
  // The search service (EnableSearch).
  std::shared_ptr<search::Service> search_;
  mutable std::mutex mu_;
  // The connectors service (with Domain, under mu_).
  std::shared_ptr<connectors::Service> connectors_;
};

}  // namespace orim::api
