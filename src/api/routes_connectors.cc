// The connector catalogue route, the connectors service of the current
// core, and the desktop's inspect page of the owner's own Chrome.
#include <thread>

#include "api/server.h"
#include "base/thread.h"
#include "browser/browser.h"
#include "connectors/catalogue.h"
#include "connectors/service.h"
#include "paths/paths.h"
#include "winproc/winproc.h"

namespace orim::api {

// ---- the connectors service ------------------------------------------------------

void Server::UseConnectors(std::shared_ptr<connectors::Service> svc) {
  std::lock_guard lock(mu_);
  connectors_ = std::move(svc);
  connectors_core_ = connectors_ ? Core.get() : nullptr;
}

std::shared_ptr<connectors::Service> Server::connectors() {
  std::lock_guard lock(mu_);
  if (!Core) return nullptr;
  if (!connectors_ || connectors_core_ != Core.get()) {
    connectors_.reset();
    connectors_core_ = nullptr;
    if (NewConnectors) {
      // The server's log function may be set after this: read it per line.
      connectors_ = NewConnectors(Core.get(), [this](std::string_view line) { logLine(line); });
      if (connectors_) connectors_core_ = Core.get();
    }
  }
  return connectors_;
}

// ---- routes ------------------------------------------------------------------------

void Server::registerConnectors() {
  Register("GET /api/connectors/catalog", Access::kSession,
           route([](httpd::ResponseWriter&, httpd::Request&) -> Result<json::Value> {
             return json::Value(connectors::CatalogueJSON());
           }));
}

// ---- the inspect page ----------------------------------------------------------------

bool Server::openInspect(const base::Context& ctx) {
  const std::string chrome = FindChrome ? FindChrome() : browser::FindChromeHere(paths::UserHome());
  return api::openInspect(ctx, chrome, [this](std::string_view line) { logLine(line); });
}

bool openInspect(const base::Context& ctx, const std::string& chrome, const base::LogFunc& log) {
  if (chrome.empty() || !ctx.Err()) return false;
  // Not tied to the request: the browser outlives it.
  winproc::Cmd cmd = winproc::Command(chrome, {std::string(kInspectURL)});
  winproc::Prepare(cmd);
  auto job = winproc::Start(cmd);
  if (!job) {
    base::Logf(log, "api: cannot open the Chrome inspect page: {}", job.error().What());
    return false;
  }
  // Reap it when it ends, then let go of it: letting the job go while it
  // runs would end the browser.
  std::thread([j = *job] {
    base::Guarded("chrome inspect page", nullptr, [&] {
      (void)j->Wait(base::Context());
      (void)j->Detach();
    });
  }).detach();
  return true;
}

}  // namespace orim::api
