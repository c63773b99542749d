// A server over a store alone, for tests and benchmarks, built the way the
// daemon builds its own (src/daemon/layers.cc): over a store ForStore makes
// the secrets, the settings registry, the owner authority and the account
// manager, on a non-empty data folder the policy store, and hands them to
// the server. The OwnServer it returns holds the server and its services:
// the server goes first, then the services in reverse order of making. The
// account manager's lines and change hook reach the server's log function
// and core of the moment, and once the server is gone the last ones it had,
// so that what the manager reports while it is released still lands. A
// server without a store gets its account manager from OwnServer::UseCore,
// when a core brings the first registry. The owner authority reads clocks
// (the server's own Clocks is set apart).
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string_view>
#include <utility>

#include "access/access.h"
#include "api/server.h"
#include "auth/auth.h"
#include "base/log.h"
#include "kelmoauth/manager.h"
#include "registry/registry.h"
#include "secrets/secrets.h"

namespace orim::api::testing {

namespace own_server_detail {

// A server of tests and its services.
struct Own {
  Own() = default;
  Own(const Own&) = delete;
  Own& operator=(const Own&) = delete;
  // The server first, then (by the members' order) the services.
  ~Own() {
    {
      std::lock_guard lock(mu);
      if (Srv) {
        left_logf = Srv->Logf;
        left_core = Srv->Core;
      }
      live = nullptr;
    }
    Srv.reset();
  }

  // The account manager over reg, reporting to this server.
  std::unique_ptr<kelmoauth::Manager> MakeKelmo(registry::Registry* reg) {
    return std::make_unique<kelmoauth::Manager>(
        reg, [this](std::string_view line) { log(line); }, [this] { changed(); });
  }
  void log(std::string_view line) {
    base::LogFunc f;
    {
      std::lock_guard lock(mu);
      f = live != nullptr ? live->Logf : left_logf;
    }
    base::Logf(f, "{}", line);
  }
  void changed() {
    std::shared_ptr<api::Core> core;
    {
      std::lock_guard lock(mu);
      core = live != nullptr ? live->Core : left_core;
    }
    if (core) core->SigninChanged();
  }

  // Where the account manager reports: the server while it stands, then
  // its last log function and core. Declared first, so released last.
  std::mutex mu;
  Server* live = nullptr;
  base::LogFunc left_logf;
  std::shared_ptr<api::Core> left_core;
  // The services, in the order they are made (released in reverse).
  std::shared_ptr<secrets::Secrets> Secrets;
  std::unique_ptr<registry::Registry> Registry;
  std::unique_ptr<auth::Auth> Auth;
  std::unique_ptr<access::Store> AccessStore;
  std::unique_ptr<kelmoauth::Manager> Kelmo;
  std::unique_ptr<Server> Srv;
};

}  // namespace own_server_detail

// A server of tests with the services it was built over; used as a pointer
// to the server.
class OwnServer {
 public:
  OwnServer() = default;
  explicit OwnServer(std::unique_ptr<own_server_detail::Own> own) : own_(std::move(own)) {}
  OwnServer(OwnServer&&) noexcept = default;
  OwnServer& operator=(OwnServer&& o) noexcept {
    if (this != &o) {
      reset();
      own_ = std::move(o.own_);
    }
    return *this;
  }
  ~OwnServer() = default;

  Server* get() const { return own_ ? own_->Srv.get() : nullptr; }
  Server* operator->() const { return get(); }
  Server& operator*() const { return *get(); }
  explicit operator bool() const { return get() != nullptr; }
  friend bool operator==(const OwnServer& s, std::nullptr_t) { return !s; }
  // Releases the server, then its services.
  void reset() { own_.reset(); }

  // Installs a core after the server was built, as a builder would have
  // handed it: the server's core and engine, the core's registry (when it
  // has one), and the account manager pointed at that registry and hooked
  // into the core's runner. When the server has a registry after it (the
  // core's, or its own) and no account manager yet, one is made over that
  // registry first. The connectors service of another core is forgotten.
  void UseCore(std::shared_ptr<api::Core> core) {
    Server& s = *get();
    registry::Registry* reg = core && core->Reg() != nullptr ? core->Reg() : s.Registry;
    if (s.Kelmo == nullptr && reg != nullptr) {
      own_->Kelmo = own_->MakeKelmo(reg);
      s.Kelmo = own_->Kelmo.get();
    }
    if (core != s.Core) s.UseConnectors(nullptr);
    s.Core = std::move(core);
    s.Engine = s.Core ? s.Core->AsEngine() : nullptr;
    s.Registry = reg;
    if (s.Registry != nullptr && s.Kelmo != nullptr) {
      s.Kelmo->Reg = s.Registry;
      if (s.Core && s.Core->HasRunner()) s.Core->UseAccount(s.Kelmo);
    }
  }

 private:
  std::unique_ptr<own_server_detail::Own> own_;
};

// The sign-in and the policy store read `clocks`.
inline OwnServer ForStore(const config::Config& cfg, store::Store* st, Guard guard = {},
                          base::Clocks* clocks = &base::RealClocks()) {
  auto own = std::make_unique<own_server_detail::Own>();
  Services svc;
  svc.Store = st;
  if (st != nullptr) {
    own->Secrets = std::make_shared<secrets::Secrets>(cfg.KeyFile, st);
    own->Registry = std::make_unique<registry::Registry>(cfg, st, own->Secrets);
    own->Auth = auth::Auth::New(cfg, st, clocks);
    svc.Registry = own->Registry.get();
    svc.Auth = own->Auth.get();
  }
  if (!cfg.DataDir.empty()) {
    own->AccessStore = access::Store::Open(cfg.DataDir, clocks);
    svc.AccessStore = own->AccessStore.get();
  }
  // With a registry, the account manager; its log and change hook reach the
  // server from here on (its log function is set after this, and the core
  // comes with UseCore: both are read at each call).
  if (own->Registry) {
    own->Kelmo = own->MakeKelmo(own->Registry.get());
    svc.Kelmo = own->Kelmo.get();
  }
  own->Srv = Server::New(cfg, svc, std::move(guard));
  {
    std::lock_guard lock(own->mu);
    own->live = own->Srv.get();
  }
  return OwnServer(std::move(own));
}

}  // namespace orim::api::testing
