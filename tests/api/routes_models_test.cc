// GET /api/models: answered on the listener's I/O thread when the
// catalogue's memory can tell its answer, on the handler pool otherwise;
// and what memory may answer following the account through the real
// catalogue, runner and account manager.
#include <gtest/gtest.h>

#include <thread>

#include "api/held_pool.h"
#include "api/routes_fixture.h"
#include "fakes/kelmo/kelmo.h"
#include "kelmoauth/manager.h"

namespace orim::api::testing {
namespace {

httpd::Request ModelsRequest() {
  httpd::Request r;
  r.method = "GET";
  r.path = "/api/models";
  r.target = r.path;
  r.headers.Set("Host", "127.0.0.1");
  r.peer.kind = httpd::Peer::Kind::kTCP;
  r.peer.address = "127.0.0.1";
  return r;
}

TEST_F(RoutesTest, ModelsFromMemoryNeedNoHandlerThread) {
  models_->ids = {"claude-opus-4", "gpt-4o"};
  const CurlAnswer pooled = Do("GET", "/api/models");
  ASSERT_EQ(pooled.status, 200) << pooled.body;
  ASSERT_EQ(models_->lists, 1);

  // The handler thread held by a slow route: only what needs no handler
  // thread is answered.
  HeldPool held(*api_, "/t/slow", true);
  const uint16_t port = held.port;
  held.Hold();

  models_->in_memory = true;
  const CurlAnswer inline_answer = Curl(port, "GET", "/api/models");
  EXPECT_EQ(inline_answer.status, 200);
  EXPECT_EQ(inline_answer.body, pooled.body);
  EXPECT_EQ(inline_answer.Header("Content-Type"), pooled.Header("Content-Type"));
  EXPECT_EQ(models_->lists, 1);  // the catalogue was not read
  // Memory cannot tell: the request needs the pool, which the test holds.
  models_->in_memory = false;
  EXPECT_EQ(Curl(port, "GET", "/api/models").status, 503);
  // Another user's request checks its cookie on the pool first.
  models_->in_memory = true;
  same_user_ = false;
  EXPECT_EQ(Curl(port, "GET", "/api/models").status, 503);
  same_user_ = true;

  EXPECT_EQ(held.Release().body, "slow");
}

// The answer is what memory held when the request was let onto the I/O
// thread, not what it holds a moment later; a handler on another thread,
// or asked a second time, reads the catalogue.
TEST_F(RoutesTest, ModelsAnswerWhatTheHookFound) {
  models_->ids = {"claude-before"};
  models_->in_memory = true;
  httpd::Request r = ModelsRequest();
  ASSERT_FALSE(api_->Blocks(r));
  models_->ids = {"claude-after"};
  models_->in_memory = false;
  const httpd::Handler h = api_->Handler();
  httpd::MemoryWriter first;
  h(r, first);
  EXPECT_EQ(first.Status(), 200);
  EXPECT_NE(first.Body().find("claude-before"), std::string::npos) << first.Body();
  EXPECT_EQ(models_->lists, 0);

  httpd::MemoryWriter again;
  h(r, again);
  EXPECT_NE(again.Body().find("claude-after"), std::string::npos) << again.Body();
  EXPECT_EQ(models_->lists, 1);

  models_->in_memory = true;
  ASSERT_FALSE(api_->Blocks(r));
  httpd::MemoryWriter elsewhere;
  std::thread([&] { h(r, elsewhere); }).join();
  EXPECT_NE(elsewhere.Body().find("claude-after"), std::string::npos) << elsewhere.Body();
  EXPECT_EQ(models_->lists, 2);

  // A request memory cannot answer blocks, and leaves nothing behind for
  // the next one on the thread.
  models_->in_memory = false;
  EXPECT_TRUE(api_->Blocks(r));
  models_->ids = {"claude-last"};
  httpd::MemoryWriter last;
  h(r, last);
  EXPECT_NE(last.Body().find("claude-last"), std::string::npos) << last.Body();
}

// Through the real catalogue over a runner whose tokens are the account
// manager's, wired as the daemon wires them: every change of the sign-in, of the settings or
// of the token cache leaves memory unable to answer until the next read.
// (No read runs while signed in: the gateway is not on this machine.)
class ModelsAccountTest : public RoutesTest {
 public:
  void SetUp() override {
    RoutesTest::SetUp();
    ASSERT_NE(api_->Kelmo, nullptr);
    api_->Kelmo->Getenv = fake_.Env();
    // Signed out (the runner fixture stores a refresh token).
    ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"kelmo.refresh_token", ""}}));
    runner2_ = NewRunner();
    core2_ = core::New(cfg_, st_.get(), reg_.get(), runner2_.get());
    core::Core& c2 = *core2_;
    face2_ = std::make_shared<daemon::CoreFace>(
        daemon::CoreFace::Of(c2));
    face2_->UseAccount(api_->Kelmo);
  }
  void TearDown() override {
    face2_.reset();
    core2_.reset();
    runner2_.reset();
    RoutesTest::TearDown();
  }
  std::string Memory() {
    std::optional<json::Value> v = face2_->ModelsInMemory();
    return v ? json::Marshal(*v).value_or("?") : "none";
  }
  std::string Read() {
    auto v = face2_->Models(ctx_);
    return v ? json::Marshal(*v).value_or("?") : "error";
  }
  fakes::FakeKelmo fake_;
  runner::testing::RunnerPtr runner2_;
  std::unique_ptr<core::Core> core2_;
  std::shared_ptr<daemon::CoreFace> face2_;
};

TEST_F(ModelsAccountTest, MemoryFollowsTheSignIn) {
  const std::string fallback = R"({"default":"","models":[],"source":"fallback","stale":true})";
  EXPECT_EQ(Memory(), "none");
  EXPECT_EQ(Read(), fallback);
  EXPECT_EQ(Memory(), fallback);

  kelmoauth::Manager& m = *api_->Kelmo;
  struct Change {
    const char* what;
    std::function<void()> apply;
    bool signed_in;
  };
  const std::vector<Change> changes = {
      {"a token forgotten", [&] { m.Forget(fake_.URL()); }, false},
      {"a settings change", [&] { ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"owner.name", "Sam"}})); }, false},
      {"a sign-in",
       [&] {
         auto s = m.Start(ctx_, false);
         ASSERT_TRUE(s) << s.error().What();
         ASSERT_TRUE(m.Paste(ctx_, fake_.PasteText(fake_.Approve(s->AuthorizeURL))));
         ASSERT_TRUE(m.Confirm(ctx_, true));
       },
       true},
      {"a sign-out", [&] { ASSERT_TRUE(m.SignOut(ctx_)); }, false},
  };
  for (const Change& c : changes) {
    c.apply();
    EXPECT_EQ(Memory(), "none") << c.what;
    if (c.signed_in) continue;
    EXPECT_EQ(Read(), fallback) << c.what;
    EXPECT_EQ(Memory(), fallback) << c.what;
  }
}

}  // namespace
}  // namespace orim::api::testing
