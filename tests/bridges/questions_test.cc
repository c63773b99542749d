// Questions and inbox items in chat on the fake Bot API: their messages and
// buttons, one post per open question or item, the outcome written into the
// message when it closes (also while its post is under way), and the
// catch-up at start.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "bridges/format.h"
#include "bridges/telegram.h"
#include "fakes/botapi/botapi.h"
#include "fixture.h"
#include "base/utf8.h"
#include "registry/registry.h"

namespace orim::bridges {
namespace {

using fakes::FakeBotAPI;
using testing::LogLines;
using testing::RecordingHost;

// Task 3 and the text "Which one?" are fixed, so the expected messages below all build on them.
// Options is any JSON value, which lets a case pass null or an object instead of a list.
store::Question Q(int64_t id, std::string kind, json::Value options, std::string status = "open") {
  store::Question q;
  q.ID = id;
  q.TaskID = 3;
  q.Kind = std::move(kind);
  q.Text = "Which one?";
  q.Options = std::move(options);
  q.Status = std::move(status);
  return q;
}

// Title and body carry stray spaces on purpose: the expected texts hold them trimmed, as in "Draft
// ready" and "The body.". AgentID stays unset, so a test that wants a sub-agent's item sets it
// itself.
InboxEntry Item(int64_t id, std::string kind, std::vector<std::string> actions, std::string status = "open") {
  InboxEntry e;
  e.ID = id;
  e.Source = "item";
  e.Kind = std::move(kind);
  e.Title = "Draft ready  ";
  e.Body = "  The body.  ";
  e.Status = std::move(status);
  e.Actions = std::move(actions);
  return e;
}

// The buttons as "label=data" rows joined by " | " within a row and "\n"
// between rows; "" without a keyboard.
std::string Buttons(const std::optional<json::Value>& kb) {
  if (!kb) return "";
  std::string out;
  // Relies on the Bot API shape: inline_keyboard is a list of rows and each row a list of buttons.
  // Both lists are dereferenced unchecked, so only an absent keyboard may be passed as empty.
  for (const json::Value& row : *kb->Val("inline_keyboard").IfList()) {
    if (!out.empty()) out += "\n";
    std::string line;
    for (const json::Value& b : *row.IfList()) {
      if (!line.empty()) line += " | ";
      line += std::string(b.Val("text").Str()) + "=" + std::string(b.Val("callback_data").Str());
    }
    out += line;
  }
  return out;
}

// Callback data is q:<question id>:<option index>, counted from 0, so a press names a position and
// not the option's text. The 80-letter option shows the label limit: 59 letters plus the ellipsis
// make 60 characters, while the index still points to the full option.
TEST(QuestionRender, ButtonsAndHints) {
  struct Case {
    std::string name;
    store::Question q;
    std::string buttons;
    std::string ending;
  } cases[] = {
      {"yes and no", Q(5, "question", json::List{"yes", "no"}), "yes=q:5:0\nno=q:5:1",
       "\n\nOr reply to this message with text."},
      {"approval without options", Q(6, "approval", json::Value()), "✅ Approve=q:6:0\n❌ Deny=q:6:1",
       "\n\nOr reply to this message with text."},
      {"approval with a third option", Q(7, "approval", json::List{"allow", "deny", "later"}),
       "✅ Approve=q:7:0\n❌ Deny=q:7:1\nlater=q:7:2", "\n\nOr reply to this message with text."},
      {"no options", Q(8, "question", json::List{}), "", "\n\nReply to this message to answer."},
      {"options not a list", Q(9, "decision", json::Obj{{"a", 1}}), "", "\n\nReply to this message to answer."},
      {"long option", Q(10, "question", json::List{std::string(80, 'o')}), std::string(59, 'o') + "…=q:10:0",
       "\n\nOr reply to this message with text."},
      {"options of other types", Q(11, "question", json::List{true, json::Value(), 2}),
       "True=q:11:0\nNone=q:11:1\n2=q:11:2", "\n\nOr reply to this message with text."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [text, kb] = renderQuestion(c.q);
    EXPECT_EQ(Buttons(kb), c.buttons);
    EXPECT_TRUE(text.ends_with(c.ending)) << text;
  }
  // The table checks only endings, so one text is compared whole: heading with kind, task and
  // question id, then the question, then the hint, with blank lines between.
  auto [text, kb] = renderQuestion(Q(5, "decision", json::List{"a"}));
  EXPECT_EQ(text, "🧭 Decision (task #3, q5)\n\nWhich one?\n\nOr reply to this message with text.");
  store::Question big = Q(12, "question", json::List{});
  // The limit counts characters, not bytes: 5000 letters plus heading and hint come out as exactly
  // 4000. The cut falls inside the question text, so the message ends in "x…" and the reply hint
  // is gone.
  big.Text = std::string(5000, 'x');
  EXPECT_EQ(base::RuneCount(renderQuestion(big).first), 4000u);
  EXPECT_TRUE(renderQuestion(big).first.ends_with("x…"));
}

TEST(ItemRender, LabelsButtonsAndHints) {
  // Three actions give three buttons, but not one each: request_changes becomes the reply hint,
  // and snooze splits into two buttons with the delay as a fourth part of the data. Buttons fill
  // rows of two, so "Tomorrow" moves to a second row.
  auto [text, kb] = renderItem(Item(4, "review", {"accept", "request_changes", "snooze"}));
  EXPECT_EQ(text, "📝 Review: Draft ready\n\nThe body.\n\nReply to this message with text to request changes.");
  EXPECT_EQ(Buttons(kb), "✅ Accept=i:4:accept | ⏰ 1 hour=i:4:snooze:1h\n⏰ Tomorrow=i:4:snooze:tomorrow");

  struct Case {
    std::string kind;
    std::vector<std::string> actions;
    std::string head;
    std::string buttons;
  } cases[] = {
      {"digest", {"dismiss"}, "📥 Inbox: Draft ready", "🗑 Dismiss=i:4:dismiss"},
      {"alert", {"acknowledge", "done"}, "🚨 Alert: Draft ready", "👌 Acknowledge=i:4:acknowledge | ✅ Done=i:4:done"},
      {"followup", {"unsnooze", "answer"}, "⏰ Follow-up: Draft ready", ""},
      {"agent_draft", {"approve", "reject", "dismiss"}, "🤖 New sub-agent: Draft ready",
       "✅ Approve=i:4:approve | ❌ Reject=i:4:reject\n🗑 Dismiss=i:4:dismiss"},
  };
  // Actions without a button of their own, such as unsnooze and answer, leave the keyboard empty.
  // None of these cases has request_changes, so each text must end right after the body, with no
  // hint.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    auto [t, k] = renderItem(Item(4, c.kind, c.actions));
    EXPECT_EQ(t, c.head + "\n\nThe body.");
    EXPECT_EQ(Buttons(k), c.buttons);
  }
  // A body of nothing but white space counts as no body: the title stands alone, without the blank
  // line that would set the body off.
  InboxEntry bodyless = Item(4, "alert", {});
  bodyless.Body = " \n ";
  bodyless.Title = std::string(10, 't');
  EXPECT_EQ(renderItem(bodyless).first, "🚨 Alert: tttttttttt");
  InboxEntry longBody = Item(4, "alert", {});
  // 1600 letters are cut to 1499 plus the ellipsis, 1500 characters in all. Heading and title are
  // not counted in that limit.
  longBody.Body = std::string(1600, 'b');
  EXPECT_EQ(renderItem(longBody).first, "🚨 Alert: Draft ready\n\n" + std::string(1499, 'b') + "…");
}

// A core with a question table, an inbox and a task lookup that can be held.
class QuestionCore : public testing::ChatCore {
 public:
  // Guards items, tasks and taskQs against the threads some tests start. The plain lists open and
  // agents, and zone, are read without it, so set them before such a thread runs.
  std::mutex mu;
  std::map<int64_t, InboxEntry> items;
  std::vector<store::Question> open;
  std::map<int64_t, store::Task> tasks;                   // absent: the task cannot be read
  std::map<int64_t, std::vector<store::Question>> taskQs;  // the questions of a task
  std::vector<Agent> agents;
  // Null still yields a readable time: the catch-up test expects 08:30 for the instant that the
  // Tehran case shows as 12:00.
  work::Zone_t zone = nullptr;
  // When set, GetTask reports entering and waits for release.
  std::promise<void>* entered = nullptr;
  std::promise<void>* itemEntered = nullptr;  // the same for InboxGet
  // Must be set together with entered or itemEntered, since waiting on a shared_future without a
  // state is undefined. The promise behind it belongs to the test, which decides when the held
  // call goes on.
  std::shared_future<void> release;

  // Reports that the call came and waits for release, once.
  void hold(std::promise<void>*& at) {
    // The pointer comes by reference so that it can be cleared here. A second call then passes
    // straight through, where a second set_value on the same promise would throw.
    if (at == nullptr) return;
    // Clearing comes before signalling, so the thread woken by the promise already finds the
    // pointer null and its own calls are not held.
    std::exchange(at, nullptr)->set_value();
    release.wait();
  }
  Result<std::pair<std::optional<store::Task>, std::vector<store::Question>>> GetTask(const base::Context&,
                                                                                      int64_t id) override {
    // Held before the lock is taken. Waiting with mu locked would block the other methods that
    // need it until the test releases the call.
    hold(entered);
    std::lock_guard lock(mu);
    auto it = tasks.find(id);
    if (it == tasks.end()) return Errorf("no task {}", id);
    // Indexing taskQs adds an empty list for a task that has none, so a known task without
    // questions is a success and not an error.
    return std::make_pair(std::optional<store::Task>(it->second), taskQs[id]);
  }
  Result<std::optional<InboxEntry>> InboxGet(const base::Context&, int64_t id) override {
    hold(itemEntered);
    std::lock_guard lock(mu);
    auto it = items.find(id);
    // An unknown id is an error rather than an empty optional, which is how the tests stage an
    // item that cannot be read.
    if (it == items.end()) return Errorf("item {} is unreadable", id);
    return std::optional<InboxEntry>(it->second);
  }
  Result<std::vector<InboxEntry>> InboxList(const base::Context&) override {
    std::lock_guard lock(mu);
    std::vector<InboxEntry> out;
    // The map is ordered by id, so the open items come out in ascending order and the order of
    // posts can be predicted. Source is not filtered here: an entry of source "question" reaches
    // the bridge, which has to skip it.
    for (const auto& [id, e] : items) {
      if (e.Status == "open") out.push_back(e);
    }
    return out;
  }
  Result<std::vector<store::Question>> OpenQuestions(const base::Context&) override { return open; }
  Result<std::vector<Agent>> ListAgents(const base::Context&) override { return agents; }
  work::Zone_t Location(const base::Context&) override { return zone; }
};

class QuestionTest : public ::testing::Test {
 protected:
  // Task 3 has no agent and task 30 belongs to agent 2, "Writer". That difference decides whether
  // a question gets the name prefix or the sub-agent's topic.
  void SetUp() override {
    host_.endpoint = api_.Base();
    host_.core = &core_;
    store::Task t;
    t.ID = 3;
    t.Kind = "task";
    core_.tasks[3] = t;
    store::Task sub;
    sub.ID = 30;
    sub.Kind = "task";
    sub.AgentID = 2;
    core_.tasks[30] = sub;
    Agent w;
    w.ID = 2;
    w.Name = "Writer";
    core_.agents = {w};
  }
  // forum: the forum group the bridge writes into, else the owner's chat.
  void Make(std::optional<int64_t> forum = std::nullopt) {
    // A test that needs its own core or recorded messages must set host_.core and host_.state
    // before calling this, as the bridge starts here.
    t_ = NewTelegram(&host_, "telegram");
    t_->b.Logf = log_.Func();
    Config c;
    c.Enabled = true;
    c.Token = api_.Token();
    c.OwnerID = 7;
    c.ChatID = forum;
    // A failed ASSERT in a helper ends only the helper, so the test body would still go on after a
    // failed start.
    ASSERT_TRUE(t_->Start(ctx_, c));
    // Drops the calls made while starting, so the counts in a test cover only what the test itself
    // caused.
    api_.ClearLog();
  }
  void Event(const std::string& type, const std::string& key, json::Obj body) {
    // The body goes out as JSON text under the given key, and OnEvent runs on the calling thread.
    // The tests can therefore check the API log as soon as this returns; those that need an
    // overlap start a thread.
    t_->OnEvent(ctx_, bus::Event(type, json::Marshal(json::Value(json::Obj{{key, std::move(body)}})).value()));
  }
  void Ask(const store::Question& q) { Event("question", "question", q.ToJSON()); }
  // Stores the item in the core and prepares its event without sending it. A test can so change
  // the stored item in between and send an event that is out of date.
  void Inbox(const InboxEntry& e) {
    std::lock_guard lock(core_.mu);
    core_.items[e.ID] = e;
    // An event's item has neither source nor actions.
    json::Obj o{{"id", e.ID},     {"kind", e.Kind},         {"status", e.Status},     {"title", e.Title},
                {"body", e.Body}, {"outcome", e.Outcome}, {"response", e.Response}, {"snooze_until", e.SnoozeUntil}};
    // Added only when set, so an item without a sub-agent has no agent_id key at all instead of a
    // null one.
    if (e.AgentID) o.Add("agent_id", *e.AgentID);
    // Overwritten by each call: copy it first if an earlier event is still needed.
    lockedInbox_ = o;
  }
  void InboxEvent(const InboxEntry& e) {
    // Store first, then send: the bridge reads an open item back from the core, and the buttons
    // can come only from there because the event lists no actions.
    Inbox(e);
    Event("inbox", "item", lockedInbox_);
  }
  std::vector<std::string> Texts(const std::string& method) {
    std::vector<std::string> out;
    for (const auto& c : api_.Calls(method)) out.push_back(c.Param("text"));
    return out;
  }

  // Members are destroyed in reverse order, so t_ goes before the log, host, core and API it works
  // with. Keep it below them.
  FakeBotAPI api_;
  QuestionCore core_;
  RecordingHost host_;
  LogLines log_;
  base::Context ctx_;
  std::unique_ptr<Telegram> t_;
  json::Obj lockedInbox_;
};

TEST_F(QuestionTest, PostedOnceAndSettledWithTheOutcome) {
  Make();
  store::Question q = Q(5, "question", json::List{"yes", "no"});
  Ask(q);
  Ask(q);  // the same open question again posts nothing
  ASSERT_EQ(api_.Count("sendMessage"), 1u);
  const auto sent = api_.Calls("sendMessage")[0];
  EXPECT_EQ(sent.Param("chat_id"), "7");
  EXPECT_EQ(sent.Param("reply_markup"),
            R"({"inline_keyboard":[[{"text":"yes","callback_data":"q:5:0"}],[{"text":"no","callback_data":"q:5:1"}]]})");
  // The row holds chat, message and task: 7 is the owner's chat, 100 the message the fake sent, 3
  // the question's task. The next check wants the same row in the saved state, where it must
  // survive a restart.
  EXPECT_EQ(t_->tables().questions.at(5), (std::vector<int64_t>{7, 100, 3}));
  EXPECT_NE(host_.state.find(R"("questions":{"5":[7,100,3]})"), std::string::npos) << host_.state;

  struct Case {
    std::string status;
    std::optional<std::string> answer;
    std::string outcome;
  } cases[] = {
      {"answered", "yes", "→ yes"},
      {"cancelled", std::nullopt, "(closed)"},
      {"answered", std::nullopt, "→ None"},
  };
  int64_t id = 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    api_.ClearLog();
    // A new id for each case, 21 to 23, because an id that still has a row would not be posted
    // again.
    store::Question open = Q(++id, "question", json::List{"yes", "no"});
    Ask(open);
    ASSERT_EQ(api_.Count("sendMessage"), 1u);
    store::Question done = open;
    done.Status = c.status;
    done.Answer = c.answer;
    Ask(done);
    ASSERT_EQ(api_.Count("editMessageText"), 1u);
    const auto ed = api_.Calls("editMessageText")[0];
    // The outcome takes the place of the reply hint, which no longer applies once the question is
    // closed.
    EXPECT_EQ(ed.Param("text"), MDToHTML("❓ Question (task #3, q" + std::to_string(id) + ")\n\nWhich one?\n\n" + c.outcome));
    // In the Bot API, editing a text without reply_markup removes the inline keyboard, so leaving
    // the field out is what takes the buttons away.
    EXPECT_FALSE(ed.Has("reply_markup"));
    EXPECT_FALSE(t_->tables().questions.contains(id));
    Ask(done);  // settled once
    EXPECT_EQ(api_.Count("editMessageText"), 1u);
  }
  // A close of a question this bridge never posted does nothing.
  api_.ClearLog();
  Ask(Q(99, "question", json::List{}, "answered"));
  EXPECT_TRUE(api_.Calls().empty());
}

TEST_F(QuestionTest, ClosedWhilePostingIsSettledRightAfter) {
  Make();
  std::promise<void> entered;
  std::promise<void> release;
  core_.entered = &entered;
  core_.release = release.get_future().share();
  store::Question q = Q(5, "question", json::List{"yes"});
  // Runs on its own thread because the call blocks inside GetTask until release is set, while this
  // thread delivers the close.
  std::thread poster([&] { Ask(q); });
  entered.get_future().wait();  // reserved, the post not made yet
  store::Question done = q;
  done.Status = "answered";
  done.Answer = "yes";
  Ask(done);
  // The close finds only a reservation and no message to edit, so it must be kept for later
  // without any API call.
  EXPECT_TRUE(api_.Calls().empty());
  release.set_value();
  // Join before checking: the post and the edit that follows it are both made on the poster's
  // thread.
  poster.join();
  ASSERT_EQ(api_.Count("sendMessage"), 1u);
  ASSERT_EQ(Texts("editMessageText"),
            (std::vector<std::string>{MDToHTML("❓ Question (task #3, q5)\n\nWhich one?\n\n→ yes")}));
  EXPECT_FALSE(t_->tables().questions.contains(5));
  // A failed post drops the reservation: the next event posts again.
  api_.ClearLog();
  // Only the first send is refused. Both attempts are in the log, hence the count of 2 below, and
  // the row appears only after the second.
  api_.Script("sendMessage", fakes::BotReply::Refuse(403, "Forbidden: bot was blocked by the user"));
  Ask(Q(6, "question", json::List{}));
  EXPECT_FALSE(t_->tables().questions.contains(6));
  Ask(Q(6, "question", json::List{}));
  EXPECT_EQ(api_.Count("sendMessage"), 2u);
  EXPECT_TRUE(t_->tables().questions.contains(6));
}

TEST_F(QuestionTest, ItemClosedWhilePostingIsSettledRightAfter) {
  Make();
  std::promise<void> entered;
  std::promise<void> release;
  core_.itemEntered = &entered;
  core_.release = release.get_future().share();
  InboxEntry e = Item(8, "alert", {"acknowledge"});
  e.AgentID = 2;
  Inbox(e);
  // Taken while the item is open. The thread reads this copy, not the shared lockedInbox_.
  const json::Obj opened = lockedInbox_;
  std::thread poster([&] { Event("inbox", "item", opened); });
  entered.get_future().wait();  // reserved, read afresh next
  InboxEntry done = e;
  done.Status = "done";
  done.Outcome = "acknowledge";
  done.Actions.clear();
  // Sent by hand instead of through InboxEvent, which would also mark the stored item done. The
  // held InboxGet must still return an open item, or nothing would be posted and there would be no
  // message to settle.
  Event("inbox", "item", json::Obj{{"id", 8}, {"kind", "alert"}, {"status", "done"}, {"title", e.Title},
                                   {"body", e.Body}, {"outcome", "acknowledge"}, {"agent_id", 2}});
  EXPECT_TRUE(api_.Calls().empty());
  release.set_value();
  poster.join();
  EXPECT_EQ(Texts("sendMessage"), (std::vector<std::string>{MDToHTML("[Writer] 🚨 Alert: Draft ready\n\nThe body.")}));
  // Closed at once from the post alone: no sub-agent known to it, so no prefix.
  EXPECT_EQ(Texts("editMessageText"),
            (std::vector<std::string>{MDToHTML("🚨 Alert: Draft ready\n\nThe body.\n\n→ acknowledge")}));
  EXPECT_FALSE(t_->tables().inbox.contains(8));
}

TEST_F(QuestionTest, SubAgentPrefixInDirectMode) {
  Make();
  store::Question q = Q(5, "question", json::List{});
  // Task 30 is the sub-agent's, so the prefix here comes from looking up the task: the question
  // itself names no agent.
  q.TaskID = 30;
  Ask(q);
  ASSERT_EQ(Texts("sendMessage").size(), 1u);
  EXPECT_TRUE(Texts("sendMessage")[0].starts_with("[Writer] ❓ Question (task #30, q5)"));
  q.Status = "answered";
  q.Answer = "fine";
  Ask(q);
  ASSERT_EQ(Texts("editMessageText").size(), 1u);
  // The closed question is expected without "[Writer]", while the closed item below keeps it. The
  // two outcomes are not built alike, so do not align these strings.
  EXPECT_EQ(Texts("editMessageText")[0], MDToHTML("❓ Question (task #30, q5)\n\nWhich one?\n\n→ fine"));

  InboxEntry e = Item(8, "review", {"accept"});
  e.AgentID = 2;
  InboxEvent(e);
  ASSERT_EQ(Texts("sendMessage").size(), 2u);
  EXPECT_EQ(Texts("sendMessage")[1], MDToHTML("[Writer] 📝 Review: Draft ready\n\nThe body."));
  e.Status = "done";
  e.Outcome = "accept";
  InboxEvent(e);
  ASSERT_EQ(Texts("editMessageText").size(), 2u);
  EXPECT_EQ(Texts("editMessageText")[1], MDToHTML("[Writer] 📝 Review: Draft ready\n\nThe body.\n\n→ accept"));
}

TEST_F(QuestionTest, ForumModePostsInTopics) {
  Make(-1001);
  // "chat [topic] text" of every call of the method.
  auto where = [&](const std::string& method) {
    std::vector<std::string> out;
    for (const auto& c : api_.Calls(method)) {
      std::string line = c.Param("chat_id");
      if (c.Has("message_thread_id")) line += " [" + c.Param("message_thread_id") + "]";
      out.push_back(line + " " + c.Param("text"));
    }
    return out;
  };
  auto topics = [&] {
    std::vector<std::string> out;
    for (const auto& c : api_.Calls("createForumTopic")) out.push_back(c.Param("name"));
    return out;
  };
  // A background task's question in the task's topic; a sub-agent's task's
  // question and a sub-agent's item in the sub-agent's topic, without the
  // name prefix; any other item in the general area.
  Ask(Q(5, "question", json::List{}));
  store::Question sub = Q(6, "question", json::List{});
  sub.TaskID = 30;
  Ask(sub);
  InboxEntry mine = Item(8, "review", {"accept"});
  mine.AgentID = 2;
  InboxEvent(mine);
  InboxEvent(Item(9, "alert", {"acknowledge"}));
  // Two topics for four posts: the sub-agent's question and item share "Writer", created once, and
  // item 9 has no agent and needs none.
  EXPECT_EQ(topics(), (std::vector<std::string>{"#3", "Writer"}));
  const auto posts = where("sendMessage");
  ASSERT_EQ(posts.size(), 4u);
  EXPECT_TRUE(posts[0].starts_with("-1001 [500] ❓ Question (task #3, q5)")) << posts[0];
  EXPECT_TRUE(posts[1].starts_with("-1001 [501] ❓ Question (task #30, q6)")) << posts[1];
  EXPECT_EQ(posts[2], "-1001 [501] " + MDToHTML("📝 Review: Draft ready\n\nThe body."));
  EXPECT_EQ(posts[3], "-1001 " + MDToHTML("🚨 Alert: Draft ready\n\nThe body."));

  // Closing edits the messages in place, with no prefix in forum mode.
  sub.Status = "answered";
  sub.Answer = "fine";
  Ask(sub);
  mine.Status = "done";
  mine.Outcome = "accept";
  InboxEvent(mine);
  EXPECT_EQ(Texts("editMessageText"),
            (std::vector<std::string>{MDToHTML("❓ Question (task #30, q6)\n\nWhich one?\n\n→ fine"),
                                      MDToHTML("📝 Review: Draft ready\n\nThe body.\n\n→ accept")}));
  for (const auto& c : api_.Calls("editMessageText")) EXPECT_EQ(c.Param("chat_id"), "-1001");
}

TEST_F(QuestionTest, InboxItemsReadAfreshAndClosedWithTheirOutcome) {
  Make();
  core_.zone = registry::ZoneNamed("Asia/Tehran");
  // Without the zone data the lookup gives null and the snooze case would fail on a wrong time, so
  // stop here with a clear cause.
  ASSERT_NE(core_.zone, nullptr);
  struct Case {
    std::string name;
    std::string status;
    std::optional<std::string> outcome;
    std::optional<std::string> response;
    // The fraction in 1772353800.75 is dropped when shown to the minute, and 0 counts as no time,
    // which leaves the bare status. The other lines show the order of choice: outcome before
    // status, "closed" when both are missing, and a response cut to 299 letters plus the ellipsis.
    std::optional<double> until;
    std::string line;
  } cases[] = {
      // 2026-03-01 08:30 UTC is 12:00 in Tehran (UTC+3:30).
      {"snoozed", "snoozed", std::nullopt, std::nullopt, 1772353800.75, "→ ⏰ snoozed until 2026-03-01 12:00"},
      {"outcome and response", "done", "request_changes", "shorter, please", std::nullopt,
       "→ request changes: shorter, please"},
      {"status only", "dismissed", std::nullopt, std::nullopt, std::nullopt, "→ dismissed"},
      {"neither", "", std::nullopt, std::nullopt, std::nullopt, "→ closed"},
      {"snoozed without a time", "snoozed", std::nullopt, std::nullopt, 0.0, "→ snoozed"},
      {"long response", "done", "accept", std::string(320, 'r'), std::nullopt,
       "→ accept: " + std::string(299, 'r') + "…"},
  };
  int64_t id = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.ClearLog();
    InboxEntry e = Item(++id, "review", {"accept", "request_changes"});
    InboxEvent(e);
    ASSERT_EQ(api_.Count("sendMessage"), 1u);
    EXPECT_EQ(t_->tables().inbox.at(id).n, 4);
    e.Status = c.status;
    e.Outcome = c.outcome;
    e.Response = c.response;
    e.SnoozeUntil = c.until;
    e.Actions.clear();
    InboxEvent(e);
    ASSERT_EQ(Texts("editMessageText"),
              (std::vector<std::string>{MDToHTML("📝 Review: Draft ready\n\nThe body.\n\n" + c.line)}));
    EXPECT_FALSE(t_->tables().inbox.contains(id));
  }
  // The event's item is read afresh: an item that is no longer open, or
  // cannot be read, is not posted.
  api_.ClearLog();
  InboxEntry gone = Item(60, "alert", {"acknowledge"});
  Inbox(gone);
  {
    // Changes the stored item after its event was prepared, so the event still says open while the
    // core says done. The core has to win.
    std::lock_guard lock(core_.mu);
    core_.items[60].Status = "done";
  }
  Event("inbox", "item", lockedInbox_);
  // Item 61 was never stored, so InboxGet fails. The failure is logged and must leave no
  // reservation behind, or later events for it would be ignored.
  Event("inbox", "item", json::Obj{{"id", 61}, {"status", "open"}});
  EXPECT_EQ(api_.Count("sendMessage"), 0u);
  EXPECT_TRUE(log_.Has("inbox item 61: item 61 is unreadable"));
  EXPECT_FALSE(t_->tables().inbox.contains(60));
  EXPECT_FALSE(t_->tables().inbox.contains(61));
}

TEST_F(QuestionTest, ConflictingActionSettlesTheMessage) {
  class ConflictCore : public QuestionCore {
   public:
    // Answers each action with a conflict that carries the item as it now stands, as if it had
    // been handled elsewhere.
    Result<void> InboxAct(const base::Context&, int64_t item, const std::string&, const std::optional<std::string>&,
                          const std::string&) override {
      InboxEntry e;
      e.ID = item;
      e.Kind = "alert";
      e.Title = "Disk";
      e.Status = "done";
      return MakeInboxConflict(e);
    }
  };
  ConflictCore core;
  host_.core = &core;
  // Item 8 counts as already posted: message 210 in chat 7. Without this row there would be no
  // message to edit.
  host_.state = R"({"inbox":{"8":[7,210,null,"alert"]}})";
  Make();
  EXPECT_EQ(t_->inboxCallback(ctx_, "i:8:acknowledge"), "Already handled");
  // The title "Disk" exists only in the conflict's item, as this core stores none, so the text
  // must be built from the error. With no outcome set, the line falls back to the status.
  EXPECT_EQ(Texts("editMessageText"), (std::vector<std::string>{MDToHTML("🚨 Alert: Disk\n\n→ done")}));
  EXPECT_FALSE(t_->tables().inbox.contains(8));
}

TEST_F(QuestionTest, CatchUpAtStart) {
  // Recorded before the stop: question 5 (task unreadable), question 6
  // (its task says answered), question 7 (still open but not listed), item
  // 8 (unreadable now), item 9 (snoozed meanwhile), item 10 (open, listed).
  host_.state = R"({"questions":{"5":[7,200,404],"6":[7,201,3],"7":[7,202]},)"
                R"("inbox":{"8":[7,210,null,"review"],"9":[7,211,null,"alert"],"10":[7,212]}})";
  store::Question six = Q(6, "question", json::List{"yes"}, "answered");
  six.Answer = "yes";
  // Question 6 is recorded with task 3, so its answer is found through GetTask. Question 5 names
  // task 404, which is not in the core, and 7 has no task recorded.
  core_.taskQs[3] = {six};
  core_.open = {Q(11, "question", json::List{})};
  InboxEntry nine = Item(9, "alert", {}, "snoozed");
  nine.SnoozeUntil = 1772353800;
  core_.items[9] = nine;
  core_.items[10] = Item(10, "alert", {"acknowledge"});
  core_.items[12] = Item(12, "alert", {"acknowledge"});
  InboxEntry q = Item(13, "question", {"answer"});
  q.Source = "question";
  core_.items[13] = q;
  Make();
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  std::thread runner([&, ctx = ctx] { (void)t_->Run(ctx); });
  // Cancels only after the first poll. The checks below need the catch-up to be complete by the
  // time Run returns, and the join keeps them from reading the tables while it still runs.
  ASSERT_TRUE(api_.WaitCount("getUpdates", 1));
  cancel.Cancel();
  runner.join();

  // Posted: the open question 11 and the open item 12 (item 10 has its
  // message, the entry of source "question" is not an item).
  EXPECT_EQ(Texts("sendMessage"),
            (std::vector<std::string>{MDToHTML("❓ Question (task #3, q11)\n\nWhich one?\n\nReply to this message to answer."),
                                      MDToHTML("🚨 Alert: Draft ready\n\nThe body.")}));
  // Settled: 6 and 9 with their outcome; 5, 7 and 8 lose their buttons only.
  EXPECT_EQ(Texts("editMessageText"),
            (std::vector<std::string>{MDToHTML("❓ Question (task #3, q6)\n\nWhich one?\n\n→ yes"),
                                      MDToHTML("🚨 Alert: Draft ready\n\nThe body.\n\n→ ⏰ snoozed until 2026-03-01 08:30")}));
  std::vector<std::string> bare;
  // These messages have no known outcome, so their text stays as it was. A call without
  // reply_markup removes just the keyboard, leaving no button for something that is no longer
  // open.
  for (const auto& c : api_.Calls("editMessageReplyMarkup")) {
    bare.push_back(c.Param("message_id"));
    EXPECT_FALSE(c.Has("reply_markup"));
  }
  // The messages recorded for questions 5 and 7 and item 8, questions before items.
  EXPECT_EQ(bare, (std::vector<std::string>{"200", "202", "210"}));
  const Loaded l = t_->tables();
  EXPECT_EQ(sortedIDs(l.questions), (std::vector<int64_t>{11}));
  EXPECT_EQ(sortedIDs(l.inbox), (std::vector<int64_t>{10, 12}));
  // Item 10 was recorded with two values and is saved with four, the missing ones as null and an
  // empty string, so short rows are still accepted.
  EXPECT_NE(host_.state.find(R"("inbox":{"10":[7,212,null,""],"12":[7,)"), std::string::npos) << host_.state;
}

TEST_F(QuestionTest, CatchUpListingFailuresAreLogged) {
  class Failing : public QuestionCore {
   public:
    Result<std::vector<store::Question>> OpenQuestions(const base::Context&) override { return Errorf("db down"); }
    Result<std::vector<InboxEntry>> InboxList(const base::Context&) override { return Errorf("db down"); }
  };
  Failing core;
  host_.core = &core;
  // This core has no tasks, so task 3 cannot be read either. In the test above an unreadable task
  // costs the message its buttons; here the failed listing must keep the row, since the question
  // may still be open.
  host_.state = R"({"questions":{"5":[7,200,3]}})";
  Make();
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  std::thread runner([&, ctx = ctx] { (void)t_->Run(ctx); });
  ASSERT_TRUE(api_.WaitCount("getUpdates", 1));
  cancel.Cancel();
  runner.join();
  EXPECT_TRUE(log_.Has("telegram: cannot list open questions: db down"));
  EXPECT_TRUE(log_.Has("cannot list the inbox: db down"));
  EXPECT_TRUE(t_->tables().questions.contains(5));  // nothing settled on a guess
}

}  // namespace
}  // namespace orim::bridges
