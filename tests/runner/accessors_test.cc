// The runner's small shared operations and accessors: secrets, the task
// folder, the model of a run, a model change, the pause, holds of agents,
// the waiters, the night window, shutdown with live runs, and what every
// end of a run does with the turns queued behind the one under way.
#include <sys/stat.h>

#include <date/date.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/waitfor.h"
#include "runner/runner_fixture.h"

namespace orim::runner {
namespace {

using testing::RunnerTest;

TEST_F(RunnerTest, Secrets) {
  auto r = NewRunner();
  const std::string s = newSecret();
  EXPECT_EQ(s.size(), 43u);
  EXPECT_NE(s, newSecret());
  EXPECT_FALSE(r->TaskForSecret(s));
  auto release = r->AddSecret(s, 7);
  EXPECT_EQ(r->TaskForSecret(s), 7);
  // Registered again for another task: the older release leaves it alone.
  auto release8 = r->AddSecret(s, 8);
  release();
  EXPECT_EQ(r->TaskForSecret(s), 8);
  release8();
  EXPECT_FALSE(r->TaskForSecret(s));
  release8();  // twice: nothing
}

TEST_F(RunnerTest, TaskDir) {
  config::Config c;
  c.TasksRoot = dir_.File("root/tasks") + "///";
  auto made = TaskDir(c, 5);
  ASSERT_TRUE(made) << made.error().What();
  EXPECT_EQ(*made, dir_.File("root/tasks") + "/5");
  struct stat st;
  for (const std::string& folder : {*made, dir_.File("root/tasks"), dir_.File("root")}) {
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << folder;
  }
  // An existing folder comes back as it is, its mode untouched.
  std::filesystem::create_directories(dir_.File("root/tasks/6"));
  ::chmod(dir_.File("root/tasks/6").c_str(), 0755);
  EXPECT_EQ(*TaskDir(c, 6), dir_.File("root/tasks/6"));
  ASSERT_EQ(::stat(dir_.File("root/tasks/6").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  // A file in the way: the error.
  std::ofstream(dir_.File("root/tasks/7")) << "x";
  EXPECT_FALSE(TaskDir(c, 7));
}

TEST_F(RunnerTest, ModelFor) {
  auto r = NewRunner();
  // No main chat yet: the engine's default.
  EXPECT_EQ(*r->ModelFor(ctx_, Task(AddTask("task"))), "");
  const int64_t main_chat = AddTask("chat", "main", false, std::nullopt, "main-model");
  const int64_t empty_chat = AddTask("chat", "second chat");
  auto agent = st_->AddAgent(ctx_, store::NewAgent{.Slug = "helper", .Name = "Helper"});
  ASSERT_TRUE(agent);
  auto lonely = st_->AddAgent(ctx_, store::NewAgent{.Slug = "lonely", .Name = "Lonely"});
  ASSERT_TRUE(lonely);
  const int64_t agent_chat = AddTask("chat", "helper chat", false, agent->ID, "agent-model");
  ASSERT_TRUE(st_->UpdateAgent(ctx_, agent->ID, {{"chat_task_id", store::Arg(agent_chat)}}));
  struct Case {
    const char* name;
    store::Task task;
    std::string want;
  } cases[] = {
      {"a task without a model: the main chat's", Task(AddTask("task")), "main-model"},
      {"a task with its own model", Task(AddTask("task", "x", false, std::nullopt, "own")), "own"},
      {"a chat: its own, even empty", Task(empty_chat), ""},
      {"the main chat itself", Task(main_chat), "main-model"},
      {"a sub-agent's task: its chat's", Task(AddTask("task", "x", false, agent->ID)), "agent-model"},
      {"a sub-agent without a chat", Task(AddTask("task", "x", false, lonely->ID)), ""},
      {"a missing agent", [] {
         store::Task t;
         t.Kind = "task";
         t.AgentID = 999;
         return t;
       }(), ""},
  };
  for (const auto& c : cases) {
    auto m = r->ModelFor(ctx_, c.task);
    ASSERT_TRUE(m) << c.name << ": " << m.error().What();
    EXPECT_EQ(*m, c.want) << c.name;
  }
}

TEST_F(RunnerTest, PausesHoldsAndWaiters) {
  auto r = NewRunner();
  {
    std::lock_guard lock(RunnerAccess::mu(*r));
    RunnerAccess::limit(*r) = testing::LimitOf("weekly");
  }
  r->SetPausedUntil(100);
  EXPECT_EQ(r->PausedUntil(), 100);
  {
    std::lock_guard lock(RunnerAccess::mu(*r));
    EXPECT_TRUE(RunnerAccess::limit(*r).has_value());
  }
  r->SetPausedUntil(0);
  EXPECT_EQ(r->PausedUntil(), 0);
  {
    std::lock_guard lock(RunnerAccess::mu(*r));
    EXPECT_FALSE(RunnerAccess::limit(*r).has_value());
    RunnerAccess::waiters(*r)[12] = waiter{.taskID = 3};
    RunnerAccess::waiters(*r)[9] = waiter{.taskID = 3, .settled = true};
    RunnerAccess::waiters(*r)[15] = waiter{.taskID = 3};
    RunnerAccess::waiters(*r)[4] = waiter{.taskID = 5};
  }
  EXPECT_EQ(r->Blocking(3), 12);
  EXPECT_EQ(r->Blocking(5), 4);
  EXPECT_FALSE(r->Blocking(6));
  auto waiting = r->Waiting();
  std::sort(waiting.begin(), waiting.end());
  EXPECT_EQ(waiting, (std::vector<int64_t>{4, 9, 12, 15}));

  auto paused = st_->AddAgent(ctx_, store::NewAgent{.Slug = "p", .Name = "P", .Status = "paused"});
  auto archived = st_->AddAgent(ctx_, store::NewAgent{.Slug = "a", .Name = "A", .Status = "archived"});
  auto active = st_->AddAgent(ctx_, store::NewAgent{.Slug = "b", .Name = "B"});
  ASSERT_TRUE(paused && archived && active);
  EXPECT_FALSE(*r->Held(ctx_, std::nullopt));
  EXPECT_FALSE(*r->Held(ctx_, 0));
  EXPECT_TRUE(*r->Held(ctx_, paused->ID));
  EXPECT_TRUE(*r->Held(ctx_, archived->ID));
  EXPECT_FALSE(*r->Held(ctx_, active->ID));
  EXPECT_FALSE(*r->Held(ctx_, 4242));
  EXPECT_EQ(r->Owner(ctx_), "the owner");
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"owner.name", "  Ann  "}}));
  EXPECT_EQ(r->Owner(ctx_), "Ann");
  EXPECT_EQ(OwnerName(ctx_, nullptr), "the owner");
  // The engine's search path: the server's, or this system's default.
  EXPECT_EQ(RunnerAccess::childPath(*r), "/usr/bin:/bin");
  r->Getenv = [](const std::string&) { return std::string(); };
  EXPECT_EQ(RunnerAccess::childPath(*r), "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
}

TEST_F(RunnerTest, NightWindow) {
  using namespace date;
  auto at = [](int h, int m) { return sys_days{2026_y / March / 1} + std::chrono::hours(h) + std::chrono::minutes(m); };
  struct Case {
    std::string window;
    std::string zone;
    Time now;
    bool inside;
  } cases[] = {
      {"22:00-06:00", "UTC", at(23, 30), true},  {"22:00-06:00", "UTC", at(5, 59), true},
      {"22:00-06:00", "UTC", at(6, 0), false},   {"22:00-06:00", "UTC", at(21, 59), false},
      {"00:00-08:00", "UTC", at(0, 0), true},    {"00:00-08:00", "UTC", at(8, 0), false},
      {"08:00-08:00", "UTC", at(8, 0), false},   {"", "UTC", at(3, 0), false},
      // 22:30 UTC is 02:00 in Tehran (UTC+3:30).
      {"00:00-08:00", "Asia/Tehran", at(22, 30), true},
      {"00:00-08:00", "No/Such_Zone", at(22, 30), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(InWindow(c.window, c.zone, c.now), c.inside) << c.window << " " << c.zone;
  }
}

TEST_F(RunnerTest, LiveRunAccessorsAndAModelChange) {
  // The engine answers its first turn with a background shell running, so
  // its input stays open.
  Scenario(R"({"turn": [[{"init": "s1"}, {"background": 1}, {"result": {"result": "answered"}}]]})");
  auto agent = st_->AddAgent(ctx_, store::NewAgent{.Slug = "helper", .Name = "Helper"});
  ASSERT_TRUE(agent);
  const int64_t id = AddTask("chat", "hi", false, agent->ID);
  auto r = NewRunner();
  ASSERT_TRUE(RunnerAccess::schedule(*r, ctx_));
  EXPECT_TRUE(r->Live(id));
  EXPECT_EQ(r->LiveIDs(), std::vector<int64_t>{id});
  EXPECT_EQ(r->RunAgent(id), std::make_pair(std::optional<int64_t>(agent->ID), true));
  EXPECT_FALSE(r->RunAgent(id + 1).second);
  EXPECT_FALSE(r->StdinOpen(id + 1));
  auto p = RunnerAccess::proc(*r, id);
  ASSERT_TRUE(p);
  // Wait for the result line.
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(RunnerAccess::mu(*r));
      if (p->results > 0) break;
    }
    (void)sub_->C.RecvFor(ctx_, std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(r->StdinOpen(id));
  // Still working (background shell): a model change leaves it alone.
  r->ModelChanged(id);
  EXPECT_TRUE(r->StdinOpen(id));
  {
    std::lock_guard lock(RunnerAccess::mu(*r));
    p->background = 0;  // the shell ended
  }
  r->ModelChanged(id);
  EXPECT_FALSE(r->StdinOpen(id));
  EXPECT_TRUE(WaitStatus(id, "done"));
  EXPECT_TRUE(WaitIdle(*r));
  EXPECT_EQ(Task(id).Result.value_or(""), "answered");
  EXPECT_EQ(Ends(id), 1);
  r->ModelChanged(id);  // no live run: nothing
}

TEST_F(RunnerTest, ShutdownStopsEveryRun) {
  // One engine ends at the end of its input; the other ignores signals and
  // lingers, so it is killed after the grace time.
  Scenario(R"({"turn": [[{"pidfile": "engine.pid"}]], "eof": [{"ignore_signals": true}, {"sleep": 60}]})");
  cfg_.StopGrace = 0.5;
  const int64_t a = AddTask("task", "a");
  const int64_t b = AddTask("chat", "b");
  auto r = NewRunner();
  auto [ctx, cancel] = ctx_.WithCancel();
  std::thread loop([&r, ctx = ctx] { r->Run(ctx); });
  ASSERT_TRUE(WaitStatus(a, "running"));
  ASSERT_TRUE(WaitStatus(b, "running"));
  auto [sctx, scancel] = ctx_.WithTimeout(fakes::Scaled(std::chrono::seconds(20)));
  r->Shutdown(sctx);
  scancel();
  EXPECT_TRUE(r->LiveIDs().empty());
  EXPECT_TRUE(RunnerAccess::isClosing(*r));
  loop.join();  // Run returns at its next pass
  // Stopped runs leave the status to the stop.
  EXPECT_EQ(Task(a).Status, "running");
  EXPECT_EQ(Ends(a), 0);
  cancel();
  // Closing: nothing starts any more.
  const int64_t c = AddTask();
  ASSERT_TRUE(RunnerAccess::schedule(*r, ctx_));
  EXPECT_FALSE(r->Live(c));
}

// Messages written to a run behind the turn under way never reached the
// engine's session: a server stop puts them back to pending, so the run
// after the restart gets them; the turn under way is the session's own.
TEST_F(RunnerTest, ShutdownHandsBackTheTurnsTheEngineHadNotTakenUp) {
  struct Case {
    const char* what;
    const char* turns;  // the engine's turns; the last one stays at work
    std::vector<std::string> sent;
    std::vector<std::pair<std::string, std::string>> pending;
  } cases[] = {
      {"two messages behind the first turn", R"([[{"init": "s"}, {"pidfile": "engine.pid"}, {"sleep": 60}]])",
       {"second", "third"}, {{"user", "second"}, {"user", "third"}}},
      {"the second turn under way, the third behind it",
       R"([[{"init": "s"}, {"pidfile": "first.pid"}, {"wait_file": "go"}, {"result": {}}],
           [{"pidfile": "engine.pid"}, {"sleep": 60}]])",
       {"second", "third"}, {{"user", "third"}}},
      {"nothing behind the turn under way", R"([[{"init": "s"}, {"pidfile": "engine.pid"}, {"sleep": 60}]])", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scenario(std::string(R"({"turn": )") + c.turns + "}");
    const int64_t id = AddTask("task", "go");
    auto r = NewRunner();
    auto [ctx, cancel] = ctx_.WithCancel();
    std::thread loop([&r, ctx = ctx] { r->Run(ctx); });
    const std::string dir = cfg_.TasksRoot + std::to_string(id);
    auto wait_file = [&](const std::string& name) {
      return fakes::Poll([&] { return std::filesystem::exists(dir + "/" + name); }, std::chrono::seconds(20));
    };
    if (c.pending.size() < c.sent.size()) {
      // The second message is written while the first turn is under way;
      // the engine answers the first and takes the second up.
      ASSERT_TRUE(wait_file("first.pid"));
      ASSERT_TRUE(r->Send(ctx_, id, c.sent[0]));
      { std::ofstream go(dir + "/go"); }
      ASSERT_TRUE(wait_file("engine.pid"));
      ASSERT_TRUE(r->Send(ctx_, id, c.sent[1]));
    } else {
      ASSERT_TRUE(wait_file("engine.pid"));
      for (const auto& text : c.sent) ASSERT_TRUE(r->Send(ctx_, id, text));
    }
    auto [sctx, scancel] = ctx_.WithTimeout(fakes::Scaled(std::chrono::seconds(20)));
    r->Shutdown(sctx);
    scancel();
    cancel();
    loop.join();
    std::vector<std::pair<std::string, std::string>> pending;
    for (const auto& m : st_->Messages(ctx_, id).value_or(std::vector<store::Message>{})) {
      if (m.Pending) pending.emplace_back(m.Role, m.Text);
    }
    EXPECT_EQ(pending, c.pending);
    r.reset();
  }
}

// A message written behind the turn under way was never taken up by the
// engine. Whatever ends the run, it is not lost: it goes back to pending
// for the next run, unless the owner cancelled the task (the cancel drops
// the work on purpose, also when the server stops before the engine is
// gone); the turn under way is never handed out a second time.
TEST_F(RunnerTest, EveryEndOfARunKeepsTheTurnsTheEngineHadNotTakenUp) {
  enum End { kEngine, kPause, kModelChange, kCancelThenSend, kCancelThenShutdown };
  // The engine at its first turn until the file "end" exists, then `last`.
  auto one = [](const std::string& last, bool init = true, bool deaf = false) {
    return std::string(R"({)") + (deaf ? R"("start": [{"ignore_signals": true}], )" : "") + R"("turn": [[)" +
           (init ? R"({"init": "s"}, )" : "") + R"({"pidfile": "first.pid"}, {"wait_file": "end"})" + last +
           "]]}";
  };
  // The first turn answered once the file "next" exists; the second at
  // work until "end" exists, then `last`.
  auto two = [](const std::string& last) {
    return std::string(R"({"turn": [[{"init": "s"}, {"pidfile": "first.pid"}, {"wait_file": "next"}, {"result": {}}],)") +
           R"([{"pidfile": "second.pid"}, {"wait_file": "end"})" + last + "]]}";
  };
  struct Case {
    const char* what;
    std::string scenario;
    End end;
    std::string status;
    std::vector<std::pair<std::string, std::string>> pending;  // a system note shows as "note"
  } cases[] = {
      {"the engine exits in the middle of the turn", one(R"(, {"exit": 1})"), kEngine, "queued",
       {{"user", "second"}}},
      {"the engine is killed in the middle of the turn", one(R"(, {"kill_self": 9})"), kEngine, "queued",
       {{"user", "second"}}},
      {"an output line over the bound in the middle of the turn",
       one(R"(, {"line_bytes": 16777217}, {"sleep": 30})"), kEngine, "queued", {{"user", "second"}}},
      {"the engine exits in the second turn, the third behind it", two(R"(, {"exit": 1})"), kEngine, "queued",
       {{"user", "third"}}},
      {"a pause of a run with a session", one(""), kPause, "waiting", {{"user", "second"}, {"system", "note"}}},
      {"a pause in the second turn, the third behind it", two(""), kPause, "waiting",
       {{"user", "third"}, {"system", "note"}}},
      // The model change settles the task at the first answer while the
      // engine is still at the second turn, then the engine dies.
      {"a model change settles the run, then the engine exits", two(R"(, {"exit": 1})"), kModelChange, "queued",
       {{"user", "third"}}},
      // Without a session every delivered message goes back already.
      {"a pause of a run without a session", one("", false), kPause, "waiting", {{"user", "go"}, {"user", "second"}}},
      // The cancel drops the queued turn; only what came after it runs.
      {"a cancel, then a new message", one("", true, true), kCancelThenSend, "queued", {{"user", "third"}}},
      {"a cancel, then the server stops before the engine is gone", one("", true, true), kCancelThenShutdown,
       "cancelled", {}},
      // A limited run gets all its delivered messages again. Last: the
      // limit holds every start of this runner.
      {"a limit in the middle of the turn", one(R"(, {"text": "You've hit your usage limit · resets 5pm"}, {"exit": 0})"),
       kEngine, "queued", {{"user", "go"}, {"user", "second"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Scenario(c.scenario);
    const int64_t id = AddTask("task", "go");
    // One scheduling pass and no loop: a requeued task stays queued.
    auto r = StartOne(id);
    const std::string dir = cfg_.TasksRoot + std::to_string(id);
    ASSERT_NE(ReadPid(id, "first.pid"), 0);
    ASSERT_TRUE(r->Send(ctx_, id, "second"));
    if (c.scenario.find("second.pid") != std::string::npos) {
      // The engine answers the first turn and takes the second up.
      { std::ofstream next(dir + "/next"); }
      ASSERT_NE(ReadPid(id, "second.pid"), 0);
      ASSERT_TRUE(r->Send(ctx_, id, "third"));
    }
    std::thread stop;
    switch (c.end) {
      case kEngine: {
        std::ofstream end(dir + "/end");
        break;
      }
      case kPause:
        r->PauseAll();
        break;
      case kModelChange: {
        // The model change acts on a run that has its answer read.
        const auto until = base::Clock::now() + fakes::Scaled(std::chrono::seconds(20));
        while (!r->RunOf(id).value_or(RunInfo{}).AfterResult && base::Clock::now() < until) {
          (void)sub_->C.RecvFor(ctx_, std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(r->RunOf(id).value_or(RunInfo{}).AfterResult);
        r->ModelChanged(id);
        ASSERT_TRUE(WaitStatus(id, "done"));
        std::ofstream end(dir + "/end");
        break;
      }
      case kCancelThenSend:
      case kCancelThenShutdown:
        // The engine ignores the interrupt: the stop waits out its grace.
        stop = std::thread([&r, this, id] { EXPECT_TRUE(r->Stop(ctx_, id)); });
        ASSERT_TRUE(WaitStatus(id, "cancelled"));
        if (c.end == kCancelThenSend) {
          ASSERT_TRUE(r->Send(ctx_, id, "third"));
        } else {
          auto [sctx, scancel] = ctx_.WithTimeout(fakes::Scaled(std::chrono::seconds(20)));
          r->Shutdown(sctx);
          scancel();
        }
        stop.join();
        break;
    }
    ASSERT_TRUE(WaitIdle(*r)) << ::testing::PrintToString(Logs());
    EXPECT_EQ(Task(id).Status, c.status);
    std::vector<std::pair<std::string, std::string>> pending;
    for (const auto& m : st_->Messages(ctx_, id).value_or(std::vector<store::Message>{})) {
      if (m.Pending) pending.emplace_back(m.Role, m.Role == "system" ? "note" : m.Text);
    }
    EXPECT_EQ(pending, c.pending);
    r.reset();
    // Out of the way of the next case's scheduling pass.
    ASSERT_TRUE(st_->UpdateTask(ctx_, id, {{"status", store::Arg("done")}}));
  }
}

}  // namespace
}  // namespace orim::runner
