// The OAuth tables: client registrations, pending sign-ins and token sets.
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "fakes/clocks.h"
#include "store/store.h"
#include "store_fixture.h"

namespace orim::store {
namespace {

using testing::QueryInt;
using testing::StoreTest;

// Runs the store's client, pending sign-in and token calls against the fixture's database and
// reads the results back through the same interface. A hand-moved clock, starting at 100, supplies
// the times the store stamps itself, while pending sign-ins carry times passed in by the test.
// Small helpers add pending rows and reduce lookups to hashes or status words, so each test reads
// as a series of state changes. The compare-and-set calls are checked one at a time first and then
// with two threads racing.
class OAuthTest : public StoreTest {
 protected:
  void SetUp() override {
    // Set before the base SetUp so that the store it prepares runs on clock_; the expected times
    // of 100, 200 and 300 rest on this.
    store_clocks_ = &clock_;
    StoreTest::SetUp();
  }
  // A failed ASSERT in here returns from this helper only, and the calling test carries on with
  // the failure recorded.
  void Pending(const std::string& hash, const std::string& name, double created,
               double expires) {
    ASSERT_TRUE(st_->AddOAuthPending(ctx_, hash, name, std::nullopt, "https://as", "cb",
                                     "gAAAA-flow", created, expires));
  }
  std::vector<std::string> OpenHashes(const std::optional<std::string>& name) {
    std::vector<std::string> out;
    auto rows = st_->OAuthPendingOpen(ctx_, name);
    // A failed query is recorded as a failure, so an empty list caused by an error cannot pass for
    // a real "no rows" answer.
    EXPECT_TRUE(rows);
    if (rows) {
      for (const auto& p : *rows) out.push_back(p.StateHash);
    }
    return out;
  }
  std::string Status(const std::string& hash) {
    auto p = st_->OAuthPending(ctx_, hash);
    return p && *p ? (*p)->Status : "<none>";
  }

  fakes::ManualClocks clock_{100.0};
};

TEST_F(OAuthTest, ClientRegistrationIsReplacedWhole) {
  // Two layers: the star unwraps the call's result, and the optional inside is empty when nothing
  // is registered.
  EXPECT_FALSE(*st_->OAuthClient(ctx_, "https://as", "cb"));
  ASSERT_TRUE(st_->SetOAuthClient(ctx_, "https://as", "cb", "one", "client_secret_basic",
                                  std::string("gAAAA-s"), 500.5));
  // Times are written as every record writes them: 100, not 100.0.
  EXPECT_EQ(*(*st_->OAuthClient(ctx_, "https://as", "cb"))->ToJSON().MarshalJSON(),
            R"({"issuer":"https://as","redirect_uri":"cb","client_id":"one",)"
            R"("auth_method":"client_secret_basic","secret":"gAAAA-s","secret_expires":500.5,)"
            R"("created":100})");
  // With the clock moved, a created time of 200 shows that replacing a registration restamps it,
  // unlike a token row, which keeps its first time.
  clock_.SetUnix(200);
  // The empty secret and expiry must overwrite "gAAAA-s" and 500.5; a merge with the old row would
  // leave them behind.
  ASSERT_TRUE(st_->SetOAuthClient(ctx_, "https://as", "cb", "two", "none", std::nullopt,
                                  std::nullopt));
  // Same issuer, other redirect URI: the two together form the key, so this row must survive the
  // deletion of "cb" below.
  ASSERT_TRUE(st_->SetOAuthClient(ctx_, "https://as", "other", "three", "none", std::nullopt,
                                  std::nullopt));
  auto c = st_->OAuthClient(ctx_, "https://as", "cb");
  ASSERT_TRUE(c && *c);
  EXPECT_EQ((*c)->ClientID, "two");
  EXPECT_EQ((*c)->AuthMethod, "none");
  EXPECT_FALSE((*c)->Secret.has_value());
  EXPECT_FALSE((*c)->SecretExpires.has_value());
  EXPECT_EQ((*c)->Created, 200);
  EXPECT_EQ(*(*c)->ToJSON().MarshalJSON(),
            R"({"issuer":"https://as","redirect_uri":"cb","client_id":"two","auth_method":"none",)"
            R"("secret":null,"secret_expires":null,"created":200})");

  ASSERT_TRUE(st_->DelOAuthClient(ctx_, "https://as", "cb"));
  // Deleting what is already gone still succeeds.
  ASSERT_TRUE(st_->DelOAuthClient(ctx_, "https://as", "cb"));
  EXPECT_FALSE(*st_->OAuthClient(ctx_, "https://as", "cb"));
  EXPECT_TRUE(*st_->OAuthClient(ctx_, "https://as", "other"));
}

TEST_F(OAuthTest, PendingSignInMovesThroughItsStates) {
  ASSERT_TRUE(st_->AddOAuthPending(ctx_, "h1", "mcp", int64_t{7}, "https://as", "cb", "f", 10,
                                   610));
  auto p = st_->OAuthPending(ctx_, "h1");
  ASSERT_TRUE(p && *p);
  EXPECT_EQ((*p)->Status, "pending");
  EXPECT_EQ((*p)->SessionID, 7);
  EXPECT_EQ((*p)->Expires, 610);
  // A second row with the same hash is the database's own key error.
  EXPECT_FALSE(st_->AddOAuthPending(ctx_, "h1", "mcp", std::nullopt, "i", "r", "f", 1, 2));

  // The steps work on one row in order, each starting from the status the last one left. The first
  // moves pending to used; the same call again finds "used", not "pending", so it loses and
  // changes nothing.
  struct Step {
    const char* from;
    const char* to;
    bool won;
    const char* after;
  } steps[] = {
      {"pending", "used", true, "used"},    {"pending", "used", false, "used"},
      {"used", "failed", true, "failed"},   {"used", "failed", false, "failed"},
      {"pending", "expired", false, "failed"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(std::string(s.from) + " -> " + s.to);
    EXPECT_EQ(*st_->ClaimOAuthPending(ctx_, "h1", s.from, s.to), s.won);
    EXPECT_EQ(Status("h1"), s.after);
  }
  // An unknown hash is a lost claim, not an error.
  EXPECT_FALSE(*st_->ClaimOAuthPending(ctx_, "absent", "pending", "used"));
}

TEST_F(OAuthTest, OpenSignInsOldestFirstAndDeletions) {
  // Inserted out of time order, so that sorting by created (5, 10, 20, 30) cannot be confused with
  // insertion order.
  Pending("b2", "b", 30, 1000);
  Pending("a2", "a", 20, 1000);
  Pending("a1", "a", 10, 1000);
  Pending("a3", "a", 40, 1000);
  Pending("b1", "b", 5, 1000);
  // A claimed or expired sign-in is no longer open, so a3 and a4 must be missing from the lists
  // even though their expiry is still 1000.
  ASSERT_TRUE(*st_->ClaimOAuthPending(ctx_, "a3", "pending", "used"));
  Pending("a4", "a", 50, 1000);
  ASSERT_TRUE(*st_->ClaimOAuthPending(ctx_, "a4", "pending", "expired"));

  EXPECT_EQ(OpenHashes("a"), (std::vector<std::string>{"a1", "a2"}));
  EXPECT_EQ(OpenHashes(std::nullopt), (std::vector<std::string>{"b1", "a1", "a2", "b2"}));
  EXPECT_TRUE(OpenHashes("nobody").empty());

  // Of six rows, a1, a2, b1 and b2 are still pending, which gives 4; a name without rows adds
  // nothing to the count.
  auto n = st_->DelOAuthPending(ctx_, {"a", "b", "nobody"}, /*only_pending=*/true);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 4);
  EXPECT_EQ(Status("a3"), "used");
  EXPECT_EQ(Status("a4"), "expired");
  // Without the flag the status no longer matters, so the used a3 and the expired a4 go too and
  // the table ends up empty.
  EXPECT_EQ(*st_->DelOAuthPending(ctx_, {"a"}, /*only_pending=*/false), 2);
  EXPECT_EQ(QueryInt(*testing::ReaderPool(*st_), "SELECT count(*) FROM oauth_pending"), 0);
}

TEST_F(OAuthTest, DeleteBeforeIsStrict) {
  // All three share the created time 0, so only the expiry can decide: 99.5 is below the cutoff of
  // 100 and goes, 100 itself stays.
  Pending("early", "c", 0, 99.5);
  Pending("equal", "c", 0, 100);
  Pending("late", "c", 0, 100.5);
  ASSERT_TRUE(st_->DelOAuthPendingBefore(ctx_, 100));
  EXPECT_EQ(Status("early"), "<none>");
  EXPECT_EQ(Status("equal"), "pending");
  EXPECT_EQ(Status("late"), "pending");
}

TEST_F(OAuthTest, TokenRowKeepsItsFirstCreation) {
  EXPECT_TRUE(st_->OAuthTokenNames(ctx_)->empty());
  NewOAuthToken t{"mcp", "gAAAA-1", "https://mcp/x", "https://mcp", "https://as", "cb", "cid",
                  "https://as/token", 500};
  ASSERT_TRUE(st_->SetOAuthToken(ctx_, t));
  // The second write under the same name updates the row: its values and updated time change,
  // while created stays at 100.
  clock_.SetUnix(200);
  t.Tokens = "gAAAA-2";
  t.URL = "https://mcp/y";
  t.ExpiresAt = 900;
  ASSERT_TRUE(st_->SetOAuthToken(ctx_, t));
  auto row = st_->OAuthToken(ctx_, "mcp");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Tokens, "gAAAA-2");
  EXPECT_EQ((*row)->URL, "https://mcp/y");
  EXPECT_EQ((*row)->ExpiresAt, 900);
  EXPECT_EQ((*row)->Created, 100);
  EXPECT_EQ((*row)->Updated, 200);

  clock_.SetUnix(300);
  ASSERT_TRUE(st_->UpdateOAuthTokens(ctx_, "mcp", "gAAAA-3", 1200));
  // Updating an absent name succeeds without adding a row, as the lookup below confirms.
  ASSERT_TRUE(st_->UpdateOAuthTokens(ctx_, "absent", "x", 1));
  row = st_->OAuthToken(ctx_, "mcp");
  EXPECT_EQ((*row)->Tokens, "gAAAA-3");
  EXPECT_EQ((*row)->ExpiresAt, 1200);
  EXPECT_EQ((*row)->Updated, 300);
  EXPECT_FALSE(*st_->OAuthToken(ctx_, "absent"));

  t.Name = "@google";
  ASSERT_TRUE(st_->SetOAuthToken(ctx_, t));
  EXPECT_EQ(*st_->OAuthTokenNames(ctx_), (std::set<std::string>{"@google", "mcp"}));
  // The count covers rows really removed, so "absent" is not in it.
  EXPECT_EQ(*st_->DelOAuthTokens(ctx_, {"mcp", "absent", "@google"}), 2);
  EXPECT_TRUE(st_->OAuthTokenNames(ctx_)->empty());
}

TEST_F(OAuthTest, SwapOnlyReplacesTheTokensItRead) {
  ASSERT_TRUE(st_->SetOAuthToken(ctx_, {"mcp", "old", "u", "r", "i", "cb", "c", "t", 500}));
  // Moved before the losing swap, so that a stray write would show up as an updated time of 200
  // instead of 100.
  clock_.SetUnix(200);
  EXPECT_FALSE(*st_->SwapOAuthTokens(ctx_, "mcp", "stale", "new", 900));
  auto row = st_->OAuthToken(ctx_, "mcp");
  EXPECT_EQ((*row)->Tokens, "old");
  EXPECT_EQ((*row)->Updated, 100);

  EXPECT_TRUE(*st_->SwapOAuthTokens(ctx_, "mcp", "old", "new", 900));
  row = st_->OAuthToken(ctx_, "mcp");
  EXPECT_EQ((*row)->Tokens, "new");
  EXPECT_EQ((*row)->ExpiresAt, 900);
  EXPECT_EQ((*row)->Updated, 200);
  // A missing row reads the same as a mismatch: false, with no error.
  EXPECT_FALSE(*st_->SwapOAuthTokens(ctx_, "absent", "old", "new", 900));
}

// Two threads race for one sign-in and for one token swap, many times over;
// each time exactly one of them wins.
TEST_F(OAuthTest, RacingClaimsAndSwapsHaveOneWinner) {
  constexpr int kRounds = 40;
  for (int round = 0; round < kRounds; ++round) {
    // Fresh keys each round, because a sign-in can leave "pending" only once and "old" can be
    // swapped out only once.
    std::string hash = "h" + std::to_string(round);
    Pending(hash, "c", 0, 1000);
    std::string name = "t" + std::to_string(round);
    ASSERT_TRUE(st_->SetOAuthToken(ctx_, {name, "old", "u", "r", "i", "cb", "c", "t", 1}));

    bool claimed[2] = {false, false};
    bool swapped[2] = {false, false};
    // Holds each thread until both have arrived, so that their calls are likely to overlap.
    std::latch start(2);
    auto racer = [&](int i) {
      start.arrive_and_wait();
      auto c = st_->ClaimOAuthPending(base::Context(), hash, "pending", "used");
      // A failed call counts as a loss, so if both threads fail the flags are equal and the check
      // below catches it.
      claimed[i] = c && *c;
      auto s = st_->SwapOAuthTokens(base::Context(), name, "old", "new-" + std::to_string(i), 2);
      swapped[i] = s && *s;
    };
    {
      // The jthreads join at the end of this block, so the flags are read only after both racers
      // have finished.
      std::jthread a(racer, 0), b(racer, 1);
    }
    EXPECT_NE(claimed[0], claimed[1]) << "round " << round;
    EXPECT_NE(swapped[0], swapped[1]) << "round " << round;
    auto row = st_->OAuthToken(ctx_, name);
    // The stored value must be the one written by the thread that was told it won.
    EXPECT_EQ((*row)->Tokens, swapped[0] ? "new-0" : "new-1");
  }
}

}  // namespace
}  // namespace orim::store
