// Background tasks: made with their model and tier chosen, listed, read a
// page at a time, written to and stopped; the deferred background jobs;
// the model list and the free decisions of the maker's service.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "core/env.h"
#include "core/status.h"
#include "core/taskview.h"
#include "economy/economy.h"
#include "json/json.h"
#include "modelcat/modelcat.h"
#include "store/store.h"

namespace orim::core {

// The deferred background-jobs service.
class EconomyAPI {
 public:
  virtual ~EconomyAPI() = default;
  virtual economy::Result Execute(const base::Context& ctx, const economy::Operation& op) = 0;
};

// The account's model list.
class ModelsAPI {
 public:
  virtual ~ModelsAPI() = default;
  virtual bool Has(std::string_view id) = 0;
  virtual modelcat::List List(const base::Context& ctx) = 0;
  // List's answer when memory alone holds it for certain; never blocks.
  virtual std::optional<modelcat::List> Cached() { return std::nullopt; }
};

// The agent row a reference names (an id or a slug), else the agent
// not-found error.
Result<store::Agent> AgentRow(const base::Context& ctx, store::Store& st, const json::Value& ref);
// The agent's knowledge folder in the wiki.
std::string KnowledgePath(const base::Context& ctx, const Env& env, const store::Agent& agent);
// The line a sub-agent's background task opens with.
std::string TaskPrefix(const base::Context& ctx, const Env& env, const store::Agent& agent);

class TaskService {
 public:
  // Each client may be absent: no tier asked, no model list, no background
  // jobs.
  TaskService(Env& env, std::shared_ptr<DecideAPI> decide, std::shared_ptr<EconomyAPI> economy,
              std::shared_ptr<ModelsAPI> models)
      : env_(env), decide_(std::move(decide)), economy_(std::move(economy)), models_(std::move(models)) {}

  Result<store::Task> CreateTask(const base::Context& ctx, const std::string& prompt, const std::string& title,
                                 bool batch, const std::optional<store::Agent>& agent, const std::string& model);
  Result<std::vector<store::Task>> ListTasks(const base::Context& ctx, const std::string& status, int64_t limit);
  Result<std::vector<TaskView>> Tasks(const base::Context& ctx, const store::TaskFilter& f);
  Result<std::optional<TaskDetail>> GetTask(const base::Context& ctx, int64_t id);
  Result<std::optional<TaskDetail>> GetTaskPage(const base::Context& ctx, int64_t id, int64_t limit, int64_t before);
  Result<void> SendMessage(const base::Context& ctx, int64_t id, const std::string& text);
  Result<void> Stop(const base::Context& ctx, int64_t id);
  economy::Result Background(const base::Context& ctx, const economy::Operation& op);
  bool HasBackground() const { return economy_ != nullptr; }
  // A model name a chat or task may use: CleanModel's rule, an id of the
  // account's list as it is.
  Result<std::string> CheckModel(std::string_view name);
  // The account's model list; none without it.
  ModelsAPI* Models() const { return models_.get(); }
  // The decision service; none when absent.
  DecideAPI* Decider() const { return decide_.get(); }

 private:
  Result<std::string> taskModel(const base::Context& ctx, std::string_view requested, const std::string& title,
                                const std::string& prompt);
  std::string taskTier(const base::Context& ctx, const std::string& title, const std::string& prompt);
  std::string ratedTier(const std::string& tier, const std::string& status) const;

  Env& env_;
  std::shared_ptr<DecideAPI> decide_;
  std::shared_ptr<EconomyAPI> economy_;
  std::shared_ptr<ModelsAPI> models_;
};

}  // namespace orim::core
