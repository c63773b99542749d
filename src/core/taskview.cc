#include "core/taskview.h"

#include "core/usage.h"

namespace orim::core {

Result<std::vector<TaskView>> withStats(const base::Context& ctx, store::Store& st,
                                        const std::vector<store::Task>& tasks) {
  return WithStats<TaskView>(ctx, st, tasks);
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
