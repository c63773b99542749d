// The rule service: owns the server's rule engine, rebuilds it when the
// rules path setting changes, follows the owner's time zone, and runs the
// tick loop (every 15 s) and the event loop over the store's bus.
//
// Files: conditions (cond.*), Python-style patterns on PCRE2 with a time-out
// per search (regex.*), cron (cron.*), validation (rule.*), the engine with
// its state file rules-state.json (engine.*, notices.cc), what rules may do
// through core (api.h, coreapi.*).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/clocks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "bus/bus.h"
#include "config/config.h"
#include "json/json.h"
#include "registry/registry.h"
#include "rules/api.h"
#include "rules/engine.h"

namespace orim::rules {

inline constexpr std::chrono::seconds kTickEvery{15};

struct Service {
  config::Config Cfg;
  const registry::Registry* Reg = nullptr;
  bus::Bus* Bus = nullptr;  // none: ticks only
  rules::API* API = nullptr;
  base::LogFunc Logf;

  explicit Service(base::Clocks* clocks = &base::RealClocks()) : clocks_(clocks) {}

  // What a rule service is made over, each as the field of the same name.
  struct Deps {
    config::Config Cfg;
    const registry::Registry* Reg = nullptr;
    bus::Bus* Bus = nullptr;
    rules::API* API = nullptr;
    base::LogFunc Logf;
  };
  explicit Service(Deps d, base::Clocks* clocks = &base::RealClocks()) : Service(clocks) {
    Cfg = std::move(d.Cfg);
    Reg = d.Reg;
    Bus = d.Bus;
    API = d.API;
    Logf = std::move(d.Logf);
  }

  // The engine for the current rules.path (built on first use).
  std::shared_ptr<rules::Engine> Engine(const base::Context& ctx);
  std::string Path(const base::Context& ctx) const;
  std::string StatePath() const { return Cfg.RulesState; }
  Result<Fired> RunNow(const base::Context& ctx, const std::string& id);
  // Runs the loops until ctx ends; returns at once in safe mode.
  void Run(const base::Context& ctx);

 private:
  base::Clocks* clocks_;  // handed to each engine
  std::string str(const base::Context& ctx, std::string_view key) const;
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) const {
    base::Logf(Logf, f, std::forward<Args>(args)...);
  }
  // Runs fn; an exception is logged as "<label>: <what>".
  void safely(std::string_view label, const std::function<void()>& fn) const;

  std::mutex mu_;
  std::shared_ptr<rules::Engine> eng_;
  std::string zone_name_;

  // The event loop's subscription, narrowed to the event types the current
  // engine's rules listen for, so that the bus neither queues nor wakes the
  // loop for the rest (the engine's steps, most of all). Shared with the
  // engines' reload hooks, which may run after the service has moved on to
  // another engine.
  struct Listening {
    std::mutex mu;
    std::shared_ptr<bus::Subscription> sub;
    const rules::Engine* current = nullptr;  // whose rules the filter follows
    // Follows e's rules when e is the current engine.
    void Narrow(const rules::Engine& e);
    // Another engine is current: every type until its rules are read.
    void Follow(const rules::Engine* e);
  };
  std::shared_ptr<Listening> listening_ = std::make_shared<Listening>();
};

// A bus event as the engine sees it: the parsed JSON, or {"type": type}
// when the text is empty.
Result<json::Value> DecodeEvent(const std::string& type, const std::string& text);


}  // namespace orim::rules
