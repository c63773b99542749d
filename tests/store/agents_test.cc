/*
 * Tests the agent part of the store: adding, finding, listing, changing and deleting agents, their
 * handles, and the counts of inbox items and questions kept for them. The tests act through st_ on
 * the fixture's store and check the returned record, the error text, the rows in the database and
 * the events sent. Reading the events also takes them away, so a bare Events() call before a step
 * clears what the setup caused and later checks see new ones. A lookup that finds nothing is a
 * success holding an empty optional, which is why many checks test the result first and its
 * content after.
 */
#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "store/store.h"
#include "table_fixture.h"

namespace orim::store {
namespace {

using json::Obj;
using json::Value;

// Adds short helpers to the table fixture, so that a test states just the slug, handle or status
// it is about.
class AgentsTest : public testing::TableTest {
 protected:
  // Uses the slug as the name too. An empty handle asks for the automatic one. A failed add is
  // reported and gives a blank Agent, so the test goes on to its later checks.
  Agent Add(const std::string& slug, const std::string& handle = "",
            const std::string& status = "") {
    auto a = st_->AddAgent(ctx_, NewAgent{.Slug = slug, .Name = slug, .Status = status,
                                          .Handle = handle});
    EXPECT_TRUE(a) << slug << ": " << a.error().What();
    return a ? *a : Agent{};
  }
  // Returns the error for the caller to inspect. If the add succeeds against expectation, that is
  // reported and an empty Error comes back.
  Error AddFails(const std::string& slug, const std::string& handle) {
    auto a = st_->AddAgent(ctx_, NewAgent{.Slug = slug, .Name = slug, .Handle = handle});
    EXPECT_FALSE(a) << slug << " was added";
    return a ? Error() : a.error();
  }
  static std::vector<std::string> Slugs(const std::vector<Agent>& agents) {
    std::vector<std::string> out;
    for (const auto& a : agents) out.push_back(a.Slug);
    return out;
  }
};

TEST_F(AgentsTest, AgentByIDOrSlug) {
  Agent w = Add("writer");
  struct Row {
    std::string ref;
    bool found;
  };
  // A reference in digits is read as an id, other text as a slug in exact letter case. The
  // 20-digit number does not fit a 64-bit id and counts as not found, not as an error.
  for (const Row& r : std::vector<Row>{{std::to_string(w.ID), true},
                                       {"writer", true},
                                       {"Writer", false},
                                       {"", false},
                                       {"99999999999999999999", false},
                                       {std::to_string(w.ID + 1), false}}) {
    // The string_view selects the lookup by id or slug; the call with w.ID below uses the one that
    // takes a number.
    auto got = st_->Agent(ctx_, std::string_view(r.ref));
    ASSERT_TRUE(got) << r.ref << ": " << got.error().What();
    EXPECT_EQ(got->has_value(), r.found) << "'" << r.ref << "'";
    if (*got) {
      EXPECT_EQ((*got)->ID, w.ID);
    }
  }
  auto by_id = st_->Agent(ctx_, w.ID);
  ASSERT_TRUE(by_id && *by_id);
  EXPECT_EQ((*by_id)->Slug, "writer");
}

TEST_F(AgentsTest, AgentRecordAndEvent) {
  // Set before the add, so that created and updated both carry 123.5 and the whole record can be
  // compared as text.
  SetClock(123.5);
  Events();
  Agent a = Add("my-writer");
  EXPECT_EQ(testing::Compact(a.ToJSON()),
            R"({"id":)" + std::to_string(a.ID) +
                R"(,"slug":"my-writer","handle":"my_writer","name":"my-writer","goal":"",)"
                R"("responsibilities":"","ask_first":"","status":"active","chat_task_id":null,)"
                R"("status_note":"","last_seen":null,"created":123.5,"updated":123.5,"avatar":""})");
  auto events = EventsOf("agent");
  ASSERT_EQ(events.size(), 1u);
  // The event carries the same record that AddAgent returned.
  EXPECT_EQ(testing::Compact(events[0]),
            R"({"type":"agent","agent":)" + testing::Compact(a.ToJSON()) + "}");
}

TEST_F(AgentsTest, AgentsListsByStatus) {
  // Added out of alphabetical order on purpose of the check: the lists below come back in the
  // order d, a, p, x in which the agents were added.
  Add("d", "", "draft");
  Add("a", "", "active");
  Add("p", "", "paused");
  Add("x", "", "archived");
  struct Row {
    std::vector<std::string> statuses;
    bool archived;
    std::vector<std::string> want;
  };
  // Blank statuses are dropped, and a list left empty means no filter. Archived agents then stay
  // out unless the flag asks for them, while naming "archived" lists them even with the flag off.
  for (const Row& r : std::vector<Row>{{{}, false, {"d", "a", "p"}},
                                       {{}, true, {"d", "a", "p", "x"}},
                                       {{"", "paused"}, false, {"p"}},
                                       {{"archived"}, false, {"x"}},
                                       {{""}, false, {"d", "a", "p"}}}) {
    auto got = st_->Agents(ctx_, r.statuses, r.archived);
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(Slugs(*got), r.want);
  }
  // An unknown status is refused with the same words when listing and when adding.
  auto bad = st_->Agents(ctx_, {"gone"}, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "status must be one of draft, active, paused, archived, not 'gone'");
  auto bad_add = st_->AddAgent(ctx_, NewAgent{.Slug = "s", .Name = "s", .Status = "busy"});
  ASSERT_FALSE(bad_add);
  EXPECT_EQ(bad_add.error().What(),
            "status must be one of draft, active, paused, archived, not 'busy'");
}

TEST_F(AgentsTest, GivenHandles) {
  // Spaces around a given handle and the leading @ are removed, and its letters are lowered.
  EXPECT_EQ(Add("writer", " @Writer ").Handle, "writer");
  struct Row {
    std::string handle;
    std::string message;
  };
  // The rules apply to the handle after that clean-up, so "@Manager" is refused as 'manager'.
  // Three blanks count as a given handle of bad form, unlike an empty string, which asks for an
  // automatic one.
  for (const Row& r : std::vector<Row>{
           {"me", "handle: 'me' is reserved"},
           {"@Manager", "handle: 'manager' is reserved"},
           {"ab", "handle: 3-32 lowercase letters, digits or _, starting with a letter"},
           {"   ", "handle: 3-32 lowercase letters, digits or _, starting with a letter"},
           {"9lives", "handle: 3-32 lowercase letters, digits or _, starting with a letter"},
       }) {
    // The same slug serves all rows because a refused add leaves no agent behind.
    Error e = AddFails("scribe", r.handle);
    EXPECT_TRUE(Is(e, kErrValue)) << r.handle;
    EXPECT_EQ(e.What(), r.message);
  }
}

// An automatic handle is the slug with "-" turned into "_". "9lives" starts with a digit and
// cannot be a handle, so agent_ and the new id are used.
TEST_F(AgentsTest, AutomaticHandles) {
  Agent a = Add("my-writer");
  EXPECT_EQ(a.Handle, "my_writer");
  Agent lives = Add("9lives");
  EXPECT_EQ(lives.Handle, "agent_" + std::to_string(lives.ID));

}

TEST_F(AgentsTest, AutomaticHandleSuffix) {
  // Another agent holds the slug form (in other letters) and the next id's
  // agent_ form: the suffix _2 follows.
  Add("other", "My_Writer");
  // This agent gets id 2, so the handle it takes is the one the next agent, id 3, would fall back
  // to.
  Add("third", "agent_3");
  Agent b = Add("my-writer");
  // The outcome rests on ids counting up from 1 in a fresh database; with another id the agent_3
  // form would not be in the way.
  ASSERT_EQ(b.ID, 3);
  EXPECT_EQ(b.Handle, "agent_3_2");
}

TEST_F(AgentsTest, HandleAndSlugConflictsAreToldApart) {
  Add("writer", "writer");
  Events();
  // Handles are compared in lower case, so WRITER meets the existing writer, and the message shows
  // the lowered form.
  Error handle = AddFails("scribe", "WRITER");
  EXPECT_TRUE(Is(handle, kErrConflict));
  EXPECT_EQ(handle.What(), "handle 'writer' is taken");
  Error slug = AddFails("writer", "scribe");
  EXPECT_TRUE(Is(slug, kErrConflict));
  EXPECT_EQ(slug.What(), "slug 'writer' is taken");
  // With no handle given, the automatic one would be "writer", which is taken as well; the error
  // must still name the slug, as that is what the caller chose.
  Error slug_auto = AddFails("writer", "");
  EXPECT_EQ(slug_auto.What(), "slug 'writer' is taken");
  // Refused adds send no event and leave the first agent as the one row.
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(testing::QueryInt(*testing::ReaderPool(*st_), "SELECT count(*) FROM agents"), 1);
}

TEST_F(AgentsTest, ConcurrentAddsOfOneHandleHaveOneWinner) {
  constexpr int kThreads = 6;
  std::atomic<int> wins{0}, conflicts{0}, others{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The slugs differ from thread to thread, so the shared handle is the one thing the adds can
      // clash on.
      auto a = st_->AddAgent(base::Context(), NewAgent{.Slug = "s" + std::to_string(t),
                                                       .Name = "n",
                                                       .Handle = "shared"});
      if (a) {
        wins++;
      } else if (Is(a.error(), kErrConflict)) {
        conflicts++;
      } else {
        // Any failure other than a conflict lands here and fails the test, as the losers must be
        // told that the handle is taken.
        others++;
      }
    });
  }
  // The totals are final once all threads have been joined.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(conflicts.load(), kThreads - 1);
  EXPECT_EQ(others.load(), 0);
}

TEST_F(AgentsTest, UpdateAgent) {
  Agent a = Add("writer");
  Add("editor");
  SetClock(500);
  Events();
  // The handle is cleaned up as in an add. The given "updated" of 1.0 does not win: the store puts
  // in its own clock, 500.
  auto got = st_->UpdateAgent(ctx_, a.ID,
                              {{"name", "Writer"},
                               {"status", "paused"},
                               {"handle", " @Scribe"},
                               {"last_seen", 42.5},
                               {"updated", 1.0}});
  ASSERT_TRUE(got && *got) << (got ? "" : got.error().What());
  EXPECT_EQ((*got)->Name, "Writer");
  EXPECT_EQ((*got)->Status, "paused");
  EXPECT_EQ((*got)->Handle, "scribe");
  EXPECT_EQ((*got)->LastSeen, 42.5);
  EXPECT_EQ((*got)->Updated, 500);
  EXPECT_EQ(EventsOf("agent").size(), 1u);

  struct Row {
    Changes changes;
    std::string message;
  };
  // An empty Arg is refused for status and handle in the same way as an empty text. "Editor"
  // clashes with the automatic handle of the second agent once its letters are lowered.
  for (const Row& r : std::vector<Row>{
           {{{"slug", "x"}}, "cannot update agent field 'slug'"},
           {{{"status", "gone"}}, "status must be one of draft, active, paused, archived, not 'gone'"},
           {{{"status", Arg()}}, "status must be one of draft, active, paused, archived, not ''"},
           {{{"handle", Arg()}}, "handle: 3-32 lowercase letters, digits or _, starting with a letter"},
           {{{"handle", "admin"}}, "handle: 'admin' is reserved"},
           {{{"handle", "Editor"}}, "handle 'editor' is taken"},
       }) {
    auto bad = st_->UpdateAgent(ctx_, a.ID, r.changes);
    ASSERT_FALSE(bad) << r.message;
    EXPECT_EQ(bad.error().What(), r.message);
  }
  // None of the refused changes may have sent an event.
  EXPECT_TRUE(Events().empty());

  // A missing agent changed nothing, so nothing is announced.
  auto missing = st_->UpdateAgent(ctx_, a.ID + 100, {{"name", "x"}});
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_TRUE(EventsOf("agent").empty());
}

TEST_F(AgentsTest, SetAgentSlug) {
  Agent a = Add("draft-1");
  Add("taken");
  // From here on neither the renaming nor the refused clash may send an event.
  Events();
  ASSERT_TRUE(st_->SetAgentSlug(ctx_, a.ID, "agent-" + std::to_string(a.ID)));
  EXPECT_EQ((*st_->Agent(ctx_, a.ID))->Slug, "agent-" + std::to_string(a.ID));
  auto clash = st_->SetAgentSlug(ctx_, a.ID, "taken");
  ASSERT_FALSE(clash);
  EXPECT_TRUE(Is(clash.error(), kErrConflict));
  EXPECT_EQ(clash.error().What(), "slug 'taken' is taken");
  EXPECT_TRUE(Events().empty());
}

TEST_F(AgentsTest, DeleteAgent) {
  Agent a = Add("writer");
  Agent busy = Add("busy");
  // Two inbox items for the agent that can be deleted and one for the agent that cannot.
  for (auto id : {a.ID, a.ID, busy.ID}) {
    ASSERT_TRUE(st_->AddInboxItem(ctx_, NewInboxItem{.Kind = "review", .Title = "t",
                                                     .AgentID = id}));
  }
  // The task row refers to the busy agent, and that reference is what blocks its deletion below.
  AddTaskRow(busy.ID);
  Events();

  auto missing = st_->DeleteAgent(ctx_, busy.ID + 100);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  EXPECT_TRUE(Events().empty());

  auto gone = st_->DeleteAgent(ctx_, a.ID);
  // The deleted agent's last record is handed back, since it can no longer be looked up.
  ASSERT_TRUE(gone && *gone);
  EXPECT_EQ((*gone)->Slug, "writer");
  // Its inbox items are deleted with it.
  EXPECT_EQ(testing::QueryInt(*testing::ReaderPool(*st_), "SELECT count(*) FROM inbox_items WHERE agent_id = " +
                                                  std::to_string(a.ID)),
            0);
  auto events = EventsOf("agent");
  ASSERT_EQ(events.size(), 1u);
  // The removal event has null in place of the record and names the agent by id and slug.
  EXPECT_EQ(testing::Compact(events[0]), R"({"type":"agent","agent":null,"id":)" +
                                             std::to_string(a.ID) +
                                             R"(,"slug":"writer","removed":true})");

  // A task still names the agent: refused, and its inbox item stays.
  auto refused = st_->DeleteAgent(ctx_, busy.ID);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().What().find("FOREIGN KEY"), std::string::npos)
      << refused.error().What();
  EXPECT_TRUE(*st_->Agent(ctx_, busy.ID));
  // The inbox item is still there, so a refused deletion takes nothing away, not even rows that a
  // successful one removes.
  EXPECT_EQ(testing::QueryInt(*testing::ReaderPool(*st_), "SELECT count(*) FROM inbox_items WHERE agent_id = " +
                                                  std::to_string(busy.ID)),
            1);
  EXPECT_TRUE(Events().empty());
}

TEST_F(AgentsTest, AgentCounts) {
  Agent w = Add("writer");
  Agent idle = Add("idle");
  Agent snoozer = Add("snoozer");
  // Adds an open review item and returns its id, so that it can be snoozed or closed in the same
  // statement. No agent means the item belongs to the main one.
  auto item = [&](std::optional<int64_t> agent) {
    auto it = st_->AddInboxItem(ctx_, NewInboxItem{.Kind = "review", .Title = "t", .AgentID = agent});
    EXPECT_TRUE(it);
    return it ? it->ID : 0;
  };
  item(std::nullopt);
  item(w.ID);
  item(w.ID);
  // Of the writer's four items two stay open, one is snoozed far ahead and one is closed; the
  // closed one appears in no count.
  ASSERT_TRUE(st_->SnoozeInboxItem(ctx_, item(w.ID), 1e12));
  ASSERT_TRUE(st_->CloseInboxItem(ctx_, item(w.ID), "handled", std::nullopt, std::nullopt));
  ASSERT_TRUE(st_->SnoozeInboxItem(ctx_, item(snoozer.ID), 1));  // long due: still counted
  // A task without an agent belongs to main, so its two questions are counted under key 0.
  int64_t main_task = AddTaskRow();
  int64_t writer_task = AddTaskRow(w.ID);
  for (int64_t task : {main_task, main_task, writer_task}) {
    ASSERT_TRUE(st_->AddQuestion(ctx_, task, "question", "q", Value(), Value()));
  }
  auto answered = st_->AddQuestion(ctx_, writer_task, "question", "q", Value(), Value());
  // An answered question no longer counts, which leaves the writer with one open question.
  ASSERT_TRUE(st_->CloseOpenQuestion(ctx_, answered->ID, std::string("a"), ""));

  auto all = st_->AgentCounts(ctx_, AgentRef());
  ASSERT_TRUE(all) << all.error().What();
  // The entries are main under key 0, the writer and the snoozer. A caller has to read a missing
  // id as all zeros.
  ASSERT_EQ(all->size(), 3u) << "no entry for an agent without counted rows";
  EXPECT_FALSE(all->contains(idle.ID));
  auto counts = [&](int64_t id) {
    const store::AgentCounts& c = all->at(id);
    return std::vector<int64_t>{c.OpenInbox, c.SnoozedInbox, c.OpenQuestions};
  };
  // Main has one open item and two questions. The snoozer's item stays in the snoozed column
  // although its time, 1, is long past.
  EXPECT_EQ(counts(0), (std::vector<int64_t>{1, 0, 2}));
  EXPECT_EQ(counts(w.ID), (std::vector<int64_t>{2, 1, 1}));
  EXPECT_EQ(counts(snoozer.ID), (std::vector<int64_t>{0, 1, 0}));

  // A reference narrows the result to one agent; "main" selects the entry under key 0.
  auto one = st_->AgentCounts(ctx_, AgentRef(std::to_string(snoozer.ID)));
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ(testing::Compact(one->at(snoozer.ID).ToJSON()),
            R"({"open_inbox":0,"snoozed_inbox":1,"open_questions":0})");
  auto mains = st_->AgentCounts(ctx_, AgentRef("main"));
  ASSERT_TRUE(mains);
  ASSERT_EQ(mains->size(), 1u);
  EXPECT_TRUE(mains->contains(0));
}

TEST_F(AgentsTest, HeldAgentsAndHandles) {
  Add("a", "", "active");
  Agent p = Add("p", "", "paused");
  Agent x = Add("x", "", "archived");
  Add("d", "", "draft");
  auto held = st_->HeldAgentIDs(ctx_);
  ASSERT_TRUE(held);
  // Paused and archived agents are held; active and draft ones are not.
  EXPECT_EQ(*held, (std::set<int64_t>{p.ID, x.ID}));

  Agent w = Add("writer", "Writer");
  // The lookup cleans its input as an add does, so blanks, @ and capitals do not matter.
  auto found = st_->AgentByHandle(ctx_, " @WRITER ");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->ID, w.ID);
  // A bare @ leaves an empty handle, which matches no agent and is not an error.
  EXPECT_FALSE(*st_->AgentByHandle(ctx_, "@"));
  EXPECT_FALSE(*st_->AgentByHandle(ctx_, "nobody"));

  Add("boss", "manager_2");
  // A reserved name is not refused here but gets a suffix: "manager" is reserved and manager_2 was
  // just taken, so manager_3 is the first free one.
  auto free = st_->FreeHandle(ctx_, "@Manager", 0);
  ASSERT_TRUE(free) << free.error().What();
  EXPECT_EQ(*free, "manager_3");
  EXPECT_EQ(*st_->FreeHandle(ctx_, "writer", 0), "writer_2");
  // The last argument names the agent whose own handle does not count as taken; with 0, as above,
  // "writer" moves on to writer_2.
  EXPECT_EQ(*st_->FreeHandle(ctx_, "writer", w.ID), "writer") << "an agent keeps its own";
  // A handle of bad form is an error, as no suffix is tried for it.
  auto bad = st_->FreeHandle(ctx_, "ab", 0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kErrValue));
  EXPECT_EQ(bad.error().What(), "handle: 3-32 lowercase letters, digits or _, starting with a letter");
}

TEST_F(AgentsTest, FillHandlesGivesRowsWithoutHandleTheirAutomaticOne) {
  // Rows go in by plain SQL because AddAgent would give them handles at once. Both slugs lead to
  // the same form, my_writer.
  ASSERT_TRUE(st_->Tx(ctx_, [&](Transaction& tx) -> Result<void> {
    for (const char* slug : {"my-writer", "my_writer"}) {
      Args a{std::string(slug), std::string(slug)};
      TRY(tx.Exec(ctx_,
                  "INSERT INTO agents (slug, name, created, updated) VALUES (?, ?, 1, 1)", a));
    }
    return Ok();
  }));
  Events();
  ASSERT_TRUE(st_->FillHandles(ctx_));
  auto agents = st_->Agents(ctx_, {}, true);
  ASSERT_TRUE(agents);
  ASSERT_EQ(agents->size(), 2u);
  // The first row takes my_writer; the second finds it taken and falls back to agent_ and its id.
  EXPECT_EQ((*agents)[0].Handle, "my_writer");
  EXPECT_EQ((*agents)[1].Handle, "agent_" + std::to_string((*agents)[1].ID));
  // Filling in handles is not announced as a change.
  EXPECT_TRUE(Events().empty());
}

}  // namespace
}  // namespace orim::store
