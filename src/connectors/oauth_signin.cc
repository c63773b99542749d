// Client registration, the sign-in flow (start, completion, pasted
// answers) and the access tokens handed to runs, with their refresh.
#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "connectors/google.h"
#include "connectors/oauth.h"

namespace orim::connectors {

namespace {

// A JSON member as text: a text itself, anything else in its JSON form.
std::string textForm(const json::Value& v) {
  // Returned directly because Marshal would put quotes around it.
  if (v.IsString()) return std::string(v.Str());
  auto m = json::Marshal(v);
  return m ? *m : std::string();
}

bool isOAuthError(const Error& e) { return Is(e, kErrOAuth); }

// An error without OAuth details counts as 502, a failure on the provider's side.
int statusOf(const Error& e) {
  const auto* info = e.Detail<OAuthErrorInfo>();
  return info ? info->Status : 502;
}

std::optional<std::string> codeOf(const Error& e) {
  const auto* info = e.Detail<OAuthErrorInfo>();
  return info ? info->Code : std::nullopt;
}

}  // namespace

// Clearing forced_ also ends the 30-second pause between forced refreshes, so the next forced call
// goes through.
void OAuth::Reset() {
  std::lock_guard<std::mutex> g(mu_);
  locks_.clear();
  reg_locks_.clear();
  forced_.clear();
}

// 0 means no forced refresh is on record; AccessToken tests for it before it measures the pause.
double OAuth::forced(const std::string& name) {
  std::lock_guard<std::mutex> g(mu_);
  auto it = forced_.find(name);
  return it == forced_.end() ? 0 : it->second;
}

// With on false the record is erased and t is ignored.
void OAuth::setForced(const std::string& name, bool on, double t) {
  std::lock_guard<std::mutex> g(mu_);
  if (on) {
    forced_[name] = t;
  } else {
    forced_.erase(name);
  }
}

// Hands out one mutex for each pair of issuer and redirect address, made at first use. mu_ guards
// just the lookup and is released on return, so a slow registration with one server doesn't hold
// up the others.
std::mutex& OAuth::regLock(const std::string& issuer, const std::string& redirect_uri) {
  std::lock_guard<std::mutex> g(mu_);
  auto& slot = reg_locks_[{issuer, redirect_uri}];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

// ---- registration

Result<std::optional<ClientCreds>> OAuth::loadClient(const base::Context& ctx, const std::string& issuer,
                                                     const std::string& redirect_uri) const {
  // An absent row, an expired secret and an unreadable secret all give an empty result rather than
  // an error, which makes Register create a new client in each case.
  auto row = TRY(Store->OAuthClient(ctx, issuer, redirect_uri));
  if (!row) return std::optional<ClientCreds>();
  // A missing expiry and an expiry of 0 both mean that the secret doesn't expire.
  if (row->SecretExpires && *row->SecretExpires != 0 && now() >= *row->SecretExpires) {
    return std::optional<ClientCreds>();
  }
  ClientCreds c{row->ClientID, row->AuthMethod, ""};
  if (row->Secret && !row->Secret->empty()) {
    auto v = Reg && Reg->Secrets ? Reg->Secrets->Decrypt(ctx, *row->Secret) : std::nullopt;
    // Returning the client without its secret would make tokenRequest send unauthenticated
    // requests, so the whole registration is passed over.
    if (!v || !v->IsObj()) return std::optional<ClientCreds>();
    // The sealed object may hold just a registration access token; the secret then stays empty.
    if ((*v)["client_secret"].IsString()) c.Secret = std::string((*v)["client_secret"].Str());
  }
  return std::optional<ClientCreds>(std::move(c));
}

// Looks for a stored client before and after taking the lock. Of two sign-ins that start together,
// the second waits, finds the client the first one stored and doesn't register another.
Result<ClientCreds> OAuth::Register(const base::Context& ctx, const Discovery& d, const std::string& redirect_uri,
                                    const std::string& app_type) {
  if (auto c = TRY(loadClient(ctx, d.Issuer, redirect_uri))) return *c;
  std::lock_guard<std::mutex> g(regLock(d.Issuer, redirect_uri));
  if (auto c = TRY(loadClient(ctx, d.Issuer, redirect_uri))) return *c;
  // The time limit starts once the lock is held, so waiting for another registration doesn't use
  // it up.
  return bounded<ClientCreds>(ctx, SigninDeadline, "the registration endpoint", [&](const base::Context& sub) {
    return registerClient(sub, d, redirect_uri, app_type);
  });
}

Result<ClientCreds> OAuth::registerClient(const base::Context& ctx, const Discovery& d,
                                          const std::string& redirect_uri, const std::string& app_type) {
  const std::string label = "the registration endpoint";
  const json::Value& ep = d.Meta.Val("registration_endpoint");
  if (!ep.IsString() || ep.Str().empty()) {
    return OAuthError("the authorization server doesn't support dynamic client registration");
  }
  // Asks for a public client, one without a secret. The server may still assign a secret and
  // another method, which is why the answer's own method is read below.
  json::Obj body{{"client_name", "Orim AI"},
                 {"redirect_uris", json::List{json::Value(redirect_uri)}},
                 {"grant_types", json::List{json::Value("authorization_code"), json::Value("refresh_token")}},
                 {"response_types", json::List{json::Value("code")}},
                 {"token_endpoint_auth_method", "none"},
                 {"application_type", app_type}};
  std::string text = TRY(json::Marshal(json::Value(body)));
  ClientPair c = TRY(clients(ctx));
  HTTPAnswer a = TRY(request(ctx, c, true, "POST", std::string(ep.Str()), label, text,
                             {{"Content-Type", "application/json"}}, false));
  json::Obj ans = TRY(JSONObject(a.Status, a.Body, label));
  if (a.Status != 200 && a.Status != 201) {
    const std::string err = ans.Has("error") ? textForm(ans.Val("error")) : fmt::format("HTTP {}", a.Status);
    const std::string desc = ans.Has("error_description") ? textForm(ans.Val("error_description")) : "";
    return OAuthError("client registration was refused: " + Short(err + " " + desc, 300));
  }
  const json::Value& id = ans.Val("client_id");
  if (!id.IsString() || id.Str().empty()) return OAuthError("client registration returned no client_id");
  // An answer without this list is accepted. If the list is there, it must contain the exact
  // address, since the sign-in would otherwise be sent back to one the server doesn't know.
  if (const json::List* uris = ans.Val("redirect_uris").IfList()) {
    bool found = false;
    for (const auto& u : *uris) found = found || (u.IsString() && u.Str() == redirect_uri);
    if (!found) return OAuthError("client registration changed the redirect URI");
  }
  std::string method;
  // If the server names no method, a secret implies client_secret_basic and no secret implies
  // "none".
  if (json::Truthy(ans.Val("token_endpoint_auth_method"))) {
    method = textForm(ans.Val("token_endpoint_auth_method"));
  } else {
    method = json::Truthy(ans.Val("client_secret")) ? "client_secret_basic" : "none";
  }
  // These three are the methods tokenRequest can carry out, so a client needing another is refused
  // now instead of failing at the code exchange.
  if (method != "none" && method != "client_secret_basic" && method != "client_secret_post") {
    return OAuthError("client registration needs an unsupported auth method (" + Short(method, 40) + ")");
  }
  json::Obj secret;
  for (const char* k : {"client_secret", "registration_access_token"}) {
    if (ans.Val(k).IsString()) secret.Add(k, ans.Val(k));
  }
  std::optional<std::string> sealed;
  // A public client without either value needs no sealing, so its registration works even when
  // there is no secret key.
  if (!secret.empty()) {
    if (!Reg || !Reg->Secrets) return Error("oauth: no secret key to keep the registration with");
    sealed = TRY(Reg->Secrets->Encrypt(ctx, json::Value(secret)));
  }
  std::optional<double> expires;
  const json::Value& exp = ans.Val("client_secret_expires_at");
  // A literal true is stored as time 1, long past, so loadClient treats the secret as expired. A
  // 0, false or missing value leaves expires unset.
  if (exp.IsBool() && exp.Bool()) {
    expires = 1;
  } else if (exp.IsNumber() && !exp.IsBool() && exp.Double() > 0) {
    expires = exp.Double();
  }
  // Stored while Register still holds the lock, so that a waiting caller finds the row in its
  // second lookup.
  TRY(Store->SetOAuthClient(ctx, d.Issuer, redirect_uri, id.Str(), method, sealed, expires));
  logf(fmt::format("registered an OAuth client at {} for {}", d.Issuer, redirect_uri));
  const json::Value& cs = ans.Val("client_secret");
  return ClientCreds{std::string(id.Str()), method, cs.IsString() ? std::string(cs.Str()) : std::string()};
}

// ---- sign-in

Result<std::optional<json::Obj>> OAuth::entry(const base::Context& ctx, const std::string& name) const {
  // Reads the settings anew on each call, which lets Complete notice an edit made during a
  // sign-in. A missing connector, or one that isn't an object, gives an empty result.
  json::Value servers = TRY(Reg->Value(ctx, "mcp.servers"));
  const json::Value& e = servers.Val(name);
  if (const json::Obj* o = e.IfObj()) return std::optional<json::Obj>(*o);
  return std::optional<json::Obj>();
}

// Discovers the server, gets a client, makes the one-time values and stores the pending row before
// it returns the address to open. The row has to exist first, because Complete accepts just those
// answers whose state it can look up.
Result<Started> OAuth::Start(const base::Context& ctx, const std::string& name, const json::Obj& e,
                             const std::string& redirect_uri, const std::string& app_type,
                             std::optional<int64_t> session_id) {
  TRY(CheckURLEntry(e.Val("url")));
  const std::string url(e.Val("url").Str());
  Discovery d = TRY(bounded<Discovery>(ctx, SigninDeadline, "OAuth discovery",
                                       [&](const base::Context& sub) { return Discover(sub, url); }));
  ClientCreds client = TRY(Register(ctx, d, redirect_uri, app_type));
  PKCEPair pkce = TRY(PKCE());
  // Ties the answer to this sign-in. The plain value travels in the address, while the pending row
  // keeps its hash.
  std::string state = TRY(TokenURLSafe(32));
  Pairs q{{"response_type", "code"},
          {"client_id", client.ID},
          {"redirect_uri", redirect_uri},
          {"code_challenge", pkce.Challenge},
          {"code_challenge_method", "S256"},
          {"state", state},
          {"resource", d.Resource}};
  if (!d.Scopes.empty()) q.emplace_back("scope", base::Join(d.Scopes, " "));
  // Checked before addPending, so an unusable endpoint doesn't replace a sign-in that is already
  // waiting.
  std::string endpoint =
      TRY(CheckURL(d.Meta.Val("authorization_endpoint"), "the authorization endpoint", AllowInsecureLoopback));
  const json::Value& te = d.Meta.Val("token_endpoint");
  const json::Value& iss = d.Meta.Val("authorization_response_iss_parameter_supported");
  // Keeps what the code exchange needs, so Complete works with the values of this moment and
  // doesn't repeat discovery. The verifier is in here, which is why addPending seals the object.
  json::Obj flow{{"verifier", pkce.Verifier},
                 {"client_id", client.ID},
                 {"token_endpoint", te.IsString() ? std::string(te.Str()) : std::string()},
                 {"resource", d.Resource},
                 {"url", url},
                 {"iss_required", iss.IsBool() && iss.Bool()}};
  double created = TRY(addPending(ctx, name, state, d.Issuer, redirect_uri, flow, session_id));
  logf(fmt::format("sign-in started for connector {} at {}", name, d.Issuer));
  return Started{WithQuery(endpoint, q), created + 600, 600};
}

Result<Redirect> OAuth::ParseRedirect(const json::Value& v) {
  // The limit counts characters, not bytes, and applies before surrounding blanks are trimmed.
  if (!v.IsString() || base::RuneCount(v.Str()) > 8192) {
    return OAuthError("paste the whole address you landed on", 400);
  }
  auto u = URLSplit(base::TrimSpace(v.Str()));
  if (!u) return OAuthError("that isn't a URL", 400);
  std::map<std::string, std::string> q;
  // When a parameter is repeated, the last value wins.
  for (auto& [k, val] : ParseQSL(u->Query)) q[k] = val;
  // Just the state is required here; Complete decides what a missing code or an error means.
  if ((u->Scheme != "http" && u->Scheme != "https") || u->Netloc.empty() || !q.contains("state")) {
    return OAuthError("that address has no sign-in answer in it (no state)", 400);
  }
  Redirect r;
  // Query and fragment are dropped so that the result can be compared with a stored redirect
  // address: one ending in /cb?code=a&state=b is kept up to /cb.
  r.Address = SplitURL{u->Scheme, u->Netloc, u->Path, "", ""}.String();
  auto get = [&](const char* k) -> std::optional<std::string> {
    auto it = q.find(k);
    return it == q.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  r.Answer = Answer{get("state"), get("code"), get("iss"), get("error"), get("error_description")};
  return r;
}

// The claim reports whether this call made the change from pending to expired, so a row that has
// already expired doesn't raise the event again.
Result<void> OAuth::expire(const base::Context& ctx, const store::OAuthPending& row) {
  bool claimed = TRY(Store->ClaimOAuthPending(ctx, row.StateHash, "pending", "expired"));
  if (claimed && Hooks) Hooks->SigninEvent(ctx, row.Name, "expired", "");
  return Ok();
}

// Meant for rows that Complete has already claimed as "used". It returns the error for the caller
// to pass on; if the store fails, that error takes the place of msg and no event is sent.
Error OAuth::fail(const base::Context& ctx, const store::OAuthPending& row, const std::string& msg, int status) {
  auto claimed = Store->ClaimOAuthPending(ctx, row.StateHash, "used", "failed");
  if (!claimed) return claimed.error();
  logf(fmt::format("sign-in failed for connector {}: {}", row.Name, msg));
  if (Hooks) Hooks->SigninEvent(ctx, row.Name, "failed", msg);
  return OAuthError(msg, status);
}

// Checks made before the claim leave the row pending, so an answer given to the wrong connector,
// session or address doesn't spoil the sign-in. From the claim on, the state is spent and a
// failure means starting again.
Result<std::string> OAuth::Complete(const base::Context& ctx, std::optional<int64_t> session_id,
                                    const Answer& answer, const std::optional<std::string>& name,
                                    const std::optional<std::string>& redirect) {
  TRY(Sweep(ctx));
  std::optional<store::OAuthPending> found;
  if (answer.State && !answer.State->empty()) found = TRY(Store->OAuthPending(ctx, SHA256Hex(*answer.State)));
  if (!found) return OAuthError("unknown sign-in: start it again from Orim AI", 400);
  const store::OAuthPending& row = *found;
  if (name && *name != row.Name) return OAuthError("this sign-in belongs to another connector", 400);
  // Both sides are optional: a sign-in started without a session can be completed just by a call
  // without one.
  if (row.SessionID != session_id) return OAuthError("this sign-in was started in another Orim AI session", 403);
  // The end time itself is too late: a row created at 1000 expires at 1600, and an answer at 1600
  // is refused.
  if (row.Status == "expired" || (row.Status == "pending" && now() >= row.Expires)) {
    TRY(expire(ctx, row));
    return OAuthError("this sign-in expired: start it again", 400);
  }
  if (row.Status != "pending") return OAuthError("this sign-in was already used: start it again", 400);
  if (redirect && *redirect != row.RedirectURI) {
    return OAuthError("that URL isn't this sign-in's redirect address", 400);
  }
  // The row read above may be out of date by now. When two answers arrive together, the one whose
  // claim succeeds goes on and the other stops here, so the code isn't sent twice.
  if (!TRY(Store->ClaimOAuthPending(ctx, row.StateHash, "pending", "used"))) {
    return OAuthError("this sign-in was already used: start it again", 400);
  }
  // These rows take their own path after the shared checks and the claim, before the flow is
  // decrypted.
  if (row.Name == "@google" && Google) {
    return Google->completeRow(ctx, row, answer.State, answer.Code, answer.Iss, answer.Error,
                               answer.ErrorDescription);
  }
  auto flowv = Reg && Reg->Secrets ? Reg->Secrets->Decrypt(ctx, row.Flow) : std::nullopt;
  if (!flowv || !flowv->IsObj()) {
    return fail(ctx, row, "this sign-in can't be read any more (the secret key changed?): start it again", 400);
  }
  const json::Obj& flow = *flowv->IfObj();
  auto str = [&](const char* k) { return flow.Val(k).IsString() ? std::string(flow.Val(k).Str()) : std::string(); };
  // Compared before the error or code is looked at, so a code from a different server is never
  // sent to this one's token endpoint.
  if (answer.Iss && *answer.Iss != row.Issuer) {
    return fail(ctx, row, "the sign-in answer came from a different authorization server (iss mismatch)", 400);
  }
  // A missing iss is tolerated unless the server's metadata, saved by Start, promised one.
  if (flow.Val("iss_required").IsBool() && flow.Val("iss_required").Bool() && !answer.Iss) {
    return fail(ctx, row, "the sign-in answer has no iss, which this authorization server promises to send", 400);
  }
  // An error wins over a code if the answer carries both.
  if (answer.Error) {
    std::string detail = *answer.Error;
    if (answer.ErrorDescription && !answer.ErrorDescription->empty()) detail += ": " + *answer.ErrorDescription;
    return fail(ctx, row, "the provider said no: " + Short(detail, 300), 400);
  }
  if (!answer.Code || answer.Code->empty()) return fail(ctx, row, "the sign-in answer has no code", 400);
  // True while the connector still uses OAuth at the address the sign-in was started for. It runs
  // before and after the exchange, because settings can be edited while the request is under way.
  auto unchanged = [&]() -> Result<bool> {
    auto e = TRY(entry(ctx, row.Name));
    return e && e->Val("auth").IsString() && e->Val("auth").Str() == "oauth" && e->Val("url").IsString() &&
           e->Val("url").Str() == str("url");
  };
  if (!TRY(unchanged())) return fail(ctx, row, "the connector changed or was removed during sign-in", 400);
  // Starts as a public client and takes the stored registration just when the ID matches. The code
  // was issued to the ID used by Start, so a client registered since then couldn't redeem it.
  ClientCreds client{str("client_id"), "none", ""};
  if (auto c = TRY(loadClient(ctx, row.Issuer, row.RedirectURI)); c && c->ID == client.ID) client = *c;
  // The redirect address and resource repeat those of the authorization request, and the verifier
  // is the text behind the challenge sent there; the server compares them.
  auto tokens = tokenRequest(ctx, str("token_endpoint"), client,
                             {{"grant_type", "authorization_code"},
                              {"code", *answer.Code},
                              {"redirect_uri", row.RedirectURI},
                              {"code_verifier", str("verifier")},
                              {"resource", str("resource")}},
                             SigninDeadline, "the token endpoint");
  if (!tokens) {
    if (isOAuthError(tokens.error())) return fail(ctx, row, tokens.error().What(), statusOf(tokens.error()));
    // The caller gave up (or the store failed): the sign-in can't finish,
    // so it is marked failed and the UI is told, on a context that is
    // still live.
    const base::Context own = base::Context::Background();
    Error failed = fail(own, row, "the sign-in was interrupted: start it again", 400);
    // fail returns an OAuth error once the row is marked. Any other kind comes from the store and
    // is reported in place of the original error.
    if (!isOAuthError(failed)) return failed;
    return tokens.error();
  }
  if (!TRY(unchanged())) return fail(ctx, row, "the connector changed or was removed during sign-in", 400);
  // If the row has gone or changed status during the exchange, the new tokens are dropped instead
  // of signing in a connector whose sign-in was called off.
  auto again = TRY(Store->OAuthPending(ctx, row.StateHash));
  if (!again || again->Status != "used") {
    logf(fmt::format("sign-in for connector {} was cancelled during the code exchange", row.Name));
    return OAuthError("the sign-in was cancelled: start it again", 400);
  }
  if (!Reg || !Reg->Secrets) return Error("oauth: no secret key to keep the sign-in with");
  std::string sealed = TRY(Reg->Secrets->Encrypt(ctx, json::Value(tokens->Members)));
  // The row records where its tokens belong: AccessToken compares URL with the settings, finds the
  // client by Issuer and RedirectURI, and refreshes at TokenEndpoint without a new discovery.
  store::NewOAuthToken t;
  t.Name = row.Name;
  t.Tokens = sealed;
  t.URL = str("url");
  t.Resource = str("resource");
  t.Issuer = row.Issuer;
  t.RedirectURI = row.RedirectURI;
  t.ClientID = client.ID;
  t.TokenEndpoint = str("token_endpoint");
  t.ExpiresAt = tokens->Expiry;
  TRY(Store->SetOAuthToken(ctx, t));
  // Forgets the last forced refresh, so the pause earned by the old token doesn't apply to the new
  // one.
  setForced(row.Name, false, 0);
  logf(fmt::format("signed in connector {} (token expires in {} s)", row.Name,
                   static_cast<int64_t>(tokens->Expiry - now())));
  // Called after the token is stored, so a handler that asks for it can find it.
  if (Hooks) Hooks->SignedIn(ctx, row.Name);
  return row.Name;
}

// The result tells whether there was a sign-in to remove; finding none isn't an error.
Result<bool> OAuth::Cancel(const base::Context& ctx, const std::string& name) {
  int64_t n = TRY(Store->DelOAuthPending(ctx, {name}, true));
  return n > 0;
}

// Drops the stored sign-in before the event goes out. If that fails, the error is returned and
// nothing is announced.
Result<void> OAuth::needsSignin(const base::Context& ctx, const std::string& name, const std::string& msg) {
  TRY(Forget(ctx, {name}, false));
  if (Hooks) Hooks->NeedsSignin(ctx, name, msg);
  return Ok();
}

// Tells whether the stored tokens differ from those the caller read, by comparing their sealed
// text. The same text gives Changed false. A replaced row gives true with its access token, and a
// removed or unreadable one gives true with an empty token.
Result<OAuth::Newer> OAuth::newerSignin(const base::Context& ctx, const std::string& name,
                                        const store::OAuthToken& before) const {
  auto row = TRY(Store->OAuthToken(ctx, name));
  if (row && row->Tokens == before.Tokens) return Newer{};
  Newer out{true, ""};
  if (row && Reg && Reg->Secrets) {
    auto v = Reg->Secrets->Decrypt(ctx, row->Tokens);
    if (v && v->IsObj() && (*v)["access_token"].IsString()) out.Token = std::string((*v)["access_token"].Str());
  }
  return out;
}

// ---- access tokens

Result<std::string> OAuth::AccessToken(const base::Context& ctx, const std::string& name, bool force,
                                       bool when_disabled) {
  // Callers for one connector take turns, also during the refresh request, so a second caller
  // finds the new token instead of spending the same refresh token again. An empty string means
  // that there is no usable token; errors are kept for failures such as a cancelled call or a
  // broken store.
  std::lock_guard<std::mutex> g(lock(name));
  auto e = TRY(entry(ctx, name));
  if (!e || !e->Val("auth").IsString() || e->Val("auth").Str() != "oauth") return std::string();
  // Just an explicit false disables the connector; a missing value counts as enabled.
  if (!when_disabled && e->Val("enabled").IsBool() && !e->Val("enabled").Bool()) return std::string();
  auto found = TRY(Store->OAuthToken(ctx, name));
  if (!found) return std::string();
  const store::OAuthToken& row = *found;
  // A token belongs to the server it was issued for, so it must not go to whatever address the
  // entry names now.
  if (!e->Val("url").IsString() || row.URL != e->Val("url").Str()) {
    logf(fmt::format("connector {}: url changed since sign-in; dropping its token", name));
    TRY(needsSignin(ctx, name, "The server address changed: sign in again"));
    return std::string();
  }
  auto tokens = Reg && Reg->Secrets ? Reg->Secrets->Decrypt(ctx, row.Tokens) : std::nullopt;
  if (!tokens || !tokens->IsObj() || !(*tokens)["access_token"].IsString() ||
      (*tokens)["access_token"].Str().empty()) {
    logf(fmt::format("connector {}: stored token unreadable; sign in again", name));
    TRY(needsSignin(ctx, name, "The stored sign-in can't be read: sign in again"));
    return std::string();
  }
  const std::string access((*tokens)["access_token"].Str());
  const double t = now();
  const double last = forced(name);
  // Forced refreshes are held to one in 30 seconds: after one at 100, a forced call at 120 is
  // handled as an ordinary one.
  if (force && last != 0 && t - last < 30) force = false;
  // Refreshes ahead of time so that a token doesn't run out during use. With an expiry of 1000, a
  // call at 879 gets the stored token and one at 880 starts a refresh.
  if (!force && row.ExpiresAt - t > 120) return access;
  const json::Value& rt = (*tokens)["refresh_token"];
  const std::string refresh = rt.IsString() ? std::string(rt.Str()) : std::string();
  const bool valid = t < row.ExpiresAt;
  // In this mode nothing is refreshed or forgotten: the stored token is returned until it expires,
  // then an empty string.
  if (SafeMode) return valid ? access : std::string();
  if (refresh.empty()) {
    if (valid) return access;
    // Complete doesn't take this method's lock in its own body, so a new sign-in may have been
    // stored since the row was read. needsSignin would delete it, hence the second look.
    Newer n = TRY(newerSignin(ctx, name, row));
    if (n.Changed) return n.Token;
    TRY(needsSignin(ctx, name, "The sign-in expired: sign in again"));
    return std::string();
  }
  // Recorded before the request, so a failed attempt also counts towards the pause.
  if (force) setForced(name, true, t);
  ClientCreds client{row.ClientID, "none", ""};
  bool registered = false;
  // As in Complete, the stored client is used just when its ID is the one the tokens were issued
  // to.
  if (auto c = TRY(loadClient(ctx, row.Issuer, row.RedirectURI)); c && c->ID == row.ClientID) {
    client = *c;
    registered = true;
  }
  auto got = tokenRequest(ctx, row.TokenEndpoint, client,
                          {{"grant_type", "refresh_token"}, {"refresh_token", refresh}, {"resource", row.Resource}},
                          RefreshDeadline, "the token endpoint");
  if (!got) {
    const Error& err = got.error();
    // A cancelled call or a store failure says nothing about the token, so the stored sign-in is
    // left alone.
    if (!isOAuthError(err)) return err;
    const auto code = codeOf(err);
    // These codes mean that trying again won't help. Others, such as "HTTP 503", keep the sign-in
    // and fall back below to the current token while it is valid.
    if (code && (*code == "invalid_grant" || *code == "invalid_client" || *code == "unauthorized_client")) {
      Newer n = TRY(newerSignin(ctx, name, row));
      if (n.Changed) return n.Token;
      logf(fmt::format("connector {}: refresh refused ({}); sign in again", name, *code));
      // invalid_grant concerns the refresh token, so the registration stays. The other two reject
      // the client itself; deleting it makes the next sign-in register a new one.
      if (*code != "invalid_grant" && registered) TRY(Store->DelOAuthClient(ctx, row.Issuer, row.RedirectURI));
      TRY(needsSignin(ctx, name, "The sign-in was revoked or expired: sign in again"));
      return std::string();
    }
    logf(fmt::format("connector {}: refresh failed: {}", name, err.What()));
    return valid ? access : std::string();
  }
  json::Obj set = got->Members;
  const json::Value& nrt = set.Val("refresh_token");
  // A server may leave out the refresh token when the old one stays in force. Storing the null
  // would make the next expiry end the sign-in.
  if (!nrt.IsString() || nrt.Str().empty()) set.Set("refresh_token", refresh);
  if (!Reg || !Reg->Secrets) return Error("oauth: no secret key to keep the sign-in with");
  std::string sealed = TRY(Reg->Secrets->Encrypt(ctx, json::Value(set)));
  // The swap names the sealed text this refresh started from, so a sign-in stored during the
  // request isn't overwritten by its result.
  if (TRY(Store->SwapOAuthTokens(ctx, name, row.Tokens, sealed, got->Expiry))) {
    logf(fmt::format("refreshed the token of connector {}", name));
    return std::string(set.Val("access_token").Str());
  }
  // The swap didn't take place, so the refreshed token is dropped and the store's current one is
  // returned, or an empty string if the connector was signed out.
  auto now_row = TRY(Store->OAuthToken(ctx, name));
  if (!now_row) return std::string();
  auto v = Reg->Secrets->Decrypt(ctx, now_row->Tokens);
  if (v && v->IsObj() && (*v)["access_token"].IsString()) return std::string((*v)["access_token"].Str());
  return std::string();
}

}  // namespace orim::connectors
