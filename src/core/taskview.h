// The task views the front ends list and open: the store's task with its
// figures summed over its result steps. (The usage code's WithStats is the
// one summing rule; withStats here stands in for it until both meet.)
#pragma once

#include <optional>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "json/json.h"
#include "store/store.h"

namespace orim::core {

// A task as the front ends list it: the store's task and its figures.
struct TaskView {
  store::Task Task;
  std::optional<double> CostUSD;
  std::optional<int64_t> Turns;
  std::optional<int64_t> DurationMS;
  json::Obj ToJSON() const;
};

// One task opened: its view, messages, steps, questions, the model its
// next run uses and whether older messages or steps exist.
struct TaskDetail {
  TaskView View;
  std::vector<store::Message> Messages;
  std::vector<store::Step> Steps;
  std::vector<store::Question> Questions;
  std::string EffectiveModel;
  bool Earlier = false;
  json::Obj ToJSON() const;
};

// The tasks with their summed cost (rounded to 6 decimals), turns and
// duration; a task without a result keeps the three as null.
Result<std::vector<TaskView>> withStats(const base::Context& ctx, store::Store& st,
                                        const std::vector<store::Task>& tasks);

}  // namespace orim::core
