#include "netproxy/netproxy.h"
#include "netproxy/url.h"

#include <gtest/gtest.h>

#include <mutex>

#include <boost/url/parse.hpp>

namespace orim::netproxy {
namespace {

boost::urls::url U(std::string_view s) {
  auto r = boost::urls::parse_uri_reference(s);
  EXPECT_TRUE(r.has_value()) << s;
  return boost::urls::url(*r);
}

TEST(Parse, AcceptsAndNormalises) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"http://proxy.test:3128", "http://proxy.test:3128"},
      {"  http://proxy.test:3128/  ", "http://proxy.test:3128"},
      {"HTTP://proxy.test:3128", "http://proxy.test:3128"},
      {"https://proxy.test", "https://proxy.test"},
      {"socks5://127.0.0.1:1080", "socks5://127.0.0.1:1080"},
      {"socks5h://u:p@[::1]:1080", "socks5h://u:p@[::1]:1080"},
      {"http://proxy.test:65535", "http://proxy.test:65535"},
      // Unicode white space around the URL is trimmed too.
      {"\xc2\xa0http://proxy.test:3128\xe3\x80\x80", "http://proxy.test:3128"},
      // The user information ends at the last "@": a raw "@" belongs to the password.
      {"http://bob:p@ss@proxy.test:3128", "http://bob:p%40ss@proxy.test:3128"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().What();
    EXPECT_EQ(r->buffer(), c.want) << c.in;
  }
}

TEST(Parse, Messages) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"proxy.test:3128", "invalid proxy URL proxy.test:3128"},
      {"127.0.0.1:3128", "invalid proxy URL 127.0.0.1:3128"},
      {"http://pro xy", "invalid proxy URL http://pro xy"},
      {"ftp://proxy.test", "unsupported proxy scheme \"ftp\" (http, https, socks5, socks5h)"},
      {"FTP://proxy.test", "unsupported proxy scheme \"ftp\" (http, https, socks5, socks5h)"},
      {"//proxy.test:3128", "unsupported proxy scheme \"\" (http, https, socks5, socks5h)"},
      {"proxy.test", "unsupported proxy scheme \"\" (http, https, socks5, socks5h)"},
      {"http://:3128", "invalid proxy URL http://:3128: no host"},
      {"http:/just-a-path", "invalid proxy URL http:/just-a-path: no host"},
      {"http://proxy.test:0", "invalid proxy URL http://proxy.test:0: bad port"},
      {"http://proxy.test:65536", "invalid proxy URL http://proxy.test:65536: bad port"},
      // Text glued to the port is not a path.
      {"http://proxy.test:abc", "invalid proxy URL http://proxy.test:abc"},
      {"http://proxy.test:3128x", "invalid proxy URL http://proxy.test:3128x"},
      {"http://[::1]x", "invalid proxy URL http://[::1]x"},
      {"http://proxy.test:3128/x",
       "invalid proxy URL http://proxy.test:3128/x: only scheme://[user:pass@]host[:port]"},
      {"http://proxy.test:3128?", "invalid proxy URL http://proxy.test:3128?: only scheme://[user:pass@]host[:port]"},
      {"http://proxy.test#f", "invalid proxy URL http://proxy.test#f: only scheme://[user:pass@]host[:port]"},
      // The password never reaches the message.
      {"http://bob:hunter22@proxy.test:0", "invalid proxy URL http://bob:***@proxy.test:0: bad port"},
      {"http://bob:hun@ter22@proxy.test:0", "invalid proxy URL http://bob:***@proxy.test:0: bad port"},
      {"http://bob:hunter22@proxy.test/p",
       "invalid proxy URL http://bob:***@proxy.test/p: only scheme://[user:pass@]host[:port]"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.in);
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().What(), c.want) << c.in;
  }
  EXPECT_TRUE(Validate("").has_value());
  EXPECT_TRUE(Validate("   ").has_value());
  EXPECT_FALSE(Validate("ftp://x").has_value());
}

TEST(ParseURL, AuthorityRules) {
  struct Case {
    const char* in;
    const char* host;  // nullptr: refused
    const char* password;
    const char* path;
  };
  const Case cases[] = {
      {"http://u:p@h.test:81/x", "h.test", "p", "/x"},
      {"http://u:p@q@h.test/x@y?a@b#c@d", "h.test", "p@q", "/x@y"},
      {"//u:a@b@c@h.test", "h.test", "a@b@c", ""},
      {"http://h.test?q", "h.test", "", ""},
      {"mailto:a@b", "", "", "a@b"},
      {"http://h.test:80x/", nullptr, "", ""},
      {"http://[::1]x/", nullptr, "", ""},
      {"http://h.test:80:90", nullptr, "", ""},
      {"http://h h/", nullptr, "", ""},
      // A host that decodes to text with a NUL is refused: the resolver would
      // read "::1" out of this one.
      {"http://%3A%3A1%00.attacker.example/", nullptr, "", ""},
      {"http://evil.test%00.shop.test:80/", nullptr, "", ""},
      {"http://u:p@h%00/", nullptr, "", ""},
  };
  for (const auto& c : cases) {
    auto r = ParseURL(c.in);
    if (c.host == nullptr) {
      EXPECT_FALSE(r.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().What();
    EXPECT_EQ(r->host_address(), c.host) << c.in;
    EXPECT_EQ(r->password(), c.password) << c.in;
    EXPECT_EQ(r->path(), c.path) << c.in;
  }
}

TEST(ValidateNoProxy, Messages) {
  EXPECT_TRUE(ValidateNoProxy("").has_value());
  EXPECT_TRUE(ValidateNoProxy("localhost, 127.0.0.1 ,,*,.corp,10.0.0.0/8").has_value());
  EXPECT_TRUE(ValidateNoProxy("a.test\xc2\xa0,\xe3\x80\x80" "b.test").has_value());  // trimmed like blanks
  auto r = ValidateNoProxy("a.test, b test ,c d");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "\"b test\": entries are separated by commas, with no spaces inside");
  r = ValidateNoProxy("a\tb");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "\"a\\tb\": entries are separated by commas, with no spaces inside");
  r = ValidateNoProxy("ok,x\xc2\xa0y");  // no-break space
  ASSERT_FALSE(r.has_value());
  r = ValidateNoProxy("x\x01y");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "\"x\\x01y\": entries are separated by commas, with no spaces inside");
  EXPECT_TRUE(ValidateNoProxy(std::string(4096, 'a')).has_value());
  r = ValidateNoProxy(std::string(4097, 'a'));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "at most 4096 characters");
}

TEST(Redact, Forms) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"http://bob:hunter22@proxy.test:3128", "http://bob:***@proxy.test:3128"},
      {" http://bob:hunter22@proxy.test:3128 ", "http://bob:***@proxy.test:3128"},
      {"socks5://bob@proxy.test:1080", "socks5://bob@proxy.test:1080"},
      {"http://proxy.test:3128", "http://proxy.test:3128"},
      {"http://bob:@proxy.test", "http://bob:***@proxy.test"},
      {"http://bob:hun@ter22@proxy.test:3128", "http://bob:***@proxy.test:3128"},
      // Not a URL: the prefix pattern masks what it can, only at the start.
      {"http://bob:p w@proxy.test", "http://bob:p w@proxy.test"},
      {"http://bob:pa^ss@proxy.test:3128", "http://bob:***@proxy.test:3128"},
      {"see http://bob:pa^ss@proxy.test", "see http://bob:pa^ss@proxy.test"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Redact(c.in), c.want) << c.in;
}

TEST(SplitJoin, RoundTrip) {
  auto s = Split("http://bob:hunter22@proxy.test:3128");
  EXPECT_EQ(s.url, "http://bob@proxy.test:3128");
  EXPECT_EQ(s.password, "hunter22");
  EXPECT_EQ(Join(s.url, s.password), "http://bob:hunter22@proxy.test:3128");

  // A percent-escaped password comes out decoded and goes back encoded.
  s = Split("http://bob:a%40b@proxy.test");
  EXPECT_EQ(s.password, "a@b");
  EXPECT_EQ(Join(s.url, s.password), "http://bob:a%40b@proxy.test");
  // So does a raw "@": the host is what follows the last one.
  s = Split("http://bob:a@b@proxy.test");
  EXPECT_EQ(s.url, "http://bob@proxy.test");
  EXPECT_EQ(s.password, "a@b");

  s = Split("http://proxy.test:3128");
  EXPECT_EQ(s.url, "http://proxy.test:3128");
  EXPECT_EQ(s.password, "");
  EXPECT_EQ(Split(" not a url ").url, " not a url ");

  EXPECT_EQ(Join("http://bob@proxy.test", ""), "http://bob@proxy.test");
  EXPECT_EQ(Join("http://proxy.test", "pw"), "http://proxy.test");
  EXPECT_EQ(Join("http://bob:old@proxy.test", "new"), "http://bob:new@proxy.test");
  EXPECT_EQ(Join("::not a url", "pw"), "::not a url");
}

TEST(IsLoopback, Hosts) {
  for (const char* h : {"localhost", "LOCALHOST", "localhost.", "app.localhost", "127.0.0.1",
                        "127.0.0.5", "::1", "[::1]", "::ffff:127.0.0.1", "[[::1]]"}) {
    EXPECT_TRUE(IsLoopback(h)) << h;
  }
  for (const char* h : {"", "localhost.test", "mylocalhost", "10.0.0.1", "::2", "128.0.0.1"}) {
    EXPECT_FALSE(IsLoopback(h)) << h;
  }
  // A NUL is never part of a loopback name, whatever surrounds it.
  using namespace std::string_literals;
  for (const std::string& h : {"::1\0.attacker.example"s, "127.0.0.1\0x"s, "evil.test\0.localhost"s,
                               "localhost\0"s, "[::1\0]"s}) {
    EXPECT_FALSE(IsLoopback(h)) << h;
  }
}

TEST(Selector, RefusesAHostWithANul) {
  // Built outside ParseURL, as a caller may: a bypass entry must not match
  // the text after the NUL, and the target is refused, not sent direct.
  Settings s{"http://proxy.test:3128", "shop.test,.localhost"};
  for (const char* url : {"http://evil.test%00.shop.test/", "http://%3A%3A1%00.attacker.example/",
                          "http://evil.test%00.localhost/"}) {
    auto r = s.Selector().For(U(url));
    ASSERT_FALSE(r.has_value()) << url;
    EXPECT_NE(r.error().What().find("invalid host"), std::string::npos) << url;
  }
  // An entry with a NUL names no host: it bypasses nothing.
  using namespace std::string_literals;
  Settings nul{"http://proxy.test:3128", "shop.test\0x"s};
  auto r = nul.Selector().For(U("http://shop.test/"));
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->has_value());
  EXPECT_EQ(nul.ChromiumArgs().size(), 1u);
}

// Every form of a bypass entry without a scheme, and a few with one: what
// the server's own requests do and what the browser's bypass list receives,
// so that the two agree.
TEST(NoProxyEntries, ServerAndBrowserAgree) {
  struct Case {
    const char* entry;
    const char* chromium;  // the bypass-list items the entry gives
    std::vector<const char*> direct;
    std::vector<const char*> proxied;
  };
  const std::vector<Case> cases = {
      {"shop.test", "shop.test;*.shop.test",
       {"http://shop.test/", "https://a.shop.test:8443/"}, {"http://badshop.test/"}},
      {".shop.test", "*.shop.test", {"http://a.shop.test/"}, {"http://shop.test/", "http://badshop.test/"}},
      {"*.shop.test", "*.shop.test", {"http://a.shop.test/", "http://b.a.shop.test/"},
       {"http://shop.test/", "http://badshop.test/"}},
      {"*.SHOP.test", "*.SHOP.test", {"http://a.shop.test/"}, {"http://shop.test/"}},
      {"shop.test:8080", "shop.test:8080;*.shop.test:8080",
       {"http://shop.test:8080/", "http://a.shop.test:8080/"}, {"http://shop.test/", "http://shop.test:8081/"}},
      {".shop.test:8080", "*.shop.test:8080", {"http://a.shop.test:8080/"},
       {"http://shop.test:8080/", "http://a.shop.test/"}},
      {"*.shop.test:8080", "*.shop.test:8080", {"http://a.shop.test:8080/"},
       {"http://shop.test:8080/", "http://a.shop.test/"}},
      {"10.0.0.1", "10.0.0.1", {"http://10.0.0.1/", "http://10.0.0.1:81/"}, {"http://10.0.0.2/"}},
      {"10.0.0.1:8080", "10.0.0.1:8080", {"http://10.0.0.1:8080/"}, {"http://10.0.0.1/", "http://10.0.0.2:8080/"}},
      {"2001:DB8::1", "[2001:db8::1]", {"http://[2001:db8::1]/", "http://[2001:db8:0::1]:81/"},
       {"http://[2001:db8::2]/"}},
      {"[2001:db8::1]", "[2001:db8::1]", {"http://[2001:db8::1]/", "http://[2001:db8::1]:8080/"},
       {"http://[2001:db8::2]/"}},
      {"[2001:DB8:0::1]:8080", "[2001:db8::1]:8080", {"http://[2001:db8::1]:8080/"},
       {"http://[2001:db8::1]/", "http://[2001:db8::2]:8080/"}},
      {"::ffff:10.0.0.1", "::ffff:10.0.0.1", {"http://[::ffff:10.0.0.1]/"}, {"http://[::ffff:10.0.0.2]/"}},
      {"10.0.0.0/8", "10.0.0.0/8", {"http://10.2.3.4/", "http://[::ffff:10.2.3.4]/"}, {"http://11.0.0.1/"}},
      {"fd00::/8", "fd00::/8", {"http://[fd12::1]/"}, {"http://[fe80::1]/"}},
      {"https://shop.test", "https://shop.test", {"https://shop.test/"},
       {"http://shop.test/", "https://a.shop.test/"}},
      {"https://*.shop.test", "https://*.shop.test", {"https://a.shop.test/"}, {"https://shop.test/"}},
      {"http://[2001:db8::1]:8080", "http://[2001:db8::1]:8080", {"http://[2001:db8::1]:8080/"},
       {"http://[2001:db8::1]/"}},
  };
  for (const auto& c : cases) {
    Settings s{"http://proxy.test:3128", c.entry};
    auto args = s.ChromiumArgs();
    ASSERT_EQ(args.size(), 2u) << c.entry;
    EXPECT_EQ(args[1], std::string("--proxy-bypass-list=") + c.chromium) << c.entry;
    auto sel = s.Selector();
    for (const char* url : c.direct) {
      auto r = sel.For(U(url));
      ASSERT_TRUE(r.has_value()) << c.entry << " " << url;
      EXPECT_FALSE(r->has_value()) << "entry " << c.entry << " should send " << url << " direct";
    }
    for (const char* url : c.proxied) {
      auto r = sel.For(U(url));
      ASSERT_TRUE(r.has_value()) << c.entry << " " << url;
      EXPECT_TRUE(r->has_value()) << "entry " << c.entry << " should send " << url << " through the proxy";
    }
  }
  // The patterns themselves for the forms that used to gain a second "*".
  struct PatternCase {
    const char* entry;
    const char* host;
    const char* port;
  };
  const PatternCase pats[] = {
      {"*.shop.test", "*.shop.test", ""},     {"shop.test", "*shop.test", ""},
      {".shop.test", "*.shop.test", ""},      {"[2001:db8::1]", "2001:db8::1", ""},
      {"[2001:db8::1]:8080", "2001:db8::1", "8080"}, {"10.0.0.1:8080", "10.0.0.1", "8080"},
      {"*shop.test", "*shop.test", ""},       {"shop.test/x", "*shop.test", ""},
  };
  for (const auto& p : pats) {
    auto got = ParseNoProxy(p.entry);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 1u) << p.entry;
    EXPECT_EQ((*got)[0].scheme, "all") << p.entry;
    EXPECT_EQ((*got)[0].host, p.host) << p.entry;
    EXPECT_EQ((*got)[0].port, p.port) << p.entry;
  }
}

TEST(IsEnvVar, Names) {
  for (const char* n : {"HTTP_PROXY", "http_proxy", "Https_Proxy", "all_proxy", "No_Proxy",
                        "playwright_mcp_proxy_server", "PLAYWRIGHT_MCP_PROXY_BYPASS",
                        "HTTP\xc5\xbf_PROXY" /* long s folds to s */}) {
    EXPECT_TRUE(IsEnvVar(n)) << n;
  }
  for (const char* n : {"", "HTTP_PROXY_", "FTP_PROXY", "PROXY", "HTTPPROXY"}) {
    EXPECT_FALSE(IsEnvVar(n)) << n;
  }
}

// The choice for each URL: "" for direct, else the proxy URL text.
struct ForCase {
  const char* no_proxy;
  const char* url;
  bool direct;
};

void CheckFor(const char* proxy, const std::vector<ForCase>& cases) {
  for (const auto& c : cases) {
    Settings s{proxy, c.no_proxy};
    auto r = s.Selector().For(U(c.url));
    ASSERT_TRUE(r.has_value()) << c.no_proxy << " " << c.url << ": " << r.error().What();
    EXPECT_EQ(!r->has_value(), c.direct) << "no_proxy=" << c.no_proxy << " url=" << c.url;
    if (r->has_value()) {
      EXPECT_EQ((*r)->buffer(), "http://proxy.test:3128");
    }
  }
}

TEST(Selector, BypassPatterns) {
  CheckFor("http://proxy.test:3128",
           {
               // A domain covers itself and its subdomains on any port.
               {"shop.test", "http://shop.test/", true},
               {"shop.test", "https://shop.test:8443/x", true},
               {"shop.test", "https://a.shop.test/", true},
               {"shop.test", "http://SHOP.test/", true},
               {"shop.test", "http://badshop.test/", false},
               {"shop.test", "http://other.test/", false},
               // A leading dot covers subdomains only.
               {".shop.test", "http://a.shop.test/", true},
               {".shop.test", "http://shop.test/", false},
               // "*." without a scheme covers subdomains, as in the browser's list.
               {"*.shop.test", "http://a.shop.test/", true},
               {"*.shop.test", "http://shop.test/", false},
               // With a port: default ports count.
               {"shop.test:8080", "http://shop.test:8080/", true},
               {"shop.test:8080", "http://shop.test/", false},
               {"shop.test:80", "http://shop.test/", true},
               {"shop.test:443", "https://shop.test/", true},
               {"shop.test:443", "http://shop.test/", false},
               // Address blocks, also for IPv4-mapped IPv6 hosts.
               {"10.0.0.0/8", "http://10.2.3.4/", true},
               {"10.0.0.0/8", "http://[::ffff:10.2.3.4]/", true},
               {"10.0.0.0/8", "http://11.2.3.4/", false},
               {"10.1.2.3/8", "http://10.9.9.9:9000/", true},
               {"10.0.0.0/8", "http://ten.test/", false},
               {"fd00::/8", "http://[fd12::1]/", true},
               // Single addresses in canonical form.
               {"10.0.0.1", "http://10.0.0.1:81/", true},
               {"2001:DB8::1", "http://[2001:db8:0::1]/", true},
               {"2001:db8::1", "http://[2001:db8::2]/", false},
               {"10.0.0.1:8080", "http://10.0.0.1:8080/", true},
               {"10.0.0.1:8080", "http://10.0.0.1/", false},
               // Patterns with a scheme: that scheme only, exact host.
               {"https://shop.test", "https://shop.test/", true},
               {"https://shop.test", "http://shop.test/", false},
               {"https://shop.test", "https://a.shop.test/", false},
               {"https://*.shop.test", "https://a.shop.test/", true},
               {"https://*.shop.test", "https://shop.test/", false},
               {"HTTP://[2001:db8::1]:8080/path", "http://[2001:db8::1]:8080/", true},
               {"http://[2001:db8::1]:8080", "http://[2001:db8::1]/", false},
               {"all://shop.test", "https://shop.test/", true},
               {"://shop.test", "http://shop.test/", false},
               // Loopback always goes direct.
               {"", "http://localhost:9999/", true},
               {"", "http://app.localhost/", true},
               {"", "http://127.0.0.5/", true},
               {"", "http://[::1]:8080/", true},
               {"", "http://public.test/", false},
               {"\xc2\xa0shop.test", "http://shop.test/", true},
               // The first match wins; later junk does not matter.
               {" , shop.test ,, x y", "http://shop.test/", true},
           });
}

TEST(Selector, StarAndEmpty) {
  // "*" turns the proxy off, even with a valid proxy.
  Settings s{"http://proxy.test:3128", "localhost,*"};
  auto r = s.Selector().For(U("http://public.test/"));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(s.Env().has_value());
  EXPECT_TRUE(s.ChromiumArgs().empty());

  Settings none{"  ", "shop.test"};
  EXPECT_FALSE(none.Enabled());
  r = none.Selector().For(U("http://public.test/"));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(none.Selector().Addr(), "");
  EXPECT_FALSE(none.Env().has_value());

  r = Selector().For(U("http://public.test/"));
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

TEST(Selector, InvalidProxyFailsOnlyProxiedRequests) {
  Settings s{"ftp://proxy.test", "shop.test"};
  auto sel = s.Selector();
  for (const char* direct : {"http://shop.test/", "http://a.shop.test/", "http://localhost/", "http://127.0.0.1:8/"}) {
    auto r = sel.For(U(direct));
    ASSERT_TRUE(r.has_value()) << direct;
    EXPECT_FALSE(r->has_value()) << direct;
  }
  auto r = sel.For(U("http://public.test/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "unsupported proxy scheme \"ftp\" (http, https, socks5, socks5h)");
  auto f = s.Func();
  EXPECT_FALSE(f(base::Context(), U("http://public.test/")).has_value());
}

TEST(Selector, Addr) {
  struct Case {
    const char* proxy;
    const char* want;
  };
  const Case cases[] = {
      {"http://proxy.test:3128", "proxy.test:3128"},
      {"http://proxy.test", "proxy.test:80"},
      {"https://u:p@proxy.test", "proxy.test:443"},
      {"socks5://proxy.test", "proxy.test:1080"},
      {"socks5h://[::1]", "[::1]:1080"},
      {"http://[2001:db8::1]:81/", "[2001:db8::1]:81"},
  };
  for (const auto& c : cases) {
    Settings s{c.proxy, ""};
    EXPECT_EQ(s.Selector().Addr(), c.want) << c.proxy;
  }
}

TEST(Env, Variables) {
  Settings s{"http://bob:pw@proxy.test:3128/", "Shop.test, shop.test ,,::1"};
  auto env = s.Env();
  ASSERT_TRUE(env.has_value());
  EXPECT_EQ(env->size(), 10u);
  for (const char* k : {"HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy"}) {
    EXPECT_EQ(env->at(k), "http://bob:pw@proxy.test:3128") << k;
  }
  for (const char* k : {"NO_PROXY", "no_proxy", "PLAYWRIGHT_MCP_PROXY_BYPASS"}) {
    EXPECT_EQ(env->at(k), "Shop.test,::1,localhost,127.0.0.1") << k;
  }
  EXPECT_EQ(env->at("PLAYWRIGHT_MCP_PROXY_SERVER"), "http://proxy.test:3128");
  for (const auto& [k, v] : *env) EXPECT_TRUE(IsEnvVar(k)) << k;

  EXPECT_EQ(Settings({"http://proxy.test:3128", ""}).Env()->at("NO_PROXY"), "localhost,127.0.0.1,::1");
  EXPECT_EQ(Settings({"http://proxy.test:3128", "LOCALHOST"}).Env()->at("NO_PROXY"), "LOCALHOST,127.0.0.1,::1");
  EXPECT_FALSE(Settings({"ftp://proxy.test", ""}).Env().has_value());
}

TEST(ChromiumArgs, FlagsAndBypassList) {
  Settings s{"socks5h://proxy.test:1080", ".corp, intranet,10.0.0.0/8,::1,*.svc"};
  auto args = s.ChromiumArgs();
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "--proxy-server=socks5://proxy.test:1080");
  EXPECT_EQ(args[1], "--proxy-bypass-list=*.corp;intranet;*.intranet;10.0.0.0/8;[::1];*.svc");

  Settings t{"http://bob:pw@proxy.test:3128",
             "a;b,[fd00::1],::ffff:10.0.0.1,10.0.0.1,10.0.0.1,intranet,*.intranet,https://x.test"};
  args = t.ChromiumArgs();
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[0], "--proxy-server=http://proxy.test:3128");
  EXPECT_EQ(args[1],
            "--proxy-bypass-list=[fd00::1];::ffff:10.0.0.1;10.0.0.1;intranet;*.intranet;https://x.test");

  args = Settings{"http://proxy.test:3128", ""}.ChromiumArgs();
  ASSERT_EQ(args.size(), 1u);
  EXPECT_EQ(args[0], "--proxy-server=http://proxy.test:3128");
}

TEST(BrowserWarning, Texts) {
  EXPECT_EQ(Settings({"", ""}).BrowserWarning(), "");
  EXPECT_EQ(Settings({"ftp://u:p@x", ""}).BrowserWarning(), "");
  EXPECT_EQ(Settings({"http://proxy.test:3128", ""}).BrowserWarning(), "");
  EXPECT_EQ(Settings({"socks5h://u:p@proxy.test", ""}).BrowserWarning(),
            "the proxy is SOCKS5 with a user name and password, which Chromium does not support: the agent's "
            "browser can't use it. Use an HTTP proxy, or a SOCKS5 proxy without authentication.");
  EXPECT_EQ(Settings({"http://u:p@proxy.test", ""}).BrowserWarning(),
            "the proxy needs a user name and password, which Chromium can't take on its command line: the "
            "agent's browser may be refused by the proxy.");
  EXPECT_TRUE(Settings({"http://u:p@proxy.test", ""}).HasCredentials());
  EXPECT_TRUE(Settings({"http://u@proxy.test", ""}).HasCredentials());
  EXPECT_FALSE(Settings({"http://proxy.test", ""}).HasCredentials());
  EXPECT_FALSE(Settings({"nope", ""}).HasCredentials());
}

// A reader whose values the test changes between calls.
class FakeReader : public Reader {
 public:
  Result<std::map<std::string, std::optional<std::string>>> Values(
      const base::Context&, const std::vector<std::string>& keys) override {
    std::lock_guard lock(mu);
    ++calls;
    last_keys = keys;
    if (fail) return Errorf("store closed");
    return values;
  }
  std::mutex mu;
  int calls = 0;
  bool fail = false;
  std::vector<std::string> last_keys;
  std::map<std::string, std::optional<std::string>> values;
};

TEST(Load, ReadsBothKeys) {
  auto s = Load(base::Context(), nullptr);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Proxy, "");

  FakeReader r;
  r.values = {{"network.proxy", "  http://proxy.test:3128 "}, {"network.no_proxy", " a.test "}};
  s = Load(base::Context(), &r);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(r.last_keys, (std::vector<std::string>{"network.proxy", "network.no_proxy"}));
  EXPECT_EQ(s->Proxy, "http://proxy.test:3128");
  EXPECT_EQ(s->NoProxy, " a.test ");

  r.values = {{"network.proxy", std::nullopt}};
  s = Load(base::Context(), &r);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Proxy, "");
  EXPECT_EQ(s->NoProxy, "");

  r.fail = true;
  s = Load(base::Context(), &r);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().What(), "store closed");
}

TEST(Live, LoadsOnEveryCall) {
  auto r = std::make_shared<FakeReader>();
  auto f = Live(r);
  auto target = U("http://public.test/");
  auto got = f(base::Context(), target);
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());

  r->values = {{"network.proxy", "http://proxy.test:3128"}};
  got = f(base::Context(), target);
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->buffer(), "http://proxy.test:3128");
  EXPECT_EQ(r->calls, 2);

  r->fail = true;
  got = f(base::Context(), target);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().What(), "proxy settings: store closed");
  EXPECT_NE(got.error().Cause(), nullptr);
}

}  // namespace
}  // namespace orim::netproxy
