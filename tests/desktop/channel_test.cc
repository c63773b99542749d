/*
 * Table tests for three pure string checks: splitting a message into token, verb and url, deciding
 * whether an address is the issuer's authorize page, and telling runtime paths by their prefix.
 * The parser reports bad input through its ok field and the other two return a bool, so a refusal
 * is an ordinary result.
 */
#include "desktop/channel.h"

#include <gtest/gtest.h>

namespace orim::desktop {
namespace {

// Only the leading colons separate fields, so the colons inside the JSON survive and the url keeps
// its "y=1:2". An empty token still parses: ok speaks for the form, not for a matching token. An
// empty verb fails, and a payload must be a JSON object, so [1] is refused while {} gives an empty
// url.
TEST(ParseMessage, Table) {
  struct Case {
    const char* text;
    bool ok;
    const char* token;
    const char* verb;
    const char* url;
  } cases[] = {
      {"orim-agent:tok:loaded", true, "tok", "loaded", ""},
      {"orim-agent::loaded", true, "", "loaded", ""},
      {R"(orim-agent:tok:open:{"url":"https://a.example/x?y=1:2"})", true, "tok", "open", "https://a.example/x?y=1:2"},
      {R"(orim-agent:tok:open:{"url":"u","other":1})", true, "tok", "open", "u"},
      {R"(orim-agent:tok:open:{})", true, "tok", "open", ""},
      {"orim-agent:tok:open:not json", false, "", "", ""},
      {"orim-agent:tok:open:[1]", false, "", "", ""},
      {"orim-agent:tok:", false, "", "", ""},
      {"orim-agent:tok", false, "", "", ""},
      {"orim-agent:", false, "", "", ""},
      {"kelmo-agent:tok:loaded", false, "", "", ""},
      {"", false, "", "", ""},
  };
  for (const auto& c : cases) {
    Message m = ParseMessage(c.text);
    EXPECT_EQ(m.ok, c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(m.token, c.token) << c.text;
    EXPECT_EQ(m.verb, c.verb) << c.text;
    EXPECT_EQ(m.url, c.url) << c.text;
  }
}

TEST(SigninURL, Table) {
  const std::string issuer = "https://auth.orim.invalid";
  const std::string ok = "https://auth.orim.invalid/oauth/authorize?client_id=a&state=b";
  std::string longest = ok + "&pad=";
  // Here ok has 61 characters and the pad key 5, so 4030 letters bring the address to exactly
  // 4096, the longest one accepted.
  longest += std::string(4096 - longest.size(), 'x');
  struct Case {
    const char* name;
    std::string addr;
    bool ok;
  } cases[] = {
      {"the issuer's authorize page", ok, true},
      {"host in capitals", "HTTPS://AUTH.ORIM.INVALID/oauth/authorize", true},
      {"another host", "https://evil.example/oauth/authorize", false},
      {"a subdomain of the issuer", "https://x.auth.orim.invalid/oauth/authorize", false},
      {"a fragment", ok + "#frag", false},
      {"user information", "https://me@auth.orim.invalid/oauth/authorize", false},
      {"http", "http://auth.orim.invalid/oauth/authorize", false},
      {"another path", "https://auth.orim.invalid/oauth/token", false},
      {"4096 characters", longest, true},
      {"4097 characters", longest + "x", false},
      {"not an address", "auth.orim.invalid/oauth/authorize", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SigninURL(c.addr, issuer), c.ok) << c.name;
  // An issuer on plain http: only at a loopback host (a local stand-in),
  // and then only its own scheme.
  struct Other {
    const char* issuer;
    const char* addr;
    bool ok;
  } others[] = {
      {"http://127.0.0.1:8443", "http://127.0.0.1:8443/oauth/authorize?state=b", true},
      {"http://127.0.0.1:8443", "https://127.0.0.1:8443/oauth/authorize", false},
      {"http://127.0.0.1:8443", "http://127.0.0.1:8444/oauth/authorize", false},
      {"http://localhost:8443", "http://localhost:8443/oauth/authorize", true},
      {"http://auth.orim.invalid", "http://auth.orim.invalid/oauth/authorize", false},
      {"ftp://127.0.0.1", "ftp://127.0.0.1/oauth/authorize", false},
  };
  // The port is part of the match: 8444 fails against an issuer on 8443. The ftp pair is refused
  // although address and issuer agree.
  for (const auto& c : others) EXPECT_EQ(SigninURL(c.addr, c.issuer), c.ok) << c.issuer << " " << c.addr;
  EXPECT_EQ(longest.size(), 4096u);
}

// The prefix must be a whole first segment, which is why "/_orimx" fails.
TEST(RuntimePath, Prefix) {
  EXPECT_TRUE(RuntimePath("/_orim"));
  EXPECT_TRUE(RuntimePath("/_orim/stream/live"));
  EXPECT_FALSE(RuntimePath("/_orimx"));
  EXPECT_FALSE(RuntimePath("/api/_orim"));
}

}  // namespace
}  // namespace orim::desktop
