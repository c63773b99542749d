// The API's router: the HTTP mux the route groups mount on, each route
// wrapped once by the guard for its access level, and what Blocks reads of
// the mounted routes (their levels, the kind of guard).
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "httpd/router.h"

namespace orim::api {

// A route's access level.
enum class Access : int {
  kPublic = 1,
  kSetup = 2,
  kSession = 3,
  kSessionReauth = 4,
  kMCPTask = 5,
};
// "public", "setup", "session", "session+reauth", "mcp-task"; any other
// value "Access(%d)".
std::string String(Access a);

struct Route {
  std::string Pattern;  // "GET /api/tasks/{task_id}"; "/" catches the rest
  Access access = Access::kPublic;
  bool operator==(const Route&) const = default;
};

// Wraps each route's handler once, when it is mounted.
using Guard = std::function<httpd::Handler(Access, httpd::Handler)>;

// denyNonPublic: the guard of a server without a store. Public routes are
// mounted as they are; every other route answers a websocket upgrade 403
// and any other request 401, both {"detail":"unauthorized"}.
httpd::Handler denyNonPublic(Access a, httpd::Handler h);

class Router {
 public:
  // Which guard wraps the routes: the session guard and denyNonPublic are
  // known not to block on some levels; any other is taken to block.
  enum class GuardKind { kCustom, kSession, kDenyNonPublic };
  Router(Guard guard, GuardKind kind) : guard_(std::move(guard)), kind_(kind) {}
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Register mounts one route behind the guard for its level. A level
  // outside 1..5 throws std::logic_error("api: route \"...\" has no access
  // level") before any lock is taken; a pattern registered before throws
  // std::logic_error("api: route \"...\" registered twice"); a pattern the
  // mux refuses throws its error. All are wiring errors at start-up.
  void Register(std::string_view pattern, Access access, httpd::Handler h, httpd::RouteOptions opts,
                httpd::BlocksHook blocks);
  // The mounted routes in mounting order.
  std::vector<Route> Routes() const;
  // The route for method and path, and the dispatch of one request.
  httpd::Router::Match Find(std::string_view method, std::string_view path) const {
    return mux_.Find(method, path);
  }
  void Serve(httpd::Request& r, httpd::ResponseWriter& w) const { mux_.Serve(r, w); }
  // The level a mounted pattern was registered at (routes are all mounted
  // before the listener serves: read without a lock).
  std::optional<Access> Level(std::string_view pattern) const;
  GuardKind Kind() const { return kind_; }

 private:
  const Guard guard_;
  const GuardKind kind_;
  httpd::Router mux_;
  mutable std::mutex mu_;
  std::vector<Route> routes_;
  std::set<std::string, std::less<>> seen_;
  std::map<std::string, Access, std::less<>> levels_;
};

}  // namespace orim::api
