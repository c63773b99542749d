/*
 * Runs the background loops of the domain bundle, and builds the server that guards and serves the
 * routes. New copies the services, picks a guard, creates the router and only then mounts the
 * groups, since mounting registers into that router. The domain bundle can be swapped later, so it
 * is set and read under mu_. The kind of guard chosen in New is kept by the router and later
 * decides how Blocks judges a request.
 */
#include "api/server.h"

#include <chrono>
#include <stdexcept>
#include <system_error>

#include "access/access.h"
#include "api/errors.h"
#include "auth/auth.h"
#include "base/strings.h"
#include "base/taskgroup.h"
#include "kelmoauth/manager.h"
#include "registry/registry.h"
#include "secrets/secrets.h"

namespace orim::api {

// ---- Domain ------------------------------------------------------------------

std::function<void()> Domain::Start(const base::Context& ctx) {
  // An empty function rather than none, so the caller can call the stop function without a test in
  // safe mode too.
  if (Cfg.SafeMode) return [] {};
  // The loops run under ctx, not under the group's context: the stop
  // function only joins them once the caller has ended ctx.
  auto threads = std::make_shared<base::TaskGroup>(WikiLog);
  auto start = [&](std::string_view what, base::TaskGroup::Body body) {
    // A loop the process cannot start a thread for fails the start as the
    // system's refusal (the group has logged it).
    if (!threads->Go(what, std::move(body))) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              std::string(what) + ": cannot start a thread");
    }
  };
  // The rule loop, after the retired built-in rule is removed.
  start("rules", [this, ctx](const base::Context&) {
    // Runs on the loop's own thread, so Start does not wait for it. A failed removal is logged and
    // the rule loop still runs.
    if (CleanLegacyRules) {
      if (auto r = CleanLegacyRules(ctx); !r) {
        base::Logf(WikiLog, "rules: cannot remove the retired nightly-reflect rule: {}", r.error().What());
      }
    }
    if (RunRules) RunRules(ctx);
  });
  start("inbox due", [this, ctx](const base::Context&) {
    if (RunDue) RunDue(ctx);
  });
  if (Background && ScaffoldAll) Background(ScaffoldAll);
  // Captures this, so the Domain must outlive the stop function. The loops are joined first, so a
  // job one of them handed over before ending is waited for as well.
  return [this, threads] {
    threads->Join();
    if (WaitBackground) WaitBackground();
  };
}

void Domain::UseGroupSender(GroupSender sender) {
  if (SetGroupSender) SetGroupSender(std::move(sender));
}

// ---- Server --------------------------------------------------------------------

std::unique_ptr<Server> Server::New(const config::Config& cfg, const Services& svc, Guard guard) {
  // The constructor is private, which rules out std::make_unique.
  std::unique_ptr<Server> s(new Server());
  s->Cfg = cfg;
  s->Store = svc.Store;
  s->Registry = svc.Registry;
  s->Auth = svc.Auth;
  s->AccessStore = svc.AccessStore;
  s->Kelmo = svc.Kelmo;
  s->Core = svc.Core;
  s->Engine = svc.Core ? svc.Core->AsEngine() : nullptr;
  s->Domain = svc.Domain;
  s->connectors_ = svc.Connectors;
  s->Instance = svc.Instance;
  s->Bridges = svc.Bridges;
  s->HealthBridges = svc.HealthBridges;
  s->browser_install_ = svc.BrowserInstall;
  s->Update = svc.Update;
  s->kelmo_mcp_ = svc.KelmoMCP;
  s->Logf = svc.Logf;
  s->Clocks = svc.Clocks;
  Router::GuardKind kind = Router::GuardKind::kCustom;
  if (svc.Store != nullptr && !guard) {
    Server* self = s.get();
    // The raw pointer is enough because the router holding these handlers is a member of the same
    // server.
    guard = [self](Access a, httpd::Handler h) { return self->sessionGuard(a, std::move(h)); };
    kind = Router::GuardKind::kSession;
  } else if (!guard) {
    guard = denyNonPublic;
    kind = Router::GuardKind::kDenyNonPublic;
  }
  s->router_.emplace(std::move(guard), kind);
  for (const RouteGroup& g : RouteGroups()) {
    if (g.make == nullptr) continue;
    if (std::unique_ptr<GroupHandlers> h = g.make(*s)) {
      h->Mount();
      // The mounted handlers point into h. As groups_ is declared before router_, the router is
      // destroyed first and its handlers never outlast their group.
      s->groups_.push_back(std::move(h));
    }
  }
  return s;
}

Server::~Server() = default;

// The old bundle's reference is dropped while mu_ is held, so nothing run by its destruction may
// call CurrentDomain: the mutex is not recursive.
void Server::UseDomain(std::shared_ptr<api::Domain> d) {
  std::lock_guard lock(mu_);
  Domain = std::move(d);
}

// Returns a copy, so a request keeps its bundle alive even if UseDomain swaps it meanwhile.
std::shared_ptr<api::Domain> Server::CurrentDomain() {
  std::lock_guard lock(mu_);
  return Domain;
}

void Server::Register(std::string_view pattern, Access access, httpd::Handler h, httpd::RouteOptions opts) {
  Register(pattern, access, std::move(h), opts, nullptr);
}

void Server::Register(std::string_view pattern, Access access, httpd::Handler h, httpd::RouteOptions opts,
                      httpd::BlocksHook blocks) {
  router_->Register(pattern, access, std::move(h), opts, std::move(blocks));
}

bool Server::Blocks(const httpd::Request& r, bool remote) const {
  const httpd::Router::Match m = router_->Find(r.method, r.path);
  if (m.handler == nullptr) return false;  // the router's own 404 or 405
  // Without a hook the blocking flag alone decides. A hook that says no does not settle it: the
  // guard may still block.
  if (m.opts.blocking && (m.blocks == nullptr || (*m.blocks)(r))) return true;
  switch (router_->Kind()) {
    case Router::GuardKind::kDenyNonPublic: return false;
    case Router::GuardKind::kCustom: return true;
    case Router::GuardKind::kSession: break;
  }
  const std::optional<Access> level = router_->Level(m.pattern);
  // An unknown level is taken to block, the cautious answer on the I/O thread.
  if (!level) return true;
  if (*level == Access::kPublic || *level == Access::kSetup) return false;
  if (!Auth) return false;  // nobody can be signed in: the 401 is at hand
  if (*level != Access::kSession) return true;
  // For a kSession route, a locally trusted request on the local listener gives false; a remote
  // one gives true without the trust test being run.
  return remote || !localTrusted(r);
}

std::vector<Route> Server::Routes() const { return router_->Routes(); }

}  // namespace orim::api
