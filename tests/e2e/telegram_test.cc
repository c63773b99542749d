// The Telegram road end to end: the bot enabled through the settings route,
// paired with "/pair", the owner's message answered by the real engine, a
// group the bot was added to posted into by the engine, the health list of
// polled bots, and a restart on the same folder.
#include <thread>

#include "e2e_fixture.h"
#include "fakes/botapi/botapi.h"
#include "fakes/waitfor.h"

namespace orim::e2e {
namespace {

using fakes::BotCall;

json::Obj From777(int64_t message_id, std::string text) {
  return json::Obj{{"message", json::Obj{{"message_id", message_id},
                                         {"date", 1},
                                         {"chat", json::Obj{{"id", 777}, {"type", "private"}}},
                                         {"from", json::Obj{{"id", 777}, {"is_bot", false}, {"first_name", "Owner"}}},
                                         {"text", std::move(text)}}}};
}

bool Sent(const std::vector<BotCall>& calls, int64_t chat, const std::string& needle) {
  for (const auto& c : calls) {
    if (c.Method == "sendMessage" && c.Param("chat_id") == std::to_string(chat) &&
        c.Param("text").find(needle) != std::string::npos) {
      return true;
    }
  }
  return false;
}

class TelegramE2E : public E2ETest {
 protected:
  TelegramE2E() {
    script_ = R"([
      {"when": "hello bot", "text": "Hi **owner**, nice to meet you."},
      {"when": "post to the team", "tool_use": {"name": "mcp__agent__send_to_group", "input": {"group": "-100", "text": "Hello team"}}},
      {"when": "\"sent\"", "text": "Posted to the team."}
    ])";
    extra_env_ = {"ORIM_AGENT_TELEGRAM_API=" + bot_.Base()};
  }

  json::Value Bridge() {
    const json::Value list = API("GET", "/api/bridges").JSON();
    return list.IsList() && !list.IfList()->empty() ? list.IfList()->at(0) : json::Value();
  }
  bool WaitBridge(const std::string& state) {
    return fakes::Poll([&] { return Bridge().Val("state").Str() == state; }, std::chrono::seconds(60));
  }
  int UserMessages(const std::string& text) {
    int n = 0;
    const json::Value chat = API("GET", "/api/chat").JSON();
    if (const json::List* msgs = chat.Val("messages").IfList()) {
      for (const auto& m : *msgs) n += m.Val("role").Str() == "user" && m.Val("text").Str() == text;
    }
    return n;
  }

  fakes::FakeBotAPI bot_;
};

TEST_F(TelegramE2E, ABotIsPairedAnsweredPostsToAGroupAndSurvivesARestart) {
  Answer on = API("PATCH", "/api/config/bridges",
                  R"({"bridges.telegram.enabled": true, "bridges.telegram.token": ")" + bot_.Token() + R"("})");
  ASSERT_EQ(on.status, 200) << on.body;
  ASSERT_TRUE(WaitBridge("ok")) << ::testing::PrintToString(server_->Lines());
  EXPECT_EQ(bot_.Count("getMe"), 1u);
  EXPECT_EQ(bot_.Count("setMyCommands"), 1u);

  // Only a direct loopback caller sees which bots this server polls.
  const json::Value health = API("GET", "/health").JSON();
  ASSERT_TRUE(health.Val("bridges").IsList()) << *json::Marshal(health);
  ASSERT_EQ(health.Val("bridges").IfList()->size(), 1u);
  const json::Value& polled = health.Val("bridges").IfList()->at(0);
  EXPECT_EQ(polled.Val("name").Str(), "telegram");
  EXPECT_EQ(polled.Val("token_fingerprint").Str().size(), 32u);
  EXPECT_EQ(*json::Marshal(API("GET", "/health", "", {"X-Forwarded-For: 203.0.113.7"}).JSON().Val("bridges")), "[]");

  // Pairing with the code from the web UI.
  Answer pair = API("POST", "/api/bridges/telegram/pairing");
  ASSERT_EQ(pair.status, 200) << pair.body;
  const std::string command(pair.JSON().Val("command").Str());
  bot_.Inject(From777(1, command));
  ASSERT_TRUE(bot_.WaitFor(
      [](const std::vector<BotCall>& c) { return Sent(c, 777, "\u2705 Paired. This account now owns the bot."); }))
      << ::testing::PrintToString(server_->Lines());
  EXPECT_EQ(Bridge().Val("owner_id").Int(), 777);

  // The owner's message reaches the engine; the answer comes back as HTML.
  SignIn();
  bot_.Inject(From777(2, "hello bot"));
  ASSERT_TRUE(bot_.WaitFor([](const std::vector<BotCall>& c) { return Sent(c, 777, "nice to meet you"); },
                           std::chrono::seconds(120)))
      << ::testing::PrintToString(server_->Lines());
  EXPECT_GE(bot_.Count("setMessageReaction"), 1u);
  EXPECT_EQ(bot_.Calls("setMessageReaction")[0].Param("reaction").find("\U0001F440") != std::string::npos, true);
  EXPECT_GE(bot_.Count("sendChatAction"), 1u);
  for (const auto& c : bot_.Calls("sendMessage")) {
    if (c.Param("text").find("nice to meet you") == std::string::npos) continue;
    EXPECT_EQ(c.Param("parse_mode"), "HTML");
    EXPECT_EQ(c.Param("text"), "Hi <b>owner</b>, nice to meet you.");
  }
  EXPECT_EQ(UserMessages("hello bot"), 1);
  bool answered = false;
  const json::Value chat = API("GET", "/api/chat").JSON();
  for (const auto& m : *chat.Val("messages").IfList()) {
    answered = answered || (m.Val("role").Str() == "assistant" && m.Val("text").Str().find("nice to meet") != std::string::npos);
  }
  EXPECT_TRUE(answered);

  // A group the owner added the bot to, and the engine's post into it.
  bot_.Inject(json::Obj{{"my_chat_member",
                         json::Obj{{"chat", json::Obj{{"id", -100}, {"type", "supergroup"}, {"title", "Team"}}},
                                   {"from", json::Obj{{"id", 777}, {"is_bot", false}, {"first_name", "Owner"}}},
                                   {"date", 2},
                                   {"old_chat_member", json::Obj{{"status", "left"}, {"user", bot_.Me}}},
                                   {"new_chat_member", json::Obj{{"status", "member"}, {"user", bot_.Me}}}}}});
  bot_.Inject(From777(3, "post to the team"));
  ASSERT_TRUE(bot_.WaitFor([](const std::vector<BotCall>& c) { return Sent(c, -100, "Hello team"); },
                           std::chrono::seconds(120)))
      << ::testing::PrintToString(server_->Lines());
  ASSERT_TRUE(bot_.WaitFor([](const std::vector<BotCall>& c) { return Sent(c, 777, "Posted to the team."); },
                           std::chrono::seconds(120)));

  // Stopped and started on the same folder, the bot polls again: what it
  // handled before is not handled again, and its owner stays.
  StopServer();
  const size_t polls = bot_.Count("getUpdates");
  StartServer();
  ASSERT_TRUE(WaitBridge("ok"));
  ASSERT_TRUE(bot_.WaitFor([&](const std::vector<BotCall>& calls) {
    size_t n = 0;
    for (const auto& c : calls) {
      if (c.Method == "getUpdates" && ++n > polls) return true;
    }
    return false;
  }));
  EXPECT_EQ(UserMessages("hello bot"), 1);
  EXPECT_EQ(UserMessages("post to the team"), 1);
  EXPECT_EQ(bot_.Count("getMe"), 2u);
  EXPECT_EQ(Bridge().Val("owner_id").Int(), 777);
}

}  // namespace
}  // namespace orim::e2e
