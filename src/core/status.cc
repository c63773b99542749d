/*
 * Gathers the state of the system into one JSON object and reacts to changes of settings and
 * server features. The free functions do the work on what they are given; the StatusService
 * methods fill in the sources from the environment and call them. A status call combines store
 * counts, memoized settings, the engine login and the live part that LiveStatus reads from the
 * runner. The feature refresh is a separate loop that compares the service's answer with the
 * recorded one and acts only on a difference.
 */
#include "core/status.h"

#include <unistd.h>

#include <set>

#include "buildinfo/buildinfo.h"
#include "runner/features.h"

namespace orim::core {

std::pair<size_t, double> Health(const runner::Runner* r) {
  if (r == nullptr) return {0, 0.0};
  return {r->LiveIDs().size(), r->PausedUntil()};
}

// Store, registry and login are required, while a missing runner only leaves its parts empty or
// null. One reading of the clock serves both the login and the rate-limit test, so they agree on
// the time.
Result<json::Obj> Status(const base::Context& ctx, const StatusSources& src) {
  if (src.Store == nullptr || src.Reg == nullptr || src.Login == nullptr) {
    return Errorf("status: no store, settings or engine cache");
  }
  const kelmoauth::Time now = src.Clocks->Wall();

  auto counts = TRY(src.Store->TaskStatusCounts(ctx));
  auto count = [&](const char* status) -> int64_t {
    auto it = counts.find(status);
    // A status that no task has may be absent from the map and counts as 0.
    return it == counts.end() ? 0 : it->second;
  };

  auto open = TRY(src.Store->Questions(ctx, std::nullopt, "open"));

  json::Value blocked;
  // Through the memo when there is one.
  auto kept = [&src]<class T>(registry::Memo<T> StatusMemo::*memo, const std::function<Result<T>()>& read) {
    return src.Memo != nullptr ? (src.Memo->*memo).Get(read) : read();
  };
  if (src.Runner != nullptr) {
    // The lambda is wrapped in std::function by hand because T cannot be deduced from a bare
    // lambda. An empty reason leaves "blocked" null.
    std::string reason = TRY(kept(&StatusMemo::Blocked, std::function<Result<std::string>()>(
                                                             [&] { return src.Runner->BlockedReason(ctx); })));
    if (!reason.empty()) blocked = reason;
  }

  json::Obj settings = TRY(kept(&StatusMemo::Settings, std::function<Result<json::Obj>()>(
                                                          [&] { return src.Reg->Values(ctx, registry::EngineKeys()); })));
  json::Obj other = TRY(kept(&StatusMemo::Other, std::function<Result<json::Obj>()>([&] {
    return src.Reg->Values(ctx, {"owner.timezone", "wiki.path", "rules.path"});
  })));

  json::Obj claude = TRY(src.Login->Get(ctx, src.Runner, now));
  // Stays null without a runner, and also when the engine's environment has no IS_SANDBOX.
  json::Value sandbox;
  if (src.Runner != nullptr) {
    sandbox = TRY(kept(&StatusMemo::Sandbox, std::function<Result<json::Value>()>([&]() -> Result<json::Value> {
      auto env = TRY(src.Runner->ClaudeEnv(ctx));
      if (auto it = env.find("IS_SANDBOX"); it != env.end()) return json::Value(it->second);
      return json::Value();
    })));
  }
  const bool root = src.Root ? src.Root() : ::geteuid() == 0;

  const double now_secs = std::chrono::duration<double>(now.time_since_epoch()).count();
  json::Obj live = LiveStatus(src.Runner, now_secs);
  auto take = [&live](std::string_view key) { return live.Val(key); };
  return json::Obj{
      {"version", std::string(buildinfo::Version())},
      {"dev_mode", buildinfo::DevMode()},
      {"running", take("running")},
      {"chat_running", take("chat_running")},
      {"agents_running", take("agents_running")},
      {"queued", count("queued")},
      {"waiting", count("waiting")},
      {"open_questions", static_cast<int64_t>(open.size())},
      {"paused_until", take("paused_until")},
      {"rate_limited", take("rate_limited")},
      {"blocked", std::move(blocked)},
      {"limit", take("limit")},
      {"settings", std::move(settings)},
      {"tz", other.Val("owner.timezone")},
      {"claude", std::move(claude)},
      {"paths", json::Obj{{"wiki", other.Val("wiki.path")}, {"rules", other.Val("rules.path")}}},
      {"root_guard", json::Obj{{"root", root}, {"is_sandbox", std::move(sandbox)}}},
  };
}

// Sorts the unsettled runs into three groups: chats of an agent, other chats and everything else.
// With two chat runs of agent 7, one chat without an agent and one run of another kind, the result
// is agents_running [7], chat_running true and running 1.
json::Obj LiveStatus(const runner::Runner* r, double now_secs) {
  int64_t running = 0;
  bool chat_running = false;
  std::set<int64_t> agents;
  double paused_until = 0;
  json::Value limit;
  if (r != nullptr) {
    for (const auto& run : r->Runs()) {
      if (run.Settled) continue;
      if (run.Kind == "chat") {
        if (run.AgentID && *run.AgentID != 0) {
          // The set lists an agent once however many chat runs it has, in ascending order of id.
          agents.insert(*run.AgentID);
        } else {
          chat_running = true;
        }
      } else {
        ++running;
      }
    }
    paused_until = r->PausedUntil();
    limit = r->LimitJSON();
  }
  json::List agent_list(agents.begin(), agents.end());
  return json::Obj{{"running", running},
                   {"chat_running", chat_running},
                   {"agents_running", std::move(agent_list)},
                   {"paused_until", json::Number{json::PyFloat(paused_until)}},
                   {"rate_limited", paused_until > now_secs},
                   {"limit", std::move(limit)}};
}

Result<json::Value> Doctor(const base::Context& ctx, const DoctorFunc& fn, bool fresh) {
  if (!fn) return json::Value(json::List{});
  return fn(ctx, fresh);
}

Result<void> ApplySettings(const base::Context& ctx, runner::Runner* r, const json::Obj& before,
                           const json::Obj& after) {
  if (r == nullptr) return {};
  // A value that is not a boolean counts as the switch being off.
  auto killed = [](const json::Obj& o) {
    const json::Value& v = o.Val("killed");
    return v.IsBool() && v.Bool();
  };
  // The scheduler is woken only after Apply has succeeded, and also when the switch itself did not
  // change, since other settings may have.
  TRY(r->Apply(ctx, killed(before), killed(after)));
  r->Kick();
  return {};
}

bool RefreshServerFeatures(const base::Context& ctx, const FeatureSources& src) {
  if (!src.Features || src.Cfg == nullptr || src.Cfg->SafeMode) return false;
  decide::Features answer = src.Features(ctx);
  // An answer that is not definite leaves the record as it was.
  if (!answer.Definite) return false;
  runner::ServerFeatures next;
  // A 404 or an answer without rules records no list at all.
  if (!answer.Rules.empty()) next.Rules = answer.Rules;
  next.TaskTier = answer.TaskTier;
  runner::ServerFeatures recorded = runner::LoadServerFeatures(src.Cfg);
  if (recorded.Equal(next)) return false;
  // Saving comes before the persona is rewritten, because the persona reads the record. After a
  // failed save the record still differs from the answer, so the next round tries again.
  if (auto saved = runner::SaveServerFeatures(*src.Cfg, next); !saved) {
    base::Logf(src.Logf, "server features: {}", saved.error().What());
    return false;
  }
  base::Logf(src.Logf, "server features: rules on the gateway {}, task tier on the gateway {}", next.HasRules(1),
             next.TaskTier);
  if (src.WritePersona) src.WritePersona(ctx);
  return true;
}

void RunServerFeatures(const base::Context& ctx, const FeatureSources& src, const base::TickerFactory& ticker) {
  std::unique_ptr<base::Ticker> t;
  if (ticker) {
    t = ticker(kFeaturesEvery);
  } else {
    t = std::make_unique<base::PeriodTicker>(kFeaturesEvery);
  }
  // Nothing is asked if ctx ended before the loop began.
  if (ctx.Done()) return;
  (void)RefreshServerFeatures(ctx, src);
  while (t->Wait(ctx)) (void)RefreshServerFeatures(ctx, src);
}

StatusService::StatusService(Env& env, std::shared_ptr<DecideAPI> decide, DoctorFunc doctor,
                             std::unique_ptr<sysmon::Monitor> monitor,
                             std::function<void(const base::Context&)> writePersona)
    : env_(env),
      decide_(std::move(decide)),
      doctor_(std::move(doctor)),
      monitor_(std::move(monitor)),
      writePersona_(std::move(writePersona)) {}

// Passes the service's own login and memo, which is how they last from one call to the next. Root
// stays empty, so the effective uid decides.
Result<json::Obj> StatusService::Status(const base::Context& ctx) {
  StatusSources src;
  src.Store = env_.Store();
  src.Reg = env_.Reg();
  src.Runner = env_.Runner();
  src.Login = &login_;
  src.Clocks = env_.Clocks();
  src.Memo = &memo_;
  return core::Status(ctx, src);
}

FeatureSources StatusService::features() {
  FeatureSources src;
  if (decide_) {
    // The closure holds its own shared pointer, so the decision service lives as long as the
    // closure does. Without a service Features stays empty and the refresh does nothing.
    std::shared_ptr<DecideAPI> d = decide_;
    src.Features = [d](const base::Context& ctx) { return d->Features(ctx); };
  }
  src.Cfg = &env_.Cfg();
  src.WritePersona = writePersona_;
  src.Logf = env_.Log();
  return src;
}

}  // namespace orim::core
