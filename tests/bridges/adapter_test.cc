// The core adapter over a real store, core, sub-agent service and inbox.
#include <gtest/gtest.h>

#include "bridges/core.h"
#include "core/core.h"
#include "inbox/fixture.h"

namespace orim::bridges {
namespace {

// Runs CoreAdapter against live services built by the inbox fixture and checks what a bridge gets
// back: converted records, typed errors and their exact texts. SetUp fills the adapter with
// addresses taken from one core, so each test calls ad_ directly and reads results from there. The
// tests share no data, as the core is built anew for each. Lookups fail in two ways, which the
// tests keep apart: some return an error, others succeed with an empty value.
class AdapterTest : public inbox::testing::InboxTest {
 protected:
  void SetUp() override {
    InboxTest::SetUp();
    // The base SetUp must run first: the core is built from its cfg_, st_ and reg_, and ad_
    // borrows its svc_ and ib_.
    core_real_ = core::New(cfg_, st_.get(), reg_.get(), nullptr);
    core::Core& c = *core_real_;
    ad_.C = {&c.Env(), &c.Chats(), &c.Tasks(), &c.Files(), &c.Voice()};
    ad_.Agents = svc_.get();
    ad_.Inbox = ib_.get();
  }
  void TearDown() override {
    // The core holds raw pointers to the base fixture's store and registry, so it goes before they
    // do. After this reset the addresses in ad_.C point at nothing, so no test may use ad_ from
    // here on.
    core_real_.reset();
    InboxTest::TearDown();
  }
  size_t TaskCount() { return st_->Tasks(ctx_, store::TaskFilter{}).value().size(); }

  std::unique_ptr<core::Core> core_real_;
  CoreAdapter ad_;
};

TEST_F(AdapterTest, StopOfAMissingTask) {
  auto r = ad_.Stop(ctx_, 9999);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrNoSuchTask));
  EXPECT_EQ(r.error().What(), "no such task");
}

TEST_F(AdapterTest, InboxActionsAndTheirErrors) {
  auto item = AddItem("followup", "call back");
  // Snooze without an until reaches the inbox's own refusal.
  auto snooze = ad_.InboxAct(ctx_, item.ID, "snooze", std::nullopt, "");
  ASSERT_FALSE(snooze);
  EXPECT_EQ(snooze.error().What(), "snooze until must be epoch seconds or one of 1h, evening, tomorrow");
  // A gone item.
  auto gone = ad_.InboxGet(ctx_, 99999);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(Is(gone.error(), kErrInboxItemNotFound));
  EXPECT_TRUE(Is(ad_.InboxAct(ctx_, 99999, "done", std::nullopt, "").error(), kErrInboxItemNotFound));
  // Closing it, then acting again: a conflict naming the item and its status.
  ASSERT_TRUE(ad_.InboxAct(ctx_, item.ID, "done", std::string("called"), ""));
  auto again = ad_.InboxAct(ctx_, item.ID, "done", std::nullopt, "");
  ASSERT_FALSE(again);
  // The pointer refers to the error held by again, so again has to stay alive while c is read.
  const InboxConflict* c = orim::As<InboxConflict>(again.error());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Entry.ID, item.ID);
  EXPECT_EQ(again.error().What(), fmt::format("item:{} is already {}", item.ID, c->Entry.Status));
  // Status and outcome are separate: the action "done" leaves the status "handled", while "done"
  // itself is kept as the Outcome checked below.
  EXPECT_EQ(c->Entry.Status, "handled");
  // Reading a closed item is nothing special.
  auto closed = ad_.InboxGet(ctx_, item.ID);
  ASSERT_TRUE(closed) << closed.error().What();
  ASSERT_TRUE(*closed);
  EXPECT_EQ((*closed)->Title, "call back");
  EXPECT_EQ((*closed)->Outcome, "done");
  EXPECT_EQ((*closed)->Response, "called");
}

TEST_F(AdapterTest, ListsConvertToRecords) {
  auto a = Make("Scout");
  auto item = AddItem("review", "draft", a.ID);
  auto list = ad_.InboxList(ctx_);
  ASSERT_TRUE(list) << list.error().What();
  ASSERT_FALSE(list->empty());
  bool found = false;
  for (const auto& e : *list) {
    // ID and Source are matched together, so an entry from another source with the same number
    // would not pass for this item.
    if (e.ID == item.ID && e.Source == "item") {
      found = true;
      EXPECT_EQ(e.AgentID, a.ID);
      EXPECT_EQ(e.Kind, "review");
      EXPECT_EQ(e.Status, "open");
      EXPECT_FALSE(e.Actions.empty());
    }
  }
  EXPECT_TRUE(found);
  auto agents = ad_.ListAgents(ctx_);
  ASSERT_TRUE(agents) << agents.error().What();
  ASSERT_EQ(agents->size(), 1u);
  EXPECT_EQ((*agents)[0].ID, a.ID);
  EXPECT_EQ((*agents)[0].Name, "Scout");
  EXPECT_TRUE((*agents)[0].Counts);
}

TEST_F(AdapterTest, ChatTaskOfAnUnknownAgentCreatesNothing) {
  // Counted before the failing call and compared right after it, ahead of the main chat's
  // ChatTask, which is free to create a task.
  const size_t before = TaskCount();
  auto r = ad_.ChatTask(ctx_, 4242);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "4242");
  EXPECT_EQ(TaskCount(), before);
  auto main = ad_.ChatTask(ctx_, std::nullopt);
  ASSERT_TRUE(main) << main.error().What();
  EXPECT_EQ(main->Kind, "chat");
  EXPECT_FALSE(main->AgentID);
}

TEST_F(AdapterTest, TasksZoneAndMissingServices) {
  auto t = ad_.GetTask(ctx_, 777777);
  // An unknown task is a successful call with an empty first half, unlike Stop, which reports
  // kErrNoSuchTask.
  ASSERT_TRUE(t);
  EXPECT_FALSE(t->first);
  EXPECT_TRUE(t->second.empty());
  auto f = ad_.File(ctx_, "not-an-id");
  EXPECT_FALSE(f.first);
  EXPECT_EQ(f.second, "");
  // Only C is filled in, so Agents and Inbox stay unset. Lists then come back empty, and
  // single-item calls answer as for a missing item, so callers need no separate case for an absent
  // service.
  CoreAdapter bare;
  bare.C = ad_.C;
  EXPECT_TRUE(bare.InboxList(ctx_).value().empty());
  EXPECT_TRUE(bare.ListAgents(ctx_).value().empty());
  EXPECT_TRUE(Is(bare.InboxGet(ctx_, 1).error(), kErrInboxItemNotFound));
  EXPECT_TRUE(Is(bare.InboxAct(ctx_, 1, "done", std::nullopt, "").error(), kErrInboxItemNotFound));
  ASSERT_NE(bare.Location(ctx_), nullptr);
}

}  // namespace
}  // namespace orim::bridges
