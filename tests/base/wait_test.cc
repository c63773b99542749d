#include "base/wait.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <latch>
#include <memory>
#include <thread>
#include <vector>

namespace orim::base {
namespace {

using namespace std::chrono_literals;

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    close(r);
    if (w >= 0) close(w);
  }
};

TEST(WaitTest, ConditionWaitEndsOnPredicateStopDeadlineOrBound) {
  std::mutex mu;
  std::condition_variable_any cv;
  bool ready = false;

  {  // the predicate
    std::jthread t([&] {
      std::lock_guard l(mu);
      ready = true;
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    EXPECT_TRUE(Wait(cv, lock, Context(), [&] { return ready; }));
  }
  ready = false;
  {  // a cancel from another thread
    auto [ctx, cancel] = Context().WithCancel();
    std::jthread t([c = cancel] { c(); });
    std::unique_lock lock(mu);
    EXPECT_FALSE(Wait(cv, lock, ctx, [&] { return ready; }));
    EXPECT_TRUE(Is(ctx.Err().error(), kErrCanceled));
  }
  {  // the context's deadline, which stops no token
    auto [ctx, cancel] = Context().WithTimeout(20ms);
    std::unique_lock lock(mu);
    EXPECT_FALSE(Wait(cv, lock, ctx, [&] { return ready; }));
    EXPECT_TRUE(Is(ctx.Err().error(), kErrDeadlineExceeded));
  }
  {  // the caller's own bound, earlier than the context's
    auto [ctx, cancel] = Context().WithTimeout(1h);
    std::unique_lock lock(mu);
    EXPECT_FALSE(Wait(cv, lock, ctx, [&] { return ready; }, Clock::now() + 10ms));
    EXPECT_FALSE(ctx.Done());
  }
}

TEST(WaitTest, FDWaitSeesDataHangupStopAndDeadlines) {
  {
    Pipe p;
    ASSERT_EQ(write(p.w, "x", 1), 1);
    auto r = WaitFD(Context(), p.r, POLLIN);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r & POLLIN);
  }
  {
    Pipe p;
    close(p.w);
    p.w = -1;
    auto r = WaitFD(Context(), p.r, POLLIN);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r & POLLHUP);
  }
  for (int round = 0; round < 50; ++round) {  // a stop from another thread, repeatedly
    Pipe p;
    auto [ctx, cancel] = Context().WithCancel();
    std::jthread t([c = cancel] { c(); });
    auto r = WaitFD(ctx, p.r, POLLIN);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kErrCanceled));
  }
  {  // an earlier stop leaves no wake-up behind for the next wait on the thread
    Pipe p;
    auto r = WaitFD(Context(), p.r, POLLIN, Clock::now() + 20ms);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kErrDeadlineExceeded));
  }
  {
    Pipe p;
    auto [ctx, cancel] = Context().WithTimeout(20ms);
    auto r = WaitFD(ctx, p.r, POLLIN);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), "context deadline exceeded");
  }
  {
    Pipe p;
    auto [ctx, cancel] = Context().WithCancel();
    cancel();
    auto r = WaitFD(ctx, p.r, POLLIN);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kErrCanceled));
  }
}

TEST(WaitGroupTest, WaitsForTheCountToReachZero) {
  WaitGroup wg;
  EXPECT_TRUE(wg.Wait());  // nothing running

  std::latch release(1);
  wg.Add(2);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 2; ++i) {
    threads.emplace_back([&] {
      release.wait();
      wg.Done();
    });
  }
  // While work runs, a context that ends stops the wait.
  auto [stopped, cancel] = Context::Background().WithCancel();
  cancel();
  EXPECT_FALSE(wg.Wait(stopped));
  release.count_down();
  EXPECT_TRUE(wg.Wait());
  EXPECT_TRUE(wg.Wait(stopped));  // zero: at once, whatever the context

  wg.Add();
  wg.Add(-1);
  EXPECT_TRUE(wg.Wait());
}

// The waiter may destroy the group as soon as Wait returns, while the thread
// that called the last Done is still returning from it (the sanitizers see a
// wake-up that touches a freed group).
TEST(WaitGroupTest, GroupMayEndRightAfterTheWait) {
  for (int i = 0; i < 200; ++i) {
    auto wg = std::make_unique<WaitGroup>();
    wg->Add();
    std::jthread t([g = wg.get()] { g->Done(); });
    EXPECT_TRUE(wg->Wait());
    wg.reset();
  }
}

}  // namespace
}  // namespace orim::base
