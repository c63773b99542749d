// One server process: the Daemon builds every service from the
// configuration (Build), binds its listeners and writes daemon.json
// (Listen), starts and stops everything in order (Serve) and releases it
// all (Close). Run is the one-call form of the serve command.
//
// Threads: Build and Listen run on the caller's thread before any service
// thread starts; Serve starts every loop on a thread of its own and returns
// only after each has ended.
//
// Build is the one place that makes the services, in dependency order
// (store, secrets, registry, owner authority, policy, account, runner,
// core, the domain services, bridges, MCP server, API server), and the
// record releases them in reverse. Files: the build and serve order
// (daemon.cc), the domain services (domain.*), core as the API sees it
// (coreface.*), built-in HTTPS (tls.*), remote access (remote.*), the
// updater (updater.*), the desktop steps (desktop.cc), options and
// environment (options.*, env.*).
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "base/log.h"
#include "base/signal.h"
#include "config/config.h"
#include "daemon/autoinstall.h"
#include "daemon/options.h"
#include "httpd/router.h"

namespace orim::store {
class Store;
}
namespace orim::secrets {
class Secrets;
}
namespace orim::registry {
class Registry;
}
namespace orim::auth {
class Auth;
class Handoff;
}
namespace orim::access {
class Store;
}
namespace orim::kelmoauth {
class Manager;
}
namespace orim::api {
class Server;
class Core;
class Desktop;
}
namespace orim::core {
class Core;
}
namespace orim::runner {
class Runner;
}
namespace orim::httpd {
class Server;
}
namespace orim::mcpsock {
class Listener;
}
namespace orim::daemon {
class Remote;
}
namespace orim::mcpserver {
class Server;
}
namespace orim::bridges {
class Manager;
struct GroupService;
}
namespace orim::kelmomcp {
class Relay;
}

namespace orim::selfupdate {
class Updater;
}

namespace orim::daemon {

class Domain;
class CoreFace;
class UpdateService;
class TLSServer;

// The services of one server, made by Build in this order, each over the
// ones before it; C++ releases them in reverse, so nothing outlives what it
// uses. Back edges (the account manager's change notice to the core, the
// runner's engine note from the background installer) go through a Hook
// (hook.h) made before both and set once the later service exists; the
// core's sub-agent prompt is set by the domain services and cleared when
// they go.
struct Services {
  Services();
  ~Services();
  Services(const Services&) = delete;
  Services& operator=(const Services&) = delete;

  std::unique_ptr<store::Store> Store;
  std::shared_ptr<secrets::Secrets> Secrets;
  std::unique_ptr<registry::Registry> Reg;
  // The owner authority.
  std::unique_ptr<auth::Auth> Owner;
  // The remote-access policy store (none without a data folder).
  std::unique_ptr<access::Store> Access;
  // The account manager.
  std::unique_ptr<kelmoauth::Manager> Kelmo;
  std::unique_ptr<runner::Runner> Runner;
  std::unique_ptr<core::Core> Core;
  // The core as the API server sees it.
  std::shared_ptr<CoreFace> Face;
  // The domain services (wiki, rules, work lists, sub-agents, inbox,
  // connectors) behind the API server's domain bundle.
  std::unique_ptr<daemon::Domain> Domain;
  // The chat bridges over the core, the sub-agents and the inbox (the API
  // server's bridge routes reach the manager itself), and their group sends
  // (MCP tools, rules).
  std::unique_ptr<bridges::Manager> Bridges;
  std::unique_ptr<bridges::GroupService> Groups;
  // The run's path to the maker's hosted MCP service (mounted by the MCP
  // server).
  std::shared_ptr<kelmomcp::Relay> Relay;
  // The built-in MCP server, served on the MCP listener.
  std::unique_ptr<mcpserver::Server> MCP;
  std::unique_ptr<api::Server> API;
};

// The store's in-use error, for front ends that must recognise a database
// held by another process.
bool IsInUse(const Error& err);

// The Bot API addresses the end-to-end program may point at local fakes
// (ORIM_AGENT_TELEGRAM_API, ORIM_AGENT_BALE_API); empty in a release build.
std::map<std::string, std::string> BridgeEndpoints(const base::LookupEnv& getenv);

// Holds requests that arrive between binding and serving until the server
// serves (or stops): one signal settles it, and a close answers every held
// and later request with 503.
class Gate {
 public:
  void Open() { settled_.Fire(); }
  void Close() {
    closed_ = true;
    settled_.Fire();
  }
  // Waits for the gate; false when it closed or ctx ended first.
  bool Wait(const base::Context& ctx) const { return settled_.Wait(ctx) && !closed_; }
  // Whether Wait would return at once.
  bool Settled() const { return settled_.Fired(); }
  httpd::Handler Wrap(httpd::Handler h);

 private:
  base::Signal settled_;
  std::atomic<bool> closed_{false};
};

class Daemon {
 public:
  Daemon();
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  config::Config* Cfg = nullptr;
  base::LogFunc Logf;
  bool Desktop = false;
  std::string InstanceID;

  // The services (none once Close let them go).
  store::Store* Store() const;
  registry::Registry* Reg() const;
  runner::Runner* Runner() const;
  core::Core* Core() const;
  api::Server* API() const;
  mcpserver::Server* MCP() const;
  daemon::Domain* Domain() const;
  bridges::Manager* Bridges() const;

  // The default components' operations; each does nothing when the daemon
  // has no such service.
  Result<void> runBridges(const base::Context& ctx);
  Result<void> shutdownBridges(const base::Context& ctx);
  Result<void> runConnectors(const base::Context& ctx);
  Result<void> runKelmo(const base::Context& ctx);

  // Binds the API and MCP listeners and the operator socket, writes
  // daemon.json and calls OnBound.
  Result<void> Listen();
  // Starts everything, waits for the caller's context to end or a
  // component to die, shuts down in order; the exit code (0 or 1).
  int Serve(const base::Context& ctx);
  // Removes daemon.json (when it still names this instance), closes the
  // sockets and the store.
  Result<void> Close();

  std::chrono::nanoseconds ShutdownBudget() const { return opts_.ShutdownBudget(); }
  // The operator socket's path; empty when none could be opened.
  const std::string& OpsSocket() const { return ops_socket_; }
  // The local MCP socket's path in the in-process mode; empty otherwise.
  const std::string& MCPSocket() const { return mcp_socket_; }
  // The bound ports (0 before Listen).
  int APIPort() const;
  int MCPPort() const;

  // The background installer's state (the API's browser status, the
  // runner's engine note).
  AutoInstall& Installer() { return *install_; }

  // The MCP server's handler; set by the wiring once it is built (none: the
  // MCP listener answers every request 404).
  httpd::Handler MCPHandler;

  // The desktop window (desktop.cc). InProcessHandler: the window's
  // in-process handler (none outside the no-port mode); the window app
  // removes it from its late handler before Close. Handoff: the sign-in
  // hand-off (none outside desktop mode). Mint: a nonce of it, or
  // "daemon: the sign-in handoff exists only in desktop mode". HandoffURL:
  // where the window signs in with a nonce ("/api/desktop/handoff" in the
  // no-port mode, whose window mints its own).
  std::shared_ptr<api::Desktop> InProcessHandler() const { return window_; }
  // The remote-access address while it is on (no-port mode), else "".
  std::string RemoteURL() const;
  std::shared_ptr<auth::Handoff> Handoff() const { return handoff_; }
  Result<std::string> Mint() const;
  std::string HandoffURL(std::string_view nonce) const;

 private:
  friend Result<std::unique_ptr<Daemon>> Build(const base::Context& ctx, const Options& opts);
  friend std::unique_ptr<selfupdate::Updater> NewUpdater(Daemon& d);
  void listenOps();
  // The desktop steps of Build, once the API server stands.
  void wireDesktop();
  void writeInstance();
  // The in-process (NoTCP) mode (notcp.cc): the window's uploads at build
  // time; the local MCP socket in place of the TCP listeners.
  Result<void> buildInProcess();
  Result<void> listenInProcess();
  // The MCP server's address for the serving log line.
  std::string mcpAddr() const;
  // The MCP server, held at its gate until Serve; guard, when given, wraps
  // the MCP handler inside the gate.
  void makeMCPServer(const std::function<httpd::Handler(httpd::Handler)>& guard);
  void log(std::string_view line) const;

  // Members in the order they are used by the ones after them: the HTTP
  // servers (released first) serve through the gates over the services.
  Options opts_;
  CachedDoctor doctor_;
  // The background installer, made after the runner it wakes; it outlives
  // the services, whose runner and API read its state.
  std::unique_ptr<AutoInstall> install_;
  std::unique_ptr<Services> svc_;
  // The desktop sign-in hand-off and the window's handler over the API
  // server (released before the services).
  std::shared_ptr<auth::Handoff> handoff_;
  std::shared_ptr<api::Desktop> window_;
  std::shared_ptr<Remote> remote_;  // the no-port mode's remote access
  // The built-in HTTPS server (none in the no-port mode or without a policy
  // store); released before the services its listeners serve.
  std::shared_ptr<TLSServer> tls_;
  Gate api_gate_, mcp_gate_, ops_gate_;
  std::unique_ptr<httpd::Server> api_srv_, mcp_srv_, ops_srv_;
  std::unique_ptr<mcpsock::Listener> ops_ln_;
  std::string ops_socket_;
  // The local MCP socket (in-process mode only).
  std::unique_ptr<mcpsock::Listener> mcp_ln_;
  std::string mcp_socket_;
  std::string api_addr_;
  std::string api_host_;
  // The self-updater and its update operations (set only when the front
  // end asks for self-update; updater.*).
  std::shared_ptr<UpdateService> update_;
};

// The desktop steps of Build over an API server: in desktop mode the
// sign-in hand-off (the options' or a new one on the system clock) enabled
// on the server, and the desktop browser routes with the options'
// own-Chrome confirmation when there is one; in the no-port mode the window's in-process handler with
// the options' window checks.
struct DesktopWiring {
  std::shared_ptr<auth::Handoff> Handoff;
  std::shared_ptr<api::Desktop> Window;
};
DesktopWiring WireDesktop(api::Server& api, const Options& o);

// checkModes: the no-TCP mode needs desktop mode and both window checks,
// binds its own socket (no listeners given) and serves no self-update (the
// updater's health address is the API listener's).
Result<void> checkModes(const Options& o);

// Build assembles every service in order, starting nothing. On an error
// nothing stays open.
Result<std::unique_ptr<Daemon>> Build(const base::Context& ctx, const Options& opts);

// Run: PrepareEnv, Build, Listen, Serve, then Close and the restore; the
// exit code, and the error when preparing, building or listening failed.
std::pair<int, std::optional<Error>> Run(const base::Context& ctx, Options opts);

}  // namespace orim::daemon
