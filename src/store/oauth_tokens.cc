// The oauth_tokens table: one encrypted token set per connector name.
#include "store/query.h"
#include "store/store.h"

namespace orim::store {

Result<std::optional<store::OAuthToken>> Store::OAuthToken(const base::Context& ctx,
                                                           std::string_view name) {
  return queryOne<store::OAuthToken>(
      ctx, q(ctx),
      "SELECT name, tokens, url, resource, issuer, redirect_uri, client_id, token_endpoint, "
      "expires_at, created, updated FROM oauth_tokens WHERE name=?",
      args({name}), [](const Row& row) {
        store::OAuthToken t;
        row.Scan(t.Name, t.Tokens, t.URL, t.Resource, t.Issuer, t.RedirectURI, t.ClientID,
                 t.TokenEndpoint, t.ExpiresAt, t.Created, t.Updated);
        return t;
      });
}

Result<std::set<std::string>> Store::OAuthTokenNames(const base::Context& ctx) {
  std::set<std::string> out;
  TRY(q(ctx).Query(ctx, "SELECT name FROM oauth_tokens", {}, [&](const Row& row) -> Result<bool> {
    out.insert(row.Text(0));
    return true;
  }));
  return out;
}

Result<void> Store::SetOAuthToken(const base::Context& ctx, const NewOAuthToken& t) {
  double at = now();
  TRY(execW(ctx,
            "INSERT INTO oauth_tokens(name,tokens,url,resource,issuer,redirect_uri,client_id,"
            "token_endpoint,expires_at,created,updated) VALUES(?,?,?,?,?,?,?,?,?,?,?) "
            "ON CONFLICT(name) DO UPDATE SET tokens=excluded.tokens, url=excluded.url, "
            "resource=excluded.resource, issuer=excluded.issuer, "
            "redirect_uri=excluded.redirect_uri, client_id=excluded.client_id, "
            "token_endpoint=excluded.token_endpoint, expires_at=excluded.expires_at, "
            "updated=excluded.updated",
            args({t.Name, t.Tokens, t.URL, t.Resource, t.Issuer, t.RedirectURI, t.ClientID,
                  t.TokenEndpoint, t.ExpiresAt, at, at})));
  return Ok();
}

Result<void> Store::UpdateOAuthTokens(const base::Context& ctx, std::string_view name,
                                      std::string_view tokens, double expires_at) {
  TRY(execW(ctx, "UPDATE oauth_tokens SET tokens=?, expires_at=?, updated=? WHERE name=?",
            args({tokens, expires_at, now(), name})));
  return Ok();
}

Result<bool> Store::SwapOAuthTokens(const base::Context& ctx, std::string_view name,
                                    std::string_view old_tokens, std::string_view new_tokens,
                                    double expires_at) {
  int64_t n = TRY(execW(
      ctx, "UPDATE oauth_tokens SET tokens=?, expires_at=?, updated=? WHERE name=? AND tokens=?",
      args({new_tokens, expires_at, now(), name, old_tokens})));
  return n == 1;
}

Result<int64_t> Store::DelOAuthTokens(const base::Context& ctx,
                                      const std::vector<std::string>& names) {
  int64_t total = 0;
  TRY(write(ctx, [&](const base::Context& c, Queryer& tx) -> Result<void> {
    for (const std::string& name : names) {
      total += TRY(tx.Exec(c, "DELETE FROM oauth_tokens WHERE name=?", args({name})));
    }
    return Ok();
  }));
  return total;
}

}  // namespace orim::store
