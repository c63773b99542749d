/*
 * Keeps one rule engine in step with the path and time zone settings and drives it by a timed tick
 * and by bus events. Ticks, events and manual runs each ask for the engine afresh, so a changed
 * setting takes effect at the next of them. The engine pointer is guarded by mu_ and the event
 * filter by the lock in Listening; where both are held, mu_ is taken first. Reloads reach the
 * filter through a hook that holds only a weak pointer, so it may fire after the service is gone.
 */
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

// Gives "" both without a registry and after a failed read, which is logged.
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
  // Taken after both settings are read, so the registry reads do not hold up other callers.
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
  // The hook is stored in the engine itself, so it holds a raw pointer: a shared one would be a
  // cycle that keeps the engine alive for good.
  e->OnRules = [l = std::weak_ptr<Listening>(listening_), raw = e.get()] {
    if (auto held = l.lock()) held->Narrow(*raw);
  };
  // Done before the new engine is handed out, so its first reload already counts as the current
  // one's and a late reload of the old engine is ignored.
  listening_->Follow(e.get());
  eng_ = std::move(e);
  zone_name_ = zone;
  return eng_;
}

void Service::Listening::Narrow(const rules::Engine& e) {
  std::lock_guard lock(mu);
  if (&e != current || !sub) return;
  // Read under this lock, so that of two reloads racing the later rules
  // are the ones the filter keeps.
  rules::Engine::Listens l = e.EventTypes();
  sub->Filter(l.all, std::move(l.types));
}

void Service::Listening::Follow(const rules::Engine* e) {
  std::lock_guard lock(mu);
  // Recorded even when there is no subscription yet, so that the Narrow call in Run finds its
  // engine.
  current = e;
  if (sub) sub->Filter(true);
}

Result<Fired> Service::RunNow(const base::Context& ctx, const std::string& id) {
  std::shared_ptr<rules::Engine> e = Engine(ctx);
  if (!Cfg.SafeMode) return e->RunNow(ctx, id);
  // In safe mode Run returns before it reads any rules, so they are read here. An unknown id still
  // fails as it would otherwise; a known one reports that it did not fire.
  e->Reload(ctx);
  for (const auto& r : e->Rules()) {
    if (r->ID == id) {
      return Fired{"result", std::nullopt, std::nullopt, json::Obj{{"fired", false}, {"reason", "safe mode"}}};
    }
  }
  return NoSuchRule();
}

// Keeps a loop going: without it an exception from one tick or event would leave the loop's
// function and end it.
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
  {
    // Set before the first Engine call, so that the filter calls it leads to have a subscription
    // to act on.
    std::lock_guard lock(listening_->mu);
    listening_->sub = sub;
  }
  safely("rules tick failed", [&] {
    std::shared_ptr<rules::Engine> e = Engine(ctx);
    e->Reload(ctx);
    // Rules read before the loop began changed no filter.
    listening_->Narrow(*e);
  });
  // The tick and event loops run until ctx ends; Run returns once both did.
  base::TaskGroup loops(Logf);
  loops.Go(ctx, "rules tick loop", [&](const base::Context& lctx) {
    while (true) {
      // The tick comes before the sleep, so the first one runs at once and not after kTickEvery.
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
        // An event whose text does not parse is skipped, and the loop goes on to the next.
        if (!v) continue;
        safely("rule event failed", [&] { (void)Engine(lctx)->OnEvent(lctx, *v); });
      }
      sub->Close();
    });
  }
  loops.Join();
  // Both loops are done; a reload hook that fires later finds no subscription and does nothing.
  std::lock_guard lock(listening_->mu);
  listening_->sub.reset();
}

}  // namespace orim::rules
