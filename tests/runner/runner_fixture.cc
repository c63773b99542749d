/*
 * Builds the surroundings in which a real runner drives a fake engine: a private folder with a
 * store, a registry and a shell script in the place of the claude binary. Tests steer the engine
 * through a scenario file and read back its log. The waiting helpers look at the state first and
 * then sleep on the store's bus subscription, so a published change wakes them early. Runners hold
 * raw pointers to the store and the registry and must go before them.
 */
#include "runner/runner_fixture.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <poll.h>
#include <unistd.h>

#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/wait.h"
#include "fakes/poll.h"

namespace orim::runner::testing {

std::string Python() {
  if (::access("/usr/bin/python3", X_OK) == 0) return "/usr/bin/python3";
  return "python3";
}

std::string EnginePy() { return std::string(ORIM_SOURCE_DIR) + "/tests/fakes/engine/engine.py"; }

config::Config TestConfig(const std::string& dir) {
  config::Config c;
  c.Layout = "system";
  c.DataDir = dir + "/data";
  c.HomeDir = dir + "/home";
  // The trailing slash matters: ReadPid appends the task id directly, giving tasks/7/name for task
  // 7.
  c.TasksRoot = dir + "/tasks/";
  c.KeyFile = dir + "/data/secret.key";
  c.ConfigPath = dir + "/orim-agent.toml";
  c.ClaudeBin = dir + "/bin/claude";
  c.MaxTasks = 3;
  c.Night = "00:00-08:00";
  c.TZ = "UTC";
  c.StopGrace = 2;
  c.IdleClose = 10;
  c.ExitGrace = 120;
  c.BGWait = 3600;
  c.MCPPort = 8766;
  return c;
}

void RunnerTest::SetUp() {
  cfg_ = TestConfig(dir_.path());
  auto st = store::Store::Open(ctx_, cfg_.DataDir + "/orim-agent.db", 4, false, store_clocks_);
  ASSERT_TRUE(st) << st.error().What();
  st_ = std::move(*st);
  std::filesystem::create_directories(cfg_.HomeDir);
  std::filesystem::create_directories(dir_.File("bin"));
  scenario_ = dir_.File("scenario.json");
  engine_log_ = dir_.File("engine.log");
  claude_ = cfg_.ClaudeBin;
  {
    // The inner block closes the file, so the script is complete and no longer open for writing
    // when it is run.
    std::ofstream f(claude_);
    // With exec the engine replaces the shell and keeps its process id, so signals sent to the
    // started process reach the engine itself.
    f << "#!/bin/sh\nFAKE_ENGINE_SCENARIO='" << scenario_ << "' exec '" << Python() << "' '" << EnginePy()
      << "' \"$@\"\n";
  }
  ::chmod(claude_.c_str(), 0755);
  reg_ = registry::New(cfg_, st_.get());
  auto up = reg_->Update(ctx_, json::Obj{{"kelmo.refresh_token", "rt-test"}, {"owner.timezone", "UTC"}});
  ASSERT_TRUE(up) << up.error().What();
  // A default for tests that set no scenario of their own; it needs the two paths assigned above.
  Scenario(R"({"turn": [[]]})");
  // Subscribing last keeps whatever set-up published out of the tests' queue.
  sub_ = st_->Bus.Subscribe();
}

void RunnerTest::TearDown() {
  SetGroupRecordDir("");  // Run pointed it into this test's folder
  // TearDown also runs after a failed assertion in SetUp, when either pointer may still be null.
  if (sub_) sub_->Close();
  if (st_) (void)st_->Close();
}

void RunnerDeleter::operator()(Runner* r) const {
  // The context is a fresh one, and its deadline bounds how long Shutdown may wait for runs to
  // end.
  auto [ctx, cancel] = base::Context().WithTimeout(fakes::Scaled(std::chrono::seconds(30)));
  r->Shutdown(ctx);
  cancel();
  delete r;
}

void FillRunner(Runner& r) {
  // Fixed answers keep the host's environment out of the tests; other names read as empty.
  r.Getenv = [](const std::string& name) -> std::string {
    if (name == "PATH") return "/usr/bin:/bin";
    if (name == "USER") return "tester";
    return "";
  };
  r.HelperPath = "/usr/bin/orim-agent";
  r.DBBackoff = std::chrono::milliseconds(1);
}

std::optional<ChildServer> ServeChild(const std::string& dir) {
  const config::Config cfg = TestConfig(dir);
  auto st = store::Store::Open(base::Context(), cfg.DataDir + "/orim-agent.db");
  if (!st) {
    std::printf("open failed: %s\n", st.error().What().c_str());
    // Flushed at once, since a killed child would lose output still in its buffer.
    std::fflush(stdout);
    return std::nullopt;
  }
  ChildServer s;
  s.st = std::move(*st);
  s.reg = registry::New(cfg, s.st.get());
  s.r.reset(new Runner());
  s.r->Cfg = cfg;
  // These pointers survive the return of s, because moving it moves only the owners. ChildServer
  // declares the runner last, so it is destroyed first.
  s.r->Store = s.st.get();
  s.r->Reg = s.reg.get();
  FillRunner(*s.r);
  // Set by hand because this path calls schedule directly instead of Run.
  SetGroupRecordDir(GroupRecordDir(cfg));
  if (auto pass = RunnerAccess::schedule(*s.r, base::Context()); !pass) {
    std::printf("schedule failed: %s\n", pass.error().What().c_str());
    std::fflush(stdout);
    return std::nullopt;
  }
  return s;
}

int ReadPidFile(const std::string& path) {
  // A file that cannot be opened leaves this value untouched, so 0 means no process id.
  int pid = 0;
  std::ifstream(path) >> pid;
  return pid;
}

void RunnerTest::DropFixture() {
  sub_.reset();
  (void)st_->Close();
  st_.reset();
  // The folder goes last, once the store has closed its database in it. TearDown then finds both
  // pointers null and skips them.
  std::filesystem::remove_all(dir_.path());
}

RunnerPtr RunnerTest::NewRunner() {
  RunnerPtr r(new Runner());
  FillRunner(*r);
  r->Cfg = cfg_;
  r->Store = st_.get();
  r->Reg = reg_.get();
  // The hooks capture the fixture, so the runner must not outlive it. They take mu_ because the
  // runner may call them from its own threads.
  r->Logf = [this](std::string_view line) {
    std::lock_guard lock(mu_);
    logs_.emplace_back(line);
  };
  r->OnEnd = [this](const store::Task& t) {
    std::lock_guard lock(mu_);
    ++ends_[t.ID];
  };
  return r;
}

void RunnerTest::Scenario(std::string_view json_text) {
  auto v = json::ParseJSON(json_text);
  ASSERT_TRUE(v && v->IsObj()) << json_text;
  json::Obj o = *v->IfObj();
  // Replaces any "log" the test gave, so that EngineLog reads the file the scenario names.
  o.Set("log", engine_log_);
  std::ofstream f(scenario_);
  f << *json::Marshal(o);
}

int64_t RunnerTest::AddTask(const std::string& kind, const std::string& prompt, bool batch,
                            std::optional<int64_t> agent, const std::string& model) {
  store::NewTask nt;
  nt.Kind = kind;
  nt.Prompt = prompt;
  nt.Title = prompt;
  nt.Batch = batch;
  nt.AgentID = agent;
  nt.Model = model;
  auto t = st_->AddTask(ctx_, nt);
  EXPECT_TRUE(t) << t.error().What();
  return t ? t->ID : 0;
}

store::Task RunnerTest::Task(int64_t id) {
  auto t = st_->Task(ctx_, id);
  EXPECT_TRUE(t && *t);
  return t && *t ? **t : store::Task{};
}

RunnerPtr RunnerTest::StartOne(int64_t id) {
  auto r = NewRunner();
  auto pass = RunnerAccess::schedule(*r, ctx_);
  EXPECT_TRUE(pass) << pass.error().What();
  // A short run may already be over here, so having left "queued" counts as started too.
  EXPECT_TRUE(RunnerAccess::busyTask(*r, id) || Task(id).Status != "queued");
  return r;
}

int RunnerTest::ReadPid(int64_t task, const std::string& name) {
  const std::string path = cfg_.TasksRoot + std::to_string(task) + "/" + name;
  const auto until = base::Clock::now() + fakes::Scaled(std::chrono::seconds(20));
  while (!std::filesystem::exists(path) && base::Clock::now() < until) {
    (void)sub_->C.RecvFor(ctx_, std::chrono::milliseconds(10));
  }
  int pid = 0;
  std::ifstream(path) >> pid;
  return pid;
}

bool RunnerTest::WaitStatus(int64_t id, const std::string& status) {
  const auto until = base::Clock::now() + fakes::Scaled(std::chrono::seconds(20));
  while (base::Clock::now() < until) {
    // Reading the task before waiting catches a status reached earlier, whose event may already be
    // consumed.
    if (Task(id).Status == status) return true;
    (void)sub_->C.RecvFor(ctx_, std::chrono::milliseconds(200));
  }
  return Task(id).Status == status;
}

bool RunnerTest::WaitIdle(Runner& r) {
  const auto until = base::Clock::now() + fakes::Scaled(std::chrono::seconds(20));
  while (base::Clock::now() < until) {
    bool busy = false;
    for (int64_t id : r.LiveIDs()) busy = busy || RunnerAccess::busyTask(r, id);
    if (!busy && r.LiveIDs().empty()) {
      // The end record of the last run may still be under way.
      std::lock_guard lock(RunnerAccess::mu(r));
      // The lock ends with this block, so the runner's threads can finish their work during the
      // wait below.
      if (RunnerAccess::finishing(r).empty()) return true;
    }
    (void)sub_->C.RecvFor(ctx_, std::chrono::milliseconds(100));
  }
  return false;
}

std::vector<json::Value> RunnerTest::EngineLog(const std::string& kind) {
  std::vector<json::Value> out;
  std::ifstream f(engine_log_);
  std::string line;
  while (std::getline(f, line)) {
    auto v = json::ParseJSON(line);
    // Lines that do not parse are skipped, and a missing log gives an empty list.
    if (v && v->Val("kind").Str() == kind) out.push_back(v->Val("value"));
  }
  return out;
}

std::vector<std::string> RunnerTest::Logs() {
  std::lock_guard lock(mu_);
  return logs_;
}

int RunnerTest::Ends(int64_t id) {
  std::lock_guard lock(mu_);
  // An id that never ended reads as 0, and a count above 1 shows an end reported twice.
  return ends_[id];
}

}  // namespace orim::runner::testing
