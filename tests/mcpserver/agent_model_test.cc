// AgentModel over the real sub-agent service (the agents tests' fixture:
// a fresh store, registry and workspace).
#include <gtest/gtest.h>

#include "agents/fixture.h"
#include "core/errors.h"
#include "mcpserver/agent_model.h"

namespace orim::mcpserver {
namespace {

class AgentModelTest : public agents::testing::AgentsTest {
 protected:
  AgentModel M() {
    AgentModel m;
    m.Service = svc_.get();
    return m;
  }
};

TEST_F(AgentModelTest, DraftReviewAndList) {
  AgentModel m = M();
  // The service's field errors reach the tools as one core value error.
  auto bad = m.Draft(ctx_, "", "g", json::Value(""), json::Value(""));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), core::kErrCoreValue)) << bad.error().What();
  EXPECT_FALSE(bad.error().Message().empty());

  auto d = m.Draft(ctx_, "Reports", "weekly numbers", json::Value(json::List{"collect"}), json::Value(""));
  ASSERT_TRUE(d) << d.error().What();
  EXPECT_EQ(d->first.Status, "draft");
  EXPECT_TRUE(d->second.Val("id").Int());
  EXPECT_EQ(d->second.Val("kind").Str(), "agent_draft");

  store::Agent a = Make("Writer");
  auto item = m.RequestReview(ctx_, a, "Draft post", "the text", {{"f1", "a.md", "text/markdown", 3}}, 0);
  ASSERT_TRUE(item) << item.error().What();
  EXPECT_EQ(item->Val("kind").Str(), "review");
  EXPECT_EQ(item->Val("status").Str(), "open");
  EXPECT_EQ(item->Val("agent_id").Int(), a.ID);

  auto views = m.List(ctx_, false);
  ASSERT_TRUE(views);
  bool found = false;
  for (const auto& v : *views) found |= v.Val("slug").Str() == a.Slug;
  EXPECT_TRUE(found);
  auto view = m.Get(ctx_, a);
  ASSERT_TRUE(view) << view.error().What();
  EXPECT_TRUE(view->Has("recap"));

  EXPECT_EQ(m.Inbox(ctx_, std::nullopt).error().Message(), "the inbox is not available yet");
  m.InboxList = [](const base::Context&, std::optional<int64_t>) -> Result<json::Obj> {
    return json::Obj{{"items", json::List{json::Obj{{"key", "item:1"}}, 5}}, {"snoozed", nullptr}};
  };
  auto box = m.Inbox(ctx_, std::nullopt);
  ASSERT_TRUE(box);
  EXPECT_EQ(box->first.size(), 1u);
  EXPECT_TRUE(box->second.empty());
}

}  // namespace
}  // namespace orim::mcpserver
