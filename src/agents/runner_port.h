// The runner seam over the task runner itself.
#pragma once

#include "agents/ports.h"
#include "runner/runner.h"

namespace orim::agents {

class RunnerAdapter : public RunnerPort {
 public:
  explicit RunnerAdapter(runner::Runner* r) : r_(r) {}
  bool Live(int64_t task_id) override { return r_->Live(task_id); }
  Result<void> Send(const base::Context& ctx, int64_t task_id, const std::string& text, const std::string& role,
                    const json::Value& event) override {
    return r_->Send(ctx, task_id, text, role, event);
  }
  void PauseAgent(int64_t agent_id, const std::string& note) override { r_->PauseAgent(agent_id, note); }
  Result<void> ResumeAgent(const base::Context& ctx, int64_t agent_id) override {
    return r_->ResumeAgent(ctx, agent_id);
  }
  // Kick is the one non-blocking send on the runner's wake channel.
  void Wake() override { r_->Kick(); }

 private:
  runner::Runner* r_;
};

}  // namespace orim::agents
