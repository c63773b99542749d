// The daemon's composition root, one builder per layer: storage, engine
// and account, domain, surfaces. Each builder takes the bundles of the
// layers below it and returns its own bundle, a struct that owns the
// layer's services. Build calls them in that order; a bundle declares its
// members in the order they are made, and the daemon's Services record
// holds the four bundles in the same order, so each service is released
// before what it uses. The CLI doctor builds the same storage and engine
// (without the account, the installer or the cached doctor).
//
// Late bindings. Every service gets what it uses when it is made, except
// where a lower service calls into a higher one; each such call is a real
// cycle, handed over once by the builder that makes the higher service:
// - the account manager's sign-in notice reaches the core (a Hook): the
//   runner takes its tokens from the manager and the core is made over the
//   runner;
// - the runner's engine note is the background installer's (a Hook): the
//   installer finds the engine through the runner, wakes it and rewrites
//   the persona for it;
// - the core's doctor is the cached doctor, whose checks read the core's
//   settings;
// - the core's sub-agent prompt is the sub-agents service's, which reaches
//   the core through its core port (set by the Domain, cleared when it goes);
// - the rule engine's group sender is the bridges' group sends: the bridges
//   sit over the sub-agents, the sub-agents over the wiki, the wiki holds
//   the rule engine (cleared before the group sends go);
// - the API server and built-in HTTPS: HTTPS serves the API's chain, the
//   API shows its status and addresses;
// - the API server and remote access: the switch serves the API's handler,
//   the API's desktop routes turn the switch;
// - the ports bound by Listen reach the runner's and the core's
//   configuration.
// Besides those, nothing the builders make is changed once made, with two
// exceptions the API server brings itself:
// - handed the core, the API server points its account manager at its
//   registry and the runner's account sources at that manager
//   (CoreFace::UseAccount): in the daemon the registry and the manager
//   they were already made with;
// - the desktop modes turn on route groups of the API server through its
//   Enable calls (the hand-off, the own-Chrome routes, the uploads): they
//   exist only in those modes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clocks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "daemon/autoinstall.h"
#include "daemon/options.h"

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
namespace orim::runner {
class Runner;
}
namespace orim::core {
class Core;
}
namespace orim::bridges {
class Manager;
struct GroupService;
}
namespace orim::search {
class Service;
}
namespace orim::kelmomcp {
class Relay;
}
namespace orim::mcpserver {
class Server;
}
namespace orim::api {
class Server;
class Desktop;
}

namespace orim::daemon {

class CoreFace;
class Domain;
class UpdateService;
class Remote;
class TLSServer;

// ---- storage: the database and what reads and writes it directly

struct Storage {
  Storage();
  ~Storage();
  Storage(Storage&&) noexcept;
  Storage& operator=(Storage&&) noexcept;

  std::unique_ptr<store::Store> Store;
  std::shared_ptr<secrets::Secrets> Secrets;
  std::unique_ptr<registry::Registry> Reg;
  // The owner authority.
  std::unique_ptr<auth::Auth> Owner;
  // The remote-access policy store (none without a data folder).
  std::unique_ptr<access::Store> Access;
};

// The server's own database, opened for it alone (an in-use error names
// the doctor), with the key file checked against it.
// Its rows are timed by the clocks.
Result<std::unique_ptr<store::Store>> OpenServerStore(const base::Context& ctx, const config::Config& cfg,
                                                      const base::LogFunc& logf,
                                                      base::Clocks* clocks = &base::RealClocks());
// The services over an opened store; desktop: the server runs inside the
// desktop program (automatic updates default on).
Storage BuildStorage(const config::Config& cfg, std::unique_ptr<store::Store> st, bool desktop);
// The server's start-up writes: the owner made when missing, the old proxy
// settings moved (each failure logged, retried on the next start).
void SettleStorage(const base::Context& ctx, Storage& s, const base::LogFunc& logf);

// ---- engine and account: the runner, the core over it, the account
// manager the runner signs in with, the installer that puts the engine in
// place and the core's cached doctor

struct EngineOptions {
  base::LogFunc Logf;
  std::string HelperPath;  // the helper program of engine runs; empty: this executable
  // The browser harness's hooks for the runs (none: the runner knows of no
  // harness).
  bool Harness = false;
  // The account manager (the runner's tokens, limits and block reason).
  bool Account = false;
  // The background installer over the live configuration (none: no
  // installer); OwnsEngine: the server installs its own engine, and the
  // runner's note while none is found is the installer's.
  config::Config* Live = nullptr;
  bool OwnsEngine = false;
  Installers Inst;
  // The core's doctor: the shared checks over its settings, cached.
  bool Doctor = false;
  base::Clocks* Clocks = &base::RealClocks();
};

struct Engine {
  Engine();
  ~Engine();
  Engine(Engine&&) noexcept;
  Engine& operator=(Engine&&) noexcept;

  // Declared first, released last: the runner and the core read them.
  std::unique_ptr<AutoInstall> Install;
  std::unique_ptr<CachedDoctor> Doctor;
  std::unique_ptr<kelmoauth::Manager> Kelmo;
  std::unique_ptr<runner::Runner> Runner;
  std::unique_ptr<core::Core> Core;
  // The core as the API server sees it.
  std::shared_ptr<CoreFace> Face;
};

Engine BuildEngine(const config::Config& cfg, const Storage& s, EngineOptions o);

// ---- domain: the domain services, the chat bridges and their group sends

struct DomainOptions {
  base::LogFunc Logf;
  // Other agents' base URLs, whose bots this server leaves to them, and
  // this server's instance id among them.
  std::vector<std::string> BridgePeers;
  std::string InstanceID;
  base::Clocks* Clocks = &base::RealClocks();
};

struct DomainLayer {
  DomainLayer();
  // Unsets the rule engine's group sender first: it reaches the group
  // sends, released before the domain services.
  ~DomainLayer();
  DomainLayer(DomainLayer&&) noexcept;
  // Releases the old services as the destructor does.
  DomainLayer& operator=(DomainLayer&&) noexcept;

  // The wiki, rules, work lists, sub-agents, inbox and connectors behind
  // the API server's domain bundle.
  std::unique_ptr<daemon::Domain> Domain;
  // The chat bridges over the core, the sub-agents and the inbox, and
  // their group sends (MCP tools, rules).
  std::unique_ptr<bridges::Manager> Bridges;
  std::unique_ptr<bridges::GroupService> Groups;
  // The search index over the store and the wiki folder (none without a
  // data folder); its thread is started by Serve.
  std::shared_ptr<search::Service> Search;

 private:
  void unsetGroupSender();
};

DomainLayer BuildDomain(const config::Config& cfg, const Storage& s, const Engine& e, const DomainOptions& o);

// ---- surfaces: the MCP server, the self-updater's operations, the API
// server and what serves it (the desktop window, remote access, built-in
// HTTPS)

struct SurfaceOptions {
  const Options* Opts = nullptr;  // the defaulted server options
  base::LogFunc Logf;
  std::string InstanceID;
};

struct Surfaces {
  Surfaces();
  ~Surfaces();
  Surfaces(Surfaces&&) noexcept;
  Surfaces& operator=(Surfaces&&) noexcept;

  // The run's path to the maker's hosted MCP service (mounted by the MCP
  // server).
  std::shared_ptr<kelmomcp::Relay> Relay;
  // The built-in MCP server, served on the MCP listener.
  std::unique_ptr<mcpserver::Server> MCP;
  // The self-updater and its operations (only when the front end asks for
  // self-update).
  std::shared_ptr<UpdateService> Update;
  std::unique_ptr<api::Server> API;
  // The desktop sign-in hand-off and the window's handler over the API
  // server (desktop mode; the handler in the no-port mode only).
  std::shared_ptr<auth::Handoff> Handoff;
  std::shared_ptr<api::Desktop> Window;
  // The no-port mode's remote access.
  std::shared_ptr<daemon::Remote> Remote;
  // The built-in HTTPS server (none in the no-port mode or without a
  // policy store).
  std::shared_ptr<TLSServer> TLS;
};

Result<Surfaces> BuildSurfaces(const config::Config& cfg, Storage& s, Engine& e, DomainLayer& dom,
                               const SurfaceOptions& o);

}  // namespace orim::daemon
