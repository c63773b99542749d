// The server's self-update: the updater made for this server, the hooks
// that tie it to the server (the auto-update switch, idleness, health, a
// database backup before the swap, owner notices, the hold on new runs),
// the "updater" component and the three update operations that the
// operator socket and the HTTP API offer (UpdateService, the API's
// UpdateAPI).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "api/server.h"
#include "base/clocks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "selfupdate/selfupdate.h"

namespace orim::registry {
class Registry;
}
namespace orim::runner {
class Runner;
}
namespace orim::store {
class Store;
}

namespace orim::daemon {

// Returned by the update operations of a server without an updater.
inline constexpr ErrorKind kErrNoUpdater{"automatic updates are not part of this daemon (desktop app)"};

// ORIM_AGENT_AUTO_UPDATE (trimmed, lower-cased) "0", "no", "off" or
// "false": automatic updates are off whatever the settings say.
bool AutoUpdateEnvOff(const char* value);

// "http://" and the API listener's address; an empty or all-zero host is
// 127.0.0.1, an IPv6 host is bracketed.
std::string LoopbackBase(const std::string& host, int port);

// What the update operations and hooks work over; every service outlives
// the UpdateService.
struct UpdateDeps {
  registry::Registry* Reg = nullptr;
  runner::Runner* Runner = nullptr;  // may be absent: always idle
  store::Store* Store = nullptr;
  std::string DataDir;
  base::LogFunc Logf;
  base::Clocks* Clocks = &base::RealClocks();
};

class UpdateService : public api::UpdateAPI {
 public:
  // u may be absent (every operation is then kErrNoUpdater).
  UpdateService(UpdateDeps d, std::unique_ptr<selfupdate::Updater> u);
  ~UpdateService() override;

  Result<json::Value> UpdateStatus(const base::Context& ctx) override;
  Result<json::Value> UpdateCheck(const base::Context& ctx) override;
  Result<json::Value> UpdateApply(const base::Context& ctx) override;

  bool AutoUpdateOn(const base::Context& ctx) const;
  selfupdate::Hooks Hooks(const std::string& base_url) const;
  // The updater component: Run with the hooks on the loopback base URL.
  Result<void> Run(const base::Context& ctx, const std::string& base_url);
  selfupdate::Updater* Updater() const { return u_.get(); }

 private:
  UpdateDeps d_;
  std::unique_ptr<selfupdate::Updater> u_;
};

// The updater for this server: the build's version, the data folder's
// "update" folder, the registry's proxy settings, the server's log, then
// the front end's changes (tweak, when given).
std::unique_ptr<selfupdate::Updater> NewUpdater(const UpdateDeps& d,
                                                const std::function<void(selfupdate::Options&)>& tweak);

}  // namespace orim::daemon
