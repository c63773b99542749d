// The answer seam over the task runner itself.
#pragma once

#include "inbox/inbox.h"
#include "runner/runner.h"

namespace orim::inbox {

class RunnerAnswer : public AnswerPort {
 public:
  explicit RunnerAnswer(runner::Runner* r) : r_(r) {}
  Result<store::Question> Answer(const base::Context& ctx, int64_t question, const std::string& text) override {
    return r_->Answer(ctx, question, text);
  }

 private:
  runner::Runner* r_;
};

}  // namespace orim::inbox
