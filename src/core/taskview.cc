/*
 * Adds up the figures of each task's result steps and writes the resulting views as JSON.
 * withStats fetches the steps for all given tasks in one call, gathers them by task ID, then walks
 * the tasks again so that the views keep the order of the input.
 */
#include "core/taskview.h"

#include <cmath>
#include <map>

namespace orim::core {

Result<std::vector<TaskView>> withStats(const base::Context& ctx, store::Store& st,
                                        const std::vector<store::Task>& tasks) {
  std::vector<int64_t> ids;
  for (const store::Task& t : tasks) ids.push_back(t.ID);
  std::map<int64_t, TaskView> sums;
  if (!ids.empty()) {
    auto steps = TRY(st.ResultSteps(ctx, ids));
    for (const store::ResultStep& s : steps) {
      if (!s.Type.starts_with("result")) continue;
      TaskView& v = sums[s.TaskID];
      // An optional is filled only once a step carries the figure, so "no figure" stays null in
      // the JSON and differs from a sum of 0.
      if (s.Cost) v.CostUSD = v.CostUSD.value_or(0) + *s.Cost;
      if (s.Turns) v.Turns = v.Turns.value_or(0) + *s.Turns;
      if (s.DurationMS) v.DurationMS = v.DurationMS.value_or(0) + *s.DurationMS;
    }
  }
  std::vector<TaskView> out;
  for (const store::Task& t : tasks) {
    // A task without result steps gets an empty entry here, which leaves its figures null.
    TaskView v = sums[t.ID];
    v.Task = t;
    // Removes the noise of binary addition: 0.1 + 0.2 becomes 0.3.
    if (v.CostUSD) v.CostUSD = std::round(*v.CostUSD * 1e6) / 1e6;
    out.push_back(std::move(v));
  }
  return out;
}

json::Obj TaskView::ToJSON() const {
  json::Obj o = Task.ToJSON();
  o.Set("cost_usd", CostUSD ? json::Value(*CostUSD) : json::Value());
  o.Set("turns", Turns ? json::Value(*Turns) : json::Value());
  o.Set("duration_ms", DurationMS ? json::Value(*DurationMS) : json::Value());
  return o;
}

json::Obj TaskDetail::ToJSON() const {
  json::Obj o = View.ToJSON();
  json::List msgs, steps, qs;
  for (const auto& m : Messages) msgs.push_back(json::Value(m.ToJSON()));
  for (const auto& s : Steps) steps.push_back(json::Value(s.ToJSON()));
  for (const auto& q : Questions) qs.push_back(json::Value(q.ToJSON()));
  o.Set("messages", json::Value(std::move(msgs)));
  o.Set("steps", json::Value(std::move(steps)));
  o.Set("questions", json::Value(std::move(qs)));
  o.Set("effective_model", EffectiveModel);
  if (Earlier) o.Set("earlier", true);
  return o;
}

}  // namespace orim::core
