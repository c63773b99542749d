// The owner table: at most one row (id 1) with the owner's password hash.
#include "store/store.h"

namespace orim::store {

// The query selects a constant, so only the presence of the row matters and the password hash is
// never read.
Result<bool> Store::HasOwner(const base::Context& ctx) {
  auto row = TRY(queryOne<int64_t>(ctx, q(ctx), "SELECT 1 FROM owner WHERE id=1", scanInt));
  return row.has_value();
}

// The fixed id makes the first caller win: a later call hits the conflict, leaves the stored hash
// alone and returns false. The new row and the removal of sessions belong to one write. The time
// comes from the parameter, which hides the store's own now() in this method.
Result<bool> Store::CreateOwner(const base::Context& ctx, std::string_view password_hash,
                                double now) {
  bool inserted = false;
  TRY(write(ctx, [&](const base::Context& c, Queryer& tx) -> Result<void> {
    int64_t n = TRY(exec(c, tx,
                         "INSERT INTO owner(id,password,created,updated) VALUES(1,?,?,?) "
                         "ON CONFLICT(id) DO NOTHING",
                         args(password_hash, now, now)));
    inserted = n == 1;
    // No session from before the owner existed may survive its creation.
    if (inserted) TRY(exec(c, tx, "DELETE FROM sessions"));
    return Ok();
  }));
  return inserted;
}

Result<std::optional<std::string>> Store::OwnerPassword(const base::Context& ctx) {
  return queryOne<std::string>(ctx, q(ctx), "SELECT password FROM owner WHERE id=1", scanText);
}

// Only updates: without an owner row it changes nothing, still returns success and creates no
// owner.
Result<void> Store::SetOwnerPassword(const base::Context& ctx, std::string_view password_hash,
                                     double now) {
  return write(ctx, [&](const base::Context& c, Queryer& tx) -> Result<void> {
    TRY(exec(c, tx, "UPDATE owner SET password=?, updated=? WHERE id=1",
             args(password_hash, now)));
    return Ok();
  });
}

}  // namespace orim::store
