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
extern const EmbeddedTable kFixtureTable;
}

namespace orim::api {
namespace {

std::string Gunzip(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

void Write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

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
  r.headers.Set("Host", "127.0.0.1:8790");
  r.peer.kind = httpd::Peer::Kind::kTCP;
  r.peer.address = "127.0.0.1";
  r.peer.local_address = "127.0.0.1";
  r.peer.local_port = 8790;
  return httpd::ServeInProcess(s.Handler(), std::move(r));
}

class StaticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_ = dir_.File("ui");
    ASSERT_EQ(mkdir(ui_.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((ui_ + "/assets").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((ui_ + "/sub").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((ui_ + "/empty").c_str(), 0755), 0);
    Write(ui_ + "/index.html", "<!doctype html><html dir=\"rtl\">سلام</html>");
    Write(ui_ + "/sub/index.html", "sub");
    Write(ui_ + "/404.html", "<p>پیدا نشد</p>");
    big_ = std::string(5000, 'a') + "// اسکریپت\n";
    Write(ui_ + "/assets/app-1234.js", big_);
    Write(ui_ + "/assets/small-1234.js", std::string(4095, 'b'));
    Write(ui_ + "/assets/font.woff2", std::string(5000, 'f'));
    config::Config cfg;
    cfg.UIDir = ui_;
    s_ = testing::ForStore(cfg, nullptr);
    ASSERT_TRUE(s_->UI);
  }
  httpd::InProcessResponse Do(std::string method, std::string target, httpd::Headers h = {}) {
    return Serve(*s_, std::move(method), std::move(target), std::move(h));
  }
  static httpd::Headers H(std::initializer_list<std::pair<const char*, std::string>> kv) {
    httpd::Headers h;
    for (auto& [k, v] : kv) h.Add(k, v);
    return h;
  }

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
  EXPECT_TRUE(RE2::FullMatch(etag, "\"[0-9a-f]{32}\"")) << etag;
  EXPECT_FALSE(r.headers.Get("Last-Modified").empty());
  EXPECT_TRUE(r.headers.Get("Cache-Control").empty());

  auto same = Do("GET", "/index.html");
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.headers.Get("ETag"), etag);

  struct Case {
    const char* inm;
    int status;
  } cases[] = {{"", 200}, {"\"other\"", 200}, {"\"other\", W/", 200}, {"*", 304}};
  for (const auto& c : cases) {
    auto x = Do("GET", "/", c.inm[0] ? H({{"If-None-Match", c.inm}}) : httpd::Headers{});
    EXPECT_EQ(x.status, c.status) << c.inm;
  }
  auto nm = Do("GET", "/", H({{"If-None-Match", "\"x\", W/" + etag}}));
  EXPECT_EQ(nm.status, 304);
  EXPECT_TRUE(nm.body.empty());

  // If-Modified-Since: a time at or after the file's answers 304.
  auto lm = std::string(r.headers.Get("Last-Modified"));
  EXPECT_EQ(Do("GET", "/", H({{"If-Modified-Since", lm}})).status, 304);
  EXPECT_EQ(Do("GET", "/", H({{"If-Modified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}})).status, 200);

  auto head = Do("HEAD", "/");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());
  EXPECT_EQ(head.headers.Get("ETag"), etag);

  auto redirect = Do("GET", "/sub?x=1");
  EXPECT_EQ(redirect.status, 307);
  EXPECT_EQ(redirect.headers.Get("Location"), "/sub/?x=1");
  EXPECT_EQ(Do("GET", "/sub/").body, "sub");
}

TEST_F(StaticTest, MissingPathsAndMethods) {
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

  auto post = Do("POST", "/");
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.headers.Get("Allow"), "GET, HEAD");
  EXPECT_EQ(post.body, R"({"detail":"Method Not Allowed"})");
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
  EXPECT_TRUE(r.headers.Get("Last-Modified").empty());
  const std::string etag(r.headers.Get("ETag"));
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
  EXPECT_EQ(head.headers.Get("Content-Length"), std::to_string(r.body.size()));
  EXPECT_TRUE(head.body.empty());

  // Plain for a client without gzip; the range is cut from the plain bytes.
  auto plain = Do("GET", "/assets/app-1234.js");
  EXPECT_EQ(plain.body, big_);
  EXPECT_EQ(plain.headers.Get("Vary"), "Accept-Encoding");
  EXPECT_FALSE(plain.headers.Has("Content-Encoding"));
  auto range = Do("GET", "/assets/app-1234.js", H({{"Accept-Encoding", "gzip"}, {"Range", "bytes=10-19"}}));
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, big_.substr(10, 10));
  EXPECT_FALSE(range.headers.Has("Content-Encoding"));
  EXPECT_EQ(range.headers.Get("Content-Range"), "bytes 10-19/" + std::to_string(big_.size()));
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
  for (int round = 0; round < 3; round++) {
    const std::string content = big_ + std::string(static_cast<size_t>(round) + 1, 'z');
    Write(path, content);
    // A new time as well as a new size: what a rebuild does.
    timeval tv[2] = {{1700000000 + round, 0}, {1700000000 + round, 0}};
    ASSERT_EQ(utimes(path.c_str(), tv), 0);
    auto r = Do("GET", "/assets/app-1234.js", gz);
    EXPECT_EQ(Gunzip(r.body), content);
    EXPECT_NE(std::string(r.headers.Get("ETag")), first);
    first = std::string(r.headers.Get("ETag"));
    (void)Do("GET", "/assets/app-1234.js");
  }
  EXPECT_EQ(staticCacheSizes(*s_), (std::pair<size_t, size_t>{1, 1}));
}

TEST(StaticNoUI, EmbeddedTreeAndNoUI) {
  // A UI folder that names nothing leaves the server without UI.
  config::Config cfg;
  cfg.UIDir = "/nonexistent/orim-ui";
  auto s = testing::ForStore(cfg, nullptr);
  EXPECT_EQ(s->UI, nullptr);
  auto serve = [&](std::string method, std::string target, httpd::Headers h = {}) {
    return Serve(*s, std::move(method), std::move(target), std::move(h));
  };
  auto ok = [](httpd::Request&, httpd::ResponseWriter& w) { (void)w.Reply(200, "ok"); };
  s->Register("GET /api/thing", Access::kPublic, ok);
  s->Register("PUT /api/thing", Access::kPublic, ok);
  auto del = serve("DELETE", "/api/thing");
  EXPECT_EQ(del.status, 405);
  EXPECT_EQ(del.headers.Get("Allow"), "GET, HEAD, PUT");
  EXPECT_EQ(del.body, R"({"detail":"Method Not Allowed"})");
  for (const char* path : {"/", "/index.html", "/nothing"}) {
    auto r = serve("GET", path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, R"({"detail":"Not Found"})") << path;
  }

  // The embedded tree (the fixture stands in for the built UI).
  s->UI = web::EmbeddedFS(web::kFixtureTable);
  auto index = serve("GET", "/");
  EXPECT_EQ(index.status, 200);
  EXPECT_NE(index.body.find("lang=\"fa\" dir=\"rtl\""), std::string::npos);
  EXPECT_TRUE(index.headers.Get("Last-Modified").empty());
  auto missing = serve("GET", "/nothing");
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, R"({"detail":"Not Found"})");
  auto manifest = serve("GET", "/manifest.webmanifest");
  EXPECT_EQ(manifest.headers.Get("Content-Type"), "application/manifest+json");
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
  struct {
    const char* path;
    const char* name;
  } names[] = {{"/", "."}, {"", "."}, {"/a/b", "a/b"}, {"/../../x", "x"}, {"/a/../b/./c/", "b/c"}, {"/%2e%2e/x", "x"}};
  for (const auto& c : names) EXPECT_EQ(staticName(c.path), c.name) << c.path;
  EXPECT_TRUE(etagMatch(" W/\"a\" , \"b\"", "\"a\""));
  EXPECT_TRUE(etagMatch("\"b\",*", "\"a\""));
  EXPECT_FALSE(etagMatch("\"ab\"", "\"a\""));
  EXPECT_FALSE(etagMatch("", "\"a\""));
  EXPECT_EQ(gzipType("assets/x.mjs"), "text/javascript; charset=utf-8");
  EXPECT_EQ(gzipType("x.webmanifest"), "application/manifest+json");
  EXPECT_EQ(gzipType("x.woff2"), "");
  EXPECT_EQ(gzipType("x.JS"), "");
  EXPECT_EQ(gzipType("a.js/noext"), "");
}

}  // namespace
}  // namespace orim::api
