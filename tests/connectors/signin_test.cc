/*
 * Drives one connector's OAuth sign-in end to end against a fake authorization server, with a
 * clock that the tests move by hand. A sign-in runs Start, the fake's Authorize, ParseRedirect and
 * Complete; after that AccessToken hands out the stored token and refreshes it when due. Outcomes
 * are read from the returned text, the store's rows, the calls noted by the hooks and the requests
 * the fake received. Scripted, held or hooked answers of the fake have to be set up before the
 * call that should meet them. The final table needs no server and checks the parsing of pasted
 * redirect addresses.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/strings.h"
#include "fakes/authserver/as_fake.h"
#include "connectors/hooks_recorder.h"
#include "connectors/oauth.h"
#include "fakes/clocks.h"
#include "registry/registry_fixture.h"

namespace orim::connectors {
namespace {

using testing::AuthServer;
using testing::Recorder;

// Shares one store and registry between the fixture and oauth_, so a test can inspect the very
// rows that a sign-in writes. oauth_ holds the addresses of hooks_ and clock_, which are declared
// before it and therefore outlive it.
class SigninTest : public registry::testing::RegistryTest {
 protected:
  void SetUp() override {
    // Has to run first: the pointers copied below come from the base fixture.
    RegistryTest::SetUp();
    oauth_.Store = st_.get();
    oauth_.Reg = reg_.get();
    oauth_.Hooks = &hooks_;
    oauth_.AllowInsecureLoopback = true;
    oauth_.Logf = [this](std::string_view l) {
      // Some tests call oauth_ from several threads, so log lines can arrive at the same time.
      std::lock_guard<std::mutex> g(log_mu_);
      log_.emplace_back(l);
    };
    Apply(R"({"mcp.servers":{"r":{"type":"http","url":")" + as_.MCP() + R"(","auth":"oauth"}}})");
  }
  // Reads the entry again on each call and dereferences it unchecked, so "r" must be present in
  // the applied config.
  json::Obj Entry() { return *oauth_.entry(ctx_, "r").value(); }
  std::string Redirect() const { return "http://127.0.0.1:8790/api/connectors/oauth/callback"; }
  // Binds the sign-in to session 7 unless told otherwise. Complete must then be given 7 too, or it
  // answers 403.
  Result<Started> Start(std::optional<int64_t> session = 7) {
    return oauth_.Start(ctx_, "r", Entry(), Redirect(), "native", session);
  }
  // Start, authorize, complete: the connector signed in.
  void SignIn() {
    // An ASSERT that fails in here leaves only this helper; the calling test carries on, and its
    // later checks fail as a consequence.
    auto s = Start();
    ASSERT_TRUE(s) << s.error().What();
    auto back = OAuth::ParseRedirect(json::Value(as_.Authorize(s->AuthorizeURL)));
    ASSERT_TRUE(back);
    // Passes the optional connector name and landing address as well, so the path that succeeds
    // also goes through both of those comparisons.
    auto name = oauth_.Complete(ctx_, 7, back->Answer, "r", back->Address);
    ASSERT_TRUE(name) << name.error().What();
  }
  // Folds success into "ok", so one comparison covers both whether a call failed and with which
  // text.
  std::string Msg(const auto& r) { return r ? std::string("ok") : r.error().What(); }
  // Gives 0 for an error that carries no OAuthErrorInfo, which no expected status equals.
  int StatusOf(const Error& e) { return e.Detail<OAuthErrorInfo>() ? e.Detail<OAuthErrorInfo>()->Status : 0; }
  // An empty result means that there is no usable token and no error either; the "error " prefix
  // keeps real failures apart from that case.
  std::string Access(bool force = false) {
    auto r = oauth_.AccessToken(ctx_, "r", force, false);
    return r ? *r : "error " + r.error().What();
  }
  // Pending rows are found by the SHA-256 of the state, not by the state itself. "none" stands for
  // a missing row as well as for a failed read.
  std::string PendingStatus(const std::string& state) {
    auto row = st_->OAuthPending(ctx_, SHA256Hex(state));
    return row && *row ? (*row)->Status : "none";
  }
  static std::string StateOf(const std::string& url) {
    for (auto& [k, v] : ParseQSL(URLSplit(url)->Query)) {
      if (k == "state") return v;
    }
    return "";
  }

  AuthServer as_;
  Recorder hooks_;
  // Lets the tests compare times exactly, as in ExpiresAt equal to now plus 600, because no time
  // passes between two calls.
  fakes::ManualClocks clock_{2'000'000};
  OAuth oauth_{&clock_};
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

// Two starts race for a connector that has no client yet. Both must succeed while sharing a single
// registration; otherwise the server would collect a spare client for each race.
TEST_F(SigninTest, AuthorizeAddressAndOneRegistration) {
  as_.iss_supported = true;
  // The preset error shows up in the assertion text if a thread never stored its result. Each
  // thread writes its own element, so no lock is needed.
  std::vector<Result<Started>> got(2, Error("not run"));
  {
    // The jthreads join at the end of this block, so both results are complete before they are
    // read.
    std::jthread a([&] { got[0] = Start(); });
    std::jthread b([&] { got[1] = Start(); });
  }
  ASSERT_TRUE(got[0]) << got[0].error().What();
  ASSERT_TRUE(got[1]) << got[1].error().What();
  ASSERT_EQ(as_.Registrations().size(), 1u);
  // Compared as text, which fixes the order of the members as well as their values.
  EXPECT_EQ(as_.Registrations()[0],
            R"({"client_name":"Orim AI","redirect_uris":[")" + Redirect() +
                R"("],"grant_types":["authorization_code","refresh_token"],"response_types":["code"],)"
                R"("token_endpoint_auth_method":"none","application_type":"native"})");
  auto u = URLSplit(got[0]->AuthorizeURL);
  EXPECT_EQ(u->Path, "/authorize");
  std::vector<std::string> keys;
  for (auto& [k, v] : ParseQSL(u->Query)) keys.push_back(k);
  // Joining the keys checks their order and also that no key is sent twice.
  EXPECT_EQ(base::Join(keys, ","),
            "tenant,response_type,client_id,redirect_uri,code_challenge,code_challenge_method,state,resource,scope");
  EXPECT_NE(u->Query.find("&scope=offline_access"), std::string::npos);
  // The colon is escaped but the slash is not, which is the quoting of WithQuery; FormEncode would
  // write %2F here.
  EXPECT_NE(u->Query.find("redirect_uri=http%3A//127.0.0.1%3A8790/api/connectors/oauth/callback"), std::string::npos);
  EXPECT_EQ(got[0]->ExpiresIn, 600);
  EXPECT_EQ(got[0]->ExpiresAt, clock_.UnixSeconds() + 600);

  // Two scopes of the resource: one pair after resource, space-separated.
  as_.scopes = "[]";
  as_.resource_scopes = R"(["files.read","files.write"])";
  auto two = Start();
  ASSERT_TRUE(two);
  // The two scopes are joined by a space that must appear as %20, not as a plus sign.
  EXPECT_TRUE(two->AuthorizeURL.ends_with("&scope=files.read%20files.write")) << two->AuthorizeURL;
  // No scopes: no scope pair.
  as_.resource_scopes = "[]";
  auto s = Start();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->AuthorizeURL.find("scope="), std::string::npos);
  EXPECT_EQ(as_.Registrations().size(), 1u);  // the registration is reused
}

// Uses a client with a secret, so the exchange, the stored row and the search for leaks all cover
// that secret too.
TEST_F(SigninTest, CompleteStoresEncryptedTokens) {
  as_.iss_supported = true;
  as_.client_secret = "client-secret-xyz";
  SignIn();
  EXPECT_EQ(hooks_.Calls(), (std::vector<std::string>{"signed r"}));
  auto row = *st_->OAuthToken(ctx_, "r");
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->Tokens.starts_with("gAAAAA"));
  // The row remembers the address it was signed in for; a later change of the connector's address
  // is noticed and ends the sign-in.
  EXPECT_EQ(row->URL, as_.MCP());
  EXPECT_EQ(row->ClientID, "client-1");
  EXPECT_EQ(row->ExpiresAt, clock_.UnixSeconds() + 3600);
  EXPECT_EQ(Access(), "access-1");
  // The verifier reached the token endpoint (S256 checked by the fake).
  EXPECT_EQ(as_.Count("POST /token"), 1u);
  const std::string form = as_.TokenRequests()[0].body;
  EXPECT_TRUE(form.starts_with("grant_type=authorization_code&code=code-1&redirect_uri=")) << form;
  // The registered client authenticates with its secret.
  EXPECT_EQ(as_.TokenRequests()[0].Header("authorization"),
            "Basic " + base::Base64Encode("client-1:client-secret-xyz"));
  std::string verifier;
  for (auto& [k, v] : ParseQSL(form)) {
    if (k == "code_verifier") verifier = v;
  }
  // 43 characters is the shortest verifier PKCE allows. The assertion also protects the search
  // below, since an empty verifier would be "found" in any text.
  ASSERT_EQ(verifier.size(), 43u);

  // Nothing secret sits in the database files or the log.
  ASSERT_TRUE(st_->Close());
  // Reads the raw bytes once the store is closed, so nothing is writing to the files meanwhile.
  const std::string all = testing::DatabaseBytes(path_);
  // Proves that the search looks at real data; without it, the checks for absent secrets would
  // pass on an empty read.
  ASSERT_NE(all.find("gAAAAA"), std::string::npos);  // the encrypted sign-in is there
  for (const std::string& secret : {std::string("access-1"), std::string("refresh-1"), std::string("code-1"),
                                   std::string("client-secret-xyz"), verifier}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    for (const auto& l : log_) EXPECT_EQ(l.find(secret), std::string::npos) << l;
  }
  // oauth_.Store still holds the old address, so no call on oauth_ may follow this line.
  st_.reset();
}

// The order of the steps matters. A wrong session, name or address is refused without using up the
// sign-in, so the same state can be tried again. The wrong iss comes later because it claims the
// sign-in and ends it.
TEST_F(SigninTest, Refusals) {
  auto s = Start();
  ASSERT_TRUE(s);
  const std::string state = StateOf(s->AuthorizeURL);
  auto back = *OAuth::ParseRedirect(json::Value(as_.Authorize(s->AuthorizeURL)));
  // Another session.
  auto r = oauth_.Complete(ctx_, 8, back.Answer, std::nullopt, std::nullopt);
  EXPECT_EQ(Msg(r), "this sign-in was started in another Orim AI session");
  EXPECT_EQ(StatusOf(r.error()), 403);
  // No session counts as a different one, because the start was bound to session 7.
  r = oauth_.Complete(ctx_, std::nullopt, back.Answer, std::nullopt, std::nullopt);
  EXPECT_EQ(StatusOf(r.error()), 403);
  EXPECT_EQ(Msg(oauth_.Complete(ctx_, 7, back.Answer, "other", std::nullopt)),
            "this sign-in belongs to another connector");
  EXPECT_EQ(Msg(oauth_.Complete(ctx_, 7, back.Answer, "r", "http://127.0.0.1:1/cb")),
            "that URL isn't this sign-in's redirect address");
  // A wrong iss fails the claimed sign-in; the replay is refused.
  Answer wrong = back.Answer;
  wrong.Iss = "https://evil.example";
  EXPECT_EQ(Msg(oauth_.Complete(ctx_, 7, wrong, std::nullopt, std::nullopt)),
            "the sign-in answer came from a different authorization server (iss mismatch)");
  EXPECT_EQ(PendingStatus(state), "failed");
  // This is the correct answer, yet it comes too late: the failed attempt has used up the state.
  r = oauth_.Complete(ctx_, 7, back.Answer, std::nullopt, std::nullopt);
  EXPECT_EQ(Msg(r), "this sign-in was already used: start it again");
  EXPECT_EQ(StatusOf(r.error()), 400);
  // One event in total: the refusals before the claim and the replay after it don't reach the
  // hooks.
  EXPECT_EQ(hooks_.Calls(), (std::vector<std::string>{
                                "event r failed the sign-in answer came from a different authorization server "
                                "(iss mismatch)"}));
  EXPECT_FALSE(*st_->OAuthToken(ctx_, "r"));

  // The provider's refusal.
  s = Start();
  // iss_supported isn't set in this test, so an answer without an iss gets as far as the
  // provider's error.
  Answer no{StateOf(s->AuthorizeURL), std::nullopt, std::nullopt, "access_denied", std::nullopt};
  EXPECT_EQ(Msg(oauth_.Complete(ctx_, 7, no, std::nullopt, std::nullopt)), "the provider said no: access_denied");
  EXPECT_EQ(hooks_.Calls().back(), "event r failed the provider said no: access_denied");
  s = Start();
  Answer nocode{StateOf(s->AuthorizeURL), std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  EXPECT_EQ(Msg(oauth_.Complete(ctx_, 7, nocode, std::nullopt, std::nullopt)), "the sign-in answer has no code");
  // An answer with no state at all gets the same text as one whose state isn't known.
  EXPECT_EQ(Msg(oauth_.Complete(ctx_, 7, Answer{}, std::nullopt, std::nullopt)),
            "unknown sign-in: start it again from Orim AI");
}

// Covers three ways for a sign-in to end before the code is exchanged; each part begins with a new
// Start.
TEST_F(SigninTest, IssRequiredExpiryAndSupersededStart) {
  as_.iss_supported = true;
  auto s = Start();
  // The false makes the fake leave the iss out of its answer.
  auto back = *OAuth::ParseRedirect(json::Value(as_.Authorize(s->AuthorizeURL, false)));
  EXPECT_EQ(Msg(oauth_.Complete(ctx_, 7, back.Answer, std::nullopt, std::nullopt)),
            "the sign-in answer has no iss, which this authorization server promises to send");

  // 601 s after the start.
  s = Start();
  back = *OAuth::ParseRedirect(json::Value(as_.Authorize(s->AuthorizeURL)));
  // One second past the 600 that Start grants. The answer was fetched before the jump, so only its
  // delivery is late.
  clock_.AdvanceSeconds(601);
  auto r = oauth_.Complete(ctx_, 7, back.Answer, std::nullopt, std::nullopt);
  EXPECT_EQ(Msg(r), "this sign-in expired: start it again");
  // A repeated late answer is still called expired rather than already used, and the count below
  // shows that the hooks hear of it once.
  EXPECT_EQ(Msg(oauth_.Complete(ctx_, 7, back.Answer, std::nullopt, std::nullopt)),
            "this sign-in expired: start it again");
  // Counts the one event instead of comparing the whole list, since the earlier part of the test
  // may have left events too.
  auto calls = hooks_.Calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "event r expired"), 1);

  // A second start makes the first answer unknown.
  auto first = Start();
  auto second = Start();
  back = *OAuth::ParseRedirect(json::Value(as_.Authorize(first->AuthorizeURL)));
  EXPECT_EQ(Msg(oauth_.Complete(ctx_, 7, back.Answer, std::nullopt, std::nullopt)),
            "unknown sign-in: start it again from Orim AI");
  // What is pending now is the second start, with its full 600 s because the clock hasn't moved
  // since.
  auto view = oauth_.Pending(ctx_, "r");
  ASSERT_TRUE(view && *view);
  EXPECT_EQ((*view)->ExpiresIn, 600);
}

TEST_F(SigninTest, ForgetOrCancelDuringTheExchange) {
  auto s = Start();
  auto back = *OAuth::ParseRedirect(json::Value(as_.Authorize(s->AuthorizeURL)));
  // Runs while Complete waits for the token endpoint, after it has taken the sign-in but before it
  // can store any tokens. Forget must win: the tokens that come back are dropped and no "signed"
  // event is sent.
  as_.OnToken([&] { ASSERT_TRUE(oauth_.Forget(ctx_, {"r"}, true)); });
  EXPECT_EQ(Msg(oauth_.Complete(ctx_, 7, back.Answer, std::nullopt, std::nullopt)),
            "the sign-in was cancelled: start it again");
  EXPECT_FALSE(*st_->OAuthToken(ctx_, "r"));
  EXPECT_TRUE(hooks_.Calls().empty());
  // Without this reset, the next exchange would forget the connector again.
  as_.OnToken(nullptr);

  // The caller gives up while the token endpoint holds its answer: the
  // sign-in is marked failed and the UI hears of it.
  s = Start();
  const std::string state = StateOf(s->AuthorizeURL);
  back = *OAuth::ParseRedirect(json::Value(as_.Authorize(s->AuthorizeURL)));
  // Cancels a derived context only, so ctx_ remains usable for the checks that follow.
  auto [cctx, cancel] = ctx_.WithCancel();
  // Holding the answer first makes sure the cancellation arrives before any tokens do.
  as_.Hold();
  as_.OnToken([&cancel] { cancel(); });
  auto r = oauth_.Complete(cctx, 7, back.Answer, std::nullopt, std::nullopt);
  as_.Release();
  ASSERT_FALSE(r);
  // Giving up is the caller's doing, so it isn't reported as an OAuth error.
  EXPECT_FALSE(Is(r.error(), kErrOAuth)) << r.error().What();
  // This mark must reach the store even though the context given to Complete has already ended.
  EXPECT_EQ(PendingStatus(state), "failed");
  EXPECT_EQ(hooks_.Calls(), (std::vector<std::string>{"event r failed the sign-in was interrupted: start it again"}));
  EXPECT_FALSE(*st_->OAuthToken(ctx_, "r"));
}

TEST_F(SigninTest, RefreshWindowAndRotation) {
  SignIn();
  // Taken right after the sign-in, so it equals the expiry of access-1.
  const double exp = clock_.UnixSeconds() + 3600;
  // With 121 s left the stored token is still served; with 120 s left, below, it is refreshed. The
  // limit itself belongs to the refresh window.
  clock_.SetUnix(exp - 121);
  EXPECT_EQ(Access(), "access-1");
  EXPECT_EQ(as_.Count("POST /token"), 1u);
  clock_.SetUnix(exp - 120);
  EXPECT_EQ(Access(), "access-2");
  // Asserted rather than expected, because the next line indexes the second request.
  ASSERT_EQ(as_.Count("POST /token"), 2u);
  const std::string form = as_.TokenRequests()[1].body;
  EXPECT_TRUE(form.starts_with("grant_type=refresh_token&refresh_token=refresh-1&resource=")) << form;
  // No secret was issued in this test, so the client identifies itself in the form and not in a
  // Basic header.
  EXPECT_TRUE(form.ends_with("&client_id=client-1")) << form;
  // Forced twice within 30 s: one refresh.
  EXPECT_EQ(Access(true), "access-3");
  clock_.AdvanceSeconds(10);
  EXPECT_EQ(Access(true), "access-3");
  EXPECT_EQ(as_.Count("POST /token"), 3u);
  // Now 31 s after the forced refresh that gave access-3 (10 + 21), so force takes effect again.
  clock_.AdvanceSeconds(21);
  EXPECT_EQ(Access(true), "access-4");
  // An answer without a refresh token keeps the old one.
  as_.Script({200, R"({"access_token":"plain","token_type":"Bearer"})"});
  EXPECT_EQ(Access(true), "access-4");  // within 30 s of the last forced one
  clock_.AdvanceSeconds(31);
  EXPECT_EQ(Access(true), "plain");
  auto row = *st_->OAuthToken(ctx_, "r");
  auto set = reg_->Secrets->Decrypt(ctx_, row->Tokens);
  // refresh-4 is carried over from the previous set, since losing it would make the next refresh
  // impossible.
  EXPECT_EQ(registry::testing::Text(*set),
            R"({"access_token":"plain","refresh_token":"refresh-4","token_type":"Bearer","scope":null})");
  // The scripted answer gave no lifetime, so 3600 s is assumed.
  EXPECT_EQ(row->ExpiresAt, clock_.UnixSeconds() + 3600);
}

TEST_F(SigninTest, RefreshRefusedAndTemporaryFailures) {
  SignIn();
  const double exp = clock_.UnixSeconds() + 3600;
  // 503 with 60 s left: the old token; after expiry: none, no error, kept.
  clock_.SetUnix(exp - 60);
  as_.Script({503, R"({"error":"temporarily_unavailable"})"});
  EXPECT_EQ(Access(), "access-1");
  clock_.SetUnix(exp + 1);
  as_.Script({503, "busy"});
  // Now the old token has run out, so there is nothing to hand out. The body isn't JSON, yet the
  // 503 is still treated as temporary.
  EXPECT_EQ(Access(), "");
  // Keeping the row lets a later call try the refresh again.
  EXPECT_TRUE(*st_->OAuthToken(ctx_, "r"));
  EXPECT_TRUE(hooks_.Calls() == std::vector<std::string>{"signed r"});
  // invalid_grant: the sign-in goes, the registration stays.
  as_.Script({400, R"({"error":"invalid_grant","error_description":"gone"})"});
  // The token is still past its expiry, so this call goes to the server without moving the clock.
  EXPECT_EQ(Access(), "");
  EXPECT_FALSE(*st_->OAuthToken(ctx_, "r"));
  EXPECT_EQ(hooks_.Calls().back(), "needs r The sign-in was revoked or expired: sign in again");
  // A registration is stored per issuer and redirect address, apart from the tokens, so the next
  // sign-in can reuse it.
  EXPECT_TRUE(*st_->OAuthClient(ctx_, as_.Base(), Redirect()));
  // invalid_client: the registration goes as well.
  SignIn();
  clock_.AdvanceSeconds(3600);
  as_.Script({401, R"({"error":"invalid_client"})"});
  EXPECT_EQ(Access(), "");
  // The server no longer knows this client, so keeping it would make the next sign-in fail as
  // well.
  EXPECT_FALSE(*st_->OAuthClient(ctx_, as_.Base(), Redirect()));
  EXPECT_EQ(hooks_.Calls().back(), "needs r The sign-in was revoked or expired: sign in again");
  // The refresh budget.
  SignIn();
  clock_.AdvanceSeconds(3600);
  // This limit runs in real time, not on clock_, so it is kept short to keep the test quick.
  oauth_.RefreshDeadline = std::chrono::seconds(1);
  as_.Hold();
  // Called directly because AccessToken can hide a temporary failure behind an empty result, as
  // the 503 above shows.
  auto r = oauth_.tokenRequest(ctx_, as_.Base() + "/token", ClientCreds{"client-2", "none", ""},
                               {{"grant_type", "refresh_token"}}, oauth_.RefreshDeadline, "the token endpoint");
  as_.Release();
  EXPECT_EQ(Msg(r), "the token endpoint: no answer within 1 s");
  EXPECT_EQ(PyG(15), "15");
}

TEST_F(SigninTest, UrlChangeAndConcurrentCallers) {
  SignIn();
  clock_.AdvanceSeconds(3600);
  // One slot per thread, so the results need no lock.
  std::vector<std::string> got(16);
  {
    std::vector<std::jthread> ts;
    // i is captured by value because the loop changes it while the threads are running.
    for (int i = 0; i < 16; ++i) ts.emplace_back([&, i] { got[i] = Access(); });
  }
  for (const auto& g : got) EXPECT_EQ(g, "access-2");
  EXPECT_EQ(as_.Count("POST /token"), 2u);  // the exchange and one refresh
  // Same connector, new address. The stored tokens belong to the old address, so they are deleted
  // rather than sent to the new one.
  Apply(R"({"mcp.servers":{"r":{"type":"http","url":")" + as_.MCP() + R"(/v2","auth":"oauth"}}})");
  EXPECT_EQ(Access(), "");
  EXPECT_FALSE(*st_->OAuthToken(ctx_, "r"));
  EXPECT_EQ(hooks_.Calls().back(), "needs r The server address changed: sign in again");
}

TEST_F(SigninTest, RegistrationAnswers) {
  // Built by hand with just the issuer and the registration endpoint, so Register can be tested
  // without a Start.
  Discovery d;
  d.Issuer = as_.Base();
  d.Meta = json::Obj{{"registration_endpoint", as_.Base() + "/register"}};
  // A secret without a method: client_secret_basic, and the secret is sent
  // percent-encoded inside the Basic credentials.
  as_.client_secret = "s/cret";
  as_.register_extra = R"(,"client_secret_expires_at":0)";
  auto c = oauth_.Register(ctx_, d, "http://127.0.0.1:1/cb", "native");
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(c->AuthMethod, "client_secret_basic");
  // A client_secret_expires_at of 0 means that the secret never expires, so it is stored as no
  // expiry and not as a moment long past.
  EXPECT_FALSE((*st_->OAuthClient(ctx_, d.Issuer, "http://127.0.0.1:1/cb"))->SecretExpires);
  auto loaded = *oauth_.loadClient(ctx_, d.Issuer, "http://127.0.0.1:1/cb");
  ASSERT_TRUE(loaded);
  // The secret survives the round trip through the store unchanged; percent-encoding is applied
  // only when a request is built.
  EXPECT_EQ(loaded->Secret, "s/cret");
  as_.Script({200, R"({"access_token":"x"})"});
  ASSERT_TRUE(oauth_.tokenRequest(ctx_, as_.Base() + "/token", *c, {{"grant_type", "refresh_token"}},
                                  std::chrono::seconds(5), "the token endpoint"));
  EXPECT_EQ(as_.TokenRequests().back().Header("authorization"),
            "Basic " + base::Base64Encode("client-1:s%2Fcret"));
  // The header already names the client, so the form has no client_id.
  EXPECT_EQ(as_.TokenRequests().back().body, "grant_type=refresh_token");
  // A past expiry registers again.
  as_.register_extra = R"(,"client_secret_expires_at":1)";
  ASSERT_TRUE(oauth_.Register(ctx_, d, "http://127.0.0.1:2/cb", "web"));
  ASSERT_TRUE(oauth_.Register(ctx_, d, "http://127.0.0.1:2/cb", "web"));
  // One for port 1 and two for port 2. A secret that expired at second 1 is long dead on a clock
  // at 2,000,000, so the second call can't reuse it.
  EXPECT_EQ(as_.Registrations().size(), 3u);
  // Refusals.
  as_.register_extra = R"(,"token_endpoint_auth_method":"private_key_jwt")";
  // Uses a redirect address with no stored client. Refused registrations aren't kept, so the cases
  // below can use the same address.
  EXPECT_EQ(Msg(oauth_.Register(ctx_, d, "http://127.0.0.1:3/cb", "web")),
            "client registration needs an unsupported auth method (private_key_jwt)");
  as_.register_extra = R"(,"redirect_uris":["http://elsewhere/cb"])";
  EXPECT_EQ(Msg(oauth_.Register(ctx_, d, "http://127.0.0.1:3/cb", "web")),
            "client registration changed the redirect URI");
  as_.register_status = 400;
  EXPECT_EQ(Msg(oauth_.Register(ctx_, d, "http://127.0.0.1:3/cb", "web")),
            "client registration was refused: invalid_client_metadata");
  d.Meta = json::Obj{};
  EXPECT_EQ(Msg(oauth_.Register(ctx_, d, "http://127.0.0.1:3/cb", "web")),
            "the authorization server doesn't support dynamic client registration");
}

// Feeds status and body straight to parseTokens, so no request is made.
TEST_F(SigninTest, TokenAnswers) {
  struct Case {
    int status;
    std::string body, want;
  };
  // A lifetime may be a number or a text of digits. Negative, fractional and NaN values fall back
  // to 3600 s, and larger ones are capped at 31,536,000 s, which is 365 days. A missing token_type
  // passes as Bearer, but an explicit null is refused.
  const std::vector<Case> cases = {
      {200, R"({"access_token":"a","token_type":"bearer","expires_in":"3600"})", "ok 3600"},
      {200, R"({"access_token":"a","expires_in":-5})", "ok 3600"},
      {200, R"({"access_token":"a","expires_in":"36.5"})", "ok 3600"},
      {200, R"({"access_token":"a","expires_in":1000000000})", "ok 31536000"},
      {200, R"({"access_token":"a","expires_in":NaN})", "ok 3600"},
      {200, R"({"access_token":"a","token_type":"mac"})", "the token endpoint returned a non-Bearer token"},
      {200, R"({"access_token":"a","token_type":null})", "the token endpoint returned a non-Bearer token"},
      {200, R"({"access_token":""})", "the token endpoint returned no access token"},
      {400, R"({"error":"invalid_grant","error_description":"expired"})",
       "the token endpoint refused: invalid_grant: expired"},
      {500, R"({})", "the token endpoint refused: HTTP 500"},
      {502, "<html>", "the token endpoint answered HTTP 502 without JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = oauth_.parseTokens(c.status, c.body);
    if (r) {
      // Expiry is an absolute time; taking the unmoved clock from it gives back the exact
      // lifetime.
      EXPECT_EQ(fmt::format("ok {}", static_cast<int64_t>(r->Expiry - clock_.UnixSeconds())), c.want);
      // The type is stored in one spelling, whether the server sent "bearer" or left it out.
      EXPECT_EQ(r->Members.Val("token_type").Str(), "Bearer");
    } else {
      EXPECT_EQ(r.error().What(), c.want);
    }
  }
}

TEST(ParseRedirectTest, Table) {
  struct Case {
    std::string in;
    std::string want;  // error text, or "address|state|code|iss|error|desc" with "-" for absent
  };
  // An address needs http or https, a host and a state. Outer spaces and the fragment are dropped,
  // the host is lowercased, and the last of two states wins. Present but empty values stay empty,
  // distinct from absent ones.
  const std::vector<Case> cases = {
      {std::string(8193, 'a'), "paste the whole address you landed on"},
      {"ftp://h/cb?state=s", "that address has no sign-in answer in it (no state)"},
      {"http:///cb?state=s", "that address has no sign-in answer in it (no state)"},
      {"https://h/cb?code=c", "that address has no sign-in answer in it (no state)"},
      {"http://[::1/cb?state=s", "that isn't a URL"},
      {"  https://H/cb?state=s1&code=c&state=s2#f ", "https://H/cb|s2|c|-|-|-"},
      {"https://h/cb?state=&code=&iss=x&error=e&error_description=", "https://h/cb|||x|e|"},
  };
  auto opt = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = OAuth::ParseRedirect(json::Value(c.in));
    if (!r) {
      EXPECT_EQ(r.error().What(), c.want);
      EXPECT_EQ(r.error().Detail<OAuthErrorInfo>()->Status, 400);
      continue;
    }
    const Answer& a = r->Answer;
    EXPECT_EQ(r->Address + "|" + opt(a.State) + "|" + opt(a.Code) + "|" + opt(a.Iss) + "|" + opt(a.Error) + "|" +
                  opt(a.ErrorDescription),
              c.want);
  }
  // A value that isn't text gets the same message as one that is too long.
  EXPECT_EQ(OAuth::ParseRedirect(json::Value(3)).error().What(), "paste the whole address you landed on");
}

}  // namespace
}  // namespace orim::connectors
