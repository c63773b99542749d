#include "rules/service.h"

#include <date/tz.h>

#include <exception>

#include "base/taskgroup.h"
#include "base/wait.h"
#include "registry/registry.h"

namespace orim::rules {

Result<json::Value> DecodeEvent(const std::string& type, const std::string& text) {
  if (text.empty()) return json::Value(json::Obj{{"type", type}});
  return json::ParseJSON(text);
}

std::string Service::str(const base::Context& ctx, std::string_view key) const {
  if (Reg == nullptr) return "";
  auto v = Reg->Value(ctx, key);
  if (!v) {
    logf("rules: setting {}: {}", key, v.error().What());
    return "";
  }
  return std::string(v->Str());
}

std::string Service::Path(const base::Context& ctx) const { return str(ctx, "rules.path"); }

std::shared_ptr<rules::Engine> Service::Engine(const base::Context& ctx) {
  std::string path = Path(ctx);
  std::string zone = str(ctx, "owner.timezone");
  std::lock_guard lock(mu_);
  if (eng_ && eng_->Path == path) {
    // A changed zone reaches the live engine at once.
    if (zone != zone_name_) {
      eng_->SetZone(registry::ZoneNamed(zone));
      zone_name_ = zone;
    }
    return eng_;
  }
  auto e = std::make_shared<rules::Engine>(path, Cfg.RulesState, registry::ZoneNamed(zone), API, Logf, clocks_);
  eng_ = std::move(e);
  zone_name_ = zone;
  return eng_;
}

Result<Fired> Service::RunNow(const base::Context& ctx, const std::string& id) {
  std::shared_ptr<rules::Engine> e = Engine(ctx);
  if (!Cfg.SafeMode) return e->RunNow(ctx, id);
  e->Reload(ctx);
  for (const auto& r : e->Rules()) {
    if (r->ID == id) {
      return Fired{"result", std::nullopt, std::nullopt, json::Obj{{"fired", false}, {"reason", "safe mode"}}};
    }
  }
  return NoSuchRule();
}

void Service::safely(std::string_view label, const std::function<void()>& fn) const {
  try {
    fn();
  } catch (const std::exception& e) {
    logf("{}: {}", label, e.what());
  } catch (...) {
    logf("{}: unknown exception", label);
  }
}

void Service::Run(const base::Context& ctx) {
  if (Cfg.SafeMode) return;
  std::shared_ptr<bus::Subscription> sub;
  if (Bus != nullptr) sub = Bus->Subscribe();
  safely("rules tick failed", [&] { Engine(ctx)->Reload(ctx); });
  // The tick and event loops run until ctx ends; Run returns once both did.
  base::TaskGroup loops(Logf);
  loops.Go(ctx, "rules tick loop", [&](const base::Context& lctx) {
    while (true) {
      safely("rules tick failed", [&] { (void)Engine(lctx)->Tick(lctx); });
      if (!base::Sleep(lctx, kTickEvery)) return;
    }
  });
  if (sub) {
    loops.Go(ctx, "rules event loop", [&](const base::Context& lctx) {
      while (true) {
        std::optional<bus::Event> ev = sub->C.Recv(lctx);
        if (!ev) break;
        auto v = DecodeEvent(ev->Type(), ev->JSON());
        if (!v) continue;
        safely("rule event failed", [&] { (void)Engine(lctx)->OnEvent(lctx, *v); });
      }
      sub->Close();
    });
  }
  loops.Join();
}

}  // namespace orim::rules
