// The Google connector's tables, settings, card, sign-in, token refresh,
// connection test and sign-out.
#include "connectors/google.h"

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/base64.h"
#include "base/strings.h"
#include "winproc/winproc.h"

namespace orim::connectors {

// Signs the owner in to Google through one OAuth client and keeps that sign-in as a single token
// row. Start saves a pending flow with the PKCE verifier and client id and returns the authorize
// address; completeRow later decrypts that flow, exchanges the code and stores the sealed tokens;
// AccessToken reads the row and refreshes it when due, and Test asks for its token there. Settings
// are read afresh rather than cached, so the client id saved in the flow or row is compared with
// the current one before the tokens are used. The service table supplies the scopes, the filter
// for known ids and the consent check.
const std::vector<GoogleService>& GoogleServiceTable() {
  static const std::vector<GoogleService> t = {
      {"gmail", "Gmail", "workspace", {"gmail.modify", "gmail.settings.basic"}},
      {"calendar", "Calendar", "workspace", {"calendar"}},
      {"drive", "Drive", "workspace", {"drive"}},
      {"docs", "Docs", "workspace", {"documents"}},
      {"sheets", "Sheets", "workspace", {"spreadsheets"}},
      {"slides", "Slides", "workspace", {"presentations"}},
      {"tasks", "Tasks", "workspace", {"tasks"}},
      {"meet", "Meet", "workspace", {"meetings.space.created", "meetings.space.readonly", "meetings.space.settings"}},
      {"contacts", "Contacts", "workspace", {"contacts", "contacts.other.readonly", "directory.readonly"}},
      {"analytics", "Analytics", "analytics", {"analytics.readonly"}},
      {"search_console", "Search Console", "search_console", {"webmasters"}},
  };
  return t;
}

// Group is what the Server field of a service refers to: nine services share "workspace", while
// Analytics and Search Console each have a server of their own. Status looks up Launcher on the
// search path and reports the result under Name.
const std::vector<GoogleServer>& GoogleServerTable() {
  // The launchers fetch these pinned packages when a run starts them.
  static const std::vector<GoogleServer> t = {
      {"workspace", "google-workspace", "npx", "@aaronsb/google-workspace-mcp@4.8.0"},
      {"analytics", "google-analytics", "uvx", "analytics-mcp@0.8.0"},
      {"search_console", "google-search-console", "uvx", "mcp-search-console@0.4.1"},
  };
  return t;
}

namespace {

// Null means an unknown id, which the callers use as a filter. The pointer stays valid because it
// points into the static table.
const GoogleService* findService(std::string_view id) {
  for (const auto& s : GoogleServiceTable()) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

std::string fullScope(std::string_view suffix) { return std::string(kGoogleScopeBase) + std::string(suffix); }

bool issuerOK(std::string_view iss) { return iss == kGoogleIssuer || iss == kGoogleIssuerHost; }

std::string text(const json::Obj& o, std::string_view key) { return TextOf(o, key); }

}  // namespace

std::string TextOf(const json::Obj& o, std::string_view key) {
  const json::Value& v = o.Val(key);
  return v.IsString() ? std::string(v.Str()) : std::string();
}

std::vector<std::string> ScopeWords(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  // The last word has no white space after it to trigger the push in the loop, so it is added
  // here. Runs of white space give no empty words: "a  b" gives "a" and "b".
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

namespace {

// Tells a refusal reported as an OAuth error from other failures. On null, completeRow and
// AccessToken pass the error on unchanged instead of acting on its code or message.
const OAuthErrorInfo* oauthInfo(const Error& e) {
  if (!Is(e, kErrOAuth)) return nullptr;
  return e.Detail<OAuthErrorInfo>();
}

}  // namespace

std::vector<std::string> ScopesFor(const std::vector<std::string>& services) {
  // These three come first whatever services are picked. Without the email scope completeRow could
  // not learn which account signed in, and it refuses a sign-in without an email.
  std::vector<std::string> all = {"openid", fullScope("userinfo.email"), fullScope("userinfo.profile")};
  for (const auto& id : services) {
    if (const GoogleService* s = findService(id)) {
      for (auto suffix : s->Scopes) all.push_back(fullScope(suffix));
    }
  }
  std::vector<std::string> out;
  for (auto& s : all) {
    // The linear search keeps the first occurrence and its place. Services {"tasks", "tasks"}
    // collect five scopes and give four: the three base ones and tasks.
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  return out;
}

std::string IDTokenEmail(const json::Value& id_token) {
  if (!id_token.IsString()) return "";
  const std::string_view t = id_token.Str();
  // A signed JWT has three parts separated by dots. Exactly two dots also guarantees that both
  // find calls below succeed, so the substr arithmetic never works with npos.
  if (std::count(t.begin(), t.end(), '.') != 2) return "";
  const size_t a = t.find('.');
  const size_t b = t.find('.', a + 1);
  // The middle part holds the claims. JWTs leave out the base64 padding, so it is put back for the
  // decoder: 10 characters get two "=" to reach 12.
  std::string mid(t.substr(a + 1, b - a - 1));
  while (mid.size() % 4 != 0) mid.push_back('=');
  auto raw = base::Base64Decode(mid);
  if (!raw) return "";
  auto v = PyLoads(*raw);
  if (!v || !v->IsObj()) return "";
  const json::Obj& o = *v->IfObj();
  const json::Value& iss = o.Val("iss");
  if (!iss.IsString() || !issuerOK(iss.Str())) return "";
  const json::Value& email = o.Val("email");
  if (!email.IsString()) return "";
  // A token without email_verified passes; one that carries the claim with a false value gives no
  // email.
  if (o.Has("email_verified") && !json::Truthy(o.Val("email_verified"))) return "";
  return std::string(email.Str());
}

std::string Google::path() const {
  if (Path) return Path();
  // An empty PATH counts as unset, and the fixed list of Windows folders below is used instead.
  if (const char* p = std::getenv("PATH"); p != nullptr && *p != '\0') return p;
  return "C:\\Windows\\system32;C:\\Windows;C:\\Windows\\System32\\Wbem;C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\";
}

std::string Google::which(const std::string& name) const { return winproc::LookPath(name, path()); }

void Google::logf(std::string_view line) const {
  if (OAuth) {
    OAuth->logf(line);
  } else {
    base::StderrLine(line);
  }
}

Result<GoogleSettings> Google::Settings(const base::Context& ctx) const {
  auto vals = OAuth->Reg->Values(
      ctx, {"google.enabled", "google.client_id", "google.client_secret", "google.project_id", "google.services"});
  if (!vals) return std::unexpected(vals.error());
  return GoogleSettingsOf(*vals);
}

// Unknown ids are dropped here, so code that takes Services from this result may look them up
// without a null check, as Status does. Repeated ids are kept; ScopesFor removes the double scopes
// later.
GoogleSettings GoogleSettingsOf(const json::Obj& vals) {
  GoogleSettings s;
  s.Enabled = json::Truthy(vals.Val("google.enabled"));
  s.ClientID = text(vals, "google.client_id");
  s.ClientSecret = text(vals, "google.client_secret");
  s.Project = text(vals, "google.project_id");
  if (const json::List* l = vals.Val("google.services").IfList()) {
    for (const auto& e : *l) {
      std::string id = e.IsString() ? std::string(e.Str()) : std::string();
      if (findService(id)) s.Services.push_back(std::move(id));
    }
  }
  return s;
}

// Three outcomes matter to callers: no row at all, a row whose tokens decrypt to an object, and a
// row without Tokens when there is no secret store or decryption fails. The last is not an error,
// so the card can still be shown and the owner can sign in again.
Result<std::optional<GoogleRow>> Google::tokenRow(const base::Context& ctx) const {
  auto row = TRY(OAuth->Store->OAuthToken(ctx, kGoogleName));
  if (!row) return std::optional<GoogleRow>();
  GoogleRow out{*row, std::nullopt};
  if (OAuth->Reg->Secrets) {
    if (auto v = OAuth->Reg->Secrets->Decrypt(ctx, row->Tokens); v && v->IsObj()) out.Tokens = *v->IfObj();
  }
  return std::optional<GoogleRow>(std::move(out));
}

Result<json::Obj> Google::Status(const base::Context& ctx) const {
  GoogleSettings s = TRY(Settings(ctx));
  std::optional<GoogleRow> row = TRY(tokenRow(ctx));
  std::vector<std::string> granted;
  // With no readable tokens or no recorded scope the list stays empty, and the loop below is
  // skipped: needs_consent then stays empty instead of naming every picked service.
  if (row && row->Tokens) granted = ScopeWords(text(*row->Tokens, "scope"));
  json::List consent;
  if (!granted.empty()) {
    for (const auto& id : s.Services) {
      const GoogleService* svc = findService(id);
      bool missing = false;
      for (auto suffix : svc->Scopes) {
        // One absent scope is enough to list the service. If gmail.modify was granted but
        // gmail.settings.basic was not, "gmail" needs consent again.
        if (std::find(granted.begin(), granted.end(), fullScope(suffix)) == granted.end()) missing = true;
      }
      if (missing) consent.emplace_back(id);
    }
  }
  auto pending = TRY(OAuth->Pending(ctx, std::string(kGoogleName)));
  json::List catalog;
  for (const auto& svc : GoogleServiceTable()) {
    catalog.emplace_back(json::Obj{{"id", svc.ID}, {"label", svc.Label}, {"server", svc.Server}});
  }
  json::List services;
  for (const auto& id : s.Services) services.emplace_back(id);
  json::List servers;
  json::Obj installed;
  for (const auto& srv : GoogleServerTable()) {
    servers.emplace_back(srv.Name);
    // Each server is marked by whether its launcher is found on the search path, so a missing uvx
    // turns off both Analytics and Search Console here. The package itself is not looked for.
    installed.Add(std::string(srv.Name), !which(std::string(srv.Launcher)).empty());
  }
  // The refresh token decides, not the access token: an expired access token still counts as
  // signed in, because AccessToken can renew it.
  const bool signed_in = row && row->Tokens && !text(*row->Tokens, "refresh_token").empty();
  json::Value email;
  if (row && row->Tokens && row->Tokens->Has("email")) email = row->Tokens->Val("email");
  return json::Obj{{"enabled", s.Enabled},
                   {"client_id", s.ClientID},
                   {"client_secret_set", !s.ClientSecret.empty()},
                   {"project_id", s.Project},
                   {"services", services},
                   {"catalog", catalog},
                   {"signed_in", signed_in},
                   {"email", email},
                   {"client_matches", !row || row->Row.ClientID == s.ClientID},
                   {"needs_consent", consent},
                   {"pending", pending ? json::Value(pending->ToJSON()) : json::Value()},
                   {"servers", servers},
                   {"installed", installed}};
}

Result<Started> Google::Start(const base::Context& ctx, const std::string& redirect_uri,
                              std::optional<int64_t> session_id) const {
  GoogleSettings s = TRY(Settings(ctx));
  if (s.ClientID.empty() || s.ClientSecret.empty()) return OAuthError("add the OAuth client ID and secret first", 400);
  if (s.Services.empty()) return OAuthError("pick at least one Google service", 400);
  PKCEPair pkce = TRY(PKCE());
  std::string state = TRY(TokenURLSafe(32));
  std::vector<std::string> scopes = ScopesFor(s.Services);
  json::List scope_list(scopes.begin(), scopes.end());
  // The flow carries what completeRow needs after the browser returns: the verifier for the code
  // exchange, the client id to notice a changed client, and the scopes in case the token answer
  // names none.
  json::Obj flow{{"verifier", pkce.Verifier}, {"client_id", s.ClientID}, {"scopes", scope_list}};
  double created = TRY(OAuth->addPending(ctx, std::string(kGoogleName), state, std::string(kGoogleIssuer),
                                         redirect_uri, flow, session_id));
  logf("Google sign-in started");
  Started out;
  // Offline access asks Google for a refresh token, and the consent prompt makes it issue one even
  // if the account agreed before; completeRow fails without it. Only the challenge goes into the
  // address, while the verifier stays in the stored flow.
  out.AuthorizeURL = WithQuery(kGoogleAuthorizeURL, {{"response_type", "code"},
                                                     {"client_id", s.ClientID},
                                                     {"redirect_uri", redirect_uri},
                                                     {"scope", base::Join(scopes, " ")},
                                                     {"code_challenge", pkce.Challenge},
                                                     {"code_challenge_method", "S256"},
                                                     {"state", state},
                                                     {"access_type", "offline"},
                                                     {"prompt", "consent"},
                                                     {"include_granted_scopes", "true"}});
  // The sign-in is given ten minutes, counted from the creation time that addPending returned:
  // created at 1000, it expires at 1600.
  out.ExpiresAt = created + 600;
  out.ExpiresIn = 600;
  return out;
}

Result<TokenAnswer> Google::tokenRequest(const base::Context& ctx, const Pairs& form,
                                         std::chrono::duration<double> limit) const {
  GoogleSettings s = TRY(Settings(ctx));
  TokenAnswer a = TRY(OAuth->tokenRequest(ctx, TokenURL, ClientCreds{s.ClientID, "client_secret_post", s.ClientSecret},
                                          form, limit, "Google's token endpoint"));
  // Members gains the ID token from the raw answer so that completeRow can read the email. It must
  // not reach the stored row: completeRow removes it, and AccessToken skips it when merging.
  a.Members.Set("id_token", a.Raw.Val("id_token"));
  return a;
}

// Moves the pending row from "used" to "failed", then logs, tells the hook and builds the error
// for the caller. If the store call fails, its error is returned instead, and neither the log line
// nor the event is sent.
Error Google::fail(const base::Context& ctx, const store::OAuthPending& row, const std::string& msg,
                   int status) const {
  if (auto r = OAuth->Store->ClaimOAuthPending(ctx, row.StateHash, "used", "failed"); !r) return r.error();
  logf(fmt::format("Google sign-in failed: {}", msg));
  if (OAuth->Hooks) OAuth->Hooks->GoogleEvent(ctx, "failed", msg);
  return OAuthError(msg, status);
}

Result<std::string> Google::completeRow(const base::Context& ctx, const store::OAuthPending& row,
                                        const std::optional<std::string>& /*state*/,
                                        const std::optional<std::string>& code, const std::optional<std::string>& iss,
                                        const std::optional<std::string>& error,
                                        const std::optional<std::string>& description) const {
  std::optional<json::Value> flowv;
  if (OAuth->Reg->Secrets) flowv = OAuth->Reg->Secrets->Decrypt(ctx, row.Flow);
  if (!flowv || !flowv->IsObj()) {
    return std::unexpected(
        fail(ctx, row, "this sign-in can't be read any more (the secret key changed?): start it again", 400));
  }
  const json::Obj flow = *flowv->IfObj();
  // The issuer is compared before the error or code is looked at, so an answer naming another
  // server is refused whatever else it holds. An absent iss is accepted.
  if (iss && !issuerOK(*iss)) {
    return std::unexpected(
        fail(ctx, row, "the sign-in answer came from a different authorization server (iss mismatch)", 400));
  }
  if (error) {
    std::string what = *error;
    if (description && !description->empty()) what += ": " + *description;
    return std::unexpected(fail(ctx, row, "Google said no: " + Short(what, 300), 400));
  }
  if (!code || code->empty()) return std::unexpected(fail(ctx, row, "the sign-in answer has no code", 400));
  GoogleSettings s = TRY(Settings(ctx));
  // An authorization code belongs to the client that asked for it, while tokenRequest sends the
  // credentials from the current settings. After a client change in between, the exchange could
  // not match.
  if (text(flow, "client_id") != s.ClientID) {
    return std::unexpected(fail(ctx, row, "the OAuth client changed during sign-in: start it again", 400));
  }
  auto answer = tokenRequest(ctx,
                             {{"grant_type", "authorization_code"},
                              {"code", *code},
                              {"redirect_uri", row.RedirectURI},
                              {"code_verifier", text(flow, "verifier")}},
                             OAuth->SigninDeadline);
  // An OAuth error ends the sign-in as failed with the endpoint's own message and status. Other
  // errors are returned as they are, without marking the row.
  if (!answer) {
    if (const OAuthErrorInfo* info = oauthInfo(answer.error())) {
      return std::unexpected(fail(ctx, row, info->Msg, info->Status));
    }
    return std::unexpected(answer.error());
  }
  json::Obj members = answer->Members;
  if (text(members, "refresh_token").empty()) {
    return std::unexpected(fail(ctx, row,
                                "Google sent no refresh token: remove Orim AI at " + std::string(kGooglePermissions) +
                                    " and sign in again",
                                400));
  }
  // The exchange takes time, and the sign-in may be cancelled meanwhile, so the row is read again
  // before anything is stored. If it is gone or no longer "used", the new tokens are not saved.
  auto again = TRY(OAuth->Store->OAuthPending(ctx, row.StateHash));
  if (!again || again->Status != "used") return OAuthError("the sign-in was cancelled: start it again", 400);
  const std::string email = IDTokenEmail(members.Val("id_token"));
  members.Remove("id_token");
  if (email.empty()) {
    return std::unexpected(
        fail(ctx, row, "Google didn't say which account signed in (the email scope is missing?)", 400));
  }
  members.Set("email", email);
  // OAuth lets the server leave out the scope when it equals what was asked for, so the scopes
  // saved in the flow stand in. Without them Status would have nothing to compare the picked
  // services with.
  if (text(members, "scope").empty()) {
    std::vector<std::string> scopes;
    if (const json::List* l = flow.Val("scopes").IfList()) {
      for (const auto& e : *l) {
        if (e.IsString()) {
          scopes.emplace_back(e.Str());
        } else {
          scopes.push_back(json::Marshal(e).value_or(""));
        }
      }
    }
    members.Set("scope", base::Join(scopes, " "));
  }
  // Secrets is not null here: without it the flow could not have been decrypted and the method
  // would have returned at its start.
  std::string sealed = TRY(OAuth->Reg->Secrets->Encrypt(ctx, json::Value(members)));
  store::NewOAuthToken t;
  t.Name = std::string(kGoogleName);
  t.Tokens = sealed;
  t.URL = TokenURL;
  t.TokenEndpoint = TokenURL;
  t.Issuer = std::string(kGoogleIssuer);
  t.RedirectURI = row.RedirectURI;
  t.ClientID = text(flow, "client_id");
  t.ExpiresAt = answer->Expiry;
  TRY(OAuth->Store->SetOAuthToken(ctx, t));
  logf("Google signed in");
  if (OAuth->Hooks) OAuth->Hooks->GoogleEvent(ctx, "signed_in", "");
  return std::string(kGoogleName);
}

Result<std::string> Google::AccessToken(const base::Context& ctx) const {
  // Callers take turns, and the row is read under the lock. One who waited during a refresh
  // therefore finds the new token in the row and need not send a second request.
  std::lock_guard<std::mutex> g(OAuth->lock(std::string(kGoogleName)));
  std::optional<GoogleRow> row = TRY(tokenRow(ctx));
  if (!row || !row->Tokens) return std::string();
  const json::Obj& stored = *row->Tokens;
  const std::string refresh = text(stored, "refresh_token");
  if (refresh.empty()) return std::string();
  GoogleSettings s = TRY(Settings(ctx));
  // A refresh token works with the client it was issued to, so after a change of client id the row
  // counts as no usable sign-in.
  if (row->Row.ClientID != s.ClientID) return std::string();
  // The two-minute margin keeps a token from running out soon after it is handed out. With
  // ExpiresAt 1000, it is still returned at 879 (121 left) but refreshed at 880 (120 left).
  if (row->Row.ExpiresAt - OAuth->now() > 120) return text(stored, "access_token");
  // Safe mode stops the refresh request, not the use of a token that still has time left, which
  // was returned above.
  if (OAuth->SafeMode) return std::string();
  auto answer = tokenRequest(ctx, {{"grant_type", "refresh_token"}, {"refresh_token", refresh}}, OAuth->RefreshDeadline);
  if (!answer) {
    const OAuthErrorInfo* info = oauthInfo(answer.error());
    if (!info) return std::unexpected(answer.error());
    // These codes mean that the stored sign-in or its client is no longer accepted, so retrying
    // cannot help: the row is forgotten and the owner is asked to sign in again. Other OAuth
    // errors keep the row, so a later call can try once more.
    if (info->Code && (*info->Code == "invalid_grant" || *info->Code == "invalid_client" ||
                       *info->Code == "unauthorized_client")) {
      TRY(OAuth->Forget(ctx, {std::string(kGoogleName)}, false));
      if (OAuth->Hooks) {
        OAuth->Hooks->GoogleEvent(ctx, "needs_signin", "The Google sign-in was revoked or expired: sign in again");
      }
      return std::string();
    }
    logf(fmt::format("Google refresh failed: {}", info->Msg));
    return std::string();
  }
  std::vector<json::Member> sorted(stored.Members().begin(), stored.Members().end());
  std::stable_sort(sorted.begin(), sorted.end(), [](const json::Member& a, const json::Member& b) { return a.Key < b.Key; });
  json::Obj merged(std::move(sorted));
  // The answer is laid over the stored members, and empty values are skipped. Google usually sends
  // no new refresh token on a refresh, so the stored one, the email and other members must survive
  // the merge.
  for (const auto& m : answer->Members) {
    if (m.Key == "id_token" || !json::Truthy(m.Val)) continue;
    merged.Set(m.Key, m.Val);
  }
  std::string sealed = TRY(OAuth->Reg->Secrets->Encrypt(ctx, json::Value(merged)));
  TRY(OAuth->Store->UpdateOAuthTokens(ctx, kGoogleName, sealed, answer->Expiry));
  return text(merged, "access_token");
}

// Goes through AccessToken, so testing may refresh the token or drop a revoked sign-in. A missing
// sign-in or a status other than 200 is a normal result with ok false; settings, store and request
// errors come back as errors.
Result<json::Obj> Google::Test(const base::Context& ctx) const {
  std::string token = TRY(AccessToken(ctx));
  if (token.empty()) return json::Obj{{"ok", false}, {"error", "not signed in"}};
  ClientPair c = TRY(OAuth->clients(ctx));
  HTTPAnswer a = TRY(OAuth->request(ctx, c, true, "GET", UserinfoURL, "Google", std::nullopt,
                                    {{"Authorization", "Bearer " + token}}, false));
  if (a.Status != 200) return json::Obj{{"ok", false}, {"error", fmt::format("Google answered HTTP {}", a.Status)}};
  json::Value email;
  if (auto v = PyLoads(a.Body); v && v->IsObj()) email = v->IfObj()->Val("email");
  return json::Obj{{"ok", true}, {"email", email}};
}

Result<void> Google::SignOut(const base::Context& ctx) const {
  // The row is read before Forget, as the refresh token is needed afterwards for the revoke
  // request.
  std::optional<GoogleRow> row = TRY(tokenRow(ctx));
  TRY(OAuth->Forget(ctx, {std::string(kGoogleName)}, true));
  const std::string refresh = row && row->Tokens ? text(*row->Tokens, "refresh_token") : std::string();
  if (refresh.empty()) return Ok();
  auto c = OAuth->clients(ctx);
  // The local sign-in is already gone by now, so a failed revoke is logged and sign-out still
  // succeeds. An HTTP error status from Google is not looked at.
  if (!c) {
    logf(fmt::format("Google revoke failed: {}", c.error().What()));
    return Ok();
  }
  auto a = OAuth->request(ctx, *c, true, "POST", RevokeURL, "Google", FormEncode({{"token", refresh}}),
                          {{"Content-Type", "application/x-www-form-urlencoded"}}, true);
  if (!a) logf(fmt::format("Google revoke failed: {}", a.error().What()));
  return Ok();
}

}  // namespace orim::connectors
