/*
 * Exercises the Google sign-in from its settings to its end against a fake server, a real store
 * and a clock that moves only when told. The path is Configure, then Start, which stores a pending
 * row, then a claim of that row and completeRow, which trades the code at /token for an encrypted
 * token row. AccessToken reads that row and refreshes it when it is nearly due, and SignOut
 * deletes it. Tests that need no sign-in in progress write the token row directly with SignIn.
 * Results are compared as exact text, so the order of JSON members and of query parameters counts.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "fakes/authserver/as_fake.h"
#include "connectors/google_fixture.h"

namespace orim::connectors {
namespace {

using registry::testing::Text;
using testing::GoogleTest;
using testing::IDToken;
using testing::kClientID;

// Scope names below are written without this prefix; "openid" is the one scope that has none.
const std::string kBase = "https://www.googleapis.com/auth/";

TEST(GoogleTables, ScopesFor) {
  // The three identity scopes come first whatever is asked for. A service may bring several scopes
  // (gmail brings two), and naming it twice adds nothing.
  EXPECT_EQ(ScopesFor({"gmail", "gmail", "calendar"}),
            (std::vector<std::string>{"openid", kBase + "userinfo.email", kBase + "userinfo.profile",
                                      kBase + "gmail.modify", kBase + "gmail.settings.basic", kBase + "calendar"}));
  // An unknown service is skipped without an error, which leaves the identity scopes alone.
  EXPECT_EQ(ScopesFor({"nope"}),
            (std::vector<std::string>{"openid", kBase + "userinfo.email", kBase + "userinfo.profile"}));
  // The catalog in the status card has the same length: StatusCard reads its last entry at index
  // 10.
  EXPECT_EQ(GoogleServiceTable().size(), 11u);
}

TEST(GoogleTables, IDTokenEmail) {
  struct Case {
    std::string token;
    std::string want;
  };
  const std::vector<Case> cases = {
      {IDToken(R"({"iss":"https://accounts.google.com","email":"a@b.c","email_verified":true})"), "a@b.c"},
      {IDToken(R"({"iss":"accounts.google.com","email":"a@b.c"})"), "a@b.c"},
      {IDToken(R"({"iss":"https://accounts.google.com","email":"a@b.c","email_verified":false})"), ""},
      {IDToken(R"({"iss":"https://accounts.google.com","email":"a@b.c","email_verified":"x"})"), "a@b.c"},
      {IDToken(R"({"iss":"https://evil.example","email":"a@b.c"})"), ""},
      {IDToken(R"({"email":"a@b.c"})"), ""},
      {IDToken(R"({"iss":"https://accounts.google.com","email":7})"), ""},
      {IDToken(R"(["not","an","object"])"), ""},
      {"only.two", ""},
      {"a.b.c.d", ""},
      {"a.!!!.c", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(IDTokenEmail(json::Value(c.token)), c.want) << c.token;
  // The argument comes from a JSON answer, so a number or a missing value must give an empty
  // address and not an error.
  EXPECT_EQ(IDTokenEmail(json::Value(5)), "");
  EXPECT_EQ(IDTokenEmail(json::Value()), "");
}

TEST_F(GoogleTest, SettingsKeepKnownServices) {
  GoogleSettings s = GoogleSettingsOf(registry::testing::ParseObj(
      R"({"google.enabled":1,"google.client_id":5,"google.services":["calendar","nope",5,"gmail","calendar"]})"));
  // Reading settings drops the unknown name and the number but keeps order and repeats. Repeats do
  // no harm later because ScopesFor removes them.
  EXPECT_EQ(s.Services, (std::vector<std::string>{"calendar", "gmail", "calendar"}));
  // The number 1 counts as enabled, while a client ID of the wrong type reads as empty.
  EXPECT_TRUE(s.Enabled);
  EXPECT_EQ(s.ClientID, "");
  Configure(R"(["calendar"])");
  auto r = g_.Settings(ctx_);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->Services, (std::vector<std::string>{"calendar"}));
  EXPECT_EQ(r->ClientSecret, "s3cret");
  EXPECT_EQ(r->ClientID, kClientID);
  EXPECT_TRUE(r->Enabled);
}

TEST_F(GoogleTest, StatusCard) {
  Configure(R"(["gmail","meet"])");
  // npx found on the injected path; uvx not.
  path_ = dir_.path();
  {
    // The temporary stream closes the file at the end of this statement, before the mode is
    // changed. Without the execute bits the lookup would not count it as a program.
    std::ofstream(dir_.File("npx")) << "#!/bin/sh\n";
    ::chmod(dir_.File("npx").c_str(), 0755);
  }
  auto card = g_.Status(ctx_);
  ASSERT_TRUE(card) << card.error().What();
  std::vector<std::string> keys;
  for (const auto& m : *card) keys.push_back(m.Key);
  // This compares order as well as presence, so a new, renamed or moved member of the card has to
  // be entered here too.
  EXPECT_EQ(keys, (std::vector<std::string>{"enabled", "client_id", "client_secret_set", "project_id", "services",
                                            "catalog", "signed_in", "email", "client_matches", "needs_consent",
                                            "pending", "servers", "installed"}));
  EXPECT_EQ(Text(card->Val("installed")),
            R"({"google-workspace":true,"google-analytics":false,"google-search-console":false})");
  EXPECT_EQ(Text(card->Val("signed_in")), "false");
  EXPECT_EQ(Text(card->Val("email")), "null");
  // With nobody signed in there is no other client to disagree with, so this is true and not null.
  EXPECT_EQ(Text(card->Val("client_matches")), "true");
  EXPECT_EQ(Text(card->Val("needs_consent")), "[]");
  EXPECT_EQ(Text(card->Val("catalog").IfList()->at(10)),
            R"({"id":"search_console","label":"Search Console","server":"search_console"})");

  // One Meet scope missing: meet needs consent, gmail does not.
  std::string granted = testing::Scopes({"gmail"}) + " " + kBase + "meetings.space.created " + kBase +
                        "meetings.space.settings";
  // The row carries another client's ID. The card still says signed in and shows the address, and
  // only client_matches turns false.
  SignIn(json::Obj{{"access_token", "a"}, {"refresh_token", "r"}, {"scope", granted}, {"email", "o@x.y"}},
         clock_.UnixSeconds() + 3600, "other-client.apps.googleusercontent.com");
  card = g_.Status(ctx_);
  ASSERT_TRUE(card);
  EXPECT_EQ(Text(card->Val("needs_consent")), R"(["meet"])");
  EXPECT_EQ(Text(card->Val("signed_in")), "true");
  EXPECT_EQ(Text(card->Val("email")), R"("o@x.y")");
  EXPECT_EQ(Text(card->Val("client_matches")), "false");
  // Without a scope member nothing is listed.
  SignIn(json::Obj{{"access_token", "a"}, {"refresh_token", "r"}}, clock_.UnixSeconds() + 3600);
  EXPECT_EQ(Text(g_.Status(ctx_)->Val("needs_consent")), "[]");
}

TEST_F(GoogleTest, StartRefusesAndStoresTheFlow) {
  // The client ID is set but the secret is not, and a service is chosen, so the missing secret
  // alone causes the refusal.
  Apply(R"({"google.client_id":"123456-abc.apps.googleusercontent.com","google.services":["gmail"]})");
  auto r = g_.Start(ctx_, "http://127.0.0.1:9/cb", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "add the OAuth client ID and secret first");
  EXPECT_EQ(r.error().Detail<OAuthErrorInfo>()->Status, 400);
  // Now the credentials are complete and the service list is empty, which reaches the next check.
  Configure("[]");
  r = g_.Start(ctx_, "http://127.0.0.1:9/cb", std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "pick at least one Google service");

  Configure(R"(["gmail"])");
  // Started twice on purpose: the second call must replace the first one's pending row, which the
  // size check further down proves.
  auto old = g_.Start(ctx_, "http://127.0.0.1:9/cb", 7);
  ASSERT_TRUE(old) << old.error().What();
  auto s = g_.Start(ctx_, "http://127.0.0.1:9/cb", 7);
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_EQ(s->ExpiresIn, 600);
  // The clock stands still between the call and this line, so the expiry can be compared exactly.
  EXPECT_EQ(s->ExpiresAt, clock_.UnixSeconds() + 600);
  const std::string prefix = std::string(kGoogleAuthorizeURL) + "?";
  ASSERT_EQ(s->AuthorizeURL.rfind(prefix, 0), 0u) << s->AuthorizeURL;
  std::vector<std::string> keys;
  std::string state;
  // Splits the query by hand to see the parameters in the order sent and to pick out the state,
  // which the store holds only as a hash.
  for (const auto& part : base::Split(s->AuthorizeURL.substr(prefix.size()), "&")) {
    keys.push_back(part.substr(0, part.find('=')));
    if (keys.back() == "state") state = part.substr(part.find('=') + 1);
  }
  EXPECT_EQ(keys, (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope", "code_challenge",
                                            "code_challenge_method", "state", "access_type", "prompt",
                                            "include_granted_scopes"}));
  // In the URL a slash stays as it is, a colon becomes %3A and a space %20. The form body sent to
  // /token is encoded differently: there the slash becomes %2F.
  EXPECT_NE(s->AuthorizeURL.find("redirect_uri=http%3A//127.0.0.1%3A9/cb&scope=openid%20https%3A//www"),
            std::string::npos)
      << s->AuthorizeURL;
  EXPECT_EQ(state.size(), 43u);
  // The row is kept under the state's hash; the earlier pending one is gone.
  auto open = st_->OAuthPendingOpen(ctx_, std::string(kGoogleName));
  ASSERT_TRUE(open);
  ASSERT_EQ(open->size(), 1u);
  const auto& row = open->front();
  // Looking up a returning sign-in therefore means hashing the state it brings; the row alone does
  // not reveal the state.
  EXPECT_EQ(row.StateHash, SHA256Hex(state));
  EXPECT_EQ(row.Expires - row.Created, 600);
  EXPECT_EQ(row.Issuer, kGoogleIssuer);
  EXPECT_EQ(row.SessionID, 7);
  // The flow column is encrypted because it holds the PKCE verifier. The client ID and scopes are
  // stored with it, so finishing uses what was asked for at the start.
  auto flow = reg_->Secrets->Decrypt(ctx_, row.Flow);
  ASSERT_TRUE(flow && flow->IsObj());
  std::vector<std::string> fk;
  for (const auto& m : *flow->IfObj()) fk.push_back(m.Key);
  EXPECT_EQ(fk, (std::vector<std::string>{"verifier", "client_id", "scopes"}));
  EXPECT_EQ((*flow)["client_id"].Str(), kClientID);
  EXPECT_EQ(Text((*flow)["scopes"]), Text(json::Value(json::List{"openid", kBase + "userinfo.email",
                                                                  kBase + "userinfo.profile", kBase + "gmail.modify",
                                                                  kBase + "gmail.settings.basic"})));
  // The clock starts at 1700000000, so 600 seconds later is 1700000600. The expiry is a
  // floating-point number and prints with .0, the remaining time is a whole number.
  EXPECT_EQ(Text(g_.Status(ctx_)->Val("pending")), R"({"expires_at":1700000600.0,"expires_in":600})");
}

// Brings a sign-in to the point where completeRow takes over: started, stored and claimed. The
// tests then choose the fake's token answer and the iss value.
class GoogleSigninTest : public GoogleTest {
 protected:
  // A started and claimed sign-in.
  store::OAuthPending Claimed() {
    Configure(R"(["gmail"])");
    auto s = g_.Start(ctx_, "http://127.0.0.1:9/cb", std::nullopt);
    EXPECT_TRUE(s);
    // Start leaves one pending row, so front() is the one just made. This copy is read before the
    // claim; Status() reads the row again from the store to see what became of it.
    auto open = *st_->OAuthPendingOpen(ctx_, std::string(kGoogleName));
    EXPECT_TRUE(*st_->ClaimOAuthPending(ctx_, open.front().StateHash, "pending", "used"));
    return open.front();
  }
  std::string Status(const store::OAuthPending& p) { return (*st_->OAuthPending(ctx_, p.StateHash))->Status; }
  // A complete token answer, or one without its refresh token. It has no scope member, so
  // completeRow has to fall back on the scopes that were requested.
  std::string Answer(bool refresh = true) {
    return std::string(R"({"access_token":"at-1","expires_in":3599,"token_type":"Bearer",)") +
           (refresh ? R"("refresh_token":"rt-1",)" : "") + R"("id_token":")" +
           IDToken(R"({"iss":"https://accounts.google.com","email":"o@x.y","email_verified":true})") + "\"}";
  }
  // Calls completeRow directly with the claimed row. The fixed code-1 must reappear in the token
  // request and nowhere in the database or the log.
  Result<std::string> Complete(const store::OAuthPending& p, std::optional<std::string> iss) {
    return g_.completeRow(ctx_, p, "state", std::string("code-1"), iss, std::nullopt, std::nullopt);
  }
};

TEST_F(GoogleSigninTest, BareIssuerSignsIn) {
  auto p = Claimed();
  fake_.Answer("/token", 200, Answer());
  auto r = Complete(p, std::string("accounts.google.com"));
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(*r, "@google");
  auto log = fake_.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].content_type, "application/x-www-form-urlencoded");
  // rfind with position 0 matches only at the start, so this checks a prefix. It stops at the
  // verifier, whose value is not known beforehand; the client ID and secret are checked
  // separately.
  EXPECT_EQ(log[0].body.rfind("grant_type=authorization_code&code=code-1&redirect_uri=http%3A%2F%2F127.0.0.1%3A9%2Fcb"
                              "&code_verifier=",
                              0),
            0u)
      << log[0].body;
  EXPECT_NE(log[0].body.find("&client_id=123456-abc.apps.googleusercontent.com&client_secret=s3cret"),
            std::string::npos);
  json::Obj t = Tokens();
  // The stored tokens are not a copy of the answer: the requested scopes fill in for the missing
  // one, the address from the ID token replaces the token itself, and the lifetime moves to the
  // row's ExpiresAt.
  EXPECT_EQ(Text(t), std::string(R"({"access_token":"at-1","refresh_token":"rt-1","token_type":"Bearer","scope":")") +
                         base::Join(ScopesFor({"gmail"}), " ") + R"(","email":"o@x.y"})");
  auto row = *st_->OAuthToken(ctx_, kGoogleName);
  // The client ID is kept beside the tokens because the status card and AccessToken compare it
  // with the configured one.
  EXPECT_EQ(row->ClientID, kClientID);
  EXPECT_EQ(row->RedirectURI, "http://127.0.0.1:9/cb");
  EXPECT_EQ(row->ExpiresAt, clock_.UnixSeconds() + 3599);
  // The trailing space is the recorder's separator before an empty error text.
  EXPECT_EQ(hooks_.Calls(), (std::vector<std::string>{"google signed_in "}));
  // Success leaves the row as the claim set it; only a refusal changes it to failed.
  EXPECT_EQ(Status(p), "used");

  // Neither the tokens, the code, the verifier nor the client secret sit in
  // the database files (the write-ahead log included) or the log.
  std::string verifier;
  for (auto& [k, v] : ParseQSL(log[0].body)) {
    if (k == "code_verifier") verifier = v;
  }
  // An empty verifier would be found in any text and make the search below fail for the wrong
  // reason.
  ASSERT_EQ(verifier.size(), 43u);
  // The store is closed before its files are read, so nothing is written to them during the
  // search. The closed store is dropped at the end of the test.
  ASSERT_TRUE(st_->Close());
  // (path_ here is the fixture's credential folder; the database is the
  // store fixture's.)
  const std::string all = testing::DatabaseBytes(store::testing::StoreTest::path_);
  // Also guards the searches below: with an empty or wrong file they would all pass.
  ASSERT_NE(all.find("gAAAAA"), std::string::npos);  // the encrypted sign-in is there
  for (const std::string& secret : {std::string("at-1"), std::string("rt-1"), std::string("code-1"),
                                   std::string("s3cret"), verifier}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
    for (const auto& l : Logs()) EXPECT_EQ(l.find(secret), std::string::npos) << l;
  }
  st_.reset();
}

TEST_F(GoogleSigninTest, RefusalsFailTheRow) {
  struct Case {
    std::string name;
    std::optional<std::string> iss;
    std::string answer;
    std::string want;
  };
  // An iss that is present but empty is a mismatch, while an absent one is let through, as the
  // other rows show. The first row has a good token answer, so only the iss can be what refuses
  // it.
  const std::vector<Case> cases = {
      {"empty iss", std::string(""), Answer(),
       "the sign-in answer came from a different authorization server (iss mismatch)"},
      {"no refresh token", std::nullopt, Answer(false),
       "Google sent no refresh token: remove Orim AI at myaccount.google.com/permissions and sign in again"},
      {"no email", std::nullopt, R"({"access_token":"a","refresh_token":"r"})",
       "Google didn't say which account signed in (the email scope is missing?)"},
      {"refused", std::nullopt, R"({"error":"invalid_grant","error_description":"Bad code"})",
       "the token endpoint refused: invalid_grant: Bad code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    hooks_.calls.clear();
    auto p = Claimed();
    // Only the refused row answers with an error status; the missing refresh token and address
    // must be noticed in a 200 answer.
    fake_.Answer("/token", c.name == "refused" ? 400 : 200, c.answer);
    auto r = Complete(p, c.iss);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), c.want);
    EXPECT_EQ(Status(p), "failed");
    EXPECT_FALSE(*st_->OAuthToken(ctx_, kGoogleName));
    // The hook gets the same text as the caller, so the user sees one reason in both places.
    EXPECT_EQ(hooks_.Calls(), (std::vector<std::string>{"google failed " + c.want}));
  }
  EXPECT_EQ(Logs().back(), "Google sign-in failed: the token endpoint refused: invalid_grant: Bad code");
}

TEST_F(GoogleSigninTest, CancelledDuringTheExchange) {
  auto p = Claimed();
  fake_.Answer("/token", 200, Answer());
  // The fake runs this while completeRow waits for the answer, so the row disappears in the middle
  // of the exchange. completeRow must look at the row again before it stores the tokens, or a
  // cancelled sign-in would come back to life.
  fake_.OnRequest([&](const fakes::GoogleRequest&) {
    ASSERT_TRUE(st_->DelOAuthPending(ctx_, {std::string(kGoogleName)}, false));
  });
  auto r = Complete(p, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "the sign-in was cancelled: start it again");
  EXPECT_FALSE(*st_->OAuthToken(ctx_, kGoogleName));
  // The sign-in was withdrawn and did not fail, so no event is reported.
  EXPECT_TRUE(hooks_.Calls().empty());
}

TEST_F(GoogleTest, AccessTokenDueOrNot) {
  Configure();
  json::Obj stored{{"access_token", "at-old"}, {"refresh_token", "rt-old"}, {"scope", "s1"}, {"email", "o@x.y"}};
  // The limit is two minutes: with 121 seconds left the stored token is handed out without a
  // request, with 120 left it is refreshed.
  SignIn(stored, clock_.UnixSeconds() + 121);
  EXPECT_EQ(*g_.AccessToken(ctx_), "at-old");
  EXPECT_EQ(fake_.Count("/token"), 0u);
  SignIn(stored, clock_.UnixSeconds() + 120);
  // The null scope and the lower-case token type are deliberate: null must not overwrite the
  // stored s1, and the type is stored as Bearer.
  fake_.Answer("/token", 200, R"({"access_token":"at-new","expires_in":100,"scope":null,"token_type":"bearer"})");
  EXPECT_EQ(*g_.AccessToken(ctx_), "at-new");
  ASSERT_EQ(fake_.Count("/token"), 1u);
  EXPECT_EQ(fake_.Log()[0].body,
            "grant_type=refresh_token&refresh_token=rt-old&client_id=123456-abc.apps.googleusercontent.com"
            "&client_secret=s3cret");
  // Sorted stored members, then the answer's true ones: refresh token and
  // scope kept.
  EXPECT_EQ(Text(Tokens()),
            R"({"access_token":"at-new","email":"o@x.y","refresh_token":"rt-old","scope":"s1","token_type":"Bearer"})");
  // The lifetime counts from the time of the refresh. With 100 seconds this token is already
  // within the two-minute limit, so another call would refresh it again.
  EXPECT_EQ((*st_->OAuthToken(ctx_, kGoogleName))->ExpiresAt, clock_.UnixSeconds() + 100);
  // A sign-in of another client is not used.
  SignIn(stored, clock_.UnixSeconds() + 3600, "other.apps.googleusercontent.com");
  // The token has an hour left, yet the caller gets an empty string and not an error.
  EXPECT_EQ(*g_.AccessToken(ctx_), "");
}

TEST_F(GoogleTest, RefreshRefusals) {
  Configure();
  json::Obj stored{{"access_token", "at-old"}, {"refresh_token", "rt-old"}, {"email", "o@x.y"}};
  // These three answers mean that the refresh token will not work again, so the row is deleted and
  // the user is asked to sign in.
  for (std::string code : {"invalid_grant", "invalid_client", "unauthorized_client"}) {
    SCOPED_TRACE(code);
    hooks_.calls.clear();
    // Stored anew in each pass because the pass before deleted the row. An expiry five seconds ago
    // forces a refresh.
    SignIn(stored, clock_.UnixSeconds() - 5);
    fake_.Answer("/token", 400, R"({"error":")" + code + R"("})");
    auto r = g_.AccessToken(ctx_);
    // A lost sign-in is still a successful call with an empty token; callers must test for the
    // empty string as well as for an error.
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(*r, "");
    EXPECT_FALSE(*st_->OAuthToken(ctx_, kGoogleName));
    EXPECT_EQ(hooks_.Calls(), (std::vector<std::string>{
                                  "google needs_signin The Google sign-in was revoked or expired: sign in again"}));
  }
  // A server failure keeps the row for the next try.
  hooks_.calls.clear();
  SignIn(stored, clock_.UnixSeconds() - 5);
  fake_.Answer("/token", 500, "oops");
  EXPECT_EQ(*g_.AccessToken(ctx_), "");
  EXPECT_TRUE(*st_->OAuthToken(ctx_, kGoogleName));
  EXPECT_TRUE(hooks_.Calls().empty());
  EXPECT_EQ(Logs().back(), "Google refresh failed: the token endpoint answered HTTP 500 without JSON");
  // Safe mode never refreshes.
  const size_t before = fake_.Count("/token");
  // The stored token has expired, so only a refresh could supply one; the unchanged count shows
  // that none was tried.
  oauth_.SafeMode = true;
  EXPECT_EQ(*g_.AccessToken(ctx_), "");
  EXPECT_EQ(fake_.Count("/token"), before);
}

TEST_F(GoogleTest, TokenRequestTimeLimit) {
  Configure();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  // The handler holds its own copy of the future and keeps the fake from answering until the
  // promise is set.
  fake_.OnRequest([released](const fakes::GoogleRequest&) { released.wait(); });
  auto r = g_.tokenRequest(ctx_, {{"grant_type", "refresh_token"}}, std::chrono::milliseconds(200));
  // Released before the assertions, since a failing ASSERT leaves the test and would keep the
  // fake's handler waiting.
  release.set_value();
  ASSERT_FALSE(r);
  // The limit is given in seconds: 200 ms reads as 0.2 s.
  EXPECT_EQ(r.error().What(), "Google's token endpoint: no answer within 0.2 s");
  EXPECT_EQ(r.error().Detail<OAuthErrorInfo>()->Status, 502);
}

TEST_F(GoogleTest, ConcurrentCallersRefreshOnce) {
  Configure();
  SignIn(json::Obj{{"access_token", "at-old"}, {"refresh_token", "rt-old"}, {"email", "o@x.y"}}, clock_.UnixSeconds() - 5);
  std::vector<std::thread> threads;
  // Sized before the threads start, and each thread writes its own element, so no lock is needed.
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = g_.AccessToken(ctx_);
      // An error text goes into the same slot, so a failure shows its reason in the comparison
      // with at-new.
      got[i] = r ? *r : r.error().What();
    });
  }
  for (auto& t : threads) t.join();
  // One caller refreshes and the other seven take the token it stored. A second request with the
  // old refresh token would show up here as 2.
  EXPECT_EQ(fake_.Count("/token"), 1u);
  for (const auto& s : got) EXPECT_EQ(s, "at-new");
}

TEST_F(GoogleTest, TestAndSignOut) {
  Configure();
  auto t = g_.Test(ctx_);
  ASSERT_TRUE(t) << t.error().What();
  EXPECT_EQ(Text(*t), R"({"ok":false,"error":"not signed in"})");
  // Without a sign-in the answer is given locally, with no request.
  EXPECT_TRUE(fake_.Log().empty());

  SignIn(json::Obj{{"access_token", "at-1"}, {"refresh_token", "rt-1"}, {"email", "o@x.y"}}, clock_.UnixSeconds() + 3600);
  t = g_.Test(ctx_);
  ASSERT_TRUE(t) << t.error().What();
  EXPECT_EQ(Text(*t), R"({"ok":true,"email":"owner@example.com"})");
  EXPECT_EQ(fake_.Log().back().authorization, "Bearer at-1");
  fake_.Answer("/v1/userinfo", 401, "{}");
  // A refusal by Google is a result with ok false, not a failed call.
  EXPECT_EQ(Text(*g_.Test(ctx_)), R"({"ok":false,"error":"Google answered HTTP 401"})");

  // Leaves a pending sign-in beside the finished one, so that SignOut has both to remove.
  ASSERT_TRUE(g_.Start(ctx_, "http://127.0.0.1:9/cb", std::nullopt));
  ASSERT_TRUE(g_.SignOut(ctx_));
  EXPECT_FALSE(*st_->OAuthToken(ctx_, kGoogleName));
  EXPECT_TRUE(st_->OAuthPendingOpen(ctx_, std::string(kGoogleName))->empty());
  EXPECT_EQ(fake_.Log().back().path, "/revoke");
  // The refresh token is the one revoked, not the access token at-1.
  EXPECT_EQ(fake_.Log().back().body, "token=rt-1");

  // Unreadable tokens: the row goes, no revoke is sent.
  store::NewOAuthToken bad;
  bad.Name = std::string(kGoogleName);
  // Text that cannot be decrypted. The status card then reports signed out even though the row
  // exists, and SignOut has no token it could send.
  bad.Tokens = "not-a-token";
  bad.ClientID = kClientID;
  ASSERT_TRUE(st_->SetOAuthToken(ctx_, bad));
  EXPECT_EQ(Text(g_.Status(ctx_)->Val("signed_in")), "false");
  const size_t n = fake_.Log().size();
  ASSERT_TRUE(g_.SignOut(ctx_));
  EXPECT_FALSE(*st_->OAuthToken(ctx_, kGoogleName));
  EXPECT_EQ(fake_.Log().size(), n);
}

TEST(OAuthEncodings, WithQueryAndFormEncode) {
  // Existing parameters stay as written and the new ones follow them. The fragment is dropped, a
  // slash stays plain, and an ampersand in a value becomes %26 so that it cannot start a new
  // parameter.
  EXPECT_EQ(WithQuery("https://h/p?a=1&b=&c=x%20y#frag", {{"k/1", "v w&"}, {"e", "~._-"}}),
            "https://h/p?a=1&b=&c=x%20y&k/1=v%20w%26&e=~._-");  // blank values are kept
  // Form encoding differs from the query above: a space becomes a plus sign, so a real plus must
  // become %2B.
  EXPECT_EQ(FormEncode({{"a b", "c/d+e"}, {"k", ""}}), "a+b=c%2Fd%2Be&k=");
  auto p = PKCE();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Verifier.size(), 43u);
  // A SHA-256 digest has 32 bytes, which base64url without padding writes in 43 characters.
  EXPECT_EQ(p->Challenge.size(), 43u);
  EXPECT_EQ(p->Verifier.find('='), std::string::npos);
  // Three bytes fill four characters exactly; the argument counts bytes, not characters.
  EXPECT_EQ(TokenURLSafe(3)->size(), 4u);
}

}  // namespace
}  // namespace orim::connectors
