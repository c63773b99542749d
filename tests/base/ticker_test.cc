/*
 * Checks the two tickers behind one rule: Wait returns true for a tick and false once the context
 * has ended. The period ticker runs on real time, so its tests use a period of 1ms, or one too
 * long to pass; the manual one ticks on command and lets a test follow a loop step by step.
 */
#include "base/ticker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace orim::base {
namespace {

using namespace std::chrono_literals;

TEST(TickerTest, EndedContextNeverTicks) {
  auto [ctx, cancel] = Context().WithCancel();
  cancel();
  PeriodTicker period(1ms);
  EXPECT_FALSE(period.Wait(ctx));
  ManualTicker manual;
  // A tick is already there before the wait, yet the ended context wins.
  manual.Tick();
  EXPECT_FALSE(manual.Wait(ctx));
}

TEST(TickerTest, APeriodThatIsNotPositiveIsAnErrorNotAnException) {
  for (auto period : {Clock::duration(0ms), Clock::duration(-1ms)}) {
    auto made = NewPeriodTicker(period);
    ASSERT_FALSE(made);
    EXPECT_TRUE(Is(made.error(), kErrBadPeriod));
    EXPECT_EQ(made.error().What(), "ticker: the period must be positive");
    // Built by hand it never ticks (and never waits).
    PeriodTicker t(period);
    EXPECT_FALSE(t.Valid());
    EXPECT_FALSE(t.Wait(Context()));
  }
  auto made = NewPeriodTicker(1ms);
  ASSERT_TRUE(made) << made.error().What();
  EXPECT_TRUE((*made)->Wait(Context()));
}

TEST(TickerTest, PeriodTickerTicksAgainAndAgain) {
  PeriodTicker t(1ms);
  Context ctx;
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(t.Wait(ctx));
}

TEST(TickerTest, CancelEndsAWaitingPeriodTicker) {
  auto [ctx, cancel] = Context().WithCancel();
  // With a day between ticks, only the cancel can end this wait.
  PeriodTicker t(24h);
  std::jthread stopper([&, c = cancel] { c(); });
  EXPECT_FALSE(t.Wait(ctx));
}

TEST(TickerTest, ManualTickerReportsEachWaitAndTicksWhenTold) {
  ManualTicker t;
  Context ctx;
  int passes = 0;
  std::jthread loop([&](std::stop_token stop) {
    Context loop_ctx = Context::FromStopToken(stop);
    while (t.Wait(loop_ctx)) ++passes;
  });
  EXPECT_EQ(t.AwaitWait(ctx), 1);
  t.Tick();
  // The second wait starts only after the first pass is counted, so passes is already 1 when this
  // returns.
  EXPECT_EQ(t.AwaitWait(ctx), 2);
  EXPECT_EQ(passes, 1);
  t.Tick();
  EXPECT_EQ(t.AwaitWait(ctx), 3);
  EXPECT_EQ(passes, 2);
  loop.request_stop();
  loop.join();
  EXPECT_EQ(passes, 2);
}

}  // namespace
}  // namespace orim::base
