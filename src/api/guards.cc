// The guard chain in front of the route table: HSTS on the public domain,
// the Host and Origin checks, and the read-only safe mode.
#include <memory>

#include "access/access.h"
#include "api/counting.h"
#include "api/errors.h"
#include "api/middleware.h"
#include "api/server.h"
#include "auth/hosts.h"

namespace orim::api {

namespace {

bool SafeMethod(std::string_view m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

}  // namespace

httpd::Handler Server::AccessGuard(httpd::Handler next) const {
  return [this, next = std::move(next)](httpd::Request& r, httpd::ResponseWriter& w) {
    if (policy()->DomainMatches(r.headers.Get("Host")) && tls(r)) {
      w.Header().Set("Strict-Transport-Security", "max-age=15552000");
    }
    next(r, w);
  };
}

std::string Server::hostCheck(const httpd::Request& r, const std::set<std::string>& extra) const {
  // A header sent twice is refused: which copy a proxy or a browser meant,
  // and which one the next reader takes, is anyone's guess.
  if (r.headers.Count("Host") > 1) return "host not allowed";
  const std::string_view host = r.headers.Get("Host");
  const bool host_ok = auth::HostOK(Cfg, host) || policy()->DomainMatches(host) ||
                       (!host.empty() && extra.contains(auth::Hostname(host)));
  if (!host_ok) return "host not allowed";
  const auto origins = r.headers.Values("Origin");
  if (origins.size() > 1) return "origin not allowed";
  if (!origins.empty() && (isWebSocket(r) || !SafeMethod(r.method))) {
    if (!auth::OriginOK(origins.front(), host)) return "origin not allowed";
  }
  return {};
}

httpd::Handler Server::hostGuard(std::set<std::string> extra, httpd::Handler next) const {
  return [this, extra = std::move(extra), next = std::move(next)](httpd::Request& r, httpd::ResponseWriter& w) {
    if (std::string msg = hostCheck(r, extra); !msg.empty()) {
      writeJSON(w, 403, errDetail(403, msg).Body);
      return;
    }
    next(r, w);
  };
}

httpd::Handler Server::SafeModeGuard(httpd::Handler next) const {
  return [this, next = std::move(next)](httpd::Request& r, httpd::ResponseWriter& w) {
    if (Cfg.SafeMode && !SafeMethod(r.method)) {
      const std::string key = r.method + " " + r.path;
      if (key != "POST /api/login" && key != "POST /api/logout" && key != "POST /api/reauth") {
        writeJSON(w, 503, errDetail(503, "safe mode: the API is read-only").Body);
        return;
      }
    }
    next(r, w);
  };
}

httpd::Handler Server::Handler() const {
  httpd::Handler mux = [this](httpd::Request& r, httpd::ResponseWriter& w) { router_->Serve(r, w); };
  return countRequests(AccessGuard(HostGuard(SafeModeGuard(std::move(mux)))));
}

httpd::Handler Server::RemoteHandler(std::string_view bind_host) const {
  std::set<std::string> extra;
  if (!bind_host.empty()) extra.insert(auth::Hostname(bind_host));
  httpd::Handler mux = [this](httpd::Request& r, httpd::ResponseWriter& w) { router_->Serve(r, w); };
  httpd::Handler chain = AccessGuard(hostGuard(std::move(extra), SafeModeGuard(std::move(mux))));
  return countRequests([chain = std::move(chain)](httpd::Request& r, httpd::ResponseWriter& w) {
    markRemote(r);
    chain(r, w);
  });
}

}  // namespace orim::api
