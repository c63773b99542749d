/*
 * Tests OAuth discovery for MCP servers against a loopback server that answers from a table and
 * logs what it was asked. Discover posts to the MCP address, reads the sign-in challenge, fetches
 * the protected resource metadata and then the authorization server's metadata; the tests vary
 * these steps and compare the message or the logged order. The fixture allows plain loopback
 * addresses, and one test uses a client without that allowance. The remaining tests cover requests
 * and redirects one level down, then the helpers for headers, URLs and JSON, which need no server.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/strings.h"
#include "connectors/oauth.h"
#include "connectors/urls.h"
#include "fakes/httpserver/server.h"

namespace orim::connectors {
namespace {

using fakes::HttpReply;
using fakes::HttpRequest;

// A loopback server answering by method and path from a table, with a log
// of the requests in order ("POST /mcp").
class Fake {
 public:
  Fake()
      : srv_([this](const HttpRequest& r) {
          // Table keys and log entries hold the path without its query. When there is no question
          // mark, find gives npos and substr keeps the whole target.
          std::string path = r.target.substr(0, r.target.find('?'));
          std::lock_guard<std::mutex> g(mu_);
          // Logged before the table is consulted, so requests answered with 404 appear too. The
          // tests on lookup order depend on seeing those failed attempts.
          log_.push_back(r.method + " " + path);
          auto it = replies_.find(r.method + " " + path);
          if (it == replies_.end()) return HttpReply{404, {}, "{}"};
          // Works on a copy, so the placeholder is filled in for this answer only and the table
          // keeps its own text.
          HttpReply rep = it->second;
          for (auto& [k, v] : rep.headers) base_replace(v);
          base_replace(rep.body);
          return rep;
        }) {}
  // A second call with the same key replaces the reply, which lets a test change the server's
  // behaviour between two calls to Discover.
  void On(const std::string& key, HttpReply r) {
    std::lock_guard<std::mutex> g(mu_);
    replies_[key] = std::move(r);
  }
  // The key is a bare path here, whereas On expects the method in front of it.
  void JSON(const std::string& key, const std::string& body) { On("GET " + key, HttpReply{200, {}, body}); }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> g(mu_);
    return log_;
  }
  // The server's own origin ("http://127.0.0.1:PORT").
  std::string Base() const {
    // The final slash is removed so that "$BASE/token" does not turn into an address with two
    // slashes.
    std::string u = srv_.URL("/");
    return u.substr(0, u.size() - 1);
  }

 private:
  // "$BASE" in replies stands for the server's origin.
  void base_replace(std::string& s) const {
    const std::string b = Base();
    // The search goes on after the inserted text, so the replacement is never scanned again. The 5
    // is the length of "$BASE".
    for (size_t p = s.find("$BASE"); p != std::string::npos; p = s.find("$BASE", p + b.size())) s.replace(p, 5, b);
  }
  // Guards replies_ and log_, which the handler and the test both use. Base() takes no lock, so
  // the handler can reach it while holding this mutex, which is not recursive.
  std::mutex mu_;
  std::map<std::string, HttpReply> replies_;
  std::vector<std::string> log_;
  // Declared last, so it is built after the mutex, table and log that its handler uses, and
  // destroyed before them.
  fakes::HttpServer srv_;
};

// Metadata that Discover accepts: matching issuer, S256 and the code flow. Because it lists
// offline_access, that scope is added to the result; the other scope, "a", is not.
const char* kAS =
    R"({"issuer":"$BASE","authorization_endpoint":"$BASE/authorize","token_endpoint":"$BASE/token",)"
    R"("registration_endpoint":"$BASE/register","code_challenge_methods_supported":["S256"],)"
    R"("response_types_supported":["code"],"scopes_supported":["a","offline_access"]})";

class DiscoveryTest : public ::testing::Test {
 protected:
  DiscoveryTest() { oauth_.AllowInsecureLoopback = true; }
  std::string Err(const Result<Discovery>& d) { return d ? "ok" : d.error().What(); }
  Fake fake_;
  OAuth oauth_;
  base::Context ctx_;
};

TEST_F(DiscoveryTest, ChallengeMetadataFirstAndScopes) {
  // The metadata address in the challenge is relative and is resolved against the server. The
  // scopes of the challenge win over "zz" from the metadata.
  fake_.On("POST /mcp", HttpReply{401,
                                  {{"WWW-Authenticate",
                                    R"(Bearer realm="x", resource_metadata="/meta", scope="files.read files.write")"}},
                                  ""});
  fake_.JSON("/meta", R"({"resource":"$BASE/mcp","authorization_servers":["$BASE"],"scopes_supported":["zz"]})");
  fake_.JSON("/.well-known/oauth-authorization-server", kAS);
  auto d = oauth_.Discover(ctx_, fake_.Base() + "/mcp");
  ASSERT_TRUE(d) << d.error().What();
  EXPECT_EQ(base::Join(d->Scopes, " "), "files.read files.write offline_access");
  EXPECT_EQ(d->Resource, fake_.Base() + "/mcp");
  EXPECT_EQ(d->Issuer, fake_.Base());
  EXPECT_EQ(fake_.Log(), (std::vector<std::string>{"POST /mcp", "GET /meta", "GET /.well-known/oauth-authorization-server"}));
}

TEST_F(DiscoveryTest, WellKnownCandidatesInOrder) {
  // A 200 means that no sign-in was asked for, yet the metadata is still looked for before giving
  // up. The path's final slash is dropped for the lookup, so the form ending in /mcp comes first
  // and the bare form second.
  fake_.On("POST /mcp/", HttpReply{200, {}, "{}"});
  EXPECT_EQ(Err(oauth_.Discover(ctx_, fake_.Base() + "/mcp/")),
            "the server didn't ask for sign-in (HTTP 200) and publishes no OAuth metadata");
  EXPECT_EQ(fake_.Log(), (std::vector<std::string>{"POST /mcp/", "GET /.well-known/oauth-protected-resource/mcp",
                                                   "GET /.well-known/oauth-protected-resource"}));
  // An address without a path is posted to as "/". After a 401 the same lack of metadata gives a
  // different message.
  fake_.On("POST /", HttpReply{401, {}, ""});
  EXPECT_EQ(Err(oauth_.Discover(ctx_, fake_.Base())), "the server publishes no protected resource metadata");
}

TEST_F(DiscoveryTest, Refusals) {
  // prm is the protected resource metadata and as the authorization server's, both with $BASE
  // still in them. In the PKCE row the issuer differs from the listed server only by a final
  // slash, and the refusal is about PKCE, so that slash is tolerated. In the "other resource" row
  // /mc is a prefix of /mcp as text but not as a path, so it does not match.
  struct Case {
    std::string name, prm, as, want;
  } cases[] = {
      {"different issuer", R"({"authorization_servers":["$BASE/tenant"]})",
       R"({"issuer":"$BASE/other","code_challenge_methods_supported":["S256"]})",
       "the authorization server metadata names a different issuer"},
      {"plain PKCE only", R"({"authorization_servers":["$BASE/tenant"]})",
       R"({"issuer":"$BASE/tenant/","code_challenge_methods_supported":["plain"],"authorization_endpoint":"$BASE/a",)"
       R"("token_endpoint":"$BASE/t"})",
       "the authorization server doesn't support PKCE with S256, so Orim AI won't sign in to it"},
      {"no code flow", R"({"authorization_servers":["$BASE/tenant"]})",
       R"({"issuer":"$BASE/tenant","code_challenge_methods_supported":["S256"],"response_types_supported":["token"]})",
       "the authorization server doesn't support the authorization code flow"},
      {"other resource", R"({"resource":"$BASE/mc","authorization_servers":["$BASE/tenant"]})", "{}",
       "the protected resource metadata is for a different server"},
      {"no servers", R"({"authorization_servers":[]})", "{}",
       "the protected resource metadata names no authorization server"},
      {"bad token endpoint", R"({"authorization_servers":["$BASE/tenant"]})",
       R"({"issuer":"$BASE/tenant","code_challenge_methods_supported":["S256"],"authorization_endpoint":"$BASE/a",)"
       R"("token_endpoint":"ftp://x/t","registration_endpoint":null})",
       "the token endpoint must be an https URL"},
  };
  for (const auto& c : cases) {
    // A new server for each row starts with an empty table. Its port is known only at run time,
    // which is why the bodies use $BASE.
    Fake f;
    f.On("POST /mcp", HttpReply{401, {}, ""});
    f.JSON("/.well-known/oauth-protected-resource/mcp", c.prm);
    // The issuer's path comes after the well-known name, not before it.
    f.JSON("/.well-known/oauth-authorization-server/tenant", c.as);
    EXPECT_EQ(Err(oauth_.Discover(ctx_, f.Base() + "/mcp")), c.want) << c.name;
  }
}

TEST_F(DiscoveryTest, IssuerPathLookupOrderAndSecondServer) {
  fake_.On("POST /mcp", HttpReply{401, {}, ""});
  // A null resource is treated as absent, so the MCP address itself becomes the resource. The
  // first listed server publishes nothing, and discovery moves on to the second.
  fake_.JSON("/.well-known/oauth-protected-resource/mcp",
             R"({"resource":null,"authorization_servers":["$BASE/tenant","$BASE"]})");
  fake_.JSON("/.well-known/oauth-authorization-server", kAS);
  auto d = oauth_.Discover(ctx_, fake_.Base() + "/mcp");
  ASSERT_TRUE(d) << d.error().What();
  EXPECT_EQ(d->Issuer, fake_.Base());
  EXPECT_EQ(d->Resource, fake_.Base() + "/mcp");
  EXPECT_EQ(base::Join(d->Scopes, " "), "offline_access");  // the resource named none
  auto log = fake_.Log();
  // The first two entries are the post and the protected resource lookup. Three tries follow for
  // the server with a path, then one for the server without.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[2], "GET /.well-known/oauth-authorization-server/tenant");
  EXPECT_EQ(log[3], "GET /.well-known/openid-configuration/tenant");
  EXPECT_EQ(log[4], "GET /tenant/.well-known/openid-configuration");
  EXPECT_EQ(log[5], "GET /.well-known/oauth-authorization-server");
}

TEST_F(DiscoveryTest, MetadataURLFailureStops) {
  fake_.On("POST /mcp", HttpReply{401, {{"WWW-Authenticate", "Bearer resource_metadata=\"/meta\""}}, ""});
  // A 500 at the address given by the challenge ends discovery at once, so only the post and this
  // request are logged.
  fake_.On("GET /meta", HttpReply{500, {}, ""});
  EXPECT_EQ(Err(oauth_.Discover(ctx_, fake_.Base() + "/mcp")), "the protected resource metadata URL: HTTP 500");
  EXPECT_EQ(fake_.Log().size(), 2u);
  // A 404 there goes on to the well-known forms.
  fake_.On("GET /meta", HttpReply{404, {}, ""});
  EXPECT_EQ(Err(oauth_.Discover(ctx_, fake_.Base() + "/mcp")), "the server publishes no protected resource metadata");
  // The log was not cleared: the two earlier requests are followed by a post, /meta and the two
  // well-known forms, which makes six.
  EXPECT_EQ(fake_.Log().size(), 6u);
}

TEST_F(DiscoveryTest, GuardedInitialize) {
  // Without the loopback allowance the MCP server's address is checked
  // before anything is sent.
  OAuth strict;
  // Nothing listens on this port, so an attempt to connect would end in a connection error.
  // Getting the address message instead shows that the check came first.
  const fakes::DeadPort dead;
  EXPECT_EQ(Err(strict.Discover(ctx_, "https://127.0.0.1:" + std::to_string(dead.Port()) + "/mcp")),
            "the MCP server points to a private, local or reserved address");
  strict.Resolve = [](const base::Context&, const std::string&) -> Result<std::vector<netproxy::IP>> {
    return std::vector<netproxy::IP>{netproxy::IP::V4(10, 0, 0, 1)};
  };
  EXPECT_EQ(Err(strict.Discover(ctx_, "https://mcp.example.test/mcp")),
            "the MCP server points to a private, local or reserved address");
  EXPECT_EQ(Err(strict.Discover(ctx_, "ftp://x/")), "the connector has no http(s) url");
  EXPECT_TRUE(fake_.Log().empty());
}

TEST_F(DiscoveryTest, Redirects) {
  ClientPair c = *oauth_.clients(ctx_);
  fake_.On("GET /a", HttpReply{302, {{"Location", "/b"}}, ""});
  fake_.On("GET /b", HttpReply{302, {{"Location", "/c"}}, ""});
  fake_.On("GET /c", HttpReply{302, {{"Location", "/d"}}, ""});
  fake_.On("GET /d", HttpReply{302, {{"Location", "/e"}}, ""});
  fake_.On("GET /x", HttpReply{302, {{"Location", "http://localhost:1/y"}}, ""});
  fake_.JSON("/e", R"({"ok": NaN})");
  // From /b there are three redirects, to /c, /d and /e, and they are followed. Starting at /a
  // adds a fourth, which is one too many.
  auto r = oauth_.getJSON(ctx_, c, fake_.Base() + "/b", "L");
  ASSERT_TRUE(r && *r) << (r ? "none" : r.error().What());
  // The bare NaN is not standard JSON but is accepted on reading, and it is written back as null.
  EXPECT_EQ(json::Marshal(**r).value(), R"({"ok":null})");
  r = oauth_.getJSON(ctx_, c, fake_.Base() + "/a", "L");
  EXPECT_EQ(r ? "ok" : r.error().What(), "L: too many redirects");
  // The target differs from the server in host and port. The message speaks of another site, not
  // of a failed connection to port 1.
  r = oauth_.getJSON(ctx_, c, fake_.Base() + "/x", "L");
  EXPECT_EQ(r ? "ok" : r.error().What(), "L redirected to another site");
}

TEST_F(DiscoveryTest, PostsAreNotRedirectedAndAnswersAreCapped) {
  ClientPair c = *oauth_.clients(ctx_);
  fake_.On("POST /t", HttpReply{307, {{"Location", "/u"}}, ""});
  // Following a 307 would send the body again to the new address. The caller gets the 307 itself
  // and decides what to do.
  auto r = oauth_.request(ctx_, c, true, "POST", fake_.Base() + "/t", "L", std::string("x"), {}, false);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->Status, 307);
  // The limit is 262144 bytes (256 KiB) and is inclusive: a body of exactly that size is returned
  // whole, and one byte more is refused.
  fake_.On("GET /big", HttpReply{200, {}, std::string(262145, 'x')});
  fake_.On("GET /fits", HttpReply{200, {}, std::string(262144, 'x')});
  r = oauth_.request(ctx_, c, true, "GET", fake_.Base() + "/big", "L", std::nullopt, {}, false);
  EXPECT_EQ(r ? "ok" : r.error().What(), "L: response too large");
  r = oauth_.request(ctx_, c, true, "GET", fake_.Base() + "/fits", "L", std::nullopt, {}, false);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Body.size(), 262144u);
  // A 404 is a success that holds no value, while the 500 below is an error. This difference lets
  // a caller try the next candidate after the first and stop after the second.
  auto j = oauth_.getJSON(ctx_, c, fake_.Base() + "/missing", "L");
  ASSERT_TRUE(j);
  EXPECT_FALSE(*j);
  fake_.On("GET /err", HttpReply{500, {}, "{}"});
  j = oauth_.getJSON(ctx_, c, fake_.Base() + "/err", "L");
  EXPECT_EQ(j ? "ok" : j.error().What(), "L: HTTP 500");
  // The label given by the caller opens the message. Text that is not JSON also reports the HTTP
  // status, whereas valid JSON of the wrong type, here a list, does not.
  EXPECT_EQ(JSONObject(400, "<html>", "the registration endpoint").error().What(),
            "the registration endpoint: not JSON (HTTP 400)");
  EXPECT_EQ(JSONObject(200, "[1]", "L").error().What(), "L: not a JSON object");
  fakes::DeadPort dead;
  r = oauth_.request(ctx_, c, true, "GET", "http://127.0.0.1:" + std::to_string(dead.Port()) + "/", "L", std::nullopt,
                     {}, false);
  ASSERT_FALSE(r);
  // Only the beginning is compared, since the detail after it may vary.
  EXPECT_TRUE(r.error().What().starts_with("L: ConnectError")) << r.error().What();
}

TEST(BearerParams, Forms) {
  // A header may hold several challenges, and only the Bearer one counts: the later Basic realm
  // "x" must not replace "r". The scheme matches in any case and parameter names come out in lower
  // case. A Bearer without parameters gives an empty set, which is not the same as having no
  // Bearer challenge at all.
  struct Case {
    std::string header;
    std::string want;  // "none", or k=v pairs joined by ";"
  } cases[] = {
      {R"(Bearer realm="r", scope="a b", Basic realm="x")", "realm=r;scope=a b"},
      {R"(Basic realm="x")", "none"},
      {R"(BEARER Error="e")", "error=e"},
      {"Bearer", ""},
      {R"(Bearer x="a\"b", y="")", "x=a\"b;y="},
      {"Basic realm=x, Bearer resource_metadata=/m", "resource_metadata=/m"},
  };
  for (const auto& c : cases) {
    auto p = BearerParams(c.header);
    std::string got = "none";
    if (p) {
      std::vector<std::string> parts;
      for (const auto& [k, v] : *p) parts.push_back(k + "=" + v);
      got = base::Join(parts, ";");
    }
    EXPECT_EQ(got, c.want) << c.header;
  }
}

TEST(URLForms, CoversAndWellKnown) {
  // A resource covers addresses at or below its path, measured in whole segments: /mcp covers
  // /mcp/sub, but /mc does not cover /mcp. The default port, a final slash and the case of the
  // host are ignored, while a different scheme is not.
  struct Case {
    std::string resource, url;
    bool want;
  } cases[] = {
      {"https://h", "https://h/any/path", true},       {"https://h/mc", "https://h/mcp", false},
      {"https://h:443/mcp", "https://h/mcp/", true},   {"http://h/mcp", "https://h/mcp", false},
      {"https://h/mcp", "https://h/mcp/sub", true},    {"https://H/mcp", "https://h/mcp", true},
  };
  for (const auto& c : cases) EXPECT_EQ(Covers(c.resource, c.url), c.want) << c.resource << " " << c.url;
  // The well-known part goes between host and path; the final slash, query and fragment are
  // dropped.
  EXPECT_EQ(WellKnown("https://h/mcp/?q#f", "x"), "https://h/.well-known/x/mcp");
  // Without a path there are two candidates, not the three tried for an issuer such as /tenant.
  EXPECT_EQ(base::Join(ASMetadataURLs("https://h/"), " "),
            "https://h/.well-known/oauth-authorization-server https://h/.well-known/openid-configuration");
  // Scheme and host are put in lower case and the fragment is removed, but the path keeps its case
  // because it may be significant.
  EXPECT_EQ(Canonical("HTTPS://Host.Example/Path#frag"), "https://host.example/Path");
}

TEST(URLForms, CheckURL) {
  struct Case {
    json::Value v;
    bool allow;
    std::string want;
  } cases[] = {
      {json::Value(), false, "L is missing"},
      {"", false, "L is missing"},
      {"http://example.com/", false, "L must be an https URL"},
      {"http://localhost./x", true, "ok"},
      {"http://[::1]:8/x", true, "ok"},
      {"http://10.0.0.1/x", true, "L must be an https URL"},
      {"https://u@h/", false, "L is not a valid URL"},
      {"https://h/#f", false, "L is not a valid URL"},
      {"https://h/a b", false, "L is not a valid URL"},
      {"https://h:99999/", false, "L is not a valid URL"},
      {"https://[1.2/", false, "L is not a valid URL"},
      {"https:///path", false, "L is not a valid URL"},
  };
  for (const auto& c : cases) {
    auto r = CheckURL(c.v, "L", c.allow);
    EXPECT_EQ(r ? "ok" : r.error().What(), c.want) << json::Marshal(c.v).value_or("");
    if (!r) {
      // Each refusal carries an OAuthErrorInfo with status 502, in addition to its message.
      EXPECT_EQ(As<OAuthErrorInfo>(r.error())->Status, 502);
    }
  }
}

TEST(URLForms, ShortAndPyLoads) {
  // Runs of white space shrink to one space and the ends are trimmed. The limit counts characters
  // and includes the ellipsis: at 4, "abcdef" keeps three letters plus "…". The four Persian
  // letters take eight bytes and are still not cut.
  EXPECT_EQ(Short("  a\tb\n ", 10), "a b");
  EXPECT_EQ(Short("abcdef", 4), "abc…");
  EXPECT_EQ(Short("ابجد", 4), "ابجد");
  // Infinity is read without an error, as Python's json module does, and written as null. The
  // quoted "NaN" is an ordinary text and stays as it is.
  auto v = PyLoads(R"({"a": [Infinity, -Infinity, "NaN"]})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::Marshal(*v).value(), R"({"a":[null,null,"NaN"]})");
  // Each value is valid alone, but a text must hold exactly one.
  auto bad = PyLoads("{} {}");
  EXPECT_EQ(bad ? "ok" : bad.error().What(), "extra data");
  // Outer spaces are removed and the scheme is put in lower case. Netloc keeps the user, brackets
  // and port, while Hostname() gives the bare address.
  auto s = URLSplit("  HTTP://u@[::1]:8/p?q#f");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Scheme + "|" + s->Netloc + "|" + s->Path + "|" + s->Query + "|" + s->Fragment, "http|u@[::1]:8|/p|q|f");
  EXPECT_EQ(s->Hostname(), "::1");
  EXPECT_TRUE(URLSplit("http://[vx]/"));  // any bracketed host starting with "v" is accepted
  // A reference that starts with a slash replaces the whole path, so nothing of /a/b remains.
  EXPECT_EQ(URLJoin("https://h/a/b", "/meta"), "https://h/meta");
}

}  // namespace
}  // namespace orim::connectors
