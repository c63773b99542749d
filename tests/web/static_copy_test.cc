// The in-memory copy of a UI folder: what it answers on the listener's I/O
// thread (byte for byte what the pool answers), when a file is looked at
// again, and the limits that bound it.
#include <sys/stat.h>
#include <sys/time.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "api/raw_http.h"
#include "api/own_server.h"
#include "api/server.h"
#include "api/web.h"
#include "fakes/clocks.h"
#include "fakes/waitfor.h"
#include "httpd/server.h"
#include "store/store_fixture.h"

namespace orim::api {
namespace {

using Clock = std::chrono::steady_clock;

void Write(const std::string& path, const std::string& text, int64_t mtime) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  timeval tv[2] = {{mtime, 0}, {mtime, 0}};
  ASSERT_EQ(utimes(path.c_str(), tv), 0);
}

std::string HeaderOf(const std::string& raw, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const size_t at = raw.find(key);
  if (at == std::string::npos) return "";
  const size_t from = at + key.size();
  return raw.substr(from, raw.find("\r\n", from) - from);
}

int StatusOf(const std::string& raw) { return raw.size() > 12 ? std::stoi(raw.substr(9, 3)) : 0; }

class StaticCopyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ui_ = dir_.File("ui");
    for (const char* d : {"", "/assets", "/sub"}) ASSERT_EQ(mkdir((ui_ + d).c_str(), 0755), 0);
    Write(ui_ + "/index.html", "<!doctype html><html dir=\"rtl\">سلام</html>", 1700000000);
    Write(ui_ + "/sub/index.html", "sub", 1700000000);
    Write(ui_ + "/404.html", "<p>پیدا نشد</p>", 1700000000);
    app_ = std::string(6000, 'a') + "// اسکریپت\n";
    Write(ui_ + "/assets/app-1.js", app_, 1700000000);
    Write(ui_ + "/assets/big.bin", std::string(kMaxFile + 1, 'b'), 1700000000);
    config::Config cfg;
    cfg.UIDir = ui_;
    s_ = testing::ForStore(cfg, nullptr);
    ASSERT_TRUE(s_->UI);
    setStaticCacheOptions(*s_, StaticCacheOptions{.recheck = std::chrono::milliseconds(1000),
                                                   .max_file = kMaxFile,
                                                   .max_total = kMaxTotal,
                                                   .clocks = &clocks_});
  }

  // Serves the API on a loopback port the way the daemon mounts it, with
  // one I/O thread and a pool of one thread and no queue, and a route that
  // holds that thread: while held, whatever needs the pool answers 503.
  void Listen() {
    s_->Register("GET /hold", Access::kPublic, [this](httpd::Request&, httpd::ResponseWriter& w) {
      std::unique_lock lock(mu_);
      entered_++;
      cv_.notify_all();
      fakes::AwaitOrEnd(cv_, lock, [this] { return !held_; }, "the test to let the held request go",
                        std::chrono::seconds(60));
      lock.unlock();
      (void)w.Reply(200, "held");
    });
    httpd::Router router;
    Server* api = s_.get();
    ASSERT_TRUE(router.Handle("/", s_->Handler(), {}, [api](const httpd::Request& r) { return api->Blocks(r); }));
    httpd::ServerOptions opts;
    opts.io_threads = 1;
    opts.pool.core = 1;
    opts.pool.max = 1;
    opts.pool.queue = 0;
    http_ = std::make_unique<httpd::Server>(std::move(router), opts);
    auto b = http_->ListenTCP("127.0.0.1", 0);
    ASSERT_TRUE(b) << b.error().What();
    port_ = b->port;
  }
  void TearDown() override {
    if (holder_.joinable()) Release();
    if (http_) http_->Shutdown(base::Clock::now() + std::chrono::seconds(5));
  }
  void Hold() {
    std::unique_lock lock(mu_);
    held_ = true;
    const int before = entered_;
    // Asked again while the pool's one thread is not idle yet after the
    // last request it ran.
    holder_ = std::thread([this] {
      (void)fakes::WaitFor(
          [&] { return StatusOf(testing::Raw(port_, "GET /hold HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) != 503; },
          std::chrono::seconds(20), "the held request taken in");
    });
    fakes::AwaitOrEnd(cv_, lock, [&] { return entered_ > before; }, "the held request's handler");
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
    holder_.join();
  }

  std::string Get(const std::string& target, const std::string& headers = "", const std::string& method = "GET") {
    return testing::Raw(port_, method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:8790\r\n" + headers +
                                   "Connection: close\r\n\r\n");
  }
  // From the pool (asked again while its one thread is not idle yet).
  std::string GetPooled(const std::string& target, const std::string& headers, const std::string& method) {
    std::string out = Get(target, headers, method);
    (void)fakes::WaitFor([&] { return StatusOf(out) != 503 || StatusOf(out = Get(target, headers, method)) != 503; },
                         std::chrono::seconds(20), "the pool's thread to take the request");
    return out;
  }
  // Through the handler as the pool runs it (no Blocks first).
  httpd::InProcessResponse Pooled(std::string target, httpd::Headers h = {}) {
    httpd::InProcessRequest r;
    r.method = "GET";
    r.target = std::move(target);
    r.headers = std::move(h);
    r.headers.Set("Host", "127.0.0.1:8790");
    r.peer.kind = httpd::Peer::Kind::kTCP;
    r.peer.address = "127.0.0.1";
    return httpd::ServeInProcess(s_->Handler(), std::move(r));
  }
  // Whether the request would go to the pool.
  bool Blocks(const std::string& target, std::initializer_list<std::pair<const char*, const char*>> h = {}) {
    httpd::Request r;
    r.method = "GET";
    r.target = r.path = target;
    r.headers.Set("Host", "127.0.0.1:8790");
    for (const auto& [k, v] : h) r.headers.Add(k, v);
    r.peer.kind = httpd::Peer::Kind::kTCP;
    r.peer.address = "127.0.0.1";
    return s_->Blocks(r);
  }
  void Advance(std::chrono::milliseconds d) { clocks_.Advance(d); }

  static constexpr size_t kMaxFile = 8192;
  static constexpr size_t kMaxTotal = 20000;
  store::testing::TempDir dir_;
  std::string ui_, app_;
  testing::OwnServer s_;
  fakes::ManualClocks clocks_;
  std::unique_ptr<httpd::Server> http_;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  int entered_ = 0;
  std::thread holder_;
};

TEST_F(StaticCopyTest, HitsAnswerWithoutThePoolByteForByte) {
  Listen();
  // Both first reads go to the pool (the gzip form is made there), whose one
  // thread may not be idle yet after the read before.
  const std::string plain = GetPooled("/assets/app-1.js", "", "GET");
  const std::string zipped = GetPooled("/assets/app-1.js", "Accept-Encoding: gzip\r\n", "GET");
  const std::string etag = HeaderOf(plain, "ETag"), gz_etag = HeaderOf(zipped, "ETag");
  ASSERT_FALSE(etag.empty());
  ASSERT_EQ(gz_etag, etag.substr(0, etag.size() - 1) + "-gzip\"");
  const std::string lm = HeaderOf(plain, "Last-Modified");
  struct Case {
    std::string target, headers, method = "GET";
  };
  const std::vector<Case> hits = {
      {"/", ""},
      {"/index.html", ""},
      {"/sub/", ""},
      {"/assets/app-1.js", ""},
      {"/assets/app-1.js?v=2", ""},
      {"/assets/app-1.js", "", "HEAD"},
      {"/assets/app-1.js", "If-None-Match: " + etag + "\r\n"},
      {"/assets/app-1.js", "If-None-Match: \"other\"\r\n"},
      {"/assets/app-1.js", "If-Modified-Since: " + lm + "\r\n"},
      {"/assets/app-1.js", "Range: bytes=10-19\r\n"},
      {"/assets/app-1.js", "Range: bytes=999999-\r\n"},
      {"/assets/app-1.js", "Range: bytes=10-19\r\nIf-Range: \"other\"\r\n"},
      {"/assets/app-1.js", "Accept-Encoding: gzip\r\n"},
      {"/assets/app-1.js", "Accept-Encoding: gzip\r\n", "HEAD"},
      {"/assets/app-1.js", "Accept-Encoding: gzip\r\nIf-None-Match: W/" + gz_etag + "\r\n"},
      {"/assets/app-1.js", "Accept-Encoding: gzip\r\nRange: bytes=0-4\r\n"},
  };
  // Each answer from the pool (the copy due for its recheck), then from the
  // copy while the pool is held.
  for (const Case& c : hits) {
    Advance(std::chrono::milliseconds(1000));
    const std::string pooled = GetPooled(c.target, c.headers, c.method);
    Hold();
    EXPECT_EQ(Get(c.target, c.headers, c.method), pooled) << c.method << " " << c.target << " " << c.headers;
    Release();
  }
  Hold();
  // What the copy does not answer still goes to the pool: a file over the
  // size limit, a name never served, a folder's redirect, the 404 page.
  for (const char* target : {"/assets/big.bin", "/assets/new.js", "/sub", "/nothing"}) {
    EXPECT_EQ(StatusOf(Get(target)), 503) << target;
  }
  EXPECT_EQ(StatusOf(Get("/", "", "POST")), 405);  // in memory as before
  Release();
  // The copy's answers carry the page's headers too.
  Advance(std::chrono::milliseconds(1000));
  (void)GetPooled("/", "", "GET");
  (void)GetPooled("/assets/app-1.js", "", "GET");
  Hold();
  const std::string index = Get("/");
  EXPECT_EQ(StatusOf(index), 200);
  EXPECT_EQ(HeaderOf(index, "Content-Security-Policy"), uiPolicy());
  EXPECT_EQ(HeaderOf(index, "X-Frame-Options"), "DENY");
  EXPECT_EQ(HeaderOf(index, "Cache-Control"), "no-cache");
  EXPECT_EQ(HeaderOf(Get("/assets/app-1.js"), "Cache-Control"), "public, max-age=31536000, immutable");
  Release();
}

TEST_F(StaticCopyTest, AFileIsLookedAtAgainAfterTheRecheck) {
  const httpd::Headers gz = [] {
    httpd::Headers h;
    h.Set("Accept-Encoding", "gzip");
    return h;
  }();
  auto first = Pooled("/assets/app-1.js");
  ASSERT_EQ(first.status, 200);
  EXPECT_TRUE(Blocks("/assets/app-1.js", {{"Accept-Encoding", "gzip"}}));  // its gzip form is not made yet
  ASSERT_EQ(Pooled("/assets/app-1.js", gz).status, 200);
  EXPECT_FALSE(Blocks("/assets/app-1.js"));
  EXPECT_FALSE(Blocks("/assets/app-1.js", {{"Accept-Encoding", "gzip"}}));

  // Changed on disk: the copy answers until the recheck is due, then the
  // next request goes to the pool, which reads the new bytes.
  const std::string changed = app_ + "// دوم\n";
  Write(ui_ + "/assets/app-1.js", changed, 1700000100);
  Advance(std::chrono::milliseconds(999));
  EXPECT_FALSE(Blocks("/assets/app-1.js"));
  Advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(Blocks("/assets/app-1.js"));
  auto fresh = Pooled("/assets/app-1.js");
  EXPECT_EQ(fresh.body, changed);
  EXPECT_NE(fresh.headers.Get("ETag"), first.headers.Get("ETag"));
  EXPECT_FALSE(Blocks("/assets/app-1.js"));
  EXPECT_TRUE(Blocks("/assets/app-1.js", {{"Accept-Encoding", "gzip"}}));  // the old gzip form went with it

  // Unchanged at the recheck: answered from the copy again without a read.
  Advance(std::chrono::milliseconds(1000));
  EXPECT_TRUE(Blocks("/assets/app-1.js"));
  EXPECT_EQ(Pooled("/assets/app-1.js").headers.Get("ETag"), fresh.headers.Get("ETag"));
  EXPECT_FALSE(Blocks("/assets/app-1.js"));

  // Removed: 404 as before, and the entry is dropped.
  ASSERT_EQ(unlink((ui_ + "/assets/app-1.js").c_str()), 0);
  Advance(std::chrono::milliseconds(1000));
  EXPECT_TRUE(Blocks("/assets/app-1.js"));
  auto gone = Pooled("/assets/app-1.js");
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body, "<p>پیدا نشد</p>");
  EXPECT_EQ(staticCacheSizes(*s_).first, 0u);
  EXPECT_TRUE(Blocks("/assets/app-1.js"));

  // A folder replaced by a file under the same name is a new entry.
  ASSERT_EQ(Pooled("/sub/").body, "sub");
  EXPECT_FALSE(Blocks("/sub/"));
  EXPECT_TRUE(Blocks("/sub"));  // the redirect
  ASSERT_EQ(unlink((ui_ + "/sub/index.html").c_str()), 0);
  ASSERT_EQ(rmdir((ui_ + "/sub").c_str()), 0);
  Write(ui_ + "/sub", "now a file", 1700000200);
  Advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(Pooled("/sub/").body, "now a file");
}

TEST_F(StaticCopyTest, LimitsBoundTheCopy) {
  // Over max_file: served whole each time from the file, with its ETag and
  // 304 as ever, never from the copy.
  auto big = Pooled("/assets/big.bin");
  EXPECT_EQ(big.status, 200);
  EXPECT_EQ(big.body, std::string(kMaxFile + 1, 'b'));
  httpd::Headers inm;
  inm.Set("If-None-Match", std::string(big.headers.Get("ETag")));
  EXPECT_EQ(Pooled("/assets/big.bin", inm).status, 304);
  EXPECT_TRUE(Blocks("/assets/big.bin"));
  Write(ui_ + "/assets/big.bin", std::string(kMaxFile + 2, 'c'), 1700000300);
  EXPECT_EQ(Pooled("/assets/big.bin").body, std::string(kMaxFile + 2, 'c'));

  // max_total: three files of 8,000 bytes do not fit in 20,000; the one
  // checked longest ago leaves.
  for (const char* name : {"a.bin", "b.bin", "c.bin"}) {
    Write(ui_ + "/" + name, std::string(8000, name[0]), 1700000000);
  }
  for (const char* target : {"/a.bin", "/b.bin", "/c.bin"}) {
    EXPECT_EQ(Pooled(target).body, std::string(8000, target[1])) << target;
    Advance(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(Blocks("/a.bin"));
  EXPECT_FALSE(Blocks("/b.bin"));
  EXPECT_FALSE(Blocks("/c.bin"));
  EXPECT_EQ(Pooled("/a.bin").body, std::string(8000, 'a'));
  EXPECT_TRUE(Blocks("/b.bin"));
  EXPECT_FALSE(Blocks("/a.bin"));
}

}  // namespace
}  // namespace orim::api
