/*
 * Exercises the store's task operations: adding, reading, filtering, updating and counting tasks,
 * and joining several operations in one transaction. The fixture puts a hand-driven clock under
 * the store, so a stored time can be worked out from the number of clock readings. The tests
 * compare up to three views of one operation: the returned value, the rows in the database and the
 * events on st_->Bus. A subscription sees only what is published after Subscribe(), so the place
 * of that call decides which events a test must account for.
 */
#include <gtest/gtest.h>

#include "fakes/clocks.h"
#include "store/store.h"
#include "store_fixture.h"

namespace orim::store {
namespace {

using testing::DrainTypes;
using testing::Drain;
using testing::QueryInt;
using testing::QueryText;

NewTask Input(const std::string& title) {
  NewTask t;
  t.Prompt = "p";
  t.Title = title;
  return t;
}

// A store with a clock that moves one second per reading, and a few helpers
// to make tasks and agents.
class TasksTest : public testing::StoreTest {
 protected:
  // The clock moves before a reading is handed out, so the first reading after 1000 is 1001 and no
  // two are equal. Peek() is not a reading: the next real one returns Peek() + 1. Both steps come
  // before StoreTest::SetUp(), so the base setup already finds the clock in store_clocks_.
  void SetUp() override {
    clock_.OnRead([this] { clock_.AdvanceSeconds(1); });  // every reading a second on
    store_clocks_ = &clock_;
    StoreTest::SetUp();
  }

  // ASSERT macros cannot be used in a function that returns a value, so a failure is recorded with
  // EXPECT and an empty Task goes back. r.error() is evaluated only when the check fails, because
  // the streamed message sits on the failure branch.
  store::Task Add(const std::string& title, const std::string& kind = "",
                  std::optional<int64_t> agent = std::nullopt, const std::string& prompt = "p") {
    NewTask t;
    t.Title = title;
    t.Prompt = prompt;
    t.Kind = kind;
    t.AgentID = agent;
    auto r = st_->AddTask(ctx_, t);
    EXPECT_TRUE(r) << r.error().What();
    return r ? *r : store::Task{};
  }

  // The slug doubles as name and handle. Ids grow with each insert, so max(id) is the new row; the
  // reader pool sees it only because Tx has committed by then.
  int64_t Agent(const std::string& slug) {
    auto r = st_->Tx(ctx_, [&](Transaction& tx) -> Result<void> {
      TRY(tx.Exec(ctx_, "INSERT INTO agents (slug, name, created, updated, handle) VALUES (?, ?, 1, 1, ?)",
                  args(slug, slug, slug)));
      return Ok();
    });
    EXPECT_TRUE(r) << r.error().What();
    return QueryInt(*testing::ReaderPool(*st_), "SELECT max(id) FROM agents");
  }

  std::vector<int64_t> Ids(const TaskFilter& f) {
    auto r = st_->Tasks(ctx_, f);
    EXPECT_TRUE(r) << r.error().What();
    std::vector<int64_t> ids;
    if (r) {
      for (const auto& t : *r) ids.push_back(t.ID);
    }
    return ids;
  }

  fakes::ManualClocks clock_{1000.0};
};

TEST_F(TasksTest, AddTaskStoresTheTaskAndItsPromptAsOneTransaction) {
  auto sub = st_->Bus.Subscribe();
  NewTask in;
  in.Prompt = "write the report";
  // The length is passed because a string built from the bare literal would stop at the zero byte.
  // The store replaces that byte with U+FFFD, in UTF-8 the bytes EF BF BD.
  in.Title = std::string("t\0", 2);
  auto t = st_->AddTask(ctx_, in);
  ASSERT_TRUE(t) << t.error().What();
  EXPECT_EQ(t->Kind, "task");
  EXPECT_EQ(t->Status, "queued");
  EXPECT_EQ(t->Title, "t\xEF\xBF\xBD");
  // AddTask reads the clock twice: 1001 goes into both times of the task, and the message that
  // holds the prompt gets 1002, as its event shows below.
  EXPECT_EQ(t->Created, 1001);
  EXPECT_EQ(t->Created, t->Updated);
  EXPECT_EQ(*json::Marshal(json::Value(*t)),
            "{\"id\":1,\"kind\":\"task\",\"title\":\"t\xEF\xBF\xBD\",\"prompt\":\"write the "
            "report\",\"status\":\"queued\",\"batch\":0,\"session_id\":null,\"result\":null,"
            "\"created\":1001,\"updated\":1001,\"retry_of\":null,\"agent_id\":null,\"model\":\"\","
            "\"agent_slug\":null}");

  auto msgs = st_->Messages(ctx_, t->ID);
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), 1u);
  EXPECT_EQ((*msgs)[0].ID, 1);
  EXPECT_EQ((*msgs)[0].Role, "user");
  EXPECT_EQ((*msgs)[0].Text, "write the report");
  EXPECT_EQ((*msgs)[0].Pending, 1);

  auto events = Drain(*sub);
  ASSERT_EQ(events.size(), 2u);
  EXPECT_TRUE(events[0].starts_with("{\"type\":\"task\",\"task\":{\"id\":1,")) << events[0];
  EXPECT_EQ(events[1],
            "{\"type\":\"message\",\"message\":{\"id\":1,\"task_id\":1,\"role\":\"user\",\"text\":"
            "\"write the report\",\"ts\":1002,\"pending\":1,\"files\":null,\"notify\":0,"
            "\"event\":null}}");
}

TEST_F(TasksTest, FailedAddStoresNothingAndAnnouncesNothing) {
  auto sub = st_->Bus.Subscribe();
  NewTask in;
  in.Prompt = "p";
  in.AgentID = 99;  // no such agent: the foreign key refuses it
  auto t = st_->AddTask(ctx_, in);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().What(), "FOREIGN KEY constraint failed");
  EXPECT_EQ(QueryInt(*testing::ReaderPool(*st_), "SELECT count(*) FROM tasks"), 0);
  EXPECT_EQ(QueryInt(*testing::ReaderPool(*st_), "SELECT count(*) FROM messages"), 0);
  EXPECT_TRUE(Drain(*sub).empty());
}

TEST_F(TasksTest, TaskReadsTheAgentSlugAndMissingIsNone) {
  int64_t a = Agent("writer");
  auto t = Add("x", "chat", a);
  EXPECT_EQ(t.AgentSlug, "writer");
  EXPECT_EQ(t.AgentID, a);
  // A missing id is no error: the result is Ok with an empty optional, so callers have two layers
  // to check.
  auto missing = st_->Task(ctx_, 42);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(TasksTest, TasksFilters) {
  int64_t a7 = Agent("a");
  Add("one");                       // 1
  Add("two", "chat");               // 2
  Add("three", "", a7);             // 3
  Add("four", "chat", a7);          // 4
  Add("\xD9\x83\xD8\xAA\xD8\xA7\xD8\xA8 50%_off");  // 5: "كتاب" with the Arabic kaf
  ASSERT_TRUE(st_->UpdateTask(ctx_, 1, {{"status", "running"}}));
  ASSERT_TRUE(st_->UpdateTask(ctx_, 2, {{"status", "done"}}));
  // Peek() gives the latest reading without moving the clock, so the other tasks were updated at
  // or before this value and only task 3, updated next, lies after it.
  double after = clock_.Peek();
  ASSERT_TRUE(st_->UpdateTask(ctx_, 3, {{"status", "waiting"}}));

  struct Case {
    const char* name;
    TaskFilter f;
    std::vector<int64_t> want;
  };
  auto F = [](auto&& set) {
    TaskFilter f;
    set(f);
    return f;
  };
  // Empty pieces of a status list are dropped, so ",," leaves no status filter, but pieces are not
  // trimmed, so " running" finds nothing. Agent "main" means tasks with no agent; an id works as a
  // number or as digits, a slug does not. Before compares ids and excludes the given one: Before =
  // 3 gives 2 and 1. With _ as a wildcard, "o_" would match the "on" in "one".
  std::vector<Case> cases = {
      {"all, newest first", {}, {5, 4, 3, 2, 1}},
      {"statuses with an empty piece", F([](TaskFilter& f) { f.Status = "running,,done"; }), {2, 1}},
      {"only commas", F([](TaskFilter& f) { f.Status = ",,"; }), {5, 4, 3, 2, 1}},
      {"a leading space matches nothing", F([](TaskFilter& f) { f.Status = " running"; }), {}},
      {"kind", F([](TaskFilter& f) { f.Kind = "chat"; }), {4, 2}},
      {"main agent", F([](TaskFilter& f) { f.Agent = "main"; }), {5, 2, 1}},
      {"agent id", F([&](TaskFilter& f) { f.Agent = a7; }), {4, 3}},
      {"agent id as digits", F([&](TaskFilter& f) { f.Agent = std::to_string(a7); }), {4, 3}},
      {"a slug matches nothing", F([](TaskFilter& f) { f.Agent = "a"; }), {}},
      {"before", F([](TaskFilter& f) { f.Before = 3; }), {2, 1}},
      {"updated strictly after", F([&](TaskFilter& f) { f.UpdatedAfter = after; }), {3}},
      {"limit", F([](TaskFilter& f) { f.Limit = 2; }), {5, 4}},
      {"no limit", F([](TaskFilter& f) { f.Limit = -1; }), {5, 4, 3, 2, 1}},
      {"search is case-blind", F([](TaskFilter& f) { f.Q = "TW"; }), {2}},
      {"search the prompt too", F([](TaskFilter& f) { f.Q = "p"; }), {5, 4, 3, 2, 1}},
      // Persian keheh finds the Arabic kaf.
      {"search folds Persian letters", F([](TaskFilter& f) { f.Q = "\xDA\xA9\xD8\xAA"; }), {5}},
      {"percent is literal", F([](TaskFilter& f) { f.Q = "50%"; }), {5}},
      {"underscore is literal", F([](TaskFilter& f) { f.Q = "o_"; }), {}},
      // Only marks fold to nothing, which every text contains.
      {"marks only match all", F([](TaskFilter& f) { f.Q = "\xD9\x8E\xE2\x80\x8C"; }),
       {5, 4, 3, 2, 1}},
      {"filters combine", F([&](TaskFilter& f) {
         f.Kind = "chat";
         f.Agent = "main";
         f.Status = "done";
       }),
       {2}},
  };
  for (const auto& tc : cases) EXPECT_EQ(Ids(tc.f), tc.want) << tc.name;
}

TEST_F(TasksTest, TasksLimitDefaultsTo200) {
  auto r = st_->Tx(ctx_, [&](Transaction& tx) -> Result<void> {
    for (int i = 0; i < 205; ++i) {
      TRY(tx.Exec(ctx_, "INSERT INTO tasks (title, prompt, created, updated) VALUES ('t', 'p', 1, 1)", {}));
    }
    return Ok();
  });
  ASSERT_TRUE(r);
  EXPECT_EQ(Ids({}).size(), 200u);
  // The first page holds ids 205 down to 6, so Before = 6 leaves ids 5 to 1 for the second. All
  // rows share one created time, so paging has to rest on the id.
  TaskFilter page;
  page.Before = Ids({}).back();
  EXPECT_EQ(Ids(page).size(), 5u);
}

TEST_F(TasksTest, UpdateTaskChangesNamedColumns) {
  auto t = Add("x");
  auto sub = st_->Bus.Subscribe();

  auto done = st_->UpdateTask(ctx_, t.ID, {{"status", "done"}, {"result", "ok"}});
  ASSERT_TRUE(done) << done.error().What();
  ASSERT_TRUE(done->has_value());
  EXPECT_EQ((*done)->Status, "done");
  EXPECT_EQ((*done)->Result, "ok");
  EXPECT_GT((*done)->Updated, t.Updated);

  // Only `updated`, whatever its value: it gets the current time.
  double before = clock_.Peek();
  auto touched = st_->UpdateTask(ctx_, t.ID, {{"updated", 5.0}});
  ASSERT_TRUE(touched && touched->has_value());
  EXPECT_EQ((*touched)->Updated, before + 1);

  // An empty optional stores NULL and an optional holding "" stores an empty string; the two must
  // stay apart when read back.
  auto null_session = st_->UpdateTask(ctx_, t.ID, {{"session_id", std::optional<std::string>()}});
  ASSERT_TRUE(null_session && null_session->has_value());
  EXPECT_FALSE((*null_session)->SessionID.has_value());
  auto empty_session = st_->UpdateTask(ctx_, t.ID, {{"session_id", std::optional<std::string>("")}});
  ASSERT_TRUE(empty_session && empty_session->has_value());
  EXPECT_EQ((*empty_session)->SessionID, "");
  auto batch = st_->UpdateTask(ctx_, t.ID, {{"batch", true}, {"model", std::string("m\0", 2)}});
  ASSERT_TRUE(batch && batch->has_value());
  EXPECT_EQ((*batch)->Batch, 1);
  EXPECT_EQ((*batch)->Model, "m\xEF\xBF\xBD");
  // Five successful updates since Subscribe() give five events, one per call however many columns
  // it changed. Draining also empties the queue, so the check at the end sees only what the
  // refused update published.
  EXPECT_EQ(DrainTypes(*sub), std::vector<std::string>(5, "task"));

  // An unknown key changes nothing at all.
  auto bad = st_->UpdateTask(ctx_, t.ID, {{"status", "failed"}, {"foo", 1}});
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kErrValue));
  EXPECT_EQ(bad.error().What(), "cannot update task field 'foo'");
  auto now = st_->Task(ctx_, t.ID);
  ASSERT_TRUE(now && now->has_value());
  EXPECT_EQ((*now)->Status, "done");
  EXPECT_TRUE(Drain(*sub).empty());
}

TEST_F(TasksTest, UpdateOfAMissingTaskAnnouncesNothing) {
  auto sub = st_->Bus.Subscribe();
  auto r = st_->UpdateTask(ctx_, 77, {{"status", "done"}});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_FALSE(r->has_value());
  EXPECT_TRUE(Drain(*sub).empty());
}

TEST_F(TasksTest, CountsFirstChatAndHasData) {
  auto has = st_->HasData(ctx_);
  ASSERT_TRUE(has);
  EXPECT_FALSE(*has);
  int64_t a = Agent("a");
  Add("sub chat", "chat", a);
  auto first = st_->FirstChatID(ctx_);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->has_value());  // only a sub-agent's chat so far
  Add("t1");                    // 2, created 1002
  // The next reading is Peek() + 1, and AddTask uses its first reading for the task's times, so
  // since equals the Created of t2, while t1 was stored earlier and falls outside.
  double since = clock_.Peek() + 1;
  Add("t2");                    // 3
  Add("main chat", "chat");     // 4
  Add("main chat 2", "chat");   // 5
  ASSERT_TRUE(st_->UpdateTask(ctx_, 3, {{"status", "done"}}));
  first = st_->FirstChatID(ctx_);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, 4);

  auto all = st_->TaskStatusCounts(ctx_);
  ASSERT_TRUE(all);
  // Chats are not counted: three of the five tasks are chats, which leaves t1 queued and t2 done.
  EXPECT_EQ(*all, (std::map<std::string, int64_t>{{"done", 1}, {"queued", 1}}));
  auto recent = st_->TaskStatusCounts(ctx_, since);
  ASSERT_TRUE(recent);
  EXPECT_EQ(*recent, (std::map<std::string, int64_t>{{"done", 1}}));

  has = st_->HasData(ctx_);
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);
}

// Nothing but the owner row is written here, so HasData must look at more than the tasks table.
TEST_F(TasksTest, HasDataSeesTheOwnerRowAlone) {
  ASSERT_TRUE(st_->Tx(ctx_, [&](Transaction& tx) -> Result<void> {
    TRY(tx.Exec(ctx_, "INSERT INTO owner VALUES (1, 'h', 1, 1)", {}));
    return Ok();
  }));
  auto has = st_->HasData(ctx_);
  ASSERT_TRUE(has);
  EXPECT_TRUE(*has);
}

// Do hands its transaction on through the context c: store calls given c join it, while calls
// given ctx_ run outside. The wrong context still compiles, but that call is then no part of the
// transaction.
TEST_F(TasksTest, OperationsInsideDoShareOneTransaction) {
  auto sub = st_->Bus.Subscribe();
  // Reads inside see the transaction's own writes; events wait for the
  // outermost commit and keep their order.
  auto r = st_->Do(ctx_, [&](const base::Context& c) -> Result<void> {
    auto t = TRY(st_->AddTask(c, Input("a")));
    auto seen = TRY(st_->Task(c, t.ID));
    EXPECT_TRUE(seen.has_value());
    auto outside = TRY(st_->Task(ctx_, t.ID));  // the read pool: last committed state
    EXPECT_FALSE(outside.has_value());
    TRY(st_->UpdateTask(c, t.ID, {{"status", "running"}}));
    EXPECT_TRUE(Drain(*sub).empty());
    return Ok();
  });
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(DrainTypes(*sub), (std::vector<std::string>{"task", "message", "task"}));

  // A failing outer function drops every write and every event.
  r = st_->Do(ctx_, [&](const base::Context& c) -> Result<void> {
    TRY(st_->AddTask(c, Input("b")));
    // The inner AddTask succeeded, yet the error returned here makes Do roll back its rows and
    // drop its events, so task 1 stays the only one.
    return Error("changed my mind");
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(Ids({}), std::vector<int64_t>{1});
  EXPECT_TRUE(Drain(*sub).empty());
}

}  // namespace
}  // namespace orim::store
