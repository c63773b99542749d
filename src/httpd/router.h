// Router: matches a method and a path against route patterns and gives the
// handler the values of the pattern's {name} segments.
//
// A pattern is "[METHOD ]PATH". PATH is made of '/'-separated segments; a
// whole segment "{name}" matches any one segment, a last segment
// "{name...}" matches the rest of the path (possibly empty), and a PATH
// ending in '/' matches every path below it ("/" alone catches every path
// no other pattern matches). Without a METHOD every method matches; "GET"
// also matches HEAD. The most specific pattern wins: segment by segment a
// literal beats {name}, which beats a rest; an exact match beats a subtree.
// A path that matches only under other methods answers 405 with Allow; no
// match at all answers 404.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "httpd/request.h"
#include "httpd/writer.h"

namespace orim::httpd {

using Handler = std::function<void(Request&, ResponseWriter&)>;

struct RouteOptions {
  // The body cap the request carries (Request::max_body).
  std::size_t max_body = 1 << 20;
  // A blocking route (the default) runs on the server's worker pool, off
  // the I/O threads, and may wait as long as it likes. A route whose
  // handler never blocks (no store, no outbound call, no lock held long)
  // may set false: a request without a body then runs on the I/O thread
  // with an in-memory writer (the response is sent when the handler
  // returns; upgrades fail). With a body it still runs on the pool.
  bool blocking = true;
};

// A blocking route that blocks for some requests only may say so per
// request: its hook is asked on the I/O thread (with the request's header,
// peer and connection context, before any body is read), and a request it
// answers false for runs as a non-blocking route's would. It must answer
// without blocking.
using BlocksHook = std::function<bool(const Request&)>;

inline constexpr ErrorKind kErrBadPattern{"bad route pattern"};
inline constexpr ErrorKind kErrDuplicateRoute{"route registered twice"};

class Router {
 public:
  // Handle mounts a route. Errors: kErrBadPattern, kErrDuplicateRoute (the
  // same method and path text twice).
  Result<void> Handle(std::string_view pattern, Handler handler, RouteOptions opts = {});
  // The same for a blocking route that asks blocks about each request.
  Result<void> Handle(std::string_view pattern, Handler handler, RouteOptions opts, BlocksHook blocks);

  struct Match {
    const Handler* handler = nullptr;  // null: not_found or not_allowed
    RouteOptions opts;
    const BlocksHook* blocks = nullptr;  // the route's hook, when it has one
    std::vector<std::pair<std::string, std::string>> values;
    int status = 200;    // 404 or 405 when handler is null
    std::string allow;   // for 405: "GET, POST"
    std::string pattern; // the matched route's pattern as mounted ("GET /x")
  };
  // Find the route for method and path (path not decoded; values decoded).
  Match Find(std::string_view method, std::string_view path) const;

  // Serve dispatches one request: finds its route, fills path_values and
  // max_body, and calls the handler (or answers 404/405).
  void Serve(Request& req, ResponseWriter& w) const;

 private:
  struct Route;
  std::vector<std::shared_ptr<Route>> routes_;
  // The routes by their first segment when it is a literal, and the rest.
  std::map<std::string, std::vector<const Route*>, std::less<>> by_first_;
  std::vector<const Route*> open_first_;
};

}  // namespace orim::httpd
