// The owner's sign-in routes over a real listener: the cookies byte for
// byte, the throttles, the legacy token, re-authentication per session,
// the password change, the session list and safe mode.
#include <gtest/gtest.h>

#include <regex>

#include "api/routes_fixture.h"
#include "auth/secret.h"

namespace orim::api::testing {
namespace {

// Signs the owner in and out over HTTP and checks the answers, the cookies they set and what
// failures cost later attempts. Own puts the owner into the store, Token takes the session token
// out of an answer, and Cookie turns it into the header of the next request. Time is moved with
// Advance, so waits and time limits are crossed without sleeping and can be compared to the
// second. A test that needs another configuration copies cfg_, changes it and calls Serve again.
const char kPassword[] = "correct horse battery";
// A browser drops a cookie that is set again under the same name and path with a date in the past;
// Max-Age=0 says the same.
const char kExpireLegacy[] =
    R"(orim_agent_token=""; expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; Max-Age=0; Path=/; SameSite=strict)";

class AuthRoutesTest : public RoutesTest {
 public:
  void SetUp() override {
    RoutesTest::SetUp();
    same_user_ = false;  // callers must prove who they are
  }
  // Stores a real hash, because Login has the password verified. A failed ASSERT leaves only this
  // helper, and the test itself runs on.
  void Own() {
    auto h = auth::HashPassword(kPassword);
    ASSERT_TRUE(h);
    ASSERT_TRUE(*st_->CreateOwner(ctx_, *h, api_clocks_.UnixSeconds()));
  }
  // The password is pasted in unescaped, so it must hold no quote or backslash.
  static std::string Body(std::string_view password) {
    return std::string(R"({"password": ")") + std::string(password) + R"("})";
  }
  CurlAnswer Login(std::string_view password, std::vector<std::string> headers = {}) {
    return Do("POST", "/api/login", Body(password), std::move(headers));
  }
  // The session token a sign-in answer set.
  static std::string Token(const CurlAnswer& a) {
    for (const std::string& c : a.All("Set-Cookie")) {
      // 19 is the length of "orim_agent_session=". For "orim_agent_session=abc; HttpOnly" the
      // semicolon is at 22, so 22 - 19 = 3 characters are taken. The cookie that expires the
      // legacy token is passed over.
      if (c.starts_with("orim_agent_session=")) return c.substr(19, c.find(';') - 19);
    }
    return "";
  }
  static std::string Cookie(const std::string& token) { return "Cookie: orim_agent_session=" + token; }
  void Advance(double s) { api_clocks_.AdvanceSeconds(s); }
};

TEST_F(AuthRoutesTest, SignInCookiesByteForByte) {
  Own();
  auto a = Login(kPassword);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"ok":true})");
  auto cookies = a.All("Set-Cookie");
  ASSERT_EQ(cookies.size(), 2u);
  // regex_match has to match the whole cookie, so an added attribute such as Secure would fail.
  // 2592000 seconds are 30 days.
  EXPECT_TRUE(std::regex_match(
      cookies[0], std::regex("orim_agent_session=[A-Za-z0-9_-]{43}; HttpOnly; Max-Age=2592000; Path=/; SameSite=strict")))
      << cookies[0];
  EXPECT_EQ(cookies[1], kExpireLegacy);

  auto out = Do("POST", "/api/logout", "", {Cookie(Token(a))});
  EXPECT_EQ(out.body, R"({"ok":true})");
  EXPECT_EQ(out.All("Set-Cookie"),
            (std::vector<std::string>{R"(orim_agent_session=""; expires=Thu, 01 Jan 1970 00:00:00 GMT; HttpOnly; Max-Age=0; Path=/; SameSite=strict)",
                                      kExpireLegacy}));
  EXPECT_EQ(Do("GET", "/api/sessions", "", {Cookie(Token(a))}).status, 401);  // revoked
  EXPECT_EQ(Do("POST", "/api/logout").status, 200);  // without any cookie too

  // Behind a trusted proxy that saw https, every cookie is Secure.
  config::Config cfg = cfg_;
  cfg.TrustedProxy = "127.0.0.1";
  Serve(cfg, true);
  auto tls = Login(kPassword, {"X-Forwarded-Proto: https"});
  ASSERT_EQ(tls.status, 200);
  for (const std::string& c : tls.All("Set-Cookie")) EXPECT_TRUE(c.ends_with("; SameSite=strict; Secure")) << c;
}

TEST_F(AuthRoutesTest, ThrottleTable) {
  Own();
  config::Config cfg = cfg_;
  cfg.TrustedProxy = "127.0.0.1";  // X-Forwarded-For names the client
  Serve(cfg, true);
  // Each row: failures from one address (or from a new address each time),
  // then the Retry-After of every further attempt as the waits run out.
  struct Row {
    const char* name;
    bool spread;     // a new client address for every attempt
    int free;        // failures that cost nothing
    // The waits double up to a cap: after 256 an address gets 300 and not 512, and after 16 the
    // owner key gets 30 and not 32. The repeated last value shows that the cap holds.
    std::vector<int64_t> waits;  // the waits after each further failure
  } rows[] = {
      {"address", false, 3, {1, 2, 4, 8, 16, 32, 64, 128, 256, 300, 300}},
      {"owner", true, 10, {1, 2, 4, 8, 16, 30, 30}},
  };
  int address = 0;
  for (const auto& row : rows) {
    Serve(cfg, true);
    // With spread, no address fails more than once, so only the key shared by all addresses can
    // hold an attempt back. That row uses 29 addresses, well within the last octet. The other row
    // fails 14 times from one address, past the owner's ten free failures, but by this table the
    // owner's wait is then at most 8 seconds and the address's longer wait is the one reported.
    auto from = [&] {
      if (row.spread) ++address;
      return "X-Forwarded-For: 10.0.0." + std::to_string(row.spread ? address : 200);
    };
    for (int i = 0; i < row.free; ++i) EXPECT_EQ(Login("wrong", {from()}).status, 401) << row.name << " " << i;
    for (int64_t wait : row.waits) {
      EXPECT_EQ(Login("wrong", {from()}).status, 401) << row.name;
      // Even the correct password is refused during a wait. The refused attempt does not count as
      // a failure, or the next wait would be further along the row.
      auto held = Login(kPassword, {from()});
      EXPECT_EQ(held.status, 429) << row.name << " wait " << wait;
      EXPECT_EQ(held.body, R"({"detail":"too many attempts, try again later"})");
      EXPECT_EQ(held.Header("Retry-After"), std::to_string(wait)) << row.name;
      // Waiting exactly the announced time is enough: the next attempt is judged again and gives a
      // 401, not a 429.
      Advance(static_cast<double>(wait));
    }
    // A correct password clears both keys: the next failures are free again.
    ASSERT_EQ(Login(kPassword, {from()}).status, 200) << row.name;
    for (int i = 0; i < 3; ++i) EXPECT_EQ(Login("wrong", {from()}).status, 401) << row.name;
    EXPECT_EQ(Login(kPassword, {from()}).status, 200) << row.name;
  }
}

TEST_F(AuthRoutesTest, ALiveSessionIsThrottledUnderItsOwnKey) {
  Own();
  const std::string mine = Token(Login(kPassword));
  // Strangers' failures hold the address back, not the signed-in browser.
  for (int i = 0; i < 5; ++i) (void)Login("wrong");
  // Three failures are free and the fourth starts a wait, so the fifth of the loop was already
  // held back. That is why its statuses are not checked.
  EXPECT_EQ(Login(kPassword).status, 429);
  // Same address and same moment as the refusal above; only the live session cookie makes the
  // difference.
  auto again = Login(kPassword, {Cookie(mine)});
  ASSERT_EQ(again.status, 200) << again.body;
  const std::string rotated = Token(again);
  EXPECT_NE(rotated, mine);
  EXPECT_EQ(Do("GET", "/api/sessions", "", {Cookie(mine)}).status, 401);  // sign-in rotated it

  // A cookie guessing the password is held back under its own key.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Login("wrong", {Cookie(rotated)}).status, 401) << i;
  auto held = Login(kPassword, {Cookie(rotated)});
  EXPECT_EQ(held.status, 429);
  // The fourth failure under this cookie starts the first wait, one second. The rotated session
  // thus began with its three free failures unused.
  EXPECT_EQ(held.Header("Retry-After"), "1");
}

TEST_F(AuthRoutesTest, LegacyTokenOnlyWhileNoOwner) {
  config::Config cfg = cfg_;
  cfg.UIToken = "legacy-ui-token";
  Serve(cfg, true);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Do("POST", "/api/login", R"({"token":"nope"})").status, 401);
  EXPECT_EQ(Do("POST", "/api/login", "{}").status, 401);  // neither field: an ordinary failure
  // A malformed body is not counted. The three failures above have used up the free ones, so a
  // fourth would make the correct token below a 429.
  EXPECT_EQ(Do("POST", "/api/login", R"({"password": 5})").status, 422);
  auto ok = Do("POST", "/api/login", R"({"token":"legacy-ui-token"})");
  ASSERT_EQ(ok.status, 200);
  // The legacy cookie carries the token itself; no session cookie is set beside it.
  EXPECT_EQ(ok.All("Set-Cookie"),
            (std::vector<std::string>{"orim_agent_token=legacy-ui-token; HttpOnly; Max-Age=2592000; Path=/; SameSite=strict"}));
  // The token cleared the address key: three more failures are free.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Do("POST", "/api/login", R"({"token":"nope"})").status, 401);
  // Without the clearing, six failures would have been counted by now and this sign-in would be
  // held back.
  EXPECT_EQ(Do("POST", "/api/login", R"({"token":"legacy-ui-token"})").status, 200);

  // A legacy principal has no owner to re-authenticate as.
  const std::string legacy = "Cookie: orim_agent_token=legacy-ui-token";
  EXPECT_EQ(Do("POST", "/api/reauth", Body("x"), {legacy}).body, R"({"detail":"no owner yet"})");
  // The legacy sign-in has no session of its own, so the list is empty and not refused.
  EXPECT_EQ(Do("GET", "/api/sessions", "", {legacy}).body, "[]");

  Own();
  // An hour is far beyond the longest throttle wait of 300 seconds, so the two 401s below come
  // from the owner existing. The cookie that worked above stops working as well.
  Advance(3600);
  EXPECT_EQ(Do("POST", "/api/login", R"({"token":"legacy-ui-token"})").status, 401);
  EXPECT_EQ(Do("GET", "/api/sessions", "", {legacy}).status, 401);
}

TEST_F(AuthRoutesTest, ReauthIsCountedPerSession) {
  Own();
  const std::string a = Token(Login(kPassword));
  const std::string b = Token(Login(kPassword));
  for (int i = 0; i < 4; ++i) {
    auto w = Do("POST", "/api/reauth", Body("wrong"), {Cookie(a)});
    EXPECT_EQ(w.status, 401);
    EXPECT_EQ(w.body, R"({"detail":"wrong password"})");
  }
  // Three wrong passwords are free and the fourth starts a wait, so session a is held back even
  // with the correct one. Session b, from the same address, is not.
  EXPECT_EQ(Do("POST", "/api/reauth", Body(kPassword), {Cookie(a)}).status, 429);
  auto fine = Do("POST", "/api/reauth", Body(kPassword), {Cookie(b)});
  ASSERT_EQ(fine.status, 200);
  EXPECT_EQ(fine.body, R"({"ok":true,"reauth_until":1700000600.0})");
  // Sign-in from the same address is not slowed by them either.
  EXPECT_EQ(Login(kPassword).status, 200);
  EXPECT_EQ(Do("POST", "/api/reauth", "{}", {Cookie(b)}).status, 422);
}

TEST_F(AuthRoutesTest, PasswordChangeAndSessions) {
  Own();
  const std::string a = Token(Login(kPassword));
  const std::string b = Token(Login(kPassword));
  auto list = JSON(Do("GET", "/api/sessions", "", {Cookie(a)}));
  ASSERT_EQ(list.IfList()->size(), 2u);
  EXPECT_EQ(Keys((*list.IfList())[0]),
            (std::vector<std::string>{"id", "created", "last_seen", "ip", "user_agent", "current"}));
  int current = 0;
  // Both sessions are listed, but only the one that asks is marked as current.
  for (const auto& row : *list.IfList()) current += row["current"].Bool() ? 1 : 0;
  EXPECT_EQ(current, 1);

  // Nine characters are 18 bytes in UTF-8 and are refused, while ten pass below: the minimum
  // counts characters, not bytes.
  auto weak = Do("POST", "/api/password", R"({"new_password":"ééééééééé"})", {Cookie(a)});
  EXPECT_EQ(weak.status, 422);
  EXPECT_EQ(weak.body, R"({"detail":"password must be at least 10 characters"})");
  // No separate re-authentication is needed here, because the sign-in a moment ago counts as one.
  auto changed = Do("POST", "/api/password", R"({"new_password":"éééééééééé"})", {Cookie(a)});
  ASSERT_EQ(changed.status, 200) << changed.body;
  // The change ends every earlier session, the one that asked included, so the browser goes on
  // with the token from this answer.
  const std::string fresh = Token(changed);
  ASSERT_FALSE(fresh.empty());
  EXPECT_EQ(changed.All("Set-Cookie").back(), kExpireLegacy);
  EXPECT_EQ(Do("GET", "/api/sessions", "", {Cookie(a)}).status, 401);
  EXPECT_EQ(Do("GET", "/api/sessions", "", {Cookie(b)}).status, 401);
  EXPECT_EQ(Login(kPassword).status, 401);
  EXPECT_EQ(Login("éééééééééé").status, 200);

  auto abc = Do("DELETE", "/api/sessions/abc", "", {Cookie(fresh)});
  EXPECT_EQ(abc.status, 422);
  EXPECT_NE(abc.body.find(R"("loc":["path","session_id"],"msg":"Input should be a valid integer, unable to parse string as an integer","input":"abc")"),
            std::string::npos)
      << abc.body;
  EXPECT_EQ(Do("DELETE", "/api/sessions/999999", "", {Cookie(fresh)}).body, R"({"detail":"not found"})");
  EXPECT_EQ(Do("DELETE", "/api/sessions", "", {Cookie(fresh)}).body, R"({"ok":true})");
  // The sign-in with the new password above had opened a second session. Ending the sessions as a
  // group spares the one that asks, so one is left.
  EXPECT_EQ(JSON(Do("GET", "/api/sessions", "", {Cookie(fresh)})).IfList()->size(), 1u);
  const int64_t own = *(*JSON(Do("GET", "/api/sessions", "", {Cookie(fresh)})).IfList())[0]["id"].Int();
  // Named by its id, a session can end itself, and its cookie is refused from the next request on.
  EXPECT_EQ(Do("DELETE", "/api/sessions/" + std::to_string(own), "", {Cookie(fresh)}).status, 200);
  EXPECT_EQ(Do("GET", "/api/sessions", "", {Cookie(fresh)}).status, 401);

  // A change needs a recent re-authentication.
  const std::string late = Token(Login("éééééééééé"));
  // One second past the 600 for which a sign-in counts as recent. The session is still valid, so
  // the answer asks for the password again and not for a new sign-in.
  Advance(601);
  EXPECT_EQ(Do("POST", "/api/password", R"({"new_password":"another long one"})", {Cookie(late)}).body,
            R"({"detail":"reauth_required"})");
}

TEST_F(AuthRoutesTest, SafeModeKeepsSignInOpen) {
  Own();
  config::Config cfg = cfg_;
  cfg.SafeMode = true;
  Serve(cfg, true);
  auto in = Login(kPassword);
  ASSERT_EQ(in.status, 200);
  const std::string token = Token(in);
  // Re-authentication stays open in safe mode along with sign-in, although both are POST requests.
  EXPECT_EQ(Do("POST", "/api/reauth", Body(kPassword), {Cookie(token)}).status, 200);
  // These are refused for the mode before anything else: "{}" is no valid password change, yet the
  // answer is the same 503 for all four.
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/api/password"}, {"DELETE", "/api/sessions"}, {"POST", "/api/chat"}, {"POST", "/api/setup/progress"}}) {
    auto a = Do(method, path, "{}", {Cookie(token)});
    EXPECT_EQ(a.status, 503) << path;
    EXPECT_EQ(a.body, R"({"detail":"safe mode: the API is read-only"})");
  }
  // Reading still works, and so does signing out.
  EXPECT_EQ(Do("GET", "/api/sessions", "", {Cookie(token)}).status, 200);
  EXPECT_EQ(Do("POST", "/api/logout", "", {Cookie(token)}).status, 200);
}

}  // namespace
}  // namespace orim::api::testing
