// Store events into bot activity on the fake Bot API: which messages are
// posted and the typing indicator of a running task.
#include <gtest/gtest.h>

#include <thread>

#include "bridges/telegram.h"
#include "fakes/botapi/botapi.h"
#include "fixture.h"

namespace orim::bridges {
namespace {

using fakes::FakeBotAPI;
using testing::LogLines;
using testing::RecordingHost;

// Answers GetTask for any id, so a message from a task the bridge has not heard of can still be
// looked up. Task 30 alone carries an agent id (2), and that is why its message comes out as
// "[Agent 2] a sub-agent's note". The main chat stays task 1 through ChatCore.
class EventCore : public testing::ChatCore {
 public:
  Result<std::pair<std::optional<store::Task>, std::vector<store::Question>>> GetTask(const base::Context&,
                                                                                      int64_t id) override {
    store::Task t;
    t.ID = id;
    if (id == 30) t.AgentID = 2;
    return std::make_pair(std::optional<store::Task>(t), std::vector<store::Question>{});
  }
};

// Owns the fake API, the core, the host and one bridge whose Run has its own thread, while the
// tests feed events from theirs. The bridge holds a pointer to host_, and host_ one to core_, so
// both must outlive t_.
class EventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.endpoint = api_.Base();
    host_.core = &core_;
    t_ = NewTelegram(&host_, "telegram");
    t_->b.Logf = log_.Func();
    Config c;
    c.Enabled = true;
    c.Token = api_.Token();
    c.OwnerID = 7;
    ASSERT_TRUE(t_->Start(ctx_, c));
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    cancel_ = cancel;
    runner_ = std::thread([this, ctx] { (void)t_->Run(ctx); });
    ASSERT_TRUE(api_.WaitCount("getUpdates", 1));  // the main chat's task is known by now
    // Drops the calls made while starting, so that a test's counts and lists begin with its first
    // event.
    api_.ClearLog();
  }
  void TearDown() override {
    // Order matters: Run uses t_, so it is cancelled and joined before the bridge is destroyed. A
    // std::thread still joinable when destroyed ends the process.
    cancel_.Cancel();
    runner_.join();
    t_.reset();
  }
  void Event(const std::string& type, json::Obj body) {
    // Hands the event over on the test's own thread, in the same JSON form as a store event.
    // WhichMessagesArePosted reads the sends right afterwards, so it relies on the posting being
    // done when OnEvent returns.
    t_->OnEvent(ctx_, bus::Event(type, json::Marshal(json::Value(body)).value()));
  }
  void Message(int64_t task, std::string role, std::string text, int64_t notify = 0, json::Value event = {},
               json::Value files = {}) {
    Event("message", json::Obj{{"message", json::Obj{{"task_id", task},
                                                     {"role", role},
                                                     {"text", text},
                                                     {"notify", notify},
                                                     {"event", event},
                                                     {"files", files}}}});
  }
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const auto& c : api_.Calls("sendMessage")) out.push_back(c.Param("chat_id") + " " + c.Param("text"));
    return out;
  }

  FakeBotAPI api_;
  EventCore core_;
  RecordingHost host_;
  LogLines log_;
  base::Context ctx_;
  base::Canceller cancel_;
  std::thread runner_;
  std::unique_ptr<Telegram> t_;
};

TEST_F(EventTest, WhichMessagesArePosted) {
  Message(1, "assistant", "hello owner");
  Message(1, "user", "my own words");
  // White space alone is no message worth posting.
  Message(1, "assistant", " \n\t ");
  Message(1, "assistant", "quiet one", 0, json::Obj{{"quiet", true}});
  // Task 20 is not the main chat: its plain progress text stays out, and the next line, with
  // notify 1, is posted. The main chat's "hello owner" needs no notify.
  Message(20, "assistant", "working on it");
  Message(20, "assistant", "task finished", 1);
  Message(30, "assistant", "a sub-agent's note", 1);
  Message(1, "system", "system text");
  // A sub-agent's task speaks with the sub-agent's name (the fake lists no
  // sub-agents, so it is named by its id).
  EXPECT_EQ(Sent(), (std::vector<std::string>{"7 hello owner", "7 task finished", "7 [Agent 2] a sub-agent's note"}));
}

TEST_F(EventTest, TypingRunsWhileTheTaskRunsInTheOwnersChat) {
  Event("task", json::Obj{{"task", json::Obj{{"id", 20}, {"kind", "task"}, {"status", "running"}}}});
  // The same status again, as a store may report a task twice. The checks look at the first call
  // alone, so the number of repeats is left open.
  Event("task", json::Obj{{"task", json::Obj{{"id", 20}, {"kind", "task"}, {"status", "running"}}}});
  // Waits instead of reading at once, since the indicator need not be sent before OnEvent returns.
  // The ASSERT also guarantees that calls[0] exists below.
  ASSERT_TRUE(api_.WaitCount("sendChatAction", 1));
  Event("task", json::Obj{{"task", json::Obj{{"id", 20}, {"kind", "task"}, {"status", "done"}}}});
  const auto calls = api_.Calls("sendChatAction");
  EXPECT_EQ(calls[0].Param("chat_id"), "7");
  EXPECT_EQ(calls[0].Param("action"), "typing");
  EXPECT_FALSE(calls[0].Has("message_thread_id"));
  // Direct mode: no notices at all.
  EXPECT_TRUE(Sent().empty());
}

}  // namespace
}  // namespace orim::bridges
