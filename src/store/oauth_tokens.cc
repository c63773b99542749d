// The oauth_tokens table: one encrypted token set per connector name.
#include "store/store.h"

namespace orim::store {

// The token text is returned as it is stored, with no decryption here. An unknown name gives an
// empty optional.
Result<std::optional<store::OAuthToken>> Store::OAuthToken(const base::Context& ctx,
                                                           std::string_view name) {
  return queryOne<store::OAuthToken>(
      ctx, q(ctx),
      "SELECT name, tokens, url, resource, issuer, redirect_uri, client_id, token_endpoint, "
      "expires_at, created, updated FROM oauth_tokens WHERE name=?",
      [](const Row& row) -> Result<store::OAuthToken> {
        store::OAuthToken t;
        row.Scan(t.Name, t.Tokens, t.URL, t.Resource, t.Issuer, t.RedirectURI, t.ClientID,
                 t.TokenEndpoint, t.ExpiresAt, t.Created, t.Updated);
        return t;
      },
      args(name));
}

// Reads only the names, so no token text is loaded. The names are moved from the list into the
// set, which leaves the list's strings unusable afterwards.
Result<std::set<std::string>> Store::OAuthTokenNames(const base::Context& ctx) {
  auto names = TRY(queryAll<std::string>(ctx, q(ctx), "SELECT name FROM oauth_tokens", scanText));
  return std::set<std::string>(std::make_move_iterator(names.begin()),
                               std::make_move_iterator(names.end()));
}

// Inserts or replaces the whole row of a connector. The created column is left out of the update
// part on purpose of the key's first time: set at 100 and again at 250, the row has created 100
// and updated 250.
Result<void> Store::SetOAuthToken(const base::Context& ctx, const NewOAuthToken& t) {
  return write(ctx, [&](const base::Context& c, Queryer& tx) -> Result<void> {
    // One clock reading serves both columns, so a new row has equal created and updated times.
    double at = now();
    TRY(exec(c, tx,
             "INSERT INTO oauth_tokens(name,tokens,url,resource,issuer,redirect_uri,client_id,"
             "token_endpoint,expires_at,created,updated) VALUES(?,?,?,?,?,?,?,?,?,?,?) "
             "ON CONFLICT(name) DO UPDATE SET tokens=excluded.tokens, url=excluded.url, "
             "resource=excluded.resource, issuer=excluded.issuer, "
             "redirect_uri=excluded.redirect_uri, client_id=excluded.client_id, "
             "token_endpoint=excluded.token_endpoint, expires_at=excluded.expires_at, "
             "updated=excluded.updated",
             args(t.Name, t.Tokens, t.URL, t.Resource, t.Issuer, t.RedirectURI, t.ClientID,
                  t.TokenEndpoint, t.ExpiresAt, at, at)));
    return Ok();
  });
}

// Replaces the tokens whatever is stored now, so the last caller wins; SwapOAuthTokens is the
// variant that checks first. A name without a row changes nothing and still returns success.
Result<void> Store::UpdateOAuthTokens(const base::Context& ctx, std::string_view name,
                                      std::string_view tokens, double expires_at) {
  return write(ctx, [&](const base::Context& c, Queryer& tx) -> Result<void> {
    TRY(exec(c, tx, "UPDATE oauth_tokens SET tokens=?, expires_at=?, updated=? WHERE name=?",
             args(tokens, expires_at, now(), name)));
    return Ok();
  });
}

// Stores the new tokens only while the row still holds the ones the caller read. If two callers
// both read A and the first stores B, the second one's WHERE finds no A: it gets false and B
// stays. False can also mean that the row is gone, so a caller should read again before it decides
// what to do.
Result<bool> Store::SwapOAuthTokens(const base::Context& ctx, std::string_view name,
                                    std::string_view old_tokens, std::string_view new_tokens,
                                    double expires_at) {
  int64_t n = 0;
  TRY(write(ctx, [&](const base::Context& c, Queryer& tx) -> Result<void> {
    n = TRY(exec(c, tx,
                 "UPDATE oauth_tokens SET tokens=?, expires_at=?, updated=? "
                 "WHERE name=? AND tokens=?",
                 args(new_tokens, expires_at, now(), name, old_tokens)));
    return Ok();
  }));
  return n == 1;
}

// All names are deleted within one write, and names without a row add nothing to the count.
Result<int64_t> Store::DelOAuthTokens(const base::Context& ctx,
                                      const std::vector<std::string>& names) {
  int64_t total = 0;
  TRY(write(ctx, [&](const base::Context& c, Queryer& tx) -> Result<void> {
    // Reset here and not only at the declaration, so that another run of the body would not count
    // twice.
    total = 0;
    for (const std::string& name : names) {
      total += TRY(exec(c, tx, "DELETE FROM oauth_tokens WHERE name=?", args(name)));
    }
    return Ok();
  }));
  return total;
}

}  // namespace orim::store
