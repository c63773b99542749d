// Whole runs through the fake engine: retry nudges, outcomes of runs that
// fail, delivery to live and ended runs, stops and pauses, recovery and
// the repair sweep, the settle loop's close and reap.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/waitfor.h"
#include "runner/runner_fixture.h"

namespace orim::runner {
namespace {

using testing::GroupMembers;
using testing::RunnerPtr;
using testing::RunnerTest;
using testing::WaitGone;

class FlowTest : public RunnerTest {
 public:
  // A failed read gives an empty list here, so tests that expect entries check the size before
  // indexing.
  std::vector<store::Message> Msgs(int64_t id, const std::string& role) {
    auto all = st_->Messages(ctx_, id);
    std::vector<store::Message> out;
    for (auto& m : all.value_or(std::vector<store::Message>{})) {
      if (m.Role == role) out.push_back(m);
    }
    return out;
  }
  std::vector<store::Step> StepsOf(int64_t id, const std::string& type) {
    auto all = st_->Steps(ctx_, id, 0);
    std::vector<store::Step> out;
    for (auto& s : all.value_or(std::vector<store::Step>{})) {
      if (s.Type == type) out.push_back(s);
    }
    return out;
  }
  // The receive only paces the loop: an event ends the 50 ms wait early, and its content is
  // ignored. The condition is tested once more after the deadline, so a change made during the
  // last wait still counts.
  bool WaitFor(const std::function<bool()>& cond) {
    const auto until = base::Clock::now() + fakes::Scaled(std::chrono::seconds(20));
    while (base::Clock::now() < until) {
      if (cond()) return true;
      (void)sub_->C.RecvFor(ctx_, std::chrono::milliseconds(50));
    }
    return cond();
  }
  // The whole line must match, so a change to a log text's wording or number format fails the
  // tests that look for it.
  bool Logged(std::string_view line) {
    for (const auto& l : Logs()) {
      if (l == line) return true;
    }
    return false;
  }
};

// The failing tool_result carries only the id tu_1, while the nudge expected below names the tool
// X; the id ties the two together. The closing result is an ordinary one, not an error, which is
// what lets a nudge follow.
constexpr const char* kGlitchTurn =
    R"([{"tool_use": {"id": "tu_1", "name": "X"}},
        {"tool_result": {"tool_use_id": "tu_1", "is_error": true,
                         "content": "InputValidationError: the required parameter `a` is missing"}},
        {"result": {"result": "turn ended"}}])";

TEST_F(FlowTest, AGlitchedToolCallIsNudgedTwiceAtMost) {
  // The script holds a single turn, and the same glitch has to come back after each input for the
  // cap to be reached: the first and second results each bring a nudge, the third settles the run.
  Scenario(fmt::format(R"({{"turn": [{}]}})", kGlitchTurn));
  const int64_t id = AddTask("task", "go");
  auto r = StartOne(id);
  ASSERT_TRUE(WaitStatus(id, "done"));
  ASSERT_TRUE(WaitIdle(*r));
  EXPECT_EQ(EngineLog("stdin").size(), 3u);  // the turn and two nudges
  auto nudges = Msgs(id, "system");
  ASSERT_EQ(nudges.size(), 2u);
  EXPECT_EQ(nudges[0].Text,
            "[orim-agent] Your last tool call (X) reached the engine with empty or missing arguments \u2014 a "
            "transmission glitch, not a refusal or a permission problem. Re-issue that same call with its full "
            "arguments and continue the task the owner asked for (anything the owner already approved stays "
            "approved).");
  auto steps = StepsOf(id, "retry_nudge");
  ASSERT_EQ(steps.size(), 2u);
  // The payload is parsed and dumped again before comparing, so the check does not depend on the
  // spacing used in the store.
  EXPECT_EQ(json::PyDumps(*json::ParseJSON(steps[0].Payload), false).value_or(""),
            R"({"tool": "X", "nudge": 1, "max": 2})");
  EXPECT_TRUE(Logged(fmt::format("task {}: empty X call ended the turn; nudging it to retry (1/2)", id)));
  EXPECT_EQ(Ends(id), 1);  // settled once, at the third result
}

// The tool error is again a missing parameter, but the turn itself ends in an error result. The
// run then fails with that result's text instead of being nudged, so the engine sees one input
// only.
TEST_F(FlowTest, NoNudgeAfterAnErrorResult) {
  Scenario(R"({"turn": [[{"tool_result": {"is_error": true,
                          "content": "InputValidationError: X failed: required parameter"}},
                         {"result": {"is_error": true, "subtype": "error_during_execution", "result": "boom"}}]]})");
  const int64_t id = AddTask("task", "go");
  auto r = StartOne(id);
  ASSERT_TRUE(WaitStatus(id, "failed"));
  ASSERT_TRUE(WaitIdle(*r));
  EXPECT_EQ(EngineLog("stdin").size(), 1u);
  EXPECT_TRUE(StepsOf(id, "retry_nudge").empty());
  EXPECT_EQ(Task(id).Result.value_or(""), "boom");
}

TEST_F(FlowTest, OutcomesOfRunsThatFail) {
  struct Case {
    std::string name, scenario, result;
  };
  // Each case shows where the failed task's result comes from. Of 12 stderr lines the last ten are
  // kept, hence 3 to 12; with no stderr the exit code is used; an empty result text falls back to
  // the subtype. The last case writes 16777217 bytes, one more than 16 * 1024 * 1024, and then
  // sleeps, so the engine is still running when the line is refused.
  const Case cases[] = {
      {"stderr tail", R"({"start": [{"stderr_lines": 12}, {"exit": 1}]})",
       "err line 3\nerr line 4\nerr line 5\nerr line 6\nerr line 7\nerr line 8\nerr line 9\nerr line 10\n"
       "err line 11\nerr line 12"},
      {"bare exit", R"({"start": [{"exit": 1}]})", "exit 1"},
      {"empty failed result", R"({"turn": [[{"result": {"subtype": "error_during_execution", "is_error": true,
                                                         "result": ""}}]], "exit": 1})",
       "error_during_execution"},
      {"overflow", R"({"turn": [[{"line_bytes": 16777217}, {"sleep": 30}]]})",
       "the agent engine wrote an output line over 16 MB; the run was ended"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Scenario(c.scenario);
    // Every case gets its own task, so the count of ends below starts from zero each time.
    const int64_t id = AddTask("task", "go");
    auto r = StartOne(id);
    ASSERT_TRUE(WaitStatus(id, "failed"));
    ASSERT_TRUE(WaitIdle(*r));
    EXPECT_EQ(Task(id).Result.value_or(""), c.result);
    EXPECT_EQ(Ends(id), 1);
  }
}

// After its input closes the engine waits for a file named "go", which keeps the process alive
// past the result. This separates the two moments: the chat is done at the result, and the later
// exit must change neither status nor result, nor report a second end.
TEST_F(FlowTest, AChatSettlesWhileTheEngineStillRuns) {
  Scenario(R"({"turn": [[{"text": "hi"}, {"result": {"result": "answered"}}]],
               "eof": [{"wait_file": "go"}]})");
  const int64_t id = AddTask("chat", "hello");
  auto r = StartOne(id);
  ASSERT_TRUE(WaitStatus(id, "done"));
  EXPECT_TRUE(r->Live(id));
  EXPECT_TRUE(WaitFor([&] { return Ends(id) == 1; }));  // told just after the status is written
  // Creating the file releases the engine; it has to land in the task's own directory under
  // TasksRoot.
  std::ofstream(cfg_.TasksRoot + std::to_string(id) + "/go") << "";
  ASSERT_TRUE(WaitIdle(*r));
  EXPECT_EQ(Task(id).Status, "done");
  EXPECT_EQ(Task(id).Result.value_or(""), "answered");
  EXPECT_EQ(Ends(id), 1);
}

TEST_F(FlowTest, DeliveryToLiveIdleAndEndedRuns) {
  // A background shell keeps the chat's input open after its result.
  Scenario(R"({"turn": [[{"background": 1}, {"result": {"result": "first"}}],
                        [{"text": "second"}, {"result": {"result": "second"}}]]})");
  const int64_t id = AddTask("chat", "hello");
  auto r = StartOne(id);
  // Waiting for AfterResult makes sure the first turn is over, so the message sent below opens a
  // second turn.
  ASSERT_TRUE(WaitFor([&] {
    auto info = r->RunOf(id);
    return info && info->AfterResult;
  }));
  ASSERT_TRUE(r->StdinOpen(id));
  (void)RunnerAccess::takeWake(*r);
  ASSERT_TRUE(r->Send(ctx_, id, "more"));
  // A live run takes the message straight through its open input, so it is stored as not pending
  // and the scheduling loop is not woken.
  EXPECT_FALSE(RunnerAccess::takeWake(*r));
  auto user = Msgs(id, "user");
  ASSERT_EQ(user.size(), 2u);
  EXPECT_EQ(user[1].Pending, 0);
  ASSERT_TRUE(WaitFor([&] { return EngineLog("stdin").size() == 2; }));
  ASSERT_TRUE(r->Stop(ctx_, id));
  ASSERT_TRUE(WaitIdle(*r));

  // An ended task: pending, queued, the loop woken.
  const int64_t done = AddTask("task", "x");
  // Taking the prompt's pending mark first means that a pending message seen later can only be the
  // one sent below.
  ASSERT_TRUE(st_->TakePending(ctx_, done));
  ASSERT_TRUE(st_->UpdateTask(ctx_, done, {{"status", store::Arg("done")}}));
  (void)RunnerAccess::takeWake(*r);
  ASSERT_TRUE(r->Send(ctx_, done, "again"));
  EXPECT_TRUE(RunnerAccess::takeWake(*r));
  EXPECT_EQ(Task(done).Status, "queued");
  EXPECT_EQ(Msgs(done, "user").back().Pending, 1);

  // A paused agent's task: pending only, until the agent resumes.
  auto agent = st_->AddAgent(ctx_, store::NewAgent{.Slug = "helper", .Name = "Helper", .Status = "paused"});
  ASSERT_TRUE(agent);
  const int64_t held = AddTask("task", "x", false, agent->ID);
  ASSERT_TRUE(st_->TakePending(ctx_, held));
  ASSERT_TRUE(st_->UpdateTask(ctx_, held, {{"status", store::Arg("done")}}));
  // Sending succeeds although nothing can run yet: the message is stored as pending and the task
  // keeps its old status, done.
  ASSERT_TRUE(r->Send(ctx_, held, "for later"));
  EXPECT_EQ(Task(held).Status, "done");
  EXPECT_EQ(Msgs(held, "user").back().Pending, 1);
  ASSERT_TRUE(st_->UpdateAgent(ctx_, agent->ID, {{"status", store::Arg("active")}}));
  // Resuming finds the pending message left on the done task and queues it, so nothing sent during
  // the pause is lost.
  ASSERT_TRUE(r->ResumeAgent(ctx_, agent->ID));
  EXPECT_EQ(Task(held).Status, "queued");
}

// The engine ignores signals and its grandchild holds both output streams for 60 seconds, so a
// polite interrupt cannot end the run. Stop has to wait out the grace period and then end the
// grandchild along with the engine.
TEST_F(FlowTest, StopEndsAnEngineThatIgnoresInterrupts) {
  Scenario(R"({"start": [{"ignore_signals": true}, {"pidfile": "engine.pid"},
                         {"grandchild": {"hold": "both", "seconds": 60, "pidfile": "child.pid"}}],
               "turn": [[{"sleep": 60}]]})");
  const int64_t id = AddTask("task", "go");
  auto r = StartOne(id);
  const int pid = ReadPid(id, "engine.pid");
  const int child = ReadPid(id, "child.pid");
  ASSERT_TRUE(WaitStatus(id, "running"));
  // The two kinds fare differently when a task is stopped: the open question is closed, while the
  // decision stays open for the owner.
  auto q = *st_->AddQuestion(ctx_, id, "question", "open one", nullptr, nullptr);
  auto d = *st_->AddQuestion(ctx_, id, "decision", "keep me", nullptr, nullptr);
  // This message is still waiting when the stop comes; the stop must drop it, or the cancelled
  // task would still have input to run.
  ASSERT_TRUE(st_->AddMessage(ctx_, [&] {
    store::NewMessage m;
    m.TaskID = id;
    m.Role = "user";
    m.Text = "later";
    m.Pending = true;
    return m;
  }()));
  const auto t0 = base::Clock::now();
  ASSERT_TRUE(r->Stop(ctx_, id));
  const double took = std::chrono::duration<double>(base::Clock::now() - t0).count();
  // A lower bound proves that the grace period was really given before the kill; the 0.2 seconds
  // allow for timer slack.
  EXPECT_GE(took, cfg_.StopGrace - 0.2);
  EXPECT_TRUE(WaitGone(pid, std::chrono::seconds(5)));
  EXPECT_TRUE(WaitGone(child, std::chrono::seconds(5)));
  EXPECT_EQ(Task(id).Status, "cancelled");
  EXPECT_FALSE(*st_->HasPending(ctx_, id));
  EXPECT_EQ((*st_->Question(ctx_, q.ID))->Status, "closed");
  EXPECT_EQ((*st_->Question(ctx_, d.ID))->Status, "open");
  ASSERT_TRUE(WaitIdle(*r));
  EXPECT_EQ(Ends(id), 1);
  // Stopping a task that has already ended succeeds and changes nothing: the status stays
  // cancelled and no second end is reported.
  ASSERT_TRUE(r->Stop(ctx_, id));
  EXPECT_EQ(Task(id).Status, "cancelled");
  EXPECT_EQ(Ends(id), 1);
}

TEST_F(FlowTest, AMessageSentWhileStoppingRunsOnceTheStopIsDone) {
  Scenario(R"({"start": [{"ignore_signals": true}], "turn": [[{"sleep": 60}]]})");
  const int64_t id = AddTask("task", "go");
  auto r = StartOne(id);
  // An input line in the log shows that the engine has started and received the prompt, so the
  // stop meets a running turn.
  ASSERT_TRUE(WaitFor([&] { return !EngineLog("stdin").empty(); }));
  // The engine ignores the interrupt: the stop waits StopGrace for it.
  std::thread stop([&] { EXPECT_TRUE(r->Stop(ctx_, id)); });
  ASSERT_TRUE(WaitStatus(id, "cancelled"));
  // The status turns to cancelled before the process is gone. The test needs this window, because
  // a message sent after the run had ended would be queued at once.
  ASSERT_TRUE(r->Live(id));
  // Whatever woke the loop before is taken first, so that a wake seen at
  // the end can only come from the requeue, however soon the stop ends.
  (void)RunnerAccess::takeWake(*r);
  ASSERT_TRUE(r->Send(ctx_, id, "parked"));
  // The message may not revive the task while its old run is still live; it stays pending, and the
  // end of that run puts the task back in the queue.
  EXPECT_EQ(Task(id).Status, "cancelled");
  stop.join();
  ASSERT_TRUE(WaitIdle(*r));
  EXPECT_EQ(Task(id).Status, "queued");
  EXPECT_TRUE(*st_->HasPending(ctx_, id));
  EXPECT_TRUE(RunnerAccess::takeWake(*r));
}

TEST_F(FlowTest, ATaskWithoutInputFailsSayingSo) {
  const int64_t id = AddTask("task", "go");
  // With the prompt already taken, the run has nothing to feed the engine. The task is failed by
  // the time StartOne returns, so no wait is needed.
  ASSERT_TRUE(st_->TakePending(ctx_, id));
  auto r = StartOne(id);
  EXPECT_EQ(Task(id).Status, "failed");
  EXPECT_EQ(Task(id).Result.value_or(""), kNoInputResult);
  EXPECT_EQ(Ends(id), 1);
}

// Three Apply calls are compared: with both flags true the loop is woken and the run stays live;
// with false and true the run is ended and the task waits with a note; with true and false the
// waiting task is queued again.
TEST_F(FlowTest, KillSwitchPausesAndResumes) {
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"owner.name", "Sara"}}));
  Scenario(R"({"turn": [[{"init": "sess-9"}, {"sleep": 60}]]})");
  const int64_t id = AddTask("chat", "hello");
  auto r = StartOne(id);
  // The stored session id shows that the engine is inside its turn, so the pause interrupts real
  // work.
  ASSERT_TRUE(WaitFor([&] { return Task(id).SessionID.value_or("") == "sess-9"; }));
  (void)RunnerAccess::takeWake(*r);
  ASSERT_TRUE(r->Apply(ctx_, true, true));
  EXPECT_TRUE(RunnerAccess::takeWake(*r));
  EXPECT_TRUE(r->Live(id));
  ASSERT_TRUE(r->Apply(ctx_, false, true));
  ASSERT_TRUE(WaitIdle(*r));
  EXPECT_EQ(Task(id).Status, "waiting");
  auto notes = Msgs(id, "system");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].Text,
            "[orim-agent] Sara paused Orim AI (kill switch) while you were working. Continue the task from where "
            "you left off.");
  // The note is pending, so it becomes the input of the next run, yet the task stays at waiting
  // until the switch is turned back on.
  EXPECT_EQ(notes[0].Pending, 1);
  ASSERT_TRUE(r->Apply(ctx_, true, false));
  EXPECT_EQ(Task(id).Status, "queued");
  // The next run opens with the note.
  Scenario(R"({"turn": [[{"result": {"result": "back"}}]]})");
  // The queued task is started by hand here, after the script was replaced, so the second run
  // plays the short turn that ends in "back".
  ASSERT_TRUE(RunnerAccess::schedule(*r, ctx_));
  ASSERT_TRUE(WaitStatus(id, "done"));
  ASSERT_TRUE(WaitIdle(*r));
  auto in = EngineLog("stdin");
  ASSERT_FALSE(in.empty());
  EXPECT_NE(std::string(in.back().Str()).find("paused Orim AI (kill switch)"), std::string::npos);
}

TEST_F(FlowTest, RecoveryRequeuesWhatAnEarlierServerLeft) {
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"owner.name", "Sara"}}));
  // Statuses are written straight to the store with no run behind them, which is the state a
  // server leaves when it dies. An empty session leaves the session id untouched.
  auto set = [&](int64_t id, const std::string& status, const std::string& session = "") {
    store::Changes ch{{"status", store::Arg(status)}};
    if (!session.empty()) ch["session_id"] = store::Arg(session);
    ASSERT_TRUE(st_->UpdateTask(ctx_, id, ch));
  };
  // Messages added here are not marked pending, so whatever is pending after recovery was marked
  // by Recover.
  auto add = [&](int64_t id, const std::string& role, const std::string& text, json::Value ev = json::Value()) {
    store::NewMessage m;
    m.TaskID = id;
    m.Role = role;
    m.Text = text;
    m.Event = std::move(ev);
    return st_->AddMessage(ctx_, m)->ID;
  };
  // With a session: one pending restart note.
  const int64_t resumed = AddTask("task", "go");
  ASSERT_TRUE(st_->TakePending(ctx_, resumed));
  set(resumed, "running", "sess-1");
  // Without: the user messages again, not a chat's prompt, after the last clear.
  const int64_t chat = AddTask("chat", "the chat prompt");
  ASSERT_TRUE(st_->TakePending(ctx_, chat));
  add(chat, "user", "before clear");
  // The clear divides the history: "before clear" must not come back, and of what follows only the
  // user's message does, not the assistant's reply.
  add(chat, "system", "cleared", json::Obj{{"action", "clear"}});
  const int64_t after = add(chat, "user", "after clear");
  add(chat, "assistant", "reply");
  set(chat, "waiting");
  const int64_t handoff = AddTask("chat", "other prompt");
  ASSERT_TRUE(st_->TakePending(ctx_, handoff));
  add(handoff, "user", "old");
  // A clear whose reason is a hand-off is itself replayed, since its text is input for the next
  // run; user messages after it follow in order, and "old" before it stays out.
  const int64_t hand = add(handoff, "system", "hand-off", json::Obj{{"action", "clear"}, {"reason", "handoff"}});
  const int64_t later = add(handoff, "user", "newer");
  set(handoff, "running");
  // A held agent's waiting task waits; its running one becomes waiting.
  auto agent = st_->AddAgent(ctx_, store::NewAgent{.Slug = "helper", .Name = "Helper", .Status = "paused"});
  // The prompt is left pending on purpose in both held tasks: even with input ready, recovery must
  // not queue work for a paused agent.
  const int64_t held_wait = AddTask("task", "x", false, agent->ID);
  set(held_wait, "waiting");
  const int64_t held_run = AddTask("task", "y", false, agent->ID);
  set(held_run, "running", "sess-2");

  auto r = NewRunner();
  ASSERT_TRUE(r->Recover(ctx_));
  EXPECT_EQ(Task(resumed).Status, "queued");
  auto pend = [&](int64_t id) {
    std::vector<std::string> out;
    auto all = st_->Messages(ctx_, id);
    for (auto& m : all.value_or(std::vector<store::Message>{})) {
      if (m.Pending) out.push_back(m.Text);
    }
    return out;
  };
  // The session already holds the prompt "go", so the restart note is the only input; replaying
  // the prompt would give the work twice.
  EXPECT_EQ(pend(resumed), std::vector<std::string>{RestartNote("Sara")});
  EXPECT_EQ(Task(chat).Status, "queued");
  EXPECT_EQ(pend(chat), std::vector<std::string>{"after clear"});
  (void)after;
  EXPECT_EQ(pend(handoff), (std::vector<std::string>{"hand-off", "newer"}));
  (void)hand;
  (void)later;
  EXPECT_EQ(Task(held_wait).Status, "waiting");
  EXPECT_EQ(Task(held_run).Status, "waiting");
}

TEST_F(FlowTest, ReconcileRequeuesOrphansOnly) {
  const int64_t orphan = AddTask("task", "go");
  ASSERT_TRUE(st_->UpdateTask(ctx_, orphan, {{"status", store::Arg("running")}}));
  const int64_t ending = AddTask("task", "go");
  ASSERT_TRUE(st_->UpdateTask(ctx_, ending, {{"status", store::Arg("running")}}));
  auto r = NewRunner();
  {
    std::lock_guard lock(RunnerAccess::mu(*r));
    // An entry in this map marks a run whose ending is still being handled. The row says running
    // although no process is registered, and the sweep must leave it alone or the task would run
    // again.
    RunnerAccess::finishing(*r)[ending] = true;
  }
  auto ids = r->Reconcile(ctx_);
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, std::vector<int64_t>{orphan});
  EXPECT_TRUE(Logged(fmt::format("task {}: 'running' in the database but no run is live; requeueing it", orphan)));
  EXPECT_EQ(Task(orphan).Status, "queued");
  EXPECT_EQ(Task(ending).Status, "running");
  {
    std::lock_guard lock(RunnerAccess::mu(*r));
    RunnerAccess::finishing(*r).clear();
  }
  // From here the second task is no longer marked as finishing and would count as an orphan, so
  // the two empty answers below are due only to safe mode and to closing.
  auto safe = NewRunner();
  safe->Cfg.SafeMode = true;
  EXPECT_TRUE(safe->Reconcile(ctx_)->empty());
  RunnerAccess::setClosing(*r);
  EXPECT_TRUE(r->Reconcile(ctx_)->empty());
  EXPECT_EQ(Task(ending).Status, "running");
}

TEST_F(FlowTest, TheSettleLoopClosesIdleRunsAndReapsLingeringOnes) {
  // The limits are short and set before StartOne makes the run. In order: the result arrives, the
  // background shell holds the input for BGWait, stdin closes, ExitGrace passes, and then the
  // process group is ended.
  cfg_.IdleClose = 0.2;
  cfg_.ExitGrace = 1;
  cfg_.StopGrace = 0.5;
  cfg_.BGWait = 0.6;
  // A background shell holds the input for BGWait; after it closes, the
  // engine lingers, ignoring SIGTERM, and is reaped.
  Scenario(R"({"start": [{"ignore_signals": true}, {"pidfile": "engine.pid"}],
               "turn": [[{"background": 1}, {"result": {"result": "ok"}}]],
               "eof": [{"sleep": 60}]})");
  const int64_t id = AddTask("task", "go");
  auto r = StartOne(id);
  const int pid = ReadPid(id, "engine.pid");
  // The eof entry shows that the engine saw its input close, so the reaping that follows concerns
  // an engine that lingers, not one still waiting for input.
  ASSERT_TRUE(WaitFor([&] { return !EngineLog("eof").empty(); }));
  ASSERT_TRUE(WaitIdle(*r));
  EXPECT_TRUE(WaitGone(pid, std::chrono::seconds(5)));
  auto reaped = StepsOf(id, "reaped");
  ASSERT_EQ(reaped.size(), 1u);
  EXPECT_EQ(json::PyDumps(*json::ParseJSON(reaped[0].Payload), false).value_or(""),
            R"({"after": 1.0, "background": 1})");
  // The quiet time is at least the 0.6 seconds of BGWait and is logged in whole seconds, hence
  // "1s"; the 1.0 in the step above is ExitGrace.
  EXPECT_TRUE(Logged(fmt::format(
      "task {}: quiet 1s after a result with 0 turn(s) unanswered and 1 background shell(s); closing stdin", id)));
  EXPECT_TRUE(
      Logged(fmt::format("task {}: the agent engine is still running 1s after its final result; ending its process "
                         "group",
                         id)));
}

// The engine exits by itself, but its grandchild keeps stdout open for 60 seconds, so the end of
// the output never comes. The runner must end the group to finish, and the task stays done because
// its result had already arrived.
TEST_F(FlowTest, OutputHeldAfterTheExitIsKilledOnce) {
  cfg_.IdleClose = 0.2;
  cfg_.StopGrace = 0.5;
  Scenario(R"({"turn": [[{"grandchild": {"hold": "stdout", "seconds": 60, "pidfile": "child.pid"}},
                         {"result": {"result": "ok"}}]]})");
  const int64_t id = AddTask("task", "go");
  auto r = StartOne(id);
  const int child = ReadPid(id, "child.pid");
  ASSERT_TRUE(WaitIdle(*r));
  EXPECT_TRUE(WaitGone(child, std::chrono::seconds(5)));
  EXPECT_EQ(Task(id).Status, "done");
  int kills = 0;
  for (const auto& l : Logs()) {
    // The comparison binds before the addition, so each matching line adds one; a loop that
    // repeated the kill on later passes would give more than one.
    kills += l == fmt::format("task {}: the agent engine exited but its output is still held open; ending its "
                              "process group",
                              id);
  }
  EXPECT_EQ(kills, 1);
}

}  // namespace
}  // namespace orim::runner
