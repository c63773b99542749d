/*
 * Pins down the URL helpers behind the OAuth code: splitting and rejoining addresses, quoting
 * queries, shortening error texts and deciding which addresses may be contacted. Tables pair an
 * input with the expected parts or error text, and the address checks put the caller's label in
 * front of that text. CheckURL judges an address by its text alone, while CheckTarget also looks
 * at where the host leads, through a lookup function passed in. The lookups here are local
 * functions, so the results don't depend on a network.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "connectors/urls.h"
#include "outbound/resolver.h"

namespace orim::connectors {
namespace {

std::string Msg(const Error& e) { return e.What(); }

TEST(URLSplitTest, Parts) {
  struct Case {
    std::string in;
    // When false, the fields after it stay empty and just the error text is checked.
    bool ok;
    std::string scheme, netloc, path, query, fragment, host;
  };
  // Tabs inside an address vanish and leading blanks are cut, but a trailing blank stays in the
  // fragment. A scheme must begin with a letter, so "1abc:rest" is all path, whereas
  // "localhost:8080/x" has the scheme "localhost". Netloc keeps its case and any user part;
  // Hostname() lowercases the host but leaves a zone such as %25Eth0 alone. Brackets must pair up
  // and hold an IPv6 address or a form starting with v, not an IPv4 address.
  const std::vector<Case> cases = {
      {" \thttps://Ho\tst:8443/a?b=1#top", true, "https", "Host:8443", "/a", "b=1", "top", "host"},
      {"https://h/a#top ", true, "https", "h", "/a", "", "top ", "h"},
      {"HTTPS://h/", true, "https", "h", "/", "", "", "h"},
      {"a+b.c-d:rest", true, "a+b.c-d", "", "rest", "", "", ""},
      {"1abc:rest", true, "", "", "1abc:rest", "", "", ""},
      {":rest", true, "", "", ":rest", "", "", ""},
      {"localhost:8080/x", true, "localhost", "", "8080/x", "", "", ""},
      {"http://[::1]:8080/", true, "http", "[::1]:8080", "/", "", "", "::1"},
      {"http://[fe80::1%25Eth0]/", true, "http", "[fe80::1%25Eth0]", "/", "", "", "fe80::1%25Eth0"},
      {"http://[FE80::1%25Eth0]/", true, "http", "[FE80::1%25Eth0]", "/", "", "", "fe80::1%25Eth0"},
      {"http://[v1.x]/", true, "http", "[v1.x]", "/", "", "", "v1.x"},
      {"http://[Vfoo]/", true, "http", "[Vfoo]", "/", "", "", "vfoo"},
      {"http://[::1/", false},
      {"http://::1]/", false},
      {"http://[1.2.3.4]/", false},
      {"http://a[b]@h/", false},
      {"http://u:p@H:1/p", true, "http", "u:p@H:1", "/p", "", "", "h"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = URLSplit(c.in);
    ASSERT_EQ(bool(u), c.ok);
    if (!u) {
      EXPECT_EQ(Msg(u.error()), "invalid URL");
      continue;
    }
    EXPECT_EQ(u->Scheme, c.scheme);
    EXPECT_EQ(u->Netloc, c.netloc);
    EXPECT_EQ(u->Path, c.path);
    EXPECT_EQ(u->Query, c.query);
    EXPECT_EQ(u->Fragment, c.fragment);
    EXPECT_EQ(u->Hostname(), c.host);
  }
}

TEST(URLSplitTest, PortsAndOrigins) {
  struct Case {
    std::string in;
    int port;  // -1: invalid
  };
  // 0 means no port and covers a missing, an empty and an explicit zero port. Leading zeros are
  // fine, so 00080 is 80, but a sign or a letter is refused. The long row of nines must give an
  // error instead of overflowing into some valid port.
  const std::vector<Case> cases = {
      {"http://h:65535/", 65535}, {"http://h:65536/", -1}, {"http://h:+80/", -1}, {"http://h:8o/", -1},
      {"http://h:/", 0},          {"http://h/", 0},        {"http://h:0/", 0},    {"http://[::1]:8080/", 8080},
      {"http://[::1]/", 0},       {"http://h:99999999999999999999999/", -1},     {"http://h:00080/", 80},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // Splitting succeeds even when the port is bad; the error appears once Port() is asked.
    auto p = URLSplit(c.in)->Port();
    if (c.port < 0) {
      ASSERT_FALSE(p);
      EXPECT_EQ(Msg(p.error()), "invalid URL");
    } else {
      ASSERT_TRUE(p);
      EXPECT_EQ(*p, c.port);
    }
  }
  struct OriginCase {
    std::string in;
    Origin want;
  };
  // A port of 0 is replaced by the default, which is 443 for https and 80 for other schemes, even
  // ftp. Origins can thus be compared whether or not the port was written out.
  const std::vector<OriginCase> origins = {
      {"https://Ho", {"https", "ho", 443}},
      {"http://h", {"http", "h", 80}},
      {"ftp://h", {"ftp", "h", 80}},
      {"https://h:0/", {"https", "h", 443}},
      {"http://h:8080", {"http", "h", 8080}},
  };
  for (const auto& c : origins) {
    SCOPED_TRACE(c.in);
    auto o = URLOrigin(c.in);
    ASSERT_TRUE(o);
    EXPECT_EQ(*o, c.want);
  }
  // Asking for an origin reads the port, so a bad port fails here.
  EXPECT_FALSE(URLOrigin("http://h:x/"));
}

TEST(URLSplitTest, StringForm) {
  EXPECT_EQ(URLSplit("https://h/p?q#f")->String(), "https://h/p?q#f");
  EXPECT_EQ((SplitURL{"", "h", "p", "", ""}).String(), "//h/p");
  // The extra empty "//" keeps a path that itself begins with two slashes from being read as a
  // host.
  EXPECT_EQ((SplitURL{"file", "", "//srv/x", "", ""}).String(), "file:////srv/x");
  EXPECT_EQ((SplitURL{"", "", "//srv/x", "", ""}).String(), "//srv/x");
  EXPECT_EQ((SplitURL{"mailto", "", "a@b", "", ""}).String(), "mailto:a@b");
}

TEST(QueryTest, QuotingAndParsing) {
  // Quoting works on UTF-8 bytes, so one accented letter becomes two escapes. The second argument
  // lists further characters to leave as they are.
  EXPECT_EQ(PyQuote("a b/\xC3\xA9", "/"), "a%20b/%C3%A9");
  EXPECT_EQ(PyQuote("a/b", ""), "a%2Fb");
  EXPECT_EQ(PyQuote("A-z_0.9~", ""), "A-z_0.9~");
  // Empty pieces between ampersands are skipped, while an empty key or a missing value is kept as
  // an empty text.
  EXPECT_EQ(ParseQSL("a=1&&b=&c&=d"), (Pairs{{"a", "1"}, {"b", ""}, {"c", ""}, {"", "d"}}));
  EXPECT_EQ(ParseQSL("a=1;b=2"), (Pairs{{"a", "1;b=2"}}));
  EXPECT_EQ(ParseQSL("x=a+b%2B"), (Pairs{{"x", "a b+"}}));
  // Broken escapes such as %zz and a cut-off %4 are passed through as they stand.
  EXPECT_EQ(UnquotePlus("a+b%2Bc%zz%4"), "a b+c%zz%4");
  // Two invalid bytes in a row give one replacement character; in the next line they are separated
  // by a letter and give one each.
  EXPECT_EQ(UnquotePlus("%FF%FEx"), "\uFFFDx");
  EXPECT_EQ(UnquotePlus("%C3%A9%FFa%FE"), "\xC3\xA9\uFFFD" "a\uFFFD");
  EXPECT_EQ(UnquotePlus("plain"), "plain");
  // The existing query is decoded and quoted again, so its plus turns into %20, and the fragment
  // is dropped.
  EXPECT_EQ(WithQuery("https://h/auth?x=a+b#f", {{"client_id", "c d"}}), "https://h/auth?x=a%20b&client_id=c%20d");
  EXPECT_EQ(WithQuery("https://h/auth", {{"redirect_uri", "http://h/cb"}}),
            "https://h/auth?redirect_uri=http%3A//h/cb");
  // Form bodies use stricter quoting than query strings: the slash is escaped too and a space
  // becomes a plus.
  EXPECT_EQ(FormEncode({{"redirect_uri", "http://h/cb?a=1 b"}}), "redirect_uri=http%3A%2F%2Fh%2Fcb%3Fa%3D1+b");
  EXPECT_EQ(FormEncode({{"a", "1"}, {"b", "~-_."}}), "a=1&b=~-_.");
}

TEST(ShortTest, TextsAndNumbers) {
  EXPECT_EQ(Short("a\nb\tc ", 300), "a b c");
  // The limit includes the ellipsis: 299 letters and one mark make 300. A text of exactly 300,
  // below, is left whole.
  EXPECT_EQ(Short(std::string(400, 'x'), 300), std::string(299, 'x') + "\u2026");
  EXPECT_EQ(Short(std::string(300, 'x'), 300), std::string(300, 'x'));
  // Six significant digits, as with %g in C: 123456789 is rounded to 1.23457e+08, and whole
  // numbers have no decimal point.
  const std::vector<std::pair<double, std::string>> g = {
      {20, "20"}, {2.5, "2.5"}, {1000000, "1e+06"}, {0.00001, "1e-05"}, {123456789, "1.23457e+08"}, {15, "15"}};
  for (const auto& [v, want] : g) EXPECT_EQ(PyG(v), want);
  auto t = TokenError("invalid_grant", "");
  EXPECT_EQ(Msg(t), "the token endpoint refused: invalid_grant");
  auto t2 = TokenError("invalid_grant", std::string(400, 'd'));
  // Counted in characters, because the ellipsis takes three bytes in UTF-8. The 300 apply to the
  // server's code and description together; the fixed prefix comes on top.
  EXPECT_EQ(base::RuneCount(Msg(t2)), std::string("the token endpoint refused: ").size() + 300);
  EXPECT_TRUE(Msg(t2).ends_with("\u2026"));
  auto info = t2.Detail<OAuthErrorInfo>();
  ASSERT_TRUE(info);
  // 502 marks a fault of the remote server, in contrast to the 400 for a bad connector address or
  // a bad pasted answer.
  EXPECT_EQ(info->Status, 502);
  EXPECT_EQ(info->Code, "invalid_grant");
}

TEST(CheckURLTest, Table) {
  struct Case {
    json::Value in;
    // When true, plain http is allowed, but just for loopback hosts.
    bool loopback;
    std::string want;  // "" passes
  };
  const std::string L = "the token endpoint";
  const std::vector<Case> cases = {
      {json::Value(), false, " is missing"},
      {json::Value(3), false, " is missing"},
      {json::Value(""), false, " is missing"},
      {json::Value("http://localhost:8080/cb"), true, ""},
      {json::Value("http://localhost:8080/cb"), false, " must be an https URL"},
      {json::Value("http://127.0.0.1/"), true, ""},
      {json::Value("http://127.0.0.1/"), false, " must be an https URL"},
      {json::Value("http://[::1]/"), true, ""},
      {json::Value("http://[::ffff:127.0.0.1]/"), true, ""},
      {json::Value("http://127.1/"), true, " must be an https URL"},
      {json::Value("http://local/"), true, " must be an https URL"},
      {json::Value("HTTPS://Host/x"), false, ""},
      {json::Value("https://user@h/"), false, " is not a valid URL"},
      {json::Value("https://h/#frag"), false, " is not a valid URL"},
      {json::Value("https:///path"), false, " is not a valid URL"},
      {json::Value("https://h:99999/"), false, " is not a valid URL"},
      {json::Value("ftp://h:99999/"), false, " is not a valid URL"},
      {json::Value("https://h/a b"), false, " is not a valid URL"},
      {json::Value("https://h/a\tb"), false, " is not a valid URL"},
      {json::Value("https://h/a\xC2\xA0" "b"), false, " is not a valid URL"},
      {json::Value("ftp://user@h/"), false, " must be an https URL"},
      {json::Value("https://[::1/"), false, " is not a valid URL"},
  };
  for (const auto& c : cases) {
    // Some inputs are null or a number, so the text is read only after IsString().
    SCOPED_TRACE(c.in.IsString() ? c.in.Str() : "(not a text)");
    auto r = CheckURL(c.in, L, c.loopback);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << Msg(r.error());
      // A passing address comes back exactly as given, capitals included.
      EXPECT_EQ(*r, c.in.Str());
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(Msg(r.error()), L + c.want);
      EXPECT_EQ(r.error().Detail<OAuthErrorInfo>()->Status, 502);
    }
  }
  EXPECT_TRUE(IsLoopbackName("LOCALHOST.", true));
  EXPECT_FALSE(IsLoopbackName("localhost", false));
  EXPECT_FALSE(IsLoopbackName("", true));
  EXPECT_TRUE(IsLoopbackName("[::1]", true));
  EXPECT_TRUE(IsLoopbackName("127.8.9.10", true));
  EXPECT_FALSE(IsLoopbackName("10.0.0.1", true));
}

TEST(CheckURLTest, TargetsAndEntries) {
  base::Context ctx = base::Context::Background();
  // Stands in for DNS with fixed answers: a public address, a mix of public and private, an empty
  // list, and an error for other names.
  auto names = [](const base::Context&, const std::string& host) -> Result<std::vector<netproxy::IP>> {
    if (host == "public.example") return std::vector<netproxy::IP>{*netproxy::IP::Parse("93.184.216.34")};
    if (host == "mixed.example") {
      return std::vector<netproxy::IP>{*netproxy::IP::Parse("93.184.216.34"), *netproxy::IP::Parse("10.1.1.1")};
    }
    if (host == "empty.example") return std::vector<netproxy::IP>{};
    return Error("no such host");
  };
  struct Case {
    std::string url;
    // Whether the request would go through a proxy. The proxy can then resolve names that can't be
    // resolved here, so a failed lookup need not refuse the address.
    bool proxied;
    std::string want;  // "" passes
  };
  const std::string L = "the authorization server";
  // One private address among several is enough to refuse a host, because the connection might
  // pick that one. An empty list is refused as well, with the same text.
  const std::vector<Case> cases = {
      {"https://10.0.0.5/", false, " points to a private, local or reserved address"},
      {"https://[fe80::1]/", false, " points to a private, local or reserved address"},
      {"https://93.184.216.34/", false, ""},
      {"https://public.example/x", false, ""},
      {"https://mixed.example/", false, " points to a private, local or reserved address"},
      {"https://empty.example/", false, " points to a private, local or reserved address"},
      {"https://gone.example/", false, ": can't resolve gone.example"},
      {"https://gone.example/", true, ""},
      // Behind a proxy, names that can only lead inwards are still refused.
      {"https://gone/", true, ": can't resolve gone"},
      {"https://printer.local/", true, ": can't resolve printer.local"},
      {"https://db.internal/", true, ": can't resolve db.internal"},
      {"https://nas.lan/", true, ": can't resolve nas.lan"},
      {"https://x.home.arpa/", true, ": can't resolve x.home.arpa"},
      {"https://a.localhost/", true, ": can't resolve a.localhost"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = CheckTarget(ctx, json::Value(c.url), L, false, names, c.proxied);
    if (c.want.empty()) {
      ASSERT_TRUE(r) << Msg(r.error());
      EXPECT_EQ(*r, c.url);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(Msg(r.error()), L + c.want);
    }
  }
  EXPECT_TRUE(CheckTarget(ctx, json::Value("http://127.0.0.1:9/"), L, true, names, false));

  // Lowercases the scheme and the whole authority, keeps the case of path and query, and drops the
  // fragment. The default port stays, so an address with :443 and one without it remain different.
  EXPECT_EQ(Canonical("HTTPS://User@Ho:443/Path?Q#f"), "https://user@ho:443/Path?Q");
  // Text that can't be split is returned as it came.
  EXPECT_EQ(Canonical("http://[::1"), "http://[::1");
  for (const char* bad : {"ws://h/", "https://"}) {
    auto r = CheckURLEntry(json::Value(bad));
    ASSERT_FALSE(r);
    EXPECT_EQ(Msg(r.error()), "the connector has no http(s) url");
    EXPECT_EQ(r.error().Detail<OAuthErrorInfo>()->Status, 400);
  }
  EXPECT_FALSE(CheckURLEntry(json::Value(5)));
  // A configured connector may use plain http without any loopback flag, unlike the addresses that
  // go through CheckURL.
  EXPECT_TRUE(CheckURLEntry(json::Value("http://127.0.0.1:3000/mcp")));
}

TEST(CheckURLTest, HungLookupEndsWithTheContext) {
  // The system resolver pool answers a caller whose context ends at once,
  // even when the lookup itself is still running.
  std::promise<void> release;
  // A shared_future can be copied into the lambda, where a plain future could only be moved.
  std::shared_future<void> released = release.get_future().share();
  outbound::ResolverPool pool(1, 4, [released](const std::string&) -> Result<std::vector<netproxy::IP>> {
    released.wait();
    return std::vector<netproxy::IP>{};
  });
  // The limit is short because the test really waits for it; the lookup itself can't finish before
  // release is set.
  auto [ctx, cancel] = base::Context::Background().WithTimeout(std::chrono::milliseconds(20));
  auto r = CheckTarget(
      ctx, json::Value("https://slow.example/"), "x", false,
      [&](const base::Context& c, const std::string& h) { return pool.Lookup(c, h); }, false);
  ASSERT_FALSE(r);
  // cancel() hasn't been called yet, so it was the timeout that ended the wait.
  EXPECT_TRUE(ctx.Done());
  cancel();
  // Must happen before the test returns: the pool's lookup is still blocked on this promise and
  // would otherwise never finish.
  release.set_value();
}

}  // namespace
}  // namespace orim::connectors
