// A request served in process, as the desktop window forwards it (with the
// desktop mark) or as any other in-process caller does, signed in with an
// owner session.
#pragma once

#include <string>

#include "api/middleware.h"
#include "api/server.h"
#include "auth/auth.h"
#include "httpd/server.h"

namespace orim::api::testing {

inline httpd::InProcessResponse ServeAs(Server& api, const base::Context& ctx, const std::string& token,
                                        const std::string& method, const std::string& target, bool desktop,
                                        const std::string& body = "") {
  httpd::InProcessRequest req;
  req.method = method;
  req.target = target;
  req.headers.Set("Host", "127.0.0.1");
  if (!token.empty()) req.headers.Set("Cookie", std::string(kSessionCookie) + "=" + token);
  if (!body.empty()) {
    req.headers.Set("Content-Type", "application/json");
    req.body = body;
  }
  req.ctx = ctx;
  const httpd::Handler h = desktop ? desktopHandler(api.Handler()) : api.Handler();
  return httpd::ServeInProcess(h, std::move(req));
}

}  // namespace orim::api::testing
