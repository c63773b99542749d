// The meta table: the store's own bookkeeping texts.
#include "store/query.h"
#include "store/store.h"

namespace orim::store {

Result<std::optional<std::string>> Store::Meta(const base::Context& ctx, std::string_view key) {
  return queryOne<std::string>(ctx, q(ctx), "SELECT value FROM meta WHERE key=?", args({key}),
                               [](const Row& row) { return row.Text(0); });
}

Result<void> Store::SetMeta(const base::Context& ctx, std::string_view key,
                            std::string_view value) {
  if (value.empty()) {
    TRY(execW(ctx, "DELETE FROM meta WHERE key=?", args({key})));
    return Ok();
  }
  TRY(execW(ctx,
            "INSERT INTO meta(key,value) VALUES(?,?) "
            "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
            args({key, value})));
  return Ok();
}

}  // namespace orim::store
