// Serves an API server on 127.0.0.1 for the websocket tests: an install
// with an owner, whose connections are never the same user's, so only the
// session cookie admits.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "api/server.h"
#include "httpd/server.h"
#include "store/store.h"

namespace orim::api::testing {

inline std::unique_ptr<httpd::Server> ServeOwned(Server& s, store::Store& db, uint16_t& port) {
  s.PeerSameUser = [](const httpd::Request&) { return false; };
  EXPECT_TRUE(*db.CreateOwner(base::Context(), "scrypt$x", 1));
  httpd::Router router;
  EXPECT_TRUE(router.Handle("/", s.Handler()));
  auto http = std::make_unique<httpd::Server>(std::move(router));
  auto b = http->ListenTCP("127.0.0.1", 0);
  EXPECT_TRUE(b);
  port = b ? b->port : 0;
  return http;
}

}  // namespace orim::api::testing
