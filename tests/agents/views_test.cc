// Knowledge folders, carrying legacy items over, the views and the
// conversation list.
#include <gmock/gmock.h>

#include <algorithm>

#include "agents/fixture.h"
#include "fakes/clocks.h"

namespace orim::agents::testing {
namespace {

using ::testing::ElementsAre;

class ViewsTest : public AgentsTest {
 protected:
  // gtest runs the constructor before SetUp, so the pointer is in place by the time the fixture is
  // set up. The member clock_ is already built when this body runs.
  ViewsTest() { store_clocks_ = &clock_; }
  // Returns the keys in their stored order, so the ElementsAre checks below fix the order of the
  // fields as well as their names.
  std::vector<std::string> Keys(const json::Obj& o) {
    std::vector<std::string> k;
    for (const auto& m : o) k.push_back(m.Key);
    return k;
  }
  // Stores the items as the setting that FoldLegacyItems reads. The text is parsed first, so a
  // typing error in a test fails here.
  void Legacy(const std::string& json) {
    auto v = json::ParseJSON(json);
    ASSERT_TRUE(v);
    ASSERT_TRUE(st_->SetSettings(ctx_, {{"work.legacy_items", *v}}));
  }
  // Returns nothing once the setting is deleted, which is how the tests tell a finished carry-over
  // from one to be tried again.
  std::optional<std::string> LegacyRow() {
    auto rows = st_->Settings(ctx_);
    EXPECT_TRUE(rows);
    auto it = rows->find("work.legacy_items");
    if (it == rows->end()) return std::nullopt;
    return it->second;
  }

  // The store's clock: at 1000 until a test moves it.
  fakes::ManualClocks clock_{1000};
};

TEST_F(ViewsTest, MainWorkList) {
  // Pins the length of the template, so an accidental change to the text is noticed.
  EXPECT_EQ(kMainOpen.size(), 211u);
  EXPECT_TRUE(svc_->ScaffoldMain(ctx_));
  EXPECT_EQ(Slurp(Abs("Agent/open.md")), std::string(kMainOpen));
  EXPECT_EQ(Commits().front(), "Orim AI: open.md for the main chat");
  // The result says whether something was written: true the first time, false once the file
  // exists.
  EXPECT_FALSE(svc_->ScaffoldMain(ctx_));
  EXPECT_EQ(svc_->OwnerZone(ctx_)->name(), "Asia/Tehran");
  // The owner's time zone is taken from Work; without it the service falls back to UTC.
  svc_->Work = nullptr;
  EXPECT_EQ(svc_->OwnerZone(ctx_)->name(), "UTC");
}

// The pass covers active and paused agents. A draft gets no folder until it is activated.
TEST_F(ViewsTest, StartupPassSkipsDrafts) {
  svc_->Cfg.SafeMode = true;  // no activation jobs: the pass does the work
  auto act = Make("Active");
  auto draft = Make("Draft", true);
  auto paused = Make("Paused");
  ASSERT_TRUE(svc_->Pause(ctx_, paused.ID));
  svc_->ScaffoldAll(ctx_);
  EXPECT_TRUE(wiki::IsFile(Abs("Agent/Agents/active/index.md")));
  EXPECT_TRUE(wiki::IsFile(Abs("Agent/Agents/paused/log.md")));
  EXPECT_FALSE(wiki::IsFile(Abs("Agent/Agents/draft/index.md")));
  auto n = Commits().size();
  // The seed commit, one for the main open.md, and three files for each of two agents: 1 + 1 + 6 =
  // 8.
  EXPECT_EQ(n, 1u + 1u + 6u);
  svc_->ScaffoldAll(ctx_);
  EXPECT_EQ(Commits().size(), n);
}

TEST_F(ViewsTest, TooLongNoteLeavesOpenOut) {
  svc_->Cfg.SafeMode = true;
  auto a = Make("Long");
  // One character over the limit of 4000.
  ASSERT_TRUE(st_->UpdateAgent(ctx_, a.ID, store::Changes{{"status_note", std::string(4001, 'n')}}));
  // Reload is needed because the copy in a was read before the note was set. The call still
  // reports success, as the other files are written.
  EXPECT_TRUE(svc_->Scaffold(ctx_, Reload(a.ID)));
  EXPECT_FALSE(wiki::IsFile(Abs("Agent/Agents/long/open.md")));
  EXPECT_TRUE(wiki::IsFile(Abs("Agent/Agents/long/log.md")));
  EXPECT_THAT(Lines(), ::testing::Contains("cannot scaffold Agent/Agents/long/open.md: status: at most 4000 characters"));
  // The note could not be moved, so it stays whole in the row, neither cut nor cleared.
  EXPECT_EQ(Reload(a.ID).StatusNote.size(), 4001u);
}

// Five stored items give four additions. The one whose title is already on the target list is
// skipped and not counted.
TEST_F(ViewsTest, FoldLegacyItems) {
  auto writer = Make("Writer");
  work_.lists["Agent"].Items.push_back({"already there", "planned"});
  Legacy(R"([
    {"slug": "writer", "title": "  draft   the\tpost ", "state": "in_progress", "note": "n1", "due_at": 1700000000},
    {"slug": "reports", "title": "old report", "state": "bogus", "note": "keep numbers"},
    {"title": "already there"},
    {"slug": "", "title": "", "state": "done", "note": null},
    {"title": 42, "state": 7}
  ])");
  auto n = svc_->FoldLegacyItems(ctx_);
  ASSERT_TRUE(n) << n.error().What();
  EXPECT_EQ(*n, 4);
  ASSERT_EQ(work_.added.size(), 4u);
  EXPECT_EQ(work_.added[0].folder, "Agent/Agents/writer");
  EXPECT_EQ(work_.added[0].title, "draft the post");
  EXPECT_EQ(work_.added[0].state, "in_progress");
  EXPECT_EQ(work_.added[0].due, "1700000000");
  EXPECT_EQ(work_.added[0].author, "Orim AI (from the database)");
  EXPECT_EQ(work_.added[1].folder, "Agent");
  EXPECT_EQ(work_.added[1].state, "planned");
  EXPECT_EQ(work_.added[1].note, "(from the reports sub-agent)\nkeep numbers");
  EXPECT_EQ(work_.added[2].title, "(untitled)");
  EXPECT_EQ(work_.added[2].state, "done");
  EXPECT_EQ(work_.added[2].due, "null");
  EXPECT_EQ(work_.added[3].title, "42");
  // Every item is now either carried over or already on its list, so the setting is removed.
  EXPECT_FALSE(LegacyRow());
  (void)writer;
}

TEST_F(ViewsTest, FoldLegacyKeepsFailures) {
  // Makes the main list unreadable. Both items belong there, the second because its slug matches
  // no agent.
  work_.broken.insert("Agent");
  const std::string row = R"([{"title": "a"}, {"title": "b", "slug": "none"}])";
  Legacy(row);
  auto n = svc_->FoldLegacyItems(ctx_);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0);
  auto kept = LegacyRow();
  ASSERT_TRUE(kept);
  // Compares parsed values, so a difference in spacing between the two texts does not matter.
  EXPECT_EQ(json::ParseJSON(*kept).value(), json::ParseJSON(row).value());
  EXPECT_THAT(Lines(), ::testing::Contains("cannot carry over \"a\" into Agent: cannot read Agent"));
  // An empty list, an object and a list holding a non-object carry nothing over. The setting is
  // left in place and the call is not an error.
  for (const char* bad : {R"([])", R"({"a": 1})", R"([1])"}) {
    Legacy(bad);
    auto z = svc_->FoldLegacyItems(ctx_);
    ASSERT_TRUE(z);
    EXPECT_EQ(*z, 0);
    EXPECT_TRUE(LegacyRow()) << bad;
  }
}

TEST_F(ViewsTest, PublicListAndGet) {
  auto a = Make("Alpha");
  auto d = Make("Beta", true);
  auto p = Make("Gamma");
  auto x = Make("Delta");
  ASSERT_TRUE(svc_->Pause(ctx_, p.ID));
  ASSERT_TRUE(svc_->Archive(ctx_, x.ID));
  // The status line in the file takes the place of the row's own status_note in the views. One of
  // the two items is done and will not count as open.
  work_.lists["Agent/Agents/alpha"] = WorkList{"from the file", {{"one", "planned"}, {"two", "done"}}};
  ASSERT_TRUE(svc_->RequestReview(ctx_, a.ID, "look", "", {}, 0));
  auto pub = svc_->Public(ctx_, Reload(a.ID));
  EXPECT_THAT(Keys(pub), ElementsAre("id", "slug", "handle", "name", "goal", "responsibilities", "ask_first", "status",
                                     "chat_task_id", "status_note", "last_seen", "created", "updated", "avatar",
                                     "avatar_url", "knowledge_dir", "running"));
  EXPECT_EQ(pub.Val("status_note").Str(), "from the file");
  EXPECT_EQ(pub.Val("avatar").Str(), EffectiveAvatar(a));
  EXPECT_TRUE(pub.Val("avatar_url").IsNull());
  EXPECT_EQ(pub.Val("knowledge_dir").Str(), "Agent/Agents/alpha");
  EXPECT_FALSE(pub.Val("running").Bool());
  {
    std::lock_guard lk(runner_.mu);
    // Running is worked out from the runner's live chats at the time of the call, not from
    // anything stored on the agent.
    runner_.live.insert(*a.ChatTaskID);
  }
  EXPECT_TRUE(svc_->Public(ctx_, a).Val("running").Bool());
  EXPECT_FALSE(svc_->Public(ctx_, a).Has("counts"));

  // Without the flag just the archived agent is left out; the draft and the paused one remain.
  auto list = svc_->List(ctx_, false);
  ASSERT_TRUE(list);
  std::vector<std::string> slugs;
  for (const auto& v : *list) slugs.emplace_back(v.Val("slug").Str());
  EXPECT_THAT(slugs, ElementsAre("alpha", "beta", "gamma"));
  const auto& first = *(*list)[0].IfObj();
  // One open item, since "two" is done, and one open inbox entry, the review requested above,
  // which is also what the agent is waiting on.
  EXPECT_EQ(first.Val("counts").MarshalJSON().value(),
            R"({"open_inbox":1,"snoozed_inbox":0,"open_questions":0,"open_items":1,"waiting":1})");
  auto all = svc_->List(ctx_, true);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 4u);

  work_.logs["Agent/Agents/alpha"] = json::List{json::Obj{{"text", "did it"}}};
  auto g = svc_->Get(ctx_, "alpha");
  ASSERT_TRUE(g) << g.error().What();
  EXPECT_EQ(Keys(*g).back(), "recap");
  const auto& recap = *g->Val("recap").IfObj();
  EXPECT_THAT(Keys(recap), ElementsAre("status_note", "since", "tasks", "log", "inbox", "activity", "waiting"));
  // Null until the agent is first marked as seen.
  EXPECT_TRUE(recap.Val("since").IsNull());
  EXPECT_EQ(recap.Val("activity").Int().value_or(-1), 2);
  EXPECT_EQ(recap.Val("waiting").Val("inbox").IfList()->size(), 1u);
  // A time far beyond the store's clock, which stands at 1000, so the review is older than it and
  // drops out of the recap's inbox.
  ASSERT_TRUE(svc_->MarkSeen(ctx_, a.ID, 1e12));
  auto later = svc_->Get(ctx_, a.ID);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->Val("recap").Val("since").Double().value_or(0), 1e12);
  EXPECT_EQ(later->Val("recap").Val("inbox").IfList()->size(), 0u);
  (void)d;
}

TEST_F(ViewsTest, ListReadsEachWorkListOnce) {
  Make("Alpha");
  Make("Beta");
  work_.lists["Agent/Agents/alpha"] = WorkList{"busy", {{"one", "planned"}, {"two", "waiting"}, {"three", "done"}}};
  work_.broken.insert("Agent/Agents/beta");
  // Forgets reads made during creation, so the counts below belong to the one List call.
  work_.reads.clear();
  auto list = svc_->List(ctx_, false);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Val("status_note").Str(), "busy");
  EXPECT_EQ((*list)[0].Val("counts").Val("open_items").Int().value_or(-1), 2);
  // A list that cannot be read counts as zero open items and does not fail the whole listing.
  EXPECT_EQ((*list)[1].Val("counts").Val("open_items").Int().value_or(-1), 0);
  // Comparing the whole map also shows that no other list was read and that the failed read was
  // not tried again.
  EXPECT_EQ(work_.reads, (std::map<std::string, int>{{"Agent/Agents/alpha", 1}, {"Agent/Agents/beta", 1}}));
  const std::vector<std::string> lines = Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "cannot read open.md of beta: cannot read Agent/Agents/beta"), 1);
}

TEST_F(ViewsTest, Conversations) {
  // a fresh database: the call makes the main chat
  auto only = svc_->Conversations(ctx_, false);
  ASSERT_TRUE(only) << only.error().What();
  ASSERT_EQ(only->size(), 1u);
  const auto& m0 = *(*only)[0].IfObj();
  // The main chat has no agent behind it, so it lacks the agent_status and avatar keys of the
  // other entries.
  EXPECT_THAT(Keys(m0), ElementsAre("key", "kind", "slug", "handle", "name", "task_id", "status", "running", "waiting",
                                    "last", "unread"));
  EXPECT_EQ(m0.Val("handle").Str(), "manager");
  int64_t main_id = m0.Val("task_id").Int().value_or(0);

  clock_.SetUnix(1000);
  auto old = Make("Old");
  clock_.SetUnix(2000);
  auto draft = Make("Fresh", true);
  clock_.SetUnix(1500);
  // the old agent's chat has a message at 1500: below the draft edited at 2000
  store::NewMessage m;
  m.TaskID = *old.ChatTaskID;
  m.Role = "assistant";
  // Long enough to need cutting, with a whitespace run in the middle that the preview has to
  // shrink.
  m.Text = std::string(100, 'a') + "\n\n  " + std::string(100, 'b');
  ASSERT_TRUE(st_->AddMessage(ctx_, m));
  clock_.SetUnix(1600);
  // Reuses the task and role set above. The reply is newer but marked quiet, so it must neither
  // replace the preview nor add to the unread count.
  m.Text = "quiet one";
  m.Event = json::Obj{{"quiet", true}};
  ASSERT_TRUE(st_->AddMessage(ctx_, m));
  clock_.SetUnix(1700);
  store::NewMessage mm;
  mm.TaskID = main_id;
  mm.Role = "assistant";
  mm.Text = "hi";
  mm.Event = json::Obj{{"via", "telegram"}};
  ASSERT_TRUE(st_->AddMessage(ctx_, mm));
  clock_.SetUnix(3000);

  auto list = svc_->Conversations(ctx_, false);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  // The main chat stays first although its message at 1700 is older than the draft at 2000. The
  // others follow, latest first.
  const auto& main = *(*list)[0].IfObj();
  EXPECT_EQ(main.Val("kind").Str(), "main");
  EXPECT_EQ(main.Val("last").MarshalJSON().value(), R"({"role":"assistant","text":"hi","ts":1700.0,"via":"telegram"})");
  EXPECT_EQ(main.Val("unread").Int().value_or(-1), 1);
  const auto& fresh = *(*list)[1].IfObj();
  EXPECT_THAT(Keys(fresh), ElementsAre("key", "kind", "slug", "handle", "name", "agent_status", "avatar", "avatar_url",
                                       "task_id", "status", "running", "waiting", "last", "unread"));
  EXPECT_EQ(fresh.Val("slug").Str(), "fresh");
  // A draft has no chat yet, so the task is null, and the status shows as "done" instead of being
  // empty.
  EXPECT_TRUE(fresh.Val("task_id").IsNull());
  EXPECT_EQ(fresh.Val("status").Str(), "done");
  EXPECT_TRUE(fresh.Val("last").IsNull());
  EXPECT_EQ(fresh.Val("unread").Int().value_or(-1), 0);
  EXPECT_EQ(fresh.Val("waiting").Int().value_or(-1), 0);
  const auto& o = *(*list)[2].IfObj();
  EXPECT_EQ(o.Val("slug").Str(), "old");
  EXPECT_EQ(o.Val("unread").Int().value_or(-1), 1);  // the quiet reply is not counted
  std::string text(o.Val("last").Val("text").Str());
  // The preview is cut to 160 characters after the whitespace is shrunk: 100 + 1 + 59.
  EXPECT_EQ(text, std::string(100, 'a') + " " + std::string(59, 'b'));
  EXPECT_TRUE(o.Val("last").Val("via").IsNull());
  (void)draft;
}

}  // namespace
}  // namespace orim::agents::testing
