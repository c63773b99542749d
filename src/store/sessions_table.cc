// The sessions table: the owner's signed-in sessions, found by the hash of
// their cookie token. Policies (ages, windows) belong to the sign-in code.
#include <algorithm>

#include "store/query.h"
#include "store/store.h"

namespace orim::store {

Result<int64_t> Store::AddSession(const base::Context& ctx, std::string_view token_hash,
                                  double created, double reauth_until, std::string_view ip,
                                  std::string_view user_agent) {
  int64_t id = 0;
  TRY(write(ctx, [&](const base::Context& c, Queryer& tx) -> Result<void> {
    id = TRY(insertID(c, tx,
                      "INSERT INTO sessions(token_hash,created,last_seen,reauth_until,ip,"
                      "user_agent) VALUES(?,?,?,?,?,?)",
                      args({token_hash, created, created, reauth_until, ip, user_agent})));
    return Ok();
  }));
  return id;
}

Result<std::optional<Session>> Store::SessionByHash(const base::Context& ctx,
                                                    std::string_view token_hash) {
  return queryOne<Session>(
      ctx, q(ctx),
      "SELECT id, created, last_seen, reauth_until FROM sessions WHERE token_hash=?",
      args({token_hash}), [](const Row& row) {
        Session s;
        row.Scan(s.ID, s.Created, s.LastSeen, s.ReauthUntil);
        return s;
      });
}

Result<void> Store::TouchSession(const base::Context& ctx, int64_t id, double now) {
  TRY(execW(ctx, "UPDATE sessions SET last_seen=? WHERE id=?", args({now, id})));
  return Ok();
}

Result<void> Store::SetSessionReauth(const base::Context& ctx, int64_t id, double until) {
  TRY(execW(ctx, "UPDATE sessions SET reauth_until=? WHERE id=?", args({until, id})));
  return Ok();
}

Result<std::vector<SessionInfo>> Store::Sessions(const base::Context& ctx) {
  return queryAll<SessionInfo>(
      ctx, q(ctx),
      "SELECT id, created, last_seen, ip, user_agent FROM sessions "
      "ORDER BY last_seen DESC, id DESC",
      {}, [](const Row& row) {
        SessionInfo s;
        row.Scan(s.ID, s.Created, s.LastSeen, s.IP, s.UserAgent);
        return s;
      });
}

Result<bool> Store::DelSession(const base::Context& ctx, int64_t id) {
  int64_t n = TRY(execW(ctx, "DELETE FROM sessions WHERE id=?", args({id})));
  return n > 0;
}

Result<std::vector<int64_t>> Store::DelSessions(const base::Context& ctx,
                                                std::optional<int64_t> keep) {
  std::vector<int64_t> ids;
  TRY(write(ctx, [&](const base::Context& c, Queryer& tx) -> Result<void> {
    ids.clear();
    auto collect = [&](const Row& row) -> Result<bool> {
      ids.push_back(row.Int(0));
      return true;  // run the statement to its end
    };
    if (keep) {
      TRY(tx.Query(c, "DELETE FROM sessions WHERE id<>? RETURNING id", args({*keep}), collect));
    } else {
      TRY(tx.Query(c, "DELETE FROM sessions RETURNING id", {}, collect));
    }
    return Ok();
  }));
  std::sort(ids.begin(), ids.end());
  return ids;
}

Result<int64_t> Store::DelExpiredSessions(const base::Context& ctx, double created_before,
                                          double seen_before) {
  return execW(ctx, "DELETE FROM sessions WHERE created < ? OR last_seen < ?",
               args({created_before, seen_before}));
}

}  // namespace orim::store
