// What a bot does with what it receives, driven through onUpdate on the
// fake Bot API: who is served, the main chat, replies, commands and buttons.
#include <gtest/gtest.h>

#include "bridges/format.h"
#include "bridges/telegram.h"
#include "fakes/botapi/botapi.h"
#include "fixture.h"

namespace orim::bridges {
namespace {

using fakes::FakeBotAPI;
using testing::LogLines;
using testing::RecordingHost;

// A core that records what reaches it.
class InboundCore : public testing::FakeCore {
 public:
  // One line for each recorded call, in order. Tests compare the whole list, so an extra call
  // fails them too. The methods that just read, such as ListTasks and ChatBusy, leave no line
  // here.
  std::vector<std::string> calls;
  // What OpenQuestions returns. A button carries just an index, so the option's text has to come
  // from here.
  std::vector<store::Question> open;
  bool conflict = false;

  Result<void> Chat(const base::Context&, const std::string& text, AgentID) override {
    calls.push_back("chat " + text);
    return {};
  }
  // Counted apart from calls, so a busy check can be tested for without changing the expected
  // lists.
  int busyAsked = 0;
  bool ChatBusy(const base::Context&) override {
    ++busyAsked;
    return false;
  }
  Result<void> Answer(const base::Context&, int64_t q, const std::string& text) override {
    calls.push_back(fmt::format("answer {} {}", q, text));
    return {};
  }
  Result<void> Stop(const base::Context&, int64_t id) override {
    // The one id that has no task. It returns before recording, so the failed stop leaves calls
    // empty.
    if (id == 99999) return Error(kErrNoSuchTask, "no such task");
    calls.push_back(fmt::format("stop {}", id));
    return {};
  }
  Result<void> ClearChat(const base::Context&, AgentID) override {
    calls.push_back("clear");
    return {};
  }
  Result<store::Task> ChatTask(const base::Context&, AgentID) override {
    store::Task t;
    t.ID = 1;
    t.Kind = "chat";
    return t;
  }
  Result<store::Task> SetChatModel(const base::Context&, const std::string& model, AgentID) override {
    calls.push_back("model " + model);
    return store::Task{};
  }
  // Two tasks to test the "/tasks" listing: the one of kind "chat" must be left out, and the
  // other's title of 61 characters is one too long, so it is shown as 59 and an ellipsis, 60 in
  // all.
  Result<std::vector<store::Task>> ListTasks(const base::Context&, int) override {
    store::Task chat, t;
    chat.ID = 1;
    chat.Kind = "chat";
    chat.Status = "waiting";
    t.ID = 12;
    t.Kind = "task";
    t.Title = std::string(61, 'x');
    t.Status = "running";
    return std::vector<store::Task>{chat, t};
  }
  // The archived agent must not appear in the "/agents" reply. The two counts of the active one
  // become "2 waiting on you, 0 open items".
  Result<std::vector<Agent>> ListAgents(const base::Context&) override {
    Agent w, old;
    w.ID = 2;
    w.Name = "Writer";
    w.Status = "active";
    w.Counts = Agent::CountsT{2, 0};
    old.ID = 3;
    old.Slug = "old";
    old.Status = "archived";
    return std::vector<Agent>{w, old};
  }
  Result<std::vector<store::Question>> OpenQuestions(const base::Context&) override { return open; }
  Result<void> InboxAct(const base::Context&, int64_t item, const std::string& action,
                        const std::optional<std::string>& response, const std::string& until) override {
    // A missing response is written as "-" and the until value stands in brackets, so accepting
    // item 8 reads "act 8 accept - []" and snoozing it for an hour "act 8 snooze - [1h]".
    calls.push_back(fmt::format("act {} {} {} [{}]", item, action, response.value_or("-"), until));
    // The conflict comes after the recording, so the attempt is still listed in calls.
    if (conflict) {
      InboxEntry e;
      e.ID = item;
      e.Status = "done";
      return MakeInboxConflict(e);
    }
    return {};
  }
};

class ClaimHost : public RecordingHost {
 public:
  bool accept = false;
  std::vector<Candidate> claims;
  // Keeps the candidate whether or not the claim is accepted, so a test can count the requests.
  bool Claim(const base::Context&, const std::string&, const Candidate& c, double) override {
    claims.push_back(c);
    return accept;
  }
};

// Chat and sender are separate arguments, but the chat type is always private. First and last name
// are given apart so that a test can see them joined as "Sara K".
json::Obj Message(int64_t chat, int64_t from, std::string text) {
  return json::Obj{{"message_id", 300},
                   {"date", 1000},
                   {"chat", json::Obj{{"id", chat}, {"type", "private"}}},
                   {"from", json::Obj{{"id", from}, {"is_bot", false}, {"first_name", "Sara"}, {"last_name", "K"}}},
                   {"text", std::move(text)}};
}

class InboundTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_.endpoint = api_.Base();
    host_.core = &core_;
    // The messages the bridge already knows in chat 7: question 5 went out as message 200, the
    // review item 8 as 210 and the digest item 9 as 220. The reply tests rely on these ids, and
    // the state has to be in place before Make starts the bridge.
    host_.state = R"({"questions":{"5":[7,200,3]},"inbox":{"8":[7,210,null,"review"],"9":[7,220,null,"digest"]}})";
  }
  // Owner 7 matches the default sender of Say and the chat in the saved state. Passing no owner
  // gives a bridge still waiting to be paired. A second call replaces the bridge, so a pointer
  // from an earlier call is no longer valid.
  Telegram* Make(std::optional<int64_t> owner = 7) {
    bridge_ = NewTelegram(&host_, "telegram");
    bridge_->b.Logf = log_.Func();
    Config c;
    c.Enabled = true;
    c.Token = api_.Token();
    c.OwnerID = owner;
    EXPECT_TRUE(bridge_->Start(ctx_, c));
    // Drops the calls made while starting, so tests count just what their own updates cause.
    api_.ClearLog();
    return bridge_.get();
  }
  void Feed(json::Obj update) {
    // Braces evaluate their parts from left to right, so next_ is already raised when the JSON is
    // built and both places carry the same update id.
    bridge_->onUpdate(ctx_, botapi::Update{++next_, json::Value(update.With("update_id", next_))});
  }
  // The sender's id doubles as the chat id, as in a private chat on Telegram.
  void Say(std::string text, int64_t from = 7) { Feed(json::Obj{{"message", Message(from, from, std::move(text))}}); }
  std::vector<std::string> Sent() {
    std::vector<std::string> out;
    for (const auto& c : api_.Calls("sendMessage")) out.push_back(c.Param("text"));
    return out;
  }

  FakeBotAPI api_;
  InboundCore core_;
  ClaimHost host_;
  LogLines log_;
  base::Context ctx_;
  // Declared after the API, core, host, log and context it works with, so it is destroyed before
  // them.
  std::unique_ptr<Telegram> bridge_;
  int64_t next_ = 0;
};

TEST_F(InboundTest, StrangerOwnerAndPairingCandidates) {
  Make();
  Say("hi", 777);
  EXPECT_TRUE(log_.Has("ignored message from 777 in 777"));
  EXPECT_TRUE(Sent().empty());
  Say("hello");
  EXPECT_EQ(core_.calls, (std::vector<std::string>{"chat hello"}));
  // The stranger's message came earlier in the same log, so a count of one also shows that it got
  // no reaction.
  ASSERT_EQ(api_.Count("setMessageReaction"), 1u);
  EXPECT_EQ(api_.Calls("setMessageReaction")[0].Param("reaction"), R"([{"type":"emoji","emoji":"👀"}])");

  // From here on there is no owner, so a plain message from an unknown user becomes a claim
  // instead of being ignored.
  Make(std::nullopt);
  host_.accept = true;
  Say("hi there", 55);
  ASSERT_EQ(host_.claims.size(), 1u);
  EXPECT_EQ(host_.claims[0].Name, "Sara K");
  EXPECT_EQ(Sent(), (std::vector<std::string>{"👋 Got it. Confirm it's you in Orim AI to finish connecting."}));
  Say("/pair 123456", 55);
  EXPECT_EQ(host_.claims.size(), 1u);  // "/pair" is no candidate request
  EXPECT_EQ(Sent().back(), "Invalid or expired pairing code.");
}

// The 👀 goes out beside the message's handling: a slow reaction still
// comes before the bot's own answer to the message, and the handling ends
// only once it is through. A plain text for the main chat, with no spoken
// turn pending, does not ask the core whether the chat is busy.
TEST_F(InboundTest, ReactionBeforeTheAnswerAndNoBusyCheckForPlainText) {
  Make();
  fakes::BotReply slow = fakes::BotReply::OkWith(json::Value(true));
  slow.Delay = std::chrono::milliseconds(200);
  api_.Always("setMessageReaction", slow);
  // A command that is answered with a message, so there is something for the slow reaction to come
  // before.
  Say("/tasks");
  std::vector<std::string> order;
  for (const auto& c : api_.Calls()) order.push_back(c.Method);
  EXPECT_EQ(order, (std::vector<std::string>{"setMessageReaction", "sendMessage"}));

  api_.ClearLog();
  Say("hello");
  EXPECT_EQ(api_.Count("setMessageReaction"), 1u);  // sent by the time the handling returned
  EXPECT_EQ(core_.calls.back(), "chat hello");
  EXPECT_EQ(core_.busyAsked, 0);
}

TEST_F(InboundTest, Commands) {
  // Persian digits and a leading "#" are accepted, so "#۱۲" stops task 12, while "-3" gets the
  // usage line. A command may also carry the bot's name after "@".
  struct Case {
    std::string text;
    std::string reply;
    std::string call;  // "" : none
  } cases[] = {
      {"/stop #۱۲", "⏹ stopping #12", "stop 12"},
      {"/stop 99999", "No task #99999", ""},
      {"/stop", "Usage: /stop <id>", ""},
      {"/stop -3", "Usage: /stop <id>", ""},
      {"/agents", "• Writer [active]: 2 waiting on you, 0 open items", ""},
      {"/new", "🧹 Chat cleared. Next message starts a fresh session.", "clear"},
      {"/model default", "🧠 Chat now uses default from the next turn.", "model default"},
      {"/model", "🧠 Chat model: default.", ""},
      {"/tasks@orim_test_bot", "#12 [running] " + std::string(59, 'x') + "…", ""},
      {"/help",
       "Talk to me here and I'll answer as Orim AI's chat.\n/new clear the chat (fresh session)\n/compact [focus] "
       "compact the chat's context\n/model [opus|sonnet|haiku|default] show or set the chat's model\n/tasks list "
       "recent tasks\n/stop <id> stop a task\n/agents list sub-agents\nAnswer a question with its buttons, or "
       "reply to it with text.\nIn a sub-agent's topic (or replying to its message) you talk to that sub-agent; "
       "/new, /compact and /model act on it.",
       ""},
  };
  Make();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // One bridge serves all cases, so both records are emptied before each command.
    api_.ClearLog();
    core_.calls.clear();
    Say(c.text);
    ASSERT_EQ(Sent().size(), 1u);
    EXPECT_EQ(Sent()[0], escapeHTML(c.reply, false));  // sent as HTML
    EXPECT_EQ(core_.calls, c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
  }
  // "/model" and a line break is no model command.
  api_.ClearLog();
  Say("/model\nopus");
  // The text falls through to the help reply, which begins with these words.
  EXPECT_TRUE(Sent()[0].starts_with("Talk to me here"));
}

TEST_F(InboundTest, RepliesAnswerRequestChangesOrQuote) {
  Make();
  // Sends a reply from the owner to the given message. The quoted text matters just when that
  // message is not one the bot takes an answer for.
  auto reply = [&](int64_t to, std::string text, std::string quoted = "") {
    json::Obj m = Message(7, 7, std::move(text));
    m = m.With("reply_to_message", json::Obj{{"message_id", to}, {"text", quoted}});
    Feed(json::Obj{{"message", m}});
  };
  // The target decides the route: 200 answers its question and 210 requests changes on the review.
  // The digest at 220 takes no answer, and 230 and 231 are unknown, so those texts go to the chat
  // with a quote. A quote may have 300 characters: 301 are cut to 299 and an ellipsis, 300 stay
  // whole.
  reply(200, "yes please");
  reply(210, "tighten the intro");
  reply(220, "thanks", "the digest");
  reply(230, "and?", std::string(301, 'q'));
  reply(231, "whole", std::string(300, 'w'));
  EXPECT_EQ(core_.calls, (std::vector<std::string>{
                             "answer 5 yes please",
                             "act 8 request_changes tighten the intro []",
                             "chat > (replying to: «the digest»)\n\nthanks",
                             "chat > (replying to: «" + std::string(299, 'q') + "…»)\n\nand?",
                             "chat > (replying to: «" + std::string(300, 'w') + "»)\n\nwhole",
                         }));
  // The review was open to the bot but is done in the core, so the reply's sender is told that
  // instead of getting an error.
  core_.conflict = true;
  api_.ClearLog();
  reply(210, "again");
  EXPECT_EQ(Sent(), (std::vector<std::string>{"Already handled."}));
}

TEST_F(InboundTest, Buttons) {
  store::Question q;
  q.ID = 5;
  q.Kind = "decision";
  q.Options = json::List{"red", "green", "blue"};
  // Question 5 alone is open, so a press for question 6 is reported as already answered or closed.
  core_.open = {q};
  Make();
  auto press = [&](std::string data, int64_t from = 7) {
    Feed(json::Obj{{"callback_query",
                    json::Obj{{"id", "cb1"},
                              {"from", json::Obj{{"id", from}, {"is_bot", false}, {"first_name", "S"}}},
                              {"message", json::Obj{{"message_id", 200}, {"chat", json::Obj{{"id", from}, {"type", "private"}}}}},
                              {"data", std::move(data)}}}});
    auto acks = api_.Calls("answerCallbackQuery");
    // Tells a press that got no acknowledgement from one acknowledged without a text. The log is
    // not emptied between presses, so the last entry is read.
    return acks.empty() ? std::string("<none>") : acks.back().Has("text") ? acks.back().Param("text") : "<empty>";
  };
  // The option index may count from the end: -1 of three options is "blue", while 7 is out of
  // range. A stranger's press is acknowledged with no text, and nothing is done for it.
  struct Case {
    std::string data;
    int64_t from;
    std::string answer;
  } cases[] = {
      {"q:5:-1", 7, "Answered"},
      {"q:5:0", 7, "Answered"},
      {"q:5", 7, "Failed: expected 3 parts in the button data, got 2"},
      {"q:5:7", 7, "Failed: list index out of range"},
      {"q:6:0", 7, "Already answered or closed"},
      {"q:5:0", 777, "<empty>"},
      {"i:8:accept", 7, "Done"},
      {"i:8:snooze:1h", 7, "Snoozed"},
      {"i:x:accept", 7, "Failed: invalid item id: 'x'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data);
    EXPECT_EQ(press(c.data, c.from), c.answer);
  }
  // Four of the nine presses reach the core; the malformed, closed and foreign ones leave no call.
  EXPECT_EQ(core_.calls, (std::vector<std::string>{"answer 5 blue", "answer 5 red", "act 8 accept - []",
                                                   "act 8 snooze - [1h]"}));
  EXPECT_TRUE(log_.Has("ignored callback from 777"));
}

}  // namespace
}  // namespace orim::bridges
