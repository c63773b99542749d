#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "fakes/clocks.h"
#include "fakes/httpserver/server.h"
#include "fakes/waitfor.h"
#include "modelcat/modelcat.h"

namespace orim::modelcat {
namespace {

TEST(Names, LabelAndProvider) {
  struct Case {
    std::string id, owned, label, provider;
  } cases[] = {
      {"anthropic/claude-sonnet-4-5-20250929", "", "Claude Sonnet 4.5", "Claude"},
      {"meta-llama/llama-3.3-70b-instruct", "", "Llama 3.3 70b Instruct", "Meta"},
      {"gpt-4o", "", "GPT 4o", "OpenAI"},
      {"deepseek-r1", "", "Deepseek R1", "DeepSeek"},
      {"openai/gpt-oss-120b", "", "GPT OSS 120b", "OpenAI"},
      {"20250101-model", "", "20250101 Model", "Other"},
      {"command-r", "cohere", "Command R", "Cohere"},
      {"mystery", "system", "Mystery", "Other"},
      {"mystery", "kelmo", "Mystery", "Other"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Label(c.id), c.label) << c.id;
    EXPECT_EQ(Provider(c.id, c.owned), c.provider) << c.id;
  }
}

TEST(Parse, SkipsAndCaps) {
  auto m = Parse(R"({"data":[{"id":"a","agent_compatible":false},{"id":"b","label":")" + std::string(161, 'L') +
                 R"("},{"id":"b"},{"id":"has space"},{"id":"c","label":3},{"id":"d","label":"Dee"}]})");
  ASSERT_TRUE(m);
  ASSERT_EQ(m->size(), 2u);
  EXPECT_EQ((*m)[0].Label, "B");
  EXPECT_EQ((*m)[1].Label, "Dee");
  EXPECT_FALSE(Parse(R"({"data":null})"));
  EXPECT_FALSE(Parse(R"({"data":[]})"));
}

class CatalogTest : public ::testing::Test {
 protected:
  CatalogTest() : srv_([this](const fakes::HttpRequest& r) { return Handle(r); }) {
    cat_.Creds = [this](const base::Context&) -> Result<std::pair<std::string, std::string>> {
      return std::make_pair(srv_.URL("/"), key_);
    };
    cat_.Clocks = &clock_;
    cat_.Logf = [](std::string_view) {};
  }
  fakes::HttpReply Handle(const fakes::HttpRequest& r) {
    std::unique_lock l(mu_);
    ++requests_;
    seen_key_ = r.Header("x-api-key");
    cv_.notify_all();
    fakes::AwaitOrEnd(cv_, l, [&] { return !hold_; }, "the test to let the request go", std::chrono::seconds(60));
    return reply_;
  }
  void Release() {
    std::lock_guard l(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  int Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  int requests_ = 0;
  std::string seen_key_;
  fakes::HttpReply reply_ = [] {
    fakes::HttpReply r;
    r.body = R"({"data":[{"id":"gpt-4o"},{"id":"claude-opus-4"}]})";
    return r;
  }();
  std::string key_ = "k1";
  fakes::ManualClocks clock_{Clock::time_point{} + std::chrono::seconds(1000)};
  fakes::HttpServer srv_;
  Catalog cat_;
  base::Context ctx_;
};

TEST_F(CatalogTest, TwoCallersOneRequestAndLifetimes) {
  {
    std::lock_guard l(mu_);
    hold_ = true;
  }
  List a, b;
  std::thread t1([&] { a = cat_.List(ctx_); });
  {
    std::unique_lock l(mu_);
    fakes::AwaitOrEnd(cv_, l, [&] { return requests_ == 1; }, "the first request");
  }
  std::thread t2([&] { b = cat_.List(ctx_); });
  // The second caller waits for the same fetch: give it a cancelled twin to
  // show a caller that gives up gets the fallback at once.
  auto [cctx, cancel] = ctx_.WithCancel();
  cancel();
  EXPECT_EQ(cat_.List(cctx).Source, "fallback");
  Release();
  t1.join();
  t2.join();
  EXPECT_EQ(Requests(), 1);
  EXPECT_EQ(seen_key_, "k1");
  ASSERT_EQ(a.Models.size(), 2u);
  EXPECT_EQ(a.Models[0].Value, "claude-opus-4");
  EXPECT_EQ(a.Source, "kelmo");
  EXPECT_EQ(b.Models.size(), 2u);
  EXPECT_TRUE(cat_.Has("gpt-4o"));
  clock_.Advance(std::chrono::seconds(29));
  cat_.List(ctx_);
  EXPECT_EQ(Requests(), 1);
  clock_.Advance(std::chrono::seconds(1));
  reply_.status = 500;
  auto stale = cat_.List(ctx_);
  EXPECT_EQ(Requests(), 2);
  EXPECT_TRUE(stale.Stale);
  EXPECT_EQ(stale.Source, "kelmo");
  EXPECT_EQ(stale.Models.size(), 2u);
  clock_.Advance(std::chrono::seconds(59));
  cat_.List(ctx_);
  EXPECT_EQ(Requests(), 2);
  clock_.Advance(std::chrono::seconds(1));
  cat_.List(ctx_);
  EXPECT_EQ(Requests(), 3);
  key_ = "k2";
  EXPECT_EQ(cat_.List(ctx_).Source, "fallback");
}

TEST_F(CatalogTest, CallerThatGivesUpThenNextGetsList) {
  {
    std::lock_guard l(mu_);
    hold_ = true;
  }
  auto [cctx, cancel] = ctx_.WithCancel();
  std::thread t([&, c = cctx] { EXPECT_EQ(cat_.List(c).Source, "fallback"); });
  {
    std::unique_lock l(mu_);
    fakes::AwaitOrEnd(cv_, l, [&] { return requests_ == 1; }, "the first request");
  }
  cancel();
  t.join();
  Release();
  List l;
  l = cat_.List(ctx_);  // joins or follows the running fetch
  EXPECT_EQ(l.Source, "kelmo");
  EXPECT_EQ(Requests(), 1);
}

// A fetch outlives the caller that gave up, not the catalog: the catalog's
// end cancels it and waits for its thread, whose last words are logged by
// then.
TEST_F(CatalogTest, TheCatalogsEndCancelsAndJoinsItsFetch) {
  {
    std::lock_guard l(mu_);
    hold_ = true;
  }
  std::mutex log_mu;
  std::vector<std::string> logged;
  auto cat = std::make_unique<Catalog>();
  cat->Creds = cat_.Creds;
  cat->Logf = [&](std::string_view line) {
    std::lock_guard l(log_mu);
    logged.emplace_back(line);
  };
  auto [cctx, cancel] = ctx_.WithCancel();
  std::thread t([&, c = cctx] { EXPECT_EQ(cat->List(c).Source, "fallback"); });
  {
    std::unique_lock l(mu_);
    fakes::AwaitOrEnd(cv_, l, [&] { return requests_ == 1; }, "the first request");
  }
  cancel();
  t.join();
  cat.reset();  // while the server still holds the answer
  {
    std::lock_guard l(log_mu);
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_TRUE(logged[0].starts_with("model catalog: backend catalog unavailable: ")) << logged[0];
  }
  Release();
}

// Cached answers from memory only while the stamp of the credentials is
// the one taken before their last read, and only what List would answer.
TEST_F(CatalogTest, CachedOnlyUnderTheStampOfTheLastRead) {
  const auto text = [](const std::optional<List>& l) {
    return l ? json::Marshal(json::Value(l->ToJSON())).value_or("?") : std::string("none");
  };
  EXPECT_EQ(text(cat_.Cached()), "none");  // no stamp: memory cannot tell
  CredStamp now{1, 1};
  std::optional<CredStamp> stamp = now;
  cat_.Stamp = [&] { return stamp; };
  EXPECT_EQ(text(cat_.Cached()), "none");  // nothing read yet

  const std::string first = text(cat_.List(ctx_));
  EXPECT_EQ(Requests(), 1);
  EXPECT_NE(first.find("claude-opus-4"), std::string::npos);
  EXPECT_EQ(text(cat_.Cached()), first);
  EXPECT_EQ(Requests(), 1);

  // Each change of what the credentials come from: memory no longer
  // answers, and the next read with a new key fetches for it.
  struct Change {
    const char* what;
    std::function<void()> apply;
  };
  const std::vector<Change> changes = {
      {"a settings change", [&] { ++now.settings; }},
      {"a token change", [&] { ++now.tokens; }},
  };
  for (const Change& c : changes) {
    c.apply();
    stamp = now;
    EXPECT_EQ(text(cat_.Cached()), "none") << c.what;
    key_ = std::string("key after ") + c.what;
    reply_.body = R"({"data":[{"id":"gpt-5"}]})";
    const int before = Requests();
    const std::string after = text(cat_.List(ctx_));
    EXPECT_EQ(Requests(), before + 1) << c.what;
    EXPECT_EQ(seen_key_, key_) << c.what;
    EXPECT_EQ(after.find("claude-opus-4"), std::string::npos) << c.what << ": " << after;
    EXPECT_EQ(text(cat_.Cached()), after) << c.what;
    reply_.body = R"({"data":[{"id":"gpt-4o"},{"id":"claude-opus-4"}]})";
  }

  // A stamp that cannot tell, and the cache's own lifetime.
  stamp.reset();
  EXPECT_EQ(text(cat_.Cached()), "none");
  stamp = now;
  clock_.Advance(std::chrono::seconds(30));
  EXPECT_EQ(text(cat_.Cached()), "none");

  // Signed out (an empty key): the fallback, from memory too.
  key_ = "";
  EXPECT_EQ(text(cat_.List(ctx_)), R"({"default":"","models":[],"source":"fallback","stale":true})");
  EXPECT_EQ(text(cat_.Cached()), R"({"default":"","models":[],"source":"fallback","stale":true})");

  // A read that fails is not remembered.
  auto creds = cat_.Creds;
  cat_.Creds = [](const base::Context&) -> Result<std::pair<std::string, std::string>> { return Errorf("locked"); };
  EXPECT_EQ(cat_.List(ctx_).Source, "fallback");
  EXPECT_EQ(text(cat_.Cached()), "none");

  // The credentials change while they are read (a sign-out lands during
  // the read): what was read is never found under the new stamp.
  cat_.Creds = [&](const base::Context& c) {
    ++now.settings;
    stamp = now;
    return creds(c);
  };
  key_ = "k1";
  cat_.List(ctx_);
  EXPECT_EQ(text(cat_.Cached()), "none");
  cat_.Creds = creds;

  // A failed fetch: the last good list marked stale, as List answers it.
  cat_.List(ctx_);
  clock_.Advance(std::chrono::seconds(30));
  reply_.status = 500;
  const std::string stale = text(cat_.List(ctx_));
  EXPECT_NE(stale.find(R"("stale":true)"), std::string::npos);
  EXPECT_EQ(text(cat_.Cached()), stale);
  cat_.Reset();
  EXPECT_EQ(text(cat_.Cached()), "none");
}

TEST_F(CatalogTest, TwoThousandFiveHundredModels) {
  std::string data = R"({"data":[)";
  for (int i = 0; i < 2500; ++i) data += fmt::format(R"({}{{"id":"{}-{}"}})", i ? "," : "", i % 10 == 9 ? "claude" : "gpt", i);
  reply_.body = data + "]}";
  auto l = cat_.List(ctx_);
  ASSERT_EQ(l.Models.size(), 2000u);
  EXPECT_EQ(l.Models[0].Value, "claude-9");
  EXPECT_EQ(l.Models[199].Value, "claude-1999");
  EXPECT_EQ(l.Models[200].Value, "gpt-0");
}

}  // namespace
}  // namespace orim::modelcat
