#include "base/signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>
#include <vector>

namespace orim::base {
namespace {

using namespace std::chrono_literals;

TEST(SignalTest, FireBeforeWaitAndFireTwice) {
  Signal s;
  EXPECT_FALSE(s.Fired());
  int ran = 0;
  s.OnFire([&] { ++ran; });
  EXPECT_TRUE(s.Fire());
  EXPECT_FALSE(s.Fire());  // the second one changes nothing
  EXPECT_TRUE(s.Fired());
  EXPECT_EQ(ran, 1);  // watchers run once
  // A wait after the fire returns at once, even under an ended context.
  auto [ended, cancel] = Context::Background().WithCancel();
  cancel();
  EXPECT_TRUE(s.Wait(ended));
  EXPECT_TRUE(s.Wait(Context::Background(), Clock::now() - 1s));
  // A watcher added after the fire runs at once.
  s.OnFire([&] { ++ran; });
  EXPECT_EQ(ran, 2);
}

TEST(SignalTest, WaitEndsWithItsContextOrDeadline) {
  Signal s;
  {  // the context's cancel, from another thread, ends a blocked wait
    auto [ctx, cancel] = Context::Background().WithCancel();
    std::jthread t([&, cancel = cancel] { cancel(); });
    EXPECT_FALSE(s.Wait(ctx));
  }
  // A passed deadline, the context's or the caller's.
  auto [dctx, dcancel] = Context::Background().WithDeadline(Clock::now() - 1s);
  EXPECT_FALSE(s.Wait(dctx));
  EXPECT_FALSE(s.Wait(Context::Background(), Clock::now() - 1s));
  EXPECT_FALSE(s.Fired());
}

TEST(SignalTest, OneFireWakesEveryWaiter) {
  Signal s;
  constexpr int kWaiters = 8;
  std::latch started(kWaiters);
  std::atomic<int> woke{0};
  std::atomic<int> watched{0};
  {
    std::vector<std::jthread> waiters;
    for (int i = 0; i < kWaiters; ++i) {
      waiters.emplace_back([&] {
        s.OnFire([&] { ++watched; });
        started.count_down();
        if (s.Wait(Context::Background())) ++woke;
      });
    }
    started.wait();
    s.Fire();
  }
  EXPECT_EQ(woke.load(), kWaiters);
  EXPECT_EQ(watched.load(), kWaiters);
}

}  // namespace
}  // namespace orim::base
