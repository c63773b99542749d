// The route tests' fixture: the core fixture's store, registry, runner on
// the fake engine and core, an API server over them wired the way the
// daemon wires it, served on 127.0.0.1:0 to the libcurl client.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "api/curl_client.h"
#include "api/own_server.h"
#include "api/server.h"
#include "auth/auth.h"
#include "auth/secret.h"
#include "fakes/clocks.h"
#include "core/core_fixture.h"
#include "daemon/coreface.h"
#include "httpd/server.h"
#include "json/json.h"

namespace orim::api::testing {

class RoutesTest : public core::testing::CoreTest {
 public:
  void SetUp() override {
    CoreTest::SetUp();
    Serve(cfg_, true);
  }
  void TearDown() override {
    Stop();
    CoreTest::TearDown();
  }

  // A new API server over the fixture's store (wired to the core when
  // asked), served on a fresh port.
  void Serve(const config::Config& cfg, bool wire) {
    Stop();
    api_ = testing::ForStore(cfg, st_.get(), {}, &api_clocks_);
    api_->PeerSameUser = [this](const httpd::Request&) { return same_user_.load(); };
    api_->Clocks = &api_clocks_;
    if (wire) {
      core::Core& c = *core_;
      face_ = std::make_shared<daemon::CoreFace>(
          daemon::CoreFace::Of(c));
      api_.UseCore(face_);
    }
    httpd::Router router;
    Server* s = api_.get();
    // As the daemon mounts it: what only reads memory is answered on the
    // I/O thread.
    ASSERT_TRUE(router.Handle("/", api_->Handler(), {}, [s](const httpd::Request& r) { return s->Blocks(r); }));
    httpd::ServerOptions opts;
    opts.conn_context = [s](const base::Context& c, const httpd::Peer& p) { return s->ConnContext(c, p); };
    http_ = std::make_unique<httpd::Server>(std::move(router), opts);
    auto b = http_->ListenTCP("127.0.0.1", 0);
    ASSERT_TRUE(b) << b.error().What();
    port_ = b->port;
  }
  void Stop() {
    if (http_) http_->Shutdown(base::Clock::now() + std::chrono::seconds(5));
    http_.reset();
    api_.reset();
  }

  CurlAnswer Do(const std::string& method, const std::string& target, const std::string& body = "",
                std::vector<std::string> headers = {}) {
    return Curl(port_, method, target, body, headers);
  }
  // Makes the owner with this password, signs in with it over the
  // listener and gives the session's "Cookie: ..." header (empty on a
  // failure, which is reported).
  std::string SignInCookie(const std::string& password) {
    auto h = auth::HashPassword(password);
    EXPECT_TRUE(h);
    if (!h) return {};
    EXPECT_TRUE(st_->CreateOwner(ctx_, *h, api_clocks_.UnixSeconds()).value_or(false));
    auto a = Do("POST", "/api/login", R"({"password": ")" + password + R"("})");
    EXPECT_EQ(a.status, 200) << a.body;
    for (const std::string& c : a.All("Set-Cookie")) {
      if (c.starts_with("orim_agent_session=")) return "Cookie: " + c.substr(0, c.find(';'));
    }
    ADD_FAILURE() << "no session cookie";
    return {};
  }
  // Whether the route would answer this loopback GET from what it keeps
  // (on the I/O thread) rather than read it on the pool.
  bool Kept(const std::string& target) {
    httpd::Request r;
    r.method = "GET";
    r.target = target;
    r.path = target.substr(0, target.find('?'));
    if (target.find('?') != std::string::npos) r.query = target.substr(target.find('?') + 1);
    r.headers.Set("Host", "127.0.0.1");
    r.peer.address = "127.0.0.1";
    return !api_->Blocks(r);
  }
  // The answer's body parsed (null when it is not JSON).
  static json::Value JSON(const CurlAnswer& a) {
    auto v = json::ParseJSON(a.body);
    return v ? *v : json::Value();
  }
  static std::vector<std::string> Keys(const json::Value& v) {
    std::vector<std::string> out;
    if (const json::Obj* o = v.IfObj()) {
      for (const auto& m : *o) out.push_back(m.Key);
    }
    return out;
  }

  testing::OwnServer api_;
  std::shared_ptr<daemon::CoreFace> face_;
  std::unique_ptr<httpd::Server> http_;
  uint16_t port_ = 0;
  std::atomic<bool> same_user_{true};
  // The server's clocks (and the sign-in's): the tests move them by hand.
  fakes::ManualClocks api_clocks_;
};

// The routes as the signed-in owner sees them from another user (every
// request carries the session cookie).
class OwnerRoutesTest : public RoutesTest {
 public:
  static constexpr const char* kPassword = "correct horse battery";
  void SetUp() override {
    RoutesTest::SetUp();
    same_user_ = false;
    cookie_ = SignInCookie(kPassword);
    ASSERT_FALSE(cookie_.empty());
  }
  CurlAnswer As(const std::string& method, const std::string& target, const std::string& body = "") {
    std::vector<std::string> h{cookie_};
    if (!body.empty()) h.push_back("Content-Type: application/json");
    return Do(method, target, body, h);
  }

  std::string cookie_;
};

}  // namespace orim::api::testing
