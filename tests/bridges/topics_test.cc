// Forum topics and sub-agent threads on the fake Bot API: where a task or a
// sub-agent speaks, topic names, one topic per task under racing events, a
// deleted sub-agent topic made again, the cached sub-agent list, and owner
// messages routed by the topic they come from.
#include <latch>

#include "base/strings.h"
#include "base/utf8.h"
#include "bridges/format.h"
#include "forum_fixture.h"

namespace orim::bridges {
namespace {

using testing::kForum;
using testing::kOwner;

class TopicsTest : public testing::BridgeRun {};

store::Task T(int64_t id, std::string kind, std::string title = "", std::optional<int64_t> agent = std::nullopt) {
  store::Task t;
  t.ID = id;
  t.Kind = std::move(kind);
  t.Title = std::move(title);
  t.AgentID = agent;
  return t;
}

TEST_F(TopicsTest, DirectModeHasNoTopicsAndPrefixesSubAgents) {
  core_.agents = std::vector<Agent>{A(2, "Writer", 102), A(7, "")};
  Telegram* t = Begin(false);
  EXPECT_EQ(t->thread(ctx_, T(20, "task", "report")), std::nullopt);
  EXPECT_EQ(t->agentThread(ctx_, 2), std::nullopt);
  EXPECT_EQ(t->label(T(20, "task", "  report ")), "#20 report");
  Message(102, "draft ready\n\n");  // the sub-agent's chat
  (void)t->toAgent(ctx_, 7, "hello", {}, std::nullopt);
  EXPECT_EQ(Sent(), (std::vector<std::string>{"7 [Writer] draft ready", "7 [Agent 7] hello"}));
  EXPECT_EQ(api_.Count("createForumTopic"), 0u);
  // Both messages are remembered for replies, and saved.
  EXPECT_EQ(json::Marshal(Saved().Val("agent_msgs")).value(), "[[100,2],[101,7]]");

  // A reply to the sub-agent's message reaches that sub-agent.
  json::Obj reply = Said("go on");
  reply.Add("reply_to_message", json::Obj{{"message_id", 100}, {"text", "[Writer] draft ready"}});
  Feed(reply);
  EXPECT_EQ(core_.Calls(), (std::vector<std::string>{"chat 2 > (replying to: «[Writer] draft ready»)\n\ngo on"}));
}

TEST_F(TopicsTest, TopicsOfTasksAndSubAgents) {
  core_.agents = std::vector<Agent>{A(2, "Writer"), A(7, "")};
  Telegram* t = Begin(true);
  std::string persian, cut = "#23 ";
  for (int i = 0; i < 200; ++i) persian += "ب";
  for (int i = 0; i < 123; ++i) cut += "ب";
  struct Case {
    std::string name;
    store::Task task;
    std::optional<std::string> topic;  // the name of the topic made, none: no topic
  } cases[] = {
      {"the main chat", T(1, "chat"), std::nullopt},
      {"a sub-agent's chat", T(102, "chat", "", 2), "Writer"},
      {"a task", T(20, "task", "weekly report"), "#20 weekly report"},
      {"an untitled task", T(21, "task", "  "), "#21"},
      {"a long title", T(22, "task", std::string(200, 'x')), "#22 " + std::string(123, 'x') + "…"},
      {"a long Persian title", T(23, "task", persian), cut + "…"},
      {"a sub-agent's task", T(24, "task", "x", 7), "Agent 7"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_.ClearLog();
    const auto got = t->thread(ctx_, c.task);
    const auto names = TopicNames();
    if (!c.topic) {
      EXPECT_EQ(got, std::nullopt);
      EXPECT_TRUE(names.empty());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], *c.topic);
    EXPECT_EQ(base::RuneCount(names[0]), std::min<size_t>(base::RuneCount(*c.topic), 128));
    EXPECT_EQ(api_.Calls("createForumTopic")[0].Param("chat_id"), std::to_string(kForum));
    // Asked again: the same topic, nothing made.
    EXPECT_EQ(t->thread(ctx_, c.task), got);
    EXPECT_EQ(api_.Count("createForumTopic"), 1u);
  }
  // Labels: the forum's task topics already show the title.
  EXPECT_EQ(t->label(T(20, "task", "weekly report")), "#20");
  EXPECT_EQ(t->label(T(24, "task", " x ", 7)), "#24 x");
  // The reverse lookups, and the saved tables.
  const int64_t report = t->thread(ctx_, T(20, "task")).value();
  EXPECT_EQ(t->taskForThread(report), 20);
  EXPECT_EQ(t->agentForThread(report), std::nullopt);
  EXPECT_EQ(t->agentForThread(t->agentThread(ctx_, 2)), 2);
  EXPECT_EQ(t->taskForThread(std::nullopt), std::nullopt);
  const json::Value saved = Saved();
  EXPECT_EQ(saved.Val("topics").Val("20").Int(), report);
  EXPECT_EQ(saved.Val("agent_topics").Val("2").Int(), t->agentThread(ctx_, 2));
}

TEST_F(TopicsTest, TwoEventsOfOneNewTaskMakeOneTopic) {
  // A slow platform widens the window in which both could create one.
  fakes::BotReply slow = fakes::BotReply::OkWith(json::Obj{{"message_thread_id", 900}, {"name", "#30 race"}});
  slow.Delay = std::chrono::milliseconds(200);
  api_.Script("createForumTopic", slow);
  Telegram* t = Begin(true);
  std::latch go(2);
  std::optional<int64_t> a, b;
  std::thread one([&] {
    go.arrive_and_wait();
    a = t->thread(ctx_, T(30, "task", "race"));
  });
  std::thread two([&] {
    go.arrive_and_wait();
    b = t->thread(ctx_, T(30, "task", "race"));
  });
  one.join();
  two.join();
  EXPECT_EQ(api_.Count("createForumTopic"), 1u);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a, b);
}

TEST_F(TopicsTest, AFailedTopicIsTriedAgainLater) {
  api_.Script("createForumTopic", fakes::BotReply::Refuse(400, "Bad Request: not enough rights"));
  Telegram* t = Begin(true);
  EXPECT_EQ(t->thread(ctx_, T(40, "task", "x")), std::nullopt);
  EXPECT_TRUE(Saved().Val("topics").IsNull() || Saved().Val("topics").Val("40").IsNull());
  EXPECT_TRUE(t->thread(ctx_, T(40, "task", "x")).has_value());
  EXPECT_EQ(api_.Count("createForumTopic"), 2u);
}

TEST_F(TopicsTest, ADeletedSubAgentTopicIsMadeOnceMore) {
  core_.agents = std::vector<Agent>{A(2, "Writer")};
  Telegram* t = Begin(true);
  const int64_t first = t->agentThread(ctx_, 2).value();
  api_.DeleteTopic(first);
  api_.ClearLog();
  const sendResult r = t->toAgent(ctx_, 2, "still here", {}, std::nullopt);
  EXPECT_TRUE(r.ok);
  EXPECT_TRUE(log_.Has("topic of sub-agent 2 is gone: recreating it"));
  ASSERT_EQ(api_.Count("createForumTopic"), 1u);
  const int64_t second = t->agentThread(ctx_, 2).value();
  EXPECT_NE(second, first);
  EXPECT_EQ(Sent(), (std::vector<std::string>{fmt::format("{} [{}] still here", kForum, first),
                                              fmt::format("{} [{}] still here", kForum, second)}));
  EXPECT_EQ(Saved().Val("agent_topics").Val("2").Int(), second);
  // Into a topic nothing is remembered for replies.
  EXPECT_EQ(json::Marshal(Saved().Val("agent_msgs")).value(), "[]");

  // When it cannot be made again the text goes to the general area, with
  // the name, and is remembered.
  api_.DeleteTopic(second);
  api_.Script("createForumTopic", fakes::BotReply::Refuse(400, "Bad Request: not enough rights"));
  api_.ClearLog();
  EXPECT_TRUE(t->toAgent(ctx_, 2, "where now", {}, std::nullopt).ok);
  EXPECT_EQ(Sent().back(), fmt::format("{} [Writer] where now", kForum));
  EXPECT_EQ(Saved().Val("agent_topics").Val("2"), json::Value());
  EXPECT_EQ(Saved().Val("agent_msgs").IfList()->size(), 1u);
}

TEST_F(TopicsTest, TheCachedSubAgentList) {
  core_.agents = std::vector<Agent>{A(2, "Writer", 102)};
  Telegram* t = Begin(false);
  // Unloaded: an event changes nothing (the next use loads a fresh list).
  t->onAgent(json::Value(json::Obj{{"agent", json::Obj{{"id", 2}, {"name", "Ignored"}}}}));
  EXPECT_EQ(core_.listed, 0);
  EXPECT_EQ(t->agentName(ctx_, 2), "Writer");
  EXPECT_EQ(core_.listed, 1);
  EXPECT_EQ(t->agentName(ctx_, 2), "Writer");
  EXPECT_EQ(core_.listed, 1);
  // An id missing from the list costs one listing each time.
  EXPECT_EQ(t->agentName(ctx_, 3), "Agent 3");
  EXPECT_EQ(core_.listed, 2);
  EXPECT_EQ(t->agentName(ctx_, 3), "Agent 3");
  EXPECT_EQ(core_.listed, 3);

  struct Step {
    std::string name;
    json::Obj body;
    std::string want;  // the cached ids and names after the event
  } steps[] = {
      {"a new sub-agent is appended", json::Obj{{"agent", json::Obj{{"id", 3}, {"name", "Reader"}}}}, "2:Writer 3:Reader"},
      {"a change replaces the record in place",
       json::Obj{{"agent", json::Obj{{"id", 2}, {"name", "Scribe"}, {"chat_task_id", 102}}}}, "2:Scribe 3:Reader"},
      {"a removed sub-agent goes", json::Obj{{"agent", json::Value()}, {"id", 2}}, "3:Reader"},
      {"a body that does not decode and has no id", json::Obj{{"agent", "x"}}, "3:Reader"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    t->onAgent(json::Value(s.body));
    std::vector<std::string> have;
    for (int64_t id : {2, 3}) {
      if (auto [a, loaded] = t->findAgent(id); a) have.push_back(fmt::format("{}:{}", a->ID, a->Name));
    }
    EXPECT_EQ(base::Join(have, " "), s.want);
  }
  // Counts survive an event that carries none.
  Agent counted = A(4, "Counter");
  counted.Counts = Agent::CountsT{3, 1};
  core_.agents = std::vector<Agent>{counted};
  (void)t->loadAgents(ctx_);
  t->onAgent(json::Value(json::Obj{{"agent", json::Obj{{"id", 4}, {"name", "Counter"}, {"status", "paused"}}}}));
  auto [c, loaded] = t->findAgent(4);
  ASSERT_TRUE(c && c->Counts);
  EXPECT_EQ(c->Counts->Waiting, 3);
  EXPECT_EQ(c->Status, "paused");
}

TEST_F(TopicsTest, RememberedMessagesKeepTheNewest500) {
  Telegram* t = Begin(false);
  auto sent = [](int64_t id) {
    sendResult r;
    r.ok = true;
    r.msg = botapi::Message{};
    r.msg->MessageID = id;
    return r;
  };
  for (int64_t id = 1; id <= 501; ++id) t->remember(sent(id), 2);
  // A failed send and one without a message leave nothing.
  t->remember(sendResult{}, 3);
  sendResult bare;
  bare.ok = true;
  t->remember(bare, 3);
  Loaded l = t->tables();
  EXPECT_EQ(l.agentMsgs.order.size(), 500u);
  EXPECT_FALSE(l.agentMsgs.m.contains(1));
  EXPECT_EQ(l.agentMsgs.order.front(), 2);
  // Remembered again: the newest, for the new sub-agent.
  t->remember(sent(2), 4);
  l = t->tables();
  EXPECT_EQ(l.agentMsgs.order.back(), 2);
  EXPECT_EQ(l.agentMsgs.order.front(), 3);
  EXPECT_EQ(l.agentMsgs.m.at(2), 4);
  EXPECT_EQ(l.agentMsgs.order.size(), 500u);
  // An "agent" event reaches the cache through the event dispatch.
  core_.agents = std::vector<Agent>{A(2, "Writer")};
  (void)t->loadAgents(ctx_);
  Event("agent", json::Obj{{"agent", json::Obj{{"id", 9}, {"name", "Nine"}}}});
  EXPECT_EQ(t->findAgent(9).first.value_or(Agent{}).Name, "Nine");
}

TEST_F(TopicsTest, AFailingListingNamesByID) {
  core_.agents.reset();
  Telegram* t = Begin(false);
  EXPECT_EQ(t->chatAgent(ctx_, 102), std::nullopt);
  EXPECT_TRUE(log_.Has("telegram: cannot list sub-agents: agents are down"));
  // The failed listing counts as loaded: chatAgent does not ask again.
  EXPECT_EQ(t->chatAgent(ctx_, 102), std::nullopt);
  EXPECT_EQ(core_.listed, 1);
  // The main chat is never a sub-agent's.
  EXPECT_EQ(t->chatAgent(ctx_, 1), std::nullopt);
  EXPECT_EQ(t->agentName(ctx_, 5), "Agent 5");
}

TEST_F(TopicsTest, OwnerMessagesFollowTheirTopic) {
  host_.state = R"({"topics":{"12":600},"agent_topics":{"2":700,"3":710}})";
  core_.agents = std::vector<Agent>{A(2, "Writer", 102), A(3, "", 103, "paused")};
  Begin(true);
  struct Case {
    std::string name;
    json::Obj message;
    std::string call;   // what reached core, "" for nothing
    std::string reply;  // what the bot answered, "" for nothing
  } cases[] = {
      {"/stop in a task topic stops that task", Said("/stop", 600), "stop 12", "-1001 [600] ⏹ stopping #12"},
      {"/stop with an id still names it", Said("/stop 9", 600), "stop 9", "-1001 [600] ⏹ stopping #9"},
      {"/stop in the general area wants an id", Said("/stop"), "", "7 Usage: /stop <id>"},
      {"/stop in a sub-agent topic wants an id", Said("/stop", 700), "", "-1001 [700] Usage: /stop <id>"},
      {"a task topic's text goes to the task", Said("more detail", 600), "send 12 more detail", ""},
      {"a sub-agent topic's text goes to its chat", Said("draft it", 700), "chat 2 draft it", ""},
      {"a paused sub-agent is told so", Said("hello", 710), "chat 3 hello",
       "-1001 [710] ⏸ Agent 3 is paused: your message will be delivered when it is resumed."},
      {"/new in a sub-agent topic clears its chat", Said("/new", 700), "clear 2",
       "-1001 [700] 🧹 Writer's chat cleared. Next message starts a fresh session."},
      {"/compact there compacts it", Said("/compact names", 700), "compact 2 names",
       "-1001 [700] 🗜 Compacting writer's chat context…"},
      {"/model there sets its model", Said("/model haiku", 700), "model 2 haiku",
       "-1001 [700] 🧠 Writer's chat now uses haiku from the next turn."},
      {"an unknown topic is the main chat", Said("hi", 999), "chat main hi", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_.ClearLog();
    core_.calls.clear();
    Feed(c.message);
    EXPECT_EQ(core_.Calls(), c.call.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.call});
    EXPECT_EQ(Sent(), c.reply.empty() ? std::vector<std::string>{} : std::vector<std::string>{escapeHTML(c.reply, false)});
  }
}

}  // namespace
}  // namespace orim::bridges
