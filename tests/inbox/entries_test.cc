// Entries, keys and the listing.
#include <sqlite3.h>

#include <atomic>

#include "inbox/fixture.h"
#include "store/store.h"

namespace orim::inbox::testing {
namespace {

// Reads of single agent rows, counted on every connection opened after the
// hook is installed (the fixture opens its store after).
std::atomic<int> g_agent_reads{0};

// SQLite calls this as a statement starts, with the SQL text as the last argument. A statement
// counts only if it holds both "FROM agents" and "WHERE id", which leaves out reads of the whole
// table. The match is on exact text: a query written with other case or spacing would go
// uncounted.
int TraceAgentReads(unsigned, void*, void*, void* sql) {
  std::string_view text(static_cast<const char*>(sql));
  if (text.find("FROM agents") != std::string_view::npos && text.find("WHERE id") != std::string_view::npos)
    g_agent_reads.fetch_add(1);
  return 0;
}

// Runs for each new connection. It has to return SQLITE_OK, because an error from an automatic
// extension makes opening the connection fail.
int InstallTrace(sqlite3* db, char**, const sqlite3_api_routines*) {
  sqlite3_trace_v2(db, SQLITE_TRACE_STMT, TraceAgentReads, nullptr);
  return SQLITE_OK;
}

// Installs the hook before the base SetUp, since automatic extensions run only while a connection
// is being opened; a store opened earlier would not be traced.
class CountedTest : public InboxTest {
 protected:
  void SetUp() override {
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(InstallTrace));
    InboxTest::SetUp();
  }
  void TearDown() override {
    InboxTest::TearDown();
    // The registration is process-wide, so without this the connections of later tests would be
    // traced too. It must be given the same function pointer as the registration.
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(InstallTrace));
  }
};

TEST_F(CountedTest, AgentsReadOncePerIdPerCall) {
  auto a = Make("Ann");
  auto b = Make("Bob");
  svc_->Drain();
  for (int i = 0; i < 5; i++) {
    AddItem("alert", "a", a.ID);
    AddItem("review", "b", b.ID);
    AddQuestion("question", "q", a.ID);
  }
  // Setting up agents and entries may read agent rows as well, so the count restarts just before
  // List.
  g_agent_reads = 0;
  auto r = ib_->List(ctx_, {});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->Val("counts").Val("open").Int(), 15);
  // Five rounds of three entries give 15, owned by two agents. One lookup per entry would count 15
  // here; one per distinct id counts 2.
  EXPECT_EQ(g_agent_reads.load(), 2);
}

// Keeps the list's order, so comparing the result checks the sorting too. The value must be a
// list, as the pointer is used unchecked.
std::vector<std::string> Keys(const json::Value& list) {
  std::vector<std::string> out;
  for (const auto& e : *list.IfList()) out.emplace_back(e.Val("key").Str());
  return out;
}

// Gives the names in stored order, which lets tests pin the member order of the JSON. The value
// must be an object.
std::vector<std::string> MemberNames(const json::Value& obj) {
  std::vector<std::string> out;
  for (const auto& m : *obj.IfObj()) out.push_back(m.Key);
  return out;
}

TEST_F(InboxTest, ListOrdersMainFirstThenAgentRankAgeAndKeyBytes) {
  auto b = Make("Bea");
  auto a = Make("Ann");
  // Bea gets the smaller id although Ann comes first by name, so the expected order below can only
  // come from the id.
  ASSERT_LT(b.ID, a.ID);
  double t0 = now_.UnixSeconds();
  // Agent a's entries, made first, come after agent b's (smaller id).
  AddItem("agent_draft", "a draft", a.ID);
  SetClock(t0 + 1);
  AddQuestion("question", "a question", a.ID);
  AddItem("review", "b review", b.ID);
  SetClock(t0 + 2);
  AddItem("alert", "b alert", b.ID);
  // Main agent: items 5..14 made at one instant, so the key bytes decide.
  SetClock(t0 + 3);
  std::vector<int64_t> same;
  for (int i = 0; i < 10; i++) same.push_back(AddItem("followup", "f", std::nullopt).ID);
  SetClock(t0 + 4);
  AddQuestion("decision", "main decision");
  SetClock(t0 + 5);
  auto r = ib_->List(ctx_, {});
  ASSERT_TRUE(r) << r.error().What();
  std::vector<std::string> want;
  std::vector<std::string> main_keys;
  for (auto id : same) main_keys.push_back(fmt::format("item:{}", id));
  std::sort(main_keys.begin(), main_keys.end());  // byte order: item:10 before item:9
  want = main_keys;
  want.push_back("question:2");
  // Rank goes before age within an agent. Bea's alert item:3 precedes her review item:2, and Ann's
  // question:1 precedes her draft item:1, though in both pairs the first is a second younger.
  want.insert(want.end(), {"item:3", "item:2", "question:1", "item:1"});
  EXPECT_EQ(Keys(r->Val("items")), want);
  // Ten follow-ups and a decision for the main agent, plus two entries for each of the two agents.
  EXPECT_EQ(r->Val("counts").Val("open").Int(), 15);
  EXPECT_EQ(r->Val("counts").Val("snoozed").Int(), 0);
  EXPECT_EQ(MemberNames(*r), (std::vector<std::string>{"items", "snoozed", "counts"}));
}

TEST_F(InboxTest, ListFilters) {
  auto a = Make("Ann");
  AddItem("alert", "main alert");
  AddItem("alert", "ann alert", a.ID);
  AddQuestion("question", "ann q", a.ID);
  struct Case {
    agents::Ref filter;
    std::vector<std::string> keys;
  } cases[] = {
      {std::string("main"), {"item:1"}},
      {std::string(""), {"item:1", "item:2", "question:1"}},
      {a.ID, {"item:2", "question:1"}},
      {std::string("ann"), {"item:2", "question:1"}},
      {std::to_string(a.ID), {"item:2", "question:1"}},
  };
  // An agent can be given by numeric id, by slug or by its id as digits, all with the same result.
  // "main" leaves out the entries of the other agents.
  for (const auto& c : cases) {
    auto r = ib_->List(ctx_, c.filter);
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(Keys(r->Val("items")), c.keys);
  }
  // An unknown name is an error, not an empty list, and the error text is the name as it was
  // given.
  auto bad = ib_->List(ctx_, std::string("nobody"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), agents::testing::kErrNotFound)) << bad.error().What();
  EXPECT_EQ(bad.error().What(), "nobody");
}

TEST_F(InboxTest, SnoozedItemsByTimeAndPastSnoozesAmongOpen) {
  double t = now_.UnixSeconds();
  auto past = AddItem("review", "past");
  auto late = AddItem("alert", "late");
  auto soon1 = AddItem("alert", "soon1");
  auto soon2 = AddItem("alert", "soon2");
  ASSERT_TRUE(*st_->SnoozeInboxItem(ctx_, past.ID, t - 10));
  ASSERT_TRUE(*st_->SnoozeInboxItem(ctx_, late.ID, t + 500));
  // soon2 is snoozed before soon1 to the same time, so the order of snoozing cannot pass for the
  // tie-break checked below.
  ASSERT_TRUE(*st_->SnoozeInboxItem(ctx_, soon2.ID, t + 100));
  ASSERT_TRUE(*st_->SnoozeInboxItem(ctx_, soon1.ID, t + 100));
  // The time is passed in, so the snoozes are judged against exactly t.
  auto r = ib_->List(ctx_, {}, t);
  ASSERT_TRUE(r) << r.error().What();
  // A snooze that has run out is listed among the open items, but listing does not reopen it: the
  // status is still "snoozed" and "unsnooze" is still offered.
  EXPECT_EQ(Keys(r->Val("items")), (std::vector<std::string>{"item:1"}));
  const auto& e = r->Val("items").IfList()->at(0);
  EXPECT_EQ(e.Val("status").Str(), "snoozed");
  EXPECT_EQ(json::PyRepr(e.Val("actions")), "['accept', 'request_changes', 'dismiss', 'snooze', 'unsnooze']");
  // Sorted by wake time, then key: item:3 and item:4 wake at t + 100, item:2 at t + 500. The
  // expired item:1 is not counted as snoozed.
  EXPECT_EQ(Keys(r->Val("snoozed")), (std::vector<std::string>{"item:3", "item:4", "item:2"}));
  EXPECT_EQ(r->Val("counts").Val("snoozed").Int(), 3);
}

TEST_F(InboxTest, EntryMembersInOrder) {
  auto a = Make("Ann");
  auto q = AddQuestion("approval", "ok?", a.ID);
  auto item = AddItem("review", "look", a.ID, json::Obj{{"task_id", 3}});
  auto draft = Make("Dee", true);
  // Belongs to the main agent; the sub-agent it is about is named only in the ref, and that is
  // where the draft member comes from.
  auto with = AddItem("agent_draft", "New sub-agent: Dee", std::nullopt, json::Obj{{"agent_id", draft.ID}});
  auto without = AddItem("agent_draft", "orphan", std::nullopt, json::Obj{{"x", 1}});

  auto qe = ib_->Get(ctx_, "question", q.ID);
  ASSERT_TRUE(qe) << qe.error().What();
  // A question has task_id, options and payload where an item has ref. The agent members come last
  // for both.
  EXPECT_EQ(MemberNames(*qe),
            (std::vector<std::string>{"key", "source", "id", "kind", "title", "body", "files", "created", "updated",
                                      "status", "snooze_until", "outcome", "response", "task_id", "options",
                                      "payload", "rank", "actions", "agent_id", "agent_slug", "agent_name",
                                      "agent_status"}));
  EXPECT_EQ(qe->Val("agent_slug").Str(), "ann");
  EXPECT_EQ(qe->Val("rank").Int(), 1);

  std::vector<std::string> item_members{"key",     "source",       "id",      "kind",     "title",  "body",
                                        "files",   "created",      "updated", "status",   "snooze_until",
                                        "outcome", "response",     "ref",     "rank",     "actions"};
  std::vector<std::string> tail{"agent_id", "agent_slug", "agent_name", "agent_status"};
  auto ie = ib_->Get(ctx_, "item", item.ID);
  ASSERT_TRUE(ie) << ie.error().What();
  auto plain = item_members;
  plain.insert(plain.end(), tail.begin(), tail.end());
  EXPECT_EQ(MemberNames(*ie), plain);
  EXPECT_EQ(ie->Val("agent_status").Str(), "active");

  auto de = ib_->Get(ctx_, "item", with.ID);
  ASSERT_TRUE(de) << de.error().What();
  // An agent_draft entry has one more member, draft, between actions and the agent members.
  auto drafted = item_members;
  drafted.push_back("draft");
  drafted.insert(drafted.end(), tail.begin(), tail.end());
  EXPECT_EQ(MemberNames(*de), drafted);
  EXPECT_EQ(de->Val("draft").Val("slug").Str(), "dee");
  EXPECT_EQ(de->Val("draft").Val("status").Str(), "draft");
  // The agent members describe the owner, not the draft, so they are present but null for the main
  // agent.
  EXPECT_TRUE(de->Val("agent_id").IsNull());
  EXPECT_EQ(de->Val("rank").Int(), 3);

  auto oe = ib_->Get(ctx_, "item", without.ID);
  ASSERT_TRUE(oe);
  // With no agent_id in the ref, draft is still present and holds null, so the shape of the entry
  // does not depend on the ref.
  EXPECT_TRUE(oe->Has("draft"));
  EXPECT_TRUE(oe->Val("draft").IsNull());

}

TEST_F(InboxTest, UnknownKindsAndMissingEntries) {
  auto q = AddQuestion("poll", "which?");
  auto e = ib_->Get(ctx_, "question", q.ID);
  ASSERT_TRUE(e);
  // A kind with no handling of its own still gets a usable entry: the same rank as an approval,
  // and "answer" as its only action.
  EXPECT_EQ(e->Val("rank").Int(), 1);
  EXPECT_EQ(json::PyRepr(e->Val("actions")), "['answer']");
  // "task" is not a source of entries, yet it fails the same way as a missing id. The error text
  // is the key rebuilt from both parts, such as item:77.
  for (auto [src, id] : {std::pair{"item", 77}, std::pair{"question", 78}, std::pair{"task", 1}}) {
    auto r = ib_->Get(ctx_, src, id);
    ASSERT_FALSE(r);
    ASSERT_NE(AsNotFound(r.error()), nullptr);
    EXPECT_EQ(r.error().What(), fmt::format("{}:{}", src, id));
  }
}

TEST(ParseKeyTest, Keys) {
  struct Case {
    std::string key;
    bool ok;
    std::string source;
    int64_t id;
  } cases[] = {
      {"question:0012", true, "question", 12},
      {"item:12", true, "item", 12},
      {"item:9223372036854775807", true, "item", INT64_MAX},
      {"item:", false, "", 0},
      {"item:-1", false, "", 0},
      {"item:1a", false, "", 0},
      {"item:+1", false, "", 0},
      {"task:3", false, "", 0},
      {"item", false, "", 0},
      {"item:9223372036854775808", false, "", 0},
      {"item:12345678901234567890", false, "", 0},
      {"", false, "", 0},
  };
  // Leading zeros are dropped, so question:0012 gives id 12. The largest id is INT64_MAX, and one
  // more is refused instead of wrapping round. Signs, trailing letters and unknown sources are
  // refused too.
  for (const auto& c : cases) {
    auto r = ParseKey(c.key);
    EXPECT_EQ(r.has_value(), c.ok) << c.key;
    if (r) {
      EXPECT_EQ(r->Source, c.source);
      EXPECT_EQ(r->ID, c.id);
    } else {
      ASSERT_NE(AsNotFound(r.error()), nullptr) << c.key;
      // The error keeps the key exactly as it was given, not a normalized form.
      EXPECT_EQ(AsNotFound(r.error())->Key, c.key);
      EXPECT_EQ(r.error().What(), c.key);
    }
  }
}

TEST(ConflictTest, Text) {
  struct Case {
    // A JSON value and not a string, because an entry's outcome can be null.
    json::Value outcome;
    std::string text;
  } cases[] = {
      {"rejected", "item:5 is already dismissed (rejected)"},
      {json::Value(), "item:5 is already dismissed"},
      {"", "item:5 is already dismissed"},
  };
  for (const auto& c : cases) {
    // The outcome appears in brackets only when there is one: "rejected" adds " (rejected)", null
    // adds nothing.
    Error e = Conflict(json::Obj{{"key", "item:5"}, {"status", "dismissed"}, {"outcome", c.outcome}});
    EXPECT_EQ(e.What(), c.text);
    ASSERT_NE(AsConflict(e), nullptr);
    // The error carries the entry along with the text, so a caller can read its current state from
    // it.
    EXPECT_EQ(AsConflict(e)->Entry.Val("key").Str(), "item:5");
  }
}

}  // namespace
}  // namespace orim::inbox::testing
