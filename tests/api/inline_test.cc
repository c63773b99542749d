// Which API requests are answered on the listener's I/O thread (Blocks),
// and that a request held in a slow handler never holds up /health on
// another connection.
#include <thread>

#include <gtest/gtest.h>

#include "api/curl_client.h"
#include "api/held_pool.h"
#include "api/server.h"
#include "httpd/server.h"
#include "store/store_fixture.h"

namespace orim::api {
namespace {

using testing::Curl;
using testing::CurlAnswer;

httpd::Handler Says(std::string text) {
  return [text](httpd::Request&, httpd::ResponseWriter& w) { (void)w.Reply(200, text); };
}

constexpr httpd::RouteOptions kInline{.max_body = 1 << 20, .blocking = false};

TEST(Inline, BlocksByRouteGuardAndPeer) {
  store::testing::TempDir dir;
  base::Context ctx;
  auto st = store::Store::Open(ctx, dir.File("db/orim.db"));
  ASSERT_TRUE(st);
  config::Config cfg;
  cfg.DataDir = dir.File("data");
  ASSERT_TRUE(config::EnsureDataDir(cfg.DataDir));
  auto s = Server::ForStore(cfg, st->get());
  bool same_user = true;
  s->PeerSameUser = [&](const httpd::Request&) { return same_user; };
  s->Register("GET /t/slow", Access::kPublic, Says("slow"));
  s->Register("GET /t/setup", Access::kSetup, Says("setup"), kInline);
  s->Register("GET /t/session", Access::kSession, Says("session"), kInline);
  s->Register("GET /t/session-blocking", Access::kSession, Says("session"));
  s->Register("GET /t/reauth", Access::kSessionReauth, Says("reauth"), kInline);
  s->Register("GET /t/task", Access::kMCPTask, Says("task"), kInline);
  s->Register("GET /t/hooked/{n}", Access::kPublic, Says("hooked"), {},
              [](const httpd::Request& r) { return r.path.ends_with("/disk"); });

  struct Case {
    std::string method, path, host;
    bool same_user = true, remote = false;
    bool blocks;
  };
  const std::vector<Case> cases = {
      {"GET", "/health", "127.0.0.1", true, false, false},
      {"GET", "/health", "127.0.0.1", true, true, false},
      {"GET", "/", "127.0.0.1", true, false, false},               // the embedded UI
      {"GET", "/index.html", "bench.lan", false, true, false},     // the same, for anyone
      {"POST", "/health", "127.0.0.1", true, false, false},        // the router's 405
      {"GET", "/t/slow", "127.0.0.1", true, false, true},          // blocking by default
      {"GET", "/t/setup", "127.0.0.1", false, false, false},       // mounted unwrapped
      {"GET", "/t/session", "127.0.0.1", true, false, false},      // local trust: no store read
      {"GET", "/t/session", "127.0.0.1", false, false, true},      // another user: the cookie is looked up
      {"GET", "/t/session", "bench.lan", true, false, true},       // not a loopback Host
      {"GET", "/t/session", "127.0.0.1", true, true, true},        // the remote listener never trusts
      {"GET", "/t/session-blocking", "127.0.0.1", true, false, true},
      {"GET", "/t/reauth", "127.0.0.1", true, false, true},        // the recent sign-in check reads the store
      {"GET", "/t/task", "127.0.0.1", true, false, true},
      {"GET", "/t/hooked/mem", "127.0.0.1", true, false, false},   // the route's hook says
      {"GET", "/t/hooked/disk", "127.0.0.1", true, false, true},
      {"GET", "/api/status", "127.0.0.1", true, false, true},
  };
  for (const Case& c : cases) {
    httpd::Request r;
    r.method = c.method;
    r.path = c.path;
    r.target = c.path;
    r.headers.Set("Host", c.host);
    r.peer.address = "127.0.0.1";
    same_user = c.same_user;
    EXPECT_EQ(s->Blocks(r, c.remote), c.blocks)
        << c.method << " " << c.path << " host " << c.host << " same user " << c.same_user << " remote " << c.remote;
  }

  // A server whose guard is not the session guard: everything but the
  // public in-memory routes blocks, since the guard may.
  auto custom = Server::ForStore(cfg, st->get(), [](Access, httpd::Handler h) { return h; });
  custom->Register("GET /t/session", Access::kSession, Says("session"), kInline);
  httpd::Request r;
  r.method = "GET";
  r.path = "/t/session";
  r.headers.Set("Host", "127.0.0.1");
  r.peer.address = "127.0.0.1";
  EXPECT_TRUE(custom->Blocks(r));
}

TEST(Inline, ASlowRouteNeverStallsHealth) {
  config::Config cfg;
  auto s = Server::ForStore(cfg, nullptr);
  s->Register("GET /slow-too", Access::kPublic, Says("second"));
  // While /slow holds the one handler thread, any other request that needs
  // the pool is refused.
  testing::HeldPool held(*s, "/slow");
  const uint16_t port = held.port;
  held.Hold();

  const CurlAnswer health = Curl(port, "GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, R"({"ok":true,"running":0,"paused_until":0.0})");
  const CurlAnswer ui = Curl(port, "GET", "/");  // the embedded UI (or its 404)
  EXPECT_NE(ui.status, 503);
  EXPECT_EQ(Curl(port, "GET", "/slow-too").status, 503);  // the pool is held: the test holds

  const CurlAnswer slow = held.Release();
  EXPECT_EQ(slow.status, 200);
  EXPECT_EQ(slow.body, "slow");
  // The pool's one thread may not be idle again yet right after the slow
  // answer: a refused request is asked again.
  CurlAnswer second = Curl(port, "GET", "/slow-too");
  const auto give_up = base::Clock::now() + std::chrono::seconds(20);
  while (second.status == 503 && base::Clock::now() < give_up) {
    std::this_thread::yield();
    second = Curl(port, "GET", "/slow-too");
  }
  EXPECT_EQ(second.body, "second");
  const CurlAnswer ui_after = Curl(port, "GET", "/");
  EXPECT_EQ(ui.status, ui_after.status);
  EXPECT_EQ(ui.body, ui_after.body);
}

}  // namespace
}  // namespace orim::api
