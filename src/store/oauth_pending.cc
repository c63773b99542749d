// The oauth_pending table: sign-ins that wait for their callback, keyed by
// the hash of their state value.
#include "store/store.h"

namespace orim::store {
namespace {

// Shared by both reads below. The order is the one in which scanPending fills its fields, so a
// change here needs the same change there.
constexpr std::string_view kPendingColumns =
    "state_hash, name, session_id, issuer, redirect_uri, flow, status, created, expires";

Result<store::OAuthPending> scanPending(const Row& row) {
  store::OAuthPending p;
  row.Scan(p.StateHash, p.Name, p.SessionID, p.Issuer, p.RedirectURI, p.Flow, p.Status, p.Created,
           p.Expires);
  return p;
}

}  // namespace

// The status always starts as 'pending', the value that OAuthPendingOpen and the only_pending
// deletion look for. The INSERT has no conflict clause, so a violated constraint comes back as an
// error and never overwrites a waiting sign-in.
Result<void> Store::AddOAuthPending(const base::Context& ctx, std::string_view state_hash,
                                    std::string_view name, std::optional<int64_t> session_id,
                                    std::string_view issuer, std::string_view redirect_uri,
                                    std::string_view flow, double created, double expires) {
  return write(ctx, [&](const base::Context& c, Queryer& tx) -> Result<void> {
    TRY(exec(c, tx,
             "INSERT INTO oauth_pending(state_hash,name,session_id,issuer,redirect_uri,flow,"
             "status,created,expires) VALUES(?,?,?,?,?,?,'pending',?,?)",
             args(state_hash, name, session_id, issuer, redirect_uri, flow, created, expires)));
    return Ok();
  });
}

// Neither status nor expiry is part of the lookup: a row that was already claimed or has run out
// is returned too, and the caller must look at both fields.
Result<std::optional<store::OAuthPending>> Store::OAuthPending(const base::Context& ctx,
                                                               std::string_view state_hash) {
  std::string sql = fmt::format("SELECT {} FROM oauth_pending WHERE state_hash=?", kPendingColumns);
  return queryOne<store::OAuthPending>(ctx, q(ctx), sql, scanPending, args(state_hash));
}

// Without a name, the pending sign-ins of all names are listed, oldest first. Expired rows stay in
// the list until they are deleted.
Result<std::vector<store::OAuthPending>> Store::OAuthPendingOpen(
    const base::Context& ctx, const std::optional<std::string>& name) {
  std::string sql =
      fmt::format("SELECT {} FROM oauth_pending WHERE status='pending'", kPendingColumns);
  Args a;
  if (name) {
    sql += " AND name=?";
    a = args(*name);
  }
  sql += " ORDER BY created ASC";
  return queryAll<store::OAuthPending>(ctx, q(ctx), sql, scanPending, a);
}

// The check of the old status and the change to the new one are a single UPDATE, so two callers
// cannot both win the same step. If both ask for 'pending' to 'done', the first changes one row
// and gets true; the second finds 'done', changes none and gets false. An unknown hash gives false
// as well.
Result<bool> Store::ClaimOAuthPending(const base::Context& ctx, std::string_view state_hash,
                                      std::string_view from, std::string_view to) {
  int64_t n = 0;
  TRY(write(ctx, [&](const base::Context& c, Queryer& tx) -> Result<void> {
    n = TRY(exec(c, tx, "UPDATE oauth_pending SET status=? WHERE state_hash=? AND status=?",
                 args(to, state_hash, from)));
    return Ok();
  }));
  return n == 1;
}

Result<int64_t> Store::DelOAuthPending(const base::Context& ctx,
                                       const std::vector<std::string>& names, bool only_pending) {
  const char* sql = only_pending ? "DELETE FROM oauth_pending WHERE name=? AND status='pending'"
                                 : "DELETE FROM oauth_pending WHERE name=?";
  int64_t total = 0;
  TRY(write(ctx, [&](const base::Context& c, Queryer& tx) -> Result<void> {
    // Counting from zero inside the body keeps the total right even if the body is run more than
    // once.
    total = 0;
    // A name listed twice counts its rows once, since the second DELETE finds nothing left.
    for (const std::string& name : names) total += TRY(exec(c, tx, sql, args(name)));
    return Ok();
  }));
  return total;
}

// The comparison is strict: with before = 500, a row that expires at 499 goes and one that expires
// at 500 stays. Status plays no part.
Result<void> Store::DelOAuthPendingBefore(const base::Context& ctx, double before) {
  return write(ctx, [&](const base::Context& c, Queryer& tx) -> Result<void> {
    TRY(exec(c, tx, "DELETE FROM oauth_pending WHERE expires < ?", args(before)));
    return Ok();
  });
}

}  // namespace orim::store
