// The oauth_clients table: client registrations by issuer and redirect URI.
#include "store/store.h"

namespace orim::store {

// Both values must match exactly. The upsert in SetOAuthClient relies on the pair being unique, so
// at most one row can come back; with no match the optional is empty.
Result<std::optional<store::OAuthClient>> Store::OAuthClient(const base::Context& ctx,
                                                             std::string_view issuer,
                                                             std::string_view redirect_uri) {
  return queryOne<store::OAuthClient>(
      ctx, q(ctx),
      "SELECT issuer, redirect_uri, client_id, auth_method, secret, secret_expires, created "
      "FROM oauth_clients WHERE issuer=? AND redirect_uri=?",
      [](const Row& row) -> Result<store::OAuthClient> {
        store::OAuthClient c;
        // Scan fills the fields by position, so this order must stay the same as in the SELECT
        // list.
        row.Scan(c.Issuer, c.RedirectURI, c.ClientID, c.AuthMethod, c.Secret, c.SecretExpires,
                 c.Created);
        return c;
      },
      args(issuer, redirect_uri));
}

// An upsert on the pair of issuer and redirect URI: registering again keeps one row and replaces
// everything but the key. A missing secret or expiry replaces the stored one too, so callers pass
// the full registration and not only what changed. The created time also moves to the latest call.
Result<void> Store::SetOAuthClient(const base::Context& ctx, std::string_view issuer,
                                   std::string_view redirect_uri, std::string_view client_id,
                                   std::string_view auth_method,
                                   const std::optional<std::string>& secret,
                                   std::optional<double> secret_expires) {
  return write(ctx, [&](const base::Context& c, Queryer& tx) -> Result<void> {
    TRY(exec(c, tx,
             "INSERT INTO oauth_clients(issuer,redirect_uri,client_id,auth_method,secret,"
             "secret_expires,created) VALUES(?,?,?,?,?,?,?) "
             "ON CONFLICT(issuer,redirect_uri) DO UPDATE SET client_id=excluded.client_id, "
             "auth_method=excluded.auth_method, secret=excluded.secret, "
             "secret_expires=excluded.secret_expires, created=excluded.created",
             args(issuer, redirect_uri, client_id, auth_method, secret, secret_expires, now())));
    return Ok();
  });
}

// The number of deleted rows is dropped, so removing a pair that was never registered succeeds as
// well.
Result<void> Store::DelOAuthClient(const base::Context& ctx, std::string_view issuer,
                                   std::string_view redirect_uri) {
  return write(ctx, [&](const base::Context& c, Queryer& tx) -> Result<void> {
    TRY(exec(c, tx, "DELETE FROM oauth_clients WHERE issuer=? AND redirect_uri=?",
             args(issuer, redirect_uri)));
    return Ok();
  });
}

}  // namespace orim::store
