// The saved bridge state: its text, its reader held against its writer, and
// the manager's cache over a store.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <mutex>

#include "bridges/base.h"
#include "bridges/state.h"
#include "fixture.h"

namespace orim::bridges {
namespace {

using testing::LogLines;

// Comparing the encoded text and not the values makes the order of the members part of each check.
std::string Text(const json::Obj& o) { return json::Marshal(o).value(); }

TEST(StateText, MembersInOrderAndTablesSorted) {
  Loaded t;
  // The keys are sorted as text when written, so "10" comes before "9".
  t.topics = {{10, 1}, {9, 2}, {-3, 4}};
  // Question 8 has no entries and is left out of the text, which is why only one question is read
  // back.
  t.questions = {{7, {1, 2, 3}}, {8, {}}};
  t.mediaHint = true;
  t.handled = {5, 6};
  t.agentTopics = {{2, 20}};
  // The first four values are written as a list, with null for the missing agent. The fifth is not
  // written.
  t.inbox[4] = IMsg{1, 2, std::nullopt, "review", 4};
  t.inbox[5] = IMsg{};  // not posted yet
  t.agentMsgs.Put(100, 3);
  // Groups keep the order of this list, which is neither numeric nor alphabetical. The rows alone
  // could not give it back.
  t.groups.order = {-5, -300, -7};
  // A zero in the third or fourth value means unknown and is not written: group -7 has neither
  // "added_by" nor "last_used".
  t.groups.rows[-5] = GroupRow{"Five", "group", 9, 0};
  t.groups.rows[-300] = GroupRow{"Three", "supergroup", 0, 1700000000.5};
  t.groups.rows[-7] = GroupRow{"Seven", "group", 0, 0};
  EXPECT_EQ(Text(tgState(t)),
            R"({"topics":{"-3":4,"10":1,"9":2},"questions":{"7":[1,2,3]},"media_hint":true,"handled":[5,6],)"
            R"("agent_topics":{"2":20},"inbox":{"4":[1,2,null,"review"]},"agent_msgs":[[100,3]],)"
            R"("groups":{"-5":{"title":"Five","type":"group","added_by":9},)"
            R"("-300":{"title":"Three","type":"supergroup","last_used":1700000000.5},)"
            R"("-7":{"title":"Seven","type":"group"}}})");
  // Empty tables come out as empty forms.
  EXPECT_EQ(Text(tgState(Loaded{})),
            R"({"topics":{},"questions":{},"media_hint":false,"handled":[],"agent_topics":{},"inbox":{},)"
            R"("agent_msgs":[],"groups":{}})");
  // Read back: the same tables, the groups in their order.
  LogLines log;
  // The reader gets exactly what the writer produced, so the two can't drift apart unnoticed. An
  // empty log shows that nothing in it was taken for damage.
  Loaded back = loadState(log.Func(), "telegram", Text(tgState(t)));
  EXPECT_EQ(back.topics, t.topics);
  EXPECT_EQ(back.questions.size(), 1u);
  EXPECT_EQ(back.groups.order, (std::vector<int64_t>{-5, -300, -7}));
  EXPECT_EQ(back.groups.rows[-300], t.groups.rows[-300]);
  EXPECT_EQ(back.inbox[4].Kind, "review");
  EXPECT_TRUE(log.lines.empty());
}

// The state is read as two groups that fail apart from each other. Topics, questions and chat
// groups are one; agent topics, the inbox and agent messages are the other. A bad key in one
// clears that group and logs one line, and the other is still read.
TEST(StateText, DamageLosesOnlyItsGroup) {
  struct Case {
    const char* name;
    const char* text;
    bool first_empty, second_empty;
    bool hint_read;  // the damage came after the media hint and the handled list
    const char* line;
  } cases[] = {
      {"topic key not a number",
       R"({"topics":{"abc":1},"questions":{"1":[1,2,3]},"media_hint":1,"handled":[9],"groups":{"-1":{"title":"g"}},)"
       R"("agent_topics":{"4":40},"inbox":{"2":[1,2]},"agent_msgs":[[1,2]]})",
       true, false, false, "bad telegram state, starting fresh"},
      {"one-item inbox entry",
       R"({"topics":{"1":11},"media_hint":1,"handled":[9],"agent_topics":{"4":40},"inbox":{"2":[5]},"agent_msgs":[[1,2]]})",
       false, true, true, "bad sub-agent state in telegram bridge state, dropped"},
      {"group key not a number", R"({"topics":{"1":11},"media_hint":1,"handled":[9],"groups":{"x":{}}})", true,
       false, true, "bad telegram state, starting fresh"},
      {"nulls are skipped", R"({"topics":null,"media_hint":1,"handled":[9],"inbox":null})", false, false, true, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogLines log;
    Loaded l = loadState(log.Func(), "telegram", c.text);
    if (c.first_empty) {
      EXPECT_TRUE(l.topics.empty());
      EXPECT_TRUE(l.questions.empty());
      EXPECT_TRUE(l.groups.order.empty());
    }
    // The media hint and the handled list are not reset: they stay as far
    // as they were read.
    EXPECT_EQ(l.mediaHint, c.hint_read);
    EXPECT_EQ(l.handled, c.hint_read ? std::vector<int64_t>{9} : std::vector<int64_t>{});
    if (c.second_empty) {
      EXPECT_TRUE(l.agentTopics.empty());
      EXPECT_TRUE(l.inbox.empty());
      EXPECT_TRUE(l.agentMsgs.order.empty());
    } else if (std::string(c.text).find("agent_topics") != std::string::npos) {
      EXPECT_EQ(l.agentTopics.at(4), 40);
    }
    // The reverse case: damage in the second group leaves topic 1 with its value 11.
    if (!c.first_empty && std::string(c.text).find("\"1\":11") != std::string::npos) {
      EXPECT_EQ(l.topics.at(1), 11);
    }
    if (c.line != nullptr) {
      EXPECT_EQ(log.lines, std::vector<std::string>{c.line});
    } else {
      // A null table counts as missing, not as damage, so nothing is logged.
      EXPECT_TRUE(log.lines.empty());
    }
  }
}

TEST(StateText, InboxEntriesAgentMessagesAndGroups) {
  LogLines log;
  // An entry may have two items or more: the agent and the kind are optional and further items are
  // ignored. An empty list stands for an entry not posted yet.
  Loaded l = loadState(log.Func(), "bale", R"({"inbox":{"3":[7,42],"4":[1,2,9,"alert","extra"],"5":[]}})");
  EXPECT_EQ(l.inbox[3].Chat, 7);
  EXPECT_EQ(l.inbox[3].MID, 42);
  EXPECT_FALSE(l.inbox[3].Agent);
  EXPECT_EQ(l.inbox[4].Agent, 9);
  EXPECT_EQ(l.inbox[4].Kind, "alert");
  EXPECT_FALSE(l.inbox[5].Posted());
  // A short entry is written back in the full four-item form, so old and new entries become alike
  // at the next save.
  EXPECT_EQ(json::Marshal(l.inbox[3].ToJSON()).value(), "[7,42,null,\"\"]");
  // A one-item list is damage.
  EXPECT_TRUE(Is(IMsg::FromJSON(json::ParseJSON("[5]").value()).error(), kErrBadState));

  // 600 pairs: the last 500 distinct ids, each with its last sub-agent.
  std::string pairs = "[";
  // The ids run from 0 to 549 and then from 0 to 49 again, so fifty of them come twice. The last
  // pair is [49,599].
  for (int i = 0; i < 600; ++i) pairs += fmt::format("{}[{},{}]", i ? "," : "", i % 550, i);
  pairs += "]";
  Loaded m = loadState(log.Func(), "telegram", "{\"agent_msgs\":" + pairs + "}");
  ASSERT_EQ(m.agentMsgs.order.size(), 500u);
  // A repeated id moves to the end and takes the later value. That gives 50 to 549 followed by 0
  // to 49, 550 ids in all; dropping the oldest fifty leaves 100 at the front and 49 at the back.
  EXPECT_EQ(m.agentMsgs.order.back(), 49);
  EXPECT_EQ(m.agentMsgs.m.at(49), 599);
  EXPECT_EQ(m.agentMsgs.order.front(), 100);
  EXPECT_EQ(m.agentMsgs.m.count(99), 0u);

  // A group key given twice keeps its first place and its last row.
  Loaded g = loadState(log.Func(), "telegram",
                       R"({"groups":{"-5":{"title":"a"},"-300":{"title":"b"},"-5":{"title":"c"}}})");
  EXPECT_EQ(g.groups.order, (std::vector<int64_t>{-5, -300}));
  EXPECT_EQ(g.groups.rows[-5].Title, "c");
  EXPECT_TRUE(log.lines.empty());
}

TEST(StateText, EmptyStatesAndKeys) {
  // Blank text and JSON values that hold nothing all become an empty object, so later code has a
  // single empty form to deal with.
  for (const char* t : {"null", "{}", "[]", "\"\"", "false", "0", "   ", ""}) EXPECT_EQ(emptyState(t), "{}") << t;
  EXPECT_EQ(emptyState(" {\"a\":1} "), "{\"a\":1}");
  // The keys come in the order of the text, which a sorted map would lose, and those of nested
  // objects are not included.
  EXPECT_EQ(orderedKeys(R"({"b":1,"a":{"x":2},"c":[]})").value(), (std::vector<std::string>{"b", "a", "c"}));
  // null is an object without keys, but a list is an error.
  EXPECT_TRUE(orderedKeys("null").value().empty());
  EXPECT_FALSE(orderedKeys("[1]"));
  std::map<std::string, int64_t> in{{"10", 1}, {"-2", 2}};
  auto ik = intKeys(in);
  ASSERT_TRUE(ik);
  EXPECT_EQ(sortedIDs(*ik), (std::vector<int64_t>{-2, 10}));
  // One bad key fails the whole table; it is not skipped.
  EXPECT_FALSE(intKeys(std::map<std::string, int64_t>{{"x", 1}}));
}

// An in-memory bridge_state table with a switch that fails its writes.
struct FakeRows {
  std::mutex mu;
  std::map<std::string, store::BridgeState> rows;
  bool fail_writes = false;
  int writes = 0;
  // The two functions keep a pointer to this object, so it must outlive the cache. The tests
  // declare it first for that reason.
  void Attach(StateCache& c) {
    c.Read = [this](const base::Context&, const std::string& name) -> Result<std::optional<store::BridgeState>> {
      std::lock_guard lock(mu);
      auto it = rows.find(name);
      // A missing row is a success with an empty value. An error would mean that the read itself
      // failed.
      if (it == rows.end()) return std::optional<store::BridgeState>();
      return std::optional<store::BridgeState>(it->second);
    };
    c.Write = [this](const base::Context&, const std::string& name, const json::Value& v,
                     const std::optional<std::string>& fp) -> Result<void> {
      std::lock_guard lock(mu);
      // Fails before the row is touched, so the earlier text stays in the table as it would after
      // a real failed write.
      if (fail_writes) return Errorf("disk I/O error");
      ++writes;
      rows[name] = store::BridgeState{name, json::Marshal(v).value(), fp, 1};
      return Ok();
    };
  }
};

TEST(StateCacheTest, StoredEmptyFormsReadAsEmpty) {
  for (const char* stored : {"null", "{}", "[]", "false", "0", "\"\"", "  "}) {
    FakeRows rows;
    rows.rows["telegram"] = store::BridgeState{"telegram", stored, std::nullopt, 1};
    // A new cache for each text, because a cache that had already read the row would answer from
    // memory.
    StateCache c;
    rows.Attach(c);
    EXPECT_EQ(c.State("telegram"), "{}") << stored;
  }
}

TEST(StateCacheTest, TokenChangeResetsAndCommitWritesTheNewFingerprint) {
  FakeRows rows;
  const auto old_fp = Fingerprint("1:old");
  rows.rows["telegram"] = store::BridgeState{"telegram", R"({"topics":{"1":2}})", old_fp, 1};
  LogLines log;
  StateCache c;
  c.Logf = log.Func();
  rows.Attach(c);
  // The stored fingerprint belongs to another token, so the saved topics are those of another bot
  // and are dropped.
  c.prepareState(base::Context(), "telegram", "1:new");
  EXPECT_EQ(log.lines, std::vector<std::string>{"bridge telegram: bot token changed, state reset"});
  EXPECT_EQ(c.State("telegram"), "{}");
  // Writes the cached state to the row with the new fingerprint. With the old one left there, the
  // next start would reset the state again.
  c.commitState(base::Context(), "telegram");
  EXPECT_EQ(rows.rows["telegram"].State, "{}");
  EXPECT_EQ(rows.rows["telegram"].Fingerprint, Fingerprint("1:new"));

  // An empty token: no reset, the stored fingerprint stays.
  log.lines.clear();
  // Without a token there is nothing to compare, so the state is kept, and the save that follows
  // must not clear the fingerprint.
  c.prepareState(base::Context(), "telegram", "");
  c.SaveState("telegram", json::Obj{{"topics", json::Obj{{"3", 4}}}});
  EXPECT_TRUE(log.lines.empty());
  EXPECT_EQ(rows.rows["telegram"].Fingerprint, Fingerprint("1:new"));
  EXPECT_EQ(c.State("telegram"), R"({"topics":{"3":4}})");
}

TEST(StateCacheTest, FirstSaveDecidesTheFingerprintAndFailedWritesKeepTheCache) {
  FakeRows rows;
  LogLines log;
  StateCache c;
  c.Logf = log.Func();
  rows.Attach(c);
  // No row yet: the first save takes the fingerprint decided at the start.
  c.prepareState(base::Context(), "bale", "9:tok");
  c.SaveState("bale", json::Obj{{"handled", json::List{1}}});
  EXPECT_EQ(rows.rows["bale"].Fingerprint, Fingerprint("9:tok"));

  rows.fail_writes = true;
  c.SaveState("bale", json::Obj{{"handled", json::List{2}}});
  // After a failed write the cache is ahead of the table. Readers get the newest state, [2], while
  // the row still has [1].
  EXPECT_EQ(c.State("bale"), R"({"handled":[2]})");
  EXPECT_EQ(rows.rows["bale"].State, R"({"handled":[1]})");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0], "bridge bale: cannot save its state: disk I/O error");
  // The next write that succeeds stores the newest text.
  rows.fail_writes = false;
  // commitState writes what the cache holds, so the lost change is made good without being saved
  // again.
  c.commitState(base::Context(), "bale");
  EXPECT_EQ(rows.rows["bale"].State, R"({"handled":[2]})");
  // An unencodable value is dropped.
  c.SaveState("bale", json::Value::Invalid(Errorf("nan")));
  EXPECT_EQ(log.lines.back(), "bridge bale: state not encodable: nan");
  EXPECT_EQ(c.State("bale"), R"({"handled":[2]})");
}

}  // namespace
}  // namespace orim::bridges

namespace orim::bridges {
namespace {

// The same cache over a real database file, with Store set in place of the Read and Write
// functions.
TEST(StateCacheStore, RowsGoThroughTheStore) {
  const std::string dir = ::testing::TempDir() + "/bridge-state-" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  auto st = store::Store::Open(base::Context(), dir + "/orim-agent.db");
  ASSERT_TRUE(st) << st.error().What();
  StateCache c;
  c.Store = st->get();
  c.prepareState(base::Context(), "telegram", "5:abc");
  EXPECT_EQ(c.State("telegram"), "{}");
  // "10" stays before "9" in the stored text: the cache keeps the order it is given.
  c.SaveState("telegram", json::Obj{{"topics", json::Obj{{"10", 1}, {"9", 2}}}, {"handled", json::List{3}}});
  auto row = (*st)->BridgeState(base::Context(), "telegram");
  // Two checks in one: the read succeeded, and it found a row.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->State, R"({"topics":{"10":1,"9":2},"handled":[3]})");
  EXPECT_EQ((*row)->Fingerprint, Fingerprint("5:abc"));
  // A second cache (a restart) reads it back and commits it unchanged.
  StateCache again;
  again.Store = st->get();
  // The token is the same, so the fingerprints match and the state survives.
  again.prepareState(base::Context(), "telegram", "5:abc");
  EXPECT_EQ(again.State("telegram"), R"({"topics":{"10":1,"9":2},"handled":[3]})");
  again.commitState(base::Context(), "telegram");
  EXPECT_EQ((*st)->BridgeState(base::Context(), "telegram").value()->State,
            R"({"topics":{"10":1,"9":2},"handled":[3]})");
  // Closes the database before its directory is removed. Both caches still hold the plain pointer,
  // so they must not be used after this.
  st->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace orim::bridges
