// Recovery after a server that was killed with live runs: a child server
// (this test program started again) runs real engine runs and is killed;
// the next start ends the tree it left and puts every task back into the
// queue, with the messages the engines had not taken up (the store's
// record of them is kept as each run goes). And a stopped run that lingers
// is left to its stop by the settle loop.
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/waitfor.h"
#include "runner/runner_fixture.h"

namespace orim::runner {
namespace {

using testing::ReadPidFile;
using testing::RunnerTest;
using testing::WaitGone;

constexpr const char* kChildEnv = "ORIM_RUNNER_RECOVERY_CHILD";

// Every live run of the child writes its engine's and a grandchild's ids
// into its folder and stays at work until the server is killed.
constexpr const char* kWorkingTurn =
    R"([{"text": "working"}, {"pidfile": "engine.pid"},
        {"grandchild": {"hold": "none", "seconds": 300, "pidfile": "gc.pid"}}, {"sleep": 300}])";

class RecoveryTest : public RunnerTest {
 public:
  // In the child: the server of the test, told what to do by `plan`
  // ({"dir", "tasks", "ask", "send"}). It starts the queued tasks, waits
  // until every run has said "working" and started its grandchild, asks
  // an owner question in the run of "ask" and sends a message into the
  // run of "send", then prints "ids 1 1" and waits to be killed.
  static void Serve(const json::Value& plan) {
    auto server = testing::ServeChild(std::string(plan.Val("dir").Str()));
    if (!server) return;
    Runner& r = *server->r;
    store::Store& s = *server->st;
    const config::Config& cfg = r.Cfg;
    auto working = [&](int64_t id) {
      if (!std::filesystem::exists(cfg.TasksRoot + std::to_string(id) + "/gc.pid")) return false;
      auto msgs = s.Messages(base::Context(), id);
      if (!msgs) return false;
      for (const auto& m : *msgs) {
        if (m.Role == "assistant" && m.Text == "working") return true;
      }
      return false;
    };
    // A child that never gets there says so and ends (its runs with it).
    auto await = [](const std::function<bool()>& cond) { return fakes::Poll(cond, std::chrono::seconds(20)); };
    for (const auto& id : *plan.Val("tasks").IfList()) {
      if (!await([&] { return working(*id.Int()); })) {
        std::printf("task %lld never got to work\n", static_cast<long long>(*id.Int()));
        std::fflush(stdout);
        return;
      }
    }
    if (const int64_t ask = plan.Val("ask").Int().value_or(0); ask != 0) {
      std::thread([&r, ask] {
        (void)r.Ask(base::Context(), ask, "question", "which branch?", json::Value(), json::Value());
      }).detach();
      if (!await([&] {
            auto t = s.Task(base::Context(), ask);
            return t && *t && (*t)->Status == "waiting";
          })) {
        std::printf("task %lld never waited for its question\n", static_cast<long long>(ask));
        std::fflush(stdout);
        return;
      }
    }
    if (const int64_t send = plan.Val("send").Int().value_or(0); send != 0) {
      if (auto sent = r.Send(base::Context(), send, "sent while live"); !sent) {
        std::printf("send failed: %s\n", sent.error().What().c_str());
        std::fflush(stdout);
        return;
      }
      auto pending = s.HasPending(base::Context(), send);
      if (!pending || *pending) {
        std::printf("the live run did not take the message\n");
        std::fflush(stdout);
        return;
      }
    }
    std::printf("ids 1 1\n");
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::hours(1));
  }

  // True in the child (which has served and must end the test there).
  bool InChild() {
    const char* child = std::getenv(kChildEnv);
    if (child == nullptr) return false;
    // This process is killed, so its own fixture folder goes now.
    DropFixture();
    auto plan = json::ParseJSON(child);
    if (plan) Serve(*plan);
    return true;
  }

  // Starts the child server on the tasks, kills it once its runs are at
  // work and reopens the store. The engines die with the server; their
  // grandchildren outlive it (their ids are kept for the check).
  void KillServer(const std::string& test, const std::vector<int64_t>& tasks, int64_t ask = 0,
                  int64_t send = 0) {
    sub_->Close();
    sub_.reset();
    ASSERT_TRUE(st_->Close());
    st_.reset();
    const json::Obj plan{{"dir", dir_.path()}, {"tasks", tasks}, {"ask", ask}, {"send", send}};

    // Orphans of the killed server become ours, so they are reaped here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    auto server = testing::StartSelf("RecoveryTest." + test, fmt::format("{}={}", kChildEnv, *json::Marshal(plan)));
    ASSERT_TRUE(server.job) << server.seen;
    // The server goes whatever the checks below find.
    struct Kill {
      winproc::Job& job;
      ~Kill() {
        (void)job.TerminateLeader();  // SIGKILL, the server alone
        (void)job.Wait(base::Context());
        (void)job.Close();
      }
    };
    std::optional<Kill> kill;
    kill.emplace(*server.job);
    ASSERT_EQ(server.a, 1) << server.seen;
    std::vector<int> engines;
    for (int64_t id : tasks) {
      const std::string folder = cfg_.TasksRoot + std::to_string(id);
      engines.push_back(ReadPidFile(folder + "/engine.pid"));
      grandchildren_.push_back(ReadPidFile(folder + "/gc.pid"));
      ASSERT_GT(engines.back(), 0);
      ASSERT_GT(grandchildren_.back(), 0);
    }
    kill.reset();
    for (int engine : engines) {
      EXPECT_TRUE(WaitGone(engine, std::chrono::seconds(10)));
      ::waitpid(engine, nullptr, WNOHANG);
    }
    for (int gc : grandchildren_) EXPECT_FALSE(WaitGone(gc, std::chrono::milliseconds(0)));

    auto st = store::Store::Open(ctx_, cfg_.DataDir + "/orim-agent.db");
    ASSERT_TRUE(st) << st.error().What();
    st_ = std::move(*st);
    reg_ = registry::New(cfg_, st_.get());
    sub_ = st_->Bus.Subscribe();
  }

  // The next start as the run loop begins it: the stale groups end, then
  // the recovery runs (without the scheduling pass, which would start the
  // requeued tasks again).
  void Restart() {
    auto r = NewRunner();
    EndStaleGroups(GroupRecordDir(cfg_), r->Logf);
    for (int gc : grandchildren_) {
      EXPECT_TRUE(WaitGone(gc, std::chrono::seconds(10)));
      ::waitpid(gc, nullptr, 0);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    auto rec = r->Recover(ctx_);
    ASSERT_TRUE(rec) << rec.error().What();
  }

  // The texts of the task's pending messages, oldest first, with their roles.
  std::vector<std::pair<std::string, std::string>> Pending(int64_t id) {
    std::vector<std::pair<std::string, std::string>> out;
    auto all = st_->Messages(ctx_, id);
    for (auto& m : all.value_or(std::vector<store::Message>{})) {
      if (m.Pending) out.emplace_back(m.Role, m.Text);
    }
    return out;
  }

  int64_t AddMsg(int64_t task, const std::string& role, const std::string& text, json::Value ev = json::Value()) {
    store::NewMessage m;
    m.TaskID = task;
    m.Role = role;
    m.Text = text;
    m.Event = std::move(ev);
    auto added = st_->AddMessage(ctx_, m);
    EXPECT_TRUE(added) << added.error().What();
    return added ? added->ID : 0;
  }

  std::vector<int> grandchildren_;
};

TEST_F(RecoveryTest, RunsWithASessionResumeWithOneRestartNote) {
  if (InChild()) return;
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"owner.name", "Sara"}}));
  Scenario(fmt::format(R"({{"turn": [[{{"init": "sess-1"}}, {}]}})", std::string(kWorkingTurn).substr(1)));
  auto agent = st_->AddAgent(ctx_, store::NewAgent{.Slug = "helper", .Name = "Helper", .Status = "active"});
  ASSERT_TRUE(agent) << agent.error().What();
  const int64_t plain = AddTask("task", "go");
  const int64_t held_run = AddTask("task", "build", false, agent->ID);
  const int64_t held_wait = AddTask("task", "ask", false, agent->ID);
  KillServer("RunsWithASessionResumeWithOneRestartNote", {plain, held_run, held_wait}, held_wait);
  for (int64_t id : {plain, held_run}) EXPECT_EQ(Task(id).Status, "running");
  EXPECT_EQ(Task(held_wait).Status, "waiting");
  for (int64_t id : {plain, held_run, held_wait}) EXPECT_EQ(Task(id).SessionID.value_or(""), "sess-1");
  // The agent was paused while the server was down.
  ASSERT_TRUE(st_->UpdateAgent(ctx_, agent->ID, {{"status", store::Arg("paused")}}));

  Restart();
  const std::vector<std::pair<std::string, std::string>> note{{"system", RestartNote("Sara")}};
  EXPECT_EQ(Task(plain).Status, "queued");
  EXPECT_EQ(Pending(plain), note);
  // A running task of a held agent waits for it, with the note for later.
  EXPECT_EQ(Task(held_run).Status, "waiting");
  EXPECT_EQ(Pending(held_run), note);
  // A waiting one is left as it is, its question still open.
  EXPECT_EQ(Task(held_wait).Status, "waiting");
  EXPECT_TRUE(Pending(held_wait).empty());
  auto open = st_->Questions(ctx_, held_wait, "open");
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 1u);
  EXPECT_EQ((*open)[0].Text, "which branch?");
}

TEST_F(RecoveryTest, RunsWithoutASessionGetTheirUserMessagesAgain) {
  if (InChild()) return;
  Scenario(fmt::format(R"({{"turn": [{}]}})", kWorkingTurn));
  // A chat's first message repeats the chat's prompt and is not pending
  // again; a message the live run took is.
  const int64_t plain = AddTask("chat", "a plain chat");
  AddMsg(plain, "user", "a follow-up");
  // A chat with an earlier conversation, cleared: only what follows the
  // clear counts.
  const int64_t chat = AddTask("chat", "the chat prompt");
  AddMsg(chat, "user", "before the clear");
  AddMsg(chat, "system", "cleared", json::Obj{{"action", "clear"}});
  AddMsg(chat, "user", "after the clear");
  AddMsg(chat, "assistant", "a reply");
  // A chat handed off after a reset: the hand-off message on.
  const int64_t handoff = AddTask("chat", "other prompt");
  AddMsg(handoff, "user", "old");
  AddMsg(handoff, "system", "the hand-off", json::Obj{{"action", "clear"}, {"reason", "oversize"}});
  AddMsg(handoff, "user", "newer");
  // A task's prompt is its first user message and goes again.
  const int64_t task = AddTask("task", "go");
  KillServer("RunsWithoutASessionGetTheirUserMessagesAgain", {plain, chat, handoff, task}, 0, plain);
  for (int64_t id : {plain, chat, handoff, task}) {
    EXPECT_EQ(Task(id).Status, "running");
    EXPECT_EQ(Task(id).SessionID.value_or(""), "");
    EXPECT_TRUE(Pending(id).empty());
  }

  Restart();
  using Msgs = std::vector<std::pair<std::string, std::string>>;
  const std::vector<std::pair<int64_t, Msgs>> want{
      {plain, {{"user", "a follow-up"}, {"user", "sent while live"}}},
      {chat, {{"user", "after the clear"}}},
      {handoff, {{"system", "the hand-off"}, {"user", "newer"}}},
      {task, {{"user", "go"}}},
  };
  for (const auto& [id, msgs] : want) {
    EXPECT_EQ(Task(id).Status, "queued") << id;
    EXPECT_EQ(Pending(id), msgs) << id;
  }
}

// The recovery's decision over what the store kept of a lost run: the
// messages written to it that its engine had not shown it took up go back
// to pending, before the restart note when the session is resumed, with the
// user messages when the run starts afresh; a turn that may be in the
// session already goes again rather than being lost.
TEST_F(RunnerTest, RecoveryHandsBackTheTurnsTheLostRunsEngineHadNotTakenUp) {
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"owner.name", "Sara"}}));
  const std::pair<std::string, std::string> note{"system", RestartNote("Sara")};
  using Msgs = std::vector<std::pair<std::string, std::string>>;
  struct Later {
    std::string role, text;
    bool untaken;
  };
  struct Case {
    const char* what;
    std::string status;
    bool session;
    bool first_taken;  // the engine showed it took the starting turn up
    std::vector<Later> later;
    Msgs pending;
  } cases[] = {
      {"two turns behind the one under way", "running", true, true,
       {{"user", "second", true}, {"user", "third", true}}, {{"user", "second"}, {"user", "third"}, note}},
      {"one turn taken up at the answer before it, one behind it", "running", true, true,
       {{"assistant", "done", false}, {"user", "second", false}, {"user", "third", true}}, {{"user", "third"}, note}},
      {"a starting turn the engine showed nothing of", "running", true, false, {}, {{"user", "go"}, note}},
      {"a run that waited on a question", "waiting", true, true, {{"user", "second", true}},
       {{"user", "second"}, note}},
      {"nothing left untaken", "running", true, true, {{"user", "second", false}}, {note}},
      {"no session: the user messages and every untaken one", "running", false, true,
       {{"user", "second", false}, {"system", "decided", true}, {"assistant", "ok", false}},
       {{"user", "go"}, {"user", "second"}, {"system", "decided"}}},
  };
  std::vector<int64_t> ids;
  for (const auto& c : cases) {
    const int64_t id = AddTask("task", "go");
    ids.push_back(id);
    // As the lost run left it: its input claimed, then what was written.
    auto input = st_->TakeInput(ctx_, id);
    ASSERT_TRUE(input) << input.error().What();
    if (c.first_taken) {
      std::vector<int64_t> first;
      for (const auto& m : *input) first.push_back(m.ID);
      ASSERT_TRUE(st_->MarkTaken(ctx_, first));
    }
    for (const auto& l : c.later) {
      store::NewMessage m = newMessage(id, l.role, l.text, false);
      m.Untaken = l.untaken;
      ASSERT_TRUE(st_->AddMessage(ctx_, m));
    }
    store::Changes ch{{"status", store::Arg(c.status)}};
    if (c.session) ch.emplace("session_id", store::Arg(std::string("sess")));
    ASSERT_TRUE(st_->UpdateTask(ctx_, id, ch));
  }
  auto r = NewRunner();
  auto rec = r->Recover(ctx_);
  ASSERT_TRUE(rec) << rec.error().What();
  for (size_t i = 0; i < ids.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(Task(ids[i]).Status, "queued");
    Msgs pending;
    for (const auto& m : st_->Messages(ctx_, ids[i]).value_or(std::vector<store::Message>{})) {
      if (m.Pending) pending.emplace_back(m.Role, m.Text);
    }
    EXPECT_EQ(pending, cases[i].pending);
    EXPECT_TRUE(st_->Untaken(ctx_, ids[i]).value_or(std::vector<int64_t>{1}).empty());
  }
}

// What the store keeps of a live run as its engine takes its turns up: a
// turn written behind the one under way is untaken until the engine's own
// output for it (its start) or its result for the turn before shows it
// taken up; the run's end leaves no mark and hands nothing back twice.
TEST_F(RunnerTest, TheStoreKeepsWhichTurnsTheEngineTookUp) {
  Scenario(R"({"turn": [[{"init": "s"}, {"pidfile": "first.pid"}, {"wait_file": "next"}, {"result": {}}],
                        [{"pidfile": "second.pid"}, {"wait_file": "end"}, {"result": {}}]]})");
  const int64_t id = AddTask("task", "go");
  auto untaken = [&] {
    std::vector<std::string> out;
    auto marked = st_->Untaken(ctx_, id).value_or(std::vector<int64_t>{});
    for (const auto& m : st_->MessagesByID(ctx_, id, marked).value_or(std::vector<store::Message>{})) {
      out.push_back(m.Text);
    }
    return out;
  };
  // The marks change with no event to wait on: they are looked at again
  // until they are as expected (or 20 s passed).
  auto settles = [&](const std::vector<std::string>& want) {
    const auto until = base::Clock::now() + fakes::Scaled(std::chrono::seconds(20));
    while (untaken() != want && base::Clock::now() < until) {
      (void)sub_->C.RecvFor(ctx_, std::chrono::milliseconds(10));
    }
    return untaken();
  };
  auto r = StartOne(id);
  const std::string dir = cfg_.TasksRoot + std::to_string(id);
  ASSERT_NE(ReadPid(id, "first.pid"), 0);
  // The engine's start of the turn shows it took the starting input up.
  EXPECT_EQ(settles({}), std::vector<std::string>{});
  ASSERT_TRUE(r->Send(ctx_, id, "second"));
  ASSERT_TRUE(r->Send(ctx_, id, "third"));
  EXPECT_EQ(untaken(), (std::vector<std::string>{"second", "third"}));
  // The first answer: the engine reads the second turn (which shows
  // nothing of itself before its own answer).
  { std::ofstream next(dir + "/next"); }
  ASSERT_NE(ReadPid(id, "second.pid"), 0);
  EXPECT_EQ(settles({"third"}), std::vector<std::string>{"third"});
  { std::ofstream end(dir + "/end"); }
  ASSERT_TRUE(WaitIdle(*r)) << ::testing::PrintToString(Logs());
  EXPECT_EQ(Task(id).Status, "done");
  EXPECT_EQ(untaken(), std::vector<std::string>{});
  auto pending = st_->HasPending(ctx_, id);
  ASSERT_TRUE(pending);
  EXPECT_FALSE(*pending);
  EXPECT_EQ(EngineLog("stdin").size(), 3u);
}

// A stopped run is left to its stop: the settle loop neither closes nor
// reaps it, however long the stop takes. The engine ignores its interrupt
// and lingers after the end of its input, logging the signals it gets;
// the stop's grace is longer than the exit grace, so a reap would come
// before the stop's kill.
TEST_F(RunnerTest, TheSettleLoopLeavesStoppedRunsAlone) {
  const std::string signals = dir_.File("signals.log");
  const std::string wrapper = dir_.File("bin/signals.py");
  {
    std::ofstream f(wrapper);
    f << "import runpy, signal, sys\n"
      << "def note(sig, frame):\n"
      << "    with open('" << signals << "', 'a') as f:\n"
      << "        f.write('%d\\n' % sig)\n"
      << "for s in (signal.SIGINT, signal.SIGTERM):\n"
      << "    signal.signal(s, note)\n"
      << "sys.argv = ['" << testing::EnginePy() << "'] + sys.argv[1:]\n"
      << "runpy.run_path(sys.argv[0], run_name='__main__')\n";
  }
  {
    std::ofstream f(claude_);
    f << "#!/bin/sh\nFAKE_ENGINE_SCENARIO='" << scenario_ << "' exec '" << testing::Python() << "' '" << wrapper
      << "' \"$@\"\n";
  }
  cfg_.IdleClose = 0.2;
  cfg_.ExitGrace = 1;
  cfg_.StopGrace = 2.5;
  struct Case {
    const char* name;
    int background;  // shells the engine reports before its result
    double bg_wait;
    int closes;  // closings of the input by the settle loop before the stop
  };
  for (const Case& c : {Case{"input open", 1, 30, 0}, Case{"input closed at the result", 0, 30, 0},
                        Case{"input closed by the settle loop", 1, 0.2, 1}}) {
    SCOPED_TRACE(c.name);
    cfg_.BGWait = c.bg_wait;
    std::filesystem::remove(signals);
    std::filesystem::remove(engine_log_);
    Scenario(fmt::format(R"({{"start": [{{"pidfile": "engine.pid"}}],
                             "turn": [[{{"background": {}}}, {{"result": {{"result": "ok"}}}}]],
                             "eof": [{{"sleep": 60}}]}})",
                         c.background));
    const int64_t id = AddTask("task", "go");
    auto r = StartOne(id);
    const int pid = ReadPid(id, "engine.pid");
    ASSERT_GT(pid, 0);
    auto wait_for = [&](const std::function<bool()>& cond) {
      const auto until = base::Clock::now() + fakes::Scaled(std::chrono::seconds(20));
      while (!cond() && base::Clock::now() < until) (void)sub_->C.RecvFor(ctx_, std::chrono::milliseconds(20));
      return cond();
    };
    ASSERT_TRUE(wait_for([&] { return r->RunOf(id).value_or(RunInfo{}).AfterResult; }));
    if (c.closes > 0) {
      ASSERT_TRUE(wait_for([&] { return !EngineLog("eof").empty(); }));
    }
    ASSERT_TRUE(r->Stop(ctx_, id));
    ASSERT_TRUE(WaitIdle(*r));
    EXPECT_TRUE(WaitGone(pid, std::chrono::seconds(5)));
    EXPECT_EQ(Task(id).Status, "cancelled");
    auto steps = st_->Steps(ctx_, id, 0);
    ASSERT_TRUE(steps);
    for (const auto& s : *steps) EXPECT_NE(s.Type, "reaped");
    // The stop's interrupt, and nothing from the settle loop (its kill
    // cannot be logged; the stop's own ends the engine).
    std::ifstream f(signals);
    std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "2\n");
    int closes = 0;
    for (const auto& l : Logs()) {
      EXPECT_EQ(l.find("still running"), std::string::npos) << l;
      EXPECT_EQ(l.find("output is still held open"), std::string::npos) << l;
      closes += l.starts_with(fmt::format("task {}: quiet ", id));
    }
    EXPECT_EQ(closes, c.closes);
  }
}

}  // namespace
}  // namespace orim::runner
