// The meta table: the store's own bookkeeping texts.
#include "store/store.h"

namespace orim::store {

// Gives none for a key without a row.
Result<std::optional<std::string>> Store::Meta(const base::Context& ctx, std::string_view key) {
  return queryOne<std::string>(ctx, q(ctx), "SELECT value FROM meta WHERE key=?", scanText,
                               args(key));
}

// An empty value deletes the row, so Meta then gives none and not an empty text. Deleting a key
// that is not there succeeds as well.
Result<void> Store::SetMeta(const base::Context& ctx, std::string_view key,
                            std::string_view value) {
  return write(ctx, [&](const base::Context& c, Queryer& tx) -> Result<void> {
    if (value.empty()) {
      TRY(exec(c, tx, "DELETE FROM meta WHERE key=?", args(key)));
      return Ok();
    }
    // Inserts or replaces in one statement, so a key keeps a single row.
    TRY(exec(c, tx,
             "INSERT INTO meta(key,value) VALUES(?,?) "
             "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
             args(key, value)));
    return Ok();
  });
}

}  // namespace orim::store
