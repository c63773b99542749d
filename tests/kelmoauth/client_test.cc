// Case tables leave trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <boost/url/parse.hpp>

#include "fakes/clocks.h"
#include "fakes/kelmo/kelmo.h"
#include "kelmoauth/client.h"

namespace orim::kelmoauth {
namespace {

using fakes::FakeKelmo;
using fakes::KelmoAnswer;

class ClientTest : public ::testing::Test {
 protected:
  Client Make() {
    // Pinning the client to the fake's own addresses keeps all requests of a test local.
    auto c = Client::New(std::nullopt, Pinned(fake_.Env()));
    EXPECT_TRUE(c) << c.error().What();
    // The client only borrows the clock, so it must not outlive the fixture.
    c->Clocks = &clocks_;
    return *c;
  }
  std::string MeError(KelmoAnswer a) {
    // Scripts one answer for the route, then makes the one call that uses it; the result is "ok"
    // or the full error text.
    fake_.Script("GET /v1/me", std::move(a));
    auto r = Make().GetMe(ctx_, "tok");
    return r ? "ok" : r.error().What();
  }
  FakeKelmo fake_;
  // The clock stands at 1000 and no test here moves it, so expected expiry times are 1000 plus the
  // lifetime.
  fakes::ManualClocks clocks_{1000.0};
  base::Context ctx_;
};

// The expected text is "kelmo: code (status)", with ": message" when there is one. The code may
// come from several fields, with "error" ahead of "code", and error_description wins over message.
// A value counts as a code only if it has the right shape: 41 lower-case letters pass, while 42
// letters, "Bad" or "Not Found" do not. The fallback is then http_ and the status, except for 401
// (unauthorized) and 429 (slow_down). An unknown "type", or an unlisted code under 401, also falls
// back.
TEST_F(ClientTest, ErrorEnvelope) {
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {402, R"({"error":{"code":"insufficient_credits","message":"m"}})", "kelmo: insufficient_credits (402): m"},
      {402, R"({"error":{"message":"m"}})", "kelmo: http_402 (402): m"},
      {402, R"({"type":"user_quota_exhausted"})", "kelmo: user_quota_exhausted (402)"},
      {402, R"({"type":"something_else"})", "kelmo: http_402 (402)"},
      {401, R"({"error":"invalid_grant"})", "kelmo: invalid_grant (401)"},
      {401, R"({"error":"invalid_client"})", "kelmo: invalid_client (401)"},
      {401, R"({"error":"token_expired"})", "kelmo: unauthorized (401)"},
      {401, "", "kelmo: unauthorized (401)"},
      {429, "", "kelmo: slow_down (429)"},
      {404, R"({"detail":"Not Found"})", "kelmo: http_404 (404)"},
      {404, R"({"detail":"not_here"})", "kelmo: not_here (404)"},
      {400, R"({"detail":{"code":"bad_thing","message":"why"}})", "kelmo: bad_thing (400): why"},
      {400, R"({"error":"first","code":"second","error_description":"d","message":"m"})", "kelmo: first (400): d"},
      {400, R"({"error":")" + std::string(41, 'a') + R"("})", "kelmo: " + std::string(41, 'a') + " (400)"},
      {400, R"({"error":")" + std::string(42, 'a') + R"("})", "kelmo: http_400 (400)"},
      {400, R"({"error":"Bad"})", "kelmo: http_400 (400)"},
      {500, R"({})", "kelmo: http_500 (500)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MeError({.status = c.status, .body = c.body}), c.want) << c.body;
  }
  fake_.Script("GET /v1/me", {.status = 400, .body = R"({"message":")" + std::string(300, 'x') + R"("})"});
  auto r = Make().GetMe(ctx_, "tok");
  ASSERT_FALSE(r);
  // The message is cut from 300 to 200 characters, so a server cannot flood logs or screens with
  // its text.
  EXPECT_EQ(ServiceOf(r.error())->Message.size(), 200u);
}

// A 502 or 503 with neither a request id header nor a JSON error is taken as coming from something
// in between, so it matches kErrUnreachable. Either sign of the service itself turns that off, and
// a 429 is never treated so.
TEST_F(ClientTest, RelayedAnswersMatchUnreachable) {
  struct Case {
    KelmoAnswer a;
    bool relayed;
  } cases[] = {
      {{.status = 502, .body = "<html>bad gateway</html>"}, true},
      {{.status = 503, .body = ""}, true},
      {{.status = 502, .headers = {{"X-Kelmo-Request-Id", "r1"}}, .body = "<html>bad gateway</html>"}, false},
      {{.status = 502, .body = R"({"error":"upstream"})"}, false},
      {{.status = 429, .body = "<html>slow</html>"}, false},
  };
  for (auto& c : cases) {
    fake_.Script("GET /v1/me", c.a);
    auto r = Make().GetMe(ctx_, "tok");
    ASSERT_FALSE(r);
    EXPECT_EQ(Is(r.error(), kErrUnreachable), c.relayed) << c.a.body;
    // Relayed or not, the error still matches kErrService, so code that looks for a service error
    // first would also catch the unreachable ones.
    EXPECT_TRUE(Is(r.error(), kErrService));
  }
}

TEST_F(ClientTest, AnswerSizeCap) {
  // The JSON around the name takes 14 bytes, 12 before it and 2 after, so the body is exactly
  // 65536 bytes, the largest accepted.
  const std::string ok = R"({"display":")" + std::string(65536 - 14, 'a') + R"("})";
  ASSERT_EQ(ok.size(), 65536u);
  fake_.Script("GET /v1/me", {.body = ok});
  EXPECT_TRUE(Make().GetMe(ctx_, "tok"));
  // The added space leaves the JSON valid, so only the size can make this answer fail.
  fake_.Script("GET /v1/me", {.body = ok + " "});
  auto r = Make().GetMe(ctx_, "tok");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "kelmo GET /v1/me: answer too large");
}

// An empty body on success is read as an answer with no fields, hence the empty Display; a body
// that is not JSON is an error.
TEST_F(ClientTest, SuccessBodies) {
  fake_.Script("GET /v1/me", {.body = ""});
  auto me = Make().GetMe(ctx_, "tok");
  ASSERT_TRUE(me);
  EXPECT_EQ(me->Display, "");
  fake_.Script("GET /v1/me", {.body = "not json"});
  auto bad = Make().GetMe(ctx_, "tok");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "kelmo GET /v1/me: bad answer");
  // Every request carries the agent's name and asks for JSON.
  auto log = fake_.Log();
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back().raw.Header("user-agent"), "orim-agent");
  EXPECT_EQ(log.back().raw.Header("accept"), "application/json");
  EXPECT_EQ(log.back().raw.Header("authorization"), "Bearer tok");
}

TEST_F(ClientTest, TransportFailures) {
  // Nothing answers on this port, so the connection itself fails and no HTTP status exists.
  fakes::DeadPort dead;
  Origins o = Pinned(fake_.Env());
  o.API = fmt::format("http://127.0.0.1:{}", dead.Port());
  auto c = Client::New(std::nullopt, o);
  ASSERT_TRUE(c);
  auto r = c->GetMe(ctx_, "tok");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrUnreachable));
  // rfind with position 0 tests for a prefix only, as the rest of the message comes from the
  // system and varies.
  EXPECT_EQ(r.error().What().rfind("kelmo GET /v1/me: ", 0), 0u) << r.error().What();

  auto [cctx, cancel] = ctx_.WithCancel();
  // Cancelled before the call starts. The caller's own cancel must not look like an outage, or a
  // stopped sign-in would be reported as an unreachable server.
  cancel();
  auto r2 = Make().GetMe(cctx, "tok");
  ASSERT_FALSE(r2);
  EXPECT_FALSE(Is(r2.error(), kErrUnreachable)) << r2.error().What();
}

TEST_F(ClientTest, Redirects) {
  // This server would answer any request with a good body, so a redirect wrongly followed would
  // succeed and be counted.
  fakes::HttpServer other([](const fakes::HttpRequest&) { return fakes::HttpReply{.body = R"({"display":"x"})"}; });
  const std::string port = std::to_string(boost::urls::parse_uri(fake_.URL())->port_number());
  auto redirect_to = [](std::string loc) {
    return KelmoAnswer{.status = 302, .headers = {{"Location", std::move(loc)}}};
  };
  // Same origin, the host in another case: followed.
  Origins o = Pinned(fake_.Env());
  // The client is given the name localhost rather than the fake's own address, so that the
  // redirect below can spell the same host in capitals.
  o.API = "http://localhost:" + port;
  auto c = Client::New(std::nullopt, o);
  ASSERT_TRUE(c);
  fake_.Script("GET /v1/me", redirect_to("http://LOCALHOST:" + port + "/v1/next"));
  fake_.Script("GET /v1/next", {.body = R"({"display":"followed"})"});
  auto r = c->GetMe(ctx_, "tok");
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->Display, "followed");

  struct Case {
    // hops[i] is the answer of routes[i], and the route after the last hop gives the final body.
    // With two hops, /v1/me leads to /v1/a, that to /v1/b, and /v1/b answers. Two redirects are
    // followed and a third is refused. A 302 without a Location and a 300 with one are refused
    // with the same error, as are another port or another host.
    std::vector<KelmoAnswer> hops;
    bool ok;
  } cases[] = {
      {{redirect_to("/v1/a"), redirect_to("/v1/b")}, true},
      {{redirect_to("/v1/a"), redirect_to("/v1/b"), redirect_to("/v1/c")}, false},
      {{redirect_to(other.URL("/v1/me"))}, false},
      {{redirect_to("http://127.0.0.2:" + port + "/v1/me")}, false},
      {{KelmoAnswer{.status = 302}}, false},
      {{KelmoAnswer{.status = 300, .headers = {{"Location", "/v1/a"}}}}, false},
  };
  for (auto& cs : cases) {
    // A refused row leaves answers nobody fetched, such as the final one on /v1/c after three
    // hops; without clearing, they would be served to a later row.
    fake_.Clear("GET /v1/me");
    fake_.Clear("GET /v1/a");
    fake_.Clear("GET /v1/b");
    fake_.Clear("GET /v1/c");
    const char* routes[] = {"GET /v1/me", "GET /v1/a", "GET /v1/b", "GET /v1/c"};
    for (size_t i = 0; i < cs.hops.size(); ++i) fake_.Script(routes[i], cs.hops[i]);
    fake_.Script(routes[cs.hops.size()], {.body = R"({"display":"end"})"});
    auto rr = Make().GetMe(ctx_, "tok");
    EXPECT_EQ(rr.has_value(), cs.ok) << cs.hops.size();
    if (!cs.ok) {
      ASSERT_FALSE(rr);
      EXPECT_TRUE(Is(rr.error(), kErrRedirectRefused)) << rr.error().What();
      EXPECT_EQ(rr.error().What(), "kelmoauth: refused a redirect to another origin");
    }
  }
  // No request arrived at all, so the refusal comes before connecting and the bearer token never
  // reaches the other origin.
  EXPECT_EQ(other.Requests(), 0);
}

TEST(OriginKey, DefaultPortsAndCase) {
  auto key = [](const char* u) { return OriginKey(*boost::urls::parse_uri(u)); };
  EXPECT_EQ(key("https://API.Example/x"), key("https://api.example:443/y"));
  EXPECT_EQ(key("http://h"), "http://h:80");
  EXPECT_NE(key("https://h:8443"), key("https://h"));
}

TEST_F(ClientTest, PushAuthorization) {
  Client c = Make();
  // The fourth field, the device name, is empty on purpose: the form must then leave device_name
  // out, not send it blank.
  AuthorizeRequest req{"http://127.0.0.1:5/callback", "challenge", "state-value-123456789", "", "linux/amd64"};
  auto r = c.PushAuthorization(ctx_, req);
  ASSERT_TRUE(r) << r.error().What();
  // The result is a pair: the request_uri to put in the browser address, and its lifetime in
  // seconds.
  EXPECT_EQ(r->second, 90);
  auto log = fake_.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].raw.Header("content-type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(log[0].raw.Header("cache-control"), "no-store");
  // The resource parameter is sent twice, and both values and their order are checked.
  EXPECT_EQ(log[0].Values("resource"), (std::vector<std::string>{fake_.URL(), fake_.URL() + "/mcp"}));
  EXPECT_EQ(log[0].Value("scope"), "llm media:read media:generate assets:write offline_access");
  EXPECT_EQ(log[0].Values("device_name").size(), 0u);
  EXPECT_EQ(log[0].Value("platform"), "linux/amd64");
  // The colons of the request_uri must be percent-encoded in the query. The fixed prefix is 34
  // characters long, so substr(34) takes the part after it, which is expected to appear unchanged.
  EXPECT_EQ(c.AuthorizeURL(r->first),
            fake_.URL() + "/oauth/authorize?client_id=kelmo-agent&request_uri=" +
                std::string("urn%3Aietf%3Aparams%3Aoauth%3Arequest_uri%3A") + r->first.substr(34));

  // The status and the JSON are good here; only the urn prefix is wrong, and that is enough to
  // refuse the answer.
  fake_.Script("POST /oauth/par", {.status = 201, .body = R"({"request_uri":"urn:other:x","expires_in":90})"});
  auto bad = c.PushAuthorization(ctx_, req);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "kelmo: the pushed authorization answer was malformed");
}

// A lifetime from 1 to 86400 seconds is used with its fraction dropped, so 59.9 gives 59. Zero, a
// negative number, null or anything above a day gives 300; 86401 is thus not lowered to 86400 but
// replaced.
TEST_F(ClientTest, TokenLifetimeAndShape) {
  struct Case {
    std::string expires_in;
    int64_t want;
  } cases[] = {{"59.9", 59}, {"0", 300}, {"-1", 300}, {"null", 300}, {"86401", 300}, {"86400", 86400}, {"1", 1}};
  Client c = Make();
  for (const auto& cs : cases) {
    fake_.Script("POST /oauth/token",
                 {.body = R"({"access_token":"aaaaaaaaaaaaaaaa1","token_type":"bearer","expires_in":)" + cs.expires_in +
                          R"(,"refresh_token":"rrrrrrrrrrrrrrrr1","scope":"llm"})"});
    auto t = c.Refresh(ctx_, "rt", "res", "");
    ASSERT_TRUE(t) << t.error().What();
    EXPECT_EQ(UnixSeconds(t->Expires), 1000 + cs.want) << cs.expires_in;
    EXPECT_EQ(t->Scope, "llm");
  }
  // Without expires_in the answer is still accepted, and token_type matches in any case.
  fake_.Script("POST /oauth/token", {.body = R"({"access_token":"aaaaaaaaaaaaaaaa1","token_type":"Bearer","refresh_token":"rrrrrrrrrrrrrrrr1"})"});
  EXPECT_TRUE(c.Refresh(ctx_, "rt", "res", ""));
  // Each body breaks one rule: a refresh token equal to the access token, a missing one, one too
  // short, a type other than bearer, and a space inside the access token.
  const char* malformed[] = {
      R"({"access_token":"aaaaaaaaaaaaaaaa1","token_type":"bearer","refresh_token":"aaaaaaaaaaaaaaaa1"})",
      R"({"access_token":"aaaaaaaaaaaaaaaa1","token_type":"bearer"})",
      R"({"access_token":"aaaaaaaaaaaaaaaa1","token_type":"bearer","refresh_token":"short"})",
      R"({"access_token":"aaaaaaaaaaaaaaaa1","token_type":"mac","refresh_token":"rrrrrrrrrrrrrrrr1"})",
      R"({"access_token":"aaaa aaaaaaaaaaaa1","token_type":"bearer","refresh_token":"rrrrrrrrrrrrrrrr1"})",
  };
  for (const char* body : malformed) {
    fake_.Script("POST /oauth/token", {.body = body});
    auto t = c.Refresh(ctx_, "rt", "res", "");
    ASSERT_FALSE(t) << body;
    EXPECT_EQ(t.error().What(), "kelmo: the token answer was malformed");
  }
  // The refresh grant sends a scope only when one is asked for.
  fake_.ClearLog();
  (void)c.Refresh(ctx_, "rt", "res", "");
  (void)c.Refresh(ctx_, "rt", "res", "llm");
  auto log = fake_.Log();
  // Stops the test before log[0] and log[1] are read if either request was not made.
  ASSERT_EQ(log.size(), 2u);
  EXPECT_TRUE(log[0].Values("scope").empty());
  EXPECT_EQ(log[1].Value("scope"), "llm");
  EXPECT_EQ(log[1].Value("grant_type"), "refresh_token");
}

// Only slow_down keeps its own status, 429, and it is recognised through a wrapping error too.
// Everything else becomes 502, whatever status the service gave. The advice to update is added for
// invalid_client and invalid_request alone; other service codes show the code and message, and an
// error that is not from the service gets the general text.
TEST(StartFailure, Texts) {
  auto svc = [](int status, std::string code, std::string msg) {
    return MakeServiceError(ServiceError{status, std::move(code), std::move(msg), false});
  };
  struct Case {
    Error err;
    int status;
    std::string text;
  } cases[] = {
      {svc(429, "slow_down", ""), 429,
       "چند دقیقه دیگر دوباره امتحان کن (Orim is rate-limiting sign-ins: try again in a few minutes.)"},
      {Wrap(CodeError("slow_down"), "outer"), 429,
       "چند دقیقه دیگر دوباره امتحان کن (Orim is rate-limiting sign-ins: try again in a few minutes.)"},
      {svc(400, "invalid_client", "who"), 502,
       "Orim refused to start the sign-in (invalid_client): who. Update Orim AI; if it persists, tell Orim support."},
      {svc(400, "invalid_request", ""), 502,
       "Orim refused to start the sign-in (invalid_request). Update Orim AI; if it persists, tell Orim support."},
      {svc(403, "forbidden", "no"), 502, "Orim refused to start the sign-in (forbidden): no"},
      {Errorf("boom"), 502, "Orim could not start the sign-in: boom"},
  };
  for (const auto& c : cases) {
    auto [status, text] = StartFailure(c.err);
    EXPECT_EQ(status, c.status);
    EXPECT_EQ(text, c.text);
  }
}

}  // namespace
}  // namespace orim::kelmoauth
