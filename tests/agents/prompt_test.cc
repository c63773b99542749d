// The sub-agent prompt, the notes, the outcome texts and Tell.
#include <gmock/gmock.h>

#include "agents/fixture.h"
#include "runner/runner.h"

namespace orim::agents::testing {
namespace {

using ::testing::HasSubstr;

class PromptTest : public AgentsTest {};

// The agent's name is itself a placeholder, "{owner}". The prompt must fill the template's own
// placeholders with Sara yet leave the name as it was typed.
TEST_F(PromptTest, TemplateStructureAndFilling) {
  SetOwner("Sara");
  CreateOptions o;
  o.Handle = "ops";
  auto a = svc_->Create(ctx_, "{owner}", "", o);
  ASSERT_FALSE(a);  // goal required
  // Uses the same handle as the refused call above, so that call must not have claimed it.
  a = svc_->Create(ctx_, "{owner}", "ship it", o);
  ASSERT_TRUE(a) << a.error().What();
  std::string p = svc_->RenderPrompt(ctx_, *a);
  EXPECT_TRUE(p.starts_with("You are {owner}, one of Orim AI's staff of agents (کارمندان), in your long-running "
                            "chat with Sara."));
  const std::string folder = ws_ + "/Agent/Agents/" + a->Slug;
  // Each piece has to occur somewhere in the prompt; their order is not checked. The agent has no
  // responsibilities or ask-first rules yet, so the first piece also pins the texts shown for
  // empty lists.
  for (const std::string& line : {
           std::string("\n## Your definition\n\nGoal: ship it\nResponsibilities:\n- (none written yet)\nAsk Sara "
                       "first (`ask_owner`) before:\n- (nothing beyond the shared rules)\n(The shared permission "
                       "levels still apply on top of this list.)\n"),
           std::string("\n## Your knowledge (this overrides the shared Knowledge section)\n"),
           std::string("\n## How you work\n"),
           "Your folder is `" + folder + "/`",
           "another sub-agent's folder under `" + ws_ + "/Agent/Agents/`",
           "must set \"agent\" to \"" + a->Slug + "\"",
           std::string("Your handle is @ops"),
           std::string("`tell_agent(agent=\"main\", text=...)`"),
           std::string("\"## در حال انجام\", \"## منتظر\" (waiting on Sara), \"## برنامه\" and \"## انجام شد\""),
           std::string("\n10. Sara can clear this chat at any time"),
       })
    EXPECT_THAT(p, HasSubstr(line));
  for (const char* tool : {"request_review", "list_my_inbox", "create_task", "notify_owner", "file_decision"})
    EXPECT_THAT(p, HasSubstr(tool));
  // A template placeholder left unfilled would add a second brace.
  EXPECT_EQ(std::count(p.begin(), p.end(), '{'), 1);  // only the name itself keeps braces
  // The bounds count bytes, not characters. They catch a section that was lost or a prompt that
  // has grown far beyond its usual length.
  EXPECT_GT(p.size(), 4500u);
  EXPECT_LT(p.size(), 6000u);
  // edits reach the next prompt
  ASSERT_TRUE(svc_->Edit(ctx_, a->ID, {{"responsibilities", json::List{"a", "b"}}}));
  // The row passed in was read before the edit and still has no responsibilities, so the prompt
  // has to come from the stored agent.
  EXPECT_THAT(svc_->RenderPrompt(ctx_, *a), HasSubstr("Responsibilities:\n- a\n- b\n"));
  EXPECT_EQ(svc_->PauseNoteText(ctx_),
            "[orim-agent] Sara paused you while you were working. Continue from where you left off.");
}

// Opening braces are enough to spot a placeholder, as each one starts with a brace.
size_t CountBraces(const std::string& s) { return std::count(s.begin(), s.end(), '{'); }

// Two placeholder-like words in a row: filling must neither expand them nor trip over the pair, so
// the two braces of the name are the only ones in the prompt.
TEST_F(PromptTest, NameWithBracesStaysAsWritten) {
  auto a = Make("{owner} {wiki}");
  std::string p = svc_->RenderPrompt(ctx_, a);
  EXPECT_TRUE(p.starts_with("You are {owner} {wiki}, one of"));
  EXPECT_EQ(CountBraces(p), 2u);
}

TEST_F(PromptTest, OutcomeTexts) {
  SetOwner("Sara");
  store::InboxItem item;
  item.Title = "Q3 plan";
  struct Case {
    std::string outcome, response, text;
  };
  // Each outcome has its own sentence. A request for changes keeps its colon and line break even
  // when no response was written, and an unknown outcome gives an empty text, not an error.
  std::vector<Case> cases = {
      {"accepted", "", "[inbox] Sara accepted your review \"Q3 plan\"."},
      {"changes_requested", "", "[inbox] Sara asked for changes on your review \"Q3 plan\":\n"},
      {"changes_requested", "shorter", "[inbox] Sara asked for changes on your review \"Q3 plan\":\nshorter"},
      {"acknowledged", "", "[inbox] Sara acknowledged your alert \"Q3 plan\"."},
      {"done", "", "[inbox] Sara marked the follow-up \"Q3 plan\" done (the item is closed)."},
      {"done_stale", "",
       "[inbox] Sara marked an earlier follow-up \"Q3 plan\" done; the item was rescheduled since, so it stays "
       "open."},
      {"dismissed", "", "[inbox] Sara dismissed \"Q3 plan\"."},
      {"snoozed", "", "[inbox] Sara snoozed \"Q3 plan\" until Monday."},
      {"approved", "", "[inbox] Sara approved the sub-agent draft \"Q3 plan\": it is active now (slug s)."},
      {"rejected", "", "[inbox] Sara rejected the sub-agent draft \"Q3 plan\"; it was deleted."},
      {"other", "", ""},
  };
  for (const auto& c : cases) {
    // An empty response in the table stands for none at all, so the item carries nullopt and not
    // an empty string.
    item.Response = c.response.empty() ? std::nullopt : std::optional<std::string>(c.response);
    // Every case gets both extra values, though only the snoozed text shows "until" and only the
    // approved one shows "slug"; the others must ignore them.
    EXPECT_EQ(svc_->FormatOutcome(ctx_, c.outcome, item, {{"until", "Monday"}, {"slug", "s"}}), c.text) << c.outcome;
  }
}

// Walks through the ways a message can go: stored as pending, handed to the runner, or dropped
// without an error. The steps build on each other, as the fake runner's call list keeps growing
// and is compared as a whole.
TEST_F(PromptTest, TellPaths) {
  auto a = Make("Teller");
  ASSERT_TRUE(a.ChatTaskID);
  int64_t chat = *a.ChatTaskID;
  // The count is taken first because the chat may already hold messages from its creation; the
  // check below wants exactly one more.
  auto before = st_->Messages(ctx_, chat);
  ASSERT_TRUE(before);
  // idle chat, no waking: stored pending, no run
  ASSERT_TRUE(svc_->Tell(ctx_, a.ID, "hello", json::Obj{{"k", 1}}, false));
  auto msgs = st_->Messages(ctx_, chat);
  ASSERT_TRUE(msgs);
  ASSERT_EQ(msgs->size(), before->size() + 1);
  EXPECT_EQ(msgs->back().Role, "system");
  EXPECT_EQ(msgs->back().Text, "hello");
  EXPECT_EQ(msgs->back().Pending, 1);
  EXPECT_EQ(msgs->back().Event.MarshalJSON().value(), R"({"k":1})");
  EXPECT_TRUE(runner_.Calls().empty());
  // waking, or a live chat: handed to the runner
  ASSERT_TRUE(svc_->Tell(ctx_, a.ID, "wake up", json::Value(), true));
  {
    // The lock has a block of its own and must be released before the next Tell: the fake runner
    // takes the same mutex in Live and Send, so holding it would deadlock.
    std::lock_guard lk(runner_.mu);
    runner_.live.insert(chat);
  }
  ASSERT_TRUE(svc_->Tell(ctx_, a.ID, "live", json::Value(), false));
  // One send for the wake of an idle chat and one for the live chat that was told without waking.
  // The first message, "hello", must not appear.
  EXPECT_EQ(runner_.Calls(), (std::vector<std::string>{fmt::format("send {}", chat), fmt::format("send {}", chat)}));
  // a deleted agent, or one without a chat: nothing, no error
  auto d = Make("Draft", true);
  ASSERT_TRUE(svc_->Tell(ctx_, d.ID, "x", json::Value(), true));
  ASSERT_TRUE(svc_->Tell(ctx_, 9999, "x", json::Value(), true));
  // Still the two sends from before, although both calls asked for a wake: a draft has no chat,
  // and agent 9999 does not exist.
  EXPECT_EQ(runner_.Calls().size(), 2u);
  // without a runner a wake is a pending message
  svc_->Runner = nullptr;
  // With no agent given, the message goes to the main chat.
  ASSERT_TRUE(svc_->Tell(ctx_, std::nullopt, "to main", json::Value(), true));
  // Asks the core for the main chat in the same way, which returns the existing first chat, so the
  // message is looked for in the right task.
  auto main = core_.ChatTask(ctx_, nullptr);
  ASSERT_TRUE(main);
  auto mm = st_->Messages(ctx_, main->ID);
  ASSERT_TRUE(mm);
  EXPECT_EQ(mm->back().Text, "to main");
  EXPECT_EQ(mm->back().Pending, 1);
}

}  // namespace
}  // namespace orim::agents::testing

namespace orim::agents::testing {
namespace {

// The real task runner as the service's runs (its loop not started): a told chat
// gets the pending message and is queued again; pause and resume pass.
TEST_F(PromptTest, TheRealRunnerAsTheRuns) {
  runner::Runner r;
  r.Cfg = cfg_;
  r.Store = st_.get();
  r.Reg = reg_.get();
  // Replaces the fake runner that SetUp installed, so the calls below act on the store's tasks and
  // messages instead of a list.
  svc_->Runner = &r;
  auto a = Make("Real");
  ASSERT_TRUE(a.ChatTaskID);
  // Having a chat does not make an agent running; nothing has been queued for it yet.
  EXPECT_FALSE(svc_->Running(a));
  ASSERT_TRUE(svc_->Tell(ctx_, a.ID, "note", json::Obj{{"x", 1}}, true));
  auto msgs = st_->Messages(ctx_, *a.ChatTaskID);
  ASSERT_TRUE(msgs);
  EXPECT_EQ(msgs->back().Text, "note");
  EXPECT_EQ(msgs->back().Role, "system");
  EXPECT_EQ(msgs->back().Pending, 1);
  auto t = st_->Task(ctx_, *a.ChatTaskID);
  ASSERT_TRUE(t && *t);
  // The wake shows in the store: the chat's task is queued, and it stays so because no loop is
  // there to pick it up.
  EXPECT_EQ((*t)->Status, "queued");
  ASSERT_TRUE(svc_->Pause(ctx_, a.ID));
  ASSERT_TRUE(svc_->Resume(ctx_, a.ID));
  // The real runner refuses a task it cannot find, where the fake would record any number and
  // succeed.
  auto sent = svc_->Runner->Send(ctx_, 424242, "x", "", json::Value());
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().What(), "task 424242 not found");
  // Gives the shutdown at most ten seconds, so a stuck runner cannot hold up the test run for
  // ever. The cancel comes after Shutdown, since an earlier one would end the wait at once.
  auto [sctx, cancel] = base::Context().WithTimeout(std::chrono::seconds(10));
  r.Shutdown(sctx);
  cancel();
}

}  // namespace
}  // namespace orim::agents::testing
