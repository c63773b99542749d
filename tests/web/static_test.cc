// The static web UI as the API server serves it: validators, redirects,
// ranges, gzip variants, the 404 page and the method answers, on a UI
// folder and on the embedded tree.
#include <sys/stat.h>
#include <sys/time.h>
#include <zlib.h>

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <fstream>

#include "api/own_server.h"
#include "api/server.h"
#include "api/web.h"
#include "httpd/server.h"
#include "store/store_fixture.h"
#include "web/web.h"

namespace orim::web {
// Served through EmbeddedFS by the last server test in place of a folder on disk. The declaration
// has to stay in orim::web, outside the unnamed namespace below, so that it names the table the
// linker finds elsewhere.
extern const EmbeddedTable kFixtureTable;
}

namespace orim::api {
namespace {

// Window bits of 15 + 16 make zlib accept only the gzip wrapper, so a bare zlib or deflate body
// fails here. The output buffer is a fixed 1 MiB: a larger plain text would not reach
// Z_STREAM_END, so test files have to stay below that.
std::string Gunzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  // total_out is the number of bytes inflated; without the cut the string would keep its zero
  // padding and equal no expected body.
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

// The temporary stream closes at the end of the statement, so the bytes can be read by the next
// line. The file's time is left at now; a test that needs a known time sets it with utimes.
void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// A file that cannot be opened reads as an empty string, with no error.
std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// One request from a loopback client through the server's whole chain.
httpd::InProcessResponse Serve(const Server& s, std::string method, std::string target, httpd::Headers h = {}) {
  httpd::InProcessRequest r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.headers = std::move(h);
  // Set after the caller's headers are moved in, since that assignment would replace a Host set
  // earlier.
  r.headers.Set("Host", "127.0.0.1:8790");
  r.peer.kind = httpd::Peer::Kind::kTCP;
  r.peer.address = "127.0.0.1";
  r.peer.local_address = "127.0.0.1";
  r.peer.local_port = 8790;
  return httpd::ServeInProcess(s.Handler(), std::move(r));
}

// Each test gets its own temporary UI folder and a server over it, and asks through Do, which runs
// the handler in process with no socket.
class StaticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_ = dir_.File("ui");
    ASSERT_EQ(mkdir(ui_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((ui_ + "/assets").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((ui_ + "/sub").c_str(), 0755), 0);
    // Stays without an index.html: such a folder answers 404, where /sub, which has one,
    // redirects.
    ASSERT_EQ(mkdir((ui_ + "/empty").c_str(), 0755), 0);
    Write(ui_ + "/index.html", "<!doctype html><html dir=\"rtl\">سلام</html>");
    Write(ui_ + "/sub/index.html", "sub");
    Write(ui_ + "/404.html", "<p>پیدا نشد</p>");
    // Large enough to be served as gzip, and ending in non-ASCII text, so a body altered by any
    // character conversion would differ from big_.
    big_ = std::string(5000, 'a') + "// اسکریپت\n";
    Write(ui_ + "/assets/app-1234.js", big_);
    // This and the font are the two files expected to stay plain: a script of 4095 bytes by its
    // size, and a 5000-byte .woff2 by its type.
    Write(ui_ + "/assets/small-1234.js", std::string(4095, 'b'));
    Write(ui_ + "/assets/font.woff2", std::string(5000, 'f'));
    config::Config cfg;
    cfg.UIDir = ui_;
    // No store is passed: the static answers tested here need none.
    s_ = testing::ForStore(cfg, nullptr);
    ASSERT_TRUE(s_->UI);
  }
  httpd::InProcessResponse Do(std::string method, std::string target, httpd::Headers h = {}) {
    return Serve(*s_, std::move(method), std::move(target), std::move(h));
  }
  // Uses Add, so a name listed twice is not overwritten by this helper. Values are std::string
  // because some are built from an ETag read at run time.
  static httpd::Headers H(std::initializer_list<std::pair<const char*, std::string>> kv) {
    httpd::Headers h;
    for (auto& [k, v] : kv) h.Add(k, v);
    return h;
  }

  // Declared before s_, so it is destroyed after it: the folder outlives the server that reads
  // from it.
  store::testing::TempDir dir_;
  std::string ui_, big_;
  testing::OwnServer s_;
};

TEST_F(StaticTest, IndexETagsAndRedirects) {
  auto r = Do("GET", "/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, ReadAll(ui_ + "/index.html"));
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8");
  const std::string etag(r.headers.Get("ETag"));
  // A strong validator: quoted, 32 lowercase hex digits, no W/ prefix. The gzip form adds its
  // suffix inside the same quotes.
  EXPECT_TRUE(RE2::FullMatch(etag, "\"[0-9a-f]{32}\"")) << etag;
  EXPECT_FALSE(r.headers.Get("Last-Modified").empty());
  EXPECT_EQ(r.headers.Get("Cache-Control"), "no-cache");

  // Both addresses give the same file, so a copy cached under one validates under the other.
  auto same = Do("GET", "/index.html");
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.headers.Get("ETag"), etag);

  // An empty inm stands for sending no header at all. The third case ends in a W/ with no tag
  // after it, which must count as no match; "*" matches whatever the current tag is.
  struct Case {
    const char* inm;
    int status;
  } cases[] = {{"", 200}, {"\"other\"", 200}, {"\"other\", W/", 200}, {"*", 304}};
  for (const auto& c : cases) {
    auto x = Do("GET", "/", c.inm[0] ? H({{"If-None-Match", c.inm}}) : httpd::Headers{});
    EXPECT_EQ(x.status, c.status) << c.inm;
  }
  // If-None-Match compares weakly: the strong tag matches although it is listed second and marked
  // W/.
  auto nm = Do("GET", "/", H({{"If-None-Match", "\"x\", W/" + etag}}));
  EXPECT_EQ(nm.status, 304);
  EXPECT_TRUE(nm.body.empty());
  EXPECT_EQ(nm.headers.Get("ETag"), etag);
  EXPECT_EQ(nm.headers.Get("Cache-Control"), "no-cache");

  // If-Modified-Since: a time at or after the file's answers 304.
  auto lm = std::string(r.headers.Get("Last-Modified"));
  // Last-Modified holds whole seconds, so sending it back has to count as unchanged even if the
  // file's own time has a fraction.
  EXPECT_EQ(Do("GET", "/", H({{"If-Modified-Since", lm}})).status, 304);
  EXPECT_EQ(Do("GET", "/", H({{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}})).status, 200);

  auto head = Do("HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.headers.Get("ETag"), etag);

  auto redirect = Do("GET", "/sub?x=1");
  EXPECT_EQ(redirect.status, 307);
  // The Location is relative: "./sub/" resolved against "/sub" gives "/sub/". The query is carried
  // over unchanged.
  EXPECT_EQ(redirect.headers.Get("Location"), "./sub/?x=1");
  EXPECT_EQ(Do("GET", "/sub/").body, "sub");
}

TEST_F(StaticTest, MissingPathsAndMethods) {
  // The cases reach 404 in different ways: no such name, ".." that is cut at the root and leaves
  // "secret", a folder without an index with and without its slash, a "%" that starts no escape,
  // and a path that goes on below a file.
  for (const char* path : {"/nothing", "/../../secret", "/empty", "/empty/", "/%zz", "/sub/index.html/x"}) {
    auto r = Do("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.headers.Get("Content-Type"), "text/html; charset=utf-8") << path;
    EXPECT_EQ(r.body, "<p>پیدا نشد</p>") << path;
    EXPECT_TRUE(r.headers.Get("ETag").empty());
  }
  auto head = Do("HEAD", "/nothing");
  EXPECT_EQ(head.status, 404);
  EXPECT_TRUE(head.body.empty());

  // The method is refused before any page is chosen, so the body is the API's JSON and not
  // 404.html.
  auto post = Do("POST", "/");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers.Get("Allow"), "GET, HEAD");
  EXPECT_EQ(post.body, R"({"detail":"Method Not Allowed"})");
}

// Every answer of the static part: the page policy as a header (the meta
// tag's and frame-ancestors), no framing, no sniffing, no referrer; the
// caching by kind of answer.
TEST_F(StaticTest, EveryAnswerCarriesThePagePolicy) {
  const auto gz = H({{"Accept-Encoding", "gzip"}});
  // Read from a live answer before the table is built, because the 304 row has to send the current
  // tag.
  const std::string etag(Do("GET", "/").headers.Get("ETag"));
  struct Case {
    std::string method, target;
    httpd::Headers h;
    int status;
    const char* cache;
  } cases[] = {
      {"GET", "/", {}, 200, "no-cache"},
      {"HEAD", "/", {}, 200, "no-cache"},
      {"GET", "/", H({{"If-None-Match", etag}}), 304, "no-cache"},
      {"GET", "/index.html", {}, 200, "no-cache"},
      {"GET", "/sub/", {}, 200, "no-cache"},
      {"GET", "/sub", {}, 307, "no-cache"},
      {"GET", "/assets/app-1234.js", {}, 200, "public, max-age=31536000, immutable"},
      {"GET", "/assets/app-1234.js", gz, 200, "public, max-age=31536000, immutable"},
      {"GET", "/assets/font.woff2", {}, 200, "public, max-age=31536000, immutable"},
      {"GET", "/nothing", {}, 404, "no-store"},
      {"GET", "/assets/nothing.js", {}, 404, "no-store"},
  };
  for (auto& c : cases) {
    const std::string what = c.method + " " + c.target;
    auto r = Do(c.method, c.target, c.h);
    EXPECT_EQ(r.status, c.status) << what;
    EXPECT_EQ(r.headers.Get("Content-Security-Policy"), uiPolicy()) << what;
    EXPECT_EQ(r.headers.Get("X-Frame-Options"), "DENY") << what;
    EXPECT_EQ(r.headers.Get("X-Content-Type-Options"), "nosniff") << what;
    EXPECT_EQ(r.headers.Get("Referrer-Policy"), "no-referrer") << what;
    EXPECT_EQ(r.headers.Get("Cache-Control"), c.cache) << what;
  }
  EXPECT_NE(uiPolicy().find("; frame-ancestors 'none'"), std::string::npos);
  // A 405 of the static route is an API answer: JSON, never stored.
  EXPECT_EQ(Do("POST", "/").headers.Get("Cache-Control"), "no-store");
}

// The header's policy is the one index.html carries in its meta tag, in the
// UI's source and in the built tree this program embeds.
TEST(StaticPolicy, TheHeaderHoldsTheMetaTagsPolicy) {
  // The raw string needs its own delimiter: the pattern contains )" and a plain R"( would end
  // there. The capture stops at the first double quote, so the policy itself can hold only single
  // ones.
  const RE2 meta(R"re(<meta http-equiv="Content-Security-Policy" content="([^"]*)")re");
  std::string policy;
  // Read from the source tree at run time, so the test needs that folder present and not just the
  // built program.
  const std::string source = ReadAll(std::string(ORIM_SOURCE_DIR) + "/ui/index.html");
  ASSERT_TRUE(RE2::PartialMatch(source, meta, &policy)) << "no policy in ui/index.html";
  EXPECT_EQ(policy, kUIMetaPolicy);
  // A build whose embedded tree has no index skips this half; the source check above still runs.
  if (web::HasIndex(web::EmbeddedDist())) {
    auto fs = web::EmbeddedFS(web::EmbeddedDist());
    auto built = fs->ReadFile("index.html");
    ASSERT_TRUE(built);
    ASSERT_TRUE(RE2::PartialMatch(*built, meta, &policy)) << "no policy in the embedded index.html";
    EXPECT_EQ(policy, kUIMetaPolicy);
  }
  // Browsers ignore frame-ancestors in a meta tag, so it can only take effect in the header and is
  // the one part the two policies do not share.
  EXPECT_EQ(uiPolicy(), std::string(kUIMetaPolicy) + "; frame-ancestors 'none'");
}

// A folder's redirect stays on the site whatever the path holds: its
// Location is relative to the request's own address ("./", one segment,
// "/"), with no second slash or backslash a browser would read as another
// host, no scheme and no byte a browser drops.
TEST_F(StaticTest, FolderRedirectsStayOnTheSite) {
  // The Location keeps just the text after the last literal slash. For "//evil.example/%2f..%2f.."
  // the path decodes to evil.example followed by two "..", which cleans to the root folder; the
  // last segment "%2f..%2f.." then gives "./%2f..%2f../", and the host-like part is gone. An
  // escaped slash does not split a segment, and a literal backslash comes out as %5C.
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/sub", "./sub/"},
      {"/sub?x=1&y=%2F", "./sub/?x=1&y=%2F"},
      {"//evil.example/%2f..%2f..", "./%2f..%2f../"},
      {"//evil.example/..", "./../"},
      {"///evil.example/%2e%2e", "./%2e%2e/"},
      {"/\\evil.example/%2f..%2f..", "./%2f..%2f../"},
      {"/%2fevil.example/%2f..%2f..", "./%2f..%2f../"},
      {"/%2F%2Fevil.example/%2F..", "./%2F../"},
      {"/%5cevil.example/%2f..", "./%2f../"},
      {"/%5C%5Cevil.example/..", "./../"},
      {"/%09/evil.example/%2f..%2f..", "./%2f..%2f../"},
      {"/\t/evil.example/..%2f..", "./..%2f../"},
      {"/%09%2f%5cevil.example/..%2f..", "./..%2f../"},
      {"/x/..%2f..%2fsub", "./..%2f..%2fsub/"},
      {"/sub/%2e%2e%5c..%2f%5c%5cevil.example%2f..%2f..", "./%2e%2e%5c..%2f%5c%5cevil.example%2f..%2f../"},
      {"/evil.example:80/..", "./../"},
      {"/javascript:alert(1)%2f..", "./javascript:alert(1)%2f../"},
      {"/http:%2f%2fevil.example%2f..%2f..", "./http:%2f%2fevil.example%2f..%2f../"},
      {"/a/\\evil.example%2f..%2f..%2f..", "./%5Cevil.example%2f..%2f..%2f../"},
  };
  for (const Case& c : cases) {
    auto r = Do("GET", c.target);
    ASSERT_EQ(r.status, 307) << c.target;
    const std::string loc(r.headers.Get("Location"));
    EXPECT_EQ(loc, c.location) << c.target;
    EXPECT_TRUE(loc.starts_with("./")) << c.target << " -> " << loc;
    for (unsigned char ch : loc) {
      // Allows 0x21 to 0x7e apart from the backslash, so spaces, control bytes and non-ASCII bytes
      // have to arrive escaped.
      EXPECT_TRUE(ch > 0x20 && ch < 0x7f && ch != '\\') << c.target << " -> " << loc;
    }
  }
}

TEST_F(StaticTest, GzipVariantsOfLargeCompressibleFiles) {
  const auto gz = H({{"Accept-Encoding", "gzip, br"}});
  auto r = Do("GET", "/assets/app-1234.js", gz);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(r.headers.Get("Vary"), "Accept-Encoding");
  EXPECT_EQ(r.headers.Get("Cache-Control"), "public, max-age=31536000, immutable");
  EXPECT_EQ(r.headers.Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(r.headers.Get("Content-Length"), std::to_string(r.body.size()));
  // The gzip form is validated by its ETag alone; the plain form also sends Last-Modified.
  EXPECT_TRUE(r.headers.Get("Last-Modified").empty());
  const std::string etag(r.headers.Get("ETag"));
  // The suffix keeps the two forms apart: with one shared tag, a cache could take compressed bytes
  // for the plain file.
  EXPECT_TRUE(RE2::FullMatch(etag, "\"[0-9a-f]{32}-gzip\"")) << etag;
  EXPECT_EQ(Gunzip(r.body), big_);

  for (const std::string& inm : {etag, "W/" + etag}) {
    auto again = Do("GET", "/assets/app-1234.js", H({{"Accept-Encoding", "gzip"}, {"If-None-Match", inm}}));
    EXPECT_EQ(again.status, 304) << inm;
    EXPECT_FALSE(again.headers.Has("Content-Type"));
    EXPECT_FALSE(again.headers.Has("Content-Encoding"));
    EXPECT_TRUE(again.body.empty());
  }
  auto head = Do("HEAD", "/assets/app-1234.js", gz);
  EXPECT_EQ(head.status, 200);
  // HEAD announces the length of the gzip body that GET would send, not of the plain file.
  EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(r.body.size()));
  EXPECT_TRUE(head.body.empty());

  // Plain for a client without gzip; the range is cut from the plain bytes.
  auto plain = Do("GET", "/assets/app-1234.js");
  EXPECT_EQ(plain.body, big_);
  EXPECT_EQ(plain.headers.Get("Vary"), "Accept-Encoding");
  EXPECT_FALSE(plain.headers.Has("Content-Encoding"));
  // A Range request gets plain bytes even when gzip is accepted. Both ends are inclusive, so 10-19
  // is ten bytes, and the total in Content-Range is the plain size.
  auto range = Do("GET", "/assets/app-1234.js", H({{"Accept-Encoding", "gzip"}, {"Range", "bytes=10-19"}}));
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, big_.substr(10, 10));
  EXPECT_FALSE(range.headers.Has("Content-Encoding"));
  EXPECT_EQ(range.headers.Get("Content-Range"), "bytes 10-19/" + std::to_string(big_.size()));
  // A range without a start counts from the end: the last five bytes. The next one starts beyond
  // the end of the file, so nothing can be sent and the answer is 416.
  EXPECT_EQ(Do("GET", "/assets/app-1234.js", H({{"Range", "bytes=-5"}})).body, big_.substr(big_.size() - 5));
  EXPECT_EQ(Do("GET", "/assets/app-1234.js", H({{"Range", "bytes=999999-"}})).status, 416);

  // 4095 bytes, or a type we do not compress: never gzip, no Vary.
  for (const char* path : {"/assets/small-1234.js", "/assets/font.woff2"}) {
    auto s = Do("GET", path, gz);
    EXPECT_EQ(s.status, 200) << path;
    EXPECT_FALSE(s.headers.Has("Content-Encoding")) << path;
    EXPECT_FALSE(s.headers.Has("Vary")) << path;
    EXPECT_EQ(s.headers.Get("Cache-Control"), "public, max-age=31536000, immutable");
  }
}

TEST_F(StaticTest, CachesKeepOneEntryPerName) {
  const auto gz = H({{"Accept-Encoding", "gzip"}});
  const std::string path = ui_ + "/assets/app-1234.js";
  std::string first;
  // Each round asks for the gzip form and then the plain one, so both caches meet three versions
  // of one name. Do calls the handler directly, without asking Blocks first, and each rewrite has
  // to show at once.
  for (int round = 0; round < 3; round++) {
    const std::string content = big_ + std::string(static_cast<size_t>(round) + 1, 'z');
    Write(path, content);
    // A new time as well as a new size: what a rebuild does.
    timeval tv[2] = {{1700000000 + round, 0}, {1700000000 + round, 0}};
    ASSERT_EQ(utimes(path.c_str(), tv), 0);
    auto r = Do("GET", "/assets/app-1234.js", gz);
    EXPECT_EQ(Gunzip(r.body), content);
    // first holds the tag of the round before. In round 0 it is empty, so this also shows that a
    // tag was sent at all.
    EXPECT_NE(std::string(r.headers.Get("ETag")), first);
    first = std::string(r.headers.Get("ETag"));
    (void)Do("GET", "/assets/app-1234.js");
  }
  // Three versions leave one entry in each cache: a new version replaces the old one instead of
  // being added. The extra parentheses keep the commas of the pair from splitting the macro's
  // arguments.
  EXPECT_EQ(staticCacheSizes(*s_), (std::pair<size_t, size_t>{1, 1}));
}

TEST(StaticNoUI, EmbeddedTreeAndNoUI) {
  // A UI folder that names nothing leaves the server without UI.
  config::Config cfg;
  cfg.UIDir = "/nonexistent/orim-ui";
  auto s = testing::ForStore(cfg, nullptr);
  // A missing folder is no startup error: the server is still built and its API routes work.
  EXPECT_EQ(s->UI, nullptr);
  auto serve = [&](std::string method, std::string target, httpd::Headers h = {}) {
    return Serve(*s, std::move(method), std::move(target), std::move(h));
  };
  auto ok = [](httpd::Request&, httpd::ResponseWriter& w) { (void)w.Reply(200, "ok"); };
  s->Register("GET /api/thing", Access::kPublic, ok);
  s->Register("PUT /api/thing", Access::kPublic, ok);
  auto del = serve("DELETE", "/api/thing");
  EXPECT_EQ(del.status, 405);
  // HEAD is listed though only GET and PUT were registered: a GET route answers it too.
  EXPECT_EQ(del.headers.Get("Allow"), "GET, HEAD, PUT");
  EXPECT_EQ(del.body, R"({"detail":"Method Not Allowed"})");
  for (const char* path : {"/", "/index.html", "/nothing"}) {
    auto r = serve("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    // With no UI the static paths fall through to the API's own JSON 404.
    EXPECT_EQ(r.body, R"({"detail":"Not Found"})") << path;
  }

  // The embedded tree (the fixture stands in for the built UI).
  s->UI = web::EmbeddedFS(web::kFixtureTable);
  auto index = serve("GET", "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("lang=\"fa\" dir=\"rtl\""), std::string::npos);
  // The embedded tree gives no file time, so its pages are validated by ETag alone.
  EXPECT_TRUE(index.headers.Get("Last-Modified").empty());
  auto missing = serve("GET", "/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"detail":"Not Found"})");
  auto manifest = serve("GET", "/manifest.webmanifest");
  EXPECT_EQ(manifest.headers.Get("Content-Type"), "application/manifest+json");
  // Built in place because the H helper belongs to the StaticTest fixture, which this test does
  // not use.
  auto js = serve("GET", "/assets/index-9d8c7b6a.js", [] {
    httpd::Headers h;
    h.Add("Accept-Encoding", "gzip");
    return h;
  }());
  EXPECT_EQ(js.headers.Get("Content-Encoding"), "gzip");
  EXPECT_TRUE(RE2::FullMatch(std::string(js.headers.Get("ETag")), "\"[0-9a-f]{32}-gzip\""));
  EXPECT_EQ(serve("GET", "/assets/index-5e1a2b3c.css").headers.Get("Content-Type"), "text/css; charset=utf-8");
}

TEST(StaticHelpers, NamesETagsAndTypes) {
  // staticName decodes before it cleans: "/%2e%2e/x" becomes "/../x" and then "x", so an escaped
  // ".." cannot climb above the root either. The root is "." and a trailing slash is dropped, so
  // the name alone no longer tells "/sub" from "/sub/".
  struct {
    const char* path;
    const char* name;
  } names[] = {{"/", "."}, {"", "."}, {"/a/b", "a/b"}, {"/../../x", "x"}, {"/a/../b/./c/", "b/c"}, {"/%2e%2e/x", "x"}};
  for (const auto& c : names) EXPECT_EQ(staticName(c.path), c.name) << c.path;
  EXPECT_TRUE(etagMatch(" W/\"a\" , \"b\"", "\"a\""));
  EXPECT_TRUE(etagMatch("\"b\",*", "\"a\""));
  // Whole tags are compared, quotes included: a tag that merely begins with the same letter is no
  // match.
  EXPECT_FALSE(etagMatch("\"ab\"", "\"a\""));
  EXPECT_FALSE(etagMatch("", "\"a\""));
  EXPECT_EQ(gzipType("assets/x.mjs"), "text/javascript; charset=utf-8");
  EXPECT_EQ(gzipType("x.webmanifest"), "application/manifest+json");
  // An empty type means the file is not compressed. The extension is matched in lowercase only and
  // taken from the last segment, so the dot in "a.js/noext" does not count.
  EXPECT_EQ(gzipType("x.woff2"), "");
  EXPECT_EQ(gzipType("x.JS"), "");
  EXPECT_EQ(gzipType("a.js/noext"), "");
  // What the redirect re-encodes: bytes that are not plain, and a "%" that
  // starts no escape.
  struct {
    // A "%" is kept only before two hex digits: "%41" stays as it is, while "x%2" becomes "x%252".
    // In the query "&", "=", "/" and "?" stay, "#" is escaped because it would start a fragment,
    // and CR and LF because they would end the header line. An empty query adds no "?".
    const char* path;
    const char* query;
    const char* location;
  } locations[] = {
      {"/a/b c", "", "./b%20c/"},
      {"/a/100%", "q=%zz", "./100%25/?q=%25zz"},
      {"/a/x%2", "", "./x%252/"},
      {"/a/\x7f\t\r\n", "a\r\nSet-Cookie: x#y", "./%7F%09%0D%0A/?a%0D%0ASet-Cookie:%20x%23y"},
      {"/a/%41%e2%80%8f", "b=%2F&c=/?", "./%41%e2%80%8f/?b=%2F&c=/?"},
  };
  for (const auto& c : locations) EXPECT_EQ(folderLocation(c.path, c.query), c.location) << c.path;
}

}  // namespace
}  // namespace orim::api
