// Chats: finding or making the chat tasks (also under concurrent first
// posts), the agent-state rules, posting (the question short cut), clear,
// compact, the chat's model and the report of an ended background task,
// through the runner and the fake engine.
#include <latch>
#include <thread>

#include "base/utf8.h"
#include "core/core_fixture.h"

namespace orim::core {
namespace {

using testing::CoreTest;
using testing::repeat;

// A failed read turns into an empty list, so a test that expects one chat then fails on the size
// and does not go on with a bad result.
std::vector<store::Task> chatTasks(store::Store& st, const base::Context& ctx) {
  store::TaskFilter f;
  f.Kind = "chat";
  f.Limit = -1;
  return st.Tasks(ctx, f).value_or(std::vector<store::Task>{});
}

TEST(ChatPrompt, TheMainPromptIsTheFixedTextWithTheOwnerFilledIn) {
  // The size is in bytes and pins the fixed text: an edit that changes its length has to change
  // this number as well.
  EXPECT_EQ(MainChatTemplate().size(), 2780u);
  EXPECT_TRUE(MainChatTemplate().starts_with(
      "You are Orim AI, {owner}'s one agent, in your long-running chat with {owner}."));
  const std::string p = MainChatPrompt("Sara");
  EXPECT_TRUE(p.starts_with("You are Orim AI, Sara's one agent, in your long-running chat with Sara."));
  // The name stands in more than one place, twice in the first sentence alone, so every
  // placeholder has to be replaced and not just the first.
  EXPECT_EQ(p.find("{owner}"), std::string::npos);
  // The eleven points, in order.
  size_t at = 0;
  for (int i = 1; i <= 11; ++i) {
    // The search goes on from the point before, so the numbers have to come in rising order. The
    // ". " after the number keeps "1" from matching at "10" or "11", and the line break before it
    // keeps numbers inside a sentence out.
    const size_t next = p.find("\n" + std::to_string(i) + ". ", at);
    ASSERT_NE(next, std::string::npos) << i;
    at = next + 1;
  }
  for (std::string_view must : {"create_task", "[task #N ... done|failed|cancelled]", "tell_agent", "@manager",
                                "Agent/knowledge/autonomous-drive.md", "file_decision", "در حال انجام", "📅",
                                "Agent/rules.json", "log.md"}) {
    EXPECT_NE(p.find(must), std::string::npos) << must;
  }
}

TEST(RequireAgent, TheStateTable) {
  struct Case {
    std::string_view action, status, text;
  };
  // The same state is worded by action: a draft is refused for "move", "task" and "tell", each
  // with its own text, and passes for "chat". Paused stops "tell" alone. AgentStatesGuardTheChats
  // shows that making the chat of a draft is still refused, with the text that "move" has here.
  const Case cases[] = {
      {"chat", "archived", "Sara is archived: resume it first"},
      {"move", "archived", "Sara is archived: resume it first"},
      {"move", "draft", "Sara is a draft: approve it first"},
      {"task", "draft", "Sara is draft: it cannot start tasks"},
      {"task", "archived", "Sara is archived: it cannot start tasks"},
      {"tell", "draft", "Sara is a draft waiting for the owner's approval"},
      {"tell", "paused", "Sara is paused by the owner and takes nothing until they resume it"},
      {"tell", "archived", "Sara is archived; the owner can bring it back"},
      {"chat", "active", ""}, {"chat", "paused", ""}, {"chat", "draft", ""},
      {"task", "paused", ""}, {"move", "paused", ""}, {"tell", "active", ""},
  };
  for (const Case& c : cases) {
    store::Agent a;
    a.Name = "Sara";
    a.Status = std::string(c.status);
    auto r = RequireAgent(a, c.action);
    if (c.text.empty()) {
      EXPECT_TRUE(r) << c.action << " " << c.status;
    } else {
      ASSERT_FALSE(r) << c.action << " " << c.status;
      EXPECT_EQ(r.error().What(), c.text);
      EXPECT_TRUE(Is(r.error(), kErrAgentState));
    }
  }
}

TEST(EndText, HeaderAndTrimmedResult) {
  store::Task t;
  t.ID = 7;
  t.Title = "t";
  t.Status = "done";
  EXPECT_EQ(EndText(t), "[task #7 \"t\" done]");
  // A result of blanks counts as none, so the header stands without a line break after it.
  t.Result = "  \n ";
  EXPECT_EQ(EndText(t), "[task #7 \"t\" done]");
  t.Result = " ok \n";
  EXPECT_EQ(EndText(t), "[task #7 \"t\" done]\nok");
  // The limit counts characters: 3000 "é" are 6000 bytes and still pass whole. One more, below,
  // cuts the text back to 3000 and adds the mark on a line of its own.
  t.Result = repeat("é", 3000);
  EXPECT_EQ(EndText(t), "[task #7 \"t\" done]\n" + repeat("é", 3000));
  t.Result = repeat("é", 3001);
  EXPECT_EQ(EndText(t), "[task #7 \"t\" done]\n" + repeat("é", 3000) + "\n…(trimmed; full result in the task)");
}

TEST_F(CoreTest, ConcurrentFirstPostsMakeOneMainChat) {
  constexpr int kPosts = 10;
  // Every thread waits here until all ten have arrived, so that the posts overlap. Started one by
  // one, the first could have made the chat before the others began.
  std::latch go(kPosts);
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < kPosts; ++i) {
    // The number is copied, since the loop goes on changing i while the threads run.
    ts.emplace_back([&, i] {
      go.arrive_and_wait();
      if (core_->Chats().Chat(ctx_, "hello " + std::to_string(i), "user", json::Value(), std::nullopt, true)) ++ok;
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, kPosts);
  auto chats = chatTasks(*st_, ctx_);
  ASSERT_EQ(chats.size(), 1u);
  const store::Task& chat = chats[0];
  EXPECT_EQ(chat.Title, "Chat");
  EXPECT_EQ(chat.Status, "queued");
  EXPECT_EQ(chat.Prompt, MainChatPrompt("the owner"));
  auto msgs = Msgs(chat.ID);
  // The prompt and ten posts make eleven messages. The prompt has to come first, while the order
  // of the posts is left open because the threads run in any order.
  ASSERT_EQ(msgs.size(), 1u + kPosts);
  EXPECT_EQ(msgs[0].Text, chat.Prompt);
  EXPECT_EQ(msgs[0].Pending, 0);  // the prompt is history, never a turn
  for (size_t i = 1; i < msgs.size(); ++i) EXPECT_EQ(msgs[i].Pending, 1);

  // The engine's first run takes the posts, never the prompt.
  Scenario(R"({"turn": [[{"init": "s1"}, {"result": {"result": "hi"}}]]})");
  ASSERT_TRUE(runner::RunnerAccess::schedule(*runner_, ctx_));
  ASSERT_TRUE(WaitStatus(chat.ID, "done"));
  for (const auto& line : EngineLog("stdin")) {
    EXPECT_EQ(line.Str().find("You are Orim AI"), std::string::npos);
  }
  // Without this the loop above would pass on an empty log and prove nothing.
  EXPECT_FALSE(EngineLog("stdin").empty());
}

TEST_F(CoreTest, ConcurrentFirstPostsMakeOneSubAgentChat) {
  const store::Agent sara = AddAgent("sara", "Sara");
  constexpr int kPosts = 10;
  std::latch go(kPosts);
  std::vector<std::thread> ts;
  std::mutex mu;
  std::set<int64_t> ids;
  for (int i = 0; i < kPosts; ++i) {
    ts.emplace_back([&] {
      go.arrive_and_wait();
      auto t = core_->Chats().ChatTask(ctx_, sara);
      // The set is shared and needs the lock. It is taken after the call, because holding it
      // earlier would make the calls run one after another and remove the race under test.
      std::lock_guard lock(mu);
      // A failed call adds -1, which shows up either as a second id or as an id that is not above
      // zero.
      ids.insert(t ? t->ID : -1);
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_EQ(ids.size(), 1u);
  const int64_t id = *ids.begin();
  ASSERT_GT(id, 0);
  auto chats = chatTasks(*st_, ctx_);
  ASSERT_EQ(chats.size(), 1u);
  EXPECT_EQ(chats[0].Title, "Sara");
  // Making a chat gives it nothing to run, so it starts as "done". The main chat above was
  // "queued" because posts had made it.
  EXPECT_EQ(chats[0].Status, "done");
  EXPECT_EQ(chats[0].AgentID, sara.ID);
  auto row = st_->Agent(ctx_, sara.ID);
  ASSERT_TRUE(row && *row);
  // The agent's row points to the same chat, so the threads agree with what was stored and not
  // just with each other.
  EXPECT_EQ((*row)->ChatTaskID, id);
}

TEST_F(CoreTest, AgentStatesGuardTheChats) {
  const store::Agent draft = AddAgent("drafty", "Drafty", "draft");
  auto d = core_->Chats().ChatTask(ctx_, draft);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().What(), "Drafty is a draft: approve it first");

  store::Agent arch = AddAgent("old", "Old");
  auto existing = core_->Chats().ChatTask(ctx_, arch);
  ASSERT_TRUE(existing);
  // The status changes in the store alone, and the copy in arch keeps its old one. The refusal
  // below therefore has to come from the stored row.
  ASSERT_TRUE(st_->UpdateAgent(ctx_, arch.ID, {{"status", store::Arg("archived")}}));
  auto post = core_->Chats().Chat(ctx_, "hi", "user", json::Value(), arch, true);
  ASSERT_FALSE(post);
  EXPECT_EQ(post.error().What(), "Old is archived: resume it first");
  // An archived agent's existing chat can still be fetched. What its state stops is the new post.
  auto again = core_->Chats().ChatTask(ctx_, arch);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->ID, existing->ID);

  const store::Agent paused = AddAgent("rest", "Rest", "paused");
  auto p = core_->Chats().Chat(ctx_, "for later", "user", json::Value(), paused, true);
  ASSERT_TRUE(p) << p.error().What();
  // The post to a paused agent is accepted and stays pending.
  EXPECT_EQ(Msgs(p->ID, "user").back().Pending, 1);

  // Agent lookups: an empty text or no reference never asks the store.
  for (const json::Value& ref : {json::Value(), json::Value("")}) {
    auto a = core_->Chats().AgentRow(ctx_, ref);
    ASSERT_FALSE(a);
    EXPECT_TRUE(Is(a.error(), kErrAgentNotFound));
  }
  // The error text of a failed lookup is the reference itself.
  EXPECT_EQ(core_->Chats().AgentRow(ctx_, json::Value("nobody")).error().What(), "nobody");
  auto by_slug = core_->Chats().AgentRow(ctx_, json::Value("rest"));
  ASSERT_TRUE(by_slug);
  EXPECT_EQ(by_slug->ID, paused.ID);
  // A reference made of digits is looked up as an id, one like "rest" as a slug.
  auto by_digits = core_->Chats().AgentRow(ctx_, json::Value(std::to_string(paused.ID)));
  ASSERT_TRUE(by_digits);
  EXPECT_EQ(by_digits->ID, paused.ID);
}

TEST_F(CoreTest, AnOwnerPostWhileTheRunWaitsOnAQuestionIsTheAnswer) {
  // The long sleep keeps the turn open, so the run is still live while the question is asked and
  // answered.
  Scenario(R"({"turn": [[{"init": "s1"}, {"sleep": 30}]]})");
  auto chat = core_->Chats().ChatTask(ctx_, std::nullopt);
  ASSERT_TRUE(chat);
  ASSERT_TRUE(core_->Chats().Chat(ctx_, "start", "user", json::Value(), std::nullopt, true));
  ASSERT_TRUE(runner::RunnerAccess::schedule(*runner_, ctx_));
  ASSERT_TRUE(WaitFor([&] { return runner_->Live(chat->ID); }));

  std::optional<Result<std::string>> got;
  // Ask does not return until the question is answered, so it needs a thread of its own. Its
  // result is read after the join.
  std::thread asker([&] { got = core_->Chats().Ask(ctx_, chat->ID, "question", "which colour?", std::nullopt); });
  // The question must be waiting before anything is posted. A post that came earlier would be an
  // ordinary message and not the answer.
  ASSERT_TRUE(WaitFor([&] { return runner_->Blocking(chat->ID).has_value(); }));
  const size_t before = Msgs(chat->ID).size();

  // A group line and posts with an event or role "system" are sent.
  ASSERT_TRUE(core_->Chats().GroupChat(ctx_, "group line @manager"));
  ASSERT_TRUE(core_->Chats().Chat(ctx_, "with event", "user", json::Obj{{"k", 1}}, std::nullopt, true));
  ASSERT_TRUE(core_->Chats().Chat(ctx_, "as system", "system", json::Value(), std::nullopt, true));
  EXPECT_TRUE(runner_->Blocking(chat->ID));
  // Three posts made three messages, and the question still waits: a post answers it when it comes
  // from the user, straight into the chat and without an event.
  EXPECT_EQ(Msgs(chat->ID).size(), before + 3);

  ASSERT_TRUE(core_->Chats().Chat(ctx_, "blue", "user", json::Value(), std::nullopt, true));
  asker.join();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "blue");
  // The answer goes to the one who asked and to the question's row. Stored as a message too, it
  // would reach the engine a second time as a new turn.
  for (const auto& m : Msgs(chat->ID)) EXPECT_NE(m.Text, "blue");
  auto qs = st_->Questions(ctx_, chat->ID, "");
  ASSERT_TRUE(qs);
  ASSERT_EQ(qs->size(), 1u);
  EXPECT_EQ((*qs)[0].Answer, "blue");
  // The engine still sleeps in its turn, so the run is ended here and not left to the teardown.
  ASSERT_TRUE(runner_->Stop(ctx_, chat->ID));
}

TEST_F(CoreTest, ClearStopsALiveChatAndStartsANewSession) {
  Scenario(R"({"turn": [[{"init": "s1"}, {"sleep": 30}]]})");
  auto chat = core_->Chats().Chat(ctx_, "start", "user", json::Value(), std::nullopt, true);
  ASSERT_TRUE(chat);
  ASSERT_TRUE(runner::RunnerAccess::schedule(*runner_, ctx_));
  // Being live is not enough: the session id has to be stored first, or there would be nothing for
  // the clear to drop.
  ASSERT_TRUE(WaitFor([&] { return runner_->Live(chat->ID) && Task(chat->ID).SessionID == "s1"; }));
  // This input is still waiting when the chat is cleared. The loop below checks that it does not
  // stay pending, as it would otherwise open the new session.
  Post(chat->ID, "user", "never taken", true);

  auto cleared = core_->Chats().ClearChat(ctx_, std::nullopt);
  ASSERT_TRUE(cleared) << cleared.error().What();
  EXPECT_FALSE(runner_->Live(chat->ID));
  EXPECT_EQ(cleared->Status, "done");
  EXPECT_FALSE(cleared->SessionID.has_value());
  auto msgs = Msgs(chat->ID);
  ASSERT_FALSE(msgs.empty());
  // The notice is the last message and is not pending itself, so it records the clear without
  // starting a turn.
  EXPECT_EQ(msgs.back().Role, "system");
  EXPECT_EQ(msgs.back().Text, "Chat cleared: new session");
  EXPECT_EQ(*json::Marshal(msgs.back().Event), R"({"action":"clear"})");
  EXPECT_EQ(msgs.back().Pending, 0);
  for (const auto& m : msgs) EXPECT_EQ(m.Pending, 0) << m.Text;

  // An idle chat clears at once.
  auto again = core_->Chats().ClearChat(ctx_, std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Status, "done");
}

TEST_F(CoreTest, CompactNeedsASessionAndCutsTheFocus) {
  auto chat = core_->Chats().ChatTask(ctx_, std::nullopt);
  ASSERT_TRUE(chat);
  auto none = core_->Chats().CompactChat(ctx_, "x", std::nullopt);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "nothing to compact: the chat has no session yet");
  EXPECT_TRUE(Is(none.error(), kErrCoreValue));

  // The session id is written straight into the row, which saves an engine run.
  ASSERT_TRUE(st_->UpdateTask(ctx_, chat->ID, {{"session_id", store::Arg("s1")}}));
  ASSERT_TRUE(core_->Chats().CompactChat(ctx_, "  keep \n the   plan  " + repeat("ж", 600), std::nullopt));
  auto m = Msgs(chat->ID).back();
  // Runs of blanks and line ends shrink to one space, and the result is cut to 500 characters.
  // "keep the plan " takes 14 of them, which leaves 486 of the 600 "ж".
  const std::string focus = "keep the plan " + repeat("ж", 486);
  EXPECT_EQ(base::RuneCount(focus), 500u);
  EXPECT_EQ(m.Text, "/compact " + focus);
  EXPECT_EQ(m.Role, "system");
  EXPECT_EQ(*json::Marshal(m.Event), R"({"action":"compact","focus":")" + focus + "\"}");

  ASSERT_TRUE(core_->Chats().CompactChat(ctx_, " \t ", std::nullopt));
  m = Msgs(chat->ID).back();
  // A blank focus counts as none: the command has no trailing space, and the event has no "focus"
  // key.
  EXPECT_EQ(m.Text, "/compact");
  EXPECT_EQ(*json::Marshal(m.Event), R"({"action":"compact"})");
}

TEST_F(CoreTest, SetChatModelStoresOnlyAChange) {
  auto chat = core_->Chats().ChatTask(ctx_, std::nullopt);
  ASSERT_TRUE(chat);
  auto set = core_->Chats().SetChatModel(ctx_, " Sonnet ", std::nullopt);
  ASSERT_TRUE(set);
  // The name is trimmed and put in lower case before it is stored, so the second call with
  // "sonnet" brings no change.
  EXPECT_EQ(set->Model, "sonnet");
  const double updated = Task(chat->ID).Updated;
  auto same = core_->Chats().SetChatModel(ctx_, "sonnet", std::nullopt);
  ASSERT_TRUE(same);
  // Comparing the time exactly is right here, because a row that was not written gives back the
  // same value.
  EXPECT_EQ(Task(chat->ID).Updated, updated);
  auto def = core_->Chats().SetChatModel(ctx_, "default", std::nullopt);
  ASSERT_TRUE(def);
  // "default" is stored as an empty model name and not as the word.
  EXPECT_EQ(def->Model, "");
  auto bad = core_->Chats().SetChatModel(ctx_, "two words", std::nullopt);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(Is(bad.error(), kErrCoreValue));
}

TEST_F(CoreTest, ChatBusyWithPendingInput) {
  auto busy = core_->Chats().ChatBusy(ctx_);
  ASSERT_TRUE(busy);
  // Nothing has been posted yet, and that is a plain "no" and not an error.
  EXPECT_FALSE(*busy);
  ASSERT_TRUE(core_->Chats().Chat(ctx_, "hi", "user", json::Value(), std::nullopt, true));
  // The test has started no run, so the waiting post is enough to make the chat busy.
  EXPECT_TRUE(*core_->Chats().ChatBusy(ctx_));
}

TEST_F(CoreTest, ABackgroundTaskEndIsReportedIntoItsChat) {
  auto chat = core_->Chats().ChatTask(ctx_, std::nullopt);
  ASSERT_TRUE(chat);
  // One character over the limit of EndText, so the report has to be the cut form.
  const std::string result = repeat("r", 3001);
  Scenario(R"({"turn": [[{"init": "s2"}, {"result": {"result": ")" + result + R"("}}]]})");
  auto t = core_->Tasks().CreateTask(ctx_, "do it", "t", false, std::nullopt, "");
  ASSERT_TRUE(t);
  ASSERT_TRUE(runner::RunnerAccess::schedule(*runner_, ctx_));
  ASSERT_TRUE(WaitStatus(t->ID, "done"));
  // The report may come after the task already reads "done", so it gets a wait of its own.
  ASSERT_TRUE(WaitFor([&] { return Msgs(chat->ID, "system").size() == 1; }));
  auto m = Msgs(chat->ID, "system")[0];
  EXPECT_EQ(m.Text, fmt::format("[task #{} \"t\" done]\n{}\n…(trimmed; full result in the task)", t->ID,
                                repeat("r", 3000)));
  // Doubled braces are how fmt writes a single one, so the expected text is plain JSON with the id
  // filled in.
  EXPECT_EQ(*json::Marshal(m.Event), fmt::format(R"({{"task_id":{},"title":"t","status":"done"}})", t->ID));
  // Pending makes the report input for the chat's next turn, unlike the notice of a clear.
  EXPECT_EQ(m.Pending, 1);
  // The message is stored first, then the ended chat is queued again.
  EXPECT_TRUE(WaitStatus(chat->ID, "queued"));

  // A chat's own end posts nothing.
  ASSERT_TRUE(WaitIdle(*runner_));
  Scenario(R"({"turn": [[{"result": {"result": "chat done"}}]]})");
  ASSERT_TRUE(runner::RunnerAccess::schedule(*runner_, ctx_));
  ASSERT_TRUE(WaitStatus(chat->ID, "done"));
  ASSERT_TRUE(WaitIdle(*runner_));
  // The count is read after the runner is idle again, so a report that came late would still be
  // seen. It stays at one, the report of the background task.
  EXPECT_EQ(Msgs(chat->ID, "system").size(), 1u);
}

}  // namespace
}  // namespace orim::core
