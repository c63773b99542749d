// The rule engine's port to the rest of the server: every firing, agent
// look-up and task read goes through API.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "json/json.h"
#include "store/agents.h"
#include "store/inbox.h"
#include "store/messages.h"
#include "store/questions.h"
#include "store/tasks.h"

namespace orim::rules {

struct TaskInfo {
  store::Task Task;
  std::vector<store::Message> Messages;
  std::vector<store::Question> Questions;
};

struct CheckResult {
  std::string Shell;  // "" when unknown
  int Code = 0;
  std::string Output;
};

using Seconds = std::chrono::duration<double>;

class API {
 public:
  virtual ~API() = default;
  virtual Result<store::InboxItem> AddAlert(const base::Context& ctx, int64_t agent, const std::string& title,
                                            const std::string& body, const json::Value& ref) = 0;
  // An empty model: the task's default.
  virtual Result<store::Task> CreateTask(const base::Context& ctx, const std::string& prompt,
                                         const std::string& title, bool batch, std::optional<int64_t> agent,
                                         const std::string& model) = 0;
  virtual Result<std::optional<store::Agent>> FindAgent(const base::Context& ctx, const std::string& slug) = 0;
  virtual Result<std::optional<TaskInfo>> GetTask(const base::Context& ctx, int64_t id) = 0;
  virtual Result<std::vector<store::Task>> ListTasks(const base::Context& ctx, int64_t limit) = 0;
  virtual Result<store::Message> Notify(const base::Context& ctx, const std::string& text,
                                        std::optional<int64_t> agent) = 0;
  virtual std::string OwnerName(const base::Context& ctx) = 0;
  // The shell's name ("" when unknown), the exit code and the output.
  virtual Result<CheckResult> RunCheck(const base::Context& ctx, const std::string& command, Seconds timeout) = 0;
  virtual Result<json::Obj> SendToGroup(const base::Context& ctx, const std::string& group,
                                        const std::string& text, const std::optional<std::string>& bridge) = 0;
};

}  // namespace orim::rules
