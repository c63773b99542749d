// The session guard and the guard chain, served in process: who is asking
// (local trust, cookies, the legacy token), the cookie writers, HSTS, the
// host and origin checks and safe mode.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "access/access.h"
#include "api/errors.h"
#include "api/middleware.h"
#include "api/own_server.h"
#include "api/server.h"
#include "api/server_access.h"
#include "auth/auth.h"
#include "httpd/server.h"
#include "store/store.h"
#include "store/store_fixture.h"

namespace orim::api {
namespace {

// Answers which principal the guard let in.
httpd::Handler Who() {
  // The flags are tested before the ID, so a body such as "session:7" shows that a cookie session
  // was let in and not local trust or the legacy token.
  return [](httpd::Request& r, httpd::ResponseWriter& w) {
    auto p = principalOf(r);
    std::string who = !p ? "none" : p->Local ? "local" : p->Legacy ? "legacy" : "session:" + std::to_string(p->ID);
    (void)w.Reply(200, who);
  };
}

// Runs a real server and guard chain over a store in a temporary directory. Tests shape who is
// asking through the request's headers and peer, the same_user_ flag and the saved access policy,
// then read the principal back from the Who() body.
class GuardTest : public ::testing::Test {
 protected:
  void SetUp() override { Make(config::Config{}); }
  // May be called again within a test to change the configuration. The server is replaced, but the
  // store is opened once and kept, so sessions and owners made earlier still exist.
  void Make(config::Config cfg) {
    if (!st_) {
      auto st = store::Store::Open(ctx_, dir_.File("db/orim.db"));
      ASSERT_TRUE(st);
      st_ = std::move(*st);
    }
    cfg.DataDir = dir_.File("data");
    ASSERT_TRUE(config::EnsureDataDir(cfg.DataDir));
    s_ = testing::ForStore(cfg, st_.get());
    // The callback reads same_user_ at each request, so a test can flip the flag without building
    // a new server.
    s_->PeerSameUser = [this](const httpd::Request&) { return same_user_; };
    // The same path is registered for each of these methods so that the Origin and safe mode tests
    // can change the method alone.
    s_->Register("GET /api/who", Access::kSession, Who());
    s_->Register("POST /api/who", Access::kSession, Who());
    s_->Register("PUT /api/who", Access::kSession, Who());
    s_->Register("PATCH /api/who", Access::kSession, Who());
    s_->Register("DELETE /api/who", Access::kSession, Who());
    // One route for each remaining access level: a recent sign-in, an MCP task and public.
    s_->Register("GET /api/recent", Access::kSessionReauth, Who());
    s_->Register("GET /api/task", Access::kMCPTask, Who());
    s_->Register("GET /public", Access::kPublic, Who());
  }
  // A request from a loopback peer of another user unless set otherwise.
  httpd::InProcessRequest Req(std::string method, std::string target, httpd::Headers h = {}) {
    httpd::InProcessRequest r;
    r.method = std::move(method);
    r.target = std::move(target);
    r.headers = std::move(h);
    // Host is filled in when missing, so a test that wants a request without one must delete it
    // after this call. The value matches the local address and port set below.
    if (!r.headers.Has("Host")) r.headers.Set("Host", "127.0.0.1:8790");
    r.peer.kind = httpd::Peer::Kind::kTCP;
    r.peer.address = "127.0.0.1";
    r.peer.port = 40000;
    r.peer.local_address = "127.0.0.1";
    r.peer.local_port = 8790;
    return r;
  }
  // The handler is fetched from s_ at each call, so requests sent after Make go through the new
  // server.
  httpd::InProcessResponse Do(httpd::InProcessRequest r) { return httpd::ServeInProcess(s_->Handler(), std::move(r)); }
  httpd::InProcessResponse Do(std::string method, std::string target, httpd::Headers h = {}) {
    return Do(Req(std::move(method), std::move(target), std::move(h)));
  }
  static httpd::Headers H(std::initializer_list<std::pair<const char*, const char*>> kv) {
    httpd::Headers h;
    // Add and not Set: a name listed twice must stay two header lines, which the repeated Cookie,
    // Host and Origin cases depend on.
    for (auto& [k, v] : kv) h.Add(k, v);
    return h;
  }
  static httpd::Headers Upgrade(httpd::Headers h = {}) {
    // Connection holds a list, so the upgrade check has to find its word among others.
    h.Add("Connection", "keep-alive, Upgrade");
    h.Add("Upgrade", "websocket");
    return h;
  }
  // A session token (fresh: re-auth open).
  auth::NewSessionResult NewSession(bool fresh) {
    // The result carries the token, which goes into the cookie, and the session's ID, which Who()
    // prints.
    auto s = s_->Auth->NewSession(ctx_, "127.0.0.1", "test", fresh);
    EXPECT_TRUE(s);
    return *s;
  }
  // Just the existence of an owner matters here, since no test signs in with this hash.
  void Own() { ASSERT_TRUE(*st_->CreateOwner(ctx_, "scrypt$x", 1)); }

  // Members are destroyed from the last to the first: the server goes before the store whose plain
  // pointer it holds, and the store before the directory its database lies in. Keep this order.
  store::testing::TempDir dir_;
  base::Context ctx_;
  std::unique_ptr<store::Store> st_;
  testing::OwnServer s_;
  bool same_user_ = false;
};

TEST_F(GuardTest, PrincipalOrder) {
  // The legacy token is set on the running server, and the rows below present it as "abc".
  s_->Auth->Cfg.UIToken = "abc";
  auto sess = NewSession(false);
  const std::string id = "session:" + std::to_string(sess.Session.ID);
  const std::string cookie = "orim_agent_session=" + sess.Token;
  // A Bearer header settles the matter by itself, even when it is empty. Otherwise the session
  // cookie is tried, then the token cookie. Of several session cookies the last one counts: bogus
  // then live is let in, while live then bogus ends in 401, because the earlier one is not tried
  // again.
  struct Case {
    const char* name;
    httpd::Headers h;
    std::string want;  // body, or "401"
  } cases[] = {
      {"session wins over token", H({{"Cookie", (cookie + "; orim_agent_token=abc").c_str()}}), id},
      {"token alone", H({{"Cookie", "orim_agent_token=abc"}}), "legacy"},
      {"neither", {}, "401"},
      {"last session cookie", H({{"Cookie", ("orim_agent_session=bogus; " + cookie).c_str()}}), id},
      {"last session cookie, second header", H({{"Cookie", cookie.c_str()}, {"Cookie", "orim_agent_session=bogus"}}), "401"},
      {"a dead cookie falls through to the token", H({{"Cookie", "orim_agent_session=bogus; orim_agent_token=abc"}}), "legacy"},
      {"BEARER in capitals", H({{"Authorization", "BEARER abc"}}), "legacy"},
      {"bearer with blanks", H({{"Authorization", "bearer   abc  "}}), "legacy"},
      {"Bearer alone: no cookie fallback", H({{"Authorization", "Bearer "}, {"Cookie", "orim_agent_token=abc"}}), "401"},
      {"not bearer: the cookie", H({{"Authorization", "Basic abc"}, {"Cookie", "orim_agent_token=abc"}}), "legacy"},
      {"a malformed cookie is skipped", H({{"Cookie", "orim_agent_token=abc; bad\"cookie; =x"}}), "legacy"},
      {"quoted cookie value", H({{"Cookie", "orim_agent_token=\"abc\""}}), "legacy"},
  };
  for (auto& c : cases) {
    auto res = Do("GET", "/api/who", c.h);
    if (c.want == "401") {
      EXPECT_EQ(res.status, 401) << c.name;
      EXPECT_EQ(res.body, R"({"detail":"unauthorized"})") << c.name;
    } else {
      EXPECT_EQ(res.status, 200) << c.name;
      EXPECT_EQ(res.body, c.want) << c.name;
    }
  }
  // The token query counts only on websocket upgrades.
  EXPECT_EQ(Do("GET", "/api/who?token=abc").status, 401);
  // The same query was refused just above without the upgrade headers.
  EXPECT_EQ(Do("GET", "/api/who?token=abc", Upgrade()).body, "legacy");
  // A refused websocket upgrade is answered 403, where a plain request would get 401.
  EXPECT_EQ(Do("GET", "/api/who?token=abd", Upgrade()).status, 403);
  // Once an owner exists the legacy token admits nobody.
  Own();
  // This cookie was let in by the "token alone" row, so the owner is the one thing that changed.
  EXPECT_EQ(Do("GET", "/api/who", H({{"Cookie", "orim_agent_token=abc"}})).status, 401);
}

TEST_F(GuardTest, LocalTrustConditions) {
  // The same-user test passes throughout the table, so a row that fails does so because of its own
  // edit. The numbers in the comments count the conditions of local trust.
  same_user_ = true;
  struct Case {
    const char* name;
    std::function<void(httpd::InProcessRequest&)> edit;
    bool local;
  } cases[] = {
      {"plain", [](auto&) {}, true},
      {"host with port", [](auto& r) { r.headers.Set("Host", "127.0.0.1:8080"); }, true},
      {"localhost in capitals", [](auto& r) { r.headers.Set("Host", "LOCALHOST"); }, true},
      {"::1 in brackets", [](auto& r) { r.headers.Set("Host", "[::1]:80"); }, true},
      {"sec-fetch-site same-origin", [](auto& r) { r.headers.Set("Sec-Fetch-Site", "same-origin"); }, true},
      {"sec-fetch-site none", [](auto& r) { r.headers.Set("Sec-Fetch-Site", "none"); }, true},
      {"peer ::1", [](auto& r) { r.peer.address = "::1"; }, true},
      // 1: the remote-listener mark
      {"marked", [](auto& r) { r.ctx = r.ctx; r.headers.Set("X-Test-Mark", "1"); }, false},
      // 3: the peer must be a loopback IP literal
      {"peer not loopback", [](auto& r) { r.peer.address = "192.0.2.1"; }, false},
      {"peer not an IP", [](auto& r) { r.peer.address = "localhost"; }, false},
      // 4: the Host must be a loopback name
      {"host 127.0.0.2", [](auto& r) { r.headers.Set("Host", "127.0.0.2"); }, false},
      {"host allowed name", [](auto& r) { r.headers.Set("Host", "agent.lan"); }, false},
      {"no host", [](auto& r) { r.headers.Del("Host"); }, false},
      // 5: no forwarding header, even empty
      {"x-forwarded-for empty", [](auto& r) { r.headers.Set("X-Forwarded-For", ""); }, false},
      {"forwarded", [](auto& r) { r.headers.Set("Forwarded", "for=1.2.3.4"); }, false},
      {"x-forwarded-host", [](auto& r) { r.headers.Set("X-Forwarded-Host", "x"); }, false},
      {"x-forwarded-proto", [](auto& r) { r.headers.Set("X-Forwarded-Proto", "https"); }, false},
      {"x-real-ip", [](auto& r) { r.headers.Set("X-Real-Ip", "1.2.3.4"); }, false},
      // 6: browsers' cross-site requests
      {"sec-fetch-site cross-site", [](auto& r) { r.headers.Set("Sec-Fetch-Site", "cross-site"); }, false},
      {"sec-fetch-site same-site", [](auto& r) { r.headers.Set("Sec-Fetch-Site", "same-site"); }, false},
      {"sec-fetch-site twice",
       [](auto& r) {
         r.headers.Add("Sec-Fetch-Site", "same-origin");
         r.headers.Add("Sec-Fetch-Site", "same-origin");
       },
       false},
  };
  for (auto& c : cases) {
    auto in = Req("GET", "/api/who");
    c.edit(in);
    // The check is called directly on a bare request. Through the whole chain, a row such as "host
    // allowed name" could be stopped by the host guard first and would prove nothing about trust.
    httpd::Request r;
    r.headers = in.headers;
    r.peer = in.peer;
    // The mark lives on httpd::Request, which the edits can't reach, so this header merely tells
    // the loop to set it.
    if (in.headers.Has("X-Test-Mark")) markRemote(r);
    EXPECT_EQ(testing::ServerAccess::localTrusted(*s_, r), c.local) << c.name;
  }
  // 7: the same-user test.
  httpd::Request r;
  // This one request is judged again and again below while the flag, the server and the policy
  // change around it.
  r.headers.Set("Host", "127.0.0.1");
  r.peer = Req("GET", "/").peer;
  EXPECT_TRUE(testing::ServerAccess::localTrusted(*s_, r));
  same_user_ = false;
  EXPECT_FALSE(testing::ServerAccess::localTrusted(*s_, r));
  same_user_ = true;

  // 2: any trusted proxy turns local trust off: the configured one...
  config::Config proxied;
  // The blanks around the address must not make the setting look empty.
  proxied.TrustedProxy = " 10.0.0.1 ";
  Make(proxied);
  EXPECT_FALSE(testing::ServerAccess::localTrusted(*s_, r));
  // ...and a policy's (a proxy-mode domain trusts loopback by default).
  Make(config::Config{});
  // Back on the plain configuration the request is trusted again, so the refusal after the save
  // comes from the policy.
  EXPECT_TRUE(testing::ServerAccess::localTrusted(*s_, r));
  access::Policy p;
  p.Domain = "agent.example.com";
  p.TLS = "proxy";
  // The policy is saved on the running server and has to count from the next request on, without a
  // new Make.
  ASSERT_TRUE(s_->AccessStore->Save(p));
  EXPECT_FALSE(testing::ServerAccess::localTrusted(*s_, r));
  // The whole chain agrees: with local trust gone and no cookie or token sent, nobody is
  // recognised.
  EXPECT_EQ(Do(Req("GET", "/api/who")).status, 401);
}

TEST_F(GuardTest, LevelsAndWebsockets) {
  same_user_ = true;
  EXPECT_EQ(Do("GET", "/api/who").body, "local");
  // Local trust has no sign-in to grow old, so it also passes the level that asks for a recent
  // one.
  EXPECT_EQ(Do("GET", "/api/recent").body, "local");
  EXPECT_EQ(Do("GET", "/api/task").status, 401);  // never through the session guard
  // Even a locally trusted caller is turned away here, with the 403 that upgrades get.
  EXPECT_EQ(Do("GET", "/api/task", Upgrade()).status, 403);
  same_user_ = false;
  // Public routes run without a principal, hence "none".
  EXPECT_EQ(Do("GET", "/public").body, "none");
  auto ws = Do("GET", "/api/who", Upgrade());
  EXPECT_EQ(ws.status, 403);
  EXPECT_EQ(ws.body, R"({"detail":"unauthorized"})");
  EXPECT_EQ(Do("GET", "/api/who").status, 401);

  // Both sessions are valid and differ just in whether the re-authentication window is open.
  auto fresh = NewSession(true), stale = NewSession(false);
  auto cookie = [](const auth::NewSessionResult& s) { return H({{"Cookie", ("orim_agent_session=" + s.Token).c_str()}}); };
  EXPECT_EQ(Do("GET", "/api/recent", cookie(fresh)).status, 200);
  // The stale session is recognised but too old for this level, so it gets 403 with its own detail
  // and not 401. The same cookie still opens /api/who below.
  auto re = Do("GET", "/api/recent", cookie(stale));
  EXPECT_EQ(re.status, 403);
  EXPECT_EQ(re.body, R"({"detail":"reauth_required"})");
  EXPECT_EQ(Do("GET", "/api/who", cookie(stale)).status, 200);
  s_->Auth->Cfg.UIToken = "abc";
  // The legacy token passes this level too, without any re-authentication.
  EXPECT_EQ(Do("GET", "/api/recent", H({{"Authorization", "Bearer abc"}})).body, "legacy");

  // A server without a store lets only public routes through.
  auto bare = testing::ForStore(config::Config{}, nullptr);
  // The same-user test, peer and Host would all satisfy local trust, so the 401 comes from the
  // absent store.
  bare->PeerSameUser = [](const httpd::Request&) { return true; };
  bare->Register("GET /api/who", Access::kSession, Who());
  EXPECT_EQ(httpd::ServeInProcess(bare->Handler(), Req("GET", "/api/who")).status, 401);
}

TEST(Cookies, WritersAndQuoting) {
  // Values made of plain cookie characters stay bare; others are wrapped in quotes, with a
  // backslash before quotes and backslashes and three octal digits for some characters. A comma is
  // 44, so \054, and a semicolon is 59, so \073. The number is the code point and not the UTF-8
  // bytes: é is 233, giving \351, while €, above 255, stays as it is.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"abcDEF0123-_~!#$%&'*+.^`|:", "abcDEF0123-_~!#$%&'*+.^`|:"},
      {"a b,c", "\"a b\\054c\""},
      {"x;y\"z\\", "\"x\\073y\\\"z\\\\\""},
      {"\x01\x7f", "\"\\001\\177\""},
      {"é€", "\"\\351€\""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(pyCookieQuote(c.in), c.want) << c.in;
  // A token of 43 letters must pass unquoted, and the first Set-Cookie line expected below
  // contains it bare.
  const std::string token(43, 'T');
  EXPECT_EQ(pyCookieQuote(token), token);

  httpd::MemoryWriter w;
  // The bool adds Secure at the end of the line, and 2592000 seconds are 30 days.
  setCookie(w, "orim_agent_session", token, false, 2592000);
  setCookie(w, "orim_agent_token", "a b", true, 2592000);
  // Each name gives a Set-Cookie line of its own, in the order listed. A browser replaces a stored
  // cookie when name and path match, so Path=/ has to be repeated here.
  expireCookies(w, false, {"orim_agent_session", "orim_agent_token"});
  expireCookies(w, true, {"x"});
  EXPECT_EQ(w.Header().Values("Set-Cookie"),
            (std::vector<std::string_view>{
                "orim_agent_session=" + token + "; HttpOnly; Max-Age=2592000; Path=/; SameSite=strict",
                "orim_agent_token=\"a b\"; HttpOnly; Max-Age=2592000; Path=/; SameSite=strict; Secure",
                "orim_agent_session=\"\"; expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; Max-Age=0; Path=/; SameSite=strict",
                "orim_agent_token=\"\"; expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; Max-Age=0; Path=/; SameSite=strict",
                "x=\"\"; expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; Max-Age=0; Path=/; SameSite=strict; Secure",
            }));
}

TEST_F(GuardTest, StartSessionAndTLS) {
  // Calls startSession directly and returns its Set-Cookie lines. peer_tls stands for TLS on the
  // connection itself, as opposed to what a forwarding header claims.
  auto line = [&](bool peer_tls, httpd::Headers h) {
    auto in = Req("POST", "/x", std::move(h));
    httpd::Request r;
    r.headers = in.headers;
    r.peer = in.peer;
    r.peer.tls = peer_tls;
    httpd::MemoryWriter w;
    testing::ServerAccess::startSession(*s_, w, r, "tok");
    // Values gives views into the writer's headers, so they are copied into strings before w goes
    // out of scope.
    auto v = w.Header().Values("Set-Cookie");
    return std::vector<std::string>(v.begin(), v.end());
  };
  auto plain = line(false, {});
  // Signing in writes two lines: the new session cookie, then one that expires the legacy token
  // cookie, so the browser stops sending the old token.
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[0], "orim_agent_session=tok; HttpOnly; Max-Age=2592000; Path=/; SameSite=strict");
  EXPECT_EQ(plain[1], "orim_agent_token=\"\"; expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; Max-Age=0; Path=/; SameSite=strict");
  EXPECT_EQ(line(true, {})[0], "orim_agent_session=tok; HttpOnly; Max-Age=2592000; Path=/; SameSite=strict; Secure");
  // A forwarded https counts only from a trusted proxy.
  EXPECT_EQ(line(false, H({{"X-Forwarded-Proto", "https"}}))[0].find("Secure"), std::string::npos);
  access::Policy p;
  p.Domain = "agent.example.com";
  p.TLS = "proxy";
  ASSERT_TRUE(s_->AccessStore->Save(p));
  // With the proxy policy saved, the loopback peer counts as a trusted proxy. The first entry is
  // read without regard to blanks and case, and the http after it does not cancel it.
  EXPECT_NE(line(false, H({{"X-Forwarded-Proto", " HTTPS , http"}}))[0].find("; Secure"), std::string::npos);
}

TEST_F(GuardTest, HSTSOnTheDomainOverTLSOnly) {
  access::Policy p;
  p.Domain = "agent.example.com";
  p.TLS = "builtin";
  ASSERT_TRUE(s_->AccessStore->Save(p));
  auto req = [&](const char* host, bool tls, httpd::Headers h = {}) {
    h.Set("Host", host);
    auto r = Req("GET", "/public", std::move(h));
    // An outside address, so that neither loopback nor local trust plays a part in these answers.
    r.peer.address = "198.51.100.9";
    r.peer.tls = tls;
    return Do(std::move(r));
  };
  // Host is compared without port, case or the final dot, so this spelling equals
  // agent.example.com. The max-age of 15552000 seconds is 180 days.
  auto on = req("Agent.Example.com.:443", true);
  EXPECT_EQ(on.status, 200);
  EXPECT_EQ(on.headers.Get("Strict-Transport-Security"), "max-age=15552000");
  // Each of these two lacks one condition: the domain without TLS, then TLS under another name.
  EXPECT_FALSE(req("agent.example.com", false).headers.Has("Strict-Transport-Security"));
  EXPECT_FALSE(req("localhost", true).headers.Has("Strict-Transport-Security"));
  // Set before the host guard: its 403 carries it too.
  auto refused = req("agent.example.com", true, H({{"Origin", "https://evil.example"}}));
  // Built by hand because the req helper sends GETs, and a GET would not reach the Origin refusal.
  auto in = Req("POST", "/api/who", H({{"Host", "agent.example.com"}, {"Origin", "https://evil.example"}}));
  in.peer.tls = true;
  auto post = Do(std::move(in));
  EXPECT_EQ(post.status, 403);
  EXPECT_EQ(post.body, R"({"detail":"origin not allowed"})");
  EXPECT_EQ(post.headers.Get("Strict-Transport-Security"), "max-age=15552000");
  EXPECT_EQ(refused.status, 200);  // a GET's Origin is not checked
}

TEST_F(GuardTest, HostAndOrigin) {
  // With local trust on, requests that pass the host and origin checks get 200, so a 403 can't
  // come from a missing sign-in.
  same_user_ = true;
  auto nohost = Req("GET", "/public");
  // Req has already put a Host in, so it is taken out again here.
  nohost.headers.Del("Host");
  auto r = Do(nohost);
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, R"({"detail":"host not allowed"})");
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  // The remote listener's chain must refuse a missing Host as well, although it accepts one more
  // name than the main chain.
  EXPECT_EQ(httpd::ServeInProcess(s_->RemoteHandler("192.168.1.5"), nohost).status, 403);
  EXPECT_EQ(Do("GET", "/public", H({{"Host", "evil.example"}})).body, R"({"detail":"host not allowed"})");

  const char* foreign = "http://evil.example";
  const char* same = "http://127.0.0.1:8790";
  EXPECT_EQ(Do("GET", "/api/who", H({{"Origin", foreign}})).status, 200);
  // These methods can change state, so each is tried with a foreign Origin, with the server's own
  // and with none.
  for (const char* m : {"POST", "PUT", "PATCH", "DELETE"}) {
    auto res = Do(m, "/api/who", H({{"Origin", foreign}}));
    EXPECT_EQ(res.status, 403) << m;
    EXPECT_EQ(res.body, R"({"detail":"origin not allowed"})") << m;
    EXPECT_EQ(Do(m, "/api/who", H({{"Origin", same}})).status, 200) << m;
    EXPECT_EQ(Do(m, "/api/who").status, 200) << m;  // no Origin at all
  }
  // An upgrade is a GET too, yet its Origin is checked, unlike that of the plain GET above.
  EXPECT_EQ(Do("GET", "/api/who", Upgrade(H({{"Origin", foreign}}))).body, R"({"detail":"origin not allowed"})");
  // A Host or an Origin sent more than once is refused, whichever copy
  // would pass alone and whatever the method.
  const char* host = "127.0.0.1:8790";
  // Two equal copies are refused as well, and so is a plain GET that would pass with one foreign
  // Origin. Rows without a Host get the usual one from Req.
  struct Twice {
    const char* method;
    httpd::Headers h;
    const char* body;
  } twice[] = {
      {"POST", H({{"Origin", same}, {"Origin", foreign}}), R"({"detail":"origin not allowed"})"},
      {"POST", H({{"Origin", foreign}, {"Origin", same}}), R"({"detail":"origin not allowed"})"},
      {"POST", H({{"Origin", same}, {"Origin", same}}), R"({"detail":"origin not allowed"})"},
      {"GET", Upgrade(H({{"Origin", foreign}, {"Origin", same}})), R"({"detail":"origin not allowed"})"},
      {"GET", H({{"Origin", same}, {"Origin", same}}), R"({"detail":"origin not allowed"})"},
      {"GET", H({{"Host", host}, {"Host", host}}), R"({"detail":"host not allowed"})"},
      {"POST", H({{"Host", host}, {"Host", "evil.example"}, {"Origin", same}}), R"({"detail":"host not allowed"})"},
  };
  for (auto& t : twice) {
    auto res = Do(t.method, "/api/who", t.h);
    EXPECT_EQ(res.status, 403) << t.method << " " << t.body;
    EXPECT_EQ(res.body, t.body) << t.method;
    // The remote listener's chain has to refuse the same headers with the same body.
    auto rem = Req(t.method, "/api/who", t.h);
    EXPECT_EQ(httpd::ServeInProcess(s_->RemoteHandler("127.0.0.1"), std::move(rem)).body, t.body) << t.method;
  }

  // The remote listener accepts its bind address as Host, with any port;
  // the main chain does not. Its requests are never locally trusted.
  auto remote = [&](const char* host) {
    // same_user_ is still true here, so a 401 shows that the remote mark alone rules out local
    // trust.
    return httpd::ServeInProcess(s_->RemoteHandler("192.168.1.5"), Req("GET", "/api/who", H({{"Host", host}})));
  };
  EXPECT_EQ(remote("192.168.1.5:8790").status, 401);  // past the host guard, no principal
  EXPECT_EQ(remote("127.0.0.1").status, 401);        // loopback is allowed, not trusted
  // The bind address is known to the remote chain alone, so the main chain stops the same Host at
  // the host guard.
  EXPECT_EQ(Do("GET", "/api/who", H({{"Host", "192.168.1.5:8790"}})).status, 403);
  // An IPv6 bind address is compared in brackets, without regard to case or port.
  EXPECT_EQ(httpd::ServeInProcess(s_->RemoteHandler("[fd00::5]"), Req("GET", "/public", H({{"Host", "[FD00::5]:1"}}))).status, 200);
}

TEST_F(GuardTest, SafeMode) {
  config::Config cfg;
  cfg.SafeMode = true;
  Make(cfg);
  // Local trust lets the session routes through, so a 503 below can be put down to safe mode and
  // not to a missing sign-in.
  same_user_ = true;
  // The exemption holds for an exact method and path: a trailing slash or a PUT to /api/login gets
  // 503. Reading methods go on to the router and get its own 405 or 404, while DELETE on an
  // unknown path gets 503, so safe mode decides before any route is looked up.
  struct Case {
    const char* method;
    const char* path;
    int status;
  } cases[] = {
      // The sign-in routes pass: login without a body is the route's own
      // 422, logout answers.
      {"POST", "/api/login", 422},   {"POST", "/api/login/", 503}, {"PUT", "/api/login", 503},
      {"OPTIONS", "/api/who", 405},  {"HEAD", "/nowhere", 404},    {"GET", "/api/who", 200},
      {"POST", "/api/who", 503},     {"DELETE", "/nowhere", 503},  {"POST", "/api/logout", 200},
  };
  for (const auto& c : cases) {
    auto r = Do(c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    // The body is compared too, so that a 503 from somewhere else could not pass for the safe mode
    // answer.
    if (c.status == 503) {
      EXPECT_EQ(r.body, R"({"detail":"safe mode: the API is read-only"})");
    }
  }
  // A foreign host is refused before safe mode.
  EXPECT_EQ(Do("POST", "/api/who", H({{"Host", "evil.example"}})).status, 403);
}

TEST_F(GuardTest, TheTokenQueryNeverReachesTheLog) {
  std::vector<std::string> lines;
  // Collects the log lines of both servers, since the failing one and its route are given the same
  // callback.
  s_->Logf = [&](std::string_view l) { lines.emplace_back(l); };
  // The third argument is a guard that hands back the route's handler unchanged, so the request
  // reaches the failing route without a store or a sign-in.
  auto failing = testing::ForStore(s_->Cfg, nullptr, [](Access, httpd::Handler h) { return h; });
  failing->Logf = s_->Logf;
  failing->Register("GET /ws-failing", Access::kPublic,
                    handler([](httpd::ResponseWriter&, httpd::Request&) -> Result<json::Value> {
                      // A plain error without a status takes the 500 path, which writes a log line
                      // about the request.
                      return Errorf("store: disk I/O error");
                    }, s_->Logf));
  auto r = httpd::ServeInProcess(failing->Handler(), Req("GET", "/ws-failing?token=secret-token", Upgrade()));
  EXPECT_EQ(r.status, 500);
  // Without this check the loop below would pass on an empty log and prove nothing.
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_EQ(l.find("secret-token"), std::string::npos) << l;
}

}  // namespace
}  // namespace orim::api
