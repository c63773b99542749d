// What the connector and Google routes share: the answers of the
// connectors service's errors, the redirect address a sign-in asks the
// authorization server for, the session a sign-in is bound to, and the
// re-authentication guard the service calls before it changes the list.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "api/body.h"
#include "base/error.h"
#include "connectors/service.h"
#include "httpd/request.h"
#include "json/json.h"

namespace orim::api {

class Server;

// connectorErr: unknown template and unknown connector 404; an OAuth or
// token refusal with its own status and message; field problems 422
// {"errors": {field: message}} in report order; the rest unchanged.
orim::Error connectorErr(const orim::Error& err);
template <class T>
Result<T> connectorErr(Result<T> r) {
  if (r) return r;
  return Fail(connectorErr(r.error()));
}

// The redirect a sign-in uses: the address, "web" or "native", and whether
// the owner is to paste the landing address.
struct RedirectChoice {
  std::string uri;
  std::string app_type;
  bool paste = false;
};
inline constexpr const char* kFallbackRedirect = "http://localhost/api/connectors/oauth/callback";
Result<RedirectChoice> redirect(const Server& s, const httpd::Request& r, const std::optional<std::string>& origin);

// The "sign-in started" answer: authorize_url, expires_at, expires_in,
// paste, redirect_uri.
json::Value startedAnswer(const connectors::Started& st, const RedirectChoice& rc);

// A text field of a body model, at most max characters (0: no limit);
// optional ones take null as absent.
Field limitedText(std::string name, std::size_t max = 0, bool required = false);

// The signed-in session's id; none for no session or the legacy token.
std::optional<int64_t> sessionID(const httpd::Request& r);

// A guard bound to the request's session: a change that needs it asks for
// a recent sign-in (403 "reauth_required").
connectors::Guard reauthGuard(const Server& s, httpd::Request& r);

}  // namespace orim::api
