// The secrets table: encrypted token texts by name. The store keeps the
// text; the secrets module encrypts and decrypts.
#include "store/store.h"

namespace orim::store {

// The optional lets a caller tell a key that has no row from a query that failed.
Result<std::optional<store::Secret>> Store::Secret(const base::Context& ctx,
                                                   std::string_view key) {
  return queryOne<store::Secret>(
      ctx, q(ctx), "SELECT key, value, updated FROM secrets WHERE key=?",
      [](const Row& row) -> Result<store::Secret> {
        store::Secret s;
        // Scan fills its targets by position, so their order has to match the column list in the
        // SELECT.
        row.Scan(s.Key, s.Value, s.Updated);
        return s;
      },
      args(key));
}

Result<std::vector<store::Secret>> Store::AllSecrets(const base::Context& ctx) {
  return queryAll<store::Secret>(ctx, q(ctx), "SELECT key, value, updated FROM secrets",
                                 [](const Row& row) -> Result<store::Secret> {
                                   store::Secret s;
                                   row.Scan(s.Key, s.Value, s.Updated);
                                   return s;
                                 });
}

// nullopt deletes the row, and deleting a key that has none still succeeds. An empty string is a
// value like any other here: its row is written and SecretCount counts it.
Result<void> Store::SetSecret(const base::Context& ctx, std::string_view key,
                              const std::optional<std::string>& value) {
  return write(ctx, [&](const base::Context& c, Queryer& tx) -> Result<void> {
    if (!value) {
      TRY(exec(c, tx, "DELETE FROM secrets WHERE key=?", args(key)));
      return Ok();
    }
    // A key that already exists keeps its row and gets the new value and time, so setting it twice
    // leaves one row.
    TRY(exec(c, tx,
             "INSERT INTO secrets(key,value,updated) VALUES(?,?,?) "
             "ON CONFLICT(key) DO UPDATE SET value=excluded.value, updated=excluded.updated",
             args(key, *value, now())));
    return Ok();
  });
}

Result<int64_t> Store::SecretCount(const base::Context& ctx) {
  // count(*) yields a row even for an empty table, so the fallback to 0 is not how emptiness is
  // reported.
  auto n = TRY(queryOne<int64_t>(ctx, q(ctx), "SELECT count(*) FROM secrets", scanInt));
  return n.value_or(0);
}

// One statement adds up the four counts, so they all describe the same state of the database. With
// 2 secrets, 1 token row with text, 1 client whose secret is NULL and 1 pending sign-in that has
// not expired, the sum is 2 + 1 + 0 + 1 = 4. A sign-in whose expiry equals the current time is
// already left out.
Result<int64_t> Store::EncryptedCount(const base::Context& ctx) {
  // A sign-in's private data matters only while the sign-in can still
  // finish; expired and settled sign-ins are not counted.
  auto n = TRY(queryOne<int64_t>(
      ctx, q(ctx),
      "SELECT (SELECT count(*) FROM secrets)"
      " + (SELECT count(*) FROM oauth_tokens WHERE tokens <> '')"
      " + (SELECT count(*) FROM oauth_clients WHERE secret IS NOT NULL AND secret <> '')"
      " + (SELECT count(*) FROM oauth_pending WHERE status = 'pending' AND expires > ?"
      " AND flow <> '')",
      scanInt, args(now())));
  return n.value_or(0);
}

}  // namespace orim::store
