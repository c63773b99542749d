// The status and main-chat answers kept between requests: each kind of
// store change drops them at once and the next answer shows it.
#include <functional>
#include <string>
#include <vector>

#include "api/routes_fixture.h"

namespace orim::api::testing {
namespace {

TEST_F(RoutesTest, KeptAnswersShowEachStoreChangeAtOnce) {
  api_->StatusKeptFor = std::chrono::hours(1);  // only a change may drop them here
  auto kept = [&](const std::string& target) { return Kept(target); };
  auto count = [](const json::Value& v, std::string_view key) { return *v[std::string(key)].Int(); };
  auto size = [](const json::Value& v, std::string_view key) { return v[std::string(key)].IfList()->size(); };

  const int64_t chat = *JSON(Do("GET", "/api/chat"))["id"].Int();
  int64_t task = 0, question = 0;
  struct Case {
    std::string name;
    std::function<void()> change;
    // status and chat before, then after the change
    std::function<void(const json::Value&, const json::Value&, const json::Value&, const json::Value&)> check;
  };
  const std::vector<Case> cases = {
      {"a new task", [&] { task = AddTask("task", "kept"); },
       [&](const json::Value& s0, const json::Value& s1, const json::Value&, const json::Value&) {
         EXPECT_EQ(count(s1, "queued"), count(s0, "queued") + 1);
       }},
      {"a question opened in the chat",
       [&] {
         auto q = st_->AddQuestion(ctx_, chat, "question", "which colour?", json::Value(), json::Value());
         ASSERT_TRUE(q);
         question = q->ID;
       },
       [&](const json::Value& s0, const json::Value& s1, const json::Value& c0, const json::Value& c1) {
         EXPECT_EQ(count(s1, "open_questions"), count(s0, "open_questions") + 1);
         EXPECT_EQ(size(c1, "questions"), size(c0, "questions") + 1);
       }},
      {"the question answered",
       [&] { ASSERT_TRUE(st_->CloseOpenQuestion(ctx_, question, "blue", "")); },
       [&](const json::Value& s0, const json::Value& s1, const json::Value&, const json::Value& c1) {
         EXPECT_EQ(count(s1, "open_questions"), count(s0, "open_questions") - 1);
         EXPECT_EQ(c1["questions"].IfList()->back()["status"].Str(), "answered");
       }},
      {"a message in the chat",
       [&] {
         store::NewMessage m;
         m.TaskID = chat;
         m.Role = "assistant";
         m.Text = "new";
         ASSERT_TRUE(st_->AddMessage(ctx_, m));
       },
       [&](const json::Value&, const json::Value&, const json::Value& c0, const json::Value& c1) {
         ASSERT_EQ(size(c1, "messages"), size(c0, "messages") + 1);
         EXPECT_EQ(c1["messages"].IfList()->back()["text"].Str(), "new");
       }},
      {"the owner made", [&] { ASSERT_TRUE(*st_->CreateOwner(ctx_, "scrypt$x", 1)); },
       [&](const json::Value& s0, const json::Value& s1, const json::Value&, const json::Value&) {
         EXPECT_EQ(s0["owner"], json::Value(false));
         EXPECT_EQ(s1["owner"], json::Value(true));
       }},
      {"the runner stops the queued task",
       [&] {
         const size_t before = st_->Messages(ctx_, chat)->size();
         ASSERT_TRUE(runner_->Stop(ctx_, task));
         // The task's end reaches the chat from the background: wait for it,
         // so that its commit is not the one that drops a later kept page.
         ASSERT_TRUE(WaitFor([&] { return st_->Messages(ctx_, chat)->size() > before; }));
       },
       [&](const json::Value& s0, const json::Value& s1, const json::Value& c0, const json::Value& c1) {
         EXPECT_EQ(count(s1, "queued"), count(s0, "queued") - 1);
         EXPECT_EQ(c1["messages"].IfList()->back()["role"].Str(), "system");
         EXPECT_EQ(size(c1, "messages"), size(c0, "messages") + 1);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const json::Value s0 = JSON(Do("GET", "/api/status"));
    const json::Value c0 = JSON(Do("GET", "/api/chat"));
    ASSERT_TRUE(kept("/api/status"));
    ASSERT_TRUE(kept("/api/chat"));
    EXPECT_EQ(JSON(Do("GET", "/api/status")), s0);
    EXPECT_EQ(JSON(Do("GET", "/api/chat")), c0);
    c.change();
    EXPECT_FALSE(kept("/api/status"));
    EXPECT_FALSE(kept("/api/chat"));
    const json::Value s1 = JSON(Do("GET", "/api/status"));
    const json::Value c1 = JSON(Do("GET", "/api/chat"));
    c.check(s0, s1, c0, c1);
  }
  // Another page of the chat is kept apart, and an error is never kept.
  const std::string page = Do("GET", "/api/chat?limit=1").body;
  EXPECT_TRUE(kept("/api/chat?limit=1"));
  EXPECT_NE(page, Do("GET", "/api/chat").body);
  EXPECT_EQ(Do("GET", "/api/chat?limit=0").status, 422);
  EXPECT_FALSE(kept("/api/chat?limit=0"));
}

}  // namespace
}  // namespace orim::api::testing
