// The rule service: owns the server's rule engine, rebuilds it when the
// rules path setting changes, follows the owner's time zone, and runs the
// tick loop (every 15 s) and the event loop over the store's bus.
//
// Module rules (src/rules): the rule language and engine: Python-compatible helpers and conditions (cond.h:
// pyEqual exact on integers, pyIn, intLiteral, Quote (lines by base's PySplitLines), GetPath, Check),
// Python-style patterns on PCRE2 (TranslatePattern, CompileRegex with a one-second time-out per search (run
// in step-limited slices) and a memory cap, failing as "regex search timed out", Search, Find), cron
// (ParseCron, Match, Next, WallMinute, DueMinutes, MinuteKey), rule validation (Validate, ValidateRules,
// CleanRules, LegacyReflect, per-rule pattern cache), the Engine (Reload by size and mtime, Tick, OnEvent
// with the loop brake, RunNow, notices and Digest, the state file), the Service (tick and event loops, engine
// per rules.path, live owner.timezone), the port API with ModelTaskCreator/ShellChecker, and CoreAPI over the
// CoreSeam interface (checks through winproc::RunCmd in sh, Git Bash or PowerShell). Uses: base, json, text,
// bus, config, registry, store, runner, winproc; PCRE2, ICU, OpenSSL, date-tz.
//
// Ownership:
// - rules owns the rules state file (rules-state.json, written 0600 through rules-state.tmp and a rename):
//   per-rule memory, the 500 highest rule-created task ids and approved_checks (SHA-256 of rule id, NUL,
//   check text). Engines on one state path share one in-memory state and one lock (a process-wide table by
//   path), so a replaced engine never writes over its successor. A check runs only when its text is approved:
//   the owner's SaveRules and RunNow approve; an unapproved one closes its minute, is logged and posted to
//   the main chat once per text. The engine's lock is never held across a port call or a check; the picked
//   rules of one minute run on threads of their own and the tick waits for them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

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
  std::function<double()> Clock;
  base::LogFunc Logf;

  // The engine for the current rules.path (built on first use).
  std::shared_ptr<rules::Engine> Engine(const base::Context& ctx);
  std::string Path(const base::Context& ctx) const;
  std::string StatePath() const { return Cfg.RulesState; }
  Result<Fired> RunNow(const base::Context& ctx, const std::string& id);
  // Runs the loops until ctx ends; returns at once in safe mode.
  void Run(const base::Context& ctx);

 private:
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
};

// A bus event as the engine sees it: the parsed JSON, or {"type": type}
// when the text is empty.
Result<json::Value> DecodeEvent(const std::string& type, const std::string& text);


}  // namespace orim::rules
