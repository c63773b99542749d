// The oversize reset and the hand-off: the reset claims on a moved clock,
// the hand-off text's sections and limits, the stored clear message, and
// an oversized chat's next run through the runner and the fake engine.
#include "core/core_fixture.h"

namespace orim::core {
namespace {

using testing::CoreAccess;
using testing::CoreTest;
using testing::repeat;

// Every test here starts with an owner named Ann, a wiki at /wiki/ and the main chat's task. chat_
// is the row as SetUp read it and is not refreshed, so the tests use its ID and first prompt and
// call Task(chat_.ID) where the current row matters.
class HandoffTest : public CoreTest {
 public:
  void SetUp() override {
    CoreTest::SetUp();
    // The hand-off text names the owner and the wiki folder, so the expected strings below depend
    // on these two settings.
    ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"owner.name", "Ann"}, {"wiki.path", "/wiki/"}}));
    auto c = core_->Chats().ChatTask(ctx_, std::nullopt);
    ASSERT_TRUE(c);
    chat_ = *c;
  }
  // Builds the hand-off from a freshly read task. A failure is recorded without ending the test
  // and yields an empty string, so the caller's comparison fails too and no missing value is read.
  std::string Text(const std::vector<int64_t>& replay = {}, const std::string& kind = "handoff",
                   const std::string& reason = "") {
    auto t = core_->Chats().Handoff(ctx_, Task(chat_.ID), kind, replay, reason);
    EXPECT_TRUE(t) << t.error().What();
    return t ? *t : "";
  }
  store::Task chat_;
};

// The window is 600 seconds and its end counts as free: a claim at 0 s still blocks at 599.9 s and
// no longer blocks at 600.0 s. CanAutoReset only asks, which is why the claim right after it still
// succeeds.
TEST_F(HandoffTest, ResetClaimsStayTenMinutesApart) {
  EXPECT_TRUE(core_->Chats().CanAutoReset(chat_.ID));
  EXPECT_TRUE(CoreAccess::ClaimReset(*core_, chat_.ID));
  EXPECT_FALSE(core_->Chats().CanAutoReset(chat_.ID));
  // Claims are kept per chat, so another ID is free while this one is blocked.
  EXPECT_TRUE(core_->Chats().CanAutoReset(chat_.ID + 1));
  Advance(std::chrono::duration<double>(599.9));
  EXPECT_FALSE(core_->Chats().CanAutoReset(chat_.ID));
  // A refused claim must not restart the window. If it did, the check 0.1 s later would still be
  // refused.
  EXPECT_FALSE(CoreAccess::ClaimReset(*core_, chat_.ID));
  Advance(std::chrono::duration<double>(0.1));
  EXPECT_TRUE(core_->Chats().CanAutoReset(chat_.ID));
  EXPECT_TRUE(CoreAccess::ClaimReset(*core_, chat_.ID));

  // A reset that fails releases its claim: the next one is tried again.
  const int64_t task = AddTask("task", "not a chat");
  // Two passes are needed: had the first failure kept its claim, the second would report a reset a
  // moment ago instead of the same value error.
  for (int i = 0; i < 2; ++i) {
    auto r = core_->Chats().ResetOversized(ctx_, task, {}, "too long");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().What(), fmt::format("task {} is not a conversation", task));
    EXPECT_TRUE(Is(r.error(), kErrCoreValue));
  }
  ASSERT_TRUE(core_->Chats().ResetOversized(ctx_, chat_.ID + 100, {}, "x").error().What().ends_with("not a conversation"));
  auto ok = core_->Chats().ResetOversized(ctx_, chat_.ID, {}, "x");
  ASSERT_FALSE(ok);  // claimed a moment ago above
  EXPECT_EQ(ok.error().What(), "the conversation was already reset automatically a moment ago");
}

TEST_F(HandoffTest, AnEmptyConversationGivesTheEmptySections) {
  // The whole text is compared, so the order of the sections, the blank lines between them and the
  // placeholders for empty sections are all fixed here.
  EXPECT_EQ(Text(),
            "[orim-agent] Your previous session was cleared by the operator; continue from this summary; don't "
            "greet.\n\n## Recent conversation (oldest first, trimmed)\n(nothing recent)\n\n## Open inbox items for "
            "this conversation\n(none)\n\n## Where things stand\nRead `/wiki/Agent/open.md` and "
            "`/wiki/Agent/log.md` before you continue any work; keep them current.\n\nNothing waits for an answer: "
            "reply with one short line that you are ready.");
  // The test posts no message: a non-empty replay list is enough to swap the closing line for the
  // one announcing the owner's message. The reason gets its own line, directly under the opening.
  const std::string over = Text({1}, "oversize", "Prompt is too long");
  EXPECT_TRUE(over.starts_with("[orim-agent] Your previous session grew too large and was reset; continue from "
                               "this summary; don't greet.\nThe engine refused the old session: Prompt is too "
                               "long\n\n## Recent conversation"));
  EXPECT_TRUE(over.ends_with("\nAnn's message that the old session could not take follows; answer it now."));
}

// Of everything posted here only two lines may survive. The others each meet one ground for being
// left out: older than a plain clear, equal to the first prompt, replayed, pending, flagged auto
// or quiet, a compaction, a system line, or blank.
TEST_F(HandoffTest, TheRecentConversationSection) {
  // Before the owner's last plain clear: never summarised.
  Post(chat_.ID, "user", "before the clear");
  // This clear carries no reason, so the summary starts after it. Compare the clear with reason
  // "handoff" further down, which must not cut anything off.
  Post(chat_.ID, "system", "Chat cleared: new session", false, json::Obj{{"action", "clear"}});
  Post(chat_.ID, "user", chat_.Prompt);  // the first prompt again
  // Runs of tabs, newlines and spaces become one space, so a message always takes one line: "line
  // one two".
  Post(chat_.ID, "user", "line\tone\n\n two");
  // The limit counts characters, not bytes: 700 are cut to 600 plus an ellipsis, although 600 of
  // these take 1,200 bytes in UTF-8.
  Post(chat_.ID, "assistant", repeat("ä", 700));
  // Its ID goes into the replay list below. The next session receives it as a message of its own,
  // so the summary must not show it a second time.
  const store::Message replayed = Post(chat_.ID, "user", "replayed");
  Post(chat_.ID, "user", "pending", true);
  Post(chat_.ID, "user", "auto", false, json::Obj{{"auto", true}});
  Post(chat_.ID, "assistant", "quiet", false, json::Obj{{"quiet", true}});
  // If this clear ended the history as the plain one does, both expected lines would vanish, since
  // they were posted before it.
  Post(chat_.ID, "system", "handed off", false, json::Obj{{"action", "clear"}, {"reason", "handoff"}});
  Post(chat_.ID, "user", "compaction", false, json::Obj{{"action", "compact"}});
  Post(chat_.ID, "system", "a system line");
  Post(chat_.ID, "user", "   ");
  auto lines = CoreAccess::HandoffMessages(*core_, ctx_, Task(chat_.ID), "Ann", {replayed.ID});
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{"Ann: line one two", "you: " + repeat("ä", 600) + "…"}));
}

TEST_F(HandoffTest, TheSummaryKeepsTwentyLinesWithinItsBudget) {
  // 21 messages against a limit of 20: the oldest, m0, is dropped, and the rest come back oldest
  // first.
  for (int i = 0; i < 21; ++i) Post(chat_.ID, "user", "m" + std::to_string(i));
  auto lines = CoreAccess::HandoffMessages(*core_, ctx_, Task(chat_.ID), "Ann", {});
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 20u);
  EXPECT_EQ(lines->front(), "Ann: m1");
  EXPECT_EQ(lines->back(), "Ann: m20");

  // 600-character lines ("Ann: " + 600 = 605): the 20th would pass 12,000;
  // the short one before them is never reached.
  Post(chat_.ID, "user", "short");
  // The single digit keeps each message at exactly 600 characters, so none is shortened. 19 lines
  // take 11,495 characters and a 20th would make 12,100. "Ann: short" would still fit into what is
  // left, so its absence shows that the walk back stops at the first line that doesn't fit instead
  // of skipping it.
  for (int i = 0; i < 25; ++i) Post(chat_.ID, "user", repeat("x", 599) + std::to_string(i % 10));
  lines = CoreAccess::HandoffMessages(*core_, ctx_, Task(chat_.ID), "Ann", {});
  ASSERT_TRUE(lines);
  EXPECT_EQ(lines->size(), 19u);
  for (const auto& l : *lines) EXPECT_EQ(l.size(), 605u);
}

TEST_F(HandoffTest, TheInboxSectionStopsAtTwentyLines) {
  const int64_t other = AddTask("task", "work");
  // 13 decisions and 12 reviews make 25 items: 20 are listed and the last line counts the other 5.
  // The decisions hang on another task and the reviews name none, yet the main chat lists both.
  for (int i = 0; i < 13; ++i) {
    ASSERT_TRUE(st_->AddQuestion(ctx_, other, "decision", "q" + std::to_string(i) + "\n text", nullptr,
                                 json::Obj{{"title", "Decide\t" + std::to_string(i)}}));
  }
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(st_->AddInboxItem(ctx_, store::NewInboxItem{.Kind = "review", .Title = "item " + std::to_string(i)}));
  }
  auto lines = CoreAccess::HandoffInbox(*core_, ctx_, Task(chat_.ID));
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 21u);
  EXPECT_TRUE((*lines)[0].starts_with("- decision #"));
  // The title is shown, not the question's text, and its tab has become a space.
  EXPECT_TRUE((*lines)[0].ends_with(": Decide 0"));
  EXPECT_TRUE((*lines)[13].starts_with("- review #"));
  EXPECT_TRUE((*lines)[13].ends_with(": item 0"));
  EXPECT_EQ(lines->back(), "- …and 5 more (list_my_inbox)");

  // A sub-agent's chat counts only that agent's items; its paths are its
  // knowledge folder.
  const store::Agent sara = AddAgent("sara", "Sara");
  auto sara_chat = core_->Chats().ChatTask(ctx_, sara);
  ASSERT_TRUE(sara_chat);
  // None of the 25 items above belongs to Sara, so her section is empty.
  EXPECT_TRUE(CoreAccess::HandoffInbox(*core_, ctx_, *sara_chat)->empty());
  EXPECT_EQ(CoreAccess::HandoffWiki(*core_, ctx_, *sara_chat),
            std::make_pair(std::string("/wiki/Agent/Agents/sara/open.md"), std::string("/wiki/Agent/Agents/sara/log.md")));
  EXPECT_EQ(CoreAccess::HandoffWiki(*core_, ctx_, Task(chat_.ID)),
            std::make_pair(std::string("/wiki/Agent/open.md"), std::string("/wiki/Agent/log.md")));
}

TEST_F(HandoffTest, TheStoredClearMessages) {
  // Gives the chat a session to lose, so that the empty SessionID below proves something.
  ASSERT_TRUE(st_->UpdateTask(ctx_, chat_.ID, {{"session_id", store::Arg("s1")}}));
  auto cleared = core_->Chats().ClearChatHandoff(ctx_, std::nullopt);
  ASSERT_TRUE(cleared) << cleared.error().What();
  EXPECT_EQ(cleared->Status, "queued");
  EXPECT_FALSE(cleared->SessionID);
  auto m = Msgs(chat_.ID).back();
  EXPECT_EQ(m.Role, "system");
  EXPECT_EQ(m.Pending, 1);
  // The reason "handoff" is what keeps this clear from cutting the history in a later summary.
  EXPECT_EQ(*json::Marshal(m.Event), R"({"action":"clear","reason":"handoff","auto":true})");
  EXPECT_TRUE(m.Text.ends_with("\nNothing waits for an answer: reply with one short line that you are ready."));
  EXPECT_TRUE(Logged(fmt::format("chat {}: cleared with a handoff", chat_.ID)));

  // Takes the first summary off the queue, so the oversize reset starts with nothing waiting.
  ASSERT_TRUE(st_->TakePending(ctx_, chat_.ID));
  const store::Message a = Post(chat_.ID, "user", "first");
  const store::Message b = Post(chat_.ID, "user", "second");
  // This succeeds with the clock unmoved since the operator's clear: that clear takes no claim on
  // the automatic reset.
  ASSERT_TRUE(core_->Chats().ResetOversized(ctx_, chat_.ID, {a.ID, b.ID}, "Prompt is too long"));
  auto msgs = Msgs(chat_.ID);
  m = msgs.back();
  EXPECT_EQ(*json::Marshal(m.Event), R"({"action":"clear","reason":"oversize"})");
  EXPECT_TRUE(m.Text.ends_with("\nAnn's message that the old session could not take follows; answer it now."));
  // The replay marks the same rows pending again; it doesn't depend on their having been pending
  // before.
  for (const auto& x : msgs) {
    if (x.ID == a.ID || x.ID == b.ID) {
      EXPECT_EQ(x.Pending, 1);
    }
  }
  EXPECT_TRUE(Logged(fmt::format("chat {}: the engine refused its session as too large (Prompt is too long); "
                                 "started a fresh session with a handoff, replaying 2 message(s)",
                                 chat_.ID)));
}

TEST_F(HandoffTest, AnOversizedChatsNextRunOpensWithTheHandoff) {
  // With a session on the row the first run has something to resume, and the scripted engine
  // refuses it with the error that triggers the reset.
  ASSERT_TRUE(st_->UpdateTask(ctx_, chat_.ID, {{"session_id", store::Arg("old-session")}}));
  Scenario(R"({"turn": [[{"result": {"is_error": true, "subtype": "error", "result": "Prompt is too long"}}]]})");
  ASSERT_TRUE(core_->Chats().Chat(ctx_, "please continue", "user", json::Value(), std::nullopt, true));
  ASSERT_TRUE(runner::RunnerAccess::schedule(*runner_, ctx_));
  ASSERT_TRUE(WaitFor([&] {
    auto msgs = Msgs(chat_.ID, "system");
    return !msgs.empty() && msgs.back().Text.starts_with("[orim-agent] Your previous session grew too large");
  }));
  // The message can appear before the run has ended, so the row is checked only once the runner is
  // idle.
  ASSERT_TRUE(WaitIdle(*runner_));
  ASSERT_TRUE(WaitStatus(chat_.ID, "queued"));
  EXPECT_FALSE(Task(chat_.ID).SessionID);

  // Marks where the second run's input begins; the first run was also sent "please continue",
  // which would spoil the order check below.
  const size_t seen = EngineLog("stdin").size();
  Scenario(R"({"turn": [[{"init": "new-session"}, {"result": {"result": "ready"}}]]})");
  ASSERT_TRUE(runner::RunnerAccess::schedule(*runner_, ctx_));
  ASSERT_TRUE(WaitStatus(chat_.ID, "done"));
  auto stdin_lines = EngineLog("stdin");
  ASSERT_GT(stdin_lines.size(), seen);
  std::string input;
  for (size_t i = seen; i < stdin_lines.size(); ++i) input += std::string(stdin_lines[i].Str()) + "\n";
  // Input reaches the engine as JSON, so a line break in the text appears as a backslash and an n.
  const size_t header = input.find(
      "[orim-agent] Your previous session grew too large and was reset; continue from this summary; don't greet."
      "\\nThe engine refused the old session: Prompt is too long");
  const size_t replay = input.find("please continue");
  ASSERT_NE(header, std::string::npos) << input;
  ASSERT_NE(replay, std::string::npos) << input;
  EXPECT_LT(header, replay);
  // The replayed owner message is not in the summary itself.
  EXPECT_NE(input.find("(nothing recent)"), std::string::npos);
  auto argv = EngineLog("argv");
  ASSERT_FALSE(argv.empty());
  // The last command line belongs to the second run. Resuming there would bring back the session
  // that was refused.
  EXPECT_EQ(json::Marshal(argv.back())->find("--resume"), std::string::npos);
}

}  // namespace
}  // namespace orim::core

namespace orim::core {
namespace {

TEST_F(HandoffTest, AHandoffClearStopsALiveChatAndQueuesTheSummary) {
  // A background shell keeps the engine's input open after its result.
  Scenario(R"({"turn": [[{"init": "s1"}, {"text": "working on it"}, {"background": 1}, {"result": {"result": "ok"}}],
                        [{"sleep": 30}]]})");
  ASSERT_TRUE(core_->Chats().Chat(ctx_, "plan the week", "user", json::Value(), std::nullopt, true));
  ASSERT_TRUE(runner::RunnerAccess::schedule(*runner_, ctx_));
  ASSERT_TRUE(WaitFor([&] { return Task(chat_.ID).SessionID == "s1" && !Msgs(chat_.ID, "assistant").empty(); }));
  // A second turn keeps the run busy.
  ASSERT_TRUE(WaitFor([&] {
    // RunOf may have no run to report yet; the default RunInfo lets the poll go on instead of
    // failing.
    return runner_->StdinOpen(chat_.ID) && runner_->RunOf(chat_.ID).value_or(runner::RunInfo{}).AfterResult;
  }));
  ASSERT_TRUE(core_->Chats().Chat(ctx_, "and the next", "user", json::Value(), std::nullopt, true));
  // Two input lines mean that the engine has been given both messages. Clearing sooner could find
  // the second still pending, and pending messages stay out of the summary.
  ASSERT_TRUE(WaitFor([&] { return EngineLog("stdin").size() >= 2; }));

  // The second turn sleeps for 30 seconds, so the clear has to stop the run rather than wait for
  // it to finish.
  auto cleared = core_->Chats().ClearChatHandoff(ctx_, std::nullopt);
  ASSERT_TRUE(cleared) << cleared.error().What();
  EXPECT_FALSE(runner_->Live(chat_.ID));
  EXPECT_EQ(cleared->Status, "queued");
  EXPECT_FALSE(cleared->SessionID);
  auto pending = st_->TakePending(ctx_, chat_.ID);
  ASSERT_TRUE(pending);
  ASSERT_EQ(pending->size(), 1u);  // the summary alone
  const std::string& text = (*pending)[0].Text;
  EXPECT_TRUE(text.starts_with("[orim-agent] Your previous session was cleared by the operator;"));
  EXPECT_NE(text.find("Ann: plan the week\nyou: working on it\nAnn: and the next\n"), std::string::npos)
      << text;
  // The clear must also leave a wake for the runner, as it has just queued the chat again.
  EXPECT_TRUE(runner::RunnerAccess::takeWake(*runner_));
}

}  // namespace
}  // namespace orim::core
