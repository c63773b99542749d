// The sessions table: the owner's signed-in sessions, found by the hash of
// their cookie token. Policies (ages, windows) belong to the sign-in code.
#include <algorithm>

#include "store/store.h"

namespace orim::store {

// last_seen starts out equal to created, so a session that is never touched again counts as idle
// from its sign-in.
Result<int64_t> Store::AddSession(const base::Context& ctx, std::string_view token_hash,
                                  double created, double reauth_until, std::string_view ip,
                                  std::string_view user_agent) {
  int64_t id = 0;
  TRY(write(ctx, [&](const base::Context& c, Queryer& tx) -> Result<void> {
    // The id leaves the transaction through the captured variable, because the callback itself
    // returns no value.
    id = TRY(tx.Insert(c,
                       "INSERT INTO sessions(token_hash,created,last_seen,reauth_until,ip,"
                       "user_agent) VALUES(?,?,?,?,?,?)",
                       args(token_hash, created, created, reauth_until, ip, user_agent)));
    return Ok();
  }));
  return id;
}

// Finds the row whatever its age: an expired session is still returned until DelExpiredSessions
// removes it, so the caller has to compare the times itself.
Result<std::optional<Session>> Store::SessionByHash(const base::Context& ctx,
                                                    std::string_view token_hash) {
  return queryOne<Session>(
      ctx, q(ctx),
      "SELECT id, created, last_seen, reauth_until FROM sessions WHERE token_hash=?",
      [](const Row& row) -> Result<Session> {
        Session s;
        row.Scan(s.ID, s.Created, s.LastSeen, s.ReauthUntil);
        return s;
      },
      args(token_hash));
}

// Stores the given time as it is, even one earlier than the stored value. An id without a row
// changes nothing and still succeeds; DelSession, by contrast, reports whether there was a row.
Result<void> Store::TouchSession(const base::Context& ctx, int64_t id, double now) {
  return write(ctx, [&](const base::Context& c, Queryer& tx) -> Result<void> {
    TRY(exec(c, tx, "UPDATE sessions SET last_seen=? WHERE id=?", args(now, id)));
    return Ok();
  });
}

// Replaces the stored limit rather than extending it, so an earlier time shortens the window.
Result<void> Store::SetSessionReauth(const base::Context& ctx, int64_t id, double until) {
  return write(ctx, [&](const base::Context& c, Queryer& tx) -> Result<void> {
    TRY(exec(c, tx, "UPDATE sessions SET reauth_until=? WHERE id=?", args(until, id)));
    return Ok();
  });
}

// The most recently seen session comes first; the id settles ties, so sessions with equal times
// keep a fixed order between calls.
Result<std::vector<SessionInfo>> Store::Sessions(const base::Context& ctx) {
  return queryAll<SessionInfo>(ctx, q(ctx),
                               "SELECT id, created, last_seen, ip, user_agent FROM sessions "
                               "ORDER BY last_seen DESC, id DESC",
                               [](const Row& row) -> Result<SessionInfo> {
                                 SessionInfo s;
                                 row.Scan(s.ID, s.Created, s.LastSeen, s.IP, s.UserAgent);
                                 return s;
                               });
}

Result<bool> Store::DelSession(const base::Context& ctx, int64_t id) {
  int64_t n = 0;
  TRY(write(ctx, [&](const base::Context& c, Queryer& tx) -> Result<void> {
    n = TRY(exec(c, tx, "DELETE FROM sessions WHERE id=?", args(id)));
    return Ok();
  }));
  return n > 0;
}

// Deletes every session except keep and returns the deleted ids: with sessions 3, 5 and 9 and keep
// 5, the result is 3 and 9. A keep that matches no row spares nothing.
Result<std::vector<int64_t>> Store::DelSessions(const base::Context& ctx,
                                                std::optional<int64_t> keep) {
  std::vector<int64_t> ids;
  TRY(write(ctx, [&](const base::Context& c, Queryer& tx) -> Result<void> {
    // RETURNING runs the statement to its end while every row is scanned.
    if (keep) {
      ids = TRY(queryAll<int64_t>(c, tx, "DELETE FROM sessions WHERE id<>? RETURNING id", scanInt,
                                  args(*keep)));
    } else {
      ids = TRY(queryAll<int64_t>(c, tx, "DELETE FROM sessions RETURNING id", scanInt));
    }
    return Ok();
  }));
  // SQLite promises no order for RETURNING rows, so the ids are sorted to give callers a stable
  // result.
  std::sort(ids.begin(), ids.end());
  return ids;
}

// Either limit alone is enough to delete a session. With created_before 200 and seen_before 400,
// one created at 100 and last seen at 500 goes, since 100 < 200. Both comparisons are strict: a
// session created at exactly 200 and seen at exactly 400 stays.
Result<int64_t> Store::DelExpiredSessions(const base::Context& ctx, double created_before,
                                          double seen_before) {
  int64_t n = 0;
  TRY(write(ctx, [&](const base::Context& c, Queryer& tx) -> Result<void> {
    n = TRY(exec(c, tx, "DELETE FROM sessions WHERE created < ? OR last_seen < ?",
                 args(created_before, seen_before)));
    return Ok();
  }));
  return n;
}

}  // namespace orim::store
