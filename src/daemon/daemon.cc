#include "daemon/daemon.h"
#include "daemon/remote.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "access/access.h"
#include "api/desktop.h"
#include "api/server.h"
#include "auth/auth.h"
#include "auth/hosts.h"
#include "base/channel.h"
#include "base/memory.h"
#include "base/taskgroup.h"
#include "base/thread.h"
#include "base/wait.h"
#include "browserharness/browserharness.h"
#include "buildinfo/buildinfo.h"
#include "core/core.h"
#include "bridges/format.h"
#include "bridges/manager.h"
#include "daemon/coreface.h"
#include "daemon/domain.h"
#include "daemon/env.h"
#include "daemon/hook.h"
#include "daemon/instance.h"
#include "daemon/mcp_services.h"
#include "daemon/ops.h"
#include "daemon/updater.h"
#include "daemon/tls.h"
#include "doctor/doctor.h"
#include "httpd/server.h"
#include "kelmoauth/manager.h"
#include "kelmoauth/origins.h"
#include "search/search.h"
#include "kelmomcp/kelmomcp.h"
#include "mcpserver/agent_model.h"
#include "mcpserver/server.h"
#include "mcpsock/mcpsock.h"
#include "netproxy/netproxy.h"
#include "paths/paths.h"
#include "peeruid/peeruid.h"
#include "redact/redact.h"
#include "registry/registry.h"
#include "runner/runenv.h"
#include "runner/runner.h"
#include "secrets/secrets.h"
#include "store/errors.h"
#include "store/store.h"

namespace orim::daemon {

// ---- the API's view of the core

void CoreFace::UseAccount(kelmoauth::Manager* m) {
  runner::Runner* r = s_.Env.Runner();
  if (r == nullptr || m == nullptr) return;
  r->Kelmo = std::make_shared<KelmoTokenSource>(m);
  r->Limits = std::make_shared<KelmoLimitSource>(m);
  r->AccountNote = [m](const base::Context& ctx) { return m->BlockReason(ctx); };
}

void CoreFace::SigninChanged() {
  s_.Status.ForgetLogin();
  if (s_.Env.Runner() != nullptr) s_.Env.Runner()->Kick();
}

api::Engine::HealthInfo CoreFace::Health() {
  auto [running, paused] = s_.Status.Health();
  return {static_cast<int64_t>(running), paused};
}

// ---- gate

httpd::Handler Gate::Wrap(httpd::Handler h) {
  return [this, h = std::move(h)](httpd::Request& r, httpd::ResponseWriter& w) {
    if (!Wait(r.Ctx())) {
      (void)httpd::ReplyStatus(w, 503);
      return;
    }
    h(r, w);
  };
}

// ---- helpers

bool IsInUse(const Error& err) { return Is(err, store::kErrInUse); }

namespace {

// A router whose every request goes to one handler (the handler does its
// own routing).
httpd::Router CatchAll(httpd::Handler h, httpd::RouteOptions opts = {}, httpd::BlocksHook blocks = nullptr) {
  httpd::Router r;
  (void)r.Handle("/", std::move(h), opts, std::move(blocks));
  return r;
}

// The user of a loopback TCP client, so that the servers take the owner's
// connections first (see httpd::ServerOptions).
std::optional<uint32_t> PeerUser(const httpd::Peer& p) {
  auto peer = peeruid::Endpoint::Parse(p.address, p.port);
  auto local = peeruid::Endpoint::Parse(p.local_address, p.local_port);
  if (!peer || !local) return std::nullopt;
  return peeruid::UserOf(*peer, *local);
}

std::string HostPort(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

// ---- the daemon record

std::map<std::string, std::string> BridgeEndpoints(const base::LookupEnv& getenv) {
  std::map<std::string, std::string> out;
  if (!kelmoauth::OverridesAllowed(kelmoauth::BuildPolicy(), getenv)) return out;
  for (const auto& [name, var] : {std::pair{"telegram", "ORIM_AGENT_TELEGRAM_API"}, std::pair{"bale", "ORIM_AGENT_BALE_API"}}) {
    auto v = getenv(var);
    if (v && !v->empty() && kelmoauth::CheckOrigin(*v, true)) out[name] = *v;
  }
  return out;
}

Daemon::Daemon() = default;

Daemon::Daemon(Options opts, base::LogFunc logf, std::string instance, std::unique_ptr<Services> svc)
    : Cfg(opts.Config),
      Logf(std::move(logf)),
      Desktop(opts.Desktop),
      InstanceID(std::move(instance)),
      opts_(std::move(opts)),
      svc_(std::move(svc)) {}

Daemon::~Daemon() {
  // Servers first: their handlers reach the core and the store. The
  // members then go in reverse, the services record last.
  api_gate_.Close();
  mcp_gate_.Close();
  ops_gate_.Close();
  for (auto* s : {&api_srv_, &mcp_srv_, &ops_srv_}) {
    if (*s) (*s)->Shutdown(base::Clock::now());
  }
}

void Daemon::log(std::string_view line) const {
  if (Logf) Logf(line);
}

int Daemon::APIPort() const { return Cfg != nullptr ? Cfg->APIPort : 0; }
int Daemon::MCPPort() const { return Cfg != nullptr ? Cfg->MCPPort : 0; }

store::Store* Daemon::Store() const { return svc_ ? svc_->storage.Store.get() : nullptr; }
registry::Registry* Daemon::Reg() const { return svc_ ? svc_->storage.Reg.get() : nullptr; }
runner::Runner* Daemon::Runner() const { return svc_ ? svc_->engine.Runner.get() : nullptr; }
core::Core* Daemon::Core() const { return svc_ ? svc_->engine.Core.get() : nullptr; }
api::Server* Daemon::API() const { return svc_ ? svc_->surfaces.API.get() : nullptr; }
mcpserver::Server* Daemon::MCP() const { return svc_ ? svc_->surfaces.MCP.get() : nullptr; }
daemon::Domain* Daemon::Domain() const { return svc_ ? svc_->domain.Domain.get() : nullptr; }
bridges::Manager* Daemon::Bridges() const { return svc_ ? svc_->domain.Bridges.get() : nullptr; }
std::shared_ptr<api::Desktop> Daemon::InProcessHandler() const { return svc_ ? svc_->surfaces.Window : nullptr; }
std::shared_ptr<auth::Handoff> Daemon::Handoff() const { return svc_ ? svc_->surfaces.Handoff : nullptr; }

std::vector<Component> DefaultComponents() {
  return {
      {"bridges", [](const base::Context& ctx, Daemon& d) { return d.runBridges(ctx); },
       [](const base::Context& ctx, Daemon& d) { return d.shutdownBridges(ctx); }},
      {"connectors", [](const base::Context& ctx, Daemon& d) { return d.runConnectors(ctx); }, {}},
      {"kelmo", [](const base::Context& ctx, Daemon& d) { return d.runKelmo(ctx); }, {}},
  };
}

// The bridge manager runs until the component's context ends and never
// fails; its shutdown stops every bridge within the manager's own bounds.
Result<void> Daemon::runBridges(const base::Context& ctx) {
  if (bridges::Manager* m = Bridges()) m->Run(ctx);
  return Ok();
}
Result<void> Daemon::shutdownBridges(const base::Context&) {
  if (bridges::Manager* m = Bridges()) m->Shutdown();
  return Ok();
}

Result<void> Daemon::runConnectors(const base::Context& ctx) {
  if (daemon::Domain* dom = Domain()) return dom->RunConnectors(ctx);
  return Ok();
}

Result<void> Daemon::runKelmo(const base::Context& ctx) {
  if (svc_ && svc_->engine.Kelmo) svc_->engine.Kelmo->Run(ctx);
  return Ok();
}

// ---- Build

Result<std::unique_ptr<Daemon>> Build(const base::Context& ctx, const Options& given) {
  if (given.Config == nullptr) return Error("daemon: no config");
  Options o = given.defaults();
  base::LogFunc logf = redact::Logf(o.Logf);
  config::Config& cfg = *o.Config;
  TRY(checkModes(o));

  auto st = TRY(OpenServerStore(ctx, cfg, logf, o.Clocks));
  const std::string instance = TRY(NewInstanceID());

  Storage storage = BuildStorage(cfg, std::move(st), o.Desktop);
  SettleStorage(ctx, storage, logf);

  Engine engine = BuildEngine(cfg, storage,
                              EngineOptions{.Logf = logf,
                                            .HelperPath = o.HelperPath,
                                            .Harness = true,
                                            .Account = true,
                                            .Live = o.Config,
                                            .OwnsEngine = o.Desktop || cfg.Layout == "user",
                                            .Inst = o.Installers ? *o.Installers : Installers{},
                                            .Doctor = true,
                                            .Clocks = o.Clocks});
  if (auto r = engine.Kelmo->Cleanup(ctx); !r) {
    base::Logf(logf, "removing the old Orim keys failed (retried on the next start): {}", r.error().What());
  }

  DomainLayer domain = BuildDomain(cfg, storage, engine,
                                   DomainOptions{.Logf = logf, .BridgePeers = o.BridgePeers, .InstanceID = instance, .Clocks = o.Clocks});

  Surfaces surfaces =
      TRY(BuildSurfaces(cfg, storage, engine, domain, SurfaceOptions{.Opts = &o, .Logf = logf, .InstanceID = instance}));

  return std::make_unique<Daemon>(
      std::move(o), std::move(logf), instance,
      std::make_unique<Services>(
          Services{std::move(storage), std::move(engine), std::move(domain), std::move(surfaces)}));
}

// ---- Listen

void Daemon::listenOps() {
  OpsDeps deps;
  deps.Store = Store();
  if (core::Core* c = Core()) {
    deps.Chats = &c->Chats();
    deps.Tasks = &c->Tasks();
  }
  deps.Kelmo = [this]() -> kelmoauth::Manager* { return svc_ ? svc_->engine.Kelmo.get() : nullptr; };
  deps.Update = [this]() -> api::UpdateAPI* {
    api::Server* api = API();
    return api != nullptr ? api->Update.get() : nullptr;
  };
  deps.Logf = Logf;
  auto router = std::make_shared<httpd::Router>(OpsRouter(deps));
  // The listener is made first so its peer check can wrap the routes; the
  // server it listens through is made with that wrapped handler.
  httpd::ServerOptions so;
  so.name = "ops";
  so.header_timeout = std::chrono::seconds(10);
  so.write_timeout = std::chrono::hours(24);
  so.log = Logf;
  std::shared_ptr<const mcpsock::Listener*> ln = std::make_shared<const mcpsock::Listener*>(nullptr);
  httpd::Handler guarded = [ln, router](httpd::Request& req, httpd::ResponseWriter& w) {
    const mcpsock::Listener* l = *ln;
    if (l == nullptr) {
      (void)httpd::ReplyStatus(w, 503);
      return;
    }
    l->Guard([router](httpd::Request& rq, httpd::ResponseWriter& wr) { router->Serve(rq, wr); })(req, w);
  };
  ops_srv_ = std::make_unique<httpd::Server>(CatchAll(ops_gate_.Wrap(guarded)), so);
  auto opened = mcpsock::ListenName(Cfg->DataDir, "ops.sock", Logf, ops_srv_.get());
  if (!opened) {
    base::Logf(Logf, "operator socket unavailable (orim-agent chat clear won't reach this daemon): {}",
               opened.error().What());
    ops_srv_->Shutdown(base::Clock::now());
    ops_srv_.reset();
    return;
  }
  ops_ln_ = std::move(*opened);
  *ln = ops_ln_.get();
  ops_socket_ = ops_ln_->Path();
}

void Daemon::writeInstance() {
  const double started = opts_.Clocks->UnixSeconds();
  auto r = WriteInstance(Cfg->DataDir, ::getpid(), Cfg->APIPort, Cfg->MCPPort, InstanceID,
                         std::string(buildinfo::Version()), started, mcp_socket_, ops_socket_);
  if (!r) base::Logf(Logf, "cannot write {}: {}", "daemon.json", r.error().What());
}

void Daemon::makeMCPServer(const std::function<httpd::Handler(httpd::Handler)>& guard) {
  httpd::ServerOptions mcp_opts;
  mcp_opts.name = "mcp";
  mcp_opts.header_timeout = std::chrono::seconds(10);
  mcp_opts.write_timeout = std::chrono::hours(24);
  mcp_opts.peer_uid = PeerUser;
  mcp_opts.log = Logf;
  httpd::Handler mcp = MCPHandler;
  if (!mcp && MCP() != nullptr) mcp = MCP()->Handler();
  if (!mcp) mcp = [](httpd::Request&, httpd::ResponseWriter& w) { (void)httpd::ReplyStatus(w, 404); };
  if (guard) mcp = guard(std::move(mcp));
  mcp_srv_ = std::make_unique<httpd::Server>(CatchAll(mcp_gate_.Wrap(mcp), mcpserver::kRoute), mcp_opts);
}

Result<void> Daemon::Listen() {
  if (opts_.NoTCP) return listenInProcess();
  // The API: the guard chain and the routes, held until Serve starts.
  httpd::ServerOptions api_opts;
  api_opts.name = "api";
  // Requests that only read memory are answered on the I/O threads: up to
  // four of them, as the machine has cores.
  api_opts.io_threads = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 4);
  // The HTTP layer's idle time-out closes keep-alive connections left
  // idle between requests, so that held connections cannot pile up.
  api_opts.header_timeout = std::chrono::seconds(30);
  api_opts.write_timeout = std::chrono::hours(24);
  api_opts.peer_uid = PeerUser;
  api_opts.log = [this](std::string_view line) { logFunc(Logf).Write(fmt::format("api: {}", line)); };
  api::Server* api = API();
  api_opts.conn_context = [api](const base::Context& c, const httpd::Peer& p) { return api->ConnContext(c, p); };
  // A request that only reads memory is answered on the I/O thread once
  // the gate is open; until then every request waits on the handler pool.
  api_srv_ = std::make_unique<httpd::Server>(
      CatchAll(api_gate_.Wrap(api->Handler()), {},
               [this, api](const httpd::Request& r) { return !api_gate_.Settled() || api->Blocks(r); }),
      api_opts);
  // Listeners the caller made are served instead of binding the configured
  // addresses.
  const bool given = opts_.APIListener >= 0 && opts_.MCPListener >= 0;
  auto api_bound = given ? api_srv_->ListenTCPSocket(opts_.APIListener)
                         : api_srv_->ListenTCP(Cfg->APIHost, static_cast<uint16_t>(Cfg->APIPort));
  if (!api_bound) {
    api_srv_.reset();
    return Wrap(api_bound.error(), "cannot listen for the API");
  }
  // The MCP server: always on the loopback address.
  makeMCPServer({});
  auto mcp_bound = given ? mcp_srv_->ListenTCPSocket(opts_.MCPListener)
                         : mcp_srv_->ListenTCP("127.0.0.1", static_cast<uint16_t>(Cfg->MCPPort));
  if (!mcp_bound) {
    mcp_srv_.reset();
    api_srv_->Shutdown(base::Clock::now());
    api_srv_.reset();
    return Wrap(mcp_bound.error(), "cannot listen for the MCP server");
  }
  // The ports actually bound (a configured 0 becomes the chosen one).
  Cfg->APIPort = api_bound->port;
  Cfg->MCPPort = mcp_bound->port;
  if (runner::Runner* r = Runner()) r->Cfg.MCPPort = Cfg->MCPPort;
  if (core::Core* c = Core()) c->Env().UseListeners(*Cfg);
  api_addr_ = "http://" + HostPort(api_bound->address, api_bound->port);
  api_host_ = api_bound->address;

  listenOps();
  writeInstance();
  if (opts_.OnBound) opts_.OnBound(Cfg->APIPort, Cfg->MCPPort);
  return Ok();
}

// ---- Serve

namespace {

// How long after the listeners open the start-up is taken to be over.
constexpr auto kStartupSettle = std::chrono::seconds(5);

// Waits for the caller's end (0) or the first death notice (1, or 0 when a
// component asked for the restart into a new version).
int AwaitEnd(const base::Context& caller, base::Channel<std::string>& deaths, const std::atomic<bool>& restart,
             const base::LogFunc& logf) {
  for (;;) {
    auto dead = deaths.RecvFor(caller, std::chrono::milliseconds(200));
    if (dead) {
      if (restart) {
        // The service manager starts the new executable.
        base::Logf(logf, "shutting down: restarting into the new version");
        return 0;
      }
      base::Logf(logf, "shutting down: {} died", *dead);
      return 1;
    }
    if (caller.Done()) {
      base::Logf(logf, "shutting down");
      return 0;
    }
  }
}

}  // namespace

void Daemon::stopComponents(const std::vector<Component>& comps) {
  for (const Component& c : comps) {
    if (!c.Shutdown) continue;
    auto [sctx, scancel] = base::Context().WithTimeout(
        std::chrono::duration_cast<base::Clock::duration>(opts_.ComponentShutdown));
    if (auto r = c.Shutdown(sctx, *this); !r) {
      base::Logf(Logf, "{} shutdown failed: {}", c.Name, r.error().What());
    }
    scancel();
  }
}

void Daemon::stopHTTPAndRuns() {
  Surfaces& out = svc_->surfaces;
  base::TaskGroup http_side(Logf);
  http_side.Go("http shutdown", [this, &out](const base::Context&) {
    ops_gate_.Close();
    if (ops_srv_) ops_srv_->Shutdown(base::Clock::now() + std::chrono::seconds(5));
    if (out.Remote) out.Remote->Shutdown();
    if (out.TLS) out.TLS->Shutdown();
    api_gate_.Close();
    if (api_srv_) {
      api_srv_->Shutdown(base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(opts_.ShutdownHTTP));
    }
  });
  {
    auto [rctx, rcancel] = base::Context().WithTimeout(
        std::chrono::duration_cast<base::Clock::duration>(opts_.ShutdownRuns));
    svc_->engine.Core->Shutdown(rctx);
    rcancel();
  }
  http_side.Join();
}

int Daemon::Serve(const base::Context& caller) {
  if (api_srv_ && !auth::IsLoopback(Cfg->APIHost)) {
    base::Logf(Logf, "API bound to {} (not loopback): serve it only behind an HTTPS proxy", Cfg->APIHost);
  }
  // The services run on a context of their own: the caller's only asks
  // for the shutdown.
  auto [run_ctx, run_cancel] = base::Context().WithCancel();
  Services& svc = *svc_;
  Surfaces& out = svc.surfaces;
  std::function<void()> core_wait = svc.engine.Core->Start(run_ctx);
  std::function<void()> domain_wait;
  std::shared_ptr<api::Domain> bundle = out.API->Domain;
  if (bundle) domain_wait = bundle->Start(run_ctx);
  std::function<void()> search_wait;
  if (svc.domain.Search) search_wait = svc.domain.Search->Start(run_ctx);

  const std::vector<Component>& comps = *opts_.Components;
  base::Channel<std::string> deaths(comps.size() + 5);
  std::atomic<bool> restart{false};
  // The serving threads work under run_ctx and are joined once it ended.
  base::TaskGroup tasks(Logf);
  auto component_task = [&](std::string name, std::function<Result<void>(const base::Context&)> op) {
    tasks.Go(name, [this, name, op, run_ctx, &deaths, &restart](const base::Context&) {
      base::Guarded(name, Logf, [&] {
        auto r = op(run_ctx);
        if (!r && !run_ctx.Done() && Is(r.error(), selfupdate::kErrRestarting)) {
          base::Logf(Logf, "restart requested by {}", name);
          restart = true;
          (void)deaths.TrySend(name);
        } else if (!r && !run_ctx.Done()) {
          base::Logf(Logf, "component {} died: {}", name, r.error().What());
          (void)deaths.TrySend(name);
        }
      });
    });
  };

  api_gate_.Open();
  mcp_gate_.Open();
  ops_gate_.Open();
  // The listeners serve like components: one that stops serving ends the
  // server. "api" ends with the API server's shutdown, "mcp" with the run
  // context.
  if (api_srv_) {
    component_task("api", [this](const base::Context&) { return api_srv_->Wait(base::Context()); });
  }
  if (mcp_srv_) {
    component_task("mcp", [this](const base::Context& ctx) { return mcp_srv_->Wait(ctx); });
  }

  const std::string backups = paths::Join({Cfg->DataDir, "backups"});
  tasks.Go("backups", [this, &svc, run_ctx, backups](const base::Context&) {
    svc.storage.Store->RunBackups(run_ctx, backups, std::chrono::hours(6), 8, Logf);
  });
  for (const Component& c : comps) {
    if (!c.Run) continue;
    auto run = c.Run;
    component_task(c.Name, [this, run](const base::Context& ctx) { return run(ctx, *this); });
  }
  tasks.Go("background install", [&svc, run_ctx](const base::Context&) { svc.engine.Install->Run(run_ctx); });
  // The updater: a component-style task of its own, watching this server's
  // health on its loopback address.
  if (std::shared_ptr<UpdateService> update = out.Update) {
    const std::string base_url = LoopbackBase(api_host_, Cfg->APIPort);
    component_task("updater", [update, base_url](const base::Context& ctx) { return update->Run(ctx, base_url); });
  }

  if (out.TLS) out.TLS->Apply(out.API->AccessStore->Get());

  base::Logf(Logf, "orim-agent {} serving {} (mcp {}, data {})", buildinfo::Version(), api_addr_, mcpAddr(),
             Cfg->DataDir);
  // The saved remote-access setting comes back (a LAN address once the
  // owner confirms it again, asked without holding up the start).
  if (out.Remote) out.Remote->Restore();
  // Once the start has settled, the code pages it touched and the heap it
  // freed leave the idle server's memory; what runs again comes back.
  tasks.Go("startup settle", [run_ctx](const base::Context&) {
    if (!base::Sleep(run_ctx, kStartupSettle)) return;
    (void)base::DropStartupPages();
    base::ReleaseFreeMemory();
  });

  // Waiting: the caller's end, or the first death notice.
  const int code = AwaitEnd(caller, deaths, restart, Logf);

  // Shutdown, in order.
  stopComponents(comps);
  stopHTTPAndRuns();
  run_cancel();
  // The MCP server stayed up for the runs while they stopped.
  mcp_gate_.Close();
  if (mcp_srv_) mcp_srv_->Shutdown(base::Clock::now() + std::chrono::seconds(2));
  if (bundle && bundle->WaitBackground) bundle->WaitBackground();
  if (domain_wait) domain_wait();
  if (search_wait) search_wait();
  if (core_wait) core_wait();
  tasks.Join();
  return code;
}

// ---- Close

Result<void> Daemon::Close() {
  if (Cfg != nullptr) RemoveInstance(Cfg->DataDir, InstanceID);
  Surfaces* out = svc_ ? &svc_->surfaces : nullptr;
  if (ops_srv_) ops_srv_->Shutdown(base::Clock::now());
  if (ops_ln_) (void)ops_ln_->Close();
  if (out && out->TLS) out->TLS->Shutdown();
  if (api_srv_) api_srv_->Shutdown(base::Clock::now());
  if (mcp_srv_) mcp_srv_->Shutdown(base::Clock::now());
  // The servers go before the services their handlers use: each waits for
  // a handler still running past its deadline.
  ops_srv_.reset();
  api_srv_.reset();
  mcp_srv_.reset();
  if (out && out->Remote) {
    out->Remote->Shutdown();
    out->Remote.reset();
  }
  // The window's streams run on its page threads, which outlive this
  // daemon: they end, and let go of the services, before those are freed.
  if (out && out->Window && !out->Window->EndStreams(std::chrono::seconds(10))) {
    base::Logf(Logf, "desktop: a window stream still runs at shutdown");
  }
  if (out) out->Window.reset();
  // The local MCP socket's file (and its short folder) go with it.
  if (mcp_ln_) (void)mcp_ln_->Close();
  if (out) out->TLS.reset();
  if (!svc_ || !svc_->storage.Store) return Ok();
  // Every service goes in reverse order of its making; the store, made
  // first, is closed last and its error is the result.
  std::unique_ptr<store::Store> st = std::move(svc_->storage.Store);
  svc_.reset();
  return st->Close(base::Context());
}

// ---- Run

std::pair<int, std::optional<Error>> Run(const base::Context& ctx, Options opts) {
  if (opts.Config == nullptr) return {1, Error("daemon: no config")};
  opts = opts.defaults();
  auto restore = PrepareEnv(*opts.Config, opts.BinDir);
  if (!restore) return {1, restore.error()};
  if (opts.Config->SafeMode) opts.Logf("safe mode: reads only, no runs, no bridge sends, no connector refresh");
  auto d = Build(ctx, opts);
  if (!d) {
    (*restore)();
    return {1, d.error()};
  }
  if (auto l = (*d)->Listen(); !l) {
    (void)(*d)->Close();
    d->reset();
    (*restore)();
    return {1, l.error()};
  }
  const int code = (*d)->Serve(ctx);
  (void)(*d)->Close();
  d->reset();
  (*restore)();
  return {code, std::nullopt};
}

}  // namespace orim::daemon
