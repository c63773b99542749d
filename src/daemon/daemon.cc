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
  runner::Runner* r = c_->Env().Runner();
  if (r == nullptr || m == nullptr) return;
  r->Kelmo = std::make_shared<KelmoTokenSource>(m);
  r->Limits = std::make_shared<KelmoLimitSource>(m);
  r->AccountNote = [m](const base::Context& ctx) { return m->BlockReason(ctx); };
}

void CoreFace::SigninChanged() {
  c_->Status().ForgetLogin();
  if (c_->Env().Runner() != nullptr) c_->Env().Runner()->Kick();
}

api::Engine::HealthInfo CoreFace::Health() {
  auto [running, paused] = c_->Status().Health();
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

// The runner's view of the browser harness.
std::shared_ptr<runner::BrowserHarness> HarnessHooks() {
  auto h = std::make_shared<runner::BrowserHarness>();
  h->Installed = [](const std::string& dir) { return browserharness::Installed(dir); };
  h->HasConsent = [](const std::string& dir) { return browserharness::HasConsent(dir); };
  h->Env = [](const std::string& dir) { return browserharness::Env(dir); };
  h->BinDir = [](const std::string& dir) { return browserharness::BinDir(dir); };
  h->AgentProfileDirFor = [](const std::string& dir, int64_t agent) {
    return browserharness::AgentProfileDirFor(dir, agent);
  };
  h->Daemons = [](const std::string& dir) { return browserharness::Daemons(dir); };
  h->RunTask = [](const std::string& name) { return browserharness::RunTask(name); };
  h->LastUse = [](const std::string& dir, const std::string& name) { return browserharness::LastUse(dir, name); };
  h->StopName = [](const base::Context& ctx, const std::string& dir, const std::string& name) {
    return browserharness::StopName(ctx, dir, name);
  };
  return h;
}

}  // namespace

// ---- the daemon record

Services::Services() = default;
Services::~Services() {
  // The rule engine's group sender reaches the group sends, which go first.
  if (Domain && Domain->Bundle() && Domain->Bundle()->SetGroupSender) Domain->Bundle()->SetGroupSender(nullptr);
}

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

store::Store* Daemon::Store() const { return svc_ ? svc_->Store.get() : nullptr; }
registry::Registry* Daemon::Reg() const { return svc_ ? svc_->Reg.get() : nullptr; }
runner::Runner* Daemon::Runner() const { return svc_ ? svc_->Runner.get() : nullptr; }
core::Core* Daemon::Core() const { return svc_ ? svc_->Core.get() : nullptr; }
api::Server* Daemon::API() const { return svc_ ? svc_->API.get() : nullptr; }
mcpserver::Server* Daemon::MCP() const { return svc_ ? svc_->MCP.get() : nullptr; }
daemon::Domain* Daemon::Domain() const { return svc_ ? svc_->Domain.get() : nullptr; }
bridges::Manager* Daemon::Bridges() const { return svc_ ? svc_->Bridges.get() : nullptr; }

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
  if (svc_ && svc_->Bridges) svc_->Bridges->Run(ctx);
  return Ok();
}
Result<void> Daemon::shutdownBridges(const base::Context&) {
  if (svc_ && svc_->Bridges) svc_->Bridges->Shutdown();
  return Ok();
}

Result<void> Daemon::runConnectors(const base::Context& ctx) {
  if (svc_ && svc_->Domain) return svc_->Domain->RunConnectors(ctx);
  return Ok();
}

Result<void> Daemon::runKelmo(const base::Context& ctx) {
  if (svc_ && svc_->Kelmo) svc_->Kelmo->Run(ctx);
  return Ok();
}

// ---- Build

namespace {

// The core's hooks for the built-in MCP server's notices, attachments and
// media paths.
mcpserver::CoreHooks MCPHooks(core::Core* c) {
  auto refs = [](const std::vector<core::FileRef>& in) {
    std::vector<mcpserver::FileRef> out;
    for (const auto& f : in) out.push_back({f.ID, f.Name, f.Mime, f.Size});
    return out;
  };
  mcpserver::CoreHooks hooks;
  hooks.Notify = [c, refs](const base::Context& ctx, int64_t task, const std::string& text,
                           const std::vector<std::string>& files) -> Result<mcpserver::Notified> {
    auto sent = TRY(c->Files().Notify(ctx, task, text, files));
    return mcpserver::Notified{sent.first.ID, refs(sent.second)};
  };
  hooks.Attach = [c, refs](const base::Context& ctx, int64_t task,
                           const std::vector<std::string>& paths) -> Result<std::vector<mcpserver::FileRef>> {
    return refs(TRY(c->Files().Attach(ctx, task, paths)));
  };
  hooks.MediaPath = [c](const base::Context& ctx, const std::string& path) { return c->Files().MediaPath(ctx, path); };
  return hooks;
}

}  // namespace

Result<std::unique_ptr<Daemon>> Build(const base::Context& ctx, const Options& given) {
  if (given.Config == nullptr) return Error("daemon: no config");
  Options o = given.defaults();
  base::LogFunc logf = redact::Logf(o.Logf);
  config::Config& cfg = *o.Config;

  TRY(checkModes(o));

  TRY(config::EnsureDataDir(cfg.DataDir));
  const std::string db_path = cfg.DBPath.empty() ? paths::DBPath(cfg.DataDir) : cfg.DBPath;
  auto st = store::Store::Open(ctx, db_path);
  if (!st) {
    if (IsInUse(st.error())) {
      // Still the in-use error by identity, with the hint after its text.
      return Error(store::kErrInUse, st.error().What() + ": is the service already running? (orim-agent doctor)",
                   st.error());
    }
    return st.error();
  }
  auto d = std::make_unique<Daemon>();
  Daemon* self = d.get();
  d->opts_ = o;
  d->Cfg = o.Config;
  d->Logf = logf;
  d->Desktop = o.Desktop;
  d->svc_ = std::make_unique<Services>();
  Services& s = *d->svc_;
  s.Store = std::move(*st);

  if (auto r = secrets::CheckStartup(ctx, cfg.KeyFile, *s.Store, logf); !r) return r.error();

  // The settings registry over the secrets, the owner authority, the
  // remote-access policy and the account manager.
  s.Secrets = std::make_shared<secrets::Secrets>(cfg.KeyFile, s.Store.get());
  s.Reg = std::make_unique<registry::Registry>(cfg, s.Store.get(), s.Secrets);
  // In the desktop program automatic updates are on unless the owner turns them off.
  s.Reg->Desktop = o.Desktop;
  s.Owner = auth::Auth::New(cfg, s.Store.get());
  if (!cfg.DataDir.empty()) s.Access = access::Store::Open(cfg.DataDir);
  // A sign-in change reaches the core, made after the runner that uses the
  // account manager: the manager is handed the hook the core's face is set
  // into once it stands.
  auto signin_changed = std::make_shared<Hook<void()>>();
  s.Kelmo = std::make_unique<kelmoauth::Manager>(s.Reg.get(), logf, Hook<void()>::Call(signin_changed));

  auto created = s.Owner->EnsureOwner(ctx);
  if (!created) {
    base::Logf(logf, "cannot create the owner: {}", created.error().What());
  } else if (*created) {
    base::Logf(logf, "created the owner (this machine signs in without a password)");
  }
  if (auto r = s.Reg->MigrateProxy(ctx, logf); !r) {
    base::Logf(logf, "proxy settings migration failed (retried on the next start): {}", r.error().What());
  }

  // The runner, with the account manager as its account note, token and
  // limit source. When the server owns its engine install, the note while
  // no engine is found is the background installer's, made after the
  // runner it wakes: the runner is handed the hook set once it stands.
  kelmoauth::Manager* kelmo = s.Kelmo.get();
  const bool owns_engine = o.Desktop || cfg.Layout == "user";
  auto engine_note = std::make_shared<Hook<std::string()>>();
  s.Runner = std::make_unique<runner::Runner>(runner::Deps{
      .Cfg = cfg,
      .Store = s.Store.get(),
      .Reg = s.Reg.get(),
      .Logf = logf,
      .HelperPath = o.HelperPath,
      .Harness = HarnessHooks(),
      // A server running as root gives its runs IS_SANDBOX, which the
      // engine needs before it skips its permission prompts as root.
      .Root = [] { return ::geteuid() == 0; },
      .Kelmo = std::make_shared<KelmoTokenSource>(kelmo),
      .Limits = std::make_shared<KelmoLimitSource>(kelmo),
      .AccountNote = [kelmo](const base::Context& c) { return kelmo->BlockReason(c); },
      .EngineNote = owns_engine ? Hook<std::string()>::Call(engine_note) : nullptr,
  });

  s.Core = core::New(core::Deps{
      .Cfg = cfg,
      .Store = s.Store.get(),
      .Reg = s.Reg.get(),
      .Runner = s.Runner.get(),
      .Logf = logf,
      .DoctorFunc = [self](const base::Context& c, bool fresh) { return self->doctor_(c, fresh); },
      .Clients = core::CloudClients(s.Reg.get(), s.Runner.get(), logf),
      .Now = nullptr,
      // Core speaks the bridges' speech text.
      .MDToSpeech = [](const std::string& md) { return bridges::MDToSpeech(md); },
      .Pause = nullptr,
      .BeforeOpen = nullptr,
  });

  // The cached doctor runs the shared checks with this core's settings.
  d->doctor_.RunAll = [checked = s.Core.get()](const base::Context& c) -> Result<json::Value> {
    doctor::Gathered g = doctor::CoreOptions(c, *checked);
    if (g.Err) return *g.Err;
    json::List list;
    for (const doctor::Check& check : doctor::RunAll(c, g.Opts)) list.emplace_back(check.JSON());
    return json::Value(std::move(list));
  };

  // A sign-in change reaches the core from here on.
  s.Face = std::make_shared<CoreFace>(s.Core.get());
  signin_changed->Set([face = s.Face] { face->SigninChanged(); });
  if (auto r = s.Kelmo->Cleanup(ctx); !r) {
    base::Logf(logf, "removing the old Orim keys failed (retried on the next start): {}", r.error().What());
  }

  // The domain services over the daemon's core.
  s.Domain = NewDomain({.Cfg = cfg,
                        .Store = s.Store.get(),
                        .Reg = s.Reg.get(),
                        .Runner = s.Runner.get(),
                        .Core = s.Core.get(),
                        .Owner = s.Face.get(),
                        .Logf = logf});

  // The chat bridges over the core, the sub-agents and the inbox; the
  // health list is what they poll; with peers to watch, a bot one of them
  // polls is not started here; their group sends serve the rule engine and
  // the MCP tools.
  s.Bridges = bridges::ForCore(s.Core.get(), &s.Domain->Agents, &s.Domain->Inbox);
  s.Bridges->Endpoints = BridgeEndpoints(base::ProcessEnv);
  if (!o.BridgePeers.empty()) {
    s.Bridges->Elsewhere = [self, peers = o.BridgePeers](const base::Context& c)
        -> std::pair<std::vector<bridges::Polled>, std::optional<Error>> {
      PeerBridges found = peerBridges(c, peers, self->InstanceID);
      std::vector<bridges::Polled> bots;
      for (auto& b : found.Bots) bots.push_back(bridges::Polled{b.Name, b.TokenFingerprint, b.Where});
      return {std::move(bots), found.Err};
    };
  }
  s.Groups = std::make_unique<bridges::GroupService>(
      bridges::GroupService{.M = s.Bridges.get(), .Core = s.Core.get(), .Logf = logf});
  if (auto bundle = s.Domain->Bundle(); bundle && bundle->SetGroupSender) {
    bundle->SetGroupSender([g = s.Groups.get()](const base::Context& c, const json::Value& group,
                                                    std::string_view text, std::string_view bridge) {
      const std::string name = group.IsString() ? std::string(group.Str()) : json::Marshal(group).value_or("");
      return g->RulesSender(c, name, std::string(text),
                            bridge.empty() ? std::nullopt : std::optional<std::string>(std::string(bridge)));
    });
  }

  d->InstanceID = TRY(NewInstanceID());

  // The background installer over the runner; the runner's engine note
  // reads it from here on.
  runner::Runner* run = s.Runner.get();
  d->install_ = std::make_unique<AutoInstall>(InstallDeps{
      .Cfg = d->Cfg,
      .Reg = s.Reg.get(),
      .OwnsEngine = owns_engine,
      .HelperPath = o.HelperPath,
      .Logf = logf,
      .Inst = o.Installers ? *o.Installers : Installers{},
      .FindEngine = [run](const base::Context& c) { return run->ClaudeBin(c); },
      .WakeRunner = [run] { run->Kick(); },
      .RewritePersona =
          [self, run](const base::Context& c) {
            auto written = runner::WritePersona(c, *self->Cfg, self->Reg(), self->Logf, run->ToolNeeds());
            if (!written) base::Logf(self->Logf, "persona: {}", written.error().What());
          },
  });
  if (owns_engine) engine_note->Set([ai = d->install_.get()] { return ai->EngineNote(); });

  // The built-in MCP server over the core.
  mcpserver::Options mo;
  mo.Cfg = cfg;
  mo.Core = mcpserver::FromCore(s.Core.get(), MCPHooks(s.Core.get()));
  // The hosted-MCP relay: the resource the build pins, or, when the
  // configuration names another one, that one (the relay then stays off).
  {
    std::string resource;
    auto pinned = kelmomcp::Resource(&cfg);
    if (pinned) {
      resource = *pinned;
    } else {
      base::Logf(logf, "{}: Orim MCP stays off", pinned.error().What());
      resource = cfg.KelmoMCPURL;
    }
    core::Core* core_ptr = s.Core.get();
    registry::Registry* reg = s.Reg.get();
    s.Relay = kelmomcp::NewRelay(
        resource, std::make_shared<kelmomcp::KeyFunc>([run](const base::Context& c) { return run->KelmoKey(c); }),
        [core_ptr](const std::string& secret) { return core_ptr->TaskForSecret(secret).has_value(); },
        [reg](const base::Context& c) { return kelmomcp::Enabled(c, reg); }, nullptr,
        netproxy::Live(std::make_shared<registry::ProxyReader>(reg)), logf);
    mo.Kelmo = s.Relay->Handler();
  }
  {
    auto model = std::make_shared<mcpserver::AgentModel>();
    model->Service = &s.Domain->Agents;
    model->Work = &s.Domain->Work;
    model->Box = &s.Domain->Inbox;
    mo.Agents = std::move(model);
  }
  // Media over the daemon's core; the groups over the bridges;
  // add_connector and /token over the connector service.
  mo.Media = mcpserver::CoreMedia(&s.Core->Voice());
  mo.Groups = s.Groups.get();
  if (s.Domain->Connectors) {
    mo.Connectors = ConnectorsOf(s.Domain->Connectors);
    if (s.Domain->Connectors->OAuth) mo.OAuth = TokensOf(s.Domain->Connectors->OAuth);
  }
  mo.Logf = logf;
  s.MCP = std::make_unique<mcpserver::Server>(std::move(mo));
  d->MCPHandler = s.MCP->Handler();

  // The self-updater, behind the API's update routes and the operator
  // socket's.
  if (o.SelfUpdate && !o.Desktop) d->update_ = std::make_shared<UpdateService>(self, NewUpdater(*self));

  // The API server, handed every service it serves over. One connectors
  // service per process: the one the domain services made (it holds the
  // registry's and runner's hooks).
  s.API = api::Server::New(cfg, api::Services{
                                    .Store = s.Store.get(),
                                    .Registry = s.Reg.get(),
                                    .Auth = s.Owner.get(),
                                    .AccessStore = s.Access.get(),
                                    .Kelmo = s.Kelmo.get(),
                                    .Core = s.Face,
                                    .Domain = s.Domain->Bundle(),
                                    .Connectors = s.Domain->Connectors,
                                    .Instance = d->InstanceID,
                                    .BrowserInstall = [self] { return self->install_->BrowserInstallState(); },
                                    .Update = d->update_,
                                    .KelmoMCP = s.Relay,
                                    .Logf = logf,
                                });
  s.API->Bridges = s.Bridges.get();
  s.API->HealthBridges = [m = s.Bridges.get()] { return m->HealthList(); };
  d->wireDesktop();
  if (o.NoTCP) TRY(d->buildInProcess());

  // Built-in HTTPS, over the API's full chain; the policy store's changes
  // reach it on threads of their own.
  if (!o.NoTCP && s.API->AccessStore != nullptr) {
    api::Server* api = s.API.get();
    d->tls_ = std::make_shared<TLSServer>(
        TLSDeps{.DataDir = cfg.DataDir,
                .Logf = logf,
                .Handler = api->Handler(),
                .Blocks = [api](const httpd::Request& r) { return api->Blocks(r); },
                .ConnContext = [api](const base::Context& c, const httpd::Peer& p) { return api->ConnContext(c, p); },
                .Reg = s.Reg.get(),
                .HTTPSListener = o.HTTPSListener,
                .HTTPListener = o.ACMEHTTPListener},
        base::ProcessEnv, acme::BuildPolicy());
    std::weak_ptr<TLSServer> tls = d->tls_;
    api->AccessStatus = [tls] {
      auto t = tls.lock();
      return t ? t->Status() : api::TLSStatus{};
    };
    api->ACMEAddrs = {d->tls_->HTTPAddr(), d->tls_->HTTPSAddr()};
    api->AccessStore->OnChange([tls](std::shared_ptr<const access::Policy> p) {
      if (auto t = tls.lock()) t->Apply(std::move(p));
    });
  } else {
    // Nothing serves them.
    for (int fd : {o.HTTPSListener, o.ACMEHTTPListener}) {
      if (fd >= 0) ::close(fd);
    }
  }
  return d;
}

// ---- Listen

void Daemon::listenOps() {
  OpsDeps deps;
  deps.Store = svc_->Store.get();
  deps.Core = svc_->Core.get();
  deps.Kelmo = [this]() -> kelmoauth::Manager* { return svc_ ? svc_->Kelmo.get() : nullptr; };
  deps.Update = [this]() -> api::UpdateAPI* { return svc_ && svc_->API ? svc_->API->Update.get() : nullptr; };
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
  const double started =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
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
  httpd::Handler mcp = MCPHandler ? MCPHandler : httpd::Handler([](httpd::Request&, httpd::ResponseWriter& w) {
    (void)httpd::ReplyStatus(w, 404);
  });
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
  api::Server* api = svc_->API.get();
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
  if (svc_->Runner) svc_->Runner->Cfg.MCPPort = Cfg->MCPPort;
  if (svc_->Core) svc_->Core->Env().UseListeners(*Cfg);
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

}  // namespace

int Daemon::Serve(const base::Context& caller) {
  if (api_srv_ && !auth::IsLoopback(Cfg->APIHost)) {
    base::Logf(Logf, "API bound to {} (not loopback): serve it only behind an HTTPS proxy", Cfg->APIHost);
  }
  // The services run on a context of their own: the caller's only asks
  // for the shutdown.
  auto [run_ctx, run_cancel] = base::Context().WithCancel();
  Services& svc = *svc_;
  std::function<void()> core_wait = svc.Core->Start(run_ctx);
  std::function<void()> domain_wait;
  std::shared_ptr<api::Domain> bundle = svc.API->Domain;
  if (bundle) domain_wait = bundle->Start(run_ctx);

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
    svc.Store->RunBackups(run_ctx, backups, std::chrono::hours(6), 8, Logf);
  });
  for (const Component& c : comps) {
    if (!c.Run) continue;
    auto run = c.Run;
    component_task(c.Name, [this, run](const base::Context& ctx) { return run(ctx, *this); });
  }
  tasks.Go("background install", [this, run_ctx](const base::Context&) { install_->Run(run_ctx); });
  // The updater: a component-style task of its own, watching this server's
  // health on its loopback address.
  if (update_) {
    const std::string base_url = LoopbackBase(api_host_, Cfg->APIPort);
    component_task("updater", [this, base_url](const base::Context& ctx) { return update_->Run(ctx, base_url); });
  }

  if (tls_) tls_->Apply(svc.API->AccessStore->Get());

  base::Logf(Logf, "orim-agent {} serving {} (mcp {}, data {})", buildinfo::Version(), api_addr_, mcpAddr(),
             Cfg->DataDir);
  // The saved remote-access setting comes back (a LAN address once the
  // owner confirms it again, asked without holding up the start).
  if (remote_) remote_->Restore();
  // Once the start has settled, the code pages it touched and the heap it
  // freed leave the idle server's memory; what runs again comes back.
  tasks.Go("startup settle", [run_ctx](const base::Context&) {
    if (!base::Sleep(run_ctx, kStartupSettle)) return;
    (void)base::DropStartupPages();
    base::ReleaseFreeMemory();
  });

  // Waiting: the caller's end, or the first death notice.
  int code = 0;
  for (;;) {
    auto dead = deaths.RecvFor(caller, std::chrono::milliseconds(200));
    if (dead) {
      if (restart) {
        // The service manager starts the new executable.
        base::Logf(Logf, "shutting down: restarting into the new version");
        break;
      }
      base::Logf(Logf, "shutting down: {} died", *dead);
      code = 1;
      break;
    }
    if (caller.Done()) {
      base::Logf(Logf, "shutting down");
      break;
    }
  }

  // Shutdown, in order.
  for (const Component& c : comps) {
    if (!c.Shutdown) continue;
    auto [sctx, scancel] = base::Context().WithTimeout(
        std::chrono::duration_cast<base::Clock::duration>(opts_.ComponentShutdown));
    if (auto r = c.Shutdown(sctx, *this); !r) {
      base::Logf(Logf, "{} shutdown failed: {}", c.Name, r.error().What());
    }
    scancel();
  }
  base::TaskGroup http_side(Logf);
  http_side.Go("http shutdown", [this](const base::Context&) {
    ops_gate_.Close();
    if (ops_srv_) ops_srv_->Shutdown(base::Clock::now() + std::chrono::seconds(5));
    if (remote_) remote_->Shutdown();
    if (tls_) tls_->Shutdown();
    api_gate_.Close();
    if (api_srv_) {
      api_srv_->Shutdown(base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(opts_.ShutdownHTTP));
    }
  });
  {
    auto [rctx, rcancel] = base::Context().WithTimeout(
        std::chrono::duration_cast<base::Clock::duration>(opts_.ShutdownRuns));
    svc.Core->Shutdown(rctx);
    rcancel();
  }
  http_side.Join();
  run_cancel();
  // The MCP server stayed up for the runs while they stopped.
  mcp_gate_.Close();
  if (mcp_srv_) mcp_srv_->Shutdown(base::Clock::now() + std::chrono::seconds(2));
  if (bundle && bundle->WaitBackground) bundle->WaitBackground();
  if (domain_wait) domain_wait();
  if (core_wait) core_wait();
  tasks.Join();
  return code;
}

// ---- Close

Result<void> Daemon::Close() {
  if (Cfg != nullptr) RemoveInstance(Cfg->DataDir, InstanceID);
  if (ops_srv_) ops_srv_->Shutdown(base::Clock::now());
  if (ops_ln_) (void)ops_ln_->Close();
  if (tls_) tls_->Shutdown();
  if (api_srv_) api_srv_->Shutdown(base::Clock::now());
  if (mcp_srv_) mcp_srv_->Shutdown(base::Clock::now());
  // The servers go before the services their handlers use: each waits for
  // a handler still running past its deadline.
  ops_srv_.reset();
  api_srv_.reset();
  mcp_srv_.reset();
  if (remote_) remote_->Shutdown();
  remote_.reset();
  // The window's streams run on its page threads, which outlive this
  // daemon: they end, and let go of the services, before those are freed.
  if (window_ && !window_->EndStreams(std::chrono::seconds(10))) {
    base::Logf(Logf, "desktop: a window stream still runs at shutdown");
  }
  window_.reset();
  // The local MCP socket's file (and its short folder) go with it.
  if (mcp_ln_) (void)mcp_ln_->Close();
  tls_.reset();
  if (!svc_ || !svc_->Store) return Ok();
  // Every service goes in reverse order of its making; the store, made
  // first, is closed last and its error is the result.
  std::unique_ptr<store::Store> st = std::move(svc_->Store);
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
