/*
 * Drives the quit sequence through its outcomes: a server that stops in time, one that overruns
 * its budget, none attached, and one that dies by itself. The tests play the server by firing its
 * done signal and play the clock with a manual timer, so no real time has to pass. Hooks count
 * what Lifecycle calls. Where a quit is pending, Join comes before the final checks, so that the
 * sequence has ended when they read the results.
 */
#include "desktop/lifecycle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "desktop/files.h"
#include "desktop/manual_timer.h"

namespace orim::desktop {
namespace {

namespace fs = std::filesystem;

struct Fixture {
  // Declared before life so that it is destroyed after it, as life.After is made from this timer.
  testing::ManualTimer timer;
  Lifecycle life;
  // Atomic because the hooks may run on another thread than the test's. The -1 in hard means that
  // HardExit was not called.
  std::atomic<int> stopping{0}, finished{0}, cancelled{0}, hard{-1};
  std::string marker;

  explicit Fixture(const std::string& dir) : life(std::chrono::seconds(50)) {
    marker = (fs::path(dir) / "desktop-crash.json").string();
    life.After = timer.Func();
    life.OnStopping = [this] { ++stopping; };
    life.Finish = [this] { ++finished; };
    // Only records the code and returns, so the test survives a hard exit and can check what came
    // before it.
    life.HardExit = [this](int code) { hard = code; };
    life.SetMarker(marker);
  }
};

std::string TempDir(const char* name) {
  auto d = fs::temp_directory_path() / ("desktop-life-" + std::string(name) + "-" + std::to_string(::getpid()));
  fs::remove_all(d);
  fs::create_directories(d);
  return d.string();
}

TEST(Lifecycle, QuitWaitsForTheServerThenExits) {
  Fixture f(TempDir("quit"));
  auto done = std::make_shared<base::Signal>();
  f.life.Attach([&] { ++f.cancelled; }, done);
  EXPECT_EQ(StateName(f.life.state()), "running");
  // False tells the shell not to quit yet. The stopping hook and the cancel function have both run
  // by the time it returns.
  EXPECT_FALSE(f.life.RequestQuit());
  EXPECT_EQ(f.stopping, 1);
  EXPECT_EQ(f.cancelled, 1);
  EXPECT_EQ(StateName(f.life.state()), "stopping");
  EXPECT_EQ(f.timer.WaitFor(1), std::chrono::seconds(50));
  // A second quit while stopping is refused and starts nothing.
  EXPECT_FALSE(f.life.RequestQuit());
  EXPECT_EQ(f.stopping, 1);
  done->Fire();
  // Needed before the checks below: firing the signal alone does not promise that Finish has run.
  f.life.Join();
  EXPECT_EQ(StateName(f.life.state()), "exit");
  EXPECT_EQ(f.finished, 1);
  EXPECT_EQ(f.life.Code(), 0);
  // After "exit" the shell may quit at once.
  EXPECT_TRUE(f.life.RequestQuit());
  EXPECT_EQ(f.hard, -1);
  EXPECT_FALSE(fs::exists(f.marker));
  // The budget's timer firing late changes nothing.
  f.timer.Fire(1);
  EXPECT_EQ(f.hard, -1);
}

TEST(Lifecycle, BudgetOverrunWritesTheMarkerAndExitsHard) {
  Fixture f(TempDir("budget"));
  auto done = std::make_shared<base::Signal>();
  // This done signal is never fired, so only the timer can end the wait.
  f.life.Attach([&] { ++f.cancelled; }, done);
  EXPECT_FALSE(f.life.RequestQuit());
  f.timer.Fire(1);
  f.life.Join();
  EXPECT_EQ(f.hard, 1);
  // The hard exit replaces the normal finish; the two must not both happen.
  EXPECT_EQ(f.finished, 0);
  EXPECT_EQ(f.life.Code(), 1);
  auto m = TakeCrashMarker(f.marker);
  ASSERT_TRUE(m.Found);
  EXPECT_EQ(m.Reason, "the agent did not stop within 50s after Quit");
  EXPECT_EQ(BudgetReason(std::chrono::seconds(90)), "the agent did not stop within 1m30s after Quit");
}

TEST(Lifecycle, QuitWithoutAServerExitsAtOnce) {
  Fixture f(TempDir("noserver"));
  EXPECT_FALSE(f.life.RequestQuit());  // nothing attached: no done to wait for
  f.life.Join();
  EXPECT_EQ(StateName(f.life.state()), "exit");
  EXPECT_EQ(f.finished, 1);
  // With nothing to wait for, no budget timer may be started.
  EXPECT_EQ(f.timer.Count(), 0u);
}

TEST(Lifecycle, AttachAfterQuitCancelsAtOnce) {
  // The quit comes while the start thread has attached its done signal but
  // not yet the server's context: the later Attach cancels at once.
  Fixture f(TempDir("attach"));
  auto done = std::make_shared<base::Signal>();
  f.life.Attach(nullptr, done);
  EXPECT_FALSE(f.life.RequestQuit());
  // The quit found no cancel function to call, so the request has to be remembered for the next
  // Attach.
  EXPECT_EQ(f.cancelled, 0);
  f.life.Attach([&] { ++f.cancelled; }, done);
  EXPECT_EQ(f.cancelled, 1);
  done->Fire();
  f.life.Join();
  EXPECT_EQ(f.finished, 1);
}

TEST(Lifecycle, DiedWhileRunningAndWhileStopping) {
  Fixture f(TempDir("died"));
  f.life.Died("the agent stopped with exit code 3");
  EXPECT_EQ(StateName(f.life.state()), "exit");
  EXPECT_EQ(f.life.Code(), 1);
  EXPECT_TRUE(f.life.Stopped());
  // Checked without a Join: Died finishes the sequence before it returns.
  EXPECT_EQ(f.finished, 1);
  EXPECT_EQ(TakeCrashMarker(f.marker).Reason, "the agent stopped with exit code 3");
  EXPECT_TRUE(f.life.RequestQuit());

  Fixture g(TempDir("died2"));
  auto done = std::make_shared<base::Signal>();
  g.life.Attach([] {}, done);
  EXPECT_FALSE(g.life.RequestQuit());
  g.life.Died("the agent stopped with exit code 1");  // stopping: nothing happens
  EXPECT_EQ(StateName(g.life.state()), "stopping");
  EXPECT_EQ(g.life.Code(), 0);
  EXPECT_FALSE(g.life.Stopped());
  // The user had already asked to quit, so the server's end is no crash: no marker, and the exit
  // code stays 0.
  EXPECT_FALSE(TakeCrashMarker(g.marker).Found);
  done->Fire();
  g.life.Join();
  EXPECT_EQ(g.life.Code(), 0);
  EXPECT_EQ(g.finished, 1);
}

TEST(Lifecycle, UnwritableMarkerDoesNotStopTheSequence) {
  Lifecycle l;
  testing::ManualTimer t;
  l.After = t.Func();
  std::atomic<int> hard{-1};
  l.HardExit = [&](int c) { hard = c; };
  // The marker can't be written, yet the hard exit must still come with code 1. OnStopping is
  // unset as well, so RequestQuit has to work without it.
  l.Attach([] {}, std::make_shared<base::Signal>());  // no marker path
  EXPECT_FALSE(l.RequestQuit());
  t.Fire(1);
  l.Join();
  EXPECT_EQ(hard, 1);
}

}  // namespace
}  // namespace orim::desktop
