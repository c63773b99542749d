// The inbox over the sub-agent test set-up (a real store, registry and git
// workspace, a core and a recording runner) with a real work service, a
// fake clock and a fake answer path.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "agents/fixture.h"
#include "fakes/clocks.h"
#include "inbox/inbox.h"
#include "work/work.h"

namespace orim::inbox::testing {

// Closes the question as the runner does; a question that is not open is
// the runner's value error, or the core's when core_value is set.
class FakeAnswer : public runner::Answers {
 public:
  store::Store* st = nullptr;
  bool core_value = false;
  std::mutex mu;
  std::vector<std::pair<int64_t, std::string>> answers;
  Result<store::Question> Answer(const base::Context& ctx, int64_t id, const std::string& text) override;
};

class InboxTest : public agents::testing::AgentsTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Seconds of a wall-clock time in the Europe/Berlin zone.
  static double Berlin(const std::string& stamp);
  void SetClock(double t) { now_.SetUnix(t); }

  store::InboxItem AddItem(const std::string& kind, const std::string& title,
                           std::optional<int64_t> agent = std::nullopt, json::Value ref = {});
  // A question of a task belonging to the agent (none: the main agent).
  store::Question AddQuestion(const std::string& kind, const std::string& text,
                              std::optional<int64_t> agent = std::nullopt);
  store::InboxItem ItemNow(int64_t id);
  // The messages of the main chat (made on first use).
  std::vector<store::Message> MainChat();
  int64_t MainChatID();
  std::vector<agents::testing::FakeRunner::Sent> Sent() {
    std::lock_guard lk(runner_.mu);
    return runner_.sent;
  }

  fakes::ManualClocks now_{0};
  const date::time_zone* zone_ = nullptr;
  std::unique_ptr<work::Work> work_svc_;
  FakeAnswer answer_;
  std::unique_ptr<Inbox> ib_;
};

}  // namespace orim::inbox::testing
