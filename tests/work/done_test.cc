// Done tracking and archiving on a real checkout.
#include <gtest/gtest.h>

#include <filesystem>

#include "fakes/clocks.h"
#include "store/store.h"
#include "work/work.h"
#include "work_fixture.h"

namespace orim::work {
namespace {

namespace fs = std::filesystem;

// 2026-03-01 14:05:00.25 UTC.
constexpr double kT0 = 1772373900.25;
constexpr double kDay = 86400;

// Runs archiving on a clock that moves only when a test moves it, so tick times and log headings
// can be compared exactly.
class DoneTest : public testing::WorkTest {
 protected:
  void SetUp() override {
    work_clocks_ = &now_;
    WorkTest::SetUp();
  }
  // The clock's reading, then a second on.
  double Tick() {
    const double t = now_.UnixSeconds();
    now_.AdvanceSeconds(1);
    return t;
  }
  // A failed read fails the test, while a key without a value gives nullopt; tests use the latter
  // to check that nothing is stored.
  std::optional<std::string> Meta(const std::string& key) {
    auto m = st_->Meta(ctx_, key);
    EXPECT_TRUE(m);
    return m ? *m : std::nullopt;
  }
  bool Logged(std::string_view prefix) {
    for (const std::string& l : Logs()) {
      if (l.starts_with(prefix)) return true;
    }
    return false;
  }
  fakes::ManualClocks now_{kT0};
};

TEST_F(DoneTest, OffTouchesNothing) {
  // Zero days turns archiving off. Even the tick time is not recorded, though the file holds a
  // ticked item.
  Set(json::Obj{{"work.archive_done_days", 0}});
  Commit("Agent/open.md", "- [x] a\n");
  int n = Commits();
  ArchiveResult r = work_->ArchiveDone(ctx_);
  EXPECT_EQ(r.Count, 0);
  EXPECT_FALSE(r.Err);
  EXPECT_FALSE(Meta("work.done_at:Agent"));
  EXPECT_EQ(Commits(), n);
  EXPECT_EQ(work_->ArchiveDays(ctx_), 0);
}

TEST_F(DoneTest, HandTickedItemIsArchivedAfterSevenDays) {
  SetOwner("Ann");
  // Two items share the title "paid", and the first has an indented note. The note must leave with
  // its item, while the unindented quote after it, the headings and the CRLF line ends stay.
  const std::string open =
      "# Open\r\n\r\nstatus\r\n\r\n## برنامه\r\n- [ ] keep\r\n\r\n- [x] paid\r\n\r\n  the note\r\n\r\n> free\r\n"
      "## انجام شد\r\n- [x] paid\r\n";
  Commit("Agent/open.md", open);
  Commit("Agent/Agents/bob/open.md", "- [ ] nothing done\n");

  ArchiveResult first = work_->ArchiveDone(ctx_);
  EXPECT_EQ(first.Count, 0);
  EXPECT_FALSE(first.Err);
  // Equal titles give equal keys, so the two items share one entry. Its time is that of the first
  // pass that saw the tick, which is when the seven days begin.
  EXPECT_EQ(Meta("work.done_at:Agent"), "{\"" + Key("paid") + "\":1772373900.25}");
  EXPECT_FALSE(Meta("work.done_at:Agent/Agents/bob"));

  // One second short: 604799 seconds after the first pass nothing moves, and at 604800 the items
  // go.
  now_.SetUnix(kT0 + 7 * kDay - 1);
  EXPECT_EQ(work_->ArchiveDone(ctx_).Count, 0);
  EXPECT_EQ(Slurp(Abs("Agent/open.md")), open);

  now_.SetUnix(kT0 + 7 * kDay);
  int n = Commits();
  ArchiveResult r = work_->ArchiveDone(ctx_);
  EXPECT_FALSE(r.Err) << r.Err->What();
  // Items are counted, not keys, so the shared key still gives 2.
  EXPECT_EQ(r.Count, 2);
  EXPECT_EQ(Slurp(Abs("Agent/open.md")),
            "# Open\r\n\r\nstatus\r\n\r\n## برنامه\r\n- [ ] keep\r\n\r\n\r\n> free\r\n## انجام شد\r\n");
  EXPECT_EQ(Slurp(Abs("Agent/log.md")), "# Log\n\n## 2026-03-08\n- 14:05 ✓ paid\n- 14:05 ✓ paid\n");
  // One commit takes the items out of open.md and another adds them to log.md. git log lists the
  // newest first, so the log commit is on top.
  EXPECT_EQ(Commits(), n + 2);
  EXPECT_EQ(Sh("cd " + ws_ + " && git log -2 --format=%s"),
            "Orim AI: log 2 archived items of Agent\nOrim AI: archive done items of Agent/open.md\n");
  EXPECT_FALSE(Meta("work.done_at:Agent"));
  EXPECT_FALSE(Meta("work.archive_pending:Agent"));
  EXPECT_TRUE(Logged("work: archived 2 done items of Agent to log.md"));
}

TEST_F(DoneTest, TickTimes) {
  auto items = [](std::vector<std::pair<std::string, bool>> v) {
    std::vector<Item> out;
    for (auto& [title, done] : v) out.push_back(Item{.Key = Key(title), .Title = title, .Done = done});
    return out;
  };
  // Extreme values check the number format: 1e21 has to be stored as a 1 with 21 zeros and 1.5e-7
  // as 0.00000015, with no exponent.
  auto d = work_->syncDone(ctx_, "Agent", items({{"b", true}, {"a", true}, {"c", false}}), 1e21);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size(), 2u);
  // Compact, sorted, plain decimal.
  std::string ka = Key("a"), kb = Key("b");
  // Which key sorts first depends on what Key returns, so the expected text is put together from
  // the smaller and the larger one.
  std::string first = std::min(ka, kb), second = std::max(ka, kb);
  EXPECT_EQ(Meta("work.done_at:Agent"),
            "{\"" + first + "\":1000000000000000000000,\"" + second + "\":1000000000000000000000}");
  // Kept while ticked; unticking forgets, ticking again starts anew.
  ASSERT_TRUE(work_->syncDone(ctx_, "Agent", items({{"a", true}, {"b", false}}), 5));
  // Item a was ticked in all three calls and keeps 1e21. Item b lost its time in the call at 5, so
  // it now gets 1.5e-7.
  ASSERT_TRUE(work_->syncDone(ctx_, "Agent", items({{"a", true}, {"b", true}}), 1.5e-7));
  EXPECT_EQ(Meta("work.done_at:Agent"),
            ka < kb ? "{\"" + ka + "\":1000000000000000000000,\"" + kb + "\":0.00000015}"
                    : "{\"" + kb + "\":0.00000015,\"" + ka + "\":1000000000000000000000}");
  auto since = work_->DoneSince(ctx_, "Agent");
  ASSERT_TRUE(since);
  EXPECT_EQ(since->at(kb), 1.5e-7);
  ASSERT_TRUE(work_->syncDone(ctx_, "Agent", {}, 6));
  // With no ticked item left the key itself is removed; an empty object is not stored.
  EXPECT_FALSE(Meta("work.done_at:Agent"));

  // An unreadable value is logged and read as empty.
  ASSERT_TRUE(st_->SetMeta(ctx_, "work.done_at:Agent", "{not json"));
  auto bad = work_->loadDone(ctx_, "Agent");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(bad->empty());
  EXPECT_TRUE(Logged("work: tick times of Agent unreadable, starting over: "));
  ASSERT_TRUE(st_->SetMeta(ctx_, "work.done_at:Agent", "{\"k\":\"1\"}"));
  // Valid JSON is not enough: a time given as a string is also read as empty.
  EXPECT_TRUE(work_->loadDone(ctx_, "Agent")->empty());

  // Without a store the times live in memory.
  Work mem;
  mem.Wiki = w_.get();
  ASSERT_TRUE(mem.syncDone(ctx_, "Agent", items({{"a", true}}), 3));
  EXPECT_EQ(mem.DoneSince(ctx_, "Agent")->at(ka), 3);
  EXPECT_EQ(PlainNumber(1772373900.25), "1772373900.25");
  EXPECT_EQ(PlainNumber(123), "123");
}

TEST_F(DoneTest, AddAndUpdateRecordTickTimes) {
  auto added = work_->AddItem(ctx_, "Agent", "done already", "done", json::Value(), "", "");
  ASSERT_TRUE(added);
  // Adding an item as done records its time at once, without waiting for an archive pass.
  EXPECT_EQ(work_->DoneSince(ctx_, "Agent")->at(Key("done already")), kT0);
  now_.SetUnix(kT0 + 10);
  auto up = work_->UpdateItem(ctx_, "Agent", std::nullopt, Key("done already"), "", ItemPatch{.State = "planned"}, "");
  ASSERT_TRUE(up);
  EXPECT_TRUE(work_->DoneSince(ctx_, "Agent")->empty());
}

TEST_F(DoneTest, AFailingFolderLeavesTheOthers) {
  Commit("Agent/open.md", "- [x] a\n");
  Commit("Agent/Agents/bob/open.md", "- [x] b\n");
  // The first pass only notes the tick times; items can leave on a later pass, once they are old
  // enough.
  ASSERT_EQ(work_->ArchiveDone(ctx_).Count, 0);
  now_.SetUnix(kT0 + 8 * kDay);
  std::string blocked = Abs("Agent/open.md");
  work_->beforeSave = [&](const std::string& path) {
    // Rewrites the file just before each save of it. Tick gives a new number every time, so a
    // retry meets different content again and the conflict lasts.
    if (path == blocked) Put("Agent/open.md", "- [x] a\n- [ ] " + std::to_string(Tick()) + "\n");
  };
  ArchiveResult r = work_->ArchiveDone(ctx_);
  // The one item is bob's: the conflict in Agent is reported but does not stop the pass.
  EXPECT_EQ(r.Count, 1);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->What(), "archive: Agent: conflict: Agent/open.md");
  EXPECT_EQ(Slurp(Abs("Agent/Agents/bob/open.md")), "");
  // Nothing was taken out of Agent/open.md, so no entry is waiting to be logged.
  EXPECT_FALSE(Meta("work.archive_pending:Agent"));
}

TEST_F(DoneTest, AFailedLogEditIsLoggedByTheNextPass) {
  Commit("Agent/open.md", "- [x] a\n- [x] b\n- [ ] c\n");
  ASSERT_EQ(work_->ArchiveDone(ctx_).Count, 0);
  now_.SetUnix(kT0 + 7 * kDay);
  std::string log = Abs("Agent/log.md");
  int changes = 0;
  work_->beforeSave = [&](const std::string& path) {
    // Adds one more newline per call, so each attempt to save the log finds it changed again.
    if (path == log) Put("Agent/log.md", "# Log\n" + std::string(static_cast<size_t>(++changes), '\n'));
  };
  ArchiveResult r = work_->ArchiveDone(ctx_);
  // Both items count as archived because they have left open.md, even though the log edit failed.
  EXPECT_EQ(r.Count, 2);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->What(),
            "archive: Agent: moved out of open.md but not logged (a | b): conflict: Agent/log.md");
  EXPECT_EQ(Slurp(Abs("Agent/open.md")), "- [ ] c\n");
  // This record is all that still ties the moved items to the log; the next pass reads it and
  // removes it after logging them.
  EXPECT_TRUE(Meta("work.archive_pending:Agent"));

  // The next pass logs them first, at the time they were moved.
  work_->beforeSave = nullptr;
  fs::remove(log);
  // The clock now reads 15:05, yet the entries below must say 14:05, the time kept with the
  // pending items.
  now_.AdvanceSeconds(3600);
  ArchiveResult next = work_->ArchiveDone(ctx_);
  EXPECT_FALSE(next.Err) << next.Err->What();
  EXPECT_EQ(Slurp(log), "# Log\n\n## 2026-03-08\n- 14:05 ✓ a\n- 14:05 ✓ b\n");
  EXPECT_FALSE(Meta("work.archive_pending:Agent"));
  EXPECT_EQ(LastCommit(), "Orim AI: log 2 archived items of Agent\n");
}

}  // namespace
}  // namespace orim::work

namespace orim::work {
namespace {

TEST_F(DoneTest, EntriesGoUnderTodaysHeading) {
  // A later day's section follows, so the new entry has to go at the end of the 2026-03-08 section
  // and not at the end of the file.
  Commit("Agent/log.md", "# Log\n\n## 2026-03-08\n- 08:00 earlier\n\n## 2026-03-09\n- 08:00 later\n");
  Commit("Agent/open.md", "- [x] a\n");
  ASSERT_EQ(work_->ArchiveDone(ctx_).Count, 0);
  now_.SetUnix(kT0 + 7 * kDay);
  ArchiveResult r = work_->ArchiveDone(ctx_);
  EXPECT_EQ(r.Count, 1);
  EXPECT_EQ(Slurp(Abs("Agent/log.md")),
            "# Log\n\n## 2026-03-08\n- 08:00 earlier\n- 14:05 ✓ a\n\n## 2026-03-09\n- 08:00 later\n");
  EXPECT_EQ(LastCommit(), "Orim AI: log 1 archived items of Agent\n");
}

}  // namespace
}  // namespace orim::work
