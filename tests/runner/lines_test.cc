// handleLine over a run record the test publishes itself (no process): the
// bookkeeping of each event, the messages and steps it records, engine
// limit notices, settling and announcing at results; Send, Ask and Answer
// against such a run.
#include <thread>

#include "fakes/waitfor.h"
#include "runner/runner_fixture.h"

namespace orim::runner {
namespace {

using testing::RunnerPtr;
using testing::RunnerTest;

// Feeds engine lines to a run that has no process behind it. The store shows what was recorded and
// the run record shows the bookkeeping, whose fields are read under the runner's mutex.
class LinesTest : public RunnerTest {
 public:
  // A "running" task of the kind with a published run record whose input
  // counts as open; `turns` written turns, the first ones as given.
  std::shared_ptr<Proc> Live(Runner& r, const std::string& kind, int turns = 1, bool quiet = false) {
    id_ = AddTask(kind, "prompt");
    // Takes the opening prompt off the pending list. Left there, it would count as waiting input
    // and a result would queue the task again instead of ending it.
    EXPECT_TRUE(st_->TakePending(ctx_, id_));
    EXPECT_TRUE(st_->UpdateTask(ctx_, id_, {{"status", store::Arg("running")}}));
    auto p = std::make_shared<Proc>();
    p->TaskID = id_;
    p->Kind = kind;
    p->stdinOpen = true;
    p->turns = turns;
    // One entry per written turn, so that pend and turns agree from the start.
    for (int i = 0; i < turns; ++i) p->pend.push_back(turnInfo{quiet, false, {}});
    p->exited.Fire();  // nothing to wait for at shutdown
    // Published last, once its fields are filled in; from here on the runner can reach the record.
    RunnerAccess::addProc(r, p);
    return p;
  }
  // Leaves out the opening prompt by its text, so a test counts just the messages that came after
  // it. A failed read is reported and gives an empty list.
  std::vector<store::Message> Msgs(const std::string& role) {
    std::vector<store::Message> out;
    auto all = st_->Messages(ctx_, id_);
    EXPECT_TRUE(all);
    for (auto& m : all.value_or(std::vector<store::Message>{})) {
      if (m.Role == role && m.Text != "prompt") out.push_back(m);
    }
    return out;
  }
  // A step's type joins the event's type and subtype, as in "system/init"; an event without a
  // subtype has the plain type.
  std::vector<store::Step> StepsOf(const std::string& type) {
    std::vector<store::Step> out;
    auto all = st_->Steps(ctx_, id_, 0);
    EXPECT_TRUE(all);
    for (auto& s : all.value_or(std::vector<store::Step>{})) {
      if (s.Type == type) out.push_back(s);
    }
    return out;
  }
  bool Logged(std::string_view line) {
    for (const auto& l : Logs()) {
      if (l == line) return true;
    }
    return false;
  }
  // The task that the helpers look at. Live sets it anew, so after a second call they read the
  // newer task.
  int64_t id_ = 0;
};

// A user message still waiting to be delivered, as if it had been sent while the run was busy.
store::NewMessage Pending(int64_t task, const std::string& text) {
  store::NewMessage m;
  m.TaskID = task;
  m.Role = "user";
  m.Text = text;
  m.Pending = true;
  return m;
}

// The empty text block between the two real ones must make no message, and the tool block gives an
// id whose name has to be remembered.
constexpr std::string_view kTwoTexts =
    R"({"type": "assistant", "message": {"model": "m", "content": [{"type": "text", "text": "one"},)"
    R"( {"type": "tool_use", "id": "tu_1", "name": "Bash"}, {"type": "text", "text": ""}, {"type": "text", "text": "two"}]}})";

TEST_F(LinesTest, ActivityMessagesAndQuietTurns) {
  auto r = NewRunner();
  auto p = Live(*r, "chat", 1, /*quiet=*/true);
  const Time before = p->quietSince;
  RunnerAccess::handleLine(*r, p, R"({"type": "tool_progress"})");
  {
    std::lock_guard lock(RunnerAccess::mu(*r));
    // A progress event is not counted as activity, so the quiet time goes on from where it was.
    EXPECT_EQ(p->quietSince, before);
    EXPECT_FALSE(p->afterResult);
  }
  RunnerAccess::handleLine(*r, p, kTwoTexts);
  auto said = Msgs("assistant");
  ASSERT_EQ(said.size(), 2u);
  EXPECT_EQ(said[0].Text, "one");
  EXPECT_EQ(said[1].Text, "two");
  // The run was set up with a quiet turn, and what is said during it carries that mark in its
  // event.
  EXPECT_EQ(*json::Marshal(said[0].Event), R"({"quiet":true})");
  {
    std::lock_guard lock(RunnerAccess::mu(*r));
    // The name is kept under the call's id, so that a later event with just the id can be matched
    // to its tool.
    EXPECT_EQ(p->tools.at("tu_1"), "Bash");
    EXPECT_NE(p->quietSince, before);
  }
  RunnerAccess::handleLine(*r, p, R"({"type": "system", "subtype": "init", "session_id": "s1"})");
  RunnerAccess::handleLine(*r, p, R"({"type": "system", "subtype": "init", "session_id": "s2"})");
  // Each init overwrites the stored session, so the latest id wins.
  EXPECT_EQ(Task(id_).SessionID.value_or(""), "s2");
  RunnerAccess::handleLine(*r, p, R"({"type": "result", "subtype": "success", "result": "said"})");
  EXPECT_EQ(Msgs("assistant").size(), 2u);  // a result makes no message
  EXPECT_EQ(Task(id_).Status, "done");
  // Steps count events and messages count texts: the one assistant line made two messages but a
  // single step.
  EXPECT_EQ(StepsOf("assistant").size(), 1u);
  EXPECT_EQ(StepsOf("system/init").size(), 2u);
  EXPECT_EQ(StepsOf("result/success").size(), 1u);
  std::lock_guard lock(RunnerAccess::mu(*r));
  EXPECT_TRUE(p->afterResult);
  // The result settled the one turn that was open, so no more input is expected and it is closed.
  EXPECT_FALSE(p->stdinOpen);
}

// A result with an origin comes from background work and does not answer the written turn. The
// turn stays counted and is noted as owed, the input stays open, and neither the status nor the
// end announcement changes.
TEST_F(LinesTest, AnOriginResultOwesTheTurnAndSettlesNothing) {
  auto r = NewRunner();
  auto p = Live(*r, "task");
  RunnerAccess::handleLine(*r, p, R"({"type": "result", "subtype": "success", "result": "bg", "origin": {"kind": "task"}})");
  {
    std::lock_guard lock(RunnerAccess::mu(*r));
    EXPECT_TRUE(p->owed);
    EXPECT_EQ(p->turns, 1);
    EXPECT_TRUE(p->stdinOpen);
  }
  EXPECT_EQ(Task(id_).Status, "running");
  EXPECT_EQ(Ends(id_), 0);
}

TEST_F(LinesTest, AnEngineLimitNoticeWithoutALimitSource) {
  for (bool padded : {false, true}) {
    SCOPED_TRACE(padded);
    auto r = NewRunner();
    auto p = Live(*r, "task");
    std::string text = "usage limit reached|1767225600";
    // Pads the notice to exactly 301 characters, too long to pass as an engine notice. Long output
    // that merely begins with such words must not pause the account.
    if (padded) text += std::string(301 - text.size(), ' ');
    RunnerAccess::handleLine(*r, p, *json::Marshal(json::Obj{
                         {"type", "assistant"},
                         {"message", json::Obj{{"content", json::List{json::Obj{{"type", "text"}, {"text", text}}}}}}}));
    // The steps are read from the store before the runner's mutex is taken for the record's
    // fields.
    auto limits = StepsOf("rate_limit");
    std::lock_guard lock(RunnerAccess::mu(*r));
    if (padded) {
      EXPECT_FALSE(p->limited);
      EXPECT_TRUE(p->stdinOpen);
      EXPECT_TRUE(limits.empty());
      continue;
    }
    EXPECT_TRUE(p->limited);
    EXPECT_FALSE(p->stdinOpen);
    ASSERT_EQ(limits.size(), 1u);
    // The number after the bar is the reset in Unix seconds, 1 January 2026 at 00:00 UTC. It goes
    // into the step as a float, beside the unchanged text.
    EXPECT_EQ(json::PyDumps(*json::ParseJSON(limits[0].Payload), false).value_or(""),
              R"({"text": "usage limit reached|1767225600", "until": 1767225600.0})");
  }
  auto r = NewRunner();
  // The pause lives in the runner's memory: the step stored by the earlier run does not raise it
  // again in a new runner.
  EXPECT_EQ(r->PausedUntil(), 0);  // a fresh runner; the first one was raised
}

// The three results hit the same run record. The first has no text, so its announcement may be
// followed by one more when text arrives; the third still updates the stored result but announces
// nothing.
TEST_F(LinesTest, AnnouncesOnceAndAgainOnlyAfterAnEmptyResult) {
  auto r = NewRunner();
  auto p = Live(*r, "chat");
  // Puts the record back to one open turn, as if more input had been written, and leaves the rest
  // of its state, including what was already announced.
  auto again = [&] {
    std::lock_guard lock(RunnerAccess::mu(*r));
    p->turns = 1;
    p->stdinOpen = true;
  };
  RunnerAccess::handleLine(*r, p, R"({"type": "result", "subtype": "success", "result": ""})");
  EXPECT_EQ(Task(id_).Status, "done");
  EXPECT_EQ(Ends(id_), 1);
  again();
  RunnerAccess::handleLine(*r, p, R"({"type": "result", "subtype": "success", "result": "now with text"})");
  EXPECT_EQ(Task(id_).Result.value_or(""), "now with text");
  EXPECT_EQ(Ends(id_), 2);
  again();
  RunnerAccess::handleLine(*r, p, R"({"type": "result", "subtype": "success", "result": "third"})");
  EXPECT_EQ(Task(id_).Result.value_or(""), "third");
  EXPECT_EQ(Ends(id_), 2);
}

TEST_F(LinesTest, InputThatArrivedDuringTheEndQueuesInsteadOfAnnouncing) {
  auto r = NewRunner();
  auto p = Live(*r, "chat");
  // The message is pending before the result comes in, so settling finds it and queues the task
  // for another run. An end announced here would be premature.
  ASSERT_TRUE(st_->AddMessage(ctx_, Pending(id_, "more")));
  RunnerAccess::handleLine(*r, p, R"({"type": "result", "subtype": "success", "result": "done"})");
  EXPECT_EQ(Task(id_).Status, "queued");
  EXPECT_EQ(Ends(id_), 0);
}

// With no turns the run is idle but its input is open, which is the case in which Send writes
// directly instead of leaving the message for the next run.
TEST_F(LinesTest, SendToALiveRunWithOpenInputWritesAtOnce) {
  auto r = NewRunner();
  auto p = Live(*r, "chat", 0);
  (void)RunnerAccess::takeWake(*r);
  // No pipe behind the record: the write fails, so the message goes back
  // to pending; the run is not settled, so nothing is requeued.
  ASSERT_TRUE(r->Send(ctx_, id_, "hi", "", json::Obj{{"auto", true}}));
  auto user = Msgs("user");
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(user[0].Pending, 1);
  // The wake flag was cleared before Send, so finding it set here shows that the failed write woke
  // the loop.
  EXPECT_TRUE(RunnerAccess::takeWake(*r));
  EXPECT_EQ(Task(id_).Status, "running");
  {
    std::lock_guard lock(RunnerAccess::mu(*r));
    // The failed write closes the input, and no turn stays counted for a message that was never
    // delivered; a turn left over would wait for a result that cannot come.
    EXPECT_FALSE(p->stdinOpen);
    EXPECT_EQ(p->turns, 0);
    EXPECT_TRUE(p->pend.empty());
  }
  EXPECT_EQ(r->Send(ctx_, 9999, "x").error().What(), "task 9999 not found");
}

// Ask blocks until its question is answered or the run ends, so each call has a thread of its own.
// The second starts once the first is listed as waiting, which fixes their order.
TEST_F(LinesTest, QuestionsWaitForTheirAnswer) {
  auto r = NewRunner();
  auto p = Live(*r, "task");
  std::string got1, got2;
  std::thread a1([&] { got1 = r->Ask(ctx_, id_, "question", "first?", nullptr, nullptr).value_or("error"); });
  ASSERT_TRUE(fakes::WaitFor([&] { return r->Waiting().size() >= 1; }, std::chrono::seconds(20), "the first question"));
  std::thread a2([&] { got2 = r->Ask(ctx_, id_, "question", "second?", nullptr, nullptr).value_or("error"); });
  ASSERT_TRUE(
      fakes::WaitFor([&] { return r->Waiting().size() >= 2; }, std::chrono::seconds(20), "the second question"));
  EXPECT_TRUE(WaitStatus(id_, "waiting"));
  std::optional<int64_t> first = r->Blocking(id_);
  ASSERT_TRUE(first);
  auto qs = *st_->Questions(ctx_, id_, "open");
  ASSERT_EQ(qs.size(), 2u);
  // Of several open questions the one with the lowest id, the oldest, is named as blocking.
  EXPECT_EQ(*first, std::min(qs[0].ID, qs[1].ID));
  ASSERT_TRUE(r->Answer(ctx_, qs[0].ID, "yes"));
  // The join comes before got1 is read, since the thread writes it.
  a1.join();
  EXPECT_EQ(got1, "yes");
  EXPECT_EQ(Task(id_).Status, "waiting");  // the second still waits
  // A question takes one answer. A second is refused by id and cannot alter what the asker was
  // given.
  auto again = r->Answer(ctx_, qs[0].ID, "again");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().What(), fmt::format("question {} is not open", qs[0].ID));
  ASSERT_TRUE(r->Answer(ctx_, qs[1].ID, "no"));
  a2.join();
  EXPECT_EQ(got2, "no");
  // The task goes back to running when its last open question is answered, not at the first
  // answer.
  EXPECT_EQ(Task(id_).Status, "running");

  // The run ends before the answer.
  std::optional<Result<std::string>> ended;
  std::thread a3([&] { ended = r->Ask(ctx_, id_, "question", "third?", nullptr, nullptr); });
  ASSERT_TRUE(fakes::WaitFor([&] { return r->Waiting().size() >= 1; }, std::chrono::seconds(20), "the third question"));
  // Ending the run has to release the waiting Ask with an error; otherwise the join below would
  // never return.
  RunnerAccess::finish(*r, p);
  a3.join();
  // The outer optional shows that Ask returned at all, the inner result that it returned an error.
  ASSERT_TRUE(ended && !*ended);
  EXPECT_EQ(ended->error().What(), "the run ended before the question was answered");
}

// With no run left to take the answer, it is stored as a pending message and the finished task is
// queued again. A question's answer goes in as a user message, a decision's as a system message.
TEST_F(LinesTest, AnswersAfterTheRunEndedBecomeMessages) {
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"owner.name", "Sara"}}));
  auto r = NewRunner();
  id_ = AddTask("task", "prompt");
  ASSERT_TRUE(st_->TakePending(ctx_, id_));
  ASSERT_TRUE(st_->UpdateTask(ctx_, id_, {{"status", store::Arg("done")}}));
  // The braces in the question and the answer have to come out as they went in; text used as a
  // format string would fail on them.
  auto q = *st_->AddQuestion(ctx_, id_, "question", "Which {a}?", nullptr, nullptr);
  ASSERT_TRUE(r->Answer(ctx_, q.ID, "the {q} one"));
  // The title stands in for the question text in the message, so "Pick" appears and "Long text"
  // does not.
  auto d = *st_->AddQuestion(ctx_, id_, "decision", "Long text", nullptr, json::Obj{{"title", "Pick"}});
  ASSERT_TRUE(r->Answer(ctx_, d.ID, "B"));
  auto user = Msgs("user");
  ASSERT_EQ(user.size(), 1u);
  EXPECT_EQ(user[0].Text, "[orim-agent] Sara answered your earlier question.\nQ: Which {a}?\nA: the {q} one");
  EXPECT_EQ(user[0].Pending, 1);
  auto sys = Msgs("system");
  ASSERT_EQ(sys.size(), 1u);
  EXPECT_EQ(sys[0].Text,
            "[inbox] Sara decided \"Pick\": B\nAct on it now, and update open.md / log.md if it changes the plan.");
  EXPECT_EQ(json::PyDumps(sys[0].Event, false).value_or(""),
            fmt::format(R"({{"inbox": {{"id": {}, "kind": "decision", "outcome": "decided"}}}})", d.ID));
  EXPECT_EQ(Task(id_).Status, "queued");
}

}  // namespace
}  // namespace orim::runner

namespace orim::runner {
namespace {

TEST_F(LinesTest, AQueuedIdleReflectGivesWayToOwnerInput) {
  auto r = NewRunner();
  id_ = AddTask("chat", "prompt");
  ASSERT_TRUE(st_->TakePending(ctx_, id_));
  // Stores a pending system message with the given event. A null event means that it carries no
  // automatic mark.
  auto add = [&](const std::string& text, json::Value ev) {
    return *st_->AddMessage(ctx_, newMessage(id_, "system", text, true, ev));
  };
  auto reflect = add("reflect", json::Obj{{"auto", true}});
  auto owner = add("owner says", json::Value());
  // The reflect has the automatic mark and no reason, so it yields to the other message in the
  // batch.
  auto kept = RunnerAccess::withdrawAuto(*r, ctx_, id_, {reflect, owner});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].Text, "owner says");
  // The withdrawn message is deleted from the store as well; if it were just left out of the list,
  // it would stay pending and come up again.
  EXPECT_TRUE(st_->MessagesByID(ctx_, id_, {reflect.ID})->empty());
  EXPECT_TRUE(Logged(fmt::format("task {}: new input arrived; the queued idle reflect is withdrawn", id_)));
  // Alone it stays and is a quiet turn; an automatic message with a
  // reason (a hand-off) is never withdrawn.
  auto alone = add("reflect again", json::Obj{{"auto", true}});
  auto handoff = add("hand-off", json::Obj{{"auto", true}, {"reason", "handoff"}});
  EXPECT_EQ(RunnerAccess::withdrawAuto(*r, ctx_, id_, {alone}).size(), 1u);
  auto turns = inputTurns({alone});
  ASSERT_EQ(turns.size(), 1u);
  EXPECT_TRUE(turns[0].info.quiet);
  // The hand-off is automatic too, but its reason makes it count as real input: it stays and
  // pushes the plain reflect out.
  auto with_reason = RunnerAccess::withdrawAuto(*r, ctx_, id_, {alone, handoff});
  ASSERT_EQ(with_reason.size(), 1u);
  EXPECT_EQ(with_reason[0].Text, "hand-off");
}

}  // namespace
}  // namespace orim::runner
