// One server process: the Daemon builds every service from the
// configuration (Build), binds its listeners and writes daemon.json
// (Listen), starts and stops everything in order (Serve) and releases it
// all (Close). Run is the one-call form of the serve command.
//
// Threads: Build and Listen run on the caller's thread before any service
// thread starts; Serve starts every loop on a thread of its own and returns
// only after each has ended.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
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
namespace orim::mcpserver {
class Server;
}
namespace orim::kelmomcp {
class Relay;
}

namespace orim::daemon {

class Domain;
class CoreFace;

// The services of one server, made by Build in this order, each over the
// ones before it; C++ releases them in reverse, so nothing outlives what it
// uses. Back edges (the account manager's change hook, the core's
// sub-agent prompt) are hooks set once the later service exists.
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

// Holds requests that arrive between binding and serving until the server
// serves (or stops).
class Gate {
 public:
  void Open();
  void Close();
  // Waits for the gate; false when it closed or ctx ended first.
  bool Wait(const base::Context& ctx);
  httpd::Handler Wrap(httpd::Handler h);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool open_ = false;
  bool closed_ = false;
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
  // The bound ports (0 before Listen).
  int APIPort() const;
  int MCPPort() const;

  // The background installer's state (the API's browser status, the
  // runner's engine note).
  AutoInstall& Installer() { return install_; }

  // The MCP server's handler; set by the wiring once it is built (none: the
  // MCP listener answers every request 404).
  httpd::Handler MCPHandler;

 private:
  friend Result<std::unique_ptr<Daemon>> Build(const base::Context& ctx, const Options& opts);
  void listenOps();
  void writeInstance();
  void log(std::string_view line) const;

  // Members in the order they are used by the ones after them: the HTTP
  // servers (released first) serve through the gates over the services.
  Options opts_;
  CachedDoctor doctor_;
  std::unique_ptr<Services> svc_;
  AutoInstall install_;
  Gate api_gate_, mcp_gate_, ops_gate_;
  std::unique_ptr<httpd::Server> api_srv_, mcp_srv_, ops_srv_;
  std::unique_ptr<mcpsock::Listener> ops_ln_;
  std::string ops_socket_;
  std::string api_addr_;
};

// Build assembles every service in order, starting nothing. On an error
// nothing stays open.
Result<std::unique_ptr<Daemon>> Build(const base::Context& ctx, const Options& opts);

// Run: PrepareEnv, Build, Listen, Serve, then Close and the restore; the
// exit code, and the error when preparing, building or listening failed.
std::pair<int, std::optional<Error>> Run(const base::Context& ctx, Options opts);

}  // namespace orim::daemon
