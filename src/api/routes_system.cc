// The machine's load, the engine usage report (development builds) and
// the self-update state with its manual check and apply.
#include "api/server.h"
#include "api/body.h"
#include "buildinfo/buildinfo.h"

namespace orim::api {

namespace {

Result<api::Core*> coreOf(const Server& s) {
  if (!s.Core) return Fail(errDetail(503, s.Store == nullptr ? "the store is not open" : "the core is not running yet"));
  return s.Core.get();
}

// The machine's load.
class SystemRoutes final : public GroupHandlers {
 public:
  using GroupHandlers::GroupHandlers;

  void Mount() override {
    s_.Register("GET /api/system", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  Params p(r);
                  const std::string range = p.literal("range", "1h", {"1h", "24h"});
                  TRY(p.Err());
                  api::Core* c = TRY(coreOf(s_));
                  return c->SystemSnapshot(range);
                }));
  }
};

}  // namespace

std::unique_ptr<GroupHandlers> systemRoutes(Server& s) { return std::make_unique<SystemRoutes>(s); }

namespace {

// The engine usage report.
class UsageRoutes final : public GroupHandlers {
 public:
  using GroupHandlers::GroupHandlers;

  void Mount() override {
    // Only a development build shows the cost report.
    if (!buildinfo::DevMode()) return;
    s_.Register("GET /api/usage", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  Params p(r);
                  const int64_t days = p.Int("days", 30, 1, 366);
                  TRY(p.Err());
                  api::Core* c = TRY(coreOf(s_));
                  return c->Usage(r.Ctx(), days);
                }));
  }
};

}  // namespace

std::unique_ptr<GroupHandlers> usageRoutes(Server& s) { return std::make_unique<UsageRoutes>(s); }

namespace {

using UpdateOp = Result<json::Value> (UpdateAPI::*)(const base::Context&);

// One update operation: an API error passes on as it is, any other
// failure of the updater is a bad gateway.
Result<json::Value> updateRoute(Server& s, UpdateOp op, httpd::Request& r) {
  std::shared_ptr<UpdateAPI> u = s.Update;
  if (!u) return Fail(errDetail(404, "automatic updates are not part of this agent"));
  auto v = ((*u).*op)(r.Ctx());
  if (v) return v;
  if (AsError(v.error()) != nullptr) return Fail(v.error());
  return Fail(errDetail(502, v.error().What()));
}

// The self-update state, check and apply.
class UpdateRoutes final : public GroupHandlers {
 public:
  using GroupHandlers::GroupHandlers;

  void Mount() override {
    // Mounted with or without an updater: without one (the desktop's
    // headless mode) each route says that updates are not part of it.
    s_.Register("GET /api/update", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) {
                  return updateRoute(s_, &UpdateAPI::UpdateStatus, r);
                }));
    s_.Register("POST /api/update/check", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) {
                  return updateRoute(s_, &UpdateAPI::UpdateCheck, r);
                }));
    s_.Register("POST /api/update/apply", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) {
                  return updateRoute(s_, &UpdateAPI::UpdateApply, r);
                }));
  }
};

}  // namespace

std::unique_ptr<GroupHandlers> updateRoutes(Server& s) { return std::make_unique<UpdateRoutes>(s); }

}  // namespace orim::api
