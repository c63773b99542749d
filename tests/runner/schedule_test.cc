// One scheduling pass over the queued tasks: the cap, chats, the night
// window, held agents, holds, pauses, limits, the kill switch, the block
// reason and runs whose end is still being recorded. And the loop: an end
// wakes it and the next task starts.
#include <date/date.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/waitfor.h"
#include "runner/runner_fixture.h"

namespace orim::runner {
namespace {

using testing::RunnerPtr;
using testing::RunnerTest;

// At(3, 30) is 2026-01-10 03:30:00 UTC: sys_days gives midnight of the fixed date, and the hours
// and minutes are added to it.
Time At(int hour, int minute = 0) {
  using namespace date;
  return sys_days{2026_y / January / 10} + std::chrono::hours(hour) + std::chrono::minutes(minute);
}

class ScheduleTest : public RunnerTest {
 public:
  // A failed ASSERT_TRUE leaves only this helper, not the test that called it; the failure is
  // still recorded.
  void Set(std::string_view key, json::Value v) {
    auto r = reg_->Update(ctx_, json::Obj{{std::string(key), std::move(v)}});
    ASSERT_TRUE(r) << r.error().What();
  }
  // Ends every run and takes every task out of the queue.
  void Reset(Runner& r) {
    // The shutdown gets 20 scaled seconds, so a run that will not end cannot hang the test. It
    // comes before the rows are rewritten, so that a run closing down does not put its own status
    // over the cancelled one.
    auto [ctx, cancel] = ctx_.WithTimeout(fakes::Scaled(std::chrono::seconds(20)));
    r.Shutdown(ctx);
    cancel();
    store::TaskFilter f;
    f.Status = "queued,running";
    f.Limit = -1;
    auto ts = st_->Tasks(ctx_, f);
    ASSERT_TRUE(ts);
    for (const auto& t : *ts) ASSERT_TRUE(st_->UpdateTask(ctx_, t.ID, {{"status", store::Arg("cancelled")}}));
    // The store and the settings outlive a case, while the runner does not. Without these two
    // lines a case that set max_tasks to 1 or killed to true would change what the next case
    // starts.
    Set("max_tasks", 3);
    Set("killed", false);
  }
};

// Each case gets a new runner, arranges tasks and runner state, runs one pass and compares the
// labels of the live tasks with the expected set.
TEST_F(ScheduleTest, OnePassStartsWhatMayStart) {
  auto agent = st_->AddAgent(ctx_, store::NewAgent{.Slug = "helper", .Name = "Helper", .Status = "paused"});
  ASSERT_TRUE(agent) << agent.error().What();
  const int64_t paused_agent = agent->ID;

  struct World {
    ScheduleTest* t;
    Runner* r;
    std::map<std::string, int64_t> ids;
    int64_t Add(const std::string& label, const std::string& kind = "task", bool batch = false,
                std::optional<int64_t> agent = std::nullopt) {
      // The label is both the message text and the key of the id. It has to be unique within a
      // case: a repeated label would overwrite the first id, and that task would go unchecked.
      return ids[label] = t->AddTask(kind, label, batch, agent);
    }
  };
  struct Case {
    const char* name;
    Time now;
    std::function<void(World&)> arrange;
    std::set<std::string> started;
  } cases[] = {
      {"cap 2: the two oldest and the chat", At(12),
       [](World& w) {
         // Tasks a and b fill the two places and c waits. The chat starts on top of them, so three
         // runs are live under a cap of 2.
         w.t->Set("max_tasks", 2);
         w.Add("a");
         w.Add("b");
         w.Add("c");
         w.Add("chat", "chat");
       },
       {"a", "b", "chat"}},
      {"chats are not capped", At(12),
       [](World& w) {
         w.t->Set("max_tasks", 1);
         w.Add("a");
         w.Add("b");
         w.Add("x", "chat");
         w.Add("y", "chat");
       },
       {"a", "x", "y"}},
      {"a sessionless batch task waits for the night", At(12),
       [](World& w) {
         // Noon is outside the night window, so this task waits. The two cases that follow start
         // the same kind of task at 03:30 and keep it back at 08:00 sharp: the end of the window
         // does not belong to it.
         w.Add("batch", "task", true);
         int64_t id = w.Add("resuming", "task", true);
         // A stored session id lifts the wait, so this batch task starts at noon. So does the chat
         // below, although it carries the batch flag.
         ASSERT_TRUE(w.t->st_->UpdateTask(w.t->ctx_, id, {{"session_id", store::Arg("s-1")}}));
         w.Add("plain");
         w.Add("chat", "chat", true);
       },
       {"resuming", "plain", "chat"}},
      {"inside the night window it starts", At(3, 30), [](World& w) { w.Add("batch", "task", true); }, {"batch"}},
      {"the window's end is outside", At(8), [](World& w) { w.Add("batch", "task", true); }, {}},
      {"held agents' tasks wait", At(12),
       [paused_agent](World& w) {
         // The agent was added as paused before the table was built. Its chat waits as well,
         // although chats are free of the cap.
         w.Add("held", "task", false, paused_agent);
         w.Add("held chat", "chat", false, paused_agent);
         w.Add("free");
       },
       {"free"}},
      {"a hold keeps its task back until it lapses", At(12),
       [](World& w) {
         int64_t a = w.Add("on hold");
         int64_t b = w.Add("lapsed hold");
         std::lock_guard lock(RunnerAccess::mu(*w.r));
         // The pass runs at 12:00. A hold until 13:00 still stands, while the one until 11:00 on
         // the next line has lapsed and no longer keeps its task back, even though its entry is
         // still in the map.
         RunnerAccess::holds(*w.r)[a] = taskHold{At(13), 1};
         RunnerAccess::holds(*w.r)[b] = taskHold{At(11), 1};
       },
       {"lapsed hold"}},
      {"paused until later: nothing starts", At(12),
       [](World& w) {
         // The pause is given as seconds since the epoch in a double, hence the conversion from
         // the clock's time point.
         w.r->SetPausedUntil(std::chrono::duration<double>(At(13).time_since_epoch()).count());
         w.Add("a");
         w.Add("chat", "chat");
       },
       {}},
      {"a pause that has passed", At(12),
       [](World& w) {
         w.r->SetPausedUntil(std::chrono::duration<double>(At(11).time_since_epoch()).count());
         w.Add("a");
       },
       {"a"}},
      {"a usage limit pauses everything", At(12),
       [](World& w) {
         std::lock_guard lock(RunnerAccess::mu(*w.r));
         // No single task is put on hold here: this kind of limit is enough to stop the whole
         // pass. The outage case below sets another kind, under which the pass goes on and only
         // the task with a hold waits.
         RunnerAccess::limit(*w.r) = testing::LimitOf("five_hour");
         w.Add("a");
       },
       {}},
      {"an outage limit only holds single tasks", At(12),
       [](World& w) {
         int64_t held = w.Add("held");
         w.Add("free");
         std::lock_guard lock(RunnerAccess::mu(*w.r));
         RunnerAccess::limit(*w.r) = testing::LimitOf("unreachable");
         RunnerAccess::holds(*w.r)[held] = taskHold{At(13), 1};
       },
       {"free"}},
      {"held starts (an update about to swap): queued work waits", At(12),
       [](World& w) {
         w.r->HoldStarts(true);
         w.Add("a");
         w.Add("chat", "chat");
       },
       {}},
      {"released starts", At(12),
       [](World& w) {
         w.r->HoldStarts(true);
         w.r->HoldStarts(false);
         w.Add("a");
       },
       {"a"}},
      {"the kill switch", At(12),
       [](World& w) {
         w.t->Set("killed", true);
         w.Add("a");
         w.Add("chat", "chat");
       },
       {}},
      {"a block reason", At(12),
       [](World& w) {
         // A reason returned by this hook stops the pass from starting anything.
         w.r->AccountNote = [](const base::Context&) { return std::string("fix the account"); };
         w.Add("a");
       },
       {}},
      {"an end still being recorded", At(12),
       [](World& w) {
         int64_t a = w.Add("finishing");
         w.Add("b");
         std::lock_guard lock(RunnerAccess::mu(*w.r));
         // The task is queued in the store, but the entry says that its previous end is not
         // written yet. Starting it now would let two runs of one task overlap; b is not affected.
         RunnerAccess::finishing(*w.r)[a] = true;
       },
       {"b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = NewRunner();
    // The clock is set and handed over before the pass, so the night window, holds and pauses are
    // judged by the case's time and not by the machine's.
    clocks_.SetWall(c.now);
    r->Clocks = &clocks_;
    World w{this, r.get(), {}};
    c.arrange(w);
    auto pass = RunnerAccess::schedule(*r, ctx_);
    ASSERT_TRUE(pass) << pass.error().What();
    std::set<std::string> started;
    for (const auto& [label, id] : w.ids) {
      if (r->Live(id)) started.insert(label);
    }
    // The sets must be equal, so a task that started but should have waited fails the case too.
    // The order of the starts is not checked.
    EXPECT_EQ(started, c.started);
    Reset(*r);
  }
}

// Only a JSON integer counts as a cap. Text, null and a boolean give 0, which leaves no place for
// a background task; 2.0 gives 0 as well, although it equals 2.
TEST_F(ScheduleTest, MaxTasksThatIsNoNumberStartsNoBackgroundTask) {
  EXPECT_EQ(maxTasksCap(json::Value(2)), 2);
  EXPECT_EQ(maxTasksCap(json::Value("2")), 0);
  EXPECT_EQ(maxTasksCap(json::Value()), 0);
  EXPECT_EQ(maxTasksCap(*json::ParseJSON("2.0")), 0);
  EXPECT_EQ(maxTasksCap(json::Value(true)), 0);
}

TEST_F(ScheduleTest, TheBlockReasonIsLoggedOncePerChange) {
  auto r = NewRunner();
  std::string note = "first";
  r->AccountNote = [&note](const base::Context&) { return note; };
  auto count = [&](const std::string& line) {
    int n = 0;
    for (const auto& l : Logs()) n += l == line;
    return n;
  };
  ASSERT_TRUE(RunnerAccess::schedule(*r, ctx_));
  // The second pass meets the same reason and must add no line, so the count below stays at 1.
  ASSERT_TRUE(RunnerAccess::schedule(*r, ctx_));
  EXPECT_EQ(count("not starting tasks: first"), 1);
  EXPECT_EQ(r->Blocked(), "first");
  note = "second";
  ASSERT_TRUE(RunnerAccess::schedule(*r, ctx_));
  EXPECT_EQ(count("not starting tasks: second"), 1);
  note = "";
  // Lifting the reason clears Blocked() but logs nothing, which is why the total remains at two
  // lines.
  ASSERT_TRUE(RunnerAccess::schedule(*r, ctx_));
  EXPECT_EQ(r->Blocked(), "");
  EXPECT_EQ(Logs().size(), 2u);
  // No engine found: the installer text, or the engine note when one is set.
  r->Cfg.ClaudeBin = "/no/such/claude";
  // The path is replaced in the configuration and in the setting, so that neither of them leads to
  // a real engine.
  auto up = reg_->Update(ctx_, json::Obj{{"claude.bin", "/no/such/claude"}});
  ASSERT_TRUE(up) << up.error().What();
  EXPECT_EQ(*r->BlockedReason(ctx_), "The agent engine is not installed: run the Orim AI installer again.");
  r->EngineNote = [] { return std::string("install it from the app"); };
  EXPECT_EQ(*r->BlockedReason(ctx_), "install it from the app");
}

TEST_F(ScheduleTest, NotSignedInBlocksStarts) {
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"kelmo.refresh_token", ""}}));
  auto r = NewRunner();
  EXPECT_EQ(*r->BlockedReason(ctx_), "Sign in with your Orim account to start tasks (Settings \u203a Orim account).");
}

TEST_F(ScheduleTest, AnEndWakesTheLoopAndTheNextTaskStarts) {
  // Each engine answers its turn once its task folder holds "release".
  Scenario(R"({"turn": [[{"wait_file": "release"}, {"result": {}}]]})");
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"max_tasks", 2}}));
  const int64_t a = AddTask("task", "a");
  const int64_t b = AddTask("task", "b");
  const int64_t c = AddTask("task", "c");
  const int64_t chat = AddTask("chat", "chat");
  // The runner is made after the four tasks are queued, so its first pass can weigh them together:
  // a and b take the two places, the chat starts beside them and c is left.
  auto r = NewRunner();
  auto [ctx, cancel] = ctx_.WithCancel();
  std::thread loop([&, ctx = ctx] { r->Run(ctx); });
  ASSERT_TRUE(WaitStatus(a, "running"));
  ASSERT_TRUE(WaitStatus(b, "running"));
  ASSERT_TRUE(WaitStatus(chat, "running"));
  EXPECT_EQ(Task(c).Status, "queued");
  // Only a's folder gets the file, so only a can end. The test does not call Kick: the end itself
  // has to wake the loop for c to start.
  std::ofstream(cfg_.TasksRoot + std::to_string(a) + "/release") << "go";
  EXPECT_TRUE(WaitStatus(a, "done"));
  EXPECT_TRUE(WaitStatus(c, "running"));
  // With b still running, the place that c took can only be the one a left.
  EXPECT_EQ(Task(b).Status, "running");
  for (int64_t id : {b, c, chat}) std::ofstream(cfg_.TasksRoot + std::to_string(id) + "/release") << "go";
  EXPECT_TRUE(WaitStatus(c, "done"));
  EXPECT_TRUE(WaitIdle(*r));
  // The loop has to be told to end before it is joined, or join would wait for a Run that goes on.
  cancel();
  r->Shutdown(ctx_);
  loop.join();
  EXPECT_EQ(Ends(a), 1);
}

}  // namespace
}  // namespace orim::runner

namespace orim::runner {
namespace {

TEST_F(ScheduleTest, AHeldAgentsTaskStartsOnceTheAgentIsActiveAndTheLoopWoken) {
  auto agent = st_->AddAgent(ctx_, store::NewAgent{.Slug = "helper", .Name = "Helper", .Status = "paused"});
  ASSERT_TRUE(agent);
  const int64_t id = AddTask("task", "later", false, agent->ID);
  auto r = NewRunner();
  auto [ctx, cancel] = ctx_.WithCancel();
  std::thread loop([&r, ctx = ctx] { r->Run(ctx); });
  // A pass has run once the other task started.
  const int64_t other = AddTask();
  // The task was written to the store behind the runner's back, so the loop is woken by hand to
  // look at the queue.
  r->Kick();
  ASSERT_TRUE(WaitStatus(other, "running"));
  EXPECT_EQ(Task(id).Status, "queued");
  ASSERT_TRUE(st_->UpdateAgent(ctx_, agent->ID, {{"status", store::Arg("active")}}));
  // The agent was changed in the store directly, so a wake-up is needed again before a pass can
  // see that it is active.
  r->Kick();
  EXPECT_TRUE(WaitStatus(id, "running"));
  cancel();
  loop.join();
}

}  // namespace
}  // namespace orim::runner
