// The connector routes over a real listener, with a remote connector
// behind a loopback authorization server: list changes and their
// re-authentication, the redirect a sign-in asks for, the callback page,
// and the completion's refusals.
#include <filesystem>
#include <regex>

#include "api/domain_routes.h"
#include "api/connectorweb.h"
#include "fakes/authserver/as_fake.h"
#include "fakes/google/google.h"
#include "registry/registry.h"
#include "secrets/secrets.h"

namespace orim::api::testing {
namespace {

// Serves the API again with its own host list and proxy setting, then stores two disabled
// connectors: "r" signs in at the fake authorization server, "plain" has no OAuth at all. Tests
// call the routes and compare the answers with the registry and the event bus.
class ConnectorRoutesTest : public DomainRoutesTest {
 public:
  void SetUp() override {
    DomainRoutesTest::SetUp();
    // The name with an underscore is listed on purpose: its "bad host" in RedirectChoice is then
    // about the form of the name and not about a missing entry.
    cfg_.AllowedHosts = {"lan.example", "orim.example", "orim_x.example"};
    // Has to be settled before Serve, which gets the finished configuration.
    if (behind_proxy_) cfg_.TrustedProxy = "127.0.0.1";
    Serve(cfg_, true);
    MakeDomain();
    ASSERT_TRUE(dom_->Connectors);
    // The fake authorization server runs on loopback without TLS, so the OAuth flow has to be told
    // to accept that.
    dom_->Connectors->OAuth->AllowInsecureLoopback = true;
    api_->UseConnectors(dom_->Connectors);
    auto up = reg_->Update(
        ctx_, json::Obj{{"mcp.servers",
                         *json::ParseJSON(R"({"r":{"type":"http","url":")" + as_.MCP() +
                                          R"(","auth":"oauth","enabled":false},)"
                                          R"("plain":{"type":"http","url":"https://a.example/mcp","enabled":false}})")}});
    ASSERT_TRUE(up) << up.error().What();
    SignInOwner();
  }
  // Gives the stored list as JSON text, so that two states can be compared as strings. A failed
  // read gives "<error>", which matches no real list.
  std::string Servers() {
    auto v = reg_->Get(ctx_, {"mcp.servers"});
    return v ? *v->Val("mcp.servers").MarshalJSON() : "<error>";
  }

  connectors::testing::AuthServer as_;
  // Whether a trusted proxy (127.0.0.1) stands in front; it turns off
  // same-user local trust.
  bool behind_proxy_ = true;
};

TEST_F(ConnectorRoutesTest, ListChangesAndTheirReauth) {
  struct Case {
    std::string name, method, target, body;
    int status;
    std::string want;  // empty: only the status
  };
  // These run while the owner's sign-in is still recent, so the answers come from the lookup or
  // the validation and not from a demand to sign in again.
  const std::vector<Case> fresh = {
      {"unknown template", "POST", "/api/connectors", R"({"template":"nope"})", 404,
       R"({"detail":"unknown template"})"},
      {"unknown connector", "PUT", "/api/connectors/none", R"({"enabled":true})", 404,
       R"({"detail":"unknown connector"})"},
      {"remove unknown", "DELETE", "/api/connectors/none", "", 404, R"({"detail":"unknown connector"})"},
      {"test unknown", "POST", "/api/connectors/none/test", "", 404, R"({"detail":"unknown connector"})"},
      {"a number as name", "POST", "/api/connectors", R"({"name":5})", 422, ""},
      {"sign-in of a plain entry", "POST", "/api/connectors/plain/signin", "", 409,
       R"({"detail":"not an OAuth connector"})"},
      {"sign-in of an unknown entry", "POST", "/api/connectors/none/signin", "", 404,
       R"({"detail":"unknown connector"})"},
  };
  for (const Case& c : fresh) {
    auto a = As(c.method, c.target, c.body);
    EXPECT_EQ(a.status, c.status) << c.name << ": " << a.body;
    if (!c.want.empty()) {
      EXPECT_EQ(a.body, c.want) << c.name;
    }
  }
  // From here on the sign-in counts as old. Switching a connector on or off and reading the list
  // still work; renaming, replacing, removing and adding ask for a new sign-in.
  Stale();
  const std::string before = Servers();
  // Same route and method as the first two refusals below: what the body changes decides whether a
  // recent sign-in is needed.
  auto on = As("PUT", "/api/connectors/plain", R"({"enabled":true})");
  EXPECT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(Keys(JSON(on)), (std::vector<std::string>{"name", "server"}));
  const std::string switched = Servers();
  // Shows that the switch really changed the stored list, which gives the comparison after the
  // loop its meaning.
  EXPECT_NE(switched, before);
  for (const auto& [method, target, body] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"PUT", "/api/connectors/plain", R"({"new_name":"other"})"},
           {"PUT", "/api/connectors/plain", R"({"server":{"type":"http","url":"https://b.example/mcp"}})"},
           {"DELETE", "/api/connectors/plain", ""},
           {"POST", "/api/connectors", R"({"name":"n","server":{"type":"http","url":"https://c.example/mcp"}})"},
       }) {
    auto a = As(method, target, body);
    EXPECT_EQ(a.status, 403) << method << " " << body << ": " << a.body;
    EXPECT_EQ(a.body, R"({"detail":"reauth_required"})");
  }
  // A 403 alone wouldn't show that nothing was written; the unchanged list does.
  EXPECT_EQ(Servers(), switched);
  auto list = As("GET", "/api/connectors");
  EXPECT_EQ(list.status, 200) << list.body;
}

TEST(ConnectorErr, Table) {
  connectors::FieldErrors f;
  // "url" is set before "name", against the alphabet, so the body in the table proves that errors
  // keep the order they were reported in.
  f.Set("url", "bad url");
  f.Set("name", "taken");
  struct Case {
    std::string name;
    orim::Error err;
    int status;
    std::string body;
  };
  // The connector case is wrapped in an outer error, so the mapping has to look through the
  // wrapping. Status 0 in the token case means that it must become an API error, with status and
  // body left open.
  const std::vector<Case> cases = {
      {"template", connectors::UnknownTemplateError("x"), 404, R"({"detail":"unknown template"})"},
      {"connector", orim::Wrap(connectors::NotFoundError("x"), "outer"), 404, R"({"detail":"unknown connector"})"},
      {"oauth", connectors::OAuthError("that isn't a URL", 400), 400, R"({"detail":"that isn't a URL"})"},
      {"token", connectors::TokenError("invalid_grant", "gone"), 0, ""},
      {"fields in report order", f.Err(), 422, R"({"errors":{"url":"bad url","name":"taken"}})"},
  };
  for (const Case& c : cases) {
    const orim::Error mapped = connectorErr(c.err);
    const Error* got = AsError(mapped);
    ASSERT_NE(got, nullptr) << c.name;
    if (c.status != 0) {
      EXPECT_EQ(got->Status, c.status) << c.name;
      EXPECT_EQ(*got->Body.MarshalJSON(), c.body) << c.name;
    }
  }
  // An error of no connector kind comes back without an HTTP status of its own.
  const orim::Error other = connectorErr(orim::Error("boom"));
  EXPECT_EQ(AsError(other), nullptr);
}

TEST_F(ConnectorRoutesTest, RedirectChoice) {
  const std::string port = std::to_string(port_);
  // When paste is true, the browser can't be sent back to this host, and the owner has to copy the
  // landing address into the app.
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string redirect;  // or the refusal's detail
    bool paste;
  };
  const std::vector<Case> cases = {
      {"https through the proxy", {"Host: orim.example:8443", "X-Forwarded-Proto: https"}, "", 200,
       "https://orim.example:8443/api/connectors/oauth/callback", false},
      {"loopback http", {"Host: 127.0.0.1:8770"}, "", 200, "http://127.0.0.1:8770/api/connectors/oauth/callback",
       false},
      {"a LAN host over http", {"Host: lan.example:8770"}, "", 200, kFallbackRedirect, true},
      {"an underscore", {"Host: orim_x.example"}, "", 400, "bad host", false},
      {"a six-digit port", {"Host: 127.0.0.1:877000"}, "", 400, "bad host", false},
      {"a port without digits", {"Host: 127.0.0.1:"}, "", 400, "bad host", false},
      {"a very long port", {"Host: 127.0.0.1:" + std::string(60000, '1')}, "", 400, "bad host", false},
      {"same origin", {"Host: 127.0.0.1:8770"}, R"({"origin":"http://127.0.0.1:8770/"})", 200,
       "http://127.0.0.1:8770/api/connectors/oauth/callback", false},
  };
  for (const Case& c : cases) {
    auto a = As("POST", "/api/connectors/r/signin", c.body, c.headers);
    ASSERT_EQ(a.status, c.status) << c.name << ": " << a.body;
    json::Value v = JSON(a);
    // A refusal carries just a detail, so the checks of the sign-in fields are left out for it.
    if (c.status != 200) {
      EXPECT_EQ(v["detail"], json::Value(c.redirect)) << c.name;
      continue;
    }
    EXPECT_EQ(Keys(v), (std::vector<std::string>{"authorize_url", "expires_at", "expires_in", "paste", "redirect_uri"}));
    EXPECT_EQ(v["redirect_uri"], json::Value(c.redirect)) << c.name;
    EXPECT_EQ(v["paste"], json::Value(c.paste)) << c.name;
    EXPECT_EQ(*v["expires_in"].Int(), 600);
  }
  for (const std::string origin :
       {"http://127.0.0.1:8770/x", "http://127.0.0.1:8770/?q", "http://127.0.0.1:8770/#f",
        "http://u@127.0.0.1:8770", "http://127.0.0.1:8771", "https://127.0.0.1:8770"}) {
    auto a = As("POST", "/api/connectors/r/signin", R"({"origin":")" + origin + R"("})", {"Host: 127.0.0.1:8770"});
    EXPECT_EQ(a.status, 400) << origin << ": " << a.body;
    EXPECT_EQ(a.body, R"({"detail":"origin doesn't match this request"})") << origin;
  }
}

TEST_F(ConnectorRoutesTest, CallbackPage) {
  std::string seen;
  // Two rounds, so that the nonce of one answer can be compared with that of the next.
  for (int i = 0; i < 2; ++i) {
    // Code and state are made up and the page still comes with 200: serving it doesn't look the
    // sign-in up. That happens in the completion call its script makes.
    auto a = Do("GET", "/api/connectors/oauth/callback?code=c&state=s");
    ASSERT_EQ(a.status, 200);
    const std::string csp = a.Header("Content-Security-Policy");
    std::smatch m;
    // The pattern asks for exactly 24 characters of the URL-safe base64 alphabet, at 6 bits each
    // up to 144 bits.
    ASSERT_TRUE(std::regex_search(csp, m, std::regex("script-src 'nonce-([A-Za-z0-9_-]{24})'"))) << csp;
    const std::string nonce = m[1];
    // Comparing the whole policy also catches an extra source. With everything denied by default,
    // connect-src 'self' is what lets the page's script call the completion route.
    EXPECT_EQ(csp, "default-src 'none'; script-src 'nonce-" + nonce + "'; style-src 'nonce-" + nonce +
                       "'; connect-src 'self'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    // The tags have to carry the nonce of this very answer's header, or the browser would drop the
    // style and refuse to run the script.
    EXPECT_NE(a.body.find("<style nonce=\"" + nonce + "\">"), std::string::npos);
    EXPECT_NE(a.body.find("<script nonce=\"" + nonce + "\">"), std::string::npos);
    // No placeholder of the page template may be left unfilled.
    EXPECT_EQ(a.body.find("{nonce}"), std::string::npos);
    EXPECT_NE(a.body.find("<html lang=\"fa\" dir=\"rtl\">"), std::string::npos);
    EXPECT_NE(a.body.find("<title>ورود اوریم AI</title>"), std::string::npos);
    // The page's address holds the code and the state. This header keeps the browser from passing
    // it on as a referrer, and no-store keeps the answer out of caches.
    EXPECT_EQ(a.Header("Referrer-Policy"), "no-referrer");
    EXPECT_EQ(a.Header("Cache-Control"), "no-store");
    EXPECT_EQ(a.Header("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(a.Header("X-Frame-Options"), "DENY");
    EXPECT_EQ(a.Header("Content-Type"), "text/html; charset=utf-8");
    // In the first round seen is empty, so the comparison tells something from the second round
    // on.
    EXPECT_NE(nonce, seen);
    seen = nonce;
  }
}

TEST_F(ConnectorRoutesTest, CompletionRefusals) {
  // A state of the wrong type fails validation with 422. A missing one passes it and is answered
  // like a sign-in nobody started, with 400.
  auto number = As("POST", "/api/connectors/oauth/complete", R"({"state":5})");
  EXPECT_EQ(number.status, 422) << number.body;
  auto absent = As("POST", "/api/connectors/oauth/complete", R"({})");
  EXPECT_EQ(absent.status, 400);
  EXPECT_EQ(absent.body, R"({"detail":"unknown sign-in: start it again from Orim AI"})");

  // Subscribed before the call, since an event published earlier would be missed and the check
  // below would prove nothing.
  auto events = st_->Bus.Subscribe();
  // Nothing is pending yet: cancelling is still answered with ok, but it publishes no event.
  auto cancel = As("DELETE", "/api/connectors/r/signin/pending");
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(cancel.body, R"({"ok":true})");
  EXPECT_FALSE(events->C.TryRecv());

  // Started in this session, completed from another one.
  auto started = As("POST", "/api/connectors/r/signin", "", {"Host: 127.0.0.1:8770"});
  ASSERT_EQ(started.status, 200) << started.body;
  // The fake plays the browser's part: it takes the authorize address and gives back the one the
  // browser would land on, which is what an owner would paste.
  const std::string landed = as_.Authorize(std::string(JSON(started)["authorize_url"].Str()));
  // A second sign-in of the owner is another session.
  const std::string second = Login();
  // Sent with the second session's header through Do. The owner is the same, but a sign-in belongs
  // to the session that started it.
  auto other = Do("POST", "/api/connectors/r/signin/paste", R"({"url":")" + landed + R"("})",
                  {second, "Content-Type: application/json"});
  EXPECT_EQ(other.status, 403) << other.body;
  EXPECT_EQ(other.body, R"({"detail":"this sign-in was started in another Orim AI session"})");

  // Another connector's landing address pasted for this one.
  auto up = reg_->Update(ctx_, json::Obj{{"mcp.servers", *json::ParseJSON(R"({"r":{"type":"http","url":")" + as_.MCP() +
                                                                             R"(","auth":"oauth","enabled":false},)"
                                                                             R"("r2":{"type":"http","url":")" +
                                                                             as_.MCP() + R"(","auth":"oauth","enabled":false}})")}});
  ASSERT_TRUE(up) << up.error().What();
  auto again = As("POST", "/api/connectors/r/signin", "", {"Host: 127.0.0.1:8770"});
  ASSERT_EQ(again.status, 200) << again.body;
  const std::string back = as_.Authorize(std::string(JSON(again)["authorize_url"].Str()));
  // The address was made for "r" and is posted under "r2".
  auto wrong = As("POST", "/api/connectors/r2/signin/paste", R"({"url":")" + back + R"("})");
  EXPECT_EQ(wrong.status, 400) << wrong.body;
  EXPECT_EQ(wrong.body, R"({"detail":"this sign-in belongs to another connector"})");

  // The right one signs in; sign-out drops it again.
  auto ok = As("POST", "/api/connectors/r/signin/paste", R"({"url":")" + back + R"("})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Keys(JSON(ok)), (std::vector<std::string>{"ok", "name", "connector"}));
  EXPECT_EQ(JSON(ok)["name"], json::Value("r"));
  // Without "/pending" the route removes a finished sign-in; with it, as above, it gives up one
  // that is still waiting.
  auto out = As("DELETE", "/api/connectors/r/signin");
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(Keys(JSON(out)), (std::vector<std::string>{"ok", "connector"}));
}

// The Google connector against the loopback stand-in of Google's endpoints.
class GoogleRoutesTest : public ConnectorRoutesTest {
 public:
  void SetUp() override {
    ConnectorRoutesTest::SetUp();
    // The token, revocation and userinfo addresses all move to the fake before a test makes its
    // first call, so nothing reaches Google itself.
    connectors::Google& g = *dom_->Connectors->Google;
    g.TokenURL = fake_.TokenURL();
    g.RevokeURL = fake_.RevokeURL();
    g.UserinfoURL = fake_.UserinfoURL();
    // Lines can be logged from a thread other than the test's, hence the lock. The callback holds
    // this fixture's address, so it must not be called after the fixture is gone.
    dom_->Connectors->OAuth->Logf = [this](std::string_view line) {
      std::lock_guard lock(log_mu_);
      logs_.emplace_back(line);
    };
    events_ = st_->Bus.Subscribe();
  }
  // Stores a finished sign-in directly, without going through the OAuth flow. The client given is
  // the one the token belongs to; signed_in is true only while it matches the saved client ID.
  void SignIn(const std::string& client) {
    store::NewOAuthToken t;
    t.Name = std::string(connectors::kGoogleName);
    // The tokens are encrypted with the registry's own secrets, so that the code under test can
    // read them back.
    t.Tokens = *reg_->Secrets->Encrypt(ctx_, json::Value(json::Obj{{"refresh_token", "rt"}, {"access_token", "at"}}));
    t.URL = fake_.TokenURL();
    t.TokenEndpoint = fake_.TokenURL();
    t.Issuer = std::string(connectors::kGoogleIssuer);
    t.ClientID = client;
    // An hour ahead on the test's clock and not the system's, so the token counts as valid however
    // long the test runs.
    t.ExpiresAt = api_clocks_.UnixSeconds() + 3600;
    ASSERT_TRUE(st_->SetOAuthToken(ctx_, t));
  }
  // The sign-in states of the google events published since the last call.
  std::vector<std::string> Events() {
    std::vector<std::string> out;
    // Takes everything waiting off the queue, so the next call starts from here. Events of other
    // types are dropped on the way.
    while (auto ev = events_->C.TryRecv()) {
      if (ev->Type() != "google") continue;
      auto v = json::ParseJSON(ev->JSON());
      // An event that can't be parsed turns into "?", which makes a comparison fail where skipping
      // it would hide it.
      out.emplace_back(v ? std::string((*v)["signin"].Str()) : "?");
    }
    return out;
  }
  std::vector<std::string> Logs() {
    std::lock_guard lock(log_mu_);
    return logs_;
  }

  fakes::FakeGoogle fake_;
  std::shared_ptr<bus::Subscription> events_;
  // Guards logs_, which the log callback fills while a test may be reading it; Logs therefore
  // hands out a copy.
  std::mutex log_mu_;
  std::vector<std::string> logs_;
};

TEST_F(GoogleRoutesTest, SettingsSecretAndClient) {
  auto put = As("PUT", "/api/google", R"({"client_id":"one.apps.googleusercontent.com","client_secret":"s3cret","services":["gmail"]})");
  ASSERT_EQ(put.status, 200) << put.body;
  // The answer tells whether a secret is set and has no field for the secret itself.
  EXPECT_EQ(Keys(JSON(put)), (std::vector<std::string>{"enabled", "client_id", "client_secret_set", "project_id",
                                                       "services", "catalog", "signed_in", "email", "client_matches",
                                                       "needs_consent", "pending", "servers", "installed"}));
  EXPECT_EQ(Events(), (std::vector<std::string>{"saved"}));
  // An empty text and null both mean "leave the secret as it is", so a form that doesn't know the
  // secret can be saved without erasing it.
  for (const std::string body : {R"({"client_secret":""})", R"({"client_secret":null})"}) {
    auto keep = As("PUT", "/api/google", body);
    ASSERT_EQ(keep.status, 200) << keep.body;
    EXPECT_EQ(JSON(keep)["client_secret_set"], json::Value(true)) << body;
  }
  // The route only says that a secret is set, so the value is read from the registry to show that
  // it is still the first one.
  auto stored = reg_->Values(ctx_, {"google.client_secret"});
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Val("google.client_secret"), json::Value("s3cret"));

  SignIn("one.apps.googleusercontent.com");
  // Changing the services keeps the sign-in, as the client stays the same.
  auto services = As("PUT", "/api/google", R"({"services":["gmail","calendar"]})");
  EXPECT_EQ(JSON(services)["signed_in"], json::Value(true)) << services.body;
  auto started = As("POST", "/api/google/signin", "", {"Host: 127.0.0.1:8770"});
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(Keys(JSON(started)), (std::vector<std::string>{"authorize_url", "expires_at", "expires_in", "paste",
                                                           "redirect_uri"}));
  // A new client ID ends both: the stored token belongs to the old client, and the sign-in started
  // just above is no longer pending.
  auto moved = As("PUT", "/api/google", R"({"client_id":"two.apps.googleusercontent.com"})");
  ASSERT_EQ(moved.status, 200) << moved.body;
  EXPECT_EQ(JSON(moved)["signed_in"], json::Value(false));
  EXPECT_TRUE(JSON(moved)["pending"].IsNull()) << moved.body;

  std::string many = "[";
  // 33 entries, all the same: as with the message ids, the limit counts entries and not distinct
  // services.
  for (int i = 0; i < 33; ++i) many += std::string(i ? "," : "") + "\"gmail\"";
  many += "]";
  auto over = As("PUT", "/api/google", R"({"services":)" + many + "}");
  EXPECT_EQ(over.status, 422);
  EXPECT_NE(over.body.find("List should have at most 32 items after validation, not 33"), std::string::npos)
      << over.body;
}

TEST_F(GoogleRoutesTest, SigninTestCancelAndSignOut) {
  // The client ID is there but the secret isn't, which is enough for the sign-in to be refused.
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"google.client_id", "one.apps.googleusercontent.com"}, {"google.services", json::List{"gmail"}}}));
  auto nosecret = As("POST", "/api/google/signin", "", {"Host: 127.0.0.1:8770"});
  EXPECT_EQ(nosecret.status, 400);
  EXPECT_EQ(nosecret.body, R"({"detail":"add the OAuth client ID and secret first"})");

  auto test = As("POST", "/api/google/test");
  // A failed check is a result and not a failed request: the status is 200 and the body says ok
  // false.
  ASSERT_EQ(test.status, 200) << test.body;
  EXPECT_TRUE(test.body.starts_with(R"({"ok":false,"error":"not signed in","status":{"enabled":)")) << test.body;

  (void)Events();
  // With nothing pending the cancel succeeds silently; the queue was emptied just before, so an
  // event from it would show.
  auto cancel = As("DELETE", "/api/google/signin/pending");
  ASSERT_EQ(cancel.status, 200) << cancel.body;
  EXPECT_TRUE(Events().empty());

  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"google.client_secret", "s3cret"}}));
  auto started = As("POST", "/api/google/signin", "", {"Host: 127.0.0.1:8770"});
  ASSERT_EQ(started.status, 200) << started.body;
  auto cancelled = As("DELETE", "/api/google/signin/pending");
  ASSERT_EQ(cancelled.status, 200);
  EXPECT_TRUE(JSON(cancelled)["pending"].IsNull());
  // Both events come in order, and the secret written straight to the registry adds none: the
  // "saved" event belongs to the settings route.
  EXPECT_EQ(Events(), (std::vector<std::string>{"started", "cancelled"}));

  // The revocation at Google fails: the sign-out still goes through.
  SignIn("one.apps.googleusercontent.com");
  // Replaces the fake's address from SetUp by a loopback port where no server is expected, so the
  // revocation fails at connecting.
  dom_->Connectors->Google->RevokeURL = "http://127.0.0.1:1/revoke";
  auto out = As("DELETE", "/api/google/signin");
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(JSON(out)["signed_in"], json::Value(false));
  EXPECT_EQ(Events(), (std::vector<std::string>{"signed_out"}));
  bool logged = false;
  // Only the start of the line is compared, since the rest depends on the network error.
  for (const std::string& l : Logs()) logged |= l.starts_with("Google revoke failed: ");
  EXPECT_TRUE(logged);
}

// The callback page's script in Debian's chromium (headless): the DOM
// after the completion call settled.
std::string Chromium(const std::string& url, const std::string& profile) {
  // The single quotes keep the & of a query from ending the shell command, so neither the address
  // nor the profile path may contain a single quote. Home and user data both lie in the profile,
  // which keeps runs apart. The virtual time budget gives the page's script time to finish its
  // call before the DOM is printed.
  const std::string cmd = "HOME='" + profile + "' /usr/bin/chromium --headless --no-sandbox --disable-gpu "
                          "--no-first-run --user-data-dir='" + profile + "' --virtual-time-budget=10000 --dump-dom '" +
                          url + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  // The output is collected in pieces until the browser closes its end. One that fails to start
  // gives an empty text, which the callers' searches then report.
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string StateOf(const std::string& url) {
  std::smatch m;
  // The leading ? or & makes sure that the whole parameter is called state, and the value ends at
  // the next &: "?a=1&state=xyz&b=2" gives "xyz". It stays percent-encoded, which suits putting it
  // back into an address.
  if (!std::regex_search(url, m, std::regex("[?&]state=([^&]+)"))) return "";
  return m[1];
}

class GoogleBrowserTest : public GoogleRoutesTest {
 public:
  // Set in the constructor because the inherited SetUp reads it before serving; after that it
  // would have no effect.
  GoogleBrowserTest() { behind_proxy_ = false; }
};

TEST_F(GoogleBrowserTest, CallbackPageInChromium) {
  if (!std::filesystem::exists("/usr/bin/chromium")) GTEST_SKIP() << "Debian's chromium is not installed";
  // All three settings are written directly, so the sign-in further down can start without a visit
  // to the settings route.
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"google.client_id", "one.apps.googleusercontent.com"},
                                           {"google.client_secret", "s3cret"},
                                           {"google.services", json::List{"gmail"}}}));
  // The answer to the code exchange has to be in place before the second browser run, whose
  // completion call asks for it.
  fake_.Answer("/token", 200,
               R"({"access_token":"at","refresh_token":"rt","expires_in":3600,"token_type":"Bearer",)"
               R"("id_token":"h.eyJpc3MiOiJodHRwczovL2FjY291bnRzLmdvb2dsZS5jb20iLCJlbWFpbCI6Im93bmVyQGV4YW1wbGUuY29tIn0.s"})");
  // A real browser connects here, so the address needs the port really listened on, not the
  // made-up 8770 of the Host headers above.
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);

  // Not signed in to this browser: the page asks to sign in and paste.
  same_user_ = false;
  const std::string out = Chromium(base + "/api/connectors/oauth/callback?code=c&state=x", dir_.File("chrome-a"));
  EXPECT_NE(out.find("اول وارد اوریم AI شو"), std::string::npos) << out;
  EXPECT_NE(out.find("در این مرورگر وارد اوریم AI نشدهای. وارد شو، بعد آدرس کامل همین صفحه را از نوار آدرس کپی کن و در صفحهٔ آن اتصال بچسبان."),
            std::string::npos)
      << out;

  // The same user's browser on this computer finishes the sign-in.
  same_user_ = true;
  // Do brings no session: being the same user on the same computer is what lets this request
  // through.
  auto started = Do("POST", "/api/google/signin", "", {"Content-Type: application/json"});
  ASSERT_EQ(started.status, 200) << started.body;
  // The state has to be the real one, as the completion finds the sign-in by it. The code may be
  // anything, because the fake's token answer is fixed.
  const std::string state = StateOf(std::string(JSON(started)["authorize_url"].Str()));
  ASSERT_FALSE(state.empty());
  // A new profile, so nothing the first run stored can help this one.
  const std::string in =
      Chromium(base + "/api/connectors/oauth/callback?code=c&state=" + state, dir_.File("chrome-b"));
  EXPECT_NE(in.find("وارد شدی؛ میتوانی این زبانه را ببندی"), std::string::npos) << in;
  EXPECT_NE(in.find("اتصال: @google"), std::string::npos) << in;
  // The page's text alone wouldn't prove that the tokens were kept, so the server is asked as
  // well.
  auto card = Do("GET", "/api/google");
  EXPECT_EQ(JSON(card)["signed_in"], json::Value(true)) << card.body;
}

}  // namespace
}  // namespace orim::api::testing
