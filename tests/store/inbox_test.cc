/*
 * Tests the store's inbox: adding, filtering, updating, snoozing, closing and reopening items, and
 * the events these changes announce. The fixture adds helpers that create items and read raw
 * columns. Tests set the clock to get known times, and call Events() after the set-up so that
 * later counts cover only the calls under test. Most changing calls answer on two levels: the
 * outer result tells whether the call failed, the inner optional whether an item was changed. The
 * last three tests race threads against each other and compare wins, events and final rows.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "store/store.h"
#include "table_fixture.h"

namespace orim::store {
namespace {

using json::List;
using json::Obj;
using json::Value;

class InboxTest : public testing::TableTest {
 protected:
  // A failed add is recorded as a test failure and yields a default item, so the test runs on
  // without reading an empty result.
  InboxItem Add(const std::string& kind, std::optional<int64_t> agent = std::nullopt,
                Value ref = Value(), Value files = Value()) {
    auto it = st_->AddInboxItem(ctx_, NewInboxItem{.Kind = kind,
                                                   .Title = "title",
                                                   .Body = "body",
                                                   .AgentID = agent,
                                                   .Ref = std::move(ref),
                                                   .Files = std::move(files)});
    EXPECT_TRUE(it) << it.error().What();
    return it ? *it : InboxItem{};
  }
  // Returns the item as the snooze left it, not as it was added. Both the call and the inner
  // optional must hold before the item is read.
  InboxItem Snoozed(double until) {
    InboxItem it = Add("review");
    auto s = st_->SnoozeInboxItem(ctx_, it.ID, until);
    EXPECT_TRUE(s && *s);
    return s && *s ? **s : it;
  }
  // Gives 0 if the agent could not be added.
  int64_t AddAgentRow(const std::string& slug) {
    auto a = st_->AddAgent(ctx_, NewAgent{.Slug = slug, .Name = slug});
    EXPECT_TRUE(a) << a.error().What();
    return a ? a->ID : 0;
  }
  // Reads the column straight from the table, so a test sees the stored text itself and not the
  // decoded item. A NULL comes back as the word "NULL". The column name is pasted into the SQL and
  // cannot be bound as a parameter.
  std::string Raw(int64_t id, const std::string& col) {
    return testing::QueryText(*testing::ReaderPool(*st_), "SELECT coalesce(" + col +
                                                  ", 'NULL') FROM inbox_items WHERE id = " +
                                                  std::to_string(id));
  }
  static std::vector<int64_t> IDs(const std::vector<InboxItem>& items) {
    std::vector<int64_t> out;
    for (const auto& i : items) out.push_back(i.ID);
    return out;
  }
};

TEST_F(InboxTest, AddInboxItem) {
  SetClock(70);
  Events();
  // A missing ref and an empty file list are both stored as NULL. For the list this differs from
  // jsonArg, which alone would write "[]".
  InboxItem empty_files = Add("alert", std::nullopt, Value(), List{});
  EXPECT_EQ(Raw(empty_files.ID, "files"), "NULL");
  EXPECT_EQ(Raw(empty_files.ID, "ref"), "NULL");
  EXPECT_EQ(empty_files.Status, "open");
  EXPECT_EQ(empty_files.Created, 70);

  std::string nul = "x";
  // The NUL is appended on its own because a plain literal would end at it. The stored ref below
  // shows it replaced by U+FFFD.
  nul += '\0';
  InboxItem full = Add("followup", std::nullopt,
                       Obj{{"work", "Agent"}, {"key", nul}, {"due_at", 100.0}},
                       List{Obj{{"id", "f1"}, {"name", "a.txt"}}});
  // The members keep their order, and the due time stays 100.0 and does not shrink to 100.
  EXPECT_EQ(Raw(full.ID, "ref"), "{\"work\":\"Agent\",\"key\":\"x\xEF\xBF\xBD\",\"due_at\":100.0}");
  EXPECT_EQ(Raw(full.ID, "files"), R"([{"id":"f1","name":"a.txt"}])");
  EXPECT_EQ(testing::Compact(full.ToJSON()),
            R"({"id":)" + std::to_string(full.ID) +
                R"(,"agent_id":null,"kind":"followup","title":"title","body":"body",)" +
                "\"ref\":{\"work\":\"Agent\",\"key\":\"x\xEF\xBF\xBD\",\"due_at\":100.0}," +
                R"("files":[{"id":"f1","name":"a.txt"}],"status":"open","snooze_until":null,)" +
                R"("outcome":null,"response":null,"created":70,"updated":70})");

  auto events = EventsOf("inbox");
  ASSERT_EQ(events.size(), 2u);
  // The event carries the whole item, equal to what the call returned, so a listener needs no
  // second read.
  EXPECT_EQ(testing::Compact(events[1].Val("item")), testing::Compact(full.ToJSON()));

  auto bad = st_->AddInboxItem(ctx_, NewInboxItem{.Kind = "memo", .Title = "t"});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kErrValue));
  EXPECT_EQ(bad.error().What(),
            "kind must be one of review, alert, followup, agent_draft, not 'memo'");
  // The rejected kind left no trace: still the two rows from above, and no event.
  EXPECT_EQ(testing::QueryInt(*testing::ReaderPool(*st_), "SELECT count(*) FROM inbox_items"), 2);
  EXPECT_TRUE(Events().empty());
}

TEST_F(InboxTest, InboxItemsFilters) {
  int64_t writer = AddAgentRow("writer");
  std::vector<int64_t> ids;
  // Items are created at times 100 to 104. The last is an alert and the others are reviews; only
  // ids[3] belongs to the writer, and ids[1] is closed below. The expected lists rest on this
  // layout.
  for (int i = 0; i < 5; ++i) {
    SetClock(100 + i);
    ids.push_back(Add(i == 4 ? "alert" : "review", i == 3 ? std::optional<int64_t>(writer)
                                                          : std::nullopt).ID);
  }
  ASSERT_TRUE(st_->CloseInboxItem(ctx_, ids[1], "handled", std::nullopt, std::nullopt));
  struct Row {
    InboxFilter f;
    std::vector<int64_t> want;
  };
  // A limit keeps the oldest items, and with Newest the latest ones, still listed in ascending
  // order. A status list holding only "" filters nothing, while "" beside "handled" is ignored.
  // CreatedAfter is exclusive: 102 leaves out ids[2], created at exactly 102. A limit of -1 means
  // no limit.
  const std::vector<Row> rows = {
      {{.Limit = 2}, {ids[0], ids[1]}},
      {{.Limit = 2, .Newest = true}, {ids[3], ids[4]}},
      {{.Status = {""}}, ids},
      {{.Status = {"", "handled"}}, {ids[1]}},
      {{.Status = {"open"}, .Kind = {"review"}}, {ids[0], ids[2], ids[3]}},
      {{.Kind = {"alert"}}, {ids[4]}},
      {{.CreatedAfter = 102.0}, {ids[3], ids[4]}},
      {{.Agent = AgentRef("main")}, {ids[0], ids[1], ids[2], ids[4]}},
      {{.Agent = AgentRef(writer)}, {ids[3]}},
      {{.Limit = -1}, ids},
  };
  // The index is printed on a failure because the rows have no names.
  for (size_t i = 0; i < rows.size(); ++i) {
    auto got = st_->InboxItems(ctx_, rows[i].f);
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(IDs(*got), rows[i].want) << "row " << i;
  }
  auto bad_kind = st_->InboxItems(ctx_, InboxFilter{.Kind = {"memo"}});
  ASSERT_FALSE(bad_kind);
  EXPECT_EQ(bad_kind.error().What(),
            "kind must be one of review, alert, followup, agent_draft, not 'memo'");
  auto bad_status = st_->InboxItems(ctx_, InboxFilter{.Status = {"done"}});
  ASSERT_FALSE(bad_status);
  EXPECT_EQ(bad_status.error().What(),
            "status must be one of open, handled, dismissed, snoozed, not 'done'");
}

TEST_F(InboxTest, OpenInboxCountsDueSnoozes) {
  const double T = 5000;
  InboxItem open = Add("review");
  InboxItem due = Snoozed(T);
  Snoozed(T + 1);
  InboxItem no_time = Add("review");
  // The general update can set the snoozed status without a time, which SnoozeInboxItem cannot, as
  // it takes one.
  ASSERT_TRUE(st_->UpdateInboxItem(ctx_, no_time.ID, {{"status", "snoozed"}}));
  Add("alert");
  ASSERT_TRUE(st_->CloseInboxItem(ctx_, Add("alert").ID, "dismissed", std::nullopt, std::nullopt));
  auto got = st_->OpenInbox(ctx_, AgentRef(), T);
  ASSERT_TRUE(got);
  // A snooze due at exactly T counts as open, one due at T + 1 does not yet. The snoozed item
  // without a time stays out, and so does the dismissed alert. The last id belongs to the open
  // alert, added right after no_time and so one higher.
  EXPECT_EQ(IDs(*got), (std::vector<int64_t>{open.ID, due.ID, no_time.ID + 1}));
  // Without a time: the store's clock.
  SetClock(T + 1);
  // One second later the item snoozed until T + 1 joins the other three; the one without a time is
  // still left out.
  EXPECT_EQ(st_->OpenInbox(ctx_, AgentRef(), std::nullopt)->size(), 4u);
}

TEST_F(InboxTest, Claims) {
  InboxItem it = Add("review");
  Events();
  // Closing takes only the two closed states. Another status is an error, unlike a close that
  // comes too late, which succeeds and changes nothing.
  auto bad = st_->CloseInboxItem(ctx_, it.ID, "open", std::nullopt, std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "status must be one of handled, dismissed, not 'open'");

  SetClock(10);
  auto snoozed = st_->SnoozeInboxItem(ctx_, it.ID, 500);
  ASSERT_TRUE(snoozed && *snoozed);
  EXPECT_EQ((*snoozed)->Status, "snoozed");
  EXPECT_EQ((*snoozed)->SnoozeUntil, 500);
  // An item already snoozed may be snoozed again; the new time replaces the old one, and each of
  // the two calls announces an event.
  auto moved = st_->SnoozeInboxItem(ctx_, it.ID, 900);
  ASSERT_TRUE(moved && *moved);
  EXPECT_EQ((*moved)->SnoozeUntil, 900);
  EXPECT_EQ(EventsOf("inbox").size(), 2u);

  SetClock(20);
  auto closed = st_->CloseInboxItem(ctx_, it.ID, "handled", std::string("done"), std::nullopt);
  ASSERT_TRUE(closed && *closed);
  EXPECT_EQ((*closed)->Status, "handled");
  EXPECT_EQ((*closed)->Outcome, "done");
  EXPECT_FALSE((*closed)->Response);
  // Closing also clears the snooze time, so a handled item cannot come due later.
  EXPECT_FALSE((*closed)->SnoozeUntil);
  EXPECT_EQ((*closed)->Updated, 20);
  Events();

  // Nothing of these applies to a handled item: none, no change, no event.
  auto again = st_->CloseInboxItem(ctx_, it.ID, "dismissed", std::nullopt, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_FALSE(*st_->SnoozeInboxItem(ctx_, it.ID, 1));
  EXPECT_FALSE(*st_->UnsnoozeInboxItem(ctx_, it.ID));
  // An unknown id gets the same answer as an item that is already closed: no error and no item.
  EXPECT_FALSE(*st_->CloseInboxItem(ctx_, it.ID + 100, "handled", std::nullopt, std::nullopt));
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ((*st_->InboxItem(ctx_, it.ID))->Status, "handled");

  InboxItem open = Add("review");
  Events();
  EXPECT_FALSE(*st_->UnsnoozeInboxItem(ctx_, open.ID)) << "an open item is not snoozed";
  EXPECT_TRUE(Events().empty());
}

TEST_F(InboxTest, ReopenSnoozed) {
  const double T = 8000;
  // The limit is inclusive: of T - 10, T and T + 1 the first two reopen.
  InboxItem a = Snoozed(T - 10);
  InboxItem b = Snoozed(T);
  InboxItem later = Snoozed(T + 1);
  Events();
  ReopenedItems got = st_->ReopenSnoozed(ctx_, T);
  ASSERT_FALSE(got.Err);
  std::vector<int64_t> ids = IDs(got.Items);
  // Sorted first, so the test does not depend on the order in which items are reopened.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{a.ID, b.ID}));
  for (const auto& it : got.Items) {
    EXPECT_EQ(it.Status, "open");
    EXPECT_FALSE(it.SnoozeUntil);
  }
  EXPECT_EQ(EventsOf("inbox").size(), 2u);
  // The reopened items are no longer snoozed, so a second run at the same time finds nothing and
  // none is reopened twice.
  ReopenedItems second = st_->ReopenSnoozed(ctx_, T);
  EXPECT_FALSE(second.Err);
  EXPECT_TRUE(second.Items.empty());
  EXPECT_EQ((*st_->InboxItem(ctx_, later.ID))->Status, "snoozed");
}

TEST_F(InboxTest, Followups) {
  // The parameters are JSON values, not strings and numbers, so that the cases can store members
  // of the wrong type, such as a due time given as text.
  auto ref = [](Value work, Value key, Value due) {
    return Obj{{"work", std::move(work)}, {"key", std::move(key)}, {"due_at", std::move(due)}};
  };
  // Ids follow the order of these adds, and the list of open follow-ups below counts on it. Do not
  // insert an add in between without adjusting the offsets there.
  InboxItem int_due = Add("followup", std::nullopt, ref("Agent", "k1", 100));
  InboxItem handled = Add("followup", std::nullopt, ref("Agent", "k2", 200.5));
  ASSERT_TRUE(st_->CloseInboxItem(ctx_, handled.ID, "handled", std::nullopt, std::nullopt));
  InboxItem dismissed = Add("followup", std::nullopt, ref("Agent", "k3", 300));
  ASSERT_TRUE(st_->CloseInboxItem(ctx_, dismissed.ID, "dismissed", std::nullopt, std::nullopt));
  Add("followup", std::nullopt, ref("Agent", "k4", "100"));
  Add("followup", std::nullopt, ref(5, "k5", 100));
  InboxItem null_work = Add("followup", std::nullopt, ref(Value(), "k6", 100));
  InboxItem snoozed = Add("followup", std::nullopt, ref("Other", "k7", 1));
  ASSERT_TRUE(st_->SnoozeInboxItem(ctx_, snoozed.ID, 10));
  Add("followup", std::nullopt, Obj{{"key", "k8"}});
  Add("review", std::nullopt, ref("Agent", "k9", 100));

  struct Row {
    std::string work, key;
    double due;
    bool want;
  };
  for (const Row& r : std::vector<Row>{
           {"Agent", "k1", 100.0, true},   // 100 equals 100.0
           {"Agent", "k1", 100.5, false},
           {"Agent", "k2", 200.5, true},   // a handled one counts
           {"Agent", "k3", 300, true},     // a dismissed one too
           {"Agent", "k4", 100, false},    // the text "100" is no due time
           {"5", "k5", 100, false},        // the number 5 is no folder text
           {"Other", "k1", 100, false},
           {"Agent", "k9", 100, false},    // not a follow-up
       }) {
    // A follow-up matches when work, key and due time all agree, whatever its status. Types
    // matter: the stored text "100" does not equal the number 100, and the stored number 5 does
    // not equal the text "5".
    auto got = st_->HasFollowup(ctx_, r.work, r.key, r.due);
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(*got, r.want) << r.work << " " << r.key << " " << r.due;
  }

  auto open = st_->OpenFollowups(ctx_);
  ASSERT_TRUE(open) << open.error().What();
  // Open or snoozed, with a work member of any type (null too); not the
  // closed ones, not the one without work, not the review.
  std::vector<int64_t> ids = IDs(*open);
  // The offsets 3 and 4 are the items k4 and k5, which were added without keeping a variable. They
  // are listed although HasFollowup never matches them, since here only the presence of a work
  // member counts.
  EXPECT_EQ(ids, (std::vector<int64_t>{int_due.ID, int_due.ID + 3, int_due.ID + 4, null_work.ID,
                                       snoozed.ID}));
}

TEST_F(InboxTest, UpdateInboxItem) {
  InboxItem it = Add("agent_draft", std::nullopt, Obj{{"agent_id", 3}});
  SetClock(300);
  Events();
  // One call changes several fields and announces a single event. A null value clears the column.
  // Unlike CloseInboxItem, this update keeps a snooze time beside a closed status.
  auto got = st_->UpdateInboxItem(ctx_, it.ID,
                                  {{"status", "dismissed"},
                                   {"outcome", "declined"},
                                   {"ref", Obj{{"agent_id", 4}}},
                                   {"files", Value()},
                                   {"snooze_until", 12.5},
                                   {"updated", 1}});
  ASSERT_TRUE(got && *got) << (got ? "" : got.error().What());
  EXPECT_EQ((*got)->Status, "dismissed");
  EXPECT_EQ((*got)->Outcome, "declined");
  EXPECT_EQ((*got)->SnoozeUntil, 12.5);
  EXPECT_EQ((*got)->Updated, 300) << "updated always takes the clock";
  EXPECT_EQ(Raw(it.ID, "ref"), R"({"agent_id":4})");
  EXPECT_EQ(Raw(it.ID, "files"), "NULL");
  EXPECT_EQ(EventsOf("inbox").size(), 1u);

  // An item's kind is fixed once it is added; a field that may not be changed is an error and is
  // not skipped silently.
  auto bad_key = st_->UpdateInboxItem(ctx_, it.ID, {{"kind", "alert"}});
  ASSERT_FALSE(bad_key);
  EXPECT_EQ(bad_key.error().What(), "cannot update inbox item field 'kind'");
  // A status that is not a text fails the check as if it were empty, hence the '' in the message.
  auto bad_status = st_->UpdateInboxItem(ctx_, it.ID, {{"status", 3}});
  ASSERT_FALSE(bad_status);
  EXPECT_EQ(bad_status.error().What(),
            "status must be one of open, handled, dismissed, snoozed, not ''");
  EXPECT_TRUE(Events().empty());

  // A missing item changed nothing, so nothing is announced.
  auto missing = st_->UpdateInboxItem(ctx_, it.ID + 100, {{"title", "x"}});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_TRUE(EventsOf("inbox").empty());
}

// Races: every claim is one conditional update, so of several actors only
// the allowed ones win, each winner gets its event and nobody gets an error.
TEST_F(InboxTest, ConcurrentClosesWinOncePerItem) {
  // Four threads each try all 30 items, 120 closes in total, of which exactly 30 may win. Odd
  // threads handle and even ones dismiss, so rivals also differ in the status they want.
  constexpr int kItems = 30, kThreads = 4;
  std::vector<int64_t> ids;
  for (int i = 0; i < kItems; ++i) ids.push_back(Add("review").ID);
  Events();
  std::atomic<int> wins{0}, errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int64_t id : ids) {
        auto r = st_->CloseInboxItem(base::Context(), id, t % 2 ? "handled" : "dismissed",
                                     "by " + std::to_string(t), std::nullopt);
        // Losing the race is no error: the call succeeds with an empty optional and counts as
        // neither a win nor an error.
        if (!r) {
          errors++;
        } else if (*r) {
          wins++;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(wins.load(), kItems);
  EXPECT_EQ(EventsOf("inbox").size(), static_cast<size_t>(kItems));
}

// Two ways to open a snoozed item compete here: by id, and in bulk for everything due. Each of the
// two rounds starts one thread of each sort, four in all, and every item must be opened by exactly
// one of them.
TEST_F(InboxTest, ConcurrentUnsnoozesAndReopensWinOncePerItem) {
  constexpr int kItems = 30;
  std::vector<int64_t> ids;
  // Snoozed until 10 and reopened at time 10, so every item is due for the bulk call as well.
  for (int i = 0; i < kItems; ++i) ids.push_back(Snoozed(10).ID);
  Events();
  std::atomic<int> wins{0}, errors{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int64_t id : ids) {
        auto r = st_->UnsnoozeInboxItem(base::Context(), id);
        if (!r) {
          errors++;
        } else if (*r) {
          wins++;
        }
      }
    });
    threads.emplace_back([&] {
      ReopenedItems r = st_->ReopenSnoozed(base::Context(), 10);
      if (r.Err) errors++;
      // The bulk call reports only the items it reopened itself, so its share adds to the single
      // wins without counting an item twice.
      wins += static_cast<int>(r.Items.size());
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(wins.load(), kItems);
  EXPECT_EQ(EventsOf("inbox").size(), static_cast<size_t>(kItems));
  // The counters could agree while rows are wrong, so the table is checked too: every item open,
  // with no snooze time left over.
  EXPECT_EQ(testing::QueryInt(*testing::ReaderPool(*st_),
                              "SELECT count(*) FROM inbox_items WHERE status = 'open' AND "
                              "snooze_until IS NULL"),
            kItems);
}

// The number of wins is not fixed: 30 closes, plus one for each snooze that got in before its
// close, so between 30 and 60. The event count is therefore compared with the counted wins.
TEST_F(InboxTest, ConcurrentSnoozeAndCloseEndClosed) {
  constexpr int kItems = 30;
  std::vector<int64_t> ids;
  for (int i = 0; i < kItems; ++i) ids.push_back(Add("review").ID);
  Events();
  std::atomic<int> wins{0}, errors{0};
  std::thread closer([&] {
    for (int64_t id : ids) {
      auto r = st_->CloseInboxItem(base::Context(), id, "handled", std::nullopt, std::nullopt);
      if (!r || !*r) {
        errors++;  // closing from open or snoozed always wins
      } else {
        wins++;
      }
    }
  });
  std::thread snoozer([&] {
    for (int64_t id : ids) {
      auto r = st_->SnoozeInboxItem(base::Context(), id, 99);
      if (!r) {
        errors++;
      } else if (*r) {
        wins++;  // only before the close
      }
    }
  });
  closer.join();
  snoozer.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(EventsOf("inbox").size(), static_cast<size_t>(wins.load()));
  // Either order ends the same way. A snooze before the close is wiped by it, and one after the
  // close finds a handled item and changes nothing.
  EXPECT_EQ(testing::QueryInt(*testing::ReaderPool(*st_),
                              "SELECT count(*) FROM inbox_items WHERE status = 'handled' AND "
                              "snooze_until IS NULL"),
            kItems);
}

}  // namespace
}  // namespace orim::store
