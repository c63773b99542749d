// Case tables leave trailing fields at their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "fakes/waitfor.h"
#include "kelmoauth/manager_fixture.h"

namespace orim::kelmoauth {
namespace {

using testing::ManagerTest;
using fakes::KelmoAnswer;

// A system timer belongs to its owner's task group: the group's end wakes it
// and it does not fire.
TEST(SystemTimer, AGroupThatEndsEndsItsTimersUnfired) {
  // The wait group outlives the task group and tells when the timer's work is really over. With a
  // one-hour timer, Wait returns soon only if the end of the group wakes it; otherwise the test
  // would sit here for the hour.
  base::WaitGroup wg;
  std::atomic<bool> fired{false};
  std::unique_ptr<Timer> t;
  {
    base::TaskGroup group;
    t = SystemAfter(std::chrono::hours(1), [&] { fired = true; }, group, &wg);
  }
  wg.Wait();
  EXPECT_FALSE(fired.load());
}

// Walks one sign-in through Start, Paste and Confirm, then checks what is left behind in the
// store, the status, the token cache and the log. The order matters: the store must still be empty
// after Paste and filled after Confirm.
TEST_F(ManagerTest, PasteSignInEndToEnd) {
  // The full number goes in here, and each later expectation holds the masked form, in the
  // answers, the status and the log line alike.
  fake_.SetMe(R"({"user":{"display":"+98 912 345 6789"}})");
  auto s = m_->Start(ctx_, false);
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_EQ(s->Mode, "paste");
  EXPECT_EQ(s->ExpiresIn, 600);
  // Start has just sent the authorization request, so the newest entry in the fake's log is that
  // one.
  auto par = fake_.Log().back();
  EXPECT_EQ(par.Value("redirect_uri"), fake_.URL() + "/oauth/code");
  EXPECT_EQ(par.Value("code_challenge_method"), "S256");
  EXPECT_EQ(par.Value("device_name"), DeviceName());
  EXPECT_EQ(par.Value("platform"), PlatformName());
  EXPECT_EQ(Flow(), R"({"state":"pending","mode":"paste","authorize_url":")" + s->AuthorizeURL +
                        R"(","expires_at":1700000600})");

  // A paste that can't be read does not use up the flow: the valid paste below still succeeds.
  EXPECT_TRUE(Is(m_->Paste(ctx_, "nonsense").error(), kErrBadAnswer));
  const std::string text = fake_.PasteText(fake_.Approve(s->AuthorizeURL));
  auto p = m_->Paste(ctx_, text);
  ASSERT_TRUE(p) << p.error().What();
  // The device name depends on the machine, so it goes through the JSON writer to get the same
  // quoting and escapes as in the manager's answer.
  const std::string dev = json::Marshal(json::Value(DeviceName())).value();
  EXPECT_EQ(json::Marshal(*p).value(),
            R"({"state":"confirm","mode":"paste","account":{"display":"+98 91* *** 6789","plan":"pro","device_name":)" +
                dev + R"(,"connected_at":1700000000},"confirm_by":1700000600})");
  // The same answer again finds no pending sign-in.
  EXPECT_TRUE(Is(m_->Paste(ctx_, text).error(), kErrNoPendingSignin));
  EXPECT_EQ(StoredRefresh(), "");  // nothing is kept before the owner confirms

  auto c = m_->Confirm(ctx_, true);
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(json::Marshal(*c).value(),
            R"({"state":"done","account":{"display":"+98 91* *** 6789","plan":"pro","device_name":)" + dev +
                R"(,"connected_at":1700000000}})");
  // The first Confirm consumed the waiting tokens, so a repeat has nothing to act on, though the
  // flow still reports "done".
  EXPECT_TRUE(Is(m_->Confirm(ctx_, true).error(), kErrNothingToConfirm));
  EXPECT_EQ(Flow(), R"({"state":"done","mode":"paste"})");

  const std::string rt = fake_.IssuedRefresh().back();
  EXPECT_EQ(StoredRefresh(), rt);
  EXPECT_EQ(StatusText(), R"({"account":{"display":"+98 91* *** 6789","plan":"pro","device_name":)" + dev +
                              R"(,"connected_at":1700000000},"checked_at":1700000000,"method":"signin","state":"ok",)"
                              R"("stale":false,"issuer":")" + fake_.URL() + R"(","dashboard_url":")" + fake_.URL() +
                              R"(/keys/agent"})");
  // The access token of the sign-in seeds the cache: no refresh needed.
  fake_.ClearLog();
  auto api = m_->APIToken(ctx_);
  ASSERT_TRUE(api);
  EXPECT_EQ(fake_.Log().size(), 0u);
  EXPECT_TRUE(Logs().find("kelmo sign-in: signed in as +98 91* *** 6789") != std::string::npos) << Logs();

  // The raw refresh token is in no database file and no log line.
  for (const auto& e : std::filesystem::directory_iterator(dir_.path())) {
    std::ifstream f(e.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    EXPECT_EQ(ss.str().find(rt), std::string::npos) << e.path();
  }
  EXPECT_EQ(Logs().find(rt), std::string::npos);
}

// The same sign-in with a local listener in place of the paste. Wrong requests come first on
// purpose, to show that the listener survives them and still takes the right one.
TEST_F(ManagerTest, LoopbackSignInEndToEnd) {
  auto s = m_->Start(ctx_, true);
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_EQ(s->Mode, "loopback");
  const std::string redirect = fake_.Log().back().Value("redirect_uri");
  const std::string prefix = "http://127.0.0.1:";
  // Searching backwards from position 0 can match only at the start, so this is a test for the
  // prefix.
  ASSERT_EQ(redirect.rfind(prefix, 0), 0u);
  // stoi stops at the first character that is no digit, here the slash before "callback".
  // Rebuilding the whole address two lines down shows that nothing else hides in it.
  const int port = std::stoi(redirect.substr(prefix.size()));
  EXPECT_GT(port, 0);
  EXPECT_EQ(redirect, prefix + std::to_string(port) + "/callback");

  auto browser = outbound::New({});
  // Gives the status, then the body and headers. A failed request is reported here and yields
  // status 0 with an empty body, so the checks after it fail without a crash.
  auto get = [&](const std::string& url) {
    auto r = browser.Do(ctx_, outbound::Request{.URL = url});
    EXPECT_TRUE(r) << r.error().What();
    std::string body = r ? *browser.ReadAll(*r) : "";
    return std::pair{r ? r->StatusCode : 0, std::pair{body, r ? r->Header : outbound::Header{}}};
  };
  const std::string loc = fake_.Approve(s->AuthorizeURL);
  ASSERT_EQ(loc.rfind(redirect + "?", 0), 0u) << loc;

  // Another sign-in's state: 400 with that text, and the listener stays.
  std::string other = loc;
  // The offset 6 is the length of "state=", so st points at the first character of the value.
  // Swapping A for B, or anything else for A, always yields a different state of the same length.
  const size_t st = other.find("state=") + 6;
  other[st] = other[st] == 'A' ? 'B' : 'A';
  auto [bad_status, bad] = get(other);
  EXPECT_EQ(bad_status, 400);
  EXPECT_EQ(bad.first,
            "<!doctype html><html lang=fa dir=rtl><meta charset=utf-8><title>اوریم AI</title><p>اوریم AI نتوانست از این "
            "ورود استفاده کند: this code belongs to another sign-in: start again and paste the newest code</p>");
  auto [nf, nf_body] = get(prefix + std::to_string(port) + "/other");
  EXPECT_EQ(nf, 404);

  auto [ok_status, ok] = get(loc);
  EXPECT_EQ(ok_status, 200);
  EXPECT_EQ(ok.first,
            "<!doctype html><html lang=fa dir=rtl><meta charset=utf-8><title>اوریم AI</title><p>اوریم AI ورودت را "
            "گرفت. برای تمام کردن به برنامه برگرد.</p>");
  EXPECT_EQ(outbound::HeaderGet(ok.second, "Cache-Control"), "no-store");
  EXPECT_EQ(outbound::HeaderGet(ok.second, "Content-Security-Policy"), "default-src 'none'; frame-ancestors 'none'");
  EXPECT_EQ(outbound::HeaderGet(ok.second, "Referrer-Policy"), "no-referrer");
  EXPECT_EQ(outbound::HeaderGet(ok.second, "Content-Type"), "text/html; charset=utf-8");
  // Read without any wait: the listener sends its page only after the code has been redeemed and
  // the flow has moved on.
  EXPECT_EQ(m_->FlowStatus().Val("state").Str(), "confirm");
  ASSERT_TRUE(m_->Confirm(ctx_, true));
  EXPECT_EQ(StoredRefresh(), fake_.IssuedRefresh().back());
}

// Two answers that end a flow without a sign-in. Both leave an end state behind, and a new Start
// may follow the first at once.
TEST_F(ManagerTest, LoopbackIssuerMismatchAndDenial) {
  auto s = m_->Start(ctx_, true);
  ASSERT_TRUE(s);
  const std::string loc = fake_.Approve(s->AuthorizeURL, /*deny=*/true);
  auto browser = outbound::New({});
  auto r = browser.Do(ctx_, outbound::Request{.URL = loc});
  ASSERT_TRUE(r) << r.error().What();
  // A denial is a proper answer from the service, so the browser gets a normal page. The flow ends
  // as denied, and no code is sent to the token endpoint.
  EXPECT_EQ(r->StatusCode, 200);
  EXPECT_EQ(Flow(), R"({"state":"denied","mode":"loopback"})");
  EXPECT_EQ(fake_.Count("POST /oauth/token"), 0);

  auto s2 = m_->Start(ctx_, true);
  ASSERT_TRUE(s2);
  std::string loc2 = fake_.Approve(s2->AuthorizeURL);
  const size_t iss = loc2.find("&iss=");
  // Only the issuer is replaced and the part before it stays as the service sent it. Unlike a
  // foreign state, which leaves the flow waiting, a foreign issuer ends the flow in an error.
  loc2 = loc2.substr(0, iss) + "&iss=https%3A%2F%2Fevil.example";
  auto r2 = browser.Do(ctx_, outbound::Request{.URL = loc2});
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->StatusCode, 400);
  EXPECT_EQ(Flow(), R"({"state":"error","mode":"loopback","error":"the sign-in answer came from another issuer than Orim; start again"})");
}

TEST_F(ManagerTest, PasteRacingCallbackRedeemsOnce) {
  // The delay holds the token answer back for 300 ms, which opens a window in which the paste
  // meets a redemption under way.
  fake_.Script("POST /oauth/token", {.delay = std::chrono::milliseconds(300), .passthrough = true});
  auto s = m_->Start(ctx_, true);
  ASSERT_TRUE(s);
  const std::string loc = fake_.Approve(s->AuthorizeURL);
  std::thread browser([&] {
    auto c = outbound::New({});
    auto r = c.Do(ctx_, outbound::Request{.URL = loc});
    EXPECT_TRUE(r && r->StatusCode == 200);
  });
  // Once the token request has arrived, the callback has already claimed the flow. Pasting earlier
  // could win the race and turn the expected results around.
  ASSERT_TRUE(fake_.WaitFor("POST /oauth/token", 1));
  auto p = m_->Paste(ctx_, loc);
  ASSERT_FALSE(p);
  // The flow stops being pending when a redemption begins, not when it ends; otherwise the same
  // code would be sent twice.
  EXPECT_TRUE(Is(p.error(), kErrNoPendingSignin));
  // Joining first makes sure that the callback has been answered before the requests are counted
  // and the state is read.
  browser.join();
  EXPECT_EQ(fake_.Count("POST /oauth/token"), 1);
  EXPECT_EQ(m_->FlowStatus().Val("state").Str(), "confirm");
}

// Tokens obtained but never confirmed must not stay valid at the service. Each case notes the
// newest refresh token right after Redeem, before another sign-in adds its own to the list.
TEST_F(ManagerTest, AbandonedTokensAreRevoked) {
  // Replaced.
  Redeem();
  std::string rt = fake_.IssuedRefresh().back();
  ASSERT_TRUE(m_->Start(ctx_, false));
  // Start does not wait for the old token's revocation, and neither does Cancel below, so Drain
  // has to come before the check.
  m_->Drain();
  EXPECT_TRUE(Revoked(rt));
  // Refused.
  m_->Cancel();
  Redeem();
  rt = fake_.IssuedRefresh().back();
  auto r = m_->Confirm(ctx_, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(json::Marshal(*r).value(), R"({"state":"idle"})");
  // No Drain here: a refusal revokes the token before Confirm returns.
  EXPECT_TRUE(Revoked(rt));
  EXPECT_EQ(Flow(), R"({"state":"idle"})");
  // Cancelled.
  Redeem();
  rt = fake_.IssuedRefresh().back();
  m_->Cancel();
  m_->Drain();
  EXPECT_TRUE(Revoked(rt));
  // Expired 600 s after the redemption.
  Redeem();
  rt = fake_.IssuedRefresh().back();
  // The count of 1 also shows that the flows replaced, refused and cancelled above stopped their
  // timers, since those had the same duration. Fire runs the callback on this thread, so the
  // results can be checked straight away.
  EXPECT_EQ(timers_.Fire(kFlowLifetime), 1);
  EXPECT_EQ(Flow(), R"({"state":"expired","mode":"paste"})");
  EXPECT_TRUE(Revoked(rt));
  EXPECT_EQ(StoredRefresh(), "");
  // A failed Me revokes the new token too.
  fake_.Script("GET /v1/me", {.status = 500, .headers = {{"X-Kelmo-Request-Id", "x"}}, .body = "{}"});
  auto s = m_->Start(ctx_, false);
  ASSERT_TRUE(s);
  auto p = m_->Paste(ctx_, fake_.PasteText(fake_.Approve(s->AuthorizeURL)));
  ASSERT_TRUE(p);
  // The paste itself succeeds as a call and reports the failure as the state of the flow. The
  // tokens were already issued by then, so they have to be revoked.
  EXPECT_EQ(p->Val("state").Str(), "error");
  m_->Drain();
  EXPECT_TRUE(Revoked(fake_.IssuedRefresh().back()));
}

// A new flow replaces the old one only once it has been set up in full. The second Start is
// refused by the service and the third can't open its listener.
TEST_F(ManagerTest, StartFailureKeepsTheCurrentFlow) {
  auto s = m_->Start(ctx_, false);
  ASSERT_TRUE(s);
  fake_.Script("POST /oauth/par", {.status = 400, .body = R"({"error":"invalid_client"})"});
  auto s2 = m_->Start(ctx_, true);
  ASSERT_FALSE(s2);
  EXPECT_EQ(s2.error().What(), "kelmo: invalid_client (400)");
  // The address is still that of the first Start, so a sign-in page the owner has already opened
  // stays usable.
  EXPECT_EQ(m_->FlowStatus().Val("authorize_url").Str(), s->AuthorizeURL);
  m_->Listen = [](std::string_view, std::string_view) -> Result<std::shared_ptr<CallbackListener>> {
    return Errorf("address in use");
  };
  auto s3 = m_->Start(ctx_, true);
  ASSERT_FALSE(s3);
  EXPECT_EQ(s3.error().What(), "kelmo sign-in: cannot open the local callback: address in use");
}

TEST_F(ManagerTest, ConfirmWriteFailureKeepsTokens) {
  Redeem();
  FailSecretWrites(true);
  // The write fails after the tokens were issued. The flow stays at "confirm" and keeps them, so
  // the owner can confirm again without a new sign-in.
  ASSERT_FALSE(m_->Confirm(ctx_, true));
  EXPECT_EQ(m_->FlowStatus().Val("state").Str(), "confirm");
  FailSecretWrites(false);
  ASSERT_TRUE(m_->Confirm(ctx_, true));
  EXPECT_EQ(StoredRefresh(), fake_.IssuedRefresh().back());
}

TEST_F(ManagerTest, TokensCachedByScopeAndLifetime) {
  SignIn();
  // Empties the cache for this resource, for both scopes, so the two calls below have to refresh.
  // Without it the token from the sign-in would serve the API call.
  m_->Forget(fake_.URL());
  fake_.ClearLog();
  auto llm = m_->LLMToken(ctx_);
  auto api = m_->APIToken(ctx_);
  ASSERT_TRUE(llm && api);
  EXPECT_NE(*llm, *api);
  auto log = fake_.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].Value("scope"), "llm");
  // The API token is asked for with no scope at all, so the parameter must be absent and not
  // merely empty.
  EXPECT_TRUE(log[1].Values("scope").empty());
  EXPECT_EQ(log[0].Value("resource"), fake_.URL());
  // Rotation: the stored token is the newest.
  EXPECT_EQ(StoredRefresh(), fake_.IssuedRefresh().back());
  // 61 s left: served; 59 s left: refreshed.
  clock_.AdvanceSeconds(3600 - 61);
  EXPECT_EQ(*m_->LLMToken(ctx_), *llm);
  clock_.AdvanceSeconds(2);
  auto again = m_->LLMToken(ctx_);
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *llm);
  // Three requests in all: the LLM token, the API token, and the LLM token once it was due.
  EXPECT_EQ(fake_.Count("POST /oauth/token"), 3);
  // The MCP server is a resource of its own, so its token is not shared with the other two.
  auto mcp = m_->MCPToken(ctx_);
  ASSERT_TRUE(mcp);
  EXPECT_EQ(fake_.Log().back().Value("resource"), fake_.URL() + "/mcp");
}

// The stamp of the LLM token stays put exactly while LLMToken would answer
// the same without asking anything new.
TEST_F(ManagerTest, LLMTokenStampFollowsTheTokenCache) {
  const std::optional<uint64_t> out = m_->LLMTokenStamp();
  ASSERT_TRUE(out);  // nothing held: a call would miss and move it on
  SignIn();
  const std::optional<uint64_t> signed_in = m_->LLMTokenStamp();
  ASSERT_TRUE(signed_in);
  // Signing in must move the stamp, or a reader that remembered the signed-out answer would keep
  // it.
  EXPECT_NE(signed_in, out);

  ASSERT_TRUE(m_->LLMToken(ctx_));  // a refresh
  const std::optional<uint64_t> held = m_->LLMTokenStamp();
  ASSERT_TRUE(held);
  // Signing in caches no LLM token, so the first call refreshes and moves the stamp. A cached
  // answer and a call for the API token leave it alone.
  EXPECT_NE(held, signed_in);
  ASSERT_TRUE(m_->LLMToken(ctx_));  // served from the cache
  ASSERT_TRUE(m_->APIToken(ctx_));
  EXPECT_EQ(m_->LLMTokenStamp(), held);

  // Due for a refresh (59 s left): none, until a refresh moves it on.
  clock_.AdvanceSeconds(3600 - 61);
  EXPECT_EQ(m_->LLMTokenStamp(), held);
  clock_.AdvanceSeconds(2);
  // An empty stamp tells the caller that it can't rely on an earlier answer, because the next call
  // will refresh.
  EXPECT_EQ(m_->LLMTokenStamp(), std::nullopt);
  ASSERT_TRUE(m_->LLMToken(ctx_));
  const std::optional<uint64_t> refreshed = m_->LLMTokenStamp();
  ASSERT_TRUE(refreshed);
  EXPECT_NE(refreshed, held);

  // While a refresh is under way: none (it never waits for the refresh).
  m_->Forget(fake_.URL());
  const std::optional<uint64_t> forgotten = m_->LLMTokenStamp();
  EXPECT_NE(forgotten, refreshed);
  // Starts with a value, so that finding it empty below proves that the hook ran and got no stamp.
  std::optional<uint64_t> during{0};
  // The hook runs while the token request is being held. If reading the stamp waited for the
  // refresh, the two would wait for each other.
  fake_.Script("POST /oauth/token", {.passthrough = true, .hold = [&] { during = m_->LLMTokenStamp(); }});
  ASSERT_TRUE(m_->LLMToken(ctx_));
  EXPECT_EQ(during, std::nullopt);

  // A refresh that fails moves it on too: the next read asks again.
  m_->Forget(fake_.URL());
  const std::optional<uint64_t> before_failure = m_->LLMTokenStamp();
  // One scripted failure is used up by one request, so the LLMToken call further down succeeds
  // again.
  fake_.Script("POST /oauth/token", {.status = 502, .body = "<html>gateway</html>"});
  ASSERT_FALSE(m_->LLMToken(ctx_));
  EXPECT_NE(m_->LLMTokenStamp(), before_failure);

  ASSERT_TRUE(m_->LLMToken(ctx_));
  const std::optional<uint64_t> before_signout = m_->LLMTokenStamp();
  ASSERT_TRUE(m_->SignOut(ctx_));
  // Signing out moves the stamp too, or the token of the old sign-in would still look current.
  EXPECT_NE(m_->LLMTokenStamp(), before_signout);
}

TEST_F(ManagerTest, SixteenThreadsMakeOneRefresh) {
  SignIn();
  m_->Forget(fake_.URL());
  fake_.ClearLog();
  std::vector<std::thread> ts;
  // Sized before the threads start, so each writes to its own element and the vector never moves.
  // The index is captured by value because the loop changes it.
  std::vector<std::string> got(16);
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([&, i] { got[i] = m_->LLMToken(ctx_).value_or("error"); });
  }
  for (auto& t : ts) t.join();
  // The first caller refreshes and the others share its result. Each refresh rotates the refresh
  // token, so parallel ones would compete with the same old token.
  EXPECT_EQ(fake_.Count("POST /oauth/token"), 1);
  for (auto& g : got) EXPECT_EQ(g, got[0]);
}

TEST_F(ManagerTest, RefusedRefreshInvalidatesTheSignin) {
  std::atomic<int> changes{0};
  m_->OnChange = [&] { ++changes; };
  SignIn();
  m_->Forget(fake_.URL());
  // invalid_grant means that the sign-in itself is refused. This is the answer that marks it
  // invalid, unlike the gateway error in NetworkFailureLeavesEverything.
  fake_.Script("POST /oauth/token", {.status = 400, .body = R"({"error":"invalid_grant"})"});
  auto t = m_->LLMToken(ctx_);
  ASSERT_FALSE(t);
  EXPECT_TRUE(Is(t.error(), kErrSigninRejected));
  EXPECT_EQ(t.error().What(), "Orim no longer accepts this agent's sign-in: sign in again");
  // From here on the refusal is remembered: the six calls below fail without one request.
  fake_.ClearLog();
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(Is(m_->APIToken(ctx_).error(), kErrSigninRejected));
    EXPECT_TRUE(Is(m_->LLMToken(ctx_).error(), kErrSigninRejected));
  }
  EXPECT_EQ(fake_.Log().size(), 0u);
  // The account stays on record, marked invalid, so the status can ask for a new sign-in by name.
  // HasSignin is false all the same, because no usable token is left.
  auto acc = m_->SignedIn(ctx_);
  ASSERT_TRUE(acc && *acc);
  EXPECT_TRUE((*acc)->Invalid);
  EXPECT_FALSE(m_->HasSignin(ctx_));
  auto s = m_->Status(ctx_);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Val("state").Str(), "signin");
  EXPECT_EQ(m_->BlockReason(ctx_), "Orim no longer accepts this agent's sign-in: sign in with Orim again in Settings.");
  EXPECT_TRUE(Logs().find("kelmo sign-in: Orim refused the refresh token: sign in again") != std::string::npos);
  // The refused sign-in signs out without a request.
  auto out = m_->SignOut(ctx_);
  ASSERT_TRUE(out);
  // True although nothing was sent: a token that the service has refused needs no revocation. With
  // the record gone, a second call finds nobody signed in.
  EXPECT_TRUE(*out);
  EXPECT_EQ(fake_.Log().size(), 0u);
  EXPECT_TRUE(Is(m_->SignOut(ctx_).error(), kErrNotSignedIn));
}

TEST_F(ManagerTest, NetworkFailureLeavesEverything) {
  SignIn();
  m_->Forget(fake_.URL());
  const std::string rt = StoredRefresh();
  // A gateway's HTML page says nothing about the sign-in, so it counts as unreachable. The stored
  // token must survive it, and the next call simply tries again.
  fake_.Script("POST /oauth/token", {.status = 502, .body = "<html>gateway</html>"});
  auto t = m_->LLMToken(ctx_);
  ASSERT_FALSE(t);
  EXPECT_TRUE(Is(t.error(), kErrUnreachable));
  EXPECT_EQ(StoredRefresh(), rt);
  EXPECT_TRUE(m_->LLMToken(ctx_));
}

// The service has rotated the token but the store can't take the new one. The manager hands out
// the access token anyway and carries the newest refresh token in memory until a write succeeds.
TEST_F(ManagerTest, FailedRotationWriteIsPresentedNext) {
  SignIn();
  m_->Forget(fake_.URL());
  FailSecretWrites(true);
  auto a = m_->APIToken(ctx_);
  ASSERT_TRUE(a) << a.error().What();
  const std::string pending = fake_.IssuedRefresh().back();
  // The store still holds the token from before the rotation, so whatever refreshes next must not
  // take it from there.
  EXPECT_NE(StoredRefresh(), pending);
  EXPECT_TRUE(Logs().find("storing the rotated refresh token failed (kept in memory") != std::string::npos);
  // A cached token is still served without a request.
  fake_.ClearLog();
  EXPECT_EQ(*m_->APIToken(ctx_), *a);
  EXPECT_EQ(fake_.Log().size(), 0u);
  // The next refresh, for any resource, presents the pending token.
  FailSecretWrites(false);
  // Asks for another scope than the call that left the token pending, which shows that the pending
  // token belongs to the sign-in and not to one cache entry.
  ASSERT_TRUE(m_->LLMToken(ctx_));
  auto log = fake_.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Value("refresh_token"), pending);
  EXPECT_EQ(StoredRefresh(), fake_.IssuedRefresh().back());
  EXPECT_TRUE(Logs().find("stored the rotated refresh token") != std::string::npos);
}

TEST_F(ManagerTest, SignOutCases) {
  EXPECT_TRUE(Is(m_->SignOut(ctx_).error(), kErrNotSignedIn));
  SignIn();
  const std::string rt = StoredRefresh();
  auto r = m_->SignOut(ctx_);
  ASSERT_TRUE(r);
  EXPECT_TRUE(*r);
  EXPECT_TRUE(Revoked(rt));
  EXPECT_EQ(Flow(), R"({"state":"idle"})");
  EXPECT_TRUE(Is(m_->APIToken(ctx_).error(), kErrNotSignedIn));
  auto acc = m_->SignedIn(ctx_);
  ASSERT_TRUE(acc);
  // Two levels: the read succeeded, and the account inside it is empty.
  EXPECT_FALSE(*acc);

  // Unreachable service: cleared here anyway, and reported.
  SignIn();
  fake_.Script("POST /oauth/revoke", {.status = 503, .body = ""});
  // Opens a new flow while still signed in, to check at the end that signing out leaves it
  // pending.
  ASSERT_TRUE(m_->Start(ctx_, false));
  auto r2 = m_->SignOut(ctx_);
  ASSERT_TRUE(r2);
  // The call succeeds and its value is false: the service was not told, but the sign-in is gone
  // from this machine. True means that nothing is left to revoke there.
  EXPECT_FALSE(*r2);
  EXPECT_EQ(StoredRefresh(), "");
  // A pending flow is untouched by sign-out.
  EXPECT_EQ(m_->FlowStatus().Val("state").Str(), "pending");
}

TEST_F(ManagerTest, StatusWithoutAccount) {
  EXPECT_EQ(StatusText(), R"({"account":null,"checked_at":null,"method":"none","state":"unknown","stale":false,)"
                          R"("issuer":")" + fake_.URL() + R"(","dashboard_url":")" + fake_.URL() + R"(/keys/agent"})");
  // With no account there is nothing to check. That counts as success, gives no reason to block
  // and sends no request.
  EXPECT_TRUE(m_->Check(ctx_));
  EXPECT_EQ(m_->BlockReason(ctx_), "");
  EXPECT_EQ(fake_.Log().size(), 0u);
}

TEST_F(ManagerTest, StoredAccountForms) {
  auto put = [&](const char* account, const char* token) {
    // Without a token a JSON null is written, so the case is an account record with no refresh
    // token beside it.
    json::Obj changes{{"kelmo.account", *json::ParseJSON(account)}, {"kelmo.refresh_token", token ? json::Value(token) : json::Value()}};
    ASSERT_TRUE(reg_->Update(ctx_, changes));
  };
  put(R"({"display":"x","connected_at":5})", nullptr);
  // An account without a refresh token counts as signed out, unless it is marked invalid as in the
  // next case.
  EXPECT_FALSE(*m_->SignedIn(ctx_));
  put(R"({"display":"","invalid":true,"connected_at":"12.7"})", nullptr);
  auto a = *m_->SignedIn(ctx_);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->Invalid);
  EXPECT_EQ(a->Display, "Orim account");
  // The time is also accepted as a string, and its fraction is cut off: "12.7" becomes 12.
  EXPECT_EQ(UnixSeconds(a->ConnectedAt), 12);
  EXPECT_EQ(m_->Status(ctx_)->Val("state").Str(), "signin");
  EXPECT_EQ(fake_.Log().size(), 0u);
  // A sign-in that needs renewing is returned as a limit inside a successful result, not as an
  // error.
  auto l = m_->ProbeLimit(ctx_);
  ASSERT_TRUE(l);
  ASSERT_TRUE(*l);
  EXPECT_EQ((*l)->Kind, "signin");
}

TEST_F(ManagerTest, CheckLoopRecordsAndReports) {
  std::mutex mu;
  std::condition_variable cv;
  int changes = 0;
  m_->OnChange = [&] {
    std::lock_guard l(mu);
    ++changes;
    cv.notify_all();
  };
  SignIn();
  // A fresh process: the record is empty, so Status reports unknown.
  auto m2 = std::make_unique<Manager>(reg_.get(), &clock_);
  m2->Getenv = fake_.Env();
  m2->After = timers_.Func();
  m2->Logf = m_->Logf;
  m2->OnChange = m_->OnChange;
  // The first manager ends before the counter is reset, so whatever the hook counts from here on
  // comes from m2.
  m_.reset();
  changes = 0;
  EXPECT_EQ(m2->Status(ctx_)->Val("state").Str(), "unknown");
  EXPECT_EQ(m2->BlockReason(ctx_), "");
  auto [rctx, stop] = ctx_.WithCancel();
  // A lambda can't capture a structured binding directly in C++17, hence the copy by name.
  std::thread loop([&, rctx = rctx] { m2->Run(rctx); });
  {
    std::unique_lock l(mu);
    // Going from unknown to ok is the one change reported so far.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return changes == 1; }));
  }
  EXPECT_TRUE(Logs().find("kelmo sign-in: account state unknown -> ok") != std::string::npos) << Logs();
  EXPECT_EQ(m2->Status(ctx_)->Val("state").Str(), "ok");
  // The 4 h timer: a failing check keeps "ok", stale, with its time.
  ASSERT_TRUE(timers_.WaitArmed(kCheckEvery));
  clock_.AdvanceSeconds(4 * 3600);
  fake_.Always("GET /v1/me", {.status = 503, .body = "down"});
  const int before = fake_.Count("GET /v1/me");
  EXPECT_EQ(timers_.Fire(kCheckEvery), 1);
  ASSERT_TRUE(fake_.WaitFor("GET /v1/me", before + 1));
  // Fire has marked the old timer as stopped, so this waits for the next one. By then the failed
  // check is on record and the status can be read.
  ASSERT_TRUE(timers_.WaitArmed(kCheckEvery));
  auto st = m2->Status(ctx_);
  EXPECT_EQ(st->Val("state").Str(), "ok");
  EXPECT_TRUE(st->Val("stale").Bool());
  // The time is that of the failed check, 14400 s after the start, while the state is still the
  // last one known.
  EXPECT_EQ(st->Val("checked_at").Int(), clock_.UnixSecs());
  // unauthorized twice: signin, while the stored sign-in stays.
  fake_.Always("GET /v1/me", {.status = 401, .body = R"({"error":"nope"})"});
  // Kick asks for a check at once, without the timer.
  m2->Kick();
  {
    std::unique_lock l(mu);
    // The count reaches 2 and not 3, because the failed check left the state at ok and reported
    // nothing.
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return changes == 2; }));
  }
  EXPECT_EQ(m2->Status(ctx_)->Val("state").Str(), "signin");
  // A 401 from this endpoint changes the reported state only. It takes a refused refresh to
  // invalidate the stored sign-in.
  EXPECT_TRUE(m2->HasSignin(ctx_));
  // Run returns once its context is cancelled, so stop has to come before join, and join before m2
  // is destroyed.
  stop();
  loop.join();
}

// The hook must run with none of the manager's locks held. If one were held, a hook that waits for
// the application's own lock would block the calls below as well.
TEST_F(ManagerTest, OnChangeWithItsOwnLockDeadlocksNoCaller) {
  SignIn();
  std::mutex hook_mu;
  std::atomic<bool> entered{false};
  m_->OnChange = [&] {
    entered = true;
    std::lock_guard l(hook_mu);
  };
  std::unique_lock held(hook_mu);
  // SignOut runs the hook on its way and stays inside it, so it needs a thread of its own.
  std::thread out([&] { EXPECT_TRUE(m_->SignOut(ctx_)); });
  // Only once the hook has been entered do the calls below prove anything.
  ASSERT_TRUE(fakes::WaitFor([&] { return entered.load(); }, std::chrono::seconds(20), "the change hook"));
  // The hook is blocked on its own lock; every entry of the manager still
  // answers.
  EXPECT_TRUE(Is(m_->LLMToken(ctx_).error(), kErrNotSignedIn));
  EXPECT_TRUE(m_->Status(ctx_));
  EXPECT_EQ(m_->FlowStatus().Val("state").Str(), "idle");
  m_->Cancel();
  // Must come before join, since SignOut can't return while the hook waits for this lock.
  held.unlock();
  out.join();
}

TEST_F(ManagerTest, ProbeLimitAndWithToken) {
  SignIn();
  // Used equals the limit, 5 of 5, which already counts as full. The daily figures of the service
  // appear as the five_hour kind, with the reset turned into seconds.
  fake_.SetUsage(R"({"billing":"plan","user_daily_used":5,"user_daily_limit":5,"daily_reset_at":"2030-01-01T00:00:00Z"})");
  auto l = m_->ProbeLimit(ctx_);
  ASSERT_TRUE(l) << l.error().What();
  ASSERT_TRUE(*l);
  EXPECT_EQ((*l)->Kind, "five_hour");
  EXPECT_EQ(UnixSeconds((*l)->ResetsAt), 1893456000);
  fake_.SetUsage(R"({"billing":"credits","balance_credits":3})");
  auto none = m_->ProbeLimit(ctx_);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  int runs = 0;
  const int tokens_before = fake_.Count("POST /oauth/token");
  // The callback refuses each token it gets. WithToken forgets the first one, fetches another and
  // runs the callback once more, then returns the second refusal instead of looping.
  auto r = m_->WithToken(ctx_, fake_.URL(), [&](const std::string&) -> Result<void> {
    ++runs;
    return MakeServiceError(ServiceError{401, "unauthorized", "", false});
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(runs, 2);
  EXPECT_EQ(fake_.Count("POST /oauth/token"), tokens_before + 1);  // one Forget, one refresh
}

TEST_F(ManagerTest, BalanceThroughMCP) {
  SignIn();
  auto c = m_->Client(ctx_);
  ASSERT_TRUE(c);
  // The balance is read from the MCP server, so it takes a token for that resource.
  auto tok = m_->MCPToken(ctx_);
  ASSERT_TRUE(tok);
  fake_.SetBalance("0");
  auto b = c->Balance(ctx_, *tok);
  ASSERT_TRUE(b) << b.error().What();
  EXPECT_EQ(*b, 0);
  // Each scripted answer serves one call. The four cover a tool that reports an error, a result
  // without a balance, a negative balance, and a protocol error whose message is trimmed before it
  // is shown.
  fake_.Script("POST /mcp", {.body = R"({"result":{"isError":true}})"});
  EXPECT_EQ(c->Balance(ctx_, *tok).error().What(), "kelmo get_balance: refused");
  fake_.Script("POST /mcp", {.body = R"({"result":{"isError":false,"structuredContent":{}}})"});
  EXPECT_EQ(c->Balance(ctx_, *tok).error().What(), "kelmo get_balance: no balance in the answer");
  fake_.Script("POST /mcp", {.body = R"({"result":{"structuredContent":{"balance":-1}}})"});
  EXPECT_EQ(c->Balance(ctx_, *tok).error().What(), "kelmo get_balance: bad balance");
  fake_.Script("POST /mcp", {.body = R"({"error":{"code":1,"message":"  nope  "}})"});
  EXPECT_EQ(c->Balance(ctx_, *tok).error().What(), "kelmo get_balance: nope");
}

}  // namespace
}  // namespace orim::kelmoauth
