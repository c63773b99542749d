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
namespace orim::registry {
class Registry;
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
  std::unique_ptr<store::Store> Store;
  registry::Registry* Reg = nullptr;
  std::unique_ptr<runner::Runner> Runner;
  std::unique_ptr<core::Core> Core;
  std::unique_ptr<api::Server> API;
  // The built-in MCP server, served on the MCP listener.
  std::unique_ptr<mcpserver::Server> MCP;
  // The run's path to the maker's hosted MCP service (mounted by the MCP server).
  std::shared_ptr<kelmomcp::Relay> Relay;
  // The domain services (wiki, rules, work lists, sub-agents, inbox,
  // connectors) behind the API server's domain bundle.
  std::unique_ptr<daemon::Domain> Domain;
  base::LogFunc Logf;
  bool Desktop = false;
  std::string InstanceID;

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

  Options opts_;
  AutoInstall install_;
  std::shared_ptr<api::Core> core_face_;
  std::unique_ptr<httpd::Server> api_srv_, mcp_srv_, ops_srv_;
  std::unique_ptr<mcpsock::Listener> ops_ln_;
  std::string ops_socket_;
  std::string api_addr_;
  Gate api_gate_, mcp_gate_, ops_gate_;
  CachedDoctor doctor_;
};

// Build assembles every service in order, starting nothing. On an error
// nothing stays open.
Result<std::unique_ptr<Daemon>> Build(const base::Context& ctx, const Options& opts);

// Run: PrepareEnv, Build, Listen, Serve, then Close and the restore; the
// exit code, and the error when preparing, building or listening failed.
std::pair<int, std::optional<Error>> Run(const base::Context& ctx, Options opts);

}  // namespace orim::daemon
