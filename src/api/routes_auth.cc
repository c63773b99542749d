// The owner's sign-in routes: password sign-in (and, while nobody owns the
// install, the legacy UI token), sign-out, re-authentication, the password
// change and the session list.
#include "api/body.h"
#include "api/middleware.h"
#include "api/routes.h"
#include "api/server.h"
#include "auth/auth.h"

namespace orim::api {

namespace {

const Model& loginBody() {
  static const Model m{{optionalText("password", nullptr, true),
                        optionalText("token", nullptr, true)}};
  return m;
}
const Model& reauthBody() {
  static const Model m{{requiredText("password")}};
  return m;
}
const Model& passwordBody() {
  static const Model m{{requiredText("new_password")}};
  return m;
}

json::Value okTrue() { return json::Obj{{"ok", true}}; }

const auth::BackoffKey kOwnerKey = std::string("owner");

}  // namespace

void Server::registerAuth() {
  Register("POST /api/login", Access::kPublic, route([this](httpd::ResponseWriter& w, httpd::Request& r) -> Result<json::Value> {
    json::Obj body = TRY(loginBody().decode(r));
    if (!Auth) return Fail(errDetail(503, "the store is not open"));
    std::optional<auth::Session> current;
    if (std::string cookie = lastCookie(r, kSessionCookie); !cookie.empty()) {
      current = TRY(Auth->Session(r.Ctx(), cookie));
    }
    const std::string ip = clientIP(r);
    const auth::BackoffKey addr = ip;
    // A caller with a live session is throttled under that session's own
    // key: a stolen cookie must not buy free password guesses, and other
    // callers' failures never slow the owner's own browser.
    std::vector<std::pair<auth::Backoff*, auth::BackoffKey>> keys;
    if (current) {
      keys = {{&Auth->IP, auth::ReauthKey{current->ID}}};
    } else {
      keys = {{&Auth->IP, addr}, {&Auth->Account, kOwnerKey}};
    }
    if (TRY(Auth->HasOwner(r.Ctx()))) {
      TRY(throttle(keys));
      const json::Value& pw = body.Val("password");
      if (pw.IsString() && TRY(Auth->CheckPassword(r.Ctx(), pw.Str()))) {
        for (auto& [table, key] : keys) table->OK(key);
        Auth->IP.OK(addr);
        Auth->Account.OK(kOwnerKey);
        if (current) TRY(Auth->Revoke(r.Ctx(), current->ID));
        auth::NewSessionResult s = TRY(Auth->NewSession(r.Ctx(), ip, r.headers.Get("User-Agent"), true));
        startSession(w, r, s.Token);
        return okTrue();
      }
      for (auto& [table, key] : keys) table->Fail(key);
      return Fail(ErrUnauthorized());
    }
    TRY(throttle({{&Auth->IP, addr}, {&Auth->Account, kOwnerKey}}));
    const json::Value& token = body.Val("token");
    if (token.IsString() && TRY(Auth->LegacyOK(r.Ctx(), token.Str()))) {
      Auth->IP.OK(addr);
      setCookie(w, kLegacyCookie, token.Str(), tls(r), kCookieMaxAge);
      return okTrue();
    }
    Auth->IP.Fail(addr);
    return Fail(ErrUnauthorized());
  }));

  Register("POST /api/logout", Access::kPublic, route([this](httpd::ResponseWriter& w, httpd::Request& r) -> Result<json::Value> {
    if (Auth) {
      if (std::string cookie = lastCookie(r, kSessionCookie); !cookie.empty()) {
        std::optional<auth::Session> s = TRY(Auth->Session(r.Ctx(), cookie));
        if (s) TRY(Auth->Revoke(r.Ctx(), s->ID));
      }
    }
    expireCookies(w, tls(r), {kSessionCookie, kLegacyCookie});
    return okTrue();
  }));

  Register("POST /api/reauth", Access::kSession, route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
    json::Obj body = TRY(reauthBody().decode(r));
    std::optional<auth::Session> p = principalOf(r);
    if (!p || !Auth) return Fail(ErrUnauthorized());
    if (p->Legacy) return Fail(errDetail(409, "no owner yet"));
    const auth::BackoffKey key = auth::ReauthKey{p->ID};
    TRY(throttle({{&Auth->IP, key}}));
    if (TRY(Auth->CheckPassword(r.Ctx(), body.Val("password").Str()))) {
      Auth->IP.OK(key);
      const double until = TRY(Auth->Reauth(r.Ctx(), *p));
      return json::Obj{{"ok", true}, {"reauth_until", pyFloat(until)}};
    }
    Auth->IP.Fail(key);
    return Fail(errDetail(401, "wrong password"));
  }));

  Register("POST /api/password", Access::kSessionReauth,
           route([this](httpd::ResponseWriter& w, httpd::Request& r) -> Result<json::Value> {
             json::Obj body = TRY(passwordBody().decode(r));
             std::optional<auth::Session> p = principalOf(r);
             if (!p || !Auth) return Fail(ErrUnauthorized());
             if (p->Legacy) return Fail(errDetail(409, "no owner yet: start the daemon once (it creates the owner)"));
             auto s = Auth->SetPassword(r.Ctx(), body.Val("new_password").Str(), &*p, clientIP(r),
                                        r.headers.Get("User-Agent"));
             if (!s) {
               if (const auth::WeakPasswordError* weak = auth::AsWeakPassword(s.error())) {
                 return Fail(errDetail(422, weak->Msg));
               }
               return Fail(s.error());
             }
             startSession(w, r, s->Token);
             return okTrue();
           }));

  Register("GET /api/sessions", Access::kSession, route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
    if (!Auth) return Fail(ErrUnauthorized());
    std::optional<auth::Session> p = principalOf(r);
    const bool legacy = !p || p->Legacy;
    json::List rows;
    for (const store::SessionInfo& s : TRY(Auth->Sessions(r.Ctx()))) {
      json::Obj row = s.ToJSON();
      row.Add("current", !legacy && s.ID == p->ID);
      rows.emplace_back(std::move(row));
    }
    return json::Value(std::move(rows));
  }));

  Register("DELETE /api/sessions", Access::kSession, route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
    if (!Auth) return Fail(ErrUnauthorized());
    std::optional<auth::Session> p = principalOf(r);
    std::optional<int64_t> keep;
    if (p && !p->Legacy && !p->Local) keep = p->ID;
    TRY(Auth->RevokeAll(r.Ctx(), keep));
    return okTrue();
  }));

  Register("DELETE /api/sessions/{session_id}", Access::kSession,
           route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
             const int64_t id = TRY(pathInt(r, "session_id"));
             if (!Auth) return Fail(ErrUnauthorized());
             if (!TRY(Auth->Revoke(r.Ctx(), id))) return Fail(ErrNotFound());
             return okTrue();
           }));
}

}  // namespace orim::api
