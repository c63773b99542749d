/*
 * Connects the self-updater with the server's registry, runner and store, and turns its results
 * into JSON. NewUpdater fills the updater's options; Hooks makes the callbacks that Run passes to
 * it, and these consult the services when called, not when made. Without an updater the three
 * update operations return kErrNoUpdater, while Run succeeds at once.
 */
#include "daemon/updater.h"

#include <cstdlib>

#include "base/strings.h"
#include "buildinfo/buildinfo.h"
#include "netproxy/netproxy.h"
#include "paths/paths.h"
#include "registry/registry.h"
#include "runner/runner.h"
#include "store/store.h"
#include "web/web.h"

namespace orim::daemon {

// Null, as getenv gives for an unset variable, does not switch updates off. " OFF " does; an empty
// value or "disabled" does not.
bool AutoUpdateEnvOff(const char* value) {
  if (value == nullptr) return false;
  const std::string v = base::ToLowerASCII(base::TrimSpace(value));
  return v == "0" || v == "no" || v == "off" || v == "false";
}

std::string LoopbackBase(const std::string& given, int port) {
  std::string host = given;
  // Brackets go first, so that "[::]" is recognised as all-zero below and "[::1]" does not end up
  // with two pairs.
  if (host.size() > 1 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // An all-zero host means every interface when listening; a client needs a concrete address to
  // connect to.
  if (host.empty() || host == "0.0.0.0" || host == "::" || host == "0:0:0:0:0:0:0:0") host = "127.0.0.1";
  if (host.find(':') != std::string::npos) return fmt::format("http://[{}]:{}", host, port);
  return fmt::format("http://{}:{}", host, port);
}

std::unique_ptr<selfupdate::Updater> NewUpdater(const UpdateDeps& d,
                                                const std::function<void(selfupdate::Options&)>& tweak) {
  selfupdate::Options o;
  o.Current = std::string(buildinfo::Version());
  o.StateDir = paths::Join({d.DataDir, "update"});
  registry::Registry* reg = d.Reg;
  // Captures the registry pointer, not d, which is a reference that may be gone when this runs.
  // The settings are loaded anew on each call.
  o.Proxy = [reg](const base::Context& ctx) -> Result<netproxy::Settings> {
    registry::ProxyReader reader(reg);
    return netproxy::Load(ctx, &reader);
  };
  o.Logf = d.Logf;
  o.Clocks = d.Clocks;
  // Runs last, so it can override whatever was set above.
  if (tweak) tweak(o);
  return selfupdate::New(std::move(o));
}

UpdateService::UpdateService(UpdateDeps d, std::unique_ptr<selfupdate::Updater> u)
    : d_(std::move(d)), u_(std::move(u)) {}
UpdateService::~UpdateService() = default;

// The environment is checked first and overrides the settings. A setting that can't be read counts
// as off, as does a channel other than "stable".
bool UpdateService::AutoUpdateOn(const base::Context& ctx) const {
  if (AutoUpdateEnvOff(std::getenv("ORIM_AGENT_AUTO_UPDATE"))) return false;
  registry::Registry* reg = d_.Reg;
  if (reg == nullptr) return false;
  auto channel = reg->Str(ctx, "update.channel");
  auto on = reg->Bool(ctx, "update.auto");
  if (!channel || !on || *channel != "stable") return false;
  return *on;
}

// The callbacks point to this service and its d_, so the service must outlive the returned hooks.
selfupdate::Hooks UpdateService::Hooks(const std::string& base_url) const {
  selfupdate::Hooks h;
  const UpdateDeps* d = &d_;
  h.Enabled = [this](const base::Context& ctx) { return AutoUpdateOn(ctx); };
  h.Idle = [d] {
    runner::Runner* r = d->Runner;
    return r == nullptr || r->LiveIDs().empty();
  };
  // A build without a UI answers "/" with 404: its trial asks /health only.
  h.Healthy = selfupdate::LoopbackHealth(base_url, web::HasIndex(web::EmbeddedDist()));
  h.BeforeSwap = [d](const base::Context& ctx) -> Result<void> {
    store::Store* st = d->Store;
    // A missing store is an error, not a skipped backup; a backup that fails is passed on by TRY
    // in the same way.
    if (st == nullptr) return Error("no store");
    auto taken = TRY(st->Backup(ctx, paths::Join({d->DataDir, "backups"}), 8));
    (void)taken;
    return Ok();
  };
  h.Notify = [d](const base::Context& ctx, const std::string& title, const std::string& body) {
    store::Store* st = d->Store;
    if (st == nullptr) return;
    store::NewInboxItem item;
    item.Kind = "alert";
    item.Title = title;
    item.Body = body;
    // The hook returns nothing, so a notice that can't be stored is just logged.
    if (auto r = st->AddInboxItem(ctx, item); !r) {
      base::Logf(d->Logf, "update: could not post to the feed: {}", r.error().What());
    }
  };
  h.Hold = [d](bool on) {
    if (runner::Runner* r = d->Runner) r->HoldStarts(on);
  };
  return h;
}

Result<void> UpdateService::Run(const base::Context& ctx, const std::string& base_url) {
  if (!u_) return Ok();
  return u_->Run(ctx, Hooks(base_url));
}

Result<json::Value> UpdateService::UpdateStatus(const base::Context& ctx) {
  if (!u_) return Error(kErrNoUpdater, kErrNoUpdater.name);
  json::Value marker;
  // A marker that can't be read and one that doesn't exist both leave the value as it was created.
  if (auto m = u_->ReadMarker(); m && *m) marker = json::Value((*m)->JSON());
  return json::Value(json::Obj{{"auto", AutoUpdateOn(ctx)},
                               {"marker", std::move(marker)},
                               {"status", json::Value(u_->LastStatus().JSON())}});
}

// A failed check is not an error of this operation: its text goes into the status, unless the
// updater has recorded one there already.
Result<json::Value> UpdateService::UpdateCheck(const base::Context& ctx) {
  if (!u_) return Error(kErrNoUpdater, kErrNoUpdater.name);
  auto r = u_->Check(ctx);
  selfupdate::Status s = u_->LastStatus();
  if (!r && s.Error.empty()) s.Error = r.error().What();
  return json::Value(json::Obj{{"auto", AutoUpdateOn(ctx)}, {"status", json::Value(s.JSON())}});
}

Result<json::Value> UpdateService::UpdateApply(const base::Context& ctx) {
  if (!u_) return Error(kErrNoUpdater, kErrNoUpdater.name);
  auto offer = u_->ApplyNow(ctx);
  if (!offer) return offer.error();
  const std::string current = u_->Current();
  // An empty offer is a success and means there is nothing newer; a failed attempt has returned
  // its error above.
  if (!*offer) return json::Value(json::Obj{{"current", current}, {"state", "uptodate"}});
  const std::string version = (*offer)->Version.String();
  base::Logf(d_.Logf, "update to {} staged", version);
  runner::Runner* r = d_.Runner;
  // Looked up after staging, so it tells whether runs are live as the answer is made. Without a
  // runner it is true.
  const bool idle = r == nullptr || r->LiveIDs().empty();
  return json::Value(
      json::Obj{{"current", current}, {"idle", idle}, {"state", "staged"}, {"version", version}});
}

}  // namespace orim::daemon
