// The settings, secrets and meta tables.
#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <string>
#include <vector>

#include "fakes/clocks.h"
#include "store/store.h"
#include "store_fixture.h"

namespace orim::store {
namespace {

using testing::QueryInt;
using testing::StoreTest;

// The constructor body runs once clock_ exists and before gtest calls SetUp, so store_clocks_
// already points at a live clock when any SetUp code reads it. Tests then set the time themselves,
// and expected timestamps and expiries are exact numbers.
class KVTablesTest : public StoreTest {
 protected:
  KVTablesTest() { store_clocks_ = &clock_; }
  // Records the keys the writer inserts into settings, in order, through a
  // trigger on the writer's own connection.
  void RecordSettingsInserts() {
    // A TEMP table exists only on the connection that created it, so the table, its trigger and
    // the later read must all go through the writer pool.
    ASSERT_TRUE(testing::WriterPool(*st_)->Exec(ctx_, "CREATE TEMP TABLE inserted(k TEXT)", {}));
    ASSERT_TRUE(testing::WriterPool(*st_)->Exec(ctx_,
                                    "CREATE TEMP TRIGGER record AFTER INSERT ON main.settings "
                                    "BEGIN INSERT INTO inserted VALUES(new.key); END",
                                    {}));
  }
  // Must follow RecordSettingsInserts, since the table is missing before that. Nothing deletes
  // from it, so rowid order is insertion order.
  std::vector<std::string> Inserted() {
    std::vector<std::string> out;
    EXPECT_TRUE(testing::WriterPool(*st_)->Query(ctx_, "SELECT k FROM inserted ORDER BY rowid", {},
                                     [&](const Row& r) -> Result<bool> {
                                       out.push_back(r.Text(0));
                                       return true;
                                     }));
    return out;
  }

  // The store's clock: at 100 until a test moves it.
  fakes::ManualClocks clock_{100};
};

TEST_F(KVTablesTest, SetSettingsWritesSortedKeysAllOrNothing) {
  RecordSettingsInserts();
  // The braces list b before a, but std::map sorts its keys, so iterating it yields a, b, c.
  std::map<std::string, json::Value> values{
      {"b", json::Obj{{"x", 1}, {"y", "t"}}}, {"a", 2.5}, {"c", nullptr}};
  ASSERT_TRUE(st_->SetSettings(ctx_, values));
  EXPECT_EQ(Inserted(), (std::vector<std::string>{"a", "b", "c"}));

  auto got = st_->Settings(ctx_);
  ASSERT_TRUE(got);
  // Values come back as JSON text, not as parsed values. The nullptr stored under c is therefore
  // the four letters null, and the key stays present.
  EXPECT_EQ(*got, (std::map<std::string, std::string>{
                      {"a", "2.5"}, {"b", R"({"x":1,"y":"t"})"}, {"c", "null"}}));

  // A value without a JSON form fails the call before anything is written.
  auto bad = st_->SetSettings(
      ctx_, {{"a", 1}, {"nan", std::numeric_limits<double>::quiet_NaN()}, {"z", 3}});
  ASSERT_FALSE(bad);
  // Key a sorts before nan, so converting and writing one key at a time would already have
  // replaced 2.5 with 1.
  EXPECT_EQ(st_->Settings(ctx_)->at("a"), "2.5");
  EXPECT_EQ(st_->Settings(ctx_)->count("z"), 0u);

  // A statement failing in the middle rolls back the keys before it.
  ASSERT_TRUE(testing::WriterPool(*st_)->Exec(ctx_,
                                  "CREATE TEMP TRIGGER refuse BEFORE INSERT ON main.settings "
                                  "WHEN new.key = 'm' BEGIN SELECT RAISE(ABORT, 'no m'); END",
                                  {}));
  // Key a sorts before m, so its new value 7 is written first. RAISE(ABORT) undoes only its own
  // statement; the return of a to 2.5 must come from a rollback around the whole call.
  ASSERT_FALSE(st_->SetSettings(ctx_, {{"a", 7}, {"m", 1}}));
  EXPECT_EQ(st_->Settings(ctx_)->at("a"), "2.5");
}

TEST_F(KVTablesTest, SettingsCleanTextsAndDeleteQuietly) {
  // The explicit length keeps the NUL inside the key. Without it the constructor would stop there
  // and the key would be just k.
  std::string nul_key("k\0ey", 4);
  ASSERT_TRUE(st_->SetSettings(ctx_, {{nul_key, json::Obj{{std::string("v\0", 2), "a\xff"}}}}));
  auto got = st_->Settings(ctx_);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->count("k\uFFFDey"), 1u);
  // Cleaning reaches inside the JSON too: the NUL in the member name and the invalid UTF-8 byte in
  // its value each become U+FFFD.
  EXPECT_EQ(got->at("k\uFFFDey"), "{\"v\uFFFD\":\"a\uFFFD\"}");

  // The raw key finds the row stored under its cleaned form, so deletes have to clean keys just as
  // writes do. An absent key is no error.
  ASSERT_TRUE(st_->DelSettings(ctx_, {"absent", nul_key}));
  EXPECT_TRUE(st_->Settings(ctx_)->empty());
  EXPECT_TRUE(st_->DelSettings(ctx_, {}));
}

TEST_F(KVTablesTest, SecretRowsKeepOneRowWithTheLastWriteTime) {
  // The star unwraps the Result, leaving an optional. A missing secret is a successful read
  // without a value, not a failure.
  EXPECT_FALSE(*st_->Secret(ctx_, "bot"));
  ASSERT_TRUE(st_->SetSecret(ctx_, "bot", std::string("gAAAA-one")));
  clock_.SetUnix(200);
  ASSERT_TRUE(st_->SetSecret(ctx_, "bot", std::string("gAAAA-two")));
  ASSERT_TRUE(st_->SetSecret(ctx_, "other", std::string("gAAAA-three")));
  // Three writes under two keys leave two rows, as the second write to bot replaced the first.
  EXPECT_EQ(*st_->SecretCount(ctx_), 2);

  auto row = st_->Secret(ctx_, "bot");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Key, "bot");
  EXPECT_EQ((*row)->Value, "gAAAA-two");
  EXPECT_EQ((*row)->Updated, 200);

  // Writing nullopt deletes the row, and doing so for a key that was never stored succeeds as
  // well.
  ASSERT_TRUE(st_->SetSecret(ctx_, "bot", std::nullopt));
  EXPECT_FALSE(*st_->Secret(ctx_, "bot"));
  EXPECT_EQ(*st_->SecretCount(ctx_), 1);
  ASSERT_TRUE(st_->SetSecret(ctx_, "never stored", std::nullopt));
}

TEST_F(KVTablesTest, KeysWithNulMeetTheirCleanedForm) {
  std::string nul_key("a\0b", 3);
  ASSERT_TRUE(st_->SetSecret(ctx_, nul_key, std::string("tok")));
  auto row = st_->Secret(ctx_, "a\uFFFDb");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->Key, "a\uFFFDb");
  // Both spellings reach the same row, because reads clean the key as writes do.
  EXPECT_TRUE(*st_->Secret(ctx_, nul_key));

  ASSERT_TRUE(st_->SetMeta(ctx_, nul_key, "v"));
  EXPECT_EQ(*st_->Meta(ctx_, "a\uFFFDb"), "v");
}

TEST_F(KVTablesTest, EncryptedCountSeesEveryTableThatHoldsTokens) {
  clock_.SetUnix(1000);
  EXPECT_EQ(*st_->EncryptedCount(ctx_), 0);

  // Plain columns and settled or expired sign-ins are no encrypted values
  // that a new key would lose.
  ASSERT_TRUE(st_->SetOAuthClient(ctx_, "https://as", "cb", "id", "none", std::nullopt,
                                  std::nullopt));
  ASSERT_TRUE(st_->AddOAuthPending(ctx_, "old", "c", std::nullopt, "i", "r", "flow", 0, 999));
  ASSERT_TRUE(st_->AddOAuthPending(ctx_, "used", "c", std::nullopt, "i", "r", "flow", 0, 5000));
  // This sign-in would be valid until 5000, so only its changed status keeps it out of the count.
  // The one named old is still pending and drops out by its expiry, 999 against a clock at 1000.
  ASSERT_TRUE(*st_->ClaimOAuthPending(ctx_, "used", "pending", "used"));
  EXPECT_EQ(*st_->EncryptedCount(ctx_), 0);
  EXPECT_EQ(*st_->SecretCount(ctx_), 0);

  NewOAuthToken t;
  t.Name = "mcp";
  t.Tokens = "gAAAA-tokens";
  ASSERT_TRUE(st_->SetOAuthToken(ctx_, t));
  ASSERT_TRUE(st_->SetOAuthClient(ctx_, "https://as2", "cb", "id", "client_secret_post",
                                  std::string("gAAAA-secret"), std::nullopt));
  ASSERT_TRUE(st_->AddOAuthPending(ctx_, "live", "c", std::nullopt, "i", "r", "flow", 0, 2000));
  // The three are the token row, the client with a secret and the live sign-in. The first client
  // has no secret and adds nothing.
  EXPECT_EQ(*st_->EncryptedCount(ctx_), 3);
  EXPECT_EQ(*st_->SecretCount(ctx_), 0);

  ASSERT_TRUE(st_->SetSecret(ctx_, "s", std::string("gAAAA")));
  EXPECT_EQ(*st_->EncryptedCount(ctx_), 4);
  clock_.SetUnix(3000);  // the live sign-in has run out
  // Time alone lowers the count: the live sign-in ended at 2000, which leaves the token, the
  // client secret and the row in secrets.
  EXPECT_EQ(*st_->EncryptedCount(ctx_), 3);
}

TEST_F(KVTablesTest, MetaEmptyValueDeletes) {
  auto missing = st_->Meta(ctx_, "chat.last_seen");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
  ASSERT_TRUE(st_->SetMeta(ctx_, "chat.last_seen", "12.5"));
  ASSERT_TRUE(st_->SetMeta(ctx_, "chat.last_seen", "13.5"));
  EXPECT_EQ(*st_->Meta(ctx_, "chat.last_seen"), "13.5");
  ASSERT_TRUE(st_->SetMeta(ctx_, "chat.last_seen", ""));
  EXPECT_FALSE(st_->Meta(ctx_, "chat.last_seen")->has_value());
  // A missing value could also mean an empty text was stored and hidden on reading. The row count
  // rules that out.
  EXPECT_EQ(QueryInt(*testing::ReaderPool(*st_), "SELECT count(*) FROM meta"), 0);
}

TEST_F(KVTablesTest, ReadsInsideATransactionSeeItsWrites) {
  auto r = st_->Do(ctx_, [&](const base::Context& tx) -> Result<void> {
    // Passing tx instead of ctx_ is what places these calls inside the transaction, so the reads
    // below see rows that are not yet committed.
    TRY(st_->SetSecret(tx, "k", std::string("v")));
    TRY(st_->SetSettings(tx, {{"s", true}}));
    auto row = TRY(st_->Secret(tx, "k"));
    EXPECT_TRUE(row.has_value());
    EXPECT_EQ(TRY(st_->SecretCount(tx)), 1);
    EXPECT_EQ(TRY(st_->Settings(tx)).at("s"), "true");
    // No statement has failed here. The returned error alone makes Do roll back, and the reads
    // after it find neither the secret nor the setting.
    return Errorf("roll back");
  });
  ASSERT_FALSE(r);
  EXPECT_FALSE(*st_->Secret(ctx_, "k"));
  EXPECT_TRUE(st_->Settings(ctx_)->empty());
}

}  // namespace
}  // namespace orim::store
