// The rule engine: reads the rules file, fires schedule rules at their cron
// minutes (catching up at most nine missed ones) and event rules on bus
// events, and keeps per-rule memory in a small JSON state file.
//
// Engines built on the same state path share one state (and one lock), so
// an engine that was replaced and still finishes a tick can never write an
// older state over its successor's.
//
// A rule's shell `check` runs only when its exact text was approved for its
// rule id: the owner saving the rules page, or running the rule by hand,
// approves the checks it holds. A check from a pulled or agent-written file
// is reported once and does not run until then.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clocks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "json/json.h"
#include "rules/api.h"
#include "rules/cron.h"
#include "rules/rule.h"

namespace orim::rules {

// The most schedule rules of one minute that run at once.
inline constexpr size_t kRuleFanOut = 8;

// RunNow of a rule id that no valid rule has.
inline constexpr ErrorKind kErrNoSuchRule{"no such rule"};
Error NoSuchRule();

// What one firing produced: a task, a chat message, a group post record,
// or (RunNow) a result object such as {"fired": false, "reason": ...}.
struct Fired {
  std::string What;  // "task", "message", "group" or "result"
  std::optional<store::Task> Task;
  std::optional<store::Message> Message;
  json::Obj Record;  // the group record or the result object
  json::Value ToJSON() const;
};

// The state shared by every engine on one state path, under its lock.
struct StateBox {
  std::mutex mu;
  json::Obj state;                // rule id -> the rule's state object
  std::set<int64_t> own;          // tasks rules created
  std::set<std::string> approved; // CheckSHA of approved checks
};

// The SHA-256 (hex) under which a rule's check text is approved.
std::string CheckSHA(std::string_view id, std::string_view check);

class Engine {
 public:
  // Loads the state file (or joins the live state of another engine on the
  // same path). zone nullptr: UTC. The rules' times are the clocks' wall
  // clock's Unix seconds.
  Engine(std::string path, std::string state_path, const date::time_zone* zone, API* api,
         base::LogFunc log = {}, base::Clocks* clocks = &base::RealClocks());
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  const std::string Path;
  const std::string StatePath;
  API* const Port;
  std::string Owner;
  base::LogFunc Logf;

  void SetZone(const date::time_zone* zone);
  const date::time_zone* Zone() const;

  bool Reload(const base::Context& ctx);
  std::vector<Fired> Tick(const base::Context& ctx);
  std::vector<store::Task> OnEvent(const base::Context& ctx, const json::Value& event);
  // The event types the event rules listen for: every type when one of
  // them listens for every type, else those they name (none without event
  // rules). OnEvent ignores events of any other type.
  struct Listens {
    bool all = false;
    std::vector<std::string> types;
  };
  Listens EventTypes() const;
  // Called, outside the engine's lock, each time a reload has replaced the
  // rules. Set before the engine is shared.
  std::function<void()> OnRules;
  Result<Fired> RunNow(const base::Context& ctx, const std::string& id);
  std::vector<std::shared_ptr<Rule>> Rules() const;
  json::Obj LastFired() const;
  json::Obj State(const std::string& id) const;

  // Approves the checks of the rule objects in the list (by id and text).
  void ApproveChecks(const json::List& rules);
  bool Approved(std::string_view id, std::string_view check) const;

  // The day digest of the last hours.
  std::string Digest(const base::Context& ctx, int hours);

 private:
  double now() const;
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) const {
    base::Logf(Logf, f, std::forward<Args>(args)...);
  }
  std::mutex& mu() const;
  // Locked helpers.
  void saveState();
  void setKey(const std::string& id, const std::string& key, json::Value value);
  bool delKey(const std::string& id, const std::string& key);
  const json::Value* stateOf(const std::string& id, std::string_view key) const;
  bool ready(const Rule& r) const;

  std::optional<int64_t> ownerID(const base::Context& ctx, const Rule& r);
  std::string blocked(const base::Context& ctx, const Rule& r, const std::optional<std::string>& key);
  bool busy(const base::Context& ctx, const Rule& r, const std::optional<std::string>& key);
  bool lastTaskRunning(const base::Context& ctx, const Rule& r);
  bool checkApproved(const base::Context& ctx, const Rule& r, const std::optional<std::string>& key);
  // The check's output (trimmed, capped) when it fires.
  std::optional<std::string> check(const base::Context& ctx, const Rule& r);
  Result<std::optional<Fired>> run(const base::Context& ctx, const Rule& r, const std::optional<std::string>& key);
  // Records, under the lock, that the rule fires now (and closes the minute
  // `key`), and saves the state.
  void markFired(const std::string& id, const std::optional<std::string>& key);
  Result<store::Task> fire(const base::Context& ctx, const Rule& r, const std::string& prompt,
                           const std::optional<std::string>& key);
  Result<Fired> notify(const base::Context& ctx, const Rule& r, const std::string& output,
                       const std::optional<std::string>& key);
  bool isOwn(const json::Value& event) const;
  AgentFinder finder(const base::Context& ctx);

  std::shared_ptr<StateBox> box_;
  const date::time_zone* zone_;
  base::Clocks* clocks_;
  std::vector<std::shared_ptr<Rule>> rules_;
  bool loaded_ = false, missing_ = false;
  int64_t mtime_ns_ = 0, size_ = 0;
  WallTime lastMinute_{};
  bool haveLast_ = false;
};

}  // namespace orim::rules
