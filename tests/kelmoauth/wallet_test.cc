// Case tables leave trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "kelmoauth/manager_fixture.h"

namespace orim::kelmoauth {
namespace {

using fakes::KelmoAnswer;

// Tests the account summary that the manager assembles from three calls: subscription, usage, and
// the balance over the MCP route. Each test starts signed in with an empty request log, then
// scripts the fake's routes, moves the test clock and compares the summary's JSON or its pointer.
// An equal pointer means the cache answered; a higher kSub count means a fetch went out.
constexpr const char* kSub = "GET /v1/subscription";
constexpr const char* kUsage = "GET /v1/usage";
constexpr const char* kMCP = "POST /mcp";

class WalletTest : public testing::ManagerTest {
 protected:
  // The log is cleared after signing in, so that requests made by the sign-in don't enter the
  // counts.
  void SetUp() override {
    ManagerTest::SetUp();
    SignIn();
    fake_.ClearLog();
  }
  // With fresh set, the call goes past the cache through WalletFresh. A failed call is reported
  // here and gives nullptr.
  std::shared_ptr<const kelmoauth::Wallet> Get(const base::Context& ctx, bool fresh = false) {
    auto w = fresh ? m_->WalletFresh(ctx) : m_->Wallet(ctx);
    EXPECT_TRUE(w) << w.error().What();
    return w ? *w : nullptr;
  }
  // A null summary becomes "none" and a marshalling failure "?", so a comparison fails with
  // readable text instead of crashing.
  static std::string Text(const std::shared_ptr<const kelmoauth::Wallet>& w) {
    return w ? json::Marshal(w->JSON()).value_or("?") : "none";
  }
  // Writes the stored account directly, without a sign-in. The text must be valid JSON, because
  // the parse result is dereferenced unchecked.
  void PutAccount(const char* account) {
    ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"kelmo.account", *json::ParseJSON(account)}}));
  }
};

TEST(WalletNoAccount, EmptySummaryWithEveryKey) {
  const std::string want =
      R"({"plan":null,"balance":null,"billing":null,"limits":null,"signed_in":false,"available":false,)"
      R"("plan_known":false,"checked_at":null})";
  EXPECT_EQ(json::Marshal(kelmoauth::Wallet{}.JSON()).value(), want);
}

TEST_F(WalletTest, NoAccountSendsNothingAndCachesNothing) {
  ASSERT_TRUE(m_->SignOut(ctx_));
  // Signing out may itself send requests; only those made after this point count.
  fake_.ClearLog();
  auto a = Get(ctx_);
  EXPECT_EQ(Text(a), R"({"plan":null,"balance":null,"billing":null,"limits":null,"signed_in":false,)"
                     R"("available":false,"plan_known":false,"checked_at":null})");
  // The first summary is still held by a, so a new one can't reuse its address: different pointers
  // prove that nothing was cached.
  EXPECT_NE(a, Get(ctx_));
  EXPECT_EQ(fake_.Log().size(), 0u);
}

TEST_F(WalletTest, SummaryForms) {
  const char* kPro =
      R"({"active":true,"plan":"pro","plan_name":"Orim Pro","tier":"max","started_at":"2024-01-01T00:00:00Z",)"
      R"("expires_at":"2030-01-01T00:00:00Z"})";
  struct Case {
    const char* name;
    const char* sub;
    const char* usage;
    int balanceStatus;  // 200: the fake's balance of 12.5
    const char* want;
  };
  // Used percent is used over limit: 2 of 8 gives 25.0. Times become Unix seconds, so
  // 2030-01-01T00:00:00Z gives 1893456000. When the balance call fails, balance_credits from the
  // usage fills in, here 3. Billing by credits drops the limits even if the usage carries them,
  // while an inactive subscription drops plan and billing but keeps the limits, and plan_known
  // stays true because the plan was read.
  const Case cases[] = {
      {"plan with a five-hour limit", kPro,
       R"({"billing":"plan","user_daily_used":2,"user_daily_limit":8,"daily_reset_at":"2030-01-01T00:00:00Z"})", 200,
       R"({"plan":{"name":"Orim Pro","tier":"max","started_at":1704067200,"expires_at":1893456000},"balance":12.5,)"
       R"("billing":"plan","limits":{"five_hour":{"used_pct":25.0,"resets_at":1893456000},"weekly":null},)"
       R"("signed_in":true,"available":true,"plan_known":true,"checked_at":1700000000})"},
      {"plan without limits", R"({"active":true,"plan":"pro"})", R"({"billing":"plan"})", 200,
       R"({"plan":{"name":"","tier":null,"started_at":null,"expires_at":null},"balance":12.5,"billing":"plan",)"
       R"("limits":null,"signed_in":true,"available":true,"plan_known":true,"checked_at":1700000000})"},
      {"credits whose balance call fails", R"({"active":true,"plan":"credits"})",
       R"({"billing":"credits","balance_credits":3})", 500,
       R"({"plan":null,"balance":3.0,"billing":"credits","limits":null,"signed_in":true,"available":true,)"
       R"("plan_known":true,"checked_at":1700000000})"},
      {"credits said by the usage only, limits ignored", kPro,
       R"({"billing":"credits","user_daily_used":2,"user_daily_limit":8})", 200,
       R"({"plan":{"name":"Orim Pro","tier":"max","started_at":1704067200,"expires_at":1893456000},"balance":12.5,)"
       R"("billing":"credits","limits":null,"signed_in":true,"available":true,"plan_known":true,)"
       R"("checked_at":1700000000})"},
      {"inactive subscription", R"({"active":false,"plan":"pro"})",
       R"({"billing":"plan","user_daily_used":2,"user_daily_limit":8})", 200,
       R"({"plan":null,"balance":12.5,"billing":null,"limits":{"five_hour":{"used_pct":25.0,"resets_at":null},)"
       R"("weekly":null},"signed_in":true,"available":true,"plan_known":true,"checked_at":1700000000})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_.SetSubscription(c.sub);
    fake_.SetUsage(c.usage);
    if (c.balanceStatus != 200) fake_.Always(kMCP, {.status = c.balanceStatus, .body = "down"});
    // The clock stands still between cases, so a cached read would return the previous case's
    // summary.
    EXPECT_EQ(Text(Get(ctx_, true)), c.want);
    // Removes the failing balance answer before the next case, which expects 12.5 again.
    fake_.Clear(kMCP);
  }
  // The fallback to the usage's balance still leaves the failed call in the log.
  EXPECT_TRUE(Logs().find("kelmo sign-in: account summary: reading the balance: ") != std::string::npos) << Logs();
}

TEST_F(WalletTest, EveryPartFailingLeavesAnUnavailableSummary) {
  // The account is still signed in and checked_at is set: the attempt counts even though nothing
  // was read.
  for (const char* route : {kSub, kUsage, kMCP}) fake_.Always(route, {.status = 503, .body = "down"});
  EXPECT_EQ(Text(Get(ctx_)), R"({"plan":null,"balance":null,"billing":null,"limits":null,"signed_in":true,)"
                             R"("available":false,"plan_known":false,"checked_at":1700000000})");
  const std::string logs = Logs();
  // One failed part must not stop the others from being tried and logged.
  for (const char* part : {"reading the plan: ", "reading the balance: ", "reading the usage: "}) {
    EXPECT_TRUE(logs.find(std::string("kelmo sign-in: account summary: ") + part) != std::string::npos) << logs;
  }
}

TEST_F(WalletTest, CacheLifetimeFollowsCompleteness) {
  struct Case {
    const char* name;
    const char* failRoute;  // nullptr: every call succeeds
    int status;
    int lifetime;
  };
  // A complete summary lives 60 seconds and one with a failed part 15. A 401, 402 or 403 from the
  // usage route counts as an answer, not a failure, so it keeps the full 60.
  const Case cases[] = {
      {"every part read", nullptr, 0, 60},
      {"balance failed", kMCP, 500, 15},
      {"plan failed", kSub, 500, 15},
      {"usage failed", kUsage, 500, 15},
      {"usage refused 401", kUsage, 401, 60},
      {"usage refused 402", kUsage, 402, 60},
      {"usage refused 403", kUsage, 403, 60},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.failRoute) fake_.Always(c.failRoute, {.status = c.status, .body = R"({"error":"refused"})"});
    auto first = Get(ctx_, true);
    // Counts run on across the cases, so the checks below are relative to this value.
    const int fetches = fake_.Count(kSub);
    // Tests the exact edge: for a lifetime of 60 the cache still answers at 59 seconds and no
    // longer at 60.
    clock_.AdvanceSeconds(c.lifetime - 1);
    EXPECT_EQ(Get(ctx_), first);
    EXPECT_EQ(fake_.Count(kSub), fetches);
    clock_.AdvanceSeconds(1);
    auto next = Get(ctx_);
    EXPECT_NE(next, first);
    EXPECT_EQ(fake_.Count(kSub), fetches + 1);
    EXPECT_EQ(UnixSeconds(next->CheckedAt), clock_.UnixSecs());
    if (c.failRoute) fake_.Clear(c.failRoute);
  }
}

TEST_F(WalletTest, AnotherAccountIsNotServedTheCache) {
  auto first = Get(ctx_);
  auto again = Get(ctx_);
  EXPECT_EQ(again, first);
  auto acc = *m_->SignedIn(ctx_);
  ASSERT_TRUE(acc);
  // Only the display name changes, and that is enough for the cached summary to belong to another
  // account.
  json::Obj other = acc->Stored();
  other.Set("display", "Someone else");
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"kelmo.account", other}}));
  auto next = Get(ctx_);
  EXPECT_NE(next, first);
  // One fetch for the first account and one for the changed one; the repeated read added none.
  EXPECT_EQ(fake_.Count(kSub), 2);
}

TEST_F(WalletTest, InvalidAccountSendsNothingAndIsKeptBriefly) {
  // An account marked invalid still reads as signed in, but no call is made for it.
  PutAccount(R"({"display":"Sara","invalid":true,"connected_at":1700000000})");
  auto w = Get(ctx_);
  EXPECT_EQ(Text(w), R"({"plan":null,"balance":null,"billing":null,"limits":null,"signed_in":true,)"
                     R"("available":false,"plan_known":false,"checked_at":1700000000})");
  // The empty summary gets the short lifetime: kept at 14 seconds, rebuilt at 15, with no request
  // either time.
  clock_.AdvanceSeconds(14);
  EXPECT_EQ(Get(ctx_), w);
  clock_.AdvanceSeconds(1);
  EXPECT_NE(Get(ctx_), w);
  EXPECT_EQ(fake_.Log().size(), 0u);
}

TEST_F(WalletTest, DropDuringFetchMakesTheNextCallFetch) {
  // The drop lands while the fetch holds the wallet lock: it must not block.
  fake_.Script(kSub, {.passthrough = true, .hold = [this] { m_->DropWallet(); }});
  // The caller still receives the complete summary, but the drop during the fetch keeps it out of
  // the cache.
  auto first = Get(ctx_);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->complete());
  auto second = Get(ctx_);
  EXPECT_NE(second, first);
  EXPECT_EQ(fake_.Count(kSub), 2);
  // The drop was scripted for one answer only, so the second fetch is cached and the count stays
  // at 2.
  EXPECT_EQ(Get(ctx_), second);
  EXPECT_EQ(fake_.Count(kSub), 2);
  // WalletFresh always fetches.
  EXPECT_NE(Get(ctx_, true), second);
  EXPECT_EQ(fake_.Count(kSub), 3);
}

TEST_F(WalletTest, CancelledCallerGetsItsSummaryUncached) {
  auto before = Get(ctx_);
  ASSERT_TRUE(before && before->complete());
  // Empties the cache, so that the cancelled call has to fetch instead of getting the earlier
  // summary.
  m_->DropWallet();
  auto [cctx, cancel] = ctx_.WithCancel();
  // The caller gives up while the plan is read, and that read then fails:
  // whatever the other two calls manage, the summary is partial.
  fake_.Script(kSub, {.status = 503, .body = "down", .hold = [cancel = cancel] { cancel(); }});
  auto partial = Get(cctx);
  ASSERT_TRUE(partial);
  EXPECT_NE(partial, before);
  EXPECT_TRUE(partial->SignedIn);
  EXPECT_FALSE(partial->PlanKnown);
  // Not cached: the next caller fetches and keeps what it got.
  auto next = Get(ctx_);
  EXPECT_NE(next, partial);
  EXPECT_TRUE(next->complete());
  // The three fetches are the first, the cancelled one and the one after it; the last read comes
  // from the cache.
  EXPECT_EQ(fake_.Count(kSub), 3);
  EXPECT_EQ(Get(ctx_), next);
}

TEST_F(WalletTest, TheThreeCallsOverlap) {
  // Each answer is held until all three requests have arrived; calls made
  // one after another would leave the first one waiting for the others.
  std::atomic<int> sawAll{0};
  auto gate = [this, &sawAll] {
    // Each hook counts itself only if all three routes were reached while it held its own answer.
    // Calls made in turn would leave the first hook without the other two, and the total below 3.
    if (fake_.WaitFor(kSub, 1) && fake_.WaitFor(kUsage, 1) && fake_.WaitFor(kMCP, 1)) ++sawAll;
  };
  for (const char* route : {kSub, kUsage, kMCP}) fake_.Script(route, {.passthrough = true, .hold = gate});
  auto w = Get(ctx_);
  ASSERT_TRUE(w);
  EXPECT_EQ(sawAll.load(), 3);
  EXPECT_TRUE(w->complete()) << Text(w);
}

}  // namespace
}  // namespace orim::kelmoauth
