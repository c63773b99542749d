/*
 * Runs the manager's Cleanup against a real settings store and checks what it deletes, what it
 * keeps and what it reports. Each test seeds settings rows, secrets and an account record, runs
 * Cleanup, then reads the store back along with the log and a count of OnChange calls. The result
 * is true when something old was removed, false when there was nothing to do, and an error when
 * the deletion failed. The account record is reset before the transaction that deletes the keys,
 * so a failure can leave the first step done and the second undone. A later run must then complete
 * the work.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "kelmoauth/manager_fixture.h"

namespace orim::kelmoauth {
namespace {

const std::vector<std::string> kOldKeys = {"claude.api_key", "claude.auth_mode", "claude.oauth_token", "kelmo.llm_key",
                                           "kelmo.mcp_key",  "kelmo.device_id",  "media.api_key"};
// Compared with the whole log, so a second copy of the line, or any other line, fails the test.
constexpr const char* kRemoved = "kelmo sign-in: removed the old Orim keys; sign in with your Orim account\n";

class CleanupTest : public testing::ManagerTest {
 protected:
  void SetUp() override {
    ManagerTest::SetUp();
    // Counts notifications, so a test can tell a reported cleanup from a silent one.
    m_->OnChange = [this] { ++changes_; };
  }
  // The account record and refresh token, written as the registry would.
  void PutAccount(const char* account, const char* refresh) {
    // The account text must be valid JSON, as the parse result is dereferenced at once. A null
    // refresh pointer writes a JSON null, while "" writes an empty text; the tests use both as "no
    // token".
    json::Obj changes{{"kelmo.account", *json::ParseJSON(account)},
                      {"kelmo.refresh_token", refresh ? json::Value(refresh) : json::Value()}};
    auto r = reg_->Update(ctx_, changes);
    ASSERT_TRUE(r) << r.error().What();
  }
  // Goes to the store directly, past the registry. The value is stored as JSON, so it reads back
  // with quotes around it.
  void PutRows(const std::vector<std::string>& keys) {
    std::map<std::string, json::Value> rows;
    for (const auto& k : keys) rows[k] = "old-" + k;
    ASSERT_TRUE(st_->SetSettings(ctx_, rows));
  }
  void PutSecrets(const std::vector<std::string>& keys) {
    // The text is a placeholder that the registry did not seal, so tests check only whether these
    // secrets exist, never their value.
    for (const auto& k : keys) ASSERT_TRUE(st_->SetSecret(ctx_, k, "sealed-" + k));
  }
  // Every settings row (key=text) and secret key, in one text.
  std::string Snapshot() {
    std::string out;
    const auto rows = st_->Settings(ctx_).value();
    for (const auto& [k, v] : rows) out += k + "=" + v + "\n";
    const auto secrets = st_->AllSecrets(ctx_).value();
    // Only the key of a secret is recorded, so a changed secret value would not show in a
    // comparison of two snapshots.
    for (const auto& s : secrets) out += "secret " + s.Key + "\n";
    return out;
  }
  bool HasOld() {
    auto rows = *st_->Settings(ctx_);
    for (const auto& k : kOldKeys) {
      // A key counts as present if either its row or its secret survives, since the two are stored
      // apart and can exist alone.
      if (rows.count(k) || *st_->Secret(ctx_, k)) return true;
    }
    return false;
  }
  // The text comes back with its keys sorted: a record written as display, connected_at is
  // expected as connected_at, display.
  std::string Account() { return json::Marshal(*reg_->Value(ctx_, "kelmo.account")).value_or("?"); }
  Result<bool> Run() { return m_->Cleanup(ctx_); }

  int changes_ = 0;
};

// A live account without key_fp and a setting that merely shares the "claude." prefix are not old.
// Equal snapshots show that no row or secret came or went.
TEST_F(CleanupTest, NothingOldFindsNothing) {
  PutAccount(R"({"display":"Sara","connected_at":1700000000})", "rt-live");
  PutRows({"claude.base_url"});
  const std::string before = Snapshot();
  auto r = Run();
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_FALSE(*r);
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Logs(), "");
  EXPECT_EQ(changes_, 0);
}

TEST_F(CleanupTest, ASecretWithoutARowIsRemoved) {
  PutSecrets({"kelmo.mcp_key"});
  auto r = Run();
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_TRUE(*r);
  EXPECT_FALSE(*st_->Secret(ctx_, "kelmo.mcp_key"));
  EXPECT_EQ(Logs(), kRemoved);
  EXPECT_EQ(changes_, 1);
  // Run again after a success: nothing left, nothing said.
  auto again = Run();
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(Logs(), kRemoved);
  EXPECT_EQ(changes_, 1);
}

TEST_F(CleanupTest, EveryOldKeyGoesOtherSettingsStay) {
  // The account first: the registry makes its key only for a database
  // without secrets.
  PutAccount(R"({"display":"Sara","connected_at":1700000000})", "rt-live");
  PutRows(kOldKeys);
  PutSecrets(kOldKeys);
  // This key shares its prefix with the old ones, so it would be lost if keys were removed by
  // prefix instead of by exact name.
  PutRows({"claude.base_url"});
  auto r = Run();
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_TRUE(*r);
  EXPECT_FALSE(HasOld());
  const std::string left = Snapshot();
  EXPECT_NE(left.find("claude.base_url=\"old-claude.base_url\""), std::string::npos) << left;
  EXPECT_NE(left.find("secret kelmo.refresh_token"), std::string::npos) << left;
  // Reading through the registry shows the token can still be opened, which its key in the
  // snapshot alone does not prove.
  EXPECT_EQ(*reg_->Str(ctx_, "kelmo.refresh_token"), "rt-live");
  EXPECT_EQ(Account(), R"({"connected_at":1700000000,"display":"Sara"})");
}

// A record with key_fp and no refresh token is reset to an empty object. That alone counts as a
// removal, so the log line and the notification are expected although no old key was stored.
TEST_F(CleanupTest, KeyBasedAccountRecordIsReset) {
  PutAccount(R"({"display":"Sara","key_fp":"ab:cd"})", nullptr);
  auto r = Run();
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_TRUE(*r);
  EXPECT_EQ(Account(), "{}");
  EXPECT_EQ(Logs(), kRemoved);
  EXPECT_EQ(changes_, 1);
  // An empty refresh token counts as none.
  PutAccount(R"({"key_fp":"ab:cd"})", "");
  EXPECT_TRUE(*Run());
  EXPECT_EQ(Account(), "{}");
}

// The refresh token decides: with one present, the record is kept whole, key_fp included, even
// when old keys beside it are removed.
TEST_F(CleanupTest, KeyBasedRecordWithARefreshTokenIsKept) {
  PutAccount(R"({"display":"Sara","key_fp":"ab:cd"})", "rt-live");
  auto r = Run();
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_FALSE(*r);
  // With old keys beside it, only the keys go.
  PutRows({"kelmo.device_id"});
  EXPECT_TRUE(*Run());
  EXPECT_FALSE(HasOld());
  EXPECT_EQ(Account(), R"({"display":"Sara","key_fp":"ab:cd"})");
}

TEST_F(CleanupTest, FailureInsideTheTransactionDeletesNothing) {
  PutAccount(R"({"key_fp":"ab:cd"})", nullptr);
  PutRows(kOldKeys);
  PutSecrets(kOldKeys);
  // The rows go after the secrets and media.api_key last: failing there
  // must bring back everything deleted before it.
  ASSERT_TRUE(store::testing::WriterPool(*st_)->Exec(ctx_,
                                  "CREATE TRIGGER keep_rows BEFORE DELETE ON settings WHEN old.key = 'media.api_key' "
                                  "BEGIN SELECT RAISE(ABORT, 'disk is full'); END",
                                  {}));
  auto r = Run();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().What().find("disk is full"), std::string::npos) << r.error().What();
  // Both tables are checked, because the secrets were deleted before the failing row and return
  // only if one transaction covers them all.
  for (const auto& k : kOldKeys) {
    EXPECT_TRUE(*st_->Secret(ctx_, k)) << k;
    EXPECT_TRUE(st_->Settings(ctx_)->count(k)) << k;
  }
  // The account reset comes before the transaction and stays done.
  EXPECT_EQ(Account(), "{}");
  // A failed run says nothing and notifies no one, even though the account was reset.
  EXPECT_EQ(Logs(), "");
  EXPECT_EQ(changes_, 0);

  // The next start finishes the job.
  ASSERT_TRUE(store::testing::WriterPool(*st_)->Exec(ctx_, "DROP TRIGGER keep_rows", {}));
  auto next = Run();
  ASSERT_TRUE(next) << next.error().What();
  EXPECT_TRUE(*next);
  EXPECT_FALSE(HasOld());
  // Exactly one notification over both runs: the failed one added none.
  EXPECT_EQ(changes_, 1);
}

}  // namespace
}  // namespace orim::kelmoauth
