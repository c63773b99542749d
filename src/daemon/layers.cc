#include "daemon/layers.h"

#include <unistd.h>

#include "access/access.h"
#include "acme/acme.h"
#include "api/desktop.h"
#include "api/server.h"
#include "auth/auth.h"
#include "base/env.h"
#include "bridges/format.h"
#include "bridges/manager.h"
#include "browserharness/browserharness.h"
#include "core/core.h"
#include "daemon/coreface.h"
#include "daemon/daemon.h"
#include "daemon/domain.h"
#include "daemon/hook.h"
#include "daemon/mcp_services.h"
#include "daemon/remote.h"
#include "daemon/tls.h"
#include "daemon/updater.h"
#include "doctor/doctor.h"
#include "kelmoauth/manager.h"
#include "kelmomcp/kelmomcp.h"
#include "mcpserver/agent_model.h"
#include "mcpserver/server.h"
#include "netproxy/netproxy.h"
#include "paths/paths.h"
#include "registry/registry.h"
#include "runner/runenv.h"
#include "runner/runner.h"
#include "search/search.h"
#include "secrets/secrets.h"
#include "store/errors.h"
#include "store/store.h"

namespace orim::daemon {

Storage::Storage() = default;
Storage::~Storage() = default;
Storage::Storage(Storage&&) noexcept = default;
Storage& Storage::operator=(Storage&&) noexcept = default;
Engine::Engine() = default;
Engine::~Engine() = default;
Engine::Engine(Engine&&) noexcept = default;
Engine& Engine::operator=(Engine&&) noexcept = default;
Surfaces::Surfaces() = default;
Surfaces::~Surfaces() = default;
Surfaces::Surfaces(Surfaces&&) noexcept = default;
Surfaces& Surfaces::operator=(Surfaces&&) noexcept = default;
DomainLayer::DomainLayer() = default;
DomainLayer::DomainLayer(DomainLayer&&) noexcept = default;
DomainLayer::~DomainLayer() { unsetGroupSender(); }
DomainLayer& DomainLayer::operator=(DomainLayer&& o) noexcept {
  if (this == &o) return *this;
  unsetGroupSender();
  Search = std::move(o.Search);
  Groups = std::move(o.Groups);
  Bridges = std::move(o.Bridges);
  Domain = std::move(o.Domain);
  return *this;
}
void DomainLayer::unsetGroupSender() {
  if (Domain && Domain->Bundle() && Domain->Bundle()->SetGroupSender) Domain->Bundle()->SetGroupSender(nullptr);
}

// ---- storage

Result<std::unique_ptr<store::Store>> OpenServerStore(const base::Context& ctx, const config::Config& cfg,
                                                      const base::LogFunc& logf, base::Clocks* clocks) {
  TRY(config::EnsureDataDir(cfg.DataDir));
  const std::string db_path = cfg.DBPath.empty() ? paths::DBPath(cfg.DataDir) : cfg.DBPath;
  auto st = store::Store::Open(ctx, db_path, /*readers=*/4, /*check_only=*/false, clocks);
  if (!st) {
    if (IsInUse(st.error())) {
      // Still the in-use error by identity, with the hint after its text.
      return Error(store::kErrInUse, st.error().What() + ": is the service already running? (orim-agent doctor)",
                   st.error());
    }
    return st.error();
  }
  TRY(secrets::CheckStartup(ctx, cfg.KeyFile, **st, logf));
  return std::move(*st);
}

Storage BuildStorage(const config::Config& cfg, std::unique_ptr<store::Store> st, bool desktop) {
  Storage s;
  s.Store = std::move(st);
  s.Secrets = std::make_shared<secrets::Secrets>(cfg.KeyFile, s.Store.get());
  // In the desktop program automatic updates are on unless the owner
  // turns them off.
  s.Reg = std::make_unique<registry::Registry>(cfg, s.Store.get(), s.Secrets, desktop);
  // The sign-in and the policy store keep the store's clocks (the
  // daemon's one).
  base::Clocks* clocks = s.Store ? s.Store->Clocks() : &base::RealClocks();
  s.Owner = auth::Auth::New(cfg, s.Store.get(), clocks);
  if (!cfg.DataDir.empty()) s.Access = access::Store::Open(cfg.DataDir, clocks);
  return s;
}

void SettleStorage(const base::Context& ctx, Storage& s, const base::LogFunc& logf) {
  auto created = s.Owner->EnsureOwner(ctx);
  if (!created) {
    base::Logf(logf, "cannot create the owner: {}", created.error().What());
  } else if (*created) {
    base::Logf(logf, "created the owner (this machine signs in without a password)");
  }
  if (auto r = s.Reg->MigrateProxy(ctx, logf); !r) {
    base::Logf(logf, "proxy settings migration failed (retried on the next start): {}", r.error().What());
  }
}

// ---- engine and account

namespace {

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

namespace {

// The runner, with the account manager (when there is one) as its account
// note, token and limit source, and the engine note it is handed.
std::unique_ptr<runner::Runner> MakeRunner(const config::Config& cfg, const Storage& s, const EngineOptions& o,
                                           kelmoauth::Manager* kelmo, std::function<std::string()> engine_note) {
  return std::make_unique<runner::Runner>(runner::Deps{
      .Cfg = cfg,
      .Store = s.Store.get(),
      .Reg = s.Reg.get(),
      .Logf = o.Logf,
      .HelperPath = o.HelperPath,
      .Harness = o.Harness ? HarnessHooks() : nullptr,
      // A server running as root gives its runs IS_SANDBOX, which the
      // engine needs before it skips its permission prompts as root.
      .Root = [] { return ::geteuid() == 0; },
      .Kelmo = kelmo != nullptr ? std::make_shared<KelmoTokenSource>(kelmo) : nullptr,
      .Limits = kelmo != nullptr ? std::make_shared<KelmoLimitSource>(kelmo) : nullptr,
      .AccountNote = kelmo != nullptr ? std::function<std::string(const base::Context&)>(
                                            [kelmo](const base::Context& c) { return kelmo->BlockReason(c); })
                                      : nullptr,
      .EngineNote = std::move(engine_note),
      .Clocks = o.Clocks,
  });
}

// The cached doctor's checks: the shared ones with the core's settings.
std::function<Result<json::Value>(const base::Context&)> DoctorChecks(const core::Env* checked) {
  return [checked](const base::Context& c) -> Result<json::Value> {
    doctor::Gathered g = doctor::CoreOptions(c, *checked);
    if (g.Err) return *g.Err;
    json::List list;
    for (const doctor::Check& check : doctor::RunAll(c, g.Opts)) list.emplace_back(check.JSON());
    return json::Value(std::move(list));
  };
}

// The background installer over the runner and the live configuration.
std::unique_ptr<AutoInstall> MakeInstaller(const Storage& s, EngineOptions& o, runner::Runner* run, bool owns_engine) {
  registry::Registry* reg = s.Reg.get();
  const config::Config* live = o.Live;
  base::LogFunc logf = o.Logf;
  return std::make_unique<AutoInstall>(InstallDeps{
      .Cfg = live,
      .Reg = reg,
      .OwnsEngine = owns_engine,
      .HelperPath = o.HelperPath,
      .Logf = logf,
      .Inst = std::move(o.Inst),
      .FindEngine = [run](const base::Context& c) { return run->ClaudeBin(c); },
      .WakeRunner = [run] { run->Kick(); },
      .RewritePersona =
          [live, reg, logf, run](const base::Context& c) {
            auto written = runner::WritePersona(c, *live, reg, logf, run->ToolNeeds());
            if (!written) base::Logf(logf, "persona: {}", written.error().What());
          },
  });
}

}  // namespace

Engine BuildEngine(const config::Config& cfg, const Storage& s, EngineOptions o) {
  Engine e;
  // A sign-in change reaches the core, made after the runner that uses the
  // account manager: the manager is handed the hook the core's face is set
  // into once it stands.
  auto signin_changed = std::make_shared<Hook<void()>>();
  if (o.Account) {
    e.Kelmo =
        std::make_unique<kelmoauth::Manager>(s.Reg.get(), o.Logf, Hook<void()>::Call(signin_changed), o.Clocks);
  }
  // When the server owns its engine install, the runner's note while no
  // engine is found is the background installer's, made after the runner
  // it wakes: the runner is handed the hook set once it stands.
  const bool owns_engine = o.Live != nullptr && o.OwnsEngine;
  auto engine_note = std::make_shared<Hook<std::string()>>();
  e.Runner = MakeRunner(cfg, s, o, e.Kelmo.get(), owns_engine ? Hook<std::string()>::Call(engine_note) : nullptr);

  // The cached doctor, made before the core that calls it; its checks read
  // that core's settings once it stands.
  if (o.Doctor) e.Doctor = std::make_unique<CachedDoctor>(o.Clocks);
  CachedDoctor* doc = e.Doctor.get();
  e.Core = core::New(core::Deps{
      .Cfg = cfg,
      .Store = s.Store.get(),
      .Reg = s.Reg.get(),
      .Runner = e.Runner.get(),
      .Logf = o.Logf,
      .DoctorFunc = doc != nullptr ? std::function<Result<json::Value>(const base::Context&, bool)>(
                                         [doc](const base::Context& c, bool fresh) { return (*doc)(c, fresh); })
                                   : nullptr,
      .Clients = core::CloudClients(s.Reg.get(), e.Runner.get(), o.Logf, o.Clocks),
      .Clocks = o.Clocks,
      // Core speaks the bridges' speech text.
      .MDToSpeech = [](const std::string& md) { return bridges::MDToSpeech(md); },
      .Pause = nullptr,
      .BeforeOpen = nullptr,
  });
  if (doc != nullptr) doc->RunAll = DoctorChecks(&e.Core->Env());

  // A sign-in change reaches the core from here on.
  core::Core& c = *e.Core;
  e.Face = std::make_shared<CoreFace>(CoreFace::Of(c));
  signin_changed->Set([face = e.Face] { face->SigninChanged(); });

  // The background installer over the runner; the runner's engine note
  // reads it from here on.
  if (o.Live != nullptr) {
    e.Install = MakeInstaller(s, o, e.Runner.get(), owns_engine);
    if (owns_engine) engine_note->Set([ai = e.Install.get()] { return ai->EngineNote(); });
  }
  return e;
}

// ---- domain

DomainLayer BuildDomain(const config::Config& cfg, const Storage& s, const Engine& e, const DomainOptions& o) {
  DomainLayer l;
  const base::LogFunc& logf = o.Logf;
  core::Core& core = *e.Core;
  // The domain services over the core.
  l.Domain = NewDomain({.Cfg = cfg,
                        .Store = s.Store.get(),
                        .Reg = s.Reg.get(),
                        .Runner = e.Runner.get(),
                        .Core = {core.Env(), core.Chats(), core.Tasks(), core.Files()},
                        .Owner = e.Face.get(),
                        .Logf = logf,
                        .Clocks = o.Clocks});

  // The chat bridges over the core, the sub-agents and the inbox; the
  // health list is what they poll; with peers to watch, a bot one of them
  // polls is not started here; their group sends serve the rule engine and
  // the MCP tools.
  bridges::CoreOptions bo{.Clocks = o.Clocks, .Endpoints = BridgeEndpoints(base::ProcessEnv), .Elsewhere = nullptr};
  if (!o.BridgePeers.empty()) {
    bo.Elsewhere =
        [peers = o.BridgePeers,
         id = o.InstanceID](const base::Context& c) -> std::pair<std::vector<bridges::Polled>, std::optional<Error>> {
      PeerBridges found = peerBridges(c, peers, id);
      std::vector<bridges::Polled> bots;
      for (auto& b : found.Bots) bots.push_back(bridges::Polled{b.Name, b.TokenFingerprint, b.Where});
      return {std::move(bots), found.Err};
    };
  }
  l.Bridges = bridges::ForCore({&core.Env(), &core.Chats(), &core.Tasks(), &core.Files(), &core.Voice()},
                               &l.Domain->Agents, &l.Domain->Inbox, std::move(bo));
  l.Groups = std::make_unique<bridges::GroupService>(
      bridges::GroupService{.M = l.Bridges.get(), .Chats = &core.Chats(), .Files = &core.Files(), .Logf = logf});
  if (auto bundle = l.Domain->Bundle(); bundle && bundle->SetGroupSender) {
    bundle->SetGroupSender([g = l.Groups.get()](const base::Context& c, const json::Value& group, std::string_view text,
                                                std::string_view bridge) {
      const std::string name = group.IsString() ? std::string(group.Str()) : json::Marshal(group).value_or("");
      return g->RulesSender(c, name, std::string(text),
                            bridge.empty() ? std::nullopt : std::optional<std::string>(std::string(bridge)));
    });
  }
  // The search index follows the store's events and looks over the wiki
  // folder; a wiki save reaches it through OnWikiChanged.
  if (!cfg.DataDir.empty()) {
    l.Search = std::make_shared<search::Service>(search::Options{
        .DBPath = s.Store->Path(),
        .IndexPath = search::IndexPath(cfg.DataDir),
        .Bus = &s.Store->Bus,
        .WikiRoot = [w = &l.Domain->Wiki](const base::Context& c) { return w->Root(c); },
        .Logf = logf,
        .Clocks = o.Clocks,
    });
  }
  return l;
}

// ---- surfaces

namespace {

// The file service's hooks for the built-in MCP server's notices,
// attachments and media paths.
mcpserver::CoreHooks MCPHooks(core::FileService* f) {
  auto refs = [](const std::vector<core::FileRef>& in) {
    std::vector<mcpserver::FileRef> out;
    for (const auto& r : in) out.push_back({r.ID, r.Name, r.Mime, r.Size});
    return out;
  };
  mcpserver::CoreHooks hooks;
  hooks.Notify = [f, refs](const base::Context& ctx, int64_t task, const std::string& text,
                           const std::vector<std::string>& files) -> Result<mcpserver::Notified> {
    auto sent = TRY(f->Notify(ctx, task, text, files));
    return mcpserver::Notified{sent.first.ID, refs(sent.second)};
  };
  hooks.Attach = [f, refs](const base::Context& ctx, int64_t task,
                           const std::vector<std::string>& paths) -> Result<std::vector<mcpserver::FileRef>> {
    return refs(TRY(f->Attach(ctx, task, paths)));
  };
  hooks.MediaPath = [f](const base::Context& ctx, const std::string& path) { return f->MediaPath(ctx, path); };
  return hooks;
}

// The hosted-MCP relay: the resource the build pins, or, when the
// configuration names another one, that one (the relay then stays off).
std::shared_ptr<kelmomcp::Relay> MakeRelay(const config::Config& cfg, const Storage& s, const Engine& e,
                                           const base::LogFunc& logf) {
  std::string resource;
  auto pinned = kelmomcp::Resource(&cfg);
  if (pinned) {
    resource = *pinned;
  } else {
    base::Logf(logf, "{}: Orim MCP stays off", pinned.error().What());
    resource = cfg.KelmoMCPURL;
  }
  const core::Env* env = &e.Core->Env();
  registry::Registry* reg = s.Reg.get();
  runner::Runner* run = e.Runner.get();
  return kelmomcp::NewRelay(
      resource, std::make_shared<kelmomcp::KeyFunc>([run](const base::Context& c) { return run->KelmoKey(c); }),
      [env](const std::string& secret) { return env->TaskForSecret(secret).has_value(); },
      [reg](const base::Context& c) { return kelmomcp::Enabled(c, reg); }, nullptr,
      netproxy::Live(std::make_shared<registry::ProxyReader>(reg)), logf);
}

// The built-in MCP server over the core, the relay, the domain services,
// the bridges' groups and the connector service.
std::unique_ptr<mcpserver::Server> MakeMCP(const config::Config& cfg, const Engine& e, const DomainLayer& dom,
                                           kelmomcp::Relay& relay, const base::LogFunc& logf,
                                           base::Clocks* clocks) {
  mcpserver::Options mo;
  mo.Cfg = cfg;
  core::Core& c = *e.Core;
  mo.Core = mcpserver::FromCore({c.Env(), c.Tasks(), c.Chats()}, MCPHooks(&c.Files()));
  mo.Kelmo = relay.Handler();
  auto model = std::make_shared<mcpserver::AgentModel>();
  model->Service = &dom.Domain->Agents;
  model->Work = &dom.Domain->Work;
  model->Box = &dom.Domain->Inbox;
  mo.Agents = std::move(model);
  // Media over the core; the groups over the bridges; add_connector and
  // /token over the connector service.
  mo.Media = mcpserver::CoreMedia(&c.Voice());
  mo.Groups = dom.Groups.get();
  if (dom.Domain->Connectors) {
    mo.Connectors = ConnectorsOf(dom.Domain->Connectors);
    if (dom.Domain->Connectors->OAuth) mo.OAuth = TokensOf(dom.Domain->Connectors->OAuth);
  }
  mo.Logf = logf;
  mo.Clocks = clocks;
  return std::make_unique<mcpserver::Server>(std::move(mo));
}

// The no-port mode's window uploads and remote access over the API server.
Result<void> EnableInProcess(const config::Config& cfg, const Options& o, Storage& s, Surfaces& out,
                             const base::LogFunc& logf) {
  api::Server* api = out.API.get();
  // Uploads do not survive a restart: the folder starts empty.
  TRY(api->EnableDesktopUploads(paths::Join({cfg.DataDir, "run", "uploads"})));
  // Remote access: the owner's switch for one LAN listener at the
  // configured API port (the port is gone from the configuration once the
  // socket is bound).
  RemoteOptions ro;
  ro.DataDir = cfg.DataDir;
  ro.Port = cfg.APIPort;
  ro.Confirm = o.ConfirmRemote;
  ro.Handler = [api](std::string_view bind_host) { return api->RemoteHandler(bind_host); };
  ro.ConnContext = [api](const base::Context& c, const httpd::Peer& p) { return api->ConnContext(c, p); };
  // Turning it on signs out every session but the window's own.
  ro.RevokeOthers = [owner = s.Owner.get(),
                     win = std::weak_ptr<api::Desktop>(out.Window)](const base::Context& ctx) -> Result<void> {
    if (owner == nullptr) return Ok();
    std::optional<int64_t> keep;
    if (auto w = win.lock()) {
      auto p = w->Principal(ctx);
      if (!p) return p.error();
      if (*p && (*p)->ID != 0) keep = (*p)->ID;
    }
    return owner->RevokeAll(ctx, keep);
  };
  ro.Log = logf;
  out.Remote = std::make_shared<Remote>(std::move(ro));
  api->EnableDesktopRemote(out.Remote);
  return Ok();
}

// Built-in HTTPS over the API's full chain; the policy store's changes
// reach it on threads of their own.
void EnableTLS(const config::Config& cfg, const Options& o, Storage& s, Surfaces& out, const base::LogFunc& logf) {
  api::Server* api = out.API.get();
  out.TLS = std::make_shared<TLSServer>(
      TLSDeps{.DataDir = cfg.DataDir,
              .Logf = logf,
              .Handler = api->Handler(),
              .Blocks = [api](const httpd::Request& r) { return api->Blocks(r); },
              .ConnContext = [api](const base::Context& c, const httpd::Peer& p) { return api->ConnContext(c, p); },
              .Reg = s.Reg.get(),
              .HTTPSListener = o.HTTPSListener,
              .HTTPListener = o.ACMEHTTPListener,
              .Clocks = o.Clocks},
      base::ProcessEnv, acme::BuildPolicy());
  std::weak_ptr<TLSServer> tls = out.TLS;
  api->AccessStatus = [tls] {
    auto t = tls.lock();
    return t ? t->Status() : api::TLSStatus{};
  };
  api->ACMEAddrs = {out.TLS->HTTPAddr(), out.TLS->HTTPSAddr()};
  api->AccessStore->OnChange([tls](std::shared_ptr<const access::Policy> p) {
    if (auto t = tls.lock()) t->Apply(std::move(p));
  });
}

// The self-updater and its operations over the storage and the runner.
std::shared_ptr<UpdateService> MakeUpdate(const config::Config& cfg, const Options& o, const Storage& s,
                                          const Engine& e, const base::LogFunc& logf) {
  UpdateDeps ud{
      .Reg = s.Reg.get(), .Runner = e.Runner.get(), .Store = s.Store.get(), .DataDir = cfg.DataDir,
      .Logf = logf,
      .Clocks = o.Clocks};
  auto updater = NewUpdater(ud, o.UpdaterOptions);
  return std::make_shared<UpdateService>(std::move(ud), std::move(updater));
}

// The API server, handed every service it serves over. One connectors
// service per process: the one the domain services made (it holds the
// registry's and runner's hooks).
std::unique_ptr<api::Server> MakeAPI(const config::Config& cfg, const Storage& s, const Engine& e,
                                     const DomainLayer& dom, const Surfaces& out, const SurfaceOptions& so) {
  AutoInstall* install = e.Install.get();
  auto api = api::Server::New(cfg, api::Services{
                                       .Store = s.Store.get(),
                                       .Registry = s.Reg.get(),
                                       .Auth = s.Owner.get(),
                                       .AccessStore = s.Access.get(),
                                       .Kelmo = e.Kelmo.get(),
                                       .Core = e.Face,
                                       .Domain = dom.Domain->Bundle(),
                                       .Connectors = dom.Domain->Connectors,
                                       .Instance = so.InstanceID,
                                       .Bridges = dom.Bridges.get(),
                                       .HealthBridges = [m = dom.Bridges.get()] { return m->HealthList(); },
                                       .BrowserInstall =
                                           [install] {
                                             return install != nullptr ? install->BrowserInstallState()
                                                                       : std::pair<std::string, std::string>{};
                                           },
                                       .Update = out.Update,
                                       .KelmoMCP = out.Relay,
                                       .Logf = so.Logf,
                                       .Clocks = so.Opts->Clocks,
                                   });
  return api;
}

}  // namespace

Result<Surfaces> BuildSurfaces(const config::Config& cfg, Storage& s, Engine& e, DomainLayer& dom,
                               const SurfaceOptions& so) {
  const Options& o = *so.Opts;
  const base::LogFunc& logf = so.Logf;
  Surfaces out;
  out.Relay = MakeRelay(cfg, s, e, logf);
  out.MCP = MakeMCP(cfg, e, dom, *out.Relay, logf, o.Clocks);
  // The self-updater, behind the API's update routes and the operator
  // socket's.
  if (o.SelfUpdate && !o.Desktop) out.Update = MakeUpdate(cfg, o, s, e, logf);
  out.API = MakeAPI(cfg, s, e, dom, out, so);
  if (dom.Search) out.API->EnableSearch(dom.Search);

  // The desktop window's share: the sign-in hand-off, the browser routes
  // and, in the no-port mode, the in-process handler, uploads and remote
  // access.
  DesktopWiring w = WireDesktop(*out.API, o);
  out.Handoff = std::move(w.Handoff);
  out.Window = std::move(w.Window);
  if (o.NoTCP) TRY(EnableInProcess(cfg, o, s, out, logf));

  if (!o.NoTCP && out.API->AccessStore != nullptr) {
    EnableTLS(cfg, o, s, out, logf);
  } else {
    // Nothing serves them.
    for (int fd : {o.HTTPSListener, o.ACMEHTTPListener}) {
      if (fd >= 0) ::close(fd);
    }
  }
  return out;
}

}  // namespace orim::daemon
