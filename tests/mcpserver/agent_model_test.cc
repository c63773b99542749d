// AgentModel over the real sub-agent service, work lists and inbox (the
// inbox tests' fixture: a fresh store, registry and workspace).
#include <gtest/gtest.h>

#include "inbox/fixture.h"
#include "core/errors.h"
#include "mcpserver/agent_model.h"

namespace orim::mcpserver {
namespace {

// The model gets raw pointers to services the fixture owns, so a model from M() must not outlive
// the test that made it.
class AgentModelTest : public inbox::testing::InboxTest {
 protected:
  AgentModel M() {
    AgentModel m;
    m.Service = svc_.get();
    m.Work = work_svc_.get();
    m.Box = ib_.get();
    return m;
  }
};

// The steps depend on each other: RequestReview files the item that Inbox lists, and that item's
// key feeds the later Withdraw calls.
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
  // Int() yields an optional, so this checks that an integer id is there, not its value.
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

  auto box = m.Inbox(ctx_, a.ID);
  ASSERT_TRUE(box) << box.error().What();
  // Exactly one entry: the review is in this agent's box and the "Reports" draft from above is
  // not.
  ASSERT_EQ(box->first.size(), 1u);
  const std::string key(box->first[0].Val("key").Str());
  EXPECT_EQ(box->first[0].Val("agent_slug").Str(), a.Slug);
  auto items = m.OpenItems(ctx_, a);
  ASSERT_TRUE(items) << items.error().What();

  // The inbox's errors become the seam's kinds.
  auto nf = m.Withdraw(ctx_, " item:0099 ", a.ID, "r", "");
  ASSERT_FALSE(nf);
  EXPECT_TRUE(Is(nf.error(), kErrInboxNotFound));
  ASSERT_TRUE(As<InboxKey>(nf.error()));
  // The error carries the normalised key: blanks are trimmed and leading zeros dropped, so "
  // item:0099 " becomes "item:99".
  EXPECT_EQ(As<InboxKey>(nf.error())->Key, "item:99");
  // A blank reason is refused before anything changes; the same key can still be withdrawn by the
  // next call.
  auto refused = m.Withdraw(ctx_, key, a.ID, " ", "");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrInboxRefused)) << refused.error().What();
  auto done = m.Withdraw(ctx_, key, a.ID, "not needed", "");
  ASSERT_TRUE(done) << done.error().What();
  EXPECT_EQ(done->Val("outcome").Str(), "withdrawn");
  // A second withdrawal is a conflict, not a missing item, so callers can tell a settled key from
  // an unknown one.
  auto again = m.Withdraw(ctx_, key, a.ID, "not needed", "");
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kErrInboxConflict)) << again.error().What();
}

}  // namespace
}  // namespace orim::mcpserver
