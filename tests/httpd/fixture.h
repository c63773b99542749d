// Test fixture of the HTTP server's tests: quick options (short header
// time-out, small pool, no log) and ServerTest, a server on 127.0.0.1 that a
// test starts with its own routes.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <utility>

#include "httpd/server.h"

namespace orim::httpd::testing {

inline ServerOptions Quick() {
  ServerOptions o;
  o.io_threads = 2;
  o.pool.core = 2;
  o.pool.max = 64;
  o.header_timeout = std::chrono::milliseconds(300);
  o.idle_timeout = std::chrono::seconds(5);
  o.max_header_bytes = 8 << 10;
  o.log = [](std::string_view) {};
  return o;
}

inline void Must(Result<void> r) { ASSERT_TRUE(r) << r.error().What(); }

class ServerTest : public ::testing::Test {
 protected:
  void Start(Router r, ServerOptions o = Quick()) {
    srv_ = std::make_unique<Server>(std::move(r), std::move(o));
    auto b = srv_->ListenTCP("127.0.0.1", 0);
    ASSERT_TRUE(b) << b.error().What();
    port_ = b->port;
    ASSERT_NE(port_, 0);
  }
  void TearDown() override {
    if (srv_) srv_->Shutdown(base::Clock::now() + std::chrono::seconds(10));
  }
  std::unique_ptr<Server> srv_;
  uint16_t port_ = 0;
};

}  // namespace orim::httpd::testing
