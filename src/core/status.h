// How the system is doing, for the front ends: the health numbers, the
// status object of the web UI, the diagnostics hook, reacting to a change
// of the scheduler settings, and the refresh of the gateway's server
// features (every 15 minutes, recorded in server-features.json).
//
// Each operation takes what it reads as parameters; StatusService holds
// what they read and is what the front ends call.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/ticker.h"
#include "config/config.h"
#include "core/enginecheck.h"
#include "core/env.h"
#include "core/usage.h"
#include "decide/decide.h"
#include "json/json.h"
#include "kelmoauth/client.h"
#include "registry/registry.h"
#include "registry/memo.h"
#include "runner/runner.h"
#include "store/store.h"
#include "sysmon/sysmon.h"

namespace orim::core {

// What a Core keeps between status calls: the parts read from the settings
// (the scheduler keys, the zone and the paths, the runs' IS_SANDBOX) until
// the settings change; the blocked reason, which also looks for the engine
// on the disk and asks the account, for at most kBlockedMaxAge besides.
inline constexpr std::chrono::seconds kBlockedMaxAge{2};
struct StatusMemo {
  registry::Memo<json::Obj> Settings, Other;
  registry::Memo<json::Value> Sandbox;
  registry::Memo<std::string> Blocked{kBlockedMaxAge};
};

// What the status object is built from. Runner may be absent.
struct StatusSources {
  store::Store* Store = nullptr;
  registry::Registry* Reg = nullptr;
  runner::Runner* Runner = nullptr;
  EngineLogin* Login = nullptr;
  // The clocks the status reads its times from.
  const base::Clocks* Clocks = &base::RealClocks();
  // Whether the server runs as root; empty: the effective uid is 0.
  std::function<bool()> Root;
  // What is kept between calls; none: everything is read anew.
  StatusMemo* Memo = nullptr;
};

// The number of live runs and the pause-until time; (0, 0) without runner.
std::pair<size_t, double> Health(const runner::Runner* r);

// The status object (17 keys) or the first error met.
Result<json::Obj> Status(const base::Context& ctx, const StatusSources& src);

// The six keys of the status object that the runner holds in memory and
// that change without a store commit: "running", "chat_running",
// "agents_running", "paused_until", "rate_limited" (by now_secs) and
// "limit"; read under the runner's short locks only. Without a runner:
// nothing runs, no pause, no limit.
json::Obj LiveStatus(const runner::Runner* r, double now_secs);

// The diagnostics report of the hook, unchanged; an empty list without one.
using DoctorFunc = std::function<Result<json::Value>(const base::Context&, bool fresh)>;
Result<json::Value> Doctor(const base::Context& ctx, const DoctorFunc& fn, bool fresh);

// Reacts to a change of the scheduler settings: the kill switch turned on
// pauses every running task, turned off resumes them; then the scheduler
// is woken. Nothing without a runner.
Result<void> ApplySettings(const base::Context& ctx, runner::Runner* r, const json::Obj& before,
                           const json::Obj& after);

// What the server-feature refresh uses.
struct FeatureSources {
  // The decision service's features answer; empty: no client.
  std::function<decide::Features(const base::Context&)> Features;
  const config::Config* Cfg = nullptr;
  // Rewrites the agent persona (which reads the recorded features).
  std::function<void(const base::Context&)> WritePersona;
  base::LogFunc Logf;
};

// Asks the decision service and records a definite answer that changes
// rule 1 or the task-tier flag; true when the record changed.
bool RefreshServerFeatures(const base::Context& ctx, const FeatureSources& src);

inline constexpr std::chrono::seconds kFeaturesEvery{900};

// The refresh at once and then every 15 minutes until ctx ends; `ticker`
// (empty: a real one) makes the loop's ticker.
void RunServerFeatures(const base::Context& ctx, const FeatureSources& src, const base::TickerFactory& ticker = {});

// The decision service as the feature refresh and the task tiers ask it
// (the seam over decide::Client; tests stand it in).
class DecideAPI {
 public:
  virtual ~DecideAPI() = default;
  virtual json::Obj Decide(const base::Context& ctx, std::string_view request) = 0;
  virtual decide::TierAnswer Tier(const base::Context& ctx, std::string_view title, std::string_view prompt) = 0;
  // The server's features answer (the empty record when it could not be read).
  virtual decide::Features Features(const base::Context&) { return {}; }
};

// The system's state for the front ends: health, the status object, the
// diagnostics, the engine's sign-in and check, the scheduler settings, the
// server features, run results and usage, and the system monitor.
class StatusService {
 public:
  // decide, doctor and monitor may be absent; writePersona rewrites the
  // persona after a change of the server features.
  StatusService(Env& env, std::shared_ptr<DecideAPI> decide, DoctorFunc doctor,
                std::unique_ptr<sysmon::Monitor> monitor, std::function<void(const base::Context&)> writePersona);

  std::pair<size_t, double> Health() const { return core::Health(env_.Runner()); }
  Result<json::Obj> Status(const base::Context& ctx);
  // The status keys the runner holds in memory (core::LiveStatus at now).
  json::Obj LiveStatus() const { return core::LiveStatus(env_.Runner(), env_.Epoch()); }
  Result<json::Value> Doctor(const base::Context& ctx, bool fresh) { return core::Doctor(ctx, doctor_, fresh); }
  Result<void> ApplySettings(const base::Context& ctx, const json::Obj& before, const json::Obj& after) {
    return core::ApplySettings(ctx, env_.Runner(), before, after);
  }
  Result<json::Obj> ClaudeLogin(const base::Context& ctx) { return login_.Get(ctx, env_.Runner(), env_.Now()); }
  void ForgetLogin() { login_.Forget(); }
  Result<json::Obj> ClaudeCheck(const base::Context& ctx) {
    return core::ClaudeCheck(ctx, env_.Runner(), login_, env_.Now());
  }
  bool RefreshServerFeatures(const base::Context& ctx) { return core::RefreshServerFeatures(ctx, features()); }
  // The refresh now and every 15 minutes until ctx ends.
  void RunServerFeatures(const base::Context& ctx) { core::RunServerFeatures(ctx, features()); }
  Result<std::vector<RunResult>> Results(const base::Context& ctx, const std::optional<std::vector<int64_t>>& ids) {
    return core::Results(ctx, *env_.Store(), ids);
  }
  Result<UsageReport> UsageAt(const base::Context& ctx, int64_t days, const std::string& tz, Time at) {
    return core::UsageAt(ctx, *env_.Store(), days, tz, at);
  }
  Result<UsageReport> Usage(const base::Context& ctx, int64_t days) {
    return core::Usage(ctx, *env_.Store(), *env_.Reg(), days, env_.Now());
  }
  // The system monitor (sampling once the owner starts it); none when absent.
  sysmon::Monitor* Monitor() const { return monitor_.get(); }

 private:
  FeatureSources features();

  Env& env_;
  std::shared_ptr<DecideAPI> decide_;
  DoctorFunc doctor_;
  std::unique_ptr<sysmon::Monitor> monitor_;
  std::function<void(const base::Context&)> writePersona_;
  EngineLogin login_;
  // What Status keeps between calls.
  StatusMemo memo_;
};

}  // namespace orim::core
