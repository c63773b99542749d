// The claim of a fresh install: whoever holds the setup code chooses the
// owner's password and is signed in at once.
#include "api/body.h"
#include "api/errors.h"
#include "api/middleware.h"
#include "api/server.h"
#include "auth/auth.h"

namespace orim::api {

void Server::EnableLegacyClaim() {
  Register("POST /api/setup/owner", Access::kSetup,
           handler([this](httpd::ResponseWriter& w, httpd::Request& r) { return legacyClaim(w, r); }, Logf));
}

Result<json::Value> Server::legacyClaim(httpd::ResponseWriter& w, httpd::Request& r) {
  static const Model kModel = [] {
    Model m;
    for (const char* name : {"code", "password"}) {
      Field f;
      f.name = name;
      f.kind = Kind::kText;
      f.required = true;
      m.fields.push_back(std::move(f));
    }
    return m;
  }();
  const json::Obj in = TRY(kModel.decode(r));
  if (!Auth) return ErrUnauthorized().Err();
  const std::string ip = clientIP(r);
  const auth::BackoffKey by_ip{ip}, all{};
  // A client that must wait never reaches the code check.
  TRY(throttle({{&Auth->Setup, by_ip}, {&Auth->SetupAll, all}}));
  const std::string code = in.Val("code").IfString() ? *in.Val("code").IfString() : "";
  const std::string password = in.Val("password").IfString() ? *in.Val("password").IfString() : "";
  auto made = Auth->CreateOwner(r.Ctx(), code, password, ip, r.headers.Get("User-Agent"));
  if (!made) {
    const orim::Error& err = made.error();
    if (Is(err, auth::kErrOwnerExists)) return errDetail(409, "an owner already exists").Err();
    if (Is(err, auth::kErrWrongSetupCode)) {
      Auth->Setup.Fail(by_ip);
      Auth->SetupAll.Fail(all);
      return errDetail(401, "wrong setup code").Err();
    }
    if (const auth::WeakPasswordError* weak = auth::AsWeakPassword(err)) return errDetail(422, weak->Msg).Err();
    return err;
  }
  Auth->Setup.OK(by_ip);
  Auth->SetupAll.OK(all);
  startSession(w, r, made->Token);
  return json::Value(json::Obj{{"ok", true}});
}

}  // namespace orim::api
