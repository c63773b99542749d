#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <set>
#include <thread>

#include "fakes/clocks.h"
#include "store/store.h"
#include "store_fixture.h"

namespace orim::store {
namespace {

using testing::Drain;
using testing::QueryInt;
using testing::QueryText;

class MessagesTest : public testing::StoreTest {
 protected:
  void SetUp() override {
    clock_.OnRead([this] { clock_.AdvanceSeconds(1); });  // every reading a second on
    store_clocks_ = &clock_;
    StoreTest::SetUp();
  }

  // A task with its prompt as message 1 (pending).
  int64_t NewTaskID(const std::string& prompt = "prompt") {
    NewTask t;
    t.Prompt = prompt;
    t.Title = "t";
    t.Kind = "chat";
    auto r = st_->AddTask(ctx_, t);
    EXPECT_TRUE(r) << r.error().What();
    return r ? r->ID : 0;
  }

  Message Add(int64_t task, const std::string& role, const std::string& text,
              json::Value event = json::Value(), bool pending = false) {
    NewMessage m;
    m.TaskID = task;
    m.Role = role;
    m.Text = text;
    m.Event = std::move(event);
    m.Pending = pending;
    auto r = st_->AddMessage(ctx_, m);
    EXPECT_TRUE(r) << r.error().What();
    return r ? *r : Message{};
  }

  static std::vector<int64_t> Ids(const std::vector<Message>& ms) {
    std::vector<int64_t> ids;
    for (const auto& m : ms) ids.push_back(m.ID);
    return ids;
  }

  fakes::ManualClocks clock_{100.0};
};

TEST_F(MessagesTest, EmptyJsonValuesAreStoredAsNull) {
  int64_t task = NewTaskID();
  auto sub = st_->Bus.Subscribe();
  NewMessage m;
  m.TaskID = task;
  m.Role = "assistant";
  m.Text = "hi";
  m.Files = json::List{};
  m.Event = json::Obj{};
  m.Notify = true;
  auto r = st_->AddMessage(ctx_, m);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_TRUE(r->Files.IsNull());
  EXPECT_TRUE(r->Event.IsNull());
  EXPECT_EQ(r->Notify, 1);
  EXPECT_EQ(QueryInt(*testing::ReaderPool(*st_), "SELECT count(*) FROM messages WHERE files IS NULL AND event "
                                     "IS NULL AND id = 2"),
            1);
  auto events = Drain(*sub);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0],
            "{\"type\":\"message\",\"message\":{\"id\":2,\"task_id\":1,\"role\":\"assistant\","
            "\"text\":\"hi\",\"ts\":103,\"pending\":0,\"files\":null,\"notify\":1,\"event\":null}}");
}

TEST_F(MessagesTest, JsonValuesAreStoredCompactAndCleaned) {
  int64_t task = NewTaskID();
  NewMessage m;
  m.TaskID = task;
  m.Role = "user";
  m.Text = "see file";
  m.Files = json::List{json::Obj{{"id", "ab"}, {"name", std::string("a\0.txt", 6)}, {"size", 3}}};
  m.Event = json::Obj{{"quiet", true}};
  auto r = st_->AddMessage(ctx_, m);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(QueryText(*testing::ReaderPool(*st_), "SELECT files FROM messages WHERE id = 2"),
            "[{\"id\":\"ab\",\"name\":\"a\xEF\xBF\xBD.txt\",\"size\":3}]");
  EXPECT_EQ(QueryText(*testing::ReaderPool(*st_), "SELECT event FROM messages WHERE id = 2"),
            "{\"quiet\":true}");
  auto back = st_->Messages(ctx_, task);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(*json::Marshal((*back)[1].Files), "[{\"id\":\"ab\",\"name\":\"a\xEF\xBF\xBD.txt\",\"size\":3}]");
  EXPECT_TRUE((*back)[1].Event.Val("quiet").Bool());
}

TEST_F(MessagesTest, UnconvertibleValueWritesNothing) {
  int64_t task = NewTaskID();
  auto sub = st_->Bus.Subscribe();
  NewMessage m;
  m.TaskID = task;
  m.Role = "user";
  m.Text = "x";
  m.Files = json::Value(std::nan(""));
  auto r = st_->AddMessage(ctx_, m);
  ASSERT_FALSE(r);
  m.Files = json::Value();
  m.TaskID = 999;  // no such task
  r = st_->AddMessage(ctx_, m);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(QueryInt(*testing::ReaderPool(*st_), "SELECT count(*) FROM messages"), 1);
  EXPECT_TRUE(Drain(*sub).empty());
}

TEST_F(MessagesTest, MessagesPagePagesBackwards) {
  int64_t task = NewTaskID();  // message 1
  for (int i = 2; i <= 5; ++i) Add(task, "user", "m" + std::to_string(i));
  int64_t other = NewTaskID();  // message 6 belongs to another task
  (void)other;
  struct Case {
    int64_t before;
    int64_t limit;
    std::vector<int64_t> ids;
    bool more;
  };
  std::vector<Case> cases = {
      {0, 2, {4, 5}, true},
      {4, 2, {2, 3}, true},
      {2, 2, {1}, false},
      {0, 5, {1, 2, 3, 4, 5}, false},
      {0, 9, {1, 2, 3, 4, 5}, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(fmt::format("before {} limit {}", tc.before, tc.limit));
    auto p = st_->MessagesPage(ctx_, task, tc.before, tc.limit);
    ASSERT_TRUE(p) << p.error().What();
    EXPECT_EQ(Ids(p->Messages), tc.ids);
    EXPECT_EQ(p->More, tc.more);
  }
}

TEST_F(MessagesTest, ByIDRecentAndDelete) {
  int64_t task = NewTaskID();  // 1
  Add(task, "assistant", "a");  // 2
  Add(task, "user", "b");       // 3
  int64_t other = NewTaskID();  // 4

  auto none = st_->MessagesByID(ctx_, task, {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto some = st_->MessagesByID(ctx_, task, {3, 4, 1, 99});
  ASSERT_TRUE(some);
  EXPECT_EQ(Ids(*some), (std::vector<int64_t>{1, 3}));

  auto recent = st_->RecentMessages(ctx_, task, 2);
  ASSERT_TRUE(recent);
  EXPECT_EQ(Ids(*recent), (std::vector<int64_t>{3, 2}));

  // An id of another task is left alone.
  ASSERT_TRUE(st_->DeleteMessages(ctx_, task, {2, 4}));
  auto left = st_->Messages(ctx_, task);
  ASSERT_TRUE(left);
  EXPECT_EQ(Ids(*left), (std::vector<int64_t>{1, 3}));
  auto theirs = st_->Messages(ctx_, other);
  ASSERT_TRUE(theirs);
  EXPECT_EQ(Ids(*theirs), std::vector<int64_t>{4});
}

TEST_F(MessagesTest, PendingTurnsAreTakenOnceAndHandedBack) {
  int64_t task = NewTaskID();                         // 1, pending
  Add(task, "assistant", "a");                        // 2
  auto sub = st_->Bus.Subscribe();
  ASSERT_TRUE(st_->TakePending(ctx_, task));          // takes 1
  Add(task, "user", "b", json::Value(), true);        // 3
  Add(task, "assistant", "c");                        // 4
  Add(task, "user", "d", json::Value(), true);        // 5
  Drain(*sub);

  auto has = st_->HasPending(ctx_, task);
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);
  auto taken = st_->TakePending(ctx_, task);
  ASSERT_TRUE(taken) << taken.error().What();
  EXPECT_EQ(Ids(*taken), (std::vector<int64_t>{3, 5}));
  for (const auto& m : *taken) EXPECT_EQ(m.Pending, 1);
  auto again = st_->TakePending(ctx_, task);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  has = st_->HasPending(ctx_, task);
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);

  // Handing back: for an empty list nothing happens at all, not even a
  // transaction (an ended context would make one fail).
  auto [ended, cancel] = ctx_.WithCancel();
  cancel();
  EXPECT_TRUE(st_->SetPending(ended, {}));
  EXPECT_TRUE(st_->DeleteMessages(ended, task, {}));
  ASSERT_TRUE(st_->SetPending(ctx_, {5, 3}));
  taken = st_->TakePending(ctx_, task);
  ASSERT_TRUE(taken);
  EXPECT_EQ(Ids(*taken), (std::vector<int64_t>{3, 5}));
  EXPECT_TRUE(Drain(*sub).empty());  // none of these announce anything
}

// The input of a run is marked untaken until its engine takes it up; a
// hand-back, a take-up and the next run's claim each drop the mark.
TEST_F(MessagesTest, RunInputIsUntakenUntilTakenUpOrHandedBack) {
  int64_t task = NewTaskID();                                // 1, pending
  int64_t other = NewTaskID();                               // 2, pending
  auto untaken = [&](int64_t t) {
    auto ids = st_->Untaken(ctx_, t);
    EXPECT_TRUE(ids) << ids.error().What();
    return ids.value_or(std::vector<int64_t>{});
  };
  auto taken = st_->TakeInput(ctx_, task);
  ASSERT_TRUE(taken) << taken.error().What();
  EXPECT_EQ(Ids(*taken), (std::vector<int64_t>{1}));
  EXPECT_EQ(untaken(task), (std::vector<int64_t>{1}));
  // A message written to the live run.
  NewMessage live;
  live.TaskID = task;
  live.Role = "user";
  live.Text = "behind";
  live.Untaken = true;
  ASSERT_TRUE(st_->AddMessage(ctx_, live));                  // 3
  Add(task, "assistant", "a");                               // 4
  EXPECT_EQ(untaken(task), (std::vector<int64_t>{1, 3}));
  EXPECT_TRUE(untaken(other).empty());
  // The engine takes the first turn up; the second goes back.
  ASSERT_TRUE(st_->MarkTaken(ctx_, {1}));
  EXPECT_EQ(untaken(task), (std::vector<int64_t>{3}));
  ASSERT_TRUE(st_->SetPending(ctx_, {3}));
  EXPECT_TRUE(untaken(task).empty());
  // The next run's claim marks what it takes, and drops a mark an earlier
  // run left (its end was not recorded, and no recovery handed it back).
  Add(task, "user", "left", json::Value());                  // 5
  ASSERT_TRUE(st_->SetPending(ctx_, {5}));
  ASSERT_TRUE(st_->TakeInput(ctx_, task));
  live.Text = "stale";
  ASSERT_TRUE(st_->AddMessage(ctx_, live));                  // 6
  Add(task, "user", "new", json::Value(), true);             // 7
  taken = st_->TakeInput(ctx_, task);
  ASSERT_TRUE(taken);
  EXPECT_EQ(Ids(*taken), (std::vector<int64_t>{7}));
  EXPECT_EQ(untaken(task), (std::vector<int64_t>{7}));
  // A claim that is not a run's input leaves the marks alone.
  ASSERT_TRUE(st_->TakePending(ctx_, other));
  EXPECT_TRUE(untaken(other).empty());
  EXPECT_EQ(untaken(task), (std::vector<int64_t>{7}));
}

// The untaken mark is the stored pending value 2. Every view reads such a
// message exactly as a delivered one (the same record and JSON, with
// pending 0), no claim or pending test counts it (an older build's
// pending=1 tests neither), a take-up makes it 0 and a hand-back 1.
TEST_F(MessagesTest, AnUntakenMessageReadsExactlyAsADeliveredOne) {
  int64_t task = NewTaskID("prompt");  // 1
  ASSERT_TRUE(st_->TakePending(ctx_, task));
  auto sub = st_->Bus.Subscribe();
  auto stored = [&] {
    return QueryText(*testing::ReaderPool(*st_), fmt::format("SELECT group_concat(pending, ',') FROM (SELECT "
                                                 "pending FROM messages WHERE task_id = {} ORDER BY id)",
                                                 task));
  };
  NewMessage m;
  m.TaskID = task;
  m.Role = "user";
  m.Text = "same";
  m.Files = json::List{json::Obj{{"id", 7}, {"name", "a.txt"}}};
  m.Event = json::Obj{{"action", "x"}};
  auto delivered = st_->AddMessage(ctx_, m);  // 2
  ASSERT_TRUE(delivered) << delivered.error().What();
  m.Untaken = true;
  auto untaken = st_->AddMessage(ctx_, m);  // 3
  ASSERT_TRUE(untaken) << untaken.error().What();
  EXPECT_EQ(stored(), "0,0,2");
  EXPECT_EQ(QueryInt(*testing::ReaderPool(*st_), "SELECT count(*) FROM messages WHERE pending=1"), 0);

  // The same JSON but for the id and the time.
  auto same = [&](Message got) {
    EXPECT_EQ(got.ID, untaken->ID);
    EXPECT_EQ(got.Pending, 0);
    got.ID = delivered->ID;
    got.TS = delivered->TS;
    EXPECT_EQ(json::Marshal(got.ToJSON()).value_or("?"), json::Marshal(delivered->ToJSON()).value_or("!"));
  };
  same(*untaken);
  auto events = Drain(*sub);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_NE(events[1].find("\"pending\":0,"), std::string::npos) << events[1];
  EXPECT_EQ(events[1].substr(events[1].find("\"pending\"")), events[0].substr(events[0].find("\"pending\"")));

  auto all = st_->Messages(ctx_, task);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 3u);
  same((*all)[2]);
  auto by_id = st_->MessagesByID(ctx_, task, {untaken->ID});
  ASSERT_TRUE(by_id);
  ASSERT_EQ(by_id->size(), 1u);
  same((*by_id)[0]);
  auto page = st_->MessagesPage(ctx_, task, 0, 1);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->Messages.size(), 1u);
  same(page->Messages[0]);
  auto recent = st_->RecentMessages(ctx_, task, 1);
  ASSERT_TRUE(recent);
  ASSERT_EQ(recent->size(), 1u);
  same((*recent)[0]);
  auto sums = st_->ChatSummaries(ctx_, {{task, std::nullopt}});
  ASSERT_TRUE(sums) << sums.error().What();
  ASSERT_TRUE(sums->at(task).Last.has_value());
  same(*sums->at(task).Last);

  // Not pending: neither a pending test nor a claim counts it.
  EXPECT_FALSE(st_->HasPending(ctx_, task).value_or(true));
  auto none = st_->TakePending(ctx_, task);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(stored(), "0,0,2");

  // The take-up makes it delivered; a take-up of a message not marked
  // leaves it as it is.
  ASSERT_TRUE(st_->MarkTaken(ctx_, {untaken->ID}));
  EXPECT_EQ(stored(), "0,0,0");
  ASSERT_TRUE(st_->SetPending(ctx_, {delivered->ID}));
  ASSERT_TRUE(st_->MarkTaken(ctx_, {delivered->ID}));
  EXPECT_EQ(stored(), "0,1,0");
  // A hand-back makes a marked message pending.
  auto again = st_->AddMessage(ctx_, m);  // 4
  ASSERT_TRUE(again);
  EXPECT_EQ(stored(), "0,1,0,2");
  ASSERT_TRUE(st_->SetPending(ctx_, {again->ID}));
  EXPECT_EQ(stored(), "0,1,0,1");
  auto back = st_->MessagesByID(ctx_, task, {again->ID});
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ((*back)[0].Pending, 1);
  // A message both pending and marked is pending.
  m.Pending = true;
  ASSERT_TRUE(st_->AddMessage(ctx_, m));  // 5
  EXPECT_EQ(stored(), "0,1,0,1,1");
}

TEST_F(MessagesTest, ConcurrentTakersReceiveEachPendingTurnExactlyOnce) {
  int64_t task = NewTaskID();
  constexpr int kTurns = 300;
  constexpr int kTakers = 4;
  std::atomic<bool> adding{true};
  std::vector<std::vector<int64_t>> got(kTakers);
  std::vector<std::thread> takers;
  for (int i = 0; i < kTakers; ++i) {
    takers.emplace_back([&, i] {
      // Keep taking until the adder is done and one more pass finds none.
      for (;;) {
        bool last = !adding.load();
        auto t = st_->TakePending(ctx_, task);
        ASSERT_TRUE(t) << t.error().What();
        for (const auto& m : *t) got[i].push_back(m.ID);
        if (last && t->empty()) return;
      }
    });
  }
  for (int n = 0; n < kTurns; ++n) Add(task, "user", "turn", json::Value(), true);
  adding = false;
  for (auto& t : takers) t.join();
  std::multiset<int64_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), static_cast<size_t>(kTurns + 1));  // the prompt too
  std::set<int64_t> unique(all.begin(), all.end());
  EXPECT_EQ(unique.size(), all.size());
}

TEST_F(MessagesTest, ChatSummaries) {
  json::Value quiet = json::Obj{{"quiet", true}};
  json::Value report = json::Obj{{"task_id", 9}, {"title", "x"}, {"status", "done"}};

  int64_t a = NewTaskID("hello");           // 1: prompt
  Add(a, "assistant", "first");             // 2
  Message second = Add(a, "assistant", "second");  // 3
  Add(a, "assistant", "hush", quiet);       // 4: quiet
  Add(a, "system", "notice");               // 5: not a last line

  int64_t b = NewTaskID("only the prompt");  // 6
  Add(b, "user", " \t\r\n");                 // 7: blank
  Add(b, "user", "only the prompt");         // 8: same as the prompt

  int64_t c = NewTaskID("c");              // 9
  Message done = Add(c, "assistant", "done", report);  // 10: a task-end report counts
  Add(c, "user", "Q", json::Obj{{"Quiet", true}, {"x", 1}});  // 11: key case differs: LIKE is case-blind
  ASSERT_TRUE(st_->UpdateTask(ctx_, c, {{"status", "running"}}));

  std::map<int64_t, std::optional<double>> seen = {
      {a, std::nullopt}, {b, 0.0}, {c, done.TS}, {404, std::nullopt}};
  // A message whose ts equals the seen time counts as seen.
  auto s = st_->ChatSummaries(ctx_, seen);
  ASSERT_TRUE(s) << s.error().What();
  ASSERT_EQ(s->size(), 3u);
  EXPECT_FALSE(s->contains(404));

  const ChatSummary& sa = s->at(a);
  EXPECT_EQ(sa.Status, "queued");
  EXPECT_EQ(sa.Unread, 2);
  ASSERT_TRUE(sa.Last.has_value());
  EXPECT_EQ(sa.Last->ID, 3);
  EXPECT_EQ(sa.Last->Text, "second");

  const ChatSummary& sb = s->at(b);
  EXPECT_EQ(sb.Unread, 0);
  EXPECT_FALSE(sb.Last.has_value());

  const ChatSummary& sc = s->at(c);
  EXPECT_EQ(sc.Status, "running");
  EXPECT_EQ(sc.Unread, 0);
  ASSERT_TRUE(sc.Last.has_value());
  EXPECT_EQ(sc.Last->ID, 10);

  // Seen just before message 3: only it is unread.
  s = st_->ChatSummaries(ctx_, {{a, second.TS - 0.5}});
  ASSERT_TRUE(s);
  EXPECT_EQ(s->at(a).Unread, 1);

  // Any number of chats: still one inline table.
  std::map<int64_t, std::optional<double>> many;
  for (int64_t id = 1; id <= 1200; ++id) many[id] = std::nullopt;
  s = st_->ChatSummaries(ctx_, many);
  ASSERT_TRUE(s) << s.error().What();
  EXPECT_EQ(s->size(), 3u);

  auto empty = st_->ChatSummaries(ctx_, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST_F(MessagesTest, UnreadCountsUseTheAssistantIndex) {
  auto w = testing::ReaderPool(*st_)->Acquire(ctx_);
  ASSERT_TRUE(w);
  std::string plan;
  ASSERT_TRUE((*w)->Query(ctx_,
                          "EXPLAIN QUERY PLAN SELECT count(*) FROM messages m WHERE m.task_id = 1 "
                          "AND m.role = 'assistant' AND m.ts > -1 AND (m.event IS NULL OR m.event "
                          "NOT LIKE '%\"quiet\":true%')",
                          {}, [&](const Row& r) -> Result<bool> {
                            plan += r.Text(3) + "\n";
                            return true;
                          }));
  // SQLite 3.40 still reads the row for the role test; later releases
  // answer from the partial index alone.
  EXPECT_NE(plan.find("INDEX messages_assistant (task_id=? AND ts>?)"), std::string::npos) << plan;
}

}  // namespace
}  // namespace orim::store
