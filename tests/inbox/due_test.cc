// The due sweep, its loop, and withdrawal.
#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "inbox/fixture.h"
#include "store/store.h"

namespace orim::inbox::testing {
namespace {

// Drives the due sweep over a git workspace under a hand-set clock, then checks withdrawal of
// entries. SetUp commits one open.md whose single item is due 2026-03-01 10:00. SweepAt moves the
// clock to a Berlin time and runs one sweep, and the tests compare what it promoted, settled or
// reopened with the stored items and the sent messages. State carries over between sweeps, so the
// order of calls within a test matters. The withdrawal tests use the plain InboxTest fixture and
// start without the seeded item.
class DueTest : public InboxTest {
 protected:
  void SetUp() override {
    InboxTest::SetUp();
    Commit("Agent/Projects/open.md", "# Projects\n\n## برنامه\n- [ ] t 📅 2026-03-01 10:00\n  the note\n");
  }
  // The && chain stops at the first failing command, and git commit fails when nothing changed, so
  // the push happens only if the text differs from what is already committed.
  void Commit(const std::string& rel, const std::string& text) {
    Put(rel, text);
    Sh("cd " + ws_ + " && git add -A && git commit -qm seed && git push -q");
  }
  // A failed sweep is recorded as a test failure and yields an empty result, so callers must
  // assert a list's size before indexing into it.
  SweepResult SweepAt(const std::string& berlin) {
    SetClock(Berlin(berlin));
    auto r = ib_->Sweep(ctx_);
    EXPECT_TRUE(r) << r.error().What();
    return r ? *r : SweepResult{};
  }
  // Reads from the store instead of a sweep result, so a duplicate made by an earlier sweep shows
  // up. The filter names no status, and a dismissed follow-up is still expected here.
  std::vector<store::InboxItem> Followups() {
    auto r = st_->InboxItems(ctx_, store::InboxFilter{.Kind = {"followup"}, .Limit = -1});
    EXPECT_TRUE(r);
    return r ? *r : std::vector<store::InboxItem>{};
  }
};

TEST_F(DueTest, OneFollowupPerDueTimeWithANudge) {
  // The due time is inclusive: nothing at 09:59, promoted at exactly 10:00.
  EXPECT_TRUE(SweepAt("2026-03-01 09:59").Promoted.empty());
  auto r = SweepAt("2026-03-01 10:00");
  ASSERT_EQ(r.Promoted.size(), 1u);
  const auto& fu = r.Promoted[0];
  EXPECT_EQ(fu.Kind, "followup");
  EXPECT_EQ(fu.Title, "t");
  EXPECT_EQ(fu.Body, "the note");
  EXPECT_FALSE(fu.AgentID);
  // Collected into a vector so that the order of the members is checked too, and an extra member
  // fails.
  std::vector<std::string> members;
  for (const auto& m : *fu.Ref.IfObj()) members.push_back(m.Key);
  EXPECT_EQ(members, (std::vector<std::string>{"work", "key", "due_at"}));
  EXPECT_EQ(fu.Ref.Val("work").Str(), "Agent/Projects");
  EXPECT_EQ(fu.Ref.Val("due_at").Double(), Berlin("2026-03-01 10:00"));
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].task, MainChatID());
  EXPECT_EQ(sent[0].text,
            "[inbox] Follow-up due: \"t\" in Agent/Projects/open.md. It is in the owner's inbox now; do what is due, "
            "then update the item.");
  // Doubled braces are fmt's escape for literal ones; for id 1 the text is
  // {"inbox":{"id":1,"kind":"followup","outcome":"due"}}.
  EXPECT_EQ(sent[0].event, fmt::format(R"({{"inbox":{{"id":{},"kind":"followup","outcome":"due"}}}})", fu.ID));
  EXPECT_EQ(SweepResult{r}.ToJSON().Val("promoted").IfList()->size(), 1u);

  // The same item with the same due time must not be promoted twice. Dismissing the follow-up does
  // not free that due time either: the 11:00 sweep adds no item and no message.
  EXPECT_TRUE(SweepAt("2026-03-01 10:01").Promoted.empty());
  ASSERT_TRUE(*st_->CloseInboxItem(ctx_, fu.ID, "dismissed", std::string("dismissed"), std::nullopt));
  EXPECT_TRUE(SweepAt("2026-03-01 11:00").Promoted.empty());
  EXPECT_EQ(Followups().size(), 1u);
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(DueTest, RedatedItemSupersedesTheOldFollowup) {
  auto first = SweepAt("2026-03-01 10:00");
  ASSERT_EQ(first.Promoted.size(), 1u);
  Commit("Agent/Projects/open.md", "# Projects\n\n## برنامه\n- [ ] t 📅 2026-03-01 12:00\n");
  // The follow-up stands for the 10:00 due time, which the list no longer holds, so it is settled
  // now. Nothing replaces it yet, because 12:00 is still ahead.
  auto mid = SweepAt("2026-03-01 11:00");
  ASSERT_EQ(mid.Settled.size(), 1u);
  EXPECT_EQ(mid.Settled[0].ID, first.Promoted[0].ID);
  EXPECT_EQ(mid.Settled[0].Status, "handled");
  EXPECT_EQ(mid.Settled[0].Outcome, "superseded");
  EXPECT_TRUE(mid.Promoted.empty());
  auto later = SweepAt("2026-03-01 12:00");
  ASSERT_EQ(later.Promoted.size(), 1u);
  EXPECT_EQ(later.Promoted[0].Ref.Val("due_at").Double(), Berlin("2026-03-01 12:00"));
  EXPECT_TRUE(later.Settled.empty());
}

TEST_F(DueTest, TickedByHandSettlesAsDoneWithoutAMessage) {
  auto first = SweepAt("2026-03-01 10:00");
  ASSERT_EQ(first.Promoted.size(), 1u);
  // Counted after the first sweep, since promotion itself sends a nudge; only what the settling
  // sweep adds is of interest.
  size_t sent = Sent().size();
  size_t chat = MainChat().size();
  // Only the tick changes. The date stays the same, which is what separates the outcome "done"
  // from "superseded".
  Commit("Agent/Projects/open.md", "# Projects\n\n## برنامه\n- [x] t 📅 2026-03-01 10:00\n");
  auto r = SweepAt("2026-03-01 10:05");
  ASSERT_EQ(r.Settled.size(), 1u);
  EXPECT_EQ(r.Settled[0].Outcome, "done");
  EXPECT_EQ(Sent().size(), sent);
  EXPECT_EQ(MainChat().size(), chat);
}

TEST_F(DueTest, MissingListSettlesUnreadableListWaits) {
  auto first = SweepAt("2026-03-01 10:00");
  ASSERT_EQ(first.Promoted.size(), 1u);
  // open.md turned into something that cannot be read: the follow-up stays.
  std::filesystem::remove(Abs("Agent/Projects/open.md"));
  // A FIFO keeps the path present while not being a regular file, so this differs from a missing
  // list. mkfifo fails on an existing path, hence the removal first.
  ASSERT_EQ(::mkfifo(Abs("Agent/Projects/open.md").c_str(), 0600), 0);
  auto r = SweepAt("2026-03-01 10:05");
  EXPECT_TRUE(r.Settled.empty());
  EXPECT_EQ(ItemNow(first.Promoted[0].ID).Status, "open");
  // The line ends in an error text that is not pinned down here, so only its start is compared:
  // rfind from position 0 can match nowhere else.
  bool logged = false;
  for (const auto& l : Lines())
    logged |= l.rfind(fmt::format("cannot read Agent/Projects/open.md to settle inbox item {}: ", first.Promoted[0].ID),
                      0) == 0;
  EXPECT_TRUE(logged);
  // The list gone altogether: its items are gone, the follow-up is done.
  std::filesystem::remove_all(Abs("Agent/Projects"));
  auto gone = SweepAt("2026-03-01 10:10");
  ASSERT_EQ(gone.Settled.size(), 1u);
  EXPECT_EQ(gone.Settled[0].Outcome, "done");
}

TEST_F(DueTest, ArchivedAgentsFollowupHasNoNudge) {
  auto a = Make("Ann");
  svc_->Drain();
  ASSERT_TRUE(svc_->Archive(ctx_, a.ID)) << "archive";
  Commit("Agent/Agents/ann/open.md", "# Ann\n\n## برنامه\n- [ ] hers 📅 2026-03-01 09:00\n");
  auto active = Make("Bob");
  svc_->Drain();
  Commit("Agent/Agents/bob/open.md", "# Bob\n\n## برنامه\n- [ ] his 📅 2026-03-01 09:00\n");
  // Taken after both agents are set up, so messages from that work do not count.
  size_t sent = Sent().size();
  auto r = SweepAt("2026-03-01 10:00");
  // The seeded "t" plus one item from each agent's list. Archiving does not stop promotion or
  // change the owner; it only withholds the nudge, so two messages follow.
  ASSERT_EQ(r.Promoted.size(), 3u);
  std::map<std::string, std::optional<int64_t>> owners;
  for (const auto& it : r.Promoted) owners[it.Title] = it.AgentID;
  EXPECT_EQ(owners["hers"], a.ID);
  EXPECT_EQ(owners["his"], active.ID);
  EXPECT_EQ(owners["t"], std::nullopt);
  auto all = Sent();
  ASSERT_EQ(all.size(), sent + 2);
  // A set, because the order of the nudges does not matter. Two messages and two distinct tasks
  // mean one message each.
  std::set<int64_t> tasks;
  for (size_t i = sent; i < all.size(); i++) tasks.insert(all[i].task);
  EXPECT_EQ(tasks, (std::set<int64_t>{MainChatID(), *Reload(active.ID).ChatTaskID}));
}

TEST_F(DueTest, SnoozedAlertReopens) {
  auto it = AddItem("alert", "wake me");
  ASSERT_TRUE(*st_->SnoozeInboxItem(ctx_, it.ID, Berlin("2026-03-01 09:30")));
  // The end of a snooze is inclusive as well: asleep at 09:29, reopened at 09:30 with the snooze
  // time cleared.
  EXPECT_TRUE(SweepAt("2026-03-01 09:29").Reopened.empty());
  auto r = SweepAt("2026-03-01 09:30");
  ASSERT_EQ(r.Reopened.size(), 1u);
  EXPECT_EQ(ItemNow(it.ID).Status, "open");
  EXPECT_FALSE(ItemNow(it.ID).SnoozeUntil);
}

TEST_F(DueTest, PassArchivesAfterTheSweep) {
  Commit("Agent/Projects/open.md", "# Projects\n\n## انجام شد\n- [x] old one\n");
  ib_->Pass(ctx_);  // the done time is noted now
  // The item has no date of its own, so its age runs from the time noted by the first pass. Eight
  // days later the second pass moves it from open.md to log.md.
  SetClock(now_.UnixSeconds() + 8 * 86400);
  ib_->Pass(ctx_);
  auto view = work_svc_->ReadOpen(ctx_, "Agent/Projects");
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->Items.empty());
  EXPECT_NE(Slurp(Abs("Agent/Projects/log.md")).find("old one"), std::string::npos);
}

TEST_F(DueTest, RunDueEndsWithItsContextAndSkipsSafeMode) {
  SetClock(Berlin("2026-03-01 10:00"));
  // Short enough for the loop to go round again before it is cancelled; the single follow-up at
  // the end shows that repeats add nothing.
  ib_->DueEvery = std::chrono::milliseconds(5);
  // Subscribed before the thread starts, or the first pass could publish its event with nobody
  // listening.
  auto sub = st_->Bus.Subscribe();
  auto [ctx, cancel] = ctx_.WithCancel();
  std::thread loop([&, c = ctx] { ib_->RunDue(c); });
  // The first pass promotes the due item: wait for its inbox event.
  bool seen = false;
  // Other event types may come first and are skipped. The 30 seconds bound each receive, not the
  // whole wait.
  while (!seen) {
    auto ev = sub->C.RecvFor(ctx_, std::chrono::seconds(30));
    ASSERT_TRUE(ev.has_value());
    seen = ev->Type() == "inbox";
  }
  // Must come before join, which would otherwise wait on a loop that ends with its context.
  cancel();
  loop.join();
  EXPECT_EQ(Followups().size(), 1u);

  svc_->Cfg.SafeMode = true;
  // With an hour between passes and a context that is not cancelled, a loop that ignored safe mode
  // would hang the test here.
  ib_->DueEvery = std::chrono::hours(1);
  ib_->RunDue(ctx_);  // returns at once
}

// ---- withdrawal

TEST_F(InboxTest, WithdrawRefusals) {
  auto a = Make("Ann");
  // The fixed keys below rely on creation order: these become item:1 to item:4. Questions are
  // numbered separately, so the one added later is question:1.
  auto mine = AddItem("alert", "mine", a.ID);
  auto other = AddItem("alert", "other", a.ID);
  auto mains = AddItem("alert", "main's");
  auto settled = AddItem("alert", "settled", a.ID);
  ASSERT_TRUE(*st_->CloseInboxItem(ctx_, settled.ID, "dismissed", std::string("dismissed"), std::nullopt));
  auto q = AddQuestion("question", "waiting", a.ID);
  // One character over the limit of 500.
  std::string long_reason(501, 'r');
  struct Case {
    std::string key, reason, replaced_by, msg;
  } cases[] = {
      {"item:1", " ", "", "reason is required"},
      {"item:1", long_reason, "", "reason is at most 500 characters"},
      {"item:1", "r", "item:1", "replaced_by must be a different entry"},
      {"item:1", "r", " item:01 ", "replaced_by must be a different entry"},
      {"item:1", "r", "item:3", "item:3 is not one of your entries"},
      {"item:3", "r", "", "item:3 is not one of your entries: only the owner can close it"},
      {"question:1", "r", "", "question:1 is a question a run is waiting on (question): it cannot be withdrawn"},
  };
  // Keys are compared after parsing, so " item:01 " is the same entry as item:1. Ann can neither
  // close the main agent's item:3 nor name it as a replacement.
  for (const auto& c : cases) {
    auto r = ib_->Withdraw(ctx_, c.key, a.ID, c.reason, c.replaced_by);
    ASSERT_FALSE(r) << c.key << " " << c.msg;
    ASSERT_NE(AsRefusal(r.error()), nullptr) << r.error().What();
    EXPECT_EQ(r.error().What(), c.msg);
  }
  // A malformed key and an unknown replacement are reported as not found, not as refusals.
  EXPECT_NE(AsNotFound(ib_->Withdraw(ctx_, "item:x", a.ID, "r", "").error()), nullptr);
  EXPECT_NE(AsNotFound(ib_->Withdraw(ctx_, "item:1", a.ID, "r", "item:99").error()), nullptr);
  // An entry that is already settled gives a third kind of error, a conflict.
  auto c = ib_->Withdraw(ctx_, fmt::format("item:{}", settled.ID), a.ID, "r", "");
  ASSERT_FALSE(c);
  EXPECT_NE(AsConflict(c.error()), nullptr);
  // A refused call must leave the entries untouched.
  EXPECT_EQ(ItemNow(mine.ID).Status, "open");
  EXPECT_EQ(ItemNow(other.ID).Status, "open");
  EXPECT_EQ(ItemNow(mains.ID).Status, "open");
  (void)q;
}

TEST_F(InboxTest, WithdrawClosesOwnEntries) {
  auto a = Make("Ann");
  auto one = AddItem("review", "one", a.ID);
  auto seven = AddItem("review", "seven", a.ID);
  auto plain = AddItem("alert", "plain");
  // Space around the key and the reason is trimmed. The replacement ends up in the outcome, here
  // "superseded by item:2", and the reason in the response.
  auto r = ib_->Withdraw(ctx_, fmt::format(" item:{} ", one.ID), a.ID, " moved on ", fmt::format("item:{}", seven.ID));
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->Val("status").Str(), "dismissed");
  EXPECT_EQ(r->Val("outcome").Str(), fmt::format("superseded by item:{}", seven.ID));
  EXPECT_EQ(r->Val("response").Str(), "moved on");
  // The main agent's own item, withdrawn without a replacement (0 is main).
  auto w = ib_->Withdraw(ctx_, fmt::format("item:{}", plain.ID), 0, "done", "");
  ASSERT_TRUE(w) << w.error().What();
  EXPECT_EQ(w->Val("outcome").Str(), "withdrawn");
  // A decision is closed without an answer.
  auto d = AddQuestion("decision", "pick", a.ID);
  // Unlike a question a run is waiting on, a decision may be withdrawn; its response stays null,
  // so the reason is not taken for an answer.
  auto dq = ib_->Withdraw(ctx_, fmt::format("question:{}", d.ID), a.ID, "no longer needed", "");
  ASSERT_TRUE(dq) << dq.error().What();
  EXPECT_EQ(dq->Val("status").Str(), "closed");
  EXPECT_TRUE(dq->Val("response").IsNull());
  EXPECT_EQ(Sent().size(), 0u);
}

}  // namespace
}  // namespace orim::inbox::testing
