/*
 * Checks how a tab's favicon is found, typed and cached. The pure helpers are tested first with
 * tables: one picks an image type from a declared type and the data, the other decodes data: URLs.
 * The fixture then runs the full path: a tab id is looked up in the fake browser, its favicon URL
 * is fetched from a local image server, and the outcome lands in a cache shared by the whole
 * process. Tests tell a cached answer from a fresh fetch by the server's request count and a
 * hand-moved clock.
 */
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/wait.h"
#include "browser/browser.h"
#include "fakes/clocks.h"
#include "fakes/devtools/devtools.h"
#include "fakes/httpserver/server.h"

namespace orim::browser {
namespace {

using namespace std::chrono_literals;
using fakes::FakeDevTools;

// The length is given because the bytes hold NULs: 8 of signature, 4 of chunk length and 4 of
// "IHDR" make 16. Built from the literal alone, the string would end at the first NUL.
const std::string kPNG = std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
const std::string kSVG = R"(<?xml version="1.0"?><svg xmlns="http://www.w3.org/2000/svg"/>)";

// A declared image type that parses wins over the data, lower-cased and without its parameters.
// Otherwise the data's first bytes decide, so a PNG sent as text/html is still image/png. RIFF
// alone is not enough: WEBP must follow the four size bytes, and WAVE gives nothing.
TEST(Favicon, ImageType) {
  struct Case {
    std::string declared, data;
    std::optional<std::string> want;
  } cases[] = {
      {"image/png", "x", "image/png"},
      {"IMAGE/X-Icon; charset=binary", "x", "image/x-icon"},
      {"text/html", kPNG, "image/png"},
      {"text/plain", kSVG, "image/svg+xml"},
      {"", "GIF89a...", "image/gif"},
      {"", "GIF87a...", "image/gif"},
      {"", "BM..", "image/bmp"},
      {"", std::string("\0\0\1\0", 4), "image/x-icon"},
      {"", std::string("\0\0\2\0", 4), "image/x-icon"},
      {"", std::string("RIFF\1\2\3\4WEBPVP8 ", 16), "image/webp"},
      {"", std::string("RIFF\1\2\3\4WAVEfmt ", 16), std::nullopt},
      {"", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"image/", kPNG, "image/png"},       // does not parse: sniffed
      {"image/png;;", "x", std::nullopt},  // does not parse, nothing to sniff
      {"text/html", "<html>hello</html>", std::nullopt},
      {"", std::string(600, ' ') + "<svg", std::nullopt},  // beyond the first 512 bytes
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(imageType(c.declared, c.data), c.want) << c.declared << " / " << c.data;
}

// The ;base64 mark is required, while a missing type is sniffed from the data. Cutting one
// character from the 24 of kPNG's encoding breaks the padding. The 174,768 letters would decode to
// 131,076 bytes under a declared image type, so it is the size that gets them refused.
TEST(Favicon, DataURLs) {
  const std::string b64 = base::Base64Encode(kPNG);
  struct Case {
    std::string url;
    std::optional<std::string> type;
  } cases[] = {
      {"data:image/png;base64," + b64, "image/png"},
      {"data:;base64," + b64, "image/png"},
      {"data:image/png," + b64, std::nullopt},
      {"data:image/png;base64", std::nullopt},
      {"data:image/png;base64,", std::nullopt},
      {"data:image/png;base64,%%%%", std::nullopt},
      {"data:image/png;base64," + b64.substr(0, b64.size() - 1), std::nullopt},
      {"data:text/plain;base64," + base::Base64Encode("just text"), std::nullopt},
      {"data:image/png;base64," + std::string(174768, 'A'), std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = dataImage(c.url);
    if (!c.type) {
      // The URL is cut to 60 characters because one case is over 174,000 long.
      ASSERT_FALSE(r) << c.url.substr(0, 60);
      EXPECT_TRUE(Is(r.error(), kErrNoFavicon));
      continue;
    }
    ASSERT_TRUE(r) << c.url.substr(0, 60);
    EXPECT_EQ(r->Type, *c.type);
    EXPECT_EQ(*r->Data, kPNG);
  }
  // 174,764 characters decode (below the limit).
  EXPECT_TRUE(dataImage("data:image/png;base64," + base::Base64Encode(kPNG + std::string(131073 - kPNG.size(), 'x'))));
}

// A browser whose tabs have the given favicons, and an image server that
// counts its requests.
struct FaviconFixture : ::testing::Test {
  FakeDevTools browser;
  // Goes up before the path is looked at, so a 404 counts as a request too.
  std::atomic<int> hits{0};
  std::function<void()> on_slow;
  std::mutex slow_mu;
  std::condition_variable_any slow_cv;
  bool released = false;
  // The flag is set under the mutex so that a handler between its check and its sleep cannot miss
  // the wake-up. A second call changes nothing, which lets the destructor call it again.
  void Release() {
    {
      std::lock_guard lock(slow_mu);
      released = true;
    }
    slow_cv.notify_all();
  }
  // Declared after the counter, mutex and flag its handler uses, so they are built before the
  // server and destroyed after it.
  fakes::HttpServer images{[this](const fakes::HttpRequest& req) {
    ++hits;
    fakes::HttpReply r;
    if (req.target == "/png-as-html") {
      r.headers = {{"Content-Type", "text/html"}};
      r.body = kPNG;
    } else if (req.target == "/svg") {
      r.headers = {{"Content-Type", "text/plain"}};
      r.body = kSVG;
    } else if (req.target == "/html") {
      r.headers = {{"Content-Type", "text/html"}};
      r.body = "<html></html>";
    } else if (req.target == "/empty") {
      r.headers = {{"Content-Type", "image/png"}};
    } else if (req.target == "/slow") {
      // The caller gives up while the image is on its way.
      if (on_slow) on_slow();
      std::unique_lock lock(slow_mu);
      // The 10 s deadline keeps a test that forgets Release from hanging the handler.
      base::Wait(slow_cv, lock, base::Context(), [this] { return released; }, base::Clock::now() + 10s);
      r.headers = {{"Content-Type", "image/png"}};
      r.body = kPNG;
    } else if (req.target.rfind("/n/", 0) == 0) {
      // Many distinct URLs for one image, which lets a test fill the cache at will.
      r.headers = {{"Content-Type", "image/png"}};
      r.body = kPNG;
    } else {
      r.status = 404;
    }
    return r;
  }};
  outbound::Client client = outbound::New({.Timeout = 5s, .MaxResponse = 128 << 10});
  fakes::ManualClocks clocks;

  // The cache outlives a fixture, so it is emptied on both sides to keep the tests independent of
  // their order.
  FaviconFixture() { ResetFaviconCache(); }
  ~FaviconFixture() override {
    // Frees a handler still parked in /slow before the server is torn down.
    Release();
    ResetFaviconCache();
  }
  void Tabs(const std::vector<std::pair<std::string, std::string>>& tabs) {
    json::List l;
    for (const auto& [id, fav] : tabs) l.push_back(json::Obj{{"id", id}, {"type", "page"}, {"faviconUrl", fav}});
    browser.SetTargets(std::move(l));
  }
  Result<Image> Get(const std::string& tab) { return Favicon(base::Context(), browser.Base(), tab, client, clocks); }
};

TEST_F(FaviconFixture, SniffedTypesAndFailures) {
  Tabs({{"png", images.URL("/png-as-html")},
        {"svg", images.URL("/svg")},
        {"html", images.URL("/html")},
        {"empty", images.URL("/empty")},
        {"missing", images.URL("/missing")},
        {"ftp", "ftp://example.com/f.ico"},
        {"nohost", "http:///f.ico"},
        {"none", ""}});
  auto png = Get("png");
  ASSERT_TRUE(png) << png.error().What();
  EXPECT_EQ(png->Type, "image/png");
  EXPECT_EQ(*png->Data, kPNG);
  auto svg = Get("svg");
  ASSERT_TRUE(svg);
  EXPECT_EQ(svg->Type, "image/svg+xml");
  for (std::string tab : {"html", "empty", "missing", "ftp", "nohost", "none", "no-such-tab"}) {
    auto r = Get(tab);
    ASSERT_FALSE(r) << tab;
    EXPECT_TRUE(Is(r.error(), kErrNoFavicon)) << tab << ": " << r.error().What();
  }
  const int before = hits.load();
  // The loop above has already asked for this URL, so an unchanged count means the 404 was
  // answered from the cache.
  EXPECT_FALSE(Get("missing"));  // a failure is remembered too
  EXPECT_EQ(hits.load(), before);
}

// An entry is still good at 59 minutes and stale at exactly 60. Success and failure age alike, so
// the count goes from 2 to 4 when both are fetched again.
TEST_F(FaviconFixture, OneFetchAnHour) {
  Tabs({{"a", images.URL("/n/1")}, {"bad", images.URL("/missing")}});
  ASSERT_TRUE(Get("a"));
  ASSERT_FALSE(Get("bad"));
  EXPECT_EQ(hits.load(), 2);
  clocks.Advance(59min);
  ASSERT_TRUE(Get("a"));
  ASSERT_FALSE(Get("bad"));
  EXPECT_EQ(hits.load(), 2);
  clocks.Advance(1min);
  ASSERT_TRUE(Get("a"));
  ASSERT_FALSE(Get("bad"));
  EXPECT_EQ(hits.load(), 4);
}

// The cache holds 64 URLs and does not evict one by one: the 65th clears it and is then stored
// alone, hence size 1. The requests add up to 64 + 1 + 1 = 66, the last being t0 again.
TEST_F(FaviconFixture, The65thURLEmptiesTheCache) {
  std::vector<std::pair<std::string, std::string>> tabs;
  for (int i = 0; i < 65; ++i) tabs.emplace_back("t" + std::to_string(i), images.URL("/n/" + std::to_string(i)));
  Tabs(tabs);
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(Get("t" + std::to_string(i)));
  EXPECT_EQ(FaviconCacheSize(), 64u);
  ASSERT_TRUE(Get("t64"));
  EXPECT_EQ(FaviconCacheSize(), 1u);
  ASSERT_TRUE(Get("t0"));  // fetched again
  EXPECT_EQ(hits.load(), 66);
}

TEST_F(FaviconFixture, ACancelledFetchCachesNothing) {
  Tabs({{"a", images.URL("/slow")}});
  auto [ctx, cancel] = base::Context().WithCancel();
  // The cancel comes from inside the server's handler, so the request has surely arrived by then
  // and the fetch is cut off midway, not before it starts.
  on_slow = [c = cancel] { c(); };
  auto r = Favicon(ctx, browser.Base(), "a", client);
  Release();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrCanceled)) << r.error().What();
  EXPECT_EQ(FaviconCacheSize(), 0u);
}

// The browser itself cannot be reached here, which must stay distinct from a tab that merely has
// no icon.
TEST_F(FaviconFixture, AnUnreachableBrowserIsADownError) {
  auto r = Favicon(base::Context(), "http://127.0.0.1:1", "a", client);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsDown(r.error()));
}

// An SVG can carry script. With nosniff the browser keeps to the sent type, and a sandbox without
// allow-scripts stops script if the image is opened as a page. The indexes also pin the order of
// the headers.
TEST(Favicon, HeadersOfTheRoute) {
  EXPECT_STREQ(kFaviconHeaders[0].first, "X-Content-Type-Options");
  EXPECT_STREQ(kFaviconHeaders[0].second, "nosniff");
  EXPECT_STREQ(kFaviconHeaders[1].second, "default-src 'none'; style-src 'unsafe-inline'; sandbox");
}

}  // namespace
}  // namespace orim::browser
