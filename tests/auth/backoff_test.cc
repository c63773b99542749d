/*
 * Checks the growing waits after failed attempts and the short-lived tokens of Handoff, on a clock
 * moved by hand. Backoff keeps a count of failures per key: Fail adds one and returns the wait,
 * Wait and RetryAfter read what is left of it, and OK clears it. Both classes bound what they
 * hold, and the tests fill them past that bound.
 */
#include "auth/backoff.h"

#include <gtest/gtest.h>

#include <string>

#include "fakes/clocks.h"

namespace orim::auth {
namespace {

void Make(Backoff& b, int free, double cap) {
  b.Free = free;
  b.Cap = cap;
}

TEST(Backoff, WaitsDoubleAfterTheFreeAllowanceUpToTheCap) {
  fakes::ManualClocks clock(1000.0);
  Backoff ip(&clock);
  Make(ip, 3, 300);
  const std::vector<double> want = {0, 0, 0, 1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300};
  // Past the free allowance, failure n waits 2^(n - Free - 1) seconds up to Cap. With Free 3 the
  // 4th waits 1, the 12th 256, and the 13th 300 instead of 512.
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(ip.Fail(std::string("a")), want[i]) << i + 1;
  Backoff account(&clock);
  Make(account, 10, 30);
  const std::vector<double> want2 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 4, 8, 16, 30, 30};
  for (size_t i = 0; i < want2.size(); i++) EXPECT_EQ(account.Fail(std::monostate{}), want2[i]) << i + 1;
}

TEST(Backoff, WaitRetryAfterForgetAndOK) {
  fakes::ManualClocks clock(1000.0);
  Backoff b(&clock);
  Make(b, 3, 300);
  for (int i = 0; i < 4; i++) b.Fail(std::string("ip"));
  EXPECT_EQ(b.Wait(std::string("ip")), 1);
  EXPECT_EQ(RetryAfter({{&b, std::string("ip")}}), 1);
  clock.AdvanceSeconds(0.5);
  EXPECT_EQ(b.Wait(std::string("ip")), 0.5);
  // RetryAfter gives whole seconds and rounds up: half a second left is 1, and 0 comes only when
  // the wait is over.
  EXPECT_EQ(RetryAfter({{&b, std::string("ip")}}), 1);
  clock.AdvanceSeconds(0.5);
  EXPECT_EQ(RetryAfter({{&b, std::string("ip")}}), 0);

  // Keys of different kinds never collide.
  EXPECT_EQ(b.Wait(ReauthKey{0}), 0);
  EXPECT_EQ(b.Wait(std::monostate{}), 0);

  // 3601 s after the last failure the key is forgotten.
  clock.AdvanceSeconds(3601);
  EXPECT_EQ(b.Fail(std::string("ip")), 0);
  EXPECT_EQ(b.Fail(std::string("ip")), 0);
  EXPECT_EQ(b.Fail(std::string("ip")), 0);
  EXPECT_EQ(b.Fail(std::string("ip")), 1);
  b.OK(std::string("ip"));
  for (int i = 0; i < 3; i++) EXPECT_EQ(b.Fail(std::string("ip")), 0);
  EXPECT_EQ(b.Fail(std::string("ip")), 1);
}

TEST(Backoff, TheKeyPastTheSizeEvictsTheOldest) {
  fakes::ManualClocks clock(1000.0);
  Backoff b(&clock);
  // With no free failures the returned wait tells the count: 1 for a key's first failure, 2 for
  // its second.
  Make(b, 0, 300);
  for (int i = 0; i < 10000; i++) {
    // Each key gets its own time, so which one is oldest is never a tie.
    clock.AdvanceSeconds(0.001);
    b.Fail(std::to_string(i));
  }
  EXPECT_EQ(b.Keys(), 10000u);
  clock.AdvanceSeconds(0.001);
  b.Fail(std::string("new"));
  EXPECT_EQ(b.Keys(), 10000u);
  // A kept key's next failure is its second; the evicted oldest starts over.
  EXPECT_EQ(b.Fail(std::string("1")), 2);
  EXPECT_EQ(b.Fail(std::string("new")), 2);
  // Must come last: putting "0" back evicts another key, which would have been "1" had it not been
  // checked already.
  EXPECT_EQ(b.Fail(std::string("0")), 1);
}

TEST(Handoff, MintRedeemAndLimits) {
  fakes::ManualClocks clock(1'700'000'000.0);
  Handoff h(&clock);
  std::vector<std::string> minted;
  for (int i = 0; i < 20; i++) {
    auto n = h.Mint();
    ASSERT_TRUE(n);
    EXPECT_EQ(n->size(), 43u);
    minted.push_back(*n);
    clock.Advance(std::chrono::seconds(1));
  }
  // Only the 16 newest are kept, minted[4] to minted[19]; the first four were pushed out.
  EXPECT_EQ(h.Pending(), 16u);
  for (int i = 0; i < 4; i++) EXPECT_FALSE(h.Redeem(minted[i])) << i;
  EXPECT_TRUE(h.Redeem(minted[4]));
  EXPECT_FALSE(h.Redeem(minted[4]));  // single use
  EXPECT_FALSE(h.Redeem(""));
  EXPECT_EQ(h.Pending(), 15u);

  // 61 s after minting: false, and gone.
  Handoff late(&clock);
  auto n = late.Mint();
  ASSERT_TRUE(n);
  clock.Advance(std::chrono::seconds(61));
  EXPECT_FALSE(late.Redeem(*n));
  // The second try and the count show that the late attempt removed the token as well as refusing
  // it.
  EXPECT_FALSE(late.Redeem(*n));
  EXPECT_EQ(late.Pending(), 0u);
}

}  // namespace
}  // namespace orim::auth
