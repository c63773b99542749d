// One server process: the Daemon builds every service from the
// configuration (Build), binds its listeners and writes daemon.json
// (Listen), starts and stops everything in order (Serve) and releases it
// all (Close). Run is the one-call form of the serve command.
//
// Threads: Build and Listen run on the caller's thread before any service
// thread starts; Serve starts every loop on a thread of its own and returns
// only after each has ended.
//
// Build is the one place that makes the services, one builder per layer
// in dependency order (storage, engine and account, domain, surfaces:
// layers.*), and the record releases them in reverse. Files: the build and
// serve order (daemon.cc), the domain services (domain.*), core as the API sees it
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
#include "daemon/layers.h"
#include "daemon/options.h"
#include "httpd/router.h"

// The services' names come with layers.h.
namespace orim::httpd {
class Server;
}
namespace orim::mcpsock {
class Listener;
}

namespace orim::daemon {

// The services of one server: the four layers' bundles (layers.h), made by
// Build in this order, each over the ones before it; C++ releases them in
// reverse, so nothing outlives what it uses.
struct Services {
  Storage storage;
  Engine engine;
  DomainLayer domain;
  Surfaces surfaces;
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
  // A daemon without services (each operation then does nothing).
  Daemon();
  // Over the services Build made from opts (defaulted), logging to logf.
  Daemon(Options opts, base::LogFunc logf, std::string instance, std::unique_ptr<Services> svc);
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
  // runner's engine note); only while the services stand.
  AutoInstall& Installer() { return *svc_->engine.Install; }

  // Replaces the MCP server's handler on the MCP listener when set before
  // Listen (tests).
  httpd::Handler MCPHandler;

  // The desktop window (desktop.cc). InProcessHandler: the window's
  // in-process handler (none outside the no-port mode); the window app
  // removes it from its late handler before Close. Handoff: the sign-in
  // hand-off (none outside desktop mode). Mint: a nonce of it, or
  // "daemon: the sign-in handoff exists only in desktop mode". HandoffURL:
  // where the window signs in with a nonce ("/api/desktop/handoff" in the
  // no-port mode, whose window mints its own).
  std::shared_ptr<api::Desktop> InProcessHandler() const;
  // The remote-access address while it is on (no-port mode), else "".
  std::string RemoteURL() const;
  std::shared_ptr<auth::Handoff> Handoff() const;
  Result<std::string> Mint() const;
  std::string HandoffURL(std::string_view nonce) const;

 private:
  void listenOps();
  void writeInstance();
  // Serve's shutdown steps: the components' own, in order; then the HTTP
  // side beside the runs' stop.
  void stopComponents(const std::vector<Component>& comps);
  void stopHTTPAndRuns();
  // The in-process (NoTCP) mode (notcp.cc): the local MCP socket in place
  // of the TCP listeners.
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
  std::unique_ptr<Services> svc_;
  Gate api_gate_, mcp_gate_, ops_gate_;
  std::unique_ptr<httpd::Server> api_srv_, mcp_srv_, ops_srv_;
  std::unique_ptr<mcpsock::Listener> ops_ln_;
  std::string ops_socket_;
  // The local MCP socket (in-process mode only).
  std::unique_ptr<mcpsock::Listener> mcp_ln_;
  std::string mcp_socket_;
  std::string api_addr_;
  std::string api_host_;
};

// The desktop steps of Build over an API server: in desktop mode the
// sign-in hand-off (the options' or a new one on the options' clocks) enabled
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
