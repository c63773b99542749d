/*
 * Turns the stored run steps into usage figures: the cost of each result, sums per task, and a
 * report by local day. Usage reads the owner's timezone and passes it to UsageAt, which lays out
 * the days of the window, takes the results of all tasks from Results and adds each one to its
 * day, to the overall totals and to its task. Costs are summed unrounded and go through round6 at
 * the end. No state is kept between calls.
 */
#include "core/usage.h"

#include <date/tz.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

#include <fmt/format.h>

#include "base/strings.h"

namespace orim::core {

namespace {

// Floats of the usage report in the plain JSON form ("0.15", "0").
json::Value Float(double d) { return json::Number{json::JSONFloat(d)}; }

// A zone of the tz database, or none (UTC).
const date::time_zone* Zone(const std::string& name) {
  if (name.empty()) return nullptr;
  try {
    // "Local" stands for the machine's own zone. For an unknown name locate_zone throws, and the
    // catch turns that into UTC, so a wrong setting doesn't stop the report.
    if (name == "Local") return date::current_zone();
    return date::locate_zone(name);
  } catch (const std::exception&) {
    return nullptr;
  }
}

date::local_days LocalDay(const date::time_zone* zone, kelmoauth::Time t) {
  if (zone == nullptr) return date::local_days(std::chrono::floor<date::days>(t).time_since_epoch());
  // The day depends on the zone: 23:30 UTC is already 03:00 of the next day in a zone 3:30 ahead.
  return std::chrono::floor<date::days>(zone->to_local(t));
}

// Midnight of the local day as Unix seconds; a midnight skipped by a clock
// change counts from the change.
double Midnight(const date::time_zone* zone, date::local_days d) {
  date::sys_seconds s;
  if (zone == nullptr) {
    s = date::sys_seconds(d.time_since_epoch());
  } else {
    s = std::chrono::floor<std::chrono::seconds>(
        zone->to_sys(date::local_seconds(d.time_since_epoch()), date::choose::earliest));
  }
  return static_cast<double>(s.time_since_epoch().count());
}

std::string DateText(date::local_days d) {
  date::year_month_day ymd(d);
  return fmt::format("{:04d}-{:02d}-{:02d}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

kelmoauth::Time FromSecs(double secs) {
  return kelmoauth::Time(std::chrono::duration_cast<kelmoauth::Time::duration>(std::chrono::duration<double>(secs)));
}

}  // namespace

double round6(double x) {
  if (!std::isfinite(x)) return x;
  char buf[512];
  // Rounds by way of decimal text, which gives the double nearest to the six-digit figure. The
  // buffer holds even the largest double: 309 digits, a sign, the point and 6 decimals make 317
  // characters.
  std::snprintf(buf, sizeof buf, "%.6f", x);
  return base::ParseFloat(buf).value_or(x);
}

Result<std::vector<RunResult>> Results(const base::Context& ctx, store::Store& st,
                                       const std::optional<std::vector<int64_t>>& task_ids) {
  std::vector<RunResult> out;
  if (task_ids && task_ids->empty()) return out;
  auto steps = TRY(st.ResultSteps(ctx, task_ids));
  std::map<int64_t, double> last;  // the session's cumulative cost so far
  for (const auto& s : steps) {
    if (s.Type == "start") {
      // A resumed session goes on counting from its earlier cost, so only a fresh start resets the
      // figure.
      if (!s.Resume) last[s.TaskID] = 0;
      continue;
    }
    if (s.Type.rfind("result", 0) != 0) continue;
    const double b = s.Cost.value_or(0);
    double& c = last[s.TaskID];
    RunResult r;
    r.TaskID = s.TaskID;
    r.TS = s.TS;
    // A lower figure without a start step between: a new session.
    r.Cost = b >= c ? b - c : b;
    c = b;
    r.Turns = s.Turns.value_or(0);
    r.DurationMS = s.DurationMS.value_or(0);
    if (s.Usage.IsObj()) {
      // Token counts are taken from each result as they stand; only the cost is a difference.
      for (size_t k = 0; k < kTokenKeys.size(); ++k) r.Tokens[k] = json::PyIntOrZero(s.Usage.Val(kTokenKeys[k]));
    }
    out.push_back(r);
  }
  return out;
}

// A task without results has no entry in the map, so callers must allow for a missing ID.
Result<std::map<int64_t, TaskSums>> SumsByTask(const base::Context& ctx, store::Store& st,
                                               const std::vector<int64_t>& task_ids) {
  std::map<int64_t, TaskSums> sums;
  if (task_ids.empty()) return sums;
  auto results = TRY(Results(ctx, st, task_ids));
  for (const auto& r : results) {
    TaskSums& s = sums[r.TaskID];
    s.Cost += r.Cost;
    s.Turns += r.Turns;
    s.DurationMS += r.DurationMS;
  }
  for (auto& [id, s] : sums) s.Cost = round6(s.Cost);
  return sums;
}

void Totals::AppendTo(json::Obj& o) const {
  o.Add("cost_usd", Float(CostUSD));
  o.Add("results", Results);
  // Tokens is filled in the order of kTokenKeys, so kReportTokenKeys must list its names in that
  // same order.
  for (size_t k = 0; k < Tokens.size(); ++k) o.Add(kReportTokenKeys[k], Tokens[k]);
}

json::Obj Totals::ToJSON() const {
  json::Obj o;
  AppendTo(o);
  return o;
}

json::Obj Day::ToJSON() const {
  json::Obj o{{"date", Date}};
  Totals.AppendTo(o);
  return o;
}

json::Obj TopTask::ToJSON() const {
  return json::Obj{{"id", ID},
                   {"title", Title},
                   {"kind", Kind},
                   {"status", Status},
                   {"agent_id", AgentID},
                   {"agent_slug", AgentSlug},
                   {"cost_usd", Float(CostUSD)},
                   {"turns", Turns},
                   {"duration_ms", DurationMS}};
}

json::Obj UsageReport::ToJSON() const {
  json::List daily;
  for (const auto& d : Daily) daily.emplace_back(d.ToJSON());
  json::List top;
  for (const auto& t : TopTasks) top.emplace_back(t.ToJSON());
  json::Obj by;
  for (const auto& [status, n] : ByStatus) by.Add(status, n);
  return json::Obj{{"days", Days},           {"tz", TZ},     {"since", Float(Since)},
                   {"daily", std::move(daily)}, {"totals", Totals.ToJSON()}, {"top_tasks", std::move(top)},
                   {"by_status", std::move(by)}};
}

Result<UsageReport> UsageAt(const base::Context& ctx, store::Store& st, int64_t days, const std::string& tz,
                            kelmoauth::Time now) {
  if (days < 1) days = 1;
  const date::time_zone* zone = Zone(tz);
  // Today counts as one of the days: a report of 7 days starts 6 days back.
  const date::local_days start = LocalDay(zone, now) - date::days(days - 1);

  UsageReport rep;
  rep.Days = days;
  rep.TZ = tz;
  rep.Since = Midnight(zone, start);
  std::map<date::local_days, size_t> index;
  // Each day gets its entry in advance, so a day without results still appears, with zeros.
  for (int64_t i = 0; i < days; ++i) {
    const date::local_days d = start + date::days(i);
    rep.Daily.push_back(Day{DateText(d), {}});
    index[d] = rep.Daily.size() - 1;
  }

  struct taskStat {
    double cost = 0;
    int64_t turns = 0;
    int64_t dur = 0;
    size_t order = 0;
  };
  std::map<int64_t, taskStat> stats;
  // Reads the results from before the window too, since costs are differences: 0.40 inside the
  // window after 0.25 before it counts as 0.15.
  auto results = TRY(Results(ctx, st, std::nullopt));
  for (const auto& r : results) {
    if (r.TS < rep.Since) continue;
    auto it = index.find(LocalDay(zone, FromSecs(r.TS)));
    if (it == index.end()) continue;  // after the window's last day
    for (core::Totals* t : {&rep.Daily[it->second].Totals, &rep.Totals}) {
      t->CostUSD += r.Cost;
      t->Results += 1;
      for (size_t k = 0; k < r.Tokens.size(); ++k) t->Tokens[k] += r.Tokens[k];
    }
    auto [s, fresh] = stats.try_emplace(r.TaskID);
    // Keeps the place of the task's first result in the window, as the map itself is sorted by ID.
    // The new entry is already counted in size(), hence the minus one.
    if (fresh) s->second.order = stats.size() - 1;
    s->second.cost += r.Cost;
    s->second.turns += r.Turns;
    s->second.dur += r.DurationMS;
  }

  std::vector<std::pair<int64_t, taskStat>> ranked(stats.begin(), stats.end());
  std::sort(ranked.begin(), ranked.end(), [](const auto& a, const auto& b) {
    if (a.second.cost != b.second.cost) return a.second.cost > b.second.cost;
    // Equal costs fall back to the order of first appearance. No two tasks share that number, so
    // the ranking doesn't depend on how std::sort treats ties.
    return a.second.order < b.second.order;
  });
  // Cut before the loop, so only the tasks that are shown are looked up in the store.
  if (ranked.size() > kTopTasks) ranked.resize(kTopTasks);
  for (const auto& [id, s] : ranked) {
    TopTask t;
    t.ID = id;
    t.CostUSD = round6(s.cost);
    t.Turns = s.turns;
    t.DurationMS = s.dur;
    auto task = TRY(st.Task(ctx, id));
    // A task the store no longer has keeps its ID and figures and stays in the list without title
    // or status.
    if (task) {
      t.Title = task->Title;
      t.Kind = task->Kind;
      t.Status = task->Status;
      t.AgentID = task->AgentID;
      t.AgentSlug = task->AgentSlug;
    }
    rep.TopTasks.push_back(std::move(t));
  }

  rep.ByStatus = TRY(st.TaskStatusCounts(ctx, rep.Since));
  // Rounding waits until the sums are complete, so small rounding errors can't add up.
  for (auto& d : rep.Daily) d.Totals.CostUSD = round6(d.Totals.CostUSD);
  rep.Totals.CostUSD = round6(rep.Totals.CostUSD);
  return rep;
}

Result<UsageReport> Usage(const base::Context& ctx, store::Store& st, const registry::Registry& reg, int64_t days,
                          kelmoauth::Time now) {
  auto v = TRY(reg.Value(ctx, "owner.timezone"));
  // A setting that isn't a string becomes an empty name, which Zone treats as UTC.
  const std::string tz = v.IsString() ? std::string(v.Str()) : std::string();
  return UsageAt(ctx, st, days, tz, now);
}

}  // namespace orim::core
