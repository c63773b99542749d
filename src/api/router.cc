#include "api/router.h"

#include <stdexcept>

#include "api/counting.h"
#include "api/errors.h"
#include "base/strings.h"

namespace orim::api {

std::string String(Access a) {
  switch (a) {
    case Access::kPublic: return "public";
    case Access::kSetup: return "setup";
    case Access::kSession: return "session";
    case Access::kSessionReauth: return "session+reauth";
    case Access::kMCPTask: return "mcp-task";
  }
  return fmt::format("Access({})", static_cast<int>(a));
}

httpd::Handler denyNonPublic(Access a, httpd::Handler h) {
  if (a == Access::kPublic) return h;
  return [](httpd::Request& r, httpd::ResponseWriter& w) {
    if (r.IsWebSocket()) {
      writeJSON(w, 403, ErrUnauthorized().Body);
      return;
    }
    writeError(w, r, ErrUnauthorized());
  };
}

void Router::Register(std::string_view pattern, Access access, httpd::Handler h, httpd::RouteOptions opts,
                      httpd::BlocksHook blocks) {
  const int level = static_cast<int>(access);
  if (level < 1 || level > 5) {
    throw std::logic_error(fmt::format("api: route {} has no access level", base::Quote(pattern)));
  }
  std::lock_guard lock(mu_);
  if (seen_.contains(pattern)) {
    throw std::logic_error(fmt::format("api: route {} registered twice", base::Quote(pattern)));
  }
  if (auto r = mux_.Handle(pattern, markGroup(pattern, guard_(access, std::move(h))), opts, std::move(blocks)); !r) {
    throw std::logic_error(fmt::format("api: route {}: {}", base::Quote(pattern), r.error().What()));
  }
  seen_.emplace(pattern);
  levels_.emplace(std::string(pattern), access);
  routes_.push_back(Route{std::string(pattern), access});
}

std::vector<Route> Router::Routes() const {
  std::lock_guard lock(mu_);
  return routes_;
}

std::optional<Access> Router::Level(std::string_view pattern) const {
  const auto it = levels_.find(pattern);
  if (it == levels_.end()) return std::nullopt;
  return it->second;
}

}  // namespace orim::api
