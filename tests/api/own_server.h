// A server over a store alone, for tests and benchmarks: over a store it
// makes the secrets, the settings registry and the owner authority, on a
// non-empty data folder the policy store, and with a registry the account
// manager (made later, when a core brings the first registry with
// UseCore). The server holds them for its life; the daemon builds its own.
// The owner authority reads clocks (the server's own Clocks is set apart).
#pragma once

#include <memory>

#include "access/access.h"
#include "api/server.h"
#include "auth/auth.h"
#include "kelmoauth/manager.h"
#include "registry/registry.h"
#include "secrets/secrets.h"

namespace orim::api::testing {

namespace own_server_detail {

// The server's services, in the order they are made (released in
// reverse).
struct Own {
  std::shared_ptr<secrets::Secrets> Secrets;
  std::unique_ptr<registry::Registry> Registry;
  std::unique_ptr<auth::Auth> Auth;
  std::unique_ptr<access::Store> AccessStore;
  std::unique_ptr<kelmoauth::Manager> Kelmo;
};

}  // namespace own_server_detail

// The sign-in and the policy store read `clocks`.
inline std::unique_ptr<Server> ForStore(const config::Config& cfg, store::Store* st, Guard guard = {},
                                        base::Clocks* clocks = &base::RealClocks()) {
  auto own = std::make_shared<own_server_detail::Own>();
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
  // The account manager's log and change hook reach the server: its log
  // function is set after this, and the core comes with UseCore; both are
  // read at each call.
  own_server_detail::Own* o = own.get();
  svc.MakeAccount = [o](Server& s) {
    o->Kelmo = std::make_unique<kelmoauth::Manager>(
        s.Registry, [&s](std::string_view line) { s.logLine(line); },
        [&s] {
          if (s.Core) s.Core->SigninChanged();
        });
    return o->Kelmo.get();
  };
  svc.Keep = std::move(own);
  return Server::New(cfg, svc, std::move(guard));
}

}  // namespace orim::api::testing
