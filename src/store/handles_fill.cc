/*
 * Joins the handle search of the handles library to the agents table. The search asks about each
 * candidate through a callback that ends in handleTaken, so it sees what the same Queryer sees,
 * including handles written a moment earlier. Opening the database goes through fillHandles, which
 * starts a transaction just when a handle is missing and leaves the writing to fillHandlesIn.
 */
#include "store/handles_fill.h"

#include "handles/handles.h"
#include "store/connections.h"
#include "store/helpers.h"

namespace orim::store {

namespace {

// The returned function holds references to ctx and q, so it must not outlive them; both callers
// below use it up within one call.
handles::TakenFunc TakenOn(const base::Context& ctx, Queryer& q) {
  return [&ctx, &q](std::string_view candidate, int64_t id) -> Result<bool> {
    return handleTaken(ctx, q, std::string(candidate), id);
  };
}

}  // namespace

Result<bool> handleTaken(const base::Context& ctx, Queryer& q, const std::string& handle,
                         int64_t id) {
  // The column is lowered but the candidate is not, so "Bob" would miss a stored "bob". Rows with
  // a NULL handle do not match.
  auto n = TRY(queryOne<int64_t>(ctx, q, "SELECT count(*) FROM agents WHERE lower(handle)=? AND id!=?",
                                 scanInt, args(handle, id)));
  return n.value_or(0) > 0;
}

Result<std::string> freeHandle(const base::Context& ctx, Queryer& q, const std::string& base,
                               int64_t id) {
  return handles::freeHandle(base, id, TakenOn(ctx, q));
}

Result<std::string> autoHandle(const base::Context& ctx, Queryer& q, const std::string& slug,
                               int64_t id) {
  return handles::autoHandle(slug, id, TakenOn(ctx, q));
}

Result<void> fillHandlesIn(const base::Context& ctx, Queryer& q) {
  struct Missing {
    int64_t id;
    std::string slug;
  };
  auto rows = TRY(queryAll<Missing>(ctx, q,
                                    "SELECT id, slug FROM agents WHERE handle IS NULL ORDER BY id",
                                    [](const Row& r) -> Result<Missing> {
                                      return Missing{r.Int(0), r.Text(1)};
                                    }));
  // In id order: a handle stored for an earlier row counts as taken for the
  // later ones.
  for (const auto& row : rows) {
    std::string h = TRY(autoHandle(ctx, q, row.slug, row.id));
    TRY(exec(ctx, q, "UPDATE agents SET handle=? WHERE id=?", args(h, row.id)));
  }
  return Ok();
}

Result<void> fillHandles(const base::Context& ctx, Conn& writer) {
  auto missing = TRY(queryOne<int64_t>(ctx, writer,
                                       "SELECT count(*) FROM agents WHERE handle IS NULL", scanInt));
  // This count just decides whether to write; fillHandlesIn selects the rows again inside the
  // transaction.
  if (missing.value_or(0) == 0) return Ok();
  return immediateTx(ctx, writer, [&] { return fillHandlesIn(ctx, writer); });
}

}  // namespace orim::store
