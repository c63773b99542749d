#include <gtest/gtest.h>

#include "outbound/outbound.h"

namespace orim::outbound {
namespace {

using netproxy::IP;

TEST(Blocked, AddressTable) {
  struct Case {
    const char* ip;
    bool strict;    // blocked with loopback refused
    bool loopback;  // blocked with loopback allowed
  };
  const Case cases[] = {
      {"8.8.8.8", false, false},
      {"93.184.216.34", false, false},
      {"127.0.0.1", true, false},
      {"127.9.9.9", true, false},
      {"::1", true, false},
      {"::ffff:127.0.0.1", true, false},
      {"10.1.2.3", true, true},
      {"10.0.0.1", true, true},
      {"::ffff:10.0.0.1", true, true},
      {"169.254.169.254", true, true},
      {"172.16.0.1", true, true},
      {"172.32.0.1", false, false},
      {"192.168.1.1", true, true},
      {"100.64.0.1", true, true},
      {"100.128.0.1", false, false},
      {"0.1.2.3", true, true},
      {"192.0.0.8", true, true},
      {"192.0.2.1", true, true},
      {"198.18.0.1", true, true},
      {"198.51.100.7", true, true},
      {"203.0.113.9", true, true},
      {"224.0.0.1", true, true},
      {"255.255.255.255", true, true},
      {"fd00::1", true, true},
      {"fe80::1%eth0", true, true},
      {"::", true, true},
      {"2001:db8::1", true, true},
      {"2002::1", true, true},
      {"2001::1", true, true},
      {"2001:20::1", false, false},
      {"2001:4860::1", false, false},
      {"2001:1::1", false, false},
      {"2001:1::3", true, true},
      {"2001:3::5", false, false},
      {"2001:4:112::1", false, false},
      {"2001:30::1", false, false},
      {"2606:4700::1111", false, false},
      {"4000::1", true, true},
  };
  for (const auto& c : cases) {
    auto ip = IP::Parse(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(Blocked(*ip, false), c.strict) << c.ip;
    EXPECT_EQ(Blocked(*ip, true), c.loopback) << c.ip;
  }
  EXPECT_TRUE(Blocked(IP(), true));
}

TEST(Guards, Errors) {
  auto r = StrictGuard()->Check("meta.test", *IP::Parse("169.254.169.254"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "meta.test points to a private, local or reserved address (169.254.169.254)");
  EXPECT_TRUE(Is(r.error(), kErrBlocked));
  ASSERT_NE(As<BlockedError>(r.error()), nullptr);
  EXPECT_EQ(As<BlockedError>(r.error())->Host, "meta.test");
  EXPECT_TRUE(LoopbackGuard()->Check("localhost", *IP::Parse("::1")).has_value());
  EXPECT_FALSE(LoopbackGuard()->Check("x", *IP::Parse("10.0.0.1")).has_value());
}

TEST(Redact, Texts) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"GET https://api.test/v1/x?key=abc&b=2 failed", "GET https://api.test/v1/x?*** failed"},
      {"dial socks5h://bob:hunter22@proxy.test:1080", "dial socks5h://bob:***@proxy.test:1080"},
      {"Authorization: Bearer abc.def-ghi", "Authorization: Bearer ***"},
      {"authorization: basic dXNlcjpwYXNz", "authorization: basic ***"},
      {"https://api.telegram.test/bot123456:AAH-x_y/getMe", "https://api.telegram.test/bot***/getMe"},
      {"\"http://a.test/?q=1\" and 'wss://b.test/s?t=2'", "\"http://a.test/?***\" and 'wss://b.test/s?***'"},
      {"http://a.test/p#frag?x", "http://a.test/p#frag?x"},
      // The key redaction runs last.
      {"token=abcdefgh12345", "token=***"},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
}

TEST(RedactURL, Forms) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"https://api.telegram.test/bot123456:AAH-x_y/sendMessage?chat_id=5#top",
       "https://api.telegram.test/bot***/sendMessage?***"},
      {"http://bob:hunter22@h.test:8080/p", "http://bob:***@h.test:8080/p"},
      {"http://bob:hun@ter22@h.test/p", "http://bob:***@h.test/p"},
      {"https://h.test/a/b", "https://h.test/a/b"},
      {"https://h.test/a?", "https://h.test/a?"},
      {"not a url ?x=1", "not a url ?x=1"},
      {"bad url http://h.test/?x=1", "bad url http://h.test/?***"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactURL(c.in), c.want) << c.in;
}

TEST(RedactError, URLErrors) {
  Error cause(kErrDeadlineExceeded, "dial tcp: bob:hunter22 refused; key abc; token in /bot42:XYZW_v/x");
  Error e = MakeURLError("Get", "http://bob:hunter22@h.test/bot42:XYZW_v/x?key=abc", cause);
  Error r = RedactError(e);
  EXPECT_EQ(r.What(), "Get \"http://bob:***@h.test/bot***/x?***\": dial tcp: bob:*** refused; key abc; token in /bot***/x");
  EXPECT_TRUE(IsTimeout(r));
  ASSERT_NE(As<URLError>(r), nullptr);
  EXPECT_EQ(As<URLError>(r)->Op, "Get");

  // Already redacted and nothing new: unchanged.
  Error plain = RedactError(Error("http://x.test/?a=secret"));
  EXPECT_EQ(plain.What(), "http://x.test/?***");
  EXPECT_EQ(RedactError(plain).What(), plain.What());
  ASSERT_NE(plain.Cause(), nullptr);
  EXPECT_EQ(plain.Cause()->What(), "http://x.test/?a=secret");

  Error w = RedactWith(Error(kErrTooLarge, "sent header Sekrit-Value-9 and tok"), {"Sekrit-Value-9", "tok"});
  EXPECT_EQ(w.What(), "sent header *** and tok");
  EXPECT_TRUE(Is(w, kErrTooLarge));
}

TEST(Origin, DefaultPorts) {
  EXPECT_EQ(Origin("https://A.test/x"), "https://a.test:443");
  EXPECT_EQ(Origin("https://a.test:443/y"), "https://a.test:443");
  EXPECT_EQ(Origin("http://a.test"), "http://a.test:80");
  EXPECT_EQ(Origin("socks5://a.test"), "socks5://a.test:1080");
  EXPECT_EQ(Origin("http://[::1]:8080/"), "http://[::1]:8080");
  EXPECT_NE(Origin("http://a.test/"), Origin("http://b.test/"));
}

TEST(Headers, Canonical) {
  EXPECT_EQ(CanonicalHeaderKey("content-type"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("X-ORIM-agent-TASK"), "X-Orim-Agent-Task");
  EXPECT_EQ(CanonicalHeaderKey("bad header"), "bad header");
  Header h;
  HeaderAdd(h, "accept", "a");
  HeaderAdd(h, "Accept", "b");
  EXPECT_EQ(h["Accept"], (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(HeaderGet(h, "ACCEPT"), "a");
}

}  // namespace
}  // namespace orim::outbound
