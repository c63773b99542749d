// Usage and results: the engine reports what a session has cost so far at
// each result, so every run's own figures are the difference from the
// previous result of the same session. These are summed per task (task
// lists and pages) and per day over a window of days (the usage report).
//
// The functions take the store they read; Core's methods forward to them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "json/json.h"
#include "kelmoauth/client.h"
#include "registry/registry.h"
#include "store/store.h"

namespace orim::core {

// One run's figures.
struct RunResult {
  int64_t TaskID = 0;
  double TS = 0;  // the result step's time
  double Cost = 0;  // this run's own cost in US dollars
  int64_t Turns = 0;
  int64_t DurationMS = 0;
  // input, output, cache-read input, cache-creation input tokens.
  std::array<int64_t, 4> Tokens{};
};

// The keys of a result's "usage" object, in Tokens order.
inline constexpr std::array<const char*, 4> kTokenKeys = {
    "input_tokens", "output_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"};
// Their names in the usage report.
inline constexpr std::array<const char*, 4> kReportTokenKeys = {
    "input_tokens", "output_tokens", "cache_read_tokens", "cache_write_tokens"};

// The value printed with six decimals and read back.
double round6(double x);

// The per-run results of the tasks (all tasks when none; nothing for an
// empty list), in step order.
Result<std::vector<RunResult>> Results(const base::Context& ctx, store::Store& st,
                                       const std::optional<std::vector<int64_t>>& task_ids);

// One task's summed figures; Cost is already rounded to six decimals.
struct TaskSums {
  double Cost = 0;
  int64_t Turns = 0;
  int64_t DurationMS = 0;
};
// The sums of every listed task that has at least one result.
Result<std::map<int64_t, TaskSums>> SumsByTask(const base::Context& ctx, store::Store& st,
                                               const std::vector<int64_t>& task_ids);

// The tasks, in order, as views with their figures: View is a record with
// the members Task, CostUSD, Turns and DurationMS (optional, left empty
// for a task without a result).
template <class View>
Result<std::vector<View>> WithStats(const base::Context& ctx, store::Store& st,
                                    const std::vector<store::Task>& tasks) {
  std::vector<View> out;
  if (tasks.empty()) return out;
  std::vector<int64_t> ids;
  ids.reserve(tasks.size());
  for (const auto& t : tasks) ids.push_back(t.ID);
  auto sums = TRY(SumsByTask(ctx, st, ids));
  out.reserve(tasks.size());
  for (const auto& t : tasks) {
    View v{};
    v.Task = t;
    if (auto it = sums.find(t.ID); it != sums.end()) {
      v.CostUSD = it->second.Cost;
      v.Turns = it->second.Turns;
      v.DurationMS = it->second.DurationMS;
    }
    out.push_back(std::move(v));
  }
  return out;
}

struct Totals {
  double CostUSD = 0;
  int64_t Results = 0;
  std::array<int64_t, 4> Tokens{};
  // The members after "date" in a day, and the whole totals object.
  void AppendTo(json::Obj& o) const;
  json::Obj ToJSON() const;
};

struct Day {
  std::string Date;  // YYYY-MM-DD in the report's zone
  core::Totals Totals;
  json::Obj ToJSON() const;
};

struct TopTask {
  int64_t ID = 0;
  std::optional<std::string> Title, Kind, Status;
  std::optional<int64_t> AgentID;
  std::optional<std::string> AgentSlug;
  double CostUSD = 0;
  int64_t Turns = 0;
  int64_t DurationMS = 0;
  json::Obj ToJSON() const;
};

struct UsageReport {
  int64_t Days = 0;
  std::string TZ;  // as given, even when it was not usable
  double Since = 0;
  std::vector<Day> Daily;
  core::Totals Totals;
  std::vector<TopTask> TopTasks;
  std::map<std::string, int64_t> ByStatus;
  json::Obj ToJSON() const;
};

// The tasks listed in a usage report, costliest first.
inline constexpr size_t kTopTasks = 10;

// The report over the `days` days (at least 1) ending on now's date in the
// zone (UTC when the name is empty or unknown).
Result<UsageReport> UsageAt(const base::Context& ctx, store::Store& st, int64_t days, const std::string& tz,
                            kelmoauth::Time now);
// UsageAt with the "owner.timezone" setting (a non-text value counts as "").
Result<UsageReport> Usage(const base::Context& ctx, store::Store& st, const registry::Registry& reg, int64_t days,
                          kelmoauth::Time now);

}  // namespace orim::core
