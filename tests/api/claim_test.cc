// Over a real listener: claiming a fresh install, and the same-user
// loopback trust of real connections.
#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <latch>
#include <thread>

#include "access/access.h"
#include "api/errors.h"
#include "api/middleware.h"
#include "api/roundtrip.h"
#include "peeruid/curl.h"
#include "api/own_server.h"
#include "api/server.h"
#include "auth/auth.h"
#include "fakes/clocks.h"
#include "httpd/server.h"
#include "store/store.h"
#include "store/store_fixture.h"

namespace orim::api {
namespace {

using testing::Answer;
using testing::Parse;
using testing::RoundTrip;

// An install served on 127.0.0.1 through the whole chain.
struct Served {
  // Opens the store, builds the server over it and starts listening, so a constructed Served is
  // ready for requests. The connection callback captures this, so the object must stay where it
  // was built. Failures here are EXPECTs, which do not stop the test.
  explicit Served(const std::string& dir) {
    auto st = store::Store::Open(ctx, dir + "/db/orim.db");
    EXPECT_TRUE(st);
    db = std::move(*st);
    cfg.DataDir = dir + "/data";
    // No UI, whatever this build embeds: an unclaimed path answers 404.
    cfg.UIDir = "/nonexistent/orim-ui";
    s = testing::ForStore(cfg, db.get(), {}, &clocks);
    httpd::Router router;
    EXPECT_TRUE(router.Handle("/", s->Handler()));
    httpd::ServerOptions opts;
    // Runs the server's ConnContext for a new connection. The peer test behind the loopback trust
    // depends on it, and its result then serves the later requests of that connection.
    opts.conn_context = [this](const base::Context& c, const httpd::Peer& p) { return s->ConnContext(c, p); };
    http = std::make_unique<httpd::Server>(std::move(router), opts);
    // Port 0 lets the system pick a free port, so tests can run side by side; the chosen one is
    // kept in port.
    auto b = http->ListenTCP("127.0.0.1", 0);
    EXPECT_TRUE(b);
    port = b->port;
  }
  // Stops the listener before the members go away, because its handlers still reach s and db.
  ~Served() { http->Shutdown(base::Clock::now() + std::chrono::seconds(5)); }

  // The body is glued together without JSON escaping, so neither argument may hold a quote or a
  // backslash. Connection: close makes the server end the connection after the one answer.
  Answer Claim(const std::string& code, const std::string& password) {
    const std::string body = R"({"code": ")" + code + R"(", "password": ")" + password + R"("})";
    return Parse(RoundTrip(port, "POST /api/setup/owner HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                 "Content-Type: application/json\r\nContent-Length: " +
                                     std::to_string(body.size()) + "\r\n\r\n" + body));
  }

  base::Context ctx;
  fakes::ManualClocks clocks{1'700'000'000.0};  // the owner authority's
  // Declared before s, which is built over its raw pointer; members are destroyed in reverse
  // order, so the store outlives the server. The same holds for clocks.
  std::unique_ptr<store::Store> db;
  config::Config cfg;
  testing::OwnServer s;
  std::unique_ptr<httpd::Server> http;
  uint16_t port = 0;
};

TEST(Claim, ThrottleWeakPasswordSuccessAndConflict) {
  store::testing::TempDir dir;
  Served in(dir.path());
  // The code must exist before the claim route is used; making it also writes the setup-code file
  // under DataDir that is checked further down.
  auto code = in.s->Auth->EnsureSetupCode(in.ctx);
  ASSERT_TRUE(code);
  in.s->EnableLegacyClaim();
  EXPECT_EQ(in.s->Routes().back(), (Route{"POST /api/setup/owner", Access::kSetup}));

  // The manual clock stands still during these four attempts, so the first failures cost no wait;
  // the wait starts with the fourth.
  for (int i = 0; i < 4; i++) {
    auto a = in.Claim("WRONGCODE", "long enough password");
    EXPECT_EQ(a.status, 401) << i;
    EXPECT_EQ(a.body, R"({"detail":"wrong setup code"})");
  }
  // Within a second of the fourth: throttled before the code is looked at.
  in.clocks.AdvanceSeconds(0.5);
  // Even the right code is refused now, so the answer tells nothing about the code. Retry-After is
  // given in whole seconds.
  auto slow = in.Claim(*code, "long enough password");
  EXPECT_EQ(slow.status, 429);
  EXPECT_EQ(slow.headers.Get("Retry-After"), "1");
  EXPECT_EQ(slow.body, R"({"detail":"too many attempts, try again later"})");
  EXPECT_FALSE(*in.s->Auth->HasOwner(in.ctx));

  in.clocks.AdvanceSeconds(1);
  // The clock is now 1.5 seconds past the last failure. The code is right and the password too
  // short: the claim fails with 422, creates no owner and leaves the code file in place, so the
  // same code can be used again.
  auto weak = in.Claim(*code, "short");
  EXPECT_EQ(weak.status, 422);
  EXPECT_EQ(weak.body, R"({"detail":"password must be at least 10 characters"})");
  EXPECT_FALSE(*in.s->Auth->HasOwner(in.ctx));
  const std::string file = in.cfg.DataDir + "/setup-code";
  EXPECT_TRUE(std::filesystem::exists(file));

  auto missing = Parse(RoundTrip(in.port, "POST /api/setup/owner HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n"
                                          "Content-Type: application/json\r\nContent-Length: 12\r\n\r\n{\"code\":\"x\"}"));
  EXPECT_EQ(missing.status, 422);

  // Lower case, dashed: the same code. A weak password was no failure, so
  // the fifth attempt is not throttled.
  std::string typed;
  // A dash goes in before each fourth character but the first: ABCDEFGH would be typed as
  // abcd-efgh.
  for (size_t i = 0; i < code->size(); i++) {
    if (i > 0 && i % 4 == 0) typed += '-';
    typed += static_cast<char>(std::tolower(static_cast<unsigned char>((*code)[i])));
  }
  // Ten characters, exactly the minimum length.
  auto ok = in.Claim(typed, "0123456789");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, R"({"ok":true})");
  const auto cookies = ok.headers.Values("Set-Cookie");
  // A successful claim signs the browser in with the first cookie, valid for 30 days (2592000
  // seconds), and deletes orim_agent_token with the second.
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_TRUE(cookies[0].starts_with("orim_agent_session=")) << cookies[0];
  EXPECT_TRUE(cookies[0].ends_with("; HttpOnly; Max-Age=2592000; Path=/; SameSite=strict")) << cookies[0];
  EXPECT_EQ(cookies[1], "orim_agent_token=\"\"; expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; Max-Age=0; Path=/; SameSite=strict");
  EXPECT_FALSE(std::filesystem::exists(file));
  // The prefix "orim_agent_session=" is 19 characters long and the token after it 43. Looking it
  // up proves the cookie names a stored session.
  const std::string token(cookies[0].substr(19, 43));
  EXPECT_TRUE(*in.s->Auth->Session(in.ctx, token));

  // The code was right a moment ago, but an existing owner now decides the answer: 409, not 401.
  auto again = in.Claim(*code, "0123456789");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, R"({"detail":"an owner already exists"})");
}

TEST(Claim, TwoRightClaimsAtOnce) {
  store::testing::TempDir dir;
  Served in(dir.path());
  const std::string code = *in.s->Auth->EnsureSetupCode(in.ctx);
  in.s->EnableLegacyClaim();
  // Holds both threads until the other has arrived, so that the two claims overlap as closely as
  // possible.
  std::latch go(2);
  int status[2] = {0, 0};
  {
    // The jthreads join when the block ends, so both statuses are written before they are read.
    // Each thread writes its own slot and needs no lock.
    std::vector<std::jthread> claims;
    for (int i = 0; i < 2; i++) {
      claims.emplace_back([&, i] {
        go.arrive_and_wait();
        status[i] = in.Claim(code, "password " + std::to_string(i) + "xx").status;
      });
    }
  }
  // Either thread may win, so the smaller and the larger status are compared: exactly one 200 and
  // one 409.
  EXPECT_EQ(std::min(status[0], status[1]), 200);
  EXPECT_EQ(std::max(status[0], status[1]), 409);
}

// curl's body and status code for url, run as the given user when set.
std::string Curl(const std::string& url, std::optional<uid_t> as) {
  // The -w format adds a space and the status after the body, so one string such as "local 200"
  // checks both.
  return orim::testing::CurlAs(url, as, {"-w", " %{http_code}"});
}

TEST(LocalTrust, RealConnections) {
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "no curl";
  store::testing::TempDir dir;
  Served in(dir.path());
  // Routes can be added while the server is already listening.
  in.s->Register("GET /api/who", Access::kSession, [](httpd::Request& r, httpd::ResponseWriter& w) {
    auto p = principalOf(r);
    (void)w.Reply(200, p && p->Local ? "local" : "other");
  });
  // A second listener on the same server, so that the peer test is tried on IPv6 loopback too.
  auto v6 = in.http->ListenTCP("::1", 0);
  ASSERT_TRUE(v6);
  const std::string u4 = "http://127.0.0.1:" + std::to_string(in.port) + "/api/who";
  const std::string u6 = "http://[::1]:" + std::to_string(v6->port) + "/api/who";
  EXPECT_EQ(Curl(u4, std::nullopt), "local 200");
  EXPECT_EQ(Curl(u6, std::nullopt), "local 200");
  // Running curl as another user takes root. From that user the same address is not enough:
  // without a session the answer is 401.
  if (geteuid() == 0) {
    EXPECT_EQ(Curl(u4, 65534), R"({"detail":"unauthorized"} 401)");
    EXPECT_EQ(Curl(u6, 65534), R"({"detail":"unauthorized"} 401)");
  }
}

TEST(LocalTrust, OnePeerTestPerConnection) {
  store::testing::TempDir dir;
  Served in(dir.path());
  // Atomic because the peer test runs on the server's side while the test reads the count.
  std::atomic<int> tests{0};
  in.s->PeerTest = [&](const peeruid::Endpoint&, const peeruid::Endpoint&) {
    tests++;
    return true;
  };
  in.s->Register("GET /api/who", Access::kSession, [](httpd::Request& r, httpd::ResponseWriter& w) {
    (void)w.Reply(200, principalOf(r)->Local ? "local" : "other");
  });
  const std::string one = "GET /api/who HTTP/1.1\r\nHost: localhost\r\n\r\n";
  const std::string last = "GET /api/who HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  // Three requests written at once to one connection; the last asks for the close that ends the
  // exchange.
  const std::string out = RoundTrip(in.port, one + one + last);
  size_t answers = 0;
  // Stepping at past each match keeps find from returning the same answer again.
  for (size_t at = 0; (at = out.find("HTTP/1.1 200", at)) != std::string::npos; at++) answers++;
  EXPECT_EQ(answers, 3u);
  // Three requests but one peer test; the new connection below brings the count to two.
  EXPECT_EQ(tests.load(), 1);
  EXPECT_EQ(Parse(RoundTrip(in.port, last)).body, "local");
  EXPECT_EQ(tests.load(), 2);
}

}  // namespace
}  // namespace orim::api

namespace orim::api {
namespace {

// What the daemon does with the server: build it without a guard, claim
// or own the install, serve Handler locally (with ConnContext) and
// RemoteHandler on the remote listener, and follow policy changes.
TEST(Daemon, BuildAndServe) {
  if (::access("/usr/bin/curl", X_OK) != 0) GTEST_SKIP() << "no curl";
  store::testing::TempDir dir;
  Served in(dir.path());
  ASSERT_FALSE(*in.s->Auth->HasOwner(in.ctx));
  ASSERT_TRUE(in.s->Auth->EnsureSetupCode(in.ctx));
  in.s->EnableLegacyClaim();
  in.s->Register("GET /api/who", Access::kSession, [](httpd::Request&, httpd::ResponseWriter& w) {
    (void)w.Reply(200, "in");
  });

  // The remote-access listener: the same routes behind the mark.
  httpd::Router remote_router;
  // The same routes reached through RemoteHandler get no loopback trust: the same user's curl is
  // let in on the local port and answered 401 on this one.
  ASSERT_TRUE(remote_router.Handle("/", in.s->RemoteHandler("127.0.0.1")));
  httpd::Server remote(std::move(remote_router));
  auto rb = remote.ListenTCP("127.0.0.1", 0);
  ASSERT_TRUE(rb);
  EXPECT_EQ(Curl("http://127.0.0.1:" + std::to_string(in.port) + "/api/who", std::nullopt), "in 200");
  EXPECT_EQ(Curl("http://127.0.0.1:" + std::to_string(rb->port) + "/api/who", std::nullopt),
            R"({"detail":"unauthorized"} 401)");

  // The built-in HTTPS server follows the policy through OnChange.
  std::mutex mu;
  // Filled by the policy callback and guarded by mu, as the callback may run on another thread.
  // WaitCallbacks below makes sure it has run before the comparison.
  std::vector<std::string> applied;
  in.s->AccessStore->OnChange([&](std::shared_ptr<const access::Policy> p) {
    std::lock_guard l(mu);
    applied.push_back(p->Domain + " " + p->TLS);
  });
  access::Policy p;
  p.Domain = "agent.example.com";
  // Saved empty, TLS reaches the callback as "builtin", so the callback sees the completed policy
  // and not the text as given.
  p.TLS = "";
  ASSERT_TRUE(in.s->AccessStore->Save(p));
  in.s->AccessStore->WaitCallbacks();
  EXPECT_EQ(applied, std::vector<std::string>{"agent.example.com builtin"});
  // Ended before the test returns, since its handler uses the server inside in.
  remote.Shutdown(base::Clock::now() + std::chrono::seconds(5));

  // A claimed install owns itself and never mounts the claim route.
  store::testing::TempDir dir2;
  Served owned(dir2.path());
  // The result says whether this call created the owner: true the first time, false once there is
  // one.
  EXPECT_TRUE(*owned.s->Auth->EnsureOwner(owned.ctx));
  EXPECT_FALSE(*owned.s->Auth->EnsureOwner(owned.ctx));
  EXPECT_EQ(owned.Claim("x", "0123456789").status, 404);
}

}  // namespace
}  // namespace orim::api
