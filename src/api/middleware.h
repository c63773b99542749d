// The request helpers of the session guard and the sign-in routes: the
// principal a guard put on a request, the remote-listener mark, the
// sign-in throttle answer, cookie reading and the cookie writers with
// their exact attributes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth/auth.h"
#include "auth/backoff.h"
#include "base/error.h"
#include "httpd/request.h"
#include "httpd/router.h"
#include "httpd/writer.h"

namespace orim::api {

inline constexpr std::string_view kSessionCookie = "orim_agent_session";
inline constexpr std::string_view kLegacyCookie = "orim_agent_token";
inline constexpr int kCookieMaxAge = 2592000;

// principalOf: the principal the session guard stored on the request.
std::optional<auth::Session> principalOf(const httpd::Request& r);
void setPrincipal(httpd::Request& r, const auth::Session& s);

// The remote-listener mark: a marked request never gets same-user local
// trust (the remote-access listener and the desktop window set it).
void markRemote(httpd::Request& r);
bool remoteMarked(const httpd::Request& r);

// The desktop mark: the desktop window's in-process handler puts it on
// every request it forwards. Only an in-process request takes it, so a
// request that came over a socket is never inDesktop.
void markDesktop(httpd::Request& r);
bool inDesktop(const httpd::Request& r);
// desktopHandler: next behind the desktop mark, for the window's
// in-process serving.
httpd::Handler desktopHandler(httpd::Handler next);
// desktopOnly: a route only the desktop window reaches; any other request
// is answered 404 {"detail": "not found"}.
httpd::Handler desktopOnly(httpd::Handler h);

// throttle: the 429 error with Retry-After while any pair still waits.
Result<void> throttle(const std::vector<std::pair<auth::Backoff*, auth::BackoffKey>>& pairs);

std::string lastCookie(const httpd::Request& r, std::string_view name);
// parseCookie: one name=value pair of a cookie header, the value unquoted;
// nothing for a malformed one (a bad name or value byte, no '=').
std::optional<std::pair<std::string_view, std::string_view>> parseCookie(std::string_view part);
std::string legacyToken(const httpd::Request& r);
bool isWebSocket(const httpd::Request& r);
bool headerHasToken(const httpd::Headers& h, std::string_view name, std::string_view token);

void setCookie(httpd::ResponseWriter& w, std::string_view name, std::string_view value, bool secure,
               int max_age);
void expireCookies(httpd::ResponseWriter& w, bool secure, const std::vector<std::string_view>& names);
// pyCookieQuote quotes a cookie value the way Python's http.cookies does.
std::string pyCookieQuote(std::string_view value);

}  // namespace orim::api
