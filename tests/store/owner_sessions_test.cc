// The owner row and the owner's sessions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/helpers.h"
#include "store/store.h"
#include "store_fixture.h"

namespace orim::store {
namespace {

using testing::QueryInt;
using testing::StoreTest;

// Checks the single owner row and the session rows, reading back through the store and, where a
// plain count or column is wanted, through raw SQL on the reader pool. Creating an owner also
// clears the sessions, but only when it really creates one, and both effects stand or fall with
// the surrounding transaction. Times are passed in by the tests, so ordering and expiry can be
// tried on exact boundaries.
class OwnerSessionsTest : public StoreTest {
 protected:
  int64_t Add(const std::string& hash, double created, double reauth = 0) {
    auto id = st_->AddSession(ctx_, hash, created, reauth, "127.0.0.1", "test agent");
    EXPECT_TRUE(id) << id.error().What();
    // ASSERT needs a void function, so a failed add is recorded above and yields -1 here.
    return id.value_or(-1);
  }
  std::vector<int64_t> ListedIDs() {
    std::vector<int64_t> out;
    auto list = st_->Sessions(ctx_);
    EXPECT_TRUE(list);
    if (list) {
      for (const auto& s : *list) out.push_back(s.ID);
    }
    return out;
  }
  int64_t SessionRows() { return QueryInt(*testing::ReaderPool(*st_), "SELECT count(*) FROM sessions"); }
};

TEST_F(OwnerSessionsTest, CreateOwnerOnlyOnceAndWipesSessionsOnlyThen) {
  EXPECT_FALSE(*st_->HasOwner(ctx_));
  // Without an owner the call succeeds and holds an empty optional.
  EXPECT_FALSE(st_->OwnerPassword(ctx_)->has_value());
  ASSERT_TRUE(st_->SetOwnerPassword(ctx_, "scrypt$x", 5));  // no owner: nothing happens
  EXPECT_FALSE(*st_->HasOwner(ctx_));

  Add("before-1", 1);
  Add("before-2", 2);
  auto first = st_->CreateOwner(ctx_, "scrypt$first", 10);
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  // Both earlier sessions go together with the successful creation.
  EXPECT_EQ(SessionRows(), 0);
  EXPECT_TRUE(*st_->HasOwner(ctx_));

  // Added after the wipe to show that a refused second creation, which answers false and not an
  // error, leaves both the sessions and the first password alone.
  Add("after", 11);
  auto second = st_->CreateOwner(ctx_, "scrypt$second", 20);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
  EXPECT_EQ(**st_->OwnerPassword(ctx_), "scrypt$first");
  EXPECT_EQ(SessionRows(), 1);

  ASSERT_TRUE(st_->SetOwnerPassword(ctx_, "scrypt$third", 30));
  EXPECT_EQ(**st_->OwnerPassword(ctx_), "scrypt$third");
  // A password change moves updated to 30 and leaves created at 10.
  EXPECT_EQ(QueryInt(*testing::ReaderPool(*st_), "SELECT created FROM owner"), 10);
  EXPECT_EQ(QueryInt(*testing::ReaderPool(*st_), "SELECT updated FROM owner"), 30);
}

TEST_F(OwnerSessionsTest, CreateOwnerInsideAFailedTransactionLeavesSessions) {
  Add("kept", 1);
  // The call is given tx, not ctx_, so it takes part in this transaction; returning an error then
  // undoes it, although it reported true inside.
  auto r = st_->Do(ctx_, [&](const base::Context& tx) -> Result<void> {
    EXPECT_TRUE(*st_->CreateOwner(tx, "scrypt$x", 10));
    return Errorf("set-up failed later");
  });
  ASSERT_FALSE(r);
  EXPECT_FALSE(*st_->HasOwner(ctx_));
  // The session wipe is rolled back along with the owner row.
  EXPECT_EQ(SessionRows(), 1);
}

TEST_F(OwnerSessionsTest, SessionLookupTouchAndReauth) {
  int64_t id = Add("hash-a", 100, 700);
  auto s = st_->SessionByHash(ctx_, "hash-a");
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->ID, id);
  EXPECT_EQ((*s)->Created, 100);
  // A new session counts as last seen at its creation.
  EXPECT_EQ((*s)->LastSeen, 100);
  EXPECT_EQ((*s)->ReauthUntil, 700);
  EXPECT_FALSE(*st_->SessionByHash(ctx_, "hash-b"));

  ASSERT_TRUE(st_->TouchSession(ctx_, id, 150));
  ASSERT_TRUE(st_->SetSessionReauth(ctx_, id, 900));
  ASSERT_TRUE(st_->TouchSession(ctx_, 999, 150));  // absent: no error
  ASSERT_TRUE(st_->SetSessionReauth(ctx_, 999, 150));
  s = st_->SessionByHash(ctx_, "hash-a");
  EXPECT_EQ((*s)->LastSeen, 150);
  EXPECT_EQ((*s)->ReauthUntil, 900);

  // The token hash is unique.
  auto dup = st_->AddSession(ctx_, "hash-a", 1, 0, "", "");
  ASSERT_FALSE(dup);
  // Checks the kind of error too, so that some other failure of the insert does not pass.
  EXPECT_TRUE(isUnique(dup.error())) << dup.error().What();
}

TEST_F(OwnerSessionsTest, ListMostRecentFirstThenHigherID) {
  int64_t a = Add("a", 10);
  int64_t b = Add("b", 10);
  int64_t c = Add("c", 5);
  // c was created first in time, but the order goes by last seen, so 20 puts it on top. a and b
  // tie at 10, and b's higher id puts it ahead.
  ASSERT_TRUE(st_->TouchSession(ctx_, c, 20));
  EXPECT_EQ(ListedIDs(), (std::vector<int64_t>{c, b, a}));
  auto list = st_->Sessions(ctx_);
  // The exact text also pins down that neither the token hash nor the reauth time appears in the
  // JSON.
  EXPECT_EQ(*(*list)[0].ToJSON().MarshalJSON(),
            fmt::format(R"({{"id":{},"created":5,"last_seen":20,"ip":"127.0.0.1",)"
                        R"("user_agent":"test agent"}})",
                        c));
}

TEST_F(OwnerSessionsTest, DeletionsReportWhatTheyRemoved) {
  EXPECT_FALSE(*st_->DelSession(ctx_, 42));
  std::vector<int64_t> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(Add("s" + std::to_string(i), i));
  EXPECT_TRUE(*st_->DelSession(ctx_, ids[4]));

  // The argument is the session to keep. ids[4] is already gone, so it is not among the removed
  // ones.
  auto removed = st_->DelSessions(ctx_, ids[2]);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, (std::vector<int64_t>{ids[0], ids[1], ids[3]}));
  EXPECT_EQ(ListedIDs(), (std::vector<int64_t>{ids[2]}));

  // With nothing to keep, every remaining session goes; a repeat returns an empty list.
  removed = st_->DelSessions(ctx_, std::nullopt);
  EXPECT_EQ(*removed, (std::vector<int64_t>{ids[2]}));
  EXPECT_TRUE(st_->DelSessions(ctx_, std::nullopt)->empty());
}

TEST_F(OwnerSessionsTest, ExpiryIsStrictOnBothTimes) {
  // The cutoffs below are 100 for created and 300 for last seen. Falling under either one is
  // enough: 99.5 loses the session despite being seen at 500, and 299.5 does so despite creation
  // at 200.
  struct {
    const char* hash;
    double created, seen;
    bool kept;
  } cases[] = {
      {"created-equal", 100, 500, true},  {"seen-equal", 200, 300, true},
      {"created-early", 99.5, 500, false}, {"seen-early", 200, 299.5, false},
  };
  for (const auto& c : cases) {
    int64_t id = Add(c.hash, c.created);
    // Add leaves last seen equal to created, so the second time has to be set separately.
    ASSERT_TRUE(st_->TouchSession(ctx_, id, c.seen));
  }
  auto n = st_->DelExpiredSessions(ctx_, 100, 300);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);
  for (const auto& c : cases) {
    EXPECT_EQ(st_->SessionByHash(ctx_, c.hash)->has_value(), c.kept) << c.hash;
  }
}

}  // namespace
}  // namespace orim::store
