/*
 * Fixes how the desktop policy judges an address, and how its helpers name actions and derive
 * domains. The first test builds three policies (the app's own scheme, a plain http origin, an
 * empty origin) and puts each address of a table through the opening, navigation, origin and
 * callback questions, so one row shows the answers side by side. The other tests fix the words
 * used for actions and logged schemes, and the domains taken from connector templates. The tests
 * share no state, and since the table loop uses non-fatal checks, a failing row is named and the
 * rest still run.
 */
#include "desktop/policy.h"

#include <gtest/gtest.h>

namespace orim::desktop {
namespace {

// Every question the window code asks the policy, answered for one address
// by each of its operations.
TEST(Policy, DecisionTable) {
  // The domain lists of this policy come from PolicyFor, so the rows that expect a child window
  // for cloudflare.com or supabase.com depend on what that function fills in, not on a list
  // written here.
  const Policy app = PolicyFor("orim-app://localhost");
  // google.com stands among the child domains here, yet accounts.google.com is expected in the
  // system browser: that row passes only if the system list wins over the child list.
  const Policy http{"http://127.0.0.1:8790", {"cloudflare.com", "google.com"}, SystemDomains()};
  // With an empty origin no address may count as the app's own: its start page is blocked, while
  // an outside https page still goes to the system browser.
  const Policy early = PolicyFor("");
  // Rows are filled by position. A bool added between the others would shift the meaning of the
  // existing rows without a compile error.
  struct Case {
    const char* name;
    const Policy* pol;
    const char* addr;
    // The expected answer of Open. The loop also derives from it what OpenExternal must say, and
    // the action the main window gives when it refuses.
    Action open;
    bool same;
    bool main_ok;
    bool child_ok;
    bool viewer_ok;
    bool callback;
  };
  const Action B = Action::kBlock, I = Action::kInApp, V = Action::kViewer, C = Action::kChild,
               S = Action::kSystemBrowser;
  const Case cases[] = {
      {"own start page", &app, "orim-app://localhost/", I, true, true, true, true, false},
      {"own bare origin", &app, "orim-app://localhost", I, true, true, true, true, false},
      {"own index.html", &app, "orim-app://localhost/index.html", I, true, true, true, true, false},
      {"own start page with query and fragment", &app, "orim-app://localhost/?a=1#x", I, true, true, true, true, false},
      {"own other path", &app, "orim-app://localhost/files/a.pdf", V, true, true, true, true, false},
      {"own other path with query", &app, "orim-app://localhost/view?x=1", V, true, true, true, true, false},
      {"own scheme, other host", &app, "orim-app://evil/", B, false, false, false, false, false},
      {"own scheme in capitals", &app, "ORIM-APP://LOCALHOST/", I, true, true, true, true, false},
      {"callback page", &app, "orim-app://localhost/api/connectors/oauth/callback?code=1", V, true, true, true, true,
       true},
      {"callback path on another origin", &app, "https://mcp.cloudflare.com/api/connectors/oauth/callback", C, false,
       false, true, false, false},
      {"http origin start page", &http, "http://127.0.0.1:8790/", I, true, true, true, true, false},
      {"http origin, other port", &http, "http://127.0.0.1:8791/", S, false, false, false, false, false},
      {"http origin, user info", &http, "http://me@127.0.0.1:8790/", B, false, false, false, false, false},
      {"empty origin: own page is not own", &early, "orim-app://localhost/", B, false, false, false, false, false},
      {"empty origin: outside page", &early, "https://example.com/", S, false, false, false, false, false},
      {"child domain subdomain over https", &app, "https://dash.cloudflare.com/oauth", C, false, false, true, false,
       false},
      {"child domain itself", &app, "https://supabase.com/x", C, false, false, true, false, false},
      {"child domain over http", &app, "http://dash.cloudflare.com/oauth", S, false, false, false, false, false},
      {"system domain before child domains", &http, "https://accounts.google.com/o/oauth2", S, false, false, false,
       false, false},
      {"system domain", &app, "https://login.microsoftonline.com/common", S, false, false, false, false, false},
      {"look-alike of a child domain", &app, "https://evilcloudflare.com/", S, false, false, false, false, false},
      {"mailto", &app, "mailto:someone@example.com", S, false, false, false, false, false},
      {"file", &app, "file:///etc/passwd", B, false, false, false, false, false},
      {"javascript", &app, "javascript:alert(1)", B, false, false, false, false, false},
      {"data", &app, "data:text/html,hello", B, false, false, false, false, false},
      {"https with user info", &app, "https://user:pw@dash.cloudflare.com/", B, false, false, false, false, false},
      {"http with user info", &app, "http://user@example.com/", B, false, false, false, false, false},
      {"about:blank in capitals with blanks", &app, "  ABOUT:BLANK ", B, false, true, true, true, false},
      {"about:srcdoc", &app, "about:srcdoc", B, false, true, true, true, false},
      {"trailing dot and capitals", &app, "https://DASH.CloudFlare.COM./x", C, false, false, true, false, false},
      {"trailing dot on a system domain", &app, "https://accounts.google.com./", S, false, false, false, false, false},
      {"outside site", &app, "https://example.com/page", S, false, false, false, false, false},
      {"not an address", &app, "not a url", B, false, false, false, false, false},
      {"empty", &app, "   ", B, false, false, false, false, false},
      {"no host", &app, "https:///path", B, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    const Policy& p = *c.pol;
    // Names are compared instead of enum values, so a failure prints a word such as "viewer".
    EXPECT_EQ(ActionName(p.Open(c.addr)), ActionName(c.open)) << c.name;
    // Outside the app there are two answers: what Open blocks stays blocked, and the rest goes to
    // the system browser, even the app's own start page.
    EXPECT_EQ(ActionName(p.OpenExternal(c.addr)), ActionName(c.open == B ? B : S)) << c.name;
    EXPECT_EQ(p.SameOrigin(c.addr), c.same) << c.name;
    auto [ok, act] = p.MainNavigation(c.addr);
    EXPECT_EQ(ok, c.main_ok) << c.name;
    EXPECT_EQ(ActionName(act), ActionName(ok ? I : c.open)) << c.name;
    EXPECT_EQ(p.ChildNavigation(c.addr), c.child_ok) << c.name;
    EXPECT_EQ(p.ViewerNavigation(c.addr), c.viewer_ok) << c.name;
    EXPECT_EQ(p.IsCallback(c.addr), c.callback) << c.name;
  }
}

TEST(Policy, Names) {
  EXPECT_EQ(ActionName(Action::kBlock), "block");
  EXPECT_EQ(ActionName(Action::kInApp), "in-app");
  EXPECT_EQ(ActionName(Action::kViewer), "viewer");
  EXPECT_EQ(ActionName(Action::kChild), "child");
  EXPECT_EQ(ActionName(Action::kSystemBrowser), "system-browser");
  // A value that is none of the five above must read as "block", the strictest answer.
  EXPECT_EQ(ActionName(static_cast<Action>(9)), "block");
  EXPECT_EQ(LoggedScheme("FTP://x"), "ftp");
  // Nothing stands before the colon here, and the last case has no colon at all; both log a fixed
  // word instead of the input.
  EXPECT_EQ(LoggedScheme(":x"), "malformed");
  EXPECT_EQ(LoggedScheme("abcdefghijklmnopqrst:x"), "malformed");  // colon at 20
  EXPECT_EQ(LoggedScheme("nothing"), "malformed");
}

TEST(Policy, ChildDomainsOfTemplates) {
  auto make = [](std::string auth, std::string url) {
    connectors::Template t;
    t.Auth = std::move(auth);
    t.Transport.URL = std::move(url);
    return t;
  };
  std::vector<connectors::Template> ts = {
      make("oauth", "https://mcp.b.example.com/mcp"),
      make("oauth", "https://a.example.org/x"),
      make("oauth", "https://other.example.com/"),  // same registrable domain: once
      make("key", "https://key.example.net/"),      // not oauth
      make("oauth", "http://plain.example.io/"),    // not https
      make("oauth", ""),                            // no URL
      make("oauth", "https://localhost/mcp"),       // a single label
  };
  // The comparison depends on order. mcp.b.example.com yields example.com, a.example.org yields
  // example.org, other.example.com adds nothing new, and the last four templates each miss one
  // condition.
  EXPECT_EQ(ChildDomains(ts), (std::vector<std::string>{"example.com", "example.org"}));
  // The built-in catalogue's oauth services.
  EXPECT_EQ(ChildDomains(connectors::Templates()),
            (std::vector<std::string>{"cloudflare.com", "supabase.com", "huggingface.co"}));
  // Only the number is fixed here, so adding or removing a system domain means changing it too.
  EXPECT_EQ(SystemDomains().size(), 5u);
}

}  // namespace
}  // namespace orim::desktop
