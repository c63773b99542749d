// A listener over an API server mounted as the daemon mounts it (what only
// reads memory is answered on the I/O thread), with one I/O thread and one
// handler thread and no queue, and a slow public route that holds that
// handler thread until released: while it is held, a request that needs
// the pool is refused with 503.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "api/curl_client.h"
#include "api/server.h"
#include "fakes/poll.h"
#include "httpd/server.h"

namespace orim::api::testing {

class HeldPool {
 public:
  // Registers GET slow_path on s (before the listener serves); with
  // conn_context the listener runs s's per-connection context hook.
  HeldPool(Server& s, const std::string& slow_path, bool conn_context = false) : slow_path_(slow_path) {
    released_ = release_.get_future().share();
    s.Register("GET " + slow_path, Access::kPublic, [this](httpd::Request&, httpd::ResponseWriter& w) {
      entered_.set_value();
      released_.wait();
      (void)w.Reply(200, "slow");
    });
    httpd::Router router;
    Server* api = &s;
    EXPECT_TRUE(router.Handle("/", s.Handler(), {}, [api](const httpd::Request& r) { return api->Blocks(r); }));
    httpd::ServerOptions opts;
    opts.io_threads = 1;
    opts.pool.core = 1;
    opts.pool.max = 1;
    opts.pool.queue = 0;
    if (conn_context) {
      opts.conn_context = [api](const base::Context& c, const httpd::Peer& p) { return api->ConnContext(c, p); };
    }
    http_ = std::make_unique<httpd::Server>(std::move(router), opts);
    auto b = http_->ListenTCP("127.0.0.1", 0);
    EXPECT_TRUE(b) << b.error().What();
    if (b) port = b->port;
  }
  ~HeldPool() {
    if (holder_.joinable()) Release();
    http_->Shutdown(base::Clock::now() + std::chrono::seconds(5));
  }
  HeldPool(const HeldPool&) = delete;
  HeldPool& operator=(const HeldPool&) = delete;

  // Sends the slow request and waits until its handler holds the thread.
  // The handler thread may still be ending the request before (its answer
  // is out a moment before it is free): a refusal then is sent again.
  void Hold() {
    auto entered = entered_.get_future().share();
    holder_ = std::thread([this, entered] {
      const auto give_up = std::chrono::steady_clock::now() + fakes::Scaled(std::chrono::seconds(20));
      do {
        slow_ = Curl(port, "GET", slow_path_);
      } while (slow_.status == 503 && entered.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
               std::chrono::steady_clock::now() < give_up);
    });
    ASSERT_EQ(entered.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the slow route never ran";
  }
  // Lets the slow request answer; its answer.
  CurlAnswer Release() {
    release_.set_value();
    holder_.join();
    return slow_;
  }

  uint16_t port = 0;

 private:
  std::string slow_path_;
  std::promise<void> entered_;
  std::promise<void> release_;
  std::shared_future<void> released_;
  std::unique_ptr<httpd::Server> http_;
  std::thread holder_;
  CurlAnswer slow_;
};

}  // namespace orim::api::testing
