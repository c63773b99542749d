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

// Checks the owner's password or legacy token, and hands out, lists and revokes sessions. Mount
// registers handlers that share s_.Auth, which holds the session calls and two backoff tables, IP
// and Account; each handler tests it for null before using it. Where a password is checked the
// order is fixed: throttle first, then CheckPassword, then OK or Fail under the chosen keys, so a
// throttled request never reaches the check. The body models are static locals, built on first use
// and shared by later requests.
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

// One fixed key for the Account table, so failures from different addresses are recorded against
// the same entry.
const auth::BackoffKey kOwnerKey = std::string("owner");

// The owner's sign-in routes.
class AuthRoutes final : public GroupHandlers {
 public:
  using GroupHandlers::GroupHandlers;

  void Mount() override {
    s_.Register("POST /api/login", Access::kPublic, s_.route([this](httpd::ResponseWriter& w, httpd::Request& r) -> Result<json::Value> {
      json::Obj body = TRY(loginBody().decode(r));
      if (!s_.Auth) return Fail(errDetail(503, "the store is not open"));
      std::optional<auth::Session> current;
      // A missing or empty cookie, or one that matches no session, leaves current unset, and the
      // caller is then throttled by address. An error in the lookup itself ends the request.
      if (std::string cookie = lastCookie(r, kSessionCookie); !cookie.empty()) {
        current = TRY(s_.Auth->Session(r.Ctx(), cookie));
      }
      const std::string ip = s_.clientIP(r);
      const auth::BackoffKey addr = ip;
      // A caller with a live session is throttled under that session's own
      // key: a stolen cookie must not buy free password guesses, and other
      // callers' failures never slow the owner's own browser.
      std::vector<std::pair<auth::Backoff*, auth::BackoffKey>> keys;
      if (current) {
        keys = {{&s_.Auth->IP, auth::ReauthKey{current->ID}}};
      } else {
        // Without a session both keys apply: moving to another address changes the first key but
        // not the second.
        keys = {{&s_.Auth->IP, addr}, {&s_.Auth->Account, kOwnerKey}};
      }
      // This choice is final: once there is an owner, both outcomes below return, so the token in
      // the body is ignored. The legacy path is reached only while HasOwner is false.
      if (TRY(s_.Auth->HasOwner(r.Ctx()))) {
        TRY(throttle(keys));
        const json::Value& pw = body.Val("password");
        // The password defaults to null in the model, so a body without one is not a string, skips
        // CheckPassword and is recorded as a failed attempt.
        if (pw.IsString() && TRY(s_.Auth->CheckPassword(r.Ctx(), pw.Str()))) {
          for (auto& [table, key] : keys) table->OK(key);
          // With a live session the loop cleared only its ReauthKey, so the address and owner
          // entries are cleared here. Without one, these two calls repeat what the loop did.
          s_.Auth->IP.OK(addr);
          s_.Auth->Account.OK(kOwnerKey);
          // The old session is revoked only after the password has passed, so a wrong guess does
          // not sign the browser out, and a new sign-in does not leave the replaced session
          // behind.
          if (current) TRY(s_.Auth->Revoke(r.Ctx(), current->ID));
          auth::NewSessionResult s = TRY(s_.Auth->NewSession(r.Ctx(), ip, r.headers.Get("User-Agent"), true));
          s_.startSession(w, r, s.Token);
          return okTrue();
        }
        for (auto& [table, key] : keys) table->Fail(key);
        return Fail(ErrUnauthorized());
      }
      TRY(throttle({{&s_.Auth->IP, addr}, {&s_.Auth->Account, kOwnerKey}}));
      const json::Value& token = body.Val("token");
      // The legacy path makes no session: the accepted token itself becomes the cookie.
      if (token.IsString() && TRY(s_.Auth->LegacyOK(r.Ctx(), token.Str()))) {
        s_.Auth->IP.OK(addr);
        setCookie(w, kLegacyCookie, token.Str(), s_.tls(r), kCookieMaxAge);
        return okTrue();
      }
      s_.Auth->IP.Fail(addr);
      return Fail(ErrUnauthorized());
    }));

    s_.Register("POST /api/logout", Access::kPublic, s_.route([this](httpd::ResponseWriter& w, httpd::Request& r) -> Result<json::Value> {
      if (s_.Auth) {
        if (std::string cookie = lastCookie(r, kSessionCookie); !cookie.empty()) {
          std::optional<auth::Session> s = TRY(s_.Auth->Session(r.Ctx(), cookie));
          if (s) TRY(s_.Auth->Revoke(r.Ctx(), s->ID));
        }
      }
      // Reached even when the store is not open or the cookie matches no session, so a stale
      // cookie is still cleared. A failed lookup or revoke returns earlier and leaves the cookies
      // alone.
      expireCookies(w, s_.tls(r), {kSessionCookie, kLegacyCookie});
      return okTrue();
    }));

    s_.Register("POST /api/reauth", Access::kSession, s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
      json::Obj body = TRY(reauthBody().decode(r));
      std::optional<auth::Session> p = principalOf(r);
      if (!p || !s_.Auth) return Fail(ErrUnauthorized());
      // A legacy principal exists before there is an owner, so there is no owner password to
      // compare with.
      if (p->Legacy) return Fail(errDetail(409, "no owner yet"));
      // The same table and key that the login route uses for a caller with a live session, so
      // wrong guesses made through either route count together.
      const auth::BackoffKey key = auth::ReauthKey{p->ID};
      TRY(throttle({{&s_.Auth->IP, key}}));
      if (TRY(s_.Auth->CheckPassword(r.Ctx(), body.Val("password").Str()))) {
        s_.Auth->IP.OK(key);
        const double until = TRY(s_.Auth->Reauth(r.Ctx(), *p));
        return json::Obj{{"ok", true}, {"reauth_until", pyFloat(until)}};
      }
      s_.Auth->IP.Fail(key);
      return Fail(errDetail(401, "wrong password"));
    }));

    s_.Register("POST /api/password", Access::kSessionReauth,
                s_.route([this](httpd::ResponseWriter& w, httpd::Request& r) -> Result<json::Value> {
                  json::Obj body = TRY(passwordBody().decode(r));
                  std::optional<auth::Session> p = principalOf(r);
                  if (!p || !s_.Auth) return Fail(ErrUnauthorized());
                  if (p->Legacy) return Fail(errDetail(409, "no owner yet: start the daemon once (it creates the owner)"));
                  // On success this yields a new session, whose token replaces the caller's cookie
                  // below.
                  auto s = s_.Auth->SetPassword(r.Ctx(), body.Val("new_password").Str(), &*p, s_.clientIP(r),
                                                r.headers.Get("User-Agent"));
                  if (!s) {
                    // Only a weak password becomes a 422 with its own message; other errors pass
                    // on unchanged.
                    if (const auth::WeakPasswordError* weak = auth::AsWeakPassword(s.error())) {
                      return Fail(errDetail(422, weak->Msg));
                    }
                    return Fail(s.error());
                  }
                  s_.startSession(w, r, s->Token);
                  return okTrue();
                }));

    s_.Register("GET /api/sessions", Access::kSession, s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
      if (!s_.Auth) return Fail(ErrUnauthorized());
      std::optional<auth::Session> p = principalOf(r);
      // A missing principal counts as legacy too, which keeps the p->ID below from being read on
      // an empty optional.
      const bool legacy = !p || p->Legacy;
      json::List rows;
      for (const store::SessionInfo& s : TRY(s_.Auth->Sessions(r.Ctx()))) {
        json::Obj row = s.ToJSON();
        row.Add("current", !legacy && s.ID == p->ID);
        rows.emplace_back(std::move(row));
      }
      return json::Value(std::move(rows));
    }));

    s_.Register("DELETE /api/sessions", Access::kSession, s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
      if (!s_.Auth) return Fail(ErrUnauthorized());
      std::optional<auth::Session> p = principalOf(r);
      std::optional<int64_t> keep;
      // Only an ordinary stored session is spared. For a legacy, Local or missing principal keep
      // stays empty, and RevokeAll is given no session to leave out.
      if (p && !p->Legacy && !p->Local) keep = p->ID;
      TRY(s_.Auth->RevokeAll(r.Ctx(), keep));
      return okTrue();
    }));

    s_.Register("DELETE /api/sessions/{session_id}", Access::kSession,
                s_.route([this](httpd::ResponseWriter&, httpd::Request& r) -> Result<json::Value> {
                  const int64_t id = TRY(pathInt(r, "session_id"));
                  if (!s_.Auth) return Fail(ErrUnauthorized());
                  // A false result is not an error but means that nothing was revoked under this
                  // id, hence the 404.
                  if (!TRY(s_.Auth->Revoke(r.Ctx(), id))) return Fail(ErrNotFound());
                  return okTrue();
                }));
  }
};

}  // namespace

std::unique_ptr<GroupHandlers> authRoutes(Server& s) { return std::make_unique<AuthRoutes>(s); }

}  // namespace orim::api
