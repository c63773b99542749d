#include "base/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <latch>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "fakes/waitfor.h"

namespace orim::base {
namespace {

PoolOptions Opts(std::size_t core, std::size_t max, std::size_t queue) {
  PoolOptions o;
  o.name = "t";
  o.core = core;
  o.max = max;
  o.queue = queue;
  return o;
}

TEST(PoolTest, GrowsPastCoreSoWaitingTasksDoNotBlockNewOnes) {
  Pool pool(Opts(1, 8, 0));
  std::latch gate(1);  // a gate: opened by count_down
  std::latch started(4);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      started.count_down();
      gate.wait();
    }));
  }
  started.wait();  // four waiting tasks on a pool whose core is one
  std::latch ran(1);
  ASSERT_TRUE(pool.Submit([&] { ran.count_down(); }));
  ran.wait();
  EXPECT_GE(pool.Threads(), 5u);
  gate.count_down();
  EXPECT_TRUE(pool.Shutdown(Clock::now() + fakes::Scaled(std::chrono::seconds(30))));
  EXPECT_EQ(pool.Threads(), 0u);
}

TEST(PoolTest, CapAndQueueBoundTheWork) {
  Pool pool(Opts(0, 2, 1));
  std::latch gate(1);  // a gate: opened by count_down
  std::latch started(2);
  std::atomic<int> done{0};
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      started.count_down();
      gate.wait();
      ++done;
    }));
  }
  started.wait();
  ASSERT_TRUE(pool.Submit([&] { ++done; }));  // queued
  EXPECT_EQ(pool.Queued(), 1u);
  auto full = pool.Submit([&] { ++done; });
  ASSERT_FALSE(full);
  EXPECT_TRUE(Is(full.error(), kErrPoolFull));
  gate.count_down();
  EXPECT_TRUE(pool.Shutdown(Clock::now() + fakes::Scaled(std::chrono::seconds(30))));
  EXPECT_EQ(done.load(), 3);  // the queued task ran during shutdown
  auto closed = pool.Submit([] {});
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), kErrPoolClosed));
}

// Opens a gate when it goes: declared after a pool, it lets the pool's
// blocked task go on just before the pool is destroyed.
struct OpenOnExit {
  std::latch& gate;
  ~OpenOnExit() { gate.count_down(); }
};

TEST(PoolTest, ShutdownKeepsItsDeadlineWhenATaskIgnoresIt) {
  auto gate = std::make_shared<std::latch>(1);
  std::latch started(1);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  {
    Pool pool(Opts(1, 1, 4));
    OpenOnExit open{*gate};
    ASSERT_TRUE(pool.Submit([gate, &started, finished] {
      started.count_down();
      gate->wait();
      finished->store(true);
    }));
    started.wait();
    bool queued_ran = false;
    ASSERT_TRUE(pool.Submit([&] { queued_ran = true; }));
    // Shutdown returns at its deadline though the running task is stuck.
    EXPECT_FALSE(pool.Shutdown(Clock::now() + std::chrono::milliseconds(100)));
    EXPECT_FALSE(queued_ran);  // dropped at the deadline
    EXPECT_EQ(pool.Queued(), 0u);
    EXPECT_FALSE(finished->load());
    // The pool is destroyed while its thread may still run: the destructor
    // joins it.
  }
  EXPECT_TRUE(finished->load());
}

TEST(PoolTest, AThrowingTaskIsLoggedAndTheThreadCarriesOn) {
  std::mutex mu;
  std::vector<std::string> lines;
  auto o = Opts(1, 1, 4);
  o.name = "work";
  o.log = [&](std::string_view l) {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  };
  Pool pool(o);
  ASSERT_TRUE(pool.Submit([] { throw std::runtime_error("boom"); }));
  std::latch ran(1);
  ASSERT_TRUE(pool.Submit([&] { ran.count_down(); }));
  ran.wait();
  EXPECT_TRUE(pool.Shutdown(Clock::now() + fakes::Scaled(std::chrono::seconds(30))));
  std::lock_guard g(mu);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "work: unexpected exception: boom");
}

// Holds n tasks on the pool's threads while `held` runs, then lets them go.
// The latches are shared with the tasks: a task may still be on its way out
// of the gate's wait after this returns.
void HoldThreads(Pool& pool, int n, const std::function<void()>& held) {
  auto gate = std::make_shared<std::latch>(1);  // a gate: opened by count_down
  auto started = std::make_shared<std::latch>(n);
  for (int i = 0; i < n; ++i) {
    auto r = pool.Submit([gate, started] {
      started->count_down();
      gate->wait();
    });
    if (!r) {
      ADD_FAILURE() << "refused: " << r.error().What();
      started->count_down(n - i);
      break;
    }
  }
  started->wait();
  held();
  gate->count_down();
}

TEST(PoolTest, IdleExtraThreadsEnd) {
  auto o = Opts(1, 4, 0);
  o.idle = std::chrono::milliseconds(20);
  Pool pool(o);
  HoldThreads(pool, 3, [&] { EXPECT_EQ(pool.Threads(), 3u); });
  // The two extra threads end after their idle time; the core one stays.
  (void)fakes::WaitFor([&] { return pool.Threads() <= 1; }, std::chrono::seconds(20), "the extra threads' end");
  EXPECT_EQ(pool.Threads(), 1u);
}

// After a burst, a trickle of tasks (one at a time, back to back) goes to
// the thread that was idle last, so the others stay idle long enough to end
// and the pool shrinks back to its core; then on_shrunk is called.
TEST(PoolTest, ATrickleAfterABurstLetsTheExtraThreadsEnd) {
  auto o = Opts(1, 16, 0);
  o.idle = std::chrono::milliseconds(50);
  std::atomic<int> shrunk{0};
  o.on_shrunk = [&] { ++shrunk; };
  Pool pool(o);
  HoldThreads(pool, 16, [&] { EXPECT_EQ(pool.Threads(), 16u); });
  // Give up (and fail) only after a generous while: with the tasks handed
  // round every idle thread in turn, no thread is ever idle for 50 ms.
  const auto give_up = Clock::now() + fakes::Scaled(std::chrono::seconds(20));
  while (pool.Threads() > 2 && Clock::now() < give_up) {
    // The thread that ran the last task may not be idle again yet (the
    // queue holds nothing): then the trickle's next drop is refused; retry.
    auto ran = std::make_shared<std::latch>(1);
    if (!pool.Submit([ran] { ran->count_down(); })) {
      std::this_thread::yield();
      continue;
    }
    ran->wait();
  }
  EXPECT_LE(pool.Threads(), 2u);
  while (shrunk.load() == 0 && Clock::now() < give_up) std::this_thread::yield();
  EXPECT_GE(shrunk.load(), 1);
}

}  // namespace
}  // namespace orim::base
