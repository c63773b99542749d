// The runner owns its threads: destroying it, or shutting it down once the
// caller's context has ended, stops and joins them while an engine still
// runs and its supervision is blocked reading it.
#include <gtest/gtest.h>

#include <thread>

#include "runner/runner_fixture.h"

namespace orim::runner {
namespace {

using testing::RunnerTest;

TEST_F(RunnerTest, TheRunnerJoinsItsThreadsWhileAnEngineStillRuns) {
  enum End { kDestroy, kShutdownAfterItsContext };
  for (End end : {kDestroy, kShutdownAfterItsContext}) {
    SCOPED_TRACE(end == kDestroy ? "destroyed" : "shut down with an ended context");
    // The engine ignores signals and lingers past its input's end.
    Scenario(R"({"turn": [[]], "eof": [{"ignore_signals": true}, {"sleep": 60}]})");
    cfg_.StopGrace = 0.2;
    const int64_t id = AddTask("task", "x");
    auto r = NewRunner();
    auto [ctx, cancel] = ctx_.WithCancel();
    std::thread loop([&r, ctx = ctx] { r->Run(ctx); });
    ASSERT_TRUE(WaitStatus(id, "running"));
    cancel();
    loop.join();
    if (end == kShutdownAfterItsContext) {
      auto [sctx, scancel] = ctx_.WithCancel();
      scancel();
      r->Shutdown(sctx);
      EXPECT_TRUE(r->LiveIDs().empty());
    }
    delete r.release();  // joins whatever still runs
  }
}

}  // namespace
}  // namespace orim::runner
