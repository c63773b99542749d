// Creation, validation, the lifecycle table, activation of drafts, edits,
// drafts and reviews.
#include <gmock/gmock.h>

#include <atomic>
#include <future>
#include <latch>

#include "agents/fixture.h"
#include "base/context.h"
#include "base/strings.h"

namespace orim::agents::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Table of names with the slug and the handle base each must give. Runs of other characters become
// one separator, which is trimmed at both ends. A name with no ASCII letter gives two empty
// strings, and the caller then has to find a fallback.
TEST(Slugify, Table) {
  struct Case {
    std::string name, slug, handle;
  };
  const std::string forty(40, 'a');
  // The length rows check the order of cutting and trimming. 39 letters plus " x" make a
  // 41-character slug; cut to 40 it ends in a dash, and trimming that leaves 39. Handles stop at
  // 32. "ÀB" shows that an accented letter is dropped, not folded to its plain form.
  std::vector<Case> cases = {
      {"Sales", "sales", "sales"},
      {"Sales & Ops", "sales-ops", "sales_ops"},
      {"  --Hello, World!--  ", "hello-world", "hello_world"},
      {"2024", "", ""},
      {"فروش", "", ""},
      {"Q3 2024", "q3-2024", "q3_2024"},
      {"ab", "ab", ""},  // a handle needs three characters
      {forty + "bbb", forty, std::string(32, 'a')},
      {std::string(39, 'a') + " x", std::string(39, 'a'), std::string(32, 'a')},
      {"ÀB", "b", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Slugify(c.name), c.slug) << c.name;
    EXPECT_EQ(handleBase(c.name), c.handle) << c.name;
  }
}

// Replacement is a single scan, so a value that is put in is not scanned again: {a} becomes the
// text "{b}" and stays so.
TEST(Fill, OnePassLeftToRight) {
  // {c} has no value and stays in the output as written.
  EXPECT_EQ(Fill("{a}-{b}-{c}", {{"a", "{b}"}, {"b", "x"}}), "{b}-x-{c}");
  // The outer pair of braces is plain text around the placeholder {a}.
  EXPECT_EQ(Fill("{{a}}", {{"a", "1"}}), "{1}");
  // Names match as a whole, so the shorter key "a" does not take the start of {ab}.
  EXPECT_EQ(Fill("{ab}{a}", {{"a", "1"}, {"ab", "2"}}), "21");
}

// gtest builds a new fixture for each test, which the exact counts of agents, commits and sent
// messages below depend on.
class ServiceTest : public AgentsTest {};

TEST_F(ServiceTest, CreationSlugsAndHandles) {
  auto s1 = Make("Sales");
  // The same name twice is allowed. The second agent gets a number on both names, with a dash in
  // the slug and an underscore in the handle.
  auto s2 = Make("Sales");
  EXPECT_EQ(s1.Slug, "sales");
  EXPECT_EQ(s1.Handle, "sales");
  EXPECT_EQ(s2.Slug, "sales-2");
  EXPECT_EQ(s2.Handle, "sales_2");
  EXPECT_EQ(Make("Sales & Ops").Slug, "sales-ops");
  // No slug can be made from digits alone, so the row's ID supplies it. The expected text is built
  // from the returned ID for that reason.
  auto year = Make("2024");
  EXPECT_EQ(year.Slug, fmt::format("agent-{}", year.ID));
  EXPECT_EQ(year.Handle, fmt::format("agent_{}", year.ID));
  auto persian = Make("فروش و بازاریابی");
  EXPECT_EQ(persian.Slug, fmt::format("agent-{}", persian.ID));
  EXPECT_EQ(persian.Handle, fmt::format("agent_{}", persian.ID));
  const std::string forty(40, 'x');
  auto f1 = Make(forty);
  // The suffix has to fit inside the 40-character limit, so the base is shortened first: 38
  // letters plus "-2" is 40.
  auto f2 = Make(forty);
  EXPECT_EQ(f1.Slug, forty);
  EXPECT_EQ(f2.Slug, std::string(38, 'x') + "-2");
  EXPECT_EQ(f2.Slug.size(), 40u);
  // Slug and handle are checked for conflicts separately. The slug "manager" is free here while
  // the handle is not, so only the handle gets a number.
  auto mgr = Make("Manager");
  EXPECT_EQ(mgr.Slug, "manager");
  EXPECT_EQ(mgr.Handle, "manager_2");
  CreateOptions at;
  // A lone "@" counts as no handle given, and the handle is then derived from the name instead of
  // being refused.
  at.Handle = "@";
  auto none = svc_->Create(ctx_, "Support", "g", at);
  ASSERT_TRUE(none) << none.error().What();
  EXPECT_EQ(none->Handle, "support");
  CreateOptions given;
  // A given handle is trimmed, loses its "@" and is lowercased before it is checked and stored.
  given.Handle = " @Helper ";
  // A given slug is kept as typed, including the trailing dash that Slugify would have trimmed.
  given.Slug = "helper-desk-";
  given.Avatar = "builtin:5";
  auto h = svc_->Create(ctx_, "Desk", "g", given);
  ASSERT_TRUE(h) << h.error().What();
  EXPECT_EQ(h->Handle, "helper");
  EXPECT_EQ(h->Slug, "helper-desk-");
  EXPECT_EQ(h->Avatar, "builtin:5");
  EXPECT_EQ(h->Status, "active");
  EXPECT_TRUE(h->ChatTaskID.has_value());
}

TEST_F(ServiceTest, CreationErrors) {
  // Occupies the slug and the handle "taken" for the two conflict rows at the end of the table.
  Make("Taken");
  struct Case {
    json::Value name, goal;
    CreateOptions opts;
    std::string text;
  };
  // Builds options inside a table row: takes a lambda that sets one field and returns the changed
  // default options.
  auto with = [](auto f) {
    CreateOptions o;
    f(o);
    return o;
  };
  // Faults are gathered over the fields and joined with "; ", name before goal. The length rows
  // sit on both sides of the limit: 81 characters are refused, while in the next row a name of 80
  // passes and only the goal of 2001 is reported. An empty slug that was given is a fault, unlike
  // one left unset.
  std::vector<Case> cases = {
      {json::Value(), json::Value(), {}, "name: required; goal: required"},
      {"   \t ", "g", {}, "name: required"},
      {std::string(81, 'n'), "g", {}, "name: at most 80 characters"},
      {std::string(80, 'n'), std::string(2001, 'g'), {}, "goal: at most 2000 characters"},
      {"n", json::Value(int64_t{3}), {}, "goal: must be text"},
      {json::Obj{{"a", 1}}, "g", {}, "name: must be text"},
      {"n", "g", with([](CreateOptions& o) { o.Avatar = "builtin:37"; }),
       std::string("avatar: ") + kMsgAvatarChoice},
      {"n", "g", with([](CreateOptions& o) { o.Avatar = "builtin:07"; }),
       std::string("avatar: ") + kMsgAvatarChoice},
      {"n", "g", with([](CreateOptions& o) { o.Handle = "ab"; }),
       "handle: 3-32 lowercase letters, digits or _, starting with a letter"},
      {"n", "g", with([](CreateOptions& o) { o.Handle = "admin"; }), "handle: 'admin' is reserved"},
      {"n", "g", with([](CreateOptions& o) { o.Slug = ""; }), std::string("slug: ") + kMsgSlugShape},
      {"n", "g", with([](CreateOptions& o) { o.Slug = "-a"; }), std::string("slug: ") + kMsgSlugShape},
      {"n", "g", with([](CreateOptions& o) { o.Slug = "123"; }), std::string("slug: ") + kMsgSlugShape},
      {"n", "g", with([](CreateOptions& o) { o.Slug = "taken"; }), "slug: 'taken' is taken"},
      {"n", "g", with([](CreateOptions& o) { o.Handle = "@TAKEN"; }), "handle: @taken is taken by another agent"},
  };
  for (const auto& c : cases) {
    auto r = svc_->Create(ctx_, c.name, c.goal, c.opts);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().What(), c.text);
    // Two kinds of error can come back: a field error that carries its fields, or a handle
    // conflict that carries the handle. A caller has to tell them apart before using AsInvalid or
    // AsHandleTaken.
    if (Is(r.error(), kErrInvalid)) {
      ASSERT_NE(AsInvalid(r.error()), nullptr);
    } else {
      EXPECT_TRUE(Is(r.error(), kErrHandleTaken)) << c.text;
      // The conflict reports the normalised handle: "@TAKEN" went in and "taken" comes out.
      EXPECT_EQ(AsHandleTaken(r.error())->Handle, "taken");
    }
  }
  // The same two faults as in the first row, read as an object: one key for each field, in the
  // order in which they were checked.
  auto two = svc_->Create(ctx_, json::Value(), json::Value(), {});
  ASSERT_FALSE(two);
  EXPECT_EQ(AsInvalid(two.error())->Obj().MarshalJSON().value(), R"({"name":"required","goal":"required"})");
  auto all = st_->Agents(ctx_, {}, true);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);  // nothing stored by a refused creation
}

// A text field may also be given as a list. Each entry is trimmed, blank ones are dropped, a
// number is written out as text, and what remains becomes one "- " line each.
TEST_F(ServiceTest, FieldTextsFromLists) {
  CreateOptions o;
  o.Responsibilities = json::List{" one ", "", json::Value(int64_t{2}), "  "};
  o.AskFirst = "  spend money \n";
  // Runs of spaces, tabs and newlines inside a name shrink to one space, and the ends are trimmed.
  auto a = svc_->Create(ctx_, " Big \t  Name\n", "g", o);
  ASSERT_TRUE(a) << a.error().What();
  EXPECT_EQ(a->Name, "Big Name");
  EXPECT_EQ(a->Responsibilities, "- one\n- 2");
  EXPECT_EQ(a->AskFirst, "spend money");
}

TEST_F(ServiceTest, EditErrors) {
  auto a = Make("Writer");
  // Owns the handle "other", which the last row tries to take.
  Make("Other");
  struct Case {
    std::vector<Field> fields;
    std::string text;
  };
  // An edit may name just the fields to change, but a required field that is named cannot be
  // emptied: null and "" both give "required". The slug is fixed after creation; the knowledge
  // folder Agent/Agents/<slug> is named after it.
  std::vector<Case> cases = {
      {{{"slug", "x"}}, "slug: cannot be changed"},
      {{{"colour", "red"}}, "colour: unknown field"},
      {{{"goal", json::Value(int64_t{5})}}, "goal: must be text"},
      {{{"goal", json::Value()}}, "goal: required"},
      {{{"name", ""}, {"goal", ""}}, "name: required; goal: required"},
      {{{"handle", json::Value(int64_t{1})}}, "handle: must be text"},
      {{{"handle", "other"}}, "handle: @other is taken by another agent"},
  };
  for (const auto& c : cases) {
    auto r = svc_->Edit(ctx_, a.ID, c.fields);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().What(), c.text);
  }
  // "g" is the goal from creation, so none of the refused edits reached the store.
  EXPECT_EQ(Reload(a.ID).Goal, "g");
}

// Runs each operation from each status and checks the result, the stored row and the exact runner
// calls. Two pairs are left to tests of their own: activating a draft and deleting a draft.
TEST_F(ServiceTest, LifecycleTable) {
  struct Case {
    std::string from;
    std::string op;
    std::string status;  // after; "" for a refusal
    std::string refusal;
    std::vector<std::string> calls;  // runner calls, "pause" standing for the pause call
  };
  // Archiving hands the runner this same text, since it stops the agent through the same pause
  // call.
  const std::string note = "[orim-agent] the owner paused you while you were working. Continue from where you left off.";
  // An operation whose target status already holds succeeds without calling the runner, as in
  // pausing a paused agent. Archiving a paused agent is a real change and does send another pause.
  // Resume brings an archived agent straight back to active.
  std::vector<Case> cases = {
      {"draft", "pause", "", "S is draft: only an active sub-agent can be paused", {}},
      {"active", "pause", "paused", "", {"pause"}},
      {"paused", "pause", "paused", "", {}},
      {"archived", "pause", "", "S is archived: only an active sub-agent can be paused", {}},
      {"draft", "resume", "", "S is a draft: activate it instead", {}},
      {"active", "resume", "active", "", {}},
      {"paused", "resume", "active", "", {"resume", "wake"}},
      {"archived", "resume", "active", "", {"resume", "wake"}},
      {"draft", "archive", "", "S is a draft: reject it instead", {}},
      {"active", "archive", "archived", "", {"pause"}},
      {"paused", "archive", "archived", "", {"pause"}},
      {"archived", "archive", "archived", "", {}},
      {"paused", "activate", "", "S is paused: resume it instead", {}},
      {"archived", "activate", "", "S is archived: resume it instead", {}},
      {"active", "activate", "active", "", {}},
      {"active", "delete", "", "S is not a draft", {}},
      {"paused", "delete", "", "S is not a draft", {}},
      {"archived", "delete", "", "S is not a draft", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from + " " + c.op);
    auto a = Make("S", c.from == "draft");
    // The starting status is written directly to the store, so that reaching it does not depend on
    // the service operations under test.
    if (c.from != "draft" && c.from != "active") {
      auto up = st_->UpdateAgent(ctx_, a.ID, store::Changes{{"status", c.from}});
      ASSERT_TRUE(up);
    }
    {
      // Drops the calls made while setting up, so that the comparison below sees just the
      // operation's own. The lock is needed because the runner is shared with other threads.
      std::lock_guard lk(runner_.mu);
      runner_.calls.clear();
    }
    // Starts as an error, so a row with a misspelt operation fails instead of passing without a
    // call.
    Result<store::Agent> r = std::unexpected(Error("unset"));
    // The operations are deliberately given different forms of reference: the ID, the ID as a
    // string, the slug and the agent itself. All of them must lead to the same row.
    if (c.op == "pause") r = svc_->Pause(ctx_, a.ID);
    if (c.op == "resume") r = svc_->Resume(ctx_, std::to_string(a.ID));
    if (c.op == "archive") r = svc_->Archive(ctx_, a.Slug);
    if (c.op == "activate") r = svc_->Activate(ctx_, a);
    if (c.op == "delete") r = svc_->DeleteDraft(ctx_, a.ID);
    if (c.status.empty()) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(Is(r.error(), kErrState));
      EXPECT_EQ(r.error().What(), c.refusal);
      // A refusal must leave the stored status as it was.
      EXPECT_EQ(Reload(a.ID).Status, c.from);
    } else {
      ASSERT_TRUE(r) << r.error().What();
      EXPECT_EQ(r->Status, c.status);
      // The returned agent and the stored row have to agree; checking the returned one alone would
      // miss a change that was never saved.
      EXPECT_EQ(Reload(a.ID).Status, c.status);
    }
    // The table cannot know the agent's ID, so the short names are turned into full call texts
    // here. The order counts: resume comes before wake.
    std::vector<std::string> want;
    for (const auto& k : c.calls) {
      if (k == "pause") want.push_back(fmt::format("pause {}: {}", a.ID, note));
      if (k == "resume") want.push_back(fmt::format("resume {}", a.ID));
      if (k == "wake") want.push_back("wake");
    }
    EXPECT_EQ(runner_.Calls(), want);
    // Lets background jobs finish before the slug is changed below, as they work in the folder
    // named after it.
    svc_->Drain();
    // keep the names free for the next row
    ASSERT_TRUE(st_->SetAgentSlug(ctx_, a.ID, fmt::format("old-{}", a.ID)));
  }
}

TEST_F(ServiceTest, UnknownReferences) {
  // An empty reference, an empty string, an ID with no row and an unknown slug all give "not
  // found", not a status error.
  for (Ref ref : {Ref(), Ref(std::string()), Ref(int64_t{99}), Ref(std::string("nobody"))}) {
    auto r = svc_->Pause(ctx_, ref);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kErrNotFound));
  }
}

// Follows a draft from proposal to active agent: the inbox item is settled, the main chat is told,
// and the knowledge folder is written in the background.
TEST_F(ServiceTest, DraftActivationTellsAndScaffolds) {
  // The empty last argument, the ask-first text, leaves no section in the item's body.
  auto d = svc_->Draft(ctx_, "Reports", "weekly numbers", json::List{"collect", "chart"}, "");
  ASSERT_TRUE(d) << d.error().What();
  EXPECT_EQ(d->Agent.Status, "draft");
  // A draft has no chat; activation creates it.
  EXPECT_FALSE(d->Agent.ChatTaskID);
  EXPECT_EQ(d->Item.Kind, "agent_draft");
  EXPECT_EQ(d->Item.Title, "New sub-agent: Reports");
  EXPECT_EQ(d->Item.Body, "Goal: weekly numbers\n\nResponsibilities:\n- collect\n- chart");
  // The item is not filed under the agent. The link to the draft is the agent_id inside Ref.
  EXPECT_FALSE(d->Item.AgentID);
  EXPECT_EQ(d->Item.Ref.MarshalJSON().value(), fmt::format(R"({{"agent_id":{}}})", d->Agent.ID));
  auto found = svc_->DraftItem(ctx_, d->Agent.ID);
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->ID, d->Item.ID);
  // a stored status note moves into open.md
  ASSERT_TRUE(st_->UpdateAgent(ctx_, d->Agent.ID, store::Changes{{"status_note", " halfway "}}));
  // Baseline for the commit count, taken before activation can start its job.
  auto commits_before = Commits().size();

  // Passing the item ID settles that item along with the activation, and the text is stored as the
  // owner's response.
  auto act = svc_->Activate(ctx_, d->Agent.ID, d->Item.ID, std::string("go"));
  ASSERT_TRUE(act) << act.error().What();
  EXPECT_EQ(act->Status, "active");
  ASSERT_TRUE(act->ChatTaskID);
  auto item = st_->InboxItem(ctx_, d->Item.ID);
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->Status, "handled");
  EXPECT_EQ((*item)->Outcome.value_or(""), "approved");
  EXPECT_EQ((*item)->Response.value_or(""), "go");
  // The task for a null agent is the main chat. The approval message must go there and not to the
  // new agent's own chat.
  auto main = core_.ChatTask(ctx_, nullptr);
  ASSERT_TRUE(main);
  {
    std::lock_guard lk(runner_.mu);
    ASSERT_EQ(runner_.sent.size(), 1u);
    EXPECT_EQ(runner_.sent[0].task, main->ID);
    EXPECT_EQ(runner_.sent[0].role, "system");
    EXPECT_EQ(runner_.sent[0].text,
              "[inbox] the owner approved the sub-agent draft \"New sub-agent: Reports\": it is active now (slug "
              "reports).");
    EXPECT_EQ(runner_.sent[0].event,
              fmt::format(R"({{"inbox":{{"id":{},"kind":"agent_draft","outcome":"approved"}}}})", d->Item.ID));
  }
  // The folder is written by a background job, so its commits and files can be checked only after
  // this wait.
  svc_->Drain();
  auto commits = Commits();
  ASSERT_EQ(commits.size(), commits_before + 3);
  // Commits() lists the newest first, so the files were written in the order index.md, open.md,
  // log.md, with one commit each.
  EXPECT_THAT(std::vector<std::string>(commits.begin(), commits.begin() + 3),
              ElementsAre("Orim AI: log.md for the Reports sub-agent", "Orim AI: open.md for the Reports sub-agent",
                          "Orim AI: index.md for the Reports sub-agent"));
  EXPECT_EQ(Slurp(Abs("Agent/Agents/reports/index.md")),
            "# Reports\n\nKnowledge of the Reports sub-agent. Procedures, lessons and references for this "
            "workstream live in this folder.\n\n## Goal\nweekly numbers\n\n## Pages\n- (add pages here as you "
            "learn)\n");
  // The status note is trimmed on its way into the file and then cleared in the row, so it is kept
  // in one place only.
  EXPECT_EQ(Slurp(Abs("Agent/Agents/reports/open.md")), "# Reports\n\nhalfway\n");
  EXPECT_EQ(Slurp(Abs("Agent/Agents/reports/log.md")), "# Reports: log\n");
  EXPECT_EQ(Reload(d->Agent.ID).StatusNote, "");

  // the start-up pass after that commits nothing more than the main list
  svc_->ScaffoldAll(ctx_);
  EXPECT_EQ(Commits().front(), "Orim AI: open.md for the main chat");
  auto n = Commits().size();
  // A second pass finds every file in place and must add no commit.
  svc_->ScaffoldAll(ctx_);
  EXPECT_EQ(Commits().size(), n);

  // With an item ID, a repeated approval is refused, because the item is already decided. The
  // error matches both the specific kind and the general status kind, so callers that test only
  // for kErrState still catch it.
  auto again = svc_->Activate(ctx_, d->Agent.ID, d->Item.ID, std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_TRUE(Is(again.error(), kErrDraftSettled));
  EXPECT_TRUE(Is(again.error(), kErrState));
  EXPECT_EQ(again.error().What(), "the draft Reports was already decided");
  // Without an item, activating an active agent is a harmless repeat, as in the lifecycle table.
  EXPECT_TRUE(svc_->Activate(ctx_, d->Agent.ID));
}

// Activation settles the item and creates a chat. If the chat fails, the item must go back to
// exactly what it was, or the draft could no longer be approved.
TEST_F(ServiceTest, FailedActivationReopensTheItem) {
  auto d = svc_->Draft(ctx_, "Later", "g", json::Value(), json::Value());
  ASSERT_TRUE(d);
  // Snoozed rather than open, to show that the earlier status and its time are restored and not
  // simply reset to open.
  ASSERT_TRUE(st_->SnoozeInboxItem(ctx_, d->Item.ID, 5e9));
  core_.fail_chat = true;
  auto r = svc_->Activate(ctx_, d->Agent.ID, d->Item.ID, std::string("yes"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "chat store down");
  auto item = st_->InboxItem(ctx_, d->Item.ID);
  ASSERT_TRUE(item && *item);
  EXPECT_EQ((*item)->Status, "snoozed");
  EXPECT_EQ((*item)->SnoozeUntil.value_or(0), 5e9);
  EXPECT_FALSE((*item)->Outcome);
  // The answer "yes" is taken back too; it belonged to an approval that did not happen.
  EXPECT_FALSE((*item)->Response);
  // The main chat must not hear of an approval that failed.
  EXPECT_TRUE(runner_.Calls().empty());
  // the owner can approve it again once the chat can be made
  core_.fail_chat = false;
  auto again = svc_->Activate(ctx_, d->Agent.ID, d->Item.ID, std::nullopt);
  ASSERT_TRUE(again) << again.error().What();
  EXPECT_TRUE(again->ChatTaskID);
}

TEST_F(ServiceTest, ScaffoldKeepsNoteWhenOpenExists) {
  Put("Agent/Agents/keep/open.md", "# Keep\n\nmine\n");
  // Commits and pushes the file first, so it is already part of the history when the scaffold
  // looks at the folder.
  Sh("cd " + ws_ + " && git add -A && git commit -qm seed && git push -q origin HEAD:main");
  // The name gives the slug "keep", which is what makes the agent use the folder prepared above.
  auto a = Make("Keep", true);
  ASSERT_TRUE(st_->UpdateAgent(ctx_, a.ID, store::Changes{{"status_note", "note"}}));
  ASSERT_TRUE(svc_->Activate(ctx_, a.ID));
  svc_->Drain();
  EXPECT_EQ(Slurp(Abs("Agent/Agents/keep/open.md")), "# Keep\n\nmine\n");
  // The existing open.md is not overwritten, so the note was not moved. Clearing it in the row
  // would lose the text.
  EXPECT_EQ(Reload(a.ID).StatusNote, "note");
}

// Drain must wait for a job that is still running, and a job that throws must not bring down the
// process or block the others.
TEST_F(ServiceTest, BackgroundJobsAreCountedAndGuarded) {
  std::promise<void> go;
  std::shared_future<void> gate = go.get_future().share();
  std::atomic<bool> ran{false};
  // The gate is copied into the job, while ran is held by reference; that works because Drain
  // below returns only after the job has ended.
  svc_->background([gate, &ran](const base::Context&) {
    gate.wait();
    ran = true;
  });
  // The exception is caught around the job and becomes the log line checked at the end.
  svc_->background([](const base::Context&) { throw std::runtime_error("boom"); });
  go.set_value();
  svc_->Drain();
  EXPECT_TRUE(ran);
  EXPECT_THAT(Lines(), ::testing::Contains("agents: background job failed: boom"));
}

TEST_F(ServiceTest, TheServiceGoingStopsAndJoinsAJobMidWork) {
  // Makes sure the job is running before the service is destroyed. Without it the service could go
  // before the job had begun, and the test would prove nothing.
  std::latch started(1);
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  svc_->background([&started, stopped](const base::Context& ctx) {
    started.count_down();
    (void)base::Sleep(ctx, std::chrono::hours(1));  // ends with the service
    // Records that the sleep ended because the context was cancelled, not because the hour had
    // passed.
    stopped->store(ctx.Done());
  });
  started.wait();
  // Destruction has to cancel the context and then join the job. The flag is read straight
  // afterwards, so a missing join would show as a failure here.
  svc_.reset();
  EXPECT_TRUE(stopped->load());
}

// Safe mode holds back the background work only: neither creation nor the start-up pass writes a
// folder, yet the agent still gets its chat.
TEST_F(ServiceTest, SafeModeStartsNoJob) {
  svc_->Cfg.SafeMode = true;
  auto a = Make("Quiet");
  svc_->StartScaffoldAll();
  svc_->Drain();
  EXPECT_EQ(Commits().size(), 1u);  // only the seed commit
  EXPECT_TRUE(a.ChatTaskID);
}

TEST_F(ServiceTest, DeleteDraftRejects) {
  auto d = svc_->Draft(ctx_, "Gone", "g", json::Value(), json::Value());
  ASSERT_TRUE(d);
  // Rejecting removes the agent's row and returns the agent as it was, so the caller can still
  // name it.
  auto del = svc_->DeleteDraft(ctx_, d->Agent.Slug, d->Item.ID, std::string("no"));
  ASSERT_TRUE(del) << del.error().What();
  EXPECT_EQ(del->ID, d->Agent.ID);
  auto gone = st_->Agent(ctx_, d->Agent.ID);
  // Two layers: the lookup itself succeeded, and the optional inside it is empty because the row
  // is gone.
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  std::lock_guard lk(runner_.mu);
  ASSERT_EQ(runner_.sent.size(), 1u);
  EXPECT_EQ(runner_.sent[0].text, "[inbox] the owner rejected the sub-agent draft \"New sub-agent: Gone\"; it was deleted.");
}

TEST_F(ServiceTest, DraftWithFailingItemLeavesNoAgent) {
  ASSERT_TRUE(st_->Tx(ctx_, [](store::Transaction& tx) -> Result<void> {
    // The trigger makes SQLite refuse every insert into inbox_items, so Draft fails at the item
    // while the agent's own insert is not blocked.
    TRY(tx.Exec(base::Context(), "CREATE TRIGGER no_items BEFORE INSERT ON inbox_items BEGIN SELECT RAISE(ABORT, 'full'); END", {}));
    return {};
  }));
  auto d = svc_->Draft(ctx_, "Orphan", "g", json::Value(), json::Value());
  ASSERT_FALSE(d);
  EXPECT_THAT(d.error().What(), HasSubstr("full"));
  auto all = st_->Agents(ctx_, {}, true);
  ASSERT_TRUE(all);
  // The failed item takes the agent with it; otherwise a draft would remain with nothing in the
  // inbox to decide it by.
  EXPECT_TRUE(all->empty());
}

TEST_F(ServiceTest, EditNotesAndAvatar) {
  auto a = Make("Writer");
  ASSERT_TRUE(a.ChatTaskID);
  int64_t chat = *a.ChatTaskID;
  // Takes the runner's lock itself, so it is called outside the locked blocks below.
  auto sent = [&] {
    std::lock_guard lk(runner_.mu);
    return runner_.sent.size();
  };
  // idle chat: no note
  ASSERT_TRUE(svc_->Edit(ctx_, a.ID, {{"goal", "new goal"}}));
  // The new goal is stored, but a chat that is not running gets no message about it.
  EXPECT_EQ(sent(), 0u);
  {
    std::lock_guard lk(runner_.mu);
    // Marks the agent's chat as running; from here on, definition edits are announced in it.
    runner_.live.insert(chat);
  }
  auto h = svc_->Edit(ctx_, a.ID, {{"handle", "@Scribe"}});
  ASSERT_TRUE(h) << h.error().What();
  EXPECT_EQ(h->Handle, "scribe");
  // The handle is not part of the definition text, so changing it sends nothing even to a running
  // chat.
  EXPECT_EQ(sent(), 0u);
  auto g = svc_->Edit(ctx_, a.ID, {{"goal", "better"}, {"name", "Author"}});
  ASSERT_TRUE(g) << g.error().What();
  // Two fields changed in one edit make one message with the whole definition, in which an empty
  // field shows as "-".
  ASSERT_EQ(sent(), 1u);
  {
    std::lock_guard lk(runner_.mu);
    EXPECT_EQ(runner_.sent[0].task, chat);
    EXPECT_EQ(runner_.sent[0].role, "system");
    EXPECT_EQ(runner_.sent[0].event, R"({"action":"definition"})");
    EXPECT_EQ(runner_.sent[0].text,
              "[orim-agent] the owner updated your definition. It applies from now on:\nName: Author\nGoal: "
              "better\nResponsibilities:\n-\nAsk first:\n-");
  }
  auto t = st_->Task(ctx_, chat);
  ASSERT_TRUE(t && *t);
  // The chat's title follows the agent's name.
  EXPECT_EQ((*t)->Title, "Author");
  // resending the shown avatar publishes nothing
  auto sub = st_->Bus.Subscribe();
  // The avatar shown may be a default that is not stored. Sending it back must count as no change,
  // and so must an empty value for an agent without its own avatar.
  ASSERT_TRUE(svc_->Edit(ctx_, a.ID, {{"avatar", EffectiveAvatar(Reload(a.ID))}}));
  ASSERT_TRUE(svc_->Edit(ctx_, a.ID, {{"avatar", ""}}));
  EXPECT_TRUE(store::testing::Drain(*sub).empty());
  EXPECT_EQ(sent(), 1u);
}

TEST_F(ServiceTest, RequestReviewAndSeen) {
  auto a = Make("Rev");
  // Task 0 means no task. Ref and Files then stay null instead of becoming an empty object and an
  // empty list.
  auto r0 = svc_->RequestReview(ctx_, a.ID, "t", "b", {}, 0);
  ASSERT_TRUE(r0) << r0.error().What();
  EXPECT_TRUE(r0->Ref.IsNull());
  EXPECT_TRUE(r0->Files.IsNull());
  EXPECT_EQ(r0->AgentID.value_or(0), a.ID);
  auto r1 = svc_->RequestReview(ctx_, a.ID, "t", "b", {FileRef{"f1", "a.txt", "text/plain", 3}}, 7);
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->Ref.MarshalJSON().value(), R"({"task_id":7})");
  EXPECT_EQ(r1->Files.MarshalJSON().value(), R"([{"id":"f1","name":"a.txt","mime":"text/plain","size":3}])");
  // The time comes from the caller and is stored as given, fraction included.
  auto seen = svc_->MarkSeen(ctx_, a.ID, 123.5);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->LastSeen.value_or(0), 123.5);
}

}  // namespace
}  // namespace orim::agents::testing
