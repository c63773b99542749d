// CoreAPI: the server's implementation of the rule engine's port, over the
// application core, the store, the task runner and the bridges' group
// sender. The few operations of the core it needs are the CoreSeam
// interface, which the core's adapter implements in the wiring.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "registry/registry.h"
#include "rules/api.h"
#include "store/store.h"
#include "winproc/groups.h"

namespace orim::rules {

// What the rule port uses of the application core.
class CoreSeam {
 public:
  virtual ~CoreSeam() = default;
  virtual const config::Config& Cfg() const = 0;
  virtual store::Store* Store() const = 0;
  virtual const registry::Registry* Reg() const = 0;
  // The agent engine's environment; none when there is no task runner.
  virtual std::optional<Result<std::map<std::string, std::string>>> ClaudeEnv(const base::Context& ctx) = 0;
  virtual Result<store::Agent> AgentRow(const base::Context& ctx, int64_t id) = 0;
  // The agent's chat task, or the main chat when there is no agent.
  virtual Result<store::Task> ChatTask(const base::Context& ctx, const std::optional<store::Agent>& agent) = 0;
  virtual Result<store::Task> CreateTask(const base::Context& ctx, const std::string& prompt,
                                         const std::string& title, bool batch,
                                         const std::optional<store::Agent>& agent, const std::string& model) = 0;
  // Adds the text to the task as a notification message.
  virtual Result<store::Message> Notify(const base::Context& ctx, int64_t task, const std::string& text) = 0;
  // The task with its messages and questions; none when it does not exist.
  virtual Result<std::optional<TaskInfo>> GetTask(const base::Context& ctx, int64_t id) = 0;
};

using SendToGroupFn = std::function<Result<json::Obj>(const base::Context&, const std::string& group,
                                                      const std::string& text,
                                                      const std::optional<std::string>& bridge)>;
using RunCmdFn = std::function<winproc::CmdOutcome(const base::Context&, const config::Config&,
                                                  const std::vector<std::string>&, const winproc::CmdOptions&)>;

// The program and arguments a check runs with, and the shell's name.
struct Shell {
  std::vector<std::string> Argv;
  std::string Name;
};
Shell CheckShell(const std::string& goos, const std::string& git_bash, const std::string& command);

class CoreAPI : public API {
 public:
  CoreAPI() = default;
  explicit CoreAPI(CoreSeam* core) : Core(core) {}

  CoreSeam* Core = nullptr;
  SendToGroupFn SendToGroupFunc;  // empty until the bridges are wired
  std::function<std::string(const std::string& path)> FindGitBash;  // empty: winproc::GitBash
  std::string goos;    // empty: this system
  RunCmdFn RunCmd;     // empty: winproc::RunCmd

  Result<store::InboxItem> AddAlert(const base::Context& ctx, int64_t agent, const std::string& title,
                                    const std::string& body, const json::Value& ref) override;
  Result<store::Task> CreateTask(const base::Context& ctx, const std::string& prompt, const std::string& title,
                                 bool batch, std::optional<int64_t> agent, const std::string& model) override;
  Result<std::optional<store::Agent>> FindAgent(const base::Context& ctx, const std::string& slug) override;
  Result<std::optional<TaskInfo>> GetTask(const base::Context& ctx, int64_t id) override;
  Result<std::vector<store::Task>> ListTasks(const base::Context& ctx, int64_t limit) override;
  Result<store::Message> Notify(const base::Context& ctx, const std::string& text,
                                std::optional<int64_t> agent) override;
  std::string OwnerName(const base::Context& ctx) override;
  Result<CheckResult> RunCheck(const base::Context& ctx, const std::string& command, Seconds timeout) override;
  Result<json::Obj> SendToGroup(const base::Context& ctx, const std::string& group, const std::string& text,
                                const std::optional<std::string>& bridge) override;

 private:
  Result<std::optional<store::Agent>> agent(const base::Context& ctx, std::optional<int64_t> id);
};

}  // namespace orim::rules
