// A server killed with a live run leaves no engine behind: the engine
// follows it through its parent-death signal, and what the engine started
// is ended by the next server start.
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "fakes/waitfor.h"
#include "runner/runner_fixture.h"

namespace orim::runner {
namespace {

using testing::GroupMembers;
using testing::ReadPidFile;
using testing::RunnerTest;
using testing::WaitGone;

constexpr const char* kChildEnv = "ORIM_RUNNER_CRASH_CHILD";

// The engine sleeps through the end of its input, so only its parent-death
// signal can end it when the server dies.
//
// The server of the test: starts the queued task of the folder, prints the
// engine's and its grandchild's ids, and waits to be killed.
void ServeUntilKilled(const std::string& dir, int64_t task) {
  auto server = testing::ServeChild(dir);
  if (!server) return;
  const config::Config& cfg = server->r->Cfg;
  const std::string folder = cfg.TasksRoot + std::to_string(task);
  // Without the grandchild's id the test's read of the ids fails.
  if (!fakes::Poll([&] { return std::filesystem::exists(folder + "/gc.pid"); }, std::chrono::seconds(60))) return;
  std::printf("ids %d %d\n", ReadPidFile(folder + "/engine.pid"), ReadPidFile(folder + "/gc.pid"));
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::hours(1));
}

TEST_F(RunnerTest, AServerKilledWithALiveRunLeavesNoProcessBehind) {
  if (const char* child = std::getenv(kChildEnv)) {
    // This process is killed, so its own fixture folder goes now.
    DropFixture();
    std::string arg = child;
    auto sep = arg.rfind(':');
    ServeUntilKilled(arg.substr(0, sep), std::stoll(arg.substr(sep + 1)));
    return;
  }
  Scenario(R"({"turn": [[{"pidfile": "engine.pid"},
                         {"grandchild": {"hold": "none", "seconds": 300, "pidfile": "gc.pid"}},
                         {"sleep": 300}]]})");
  const int64_t id = AddTask();
  sub_->Close();
  sub_.reset();
  ASSERT_TRUE(st_->Close());
  st_.reset();

  // Orphans of the killed server become ours, so they are reaped here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto server = testing::StartSelf("RunnerTest.AServerKilledWithALiveRunLeavesNoProcessBehind",
                                   fmt::format("{}={}:{}", kChildEnv, dir_.path(), id));
  ASSERT_TRUE(server.job) << server.seen;
  const int engine = server.a, grandchild = server.b;
  const std::string& seen = server.seen;
  ASSERT_GT(engine, 0) << seen;
  ASSERT_GT(grandchild, 0) << seen;
  EXPECT_FALSE(GroupMembers(engine).empty());

  (void)server.job->TerminateLeader();  // SIGKILL, the server alone
  (void)server.job->Wait(base::Context());
  (void)server.job->Close();
  EXPECT_TRUE(WaitGone(engine, std::chrono::seconds(10)));
  ::waitpid(engine, nullptr, WNOHANG);
  EXPECT_EQ(GroupMembers(engine), std::vector<int>{grandchild});

  // The next start ends the group the killed server left.
  auto st = store::Store::Open(ctx_, cfg_.DataDir + "/orim-agent.db");
  ASSERT_TRUE(st) << st.error().What();
  st_ = std::move(*st);
  reg_ = registry::New(cfg_, st_.get());
  {
    auto r = NewRunner();
    auto [ctx, cancel] = ctx_.WithCancel();
    std::thread loop([&r, ctx = ctx] { r->Run(ctx); });
    EXPECT_TRUE(WaitGone(grandchild, std::chrono::seconds(10)));
    cancel();
    loop.join();
  }
  ::waitpid(grandchild, nullptr, 0);
  EXPECT_TRUE(GroupMembers(engine).empty());
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

}  // namespace
}  // namespace orim::runner
