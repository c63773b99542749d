// Account refusals seen in engine lines with a scripted limit source: the
// run is limited, the step stored is the owner's notice, and the task gets
// the notice as a system message and a rate_limit step; the outage
// back-off's give-up; quiet storing of a refusal that a reset will answer;
// the slash flag of a delivered action message.
#include <unistd.h>

#include <date/date.h>
#include <date/tz.h>

#include "runner/runner_fixture.h"

namespace orim::runner {
namespace {

using testing::FakeLimits;
using testing::RunnerTest;

// No engine runs in these tests: a Proc is built by hand, registered with the runner, and engine
// lines are passed straight to handleLine.
class LimitLines : public RunnerTest {
 public:
  // Puts a running task in the store and a matching live run in the runner. One turn is counted
  // and one entry is pending, so the two agree as they would after a first input. The exit event
  // is fired beforehand, since no process exists whose exit could fire it. The id of the latest
  // task is kept in id_, so Steps and Msgs read that task only.
  std::shared_ptr<Proc> Live(Runner& r) {
    id_ = AddTask("task", "prompt");
    EXPECT_TRUE(st_->TakePending(ctx_, id_));
    EXPECT_TRUE(st_->UpdateTask(ctx_, id_, {{"status", store::Arg("running")}}));
    auto p = std::make_shared<Proc>();
    p->TaskID = id_;
    p->Kind = "task";
    p->stdinOpen = true;
    p->turns = 1;
    p->pend.push_back(turnInfo{false, false, {}});
    p->exited.Fire();
    RunnerAccess::addProc(r, p);
    return p;
  }
  std::vector<store::Step> Steps() { return st_->Steps(ctx_, id_, 0).value_or(std::vector<store::Step>{}); }
  std::vector<store::Message> Msgs(const std::string& role) {
    std::vector<store::Message> out;
    for (auto& m : st_->Messages(ctx_, id_).value_or(std::vector<store::Message>{})) {
      // The task's own prompt is left out, so the list holds just what the test caused.
      if (m.Role == role && m.Text != "prompt") out.push_back(m);
    }
    return out;
  }
  int64_t id_ = 0;
};

TEST_F(LimitLines, NoticeWhileTheAccountShowsNoLimit) {
  auto r = NewRunner();
  auto limits = std::make_shared<FakeLimits>();
  r->Limits = limits;
  const auto* berlin = date::locate_zone("Europe/Berlin");
  // The clock stands at 9:00 in Berlin, which is 7:00 UTC in June. The notice names only "5pm" and
  // a zone, so the reset has to resolve to the same day at 17:00 local time, 15:00 UTC.
  const Time at = berlin->to_sys(date::local_days{date::year{2026} / 6 / 10} + std::chrono::hours{9});
  clocks_.SetWall(at);
  r->Clocks = &clocks_;
  auto p = Live(*r);
  const std::string notice = "You've hit your usage limit · resets 5pm (Europe/Berlin)";
  RunnerAccess::handleLine(*r, p, *json::Marshal(json::Obj{
                       {"type", "assistant"},
                       {"message", json::Obj{{"content", json::List{json::Obj{{"type", "text"}, {"text", notice}}}}}}}));
  // The limit source reports nothing, so the expected notice is built from the kind alone, without
  // a reset time.
  Limit five_hour;
  five_hour.Kind = "five_hour";
  const std::string owner = kelmoauth::Text(five_hour);
  const double five =
      static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(
                              berlin->to_sys(date::local_days{date::year{2026} / 6 / 10} + std::chrono::hours{17})
                                  .time_since_epoch())
                              .count());
  {
    std::lock_guard lock(RunnerAccess::mu(*r));
    EXPECT_TRUE(p->limited);
    // Closing the input along with the limit keeps further messages from reaching an engine whose
    // account is refused.
    EXPECT_FALSE(p->stdinOpen);
  }
  EXPECT_EQ(r->PausedUntil(), five);
  auto steps = Steps();
  // One refused line leaves two steps: the assistant line with its text replaced by the owner's
  // notice, and the rate_limit step with the details.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].Type, "assistant");
  EXPECT_EQ(json::ParseJSON(steps[0].Payload)->Val("message").Val("content").IfList()->at(0).Val("text").Str(), owner);
  EXPECT_EQ(steps[1].Type, "rate_limit");
  auto payload = json::ParseJSON(steps[1].Payload);
  ASSERT_TRUE(payload);
  EXPECT_EQ(payload->Val("text").Str(), owner);
  EXPECT_EQ(payload->Val("until").Double(), five);
  EXPECT_EQ(payload->Val("kind").Str(), "five_hour");
  // The reset is stored as a whole number of seconds while "until" is read as a double; both name
  // the same instant.
  EXPECT_EQ(payload->Val("resets_at").Int(), static_cast<int64_t>(five));
  bool system = false;
  for (const auto& m : st_->Messages(ctx_, id_).value_or(std::vector<store::Message>{})) {
    system = system || (m.Role == "system" && m.Text == owner);
  }
  EXPECT_TRUE(system);
  // The engine's own notice is no reply of the assistant.
  EXPECT_TRUE(Msgs("assistant").empty());

  // A later line of the limited run is stored with the notice too, and the
  // result the outcome reads carries it.
  RunnerAccess::handleLine(*r, p, *json::Marshal(json::Obj{{"type", "result"}, {"subtype", "error_during_execution"},
                                            {"is_error", true}, {"result", notice}}));
  steps = Steps();
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(json::ParseJSON(steps[2].Payload)->Val("result").Str(), owner);
  // The lock is held to the end of the test because lastResult is the run's shared state.
  std::lock_guard lock(RunnerAccess::mu(*r));
  ASSERT_TRUE(p->lastResult);
  EXPECT_EQ(p->lastResult->Val("result").Str(), owner);
}

TEST_F(LimitLines, OverloadHoldsOnlyTheTask) {
  auto r = NewRunner();
  r->Limits = std::make_shared<FakeLimits>();
  auto p = Live(*r);
  RunnerAccess::handleLine(*r, p, R"({"type":"assistant","message":{"model":"<synthetic>","content":[{"type":"text","text":"API Error: 529 overloaded"}]}})");
  // An overload says nothing about the account's quota, so other tasks may go on. Only this task
  // is held, and its step carries a retry time where the limit above carried a reset.
  EXPECT_EQ(r->PausedUntil(), 0);
  auto steps = Steps();
  ASSERT_EQ(steps.size(), 2u);
  auto payload = json::ParseJSON(steps[1].Payload);
  EXPECT_EQ(payload->Val("kind").Str(), "overload");
  EXPECT_TRUE(payload->Val("retry_at").Int().has_value());
  std::lock_guard lock(RunnerAccess::mu(*r));
  EXPECT_EQ(RunnerAccess::heldTasksLocked(*r), std::set<int64_t>{id_});
}

TEST_F(LimitLines, EleventhOutageGivesUpWithTheNoteAsResult) {
  auto r = NewRunner();
  r->Limits = std::make_shared<FakeLimits>();
  auto p = Live(*r);
  {
    std::lock_guard lock(RunnerAccess::mu(*r));
    // The counter starts at the cap, as if every allowed retry had been used, so the next refusal
    // is the one that gives up.
    RunnerAccess::holds(*r)[id_].count = kMaxOutageTries;
  }
  RunnerAccess::handleLine(*r, p, R"({"type":"assistant","message":{"model":"<synthetic>","content":[{"type":"text","text":"API Error: 529 overloaded"}]}})");
  RunnerAccess::handleLine(*r, p, R"({"type":"result","subtype":"error_during_execution","is_error":true,"result":"API Error: 529 overloaded"})");
  {
    std::lock_guard lock(RunnerAccess::mu(*r));
    EXPECT_TRUE(p->gaveUp);
    EXPECT_FALSE(p->limited);
    // Giving up removes the hold, or the failed task would still be kept back, with its old count,
    // if it were run again.
    EXPECT_EQ(RunnerAccess::holds(*r).count(id_), 0u);
  }
  // Neither stored line keeps the raw refusal; the owner gets the note
  // once as a system message, and the failed task's result is the note.
  auto steps = Steps();
  // Two lines give two steps and no rate_limit step, since no retry is planned.
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(json::ParseJSON(steps[0].Payload)->Val("message").Val("content").IfList()->at(0).Val("text").Str(),
            kGiveUpOverload);
  EXPECT_EQ(json::ParseJSON(steps[1].Payload)->Val("result").Str(), kGiveUpOverload);
  EXPECT_TRUE(Msgs("assistant").empty());
  auto system = Msgs("system");
  // Both lines carried the refusal, yet the owner is told once.
  ASSERT_EQ(system.size(), 1u);
  EXPECT_EQ(system[0].Text, kGiveUpOverload);
  const store::Task t = Task(id_);
  EXPECT_EQ(t.Status, "failed");
  EXPECT_EQ(t.Result.value_or(""), kGiveUpOverload);
}

// A refusal of a resumed chat that core's reset will take over is stored
// as a quiet message; anything short of that is stored plainly.
TEST_F(LimitLines, QuietStoreOfARefusalAReplyWillReplace) {
  struct Case {
    const char* name;
    bool resumed;
    bool reset_hook;
    const char* model;
    // The refusal is quiet only if all three hold: the chat was resumed, a reset hook is set and
    // the model is "<synthetic>". Each later row takes away one of them and expects a plain
    // message.
    bool quiet;
  } cases[] = {
      {"resumed chat, synthetic refusal", true, true, "<synthetic>", true},
      {"no history", false, true, "<synthetic>", false},
      {"no reset hook", true, false, "<synthetic>", false},
      {"a model's own text", true, true, "claude", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new runner for each case keeps a hook set by an earlier row from leaking into the row that
    // has none.
    auto r = NewRunner();
    if (c.reset_hook) {
      r->ResetChat = [](const base::Context&, int64_t, const std::vector<int64_t>&, const std::string&) {
        return Ok();
      };
    }
    auto p = Live(*r);
    // Live builds a run of kind "task", so the kind is changed before the line is handled.
    p->Kind = "chat";
    p->resumed = c.resumed;
    RunnerAccess::handleLine(*r, p, *json::Marshal(json::Obj{
                         {"type", "assistant"},
                         {"message", json::Obj{{"model", c.model},
                                               {"content", json::List{json::Obj{{"type", "text"},
                                                                                {"text", "Prompt is too long"}}}}}}}));
    auto msgs = Msgs("assistant");
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(IsQuiet(msgs[0].Event), c.quiet);
  }
}

TEST_F(LimitLines, DeliveredActionMessageIsASlashTurn) {
  auto r = NewRunner();
  auto p = Live(*r);
  // The prepared turn is cleared, so the entries in pend are exactly those of the two messages
  // sent below.
  p->turns = 0;
  p->pend.clear();
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  // The writer gets the pipe's write end. The read end stays open until the end although nobody
  // reads, since writing to a pipe without a reader fails; the two short lines fit in its buffer.
  p->stdin_ = std::make_shared<winproc::StdinWriter>(fds[1]);
  ASSERT_TRUE(r->Send(ctx_, id_, "/compact now", "system", json::Obj{{"action", "compact"}, {"auto", true}}));
  ASSERT_TRUE(r->Send(ctx_, id_, "/not a command", "", json::Obj{{"action", 0}}));
  {
    std::lock_guard lock(RunnerAccess::mu(*r));
    ASSERT_EQ(p->pend.size(), 2u);
    // The action decides, not the text: both messages begin with a slash, but the second one's
    // action is the number 0 and so names no command. The first is also quiet, as its event has
    // "auto" set.
    EXPECT_TRUE(p->pend[0].slash);
    EXPECT_TRUE(p->pend[0].quiet);
    EXPECT_FALSE(p->pend[1].slash);
  }
  p->stdin_->Close();
  ::close(fds[0]);
}

}  // namespace
}  // namespace orim::runner
