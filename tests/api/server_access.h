// ServerAccess: the API server's internals, for its tests.
#pragma once

#include <string_view>

#include "api/server.h"

namespace orim::api::testing {

// Reaches the server's private helpers from the tests.
struct ServerAccess {
  static bool localTrusted(const Server& s, const httpd::Request& r) { return s.localTrusted(r); }
  static void startSession(const Server& s, httpd::ResponseWriter& w, const httpd::Request& r,
                           std::string_view token) {
    s.startSession(w, r, token);
  }
  static bool directLoopback(const httpd::Request& r) { return Server::directLoopback(r); }
  static httpd::Handler route(Server& s, RouteHandler h) { return s.route(std::move(h)); }
};

}  // namespace orim::api::testing
