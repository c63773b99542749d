// The Telegram and Bale bridge on the fake Bot API: start-up, target, the
// outside-chat rule, groups and the test message.
#include <gtest/gtest.h>

#include "bridges/telegram.h"
#include "fakes/botapi/botapi.h"
#include "fixture.h"

namespace orim::bridges {
namespace {

using fakes::BotReply;
using fakes::FakeBotAPI;
using testing::LogLines;
using testing::RecordingHost;

// Here Make only builds the bridge and each test calls Start, since starting is what many of them
// check. Bridges made in one test share host_, and so also the saved state, which is how a restart
// is played out.
class BridgeTest : public ::testing::Test {
 protected:
  std::unique_ptr<Telegram> Make(bool bale = false) {
    host_.endpoint = api_.Base();
    auto t = bale ? NewBale(&host_, "bale") : NewTelegram(&host_, "telegram");
    t->b.Logf = log_.Func();
    return t;
  }
  // An empty owner means that nobody is paired yet, and an empty chat means no forum.
  Config Cfg(std::optional<int64_t> owner = std::nullopt, std::optional<int64_t> chat = std::nullopt) {
    Config c;
    c.Enabled = true;
    c.Token = api_.Token();
    c.OwnerID = owner;
    c.ChatID = chat;
    return c;
  }
  FakeBotAPI api_;
  RecordingHost host_;
  LogLines log_;
  base::Context ctx_;
};

TEST_F(BridgeTest, TelegramStartsWithGetMeThenItsCommands) {
  auto t = Make();
  // The name returned by Start is the one getMe reports, so the token is checked before anything
  // is registered.
  auto name = t->Start(ctx_, Cfg(7));
  ASSERT_TRUE(name) << name.error().What();
  EXPECT_EQ(*name, "orim_test_bot");
  auto calls = api_.Calls();
  // Exactly two calls: starting sends no message to the owner.
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].Method, "getMe");
  EXPECT_EQ(calls[1].Method, "setMyCommands");
  std::vector<std::string> cmds;
  for (const auto& c : *calls[1].Params.Val("commands").IfList()) cmds.emplace_back(c.Val("command").Str());
  // The order counts, as it is the order in which Telegram shows the commands.
  EXPECT_EQ(cmds, (std::vector<std::string>{"new", "compact", "model", "tasks", "stop", "agents", "help"}));
  EXPECT_EQ((*calls[1].Params.Val("commands").IfList())[0].Val("description").Str(), "clear the chat (fresh session)");
  EXPECT_TRUE(log_.Has("Telegram bridge on (DM)"));
  EXPECT_EQ(json::Marshal(t->Status()).value(),
            R"({"mode":"dm","group_asks":true,"can_read_all_group_messages":false,"group_chats":[],"group_ignored":0})");
}

TEST_F(BridgeTest, BaleRegistersNothingAndIgnoresTheForumChat) {
  auto t = Make(true);
  // The config has a forum chat, but Bale stays in direct messages: the target is owner 7, and its
  // status has none of the group members that Telegram's has.
  ASSERT_TRUE(t->Start(ctx_, Cfg(7, -100)));
  EXPECT_EQ(api_.Count("setMyCommands"), 0u);
  EXPECT_EQ(json::Marshal(t->Status()).value(), R"({"mode":"dm"})");
  EXPECT_EQ(t->target(), 7);
  EXPECT_TRUE(log_.Has("Bale bridge on (DM)"));
}

// Start's error carries a state beside its text, which tells a token that needs changing from a
// connection that may recover. A missing, malformed or refused token is auth_failed; a 502 or no
// answer in time is network_error.
TEST_F(BridgeTest, StartFailuresCarryTheirState) {
  struct Case {
    const char* name;
    // Runs just before Start and changes either the fake's next answer or the config, so each row
    // differs from a good start in one point.
    std::function<void(FakeBotAPI&, Config&)> setup;
    std::string state, text;
  } cases[] = {
      {"no token", [](FakeBotAPI&, Config& c) { c.Token.clear(); }, "auth_failed", "no bot token"},
      {"bad token", [](FakeBotAPI&, Config& c) { c.Token = "1:a/b"; }, "auth_failed",
       "the bot token has characters a token can't have"},
      {"getMe 401", [](FakeBotAPI& a, Config&) { a.Script("getMe", BotReply::Refuse(401, "Unauthorized")); },
       "auth_failed", "getMe: Unauthorized"},
      {"getMe 502", [](FakeBotAPI& a, Config&) { a.Script("getMe", BotReply::Http(502, "<html></html>")); },
       "network_error", "getMe: Bad Gateway"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Make();
    Config cfg = Cfg(7);
    c.setup(api_, cfg);
    auto r = t->Start(ctx_, cfg);
    ASSERT_FALSE(r);
    const BridgeError* be = AsBridgeError(r.error());
    // The state exists only on a BridgeError, so the cast has to succeed before it is read.
    ASSERT_NE(be, nullptr);
    EXPECT_EQ(be->State, c.state);
    EXPECT_EQ(r.error().What(), c.text);
  }
  // A getMe that does not answer in time.
  BotReply slow = BotReply::OkWith(api_.Me);
  slow.Delay = std::chrono::seconds(30);
  api_.Script("getMe", slow);
  // The answer itself would be good but comes after 30 seconds. The context ends after 100 ms and
  // Start has to give up with it.
  auto [ctx, cancel] = ctx_.WithTimeout(std::chrono::milliseconds(100));
  auto r = Make()->Start(ctx, Cfg(7));
  ASSERT_FALSE(r);
  EXPECT_EQ(AsBridgeError(r.error())->State, "network_error");
}

TEST_F(BridgeTest, RefusedCommandsStillStart) {
  // The command list is only a convenience, so a refusal is logged and the bridge starts all the
  // same.
  api_.Script("setMyCommands", BotReply::Refuse(400, "Bad Request: commands are bad"));
  auto t = Make();
  ASSERT_TRUE(t->Start(ctx_, Cfg(7)));
  EXPECT_TRUE(log_.Has("setMyCommands failed: setMyCommands: Bad Request: commands are bad"));
}

// A forum chat is the target even when there is no owner; otherwise it is the owner's own chat, or
// nothing when nobody is paired.
TEST_F(BridgeTest, TargetAndOutside) {
  struct Case {
    const char* name;
    bool bale;
    std::optional<int64_t> owner, chat;
    std::optional<int64_t> target;
    std::string mode;
  } cases[] = {
      {"telegram forum without owner", false, std::nullopt, -100, -100, "forum"},
      {"telegram dm", false, 7, std::nullopt, 7, "dm"},
      {"telegram nobody", false, std::nullopt, std::nullopt, std::nullopt, "dm"},
      {"bale ignores chat_id", true, 7, -100, 7, "dm"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = Make(c.bale);
    ASSERT_TRUE(t->Start(ctx_, Cfg(c.owner, c.chat)));
    EXPECT_EQ(t->target(), c.target);
    EXPECT_EQ(t->Status().Val("mode").Str(), c.mode);
  }
  auto t = Make();
  // With both an owner and a forum, two chats are inside: private chat 7 and forum -100. Any other
  // group or channel is outside, but an update without a chat is not.
  ASSERT_TRUE(t->Start(ctx_, Cfg(7, -100)));
  struct Out {
    std::optional<botapi::Chat> chat;
    bool outside;
  } outs[] = {
      {std::nullopt, false},
      {botapi::Chat{7, "private", "", "", false}, false},
      {botapi::Chat{-100, "supergroup", "Forum", "", true}, false},
      {botapi::Chat{-5, "group", "Other", "", false}, true},
      {botapi::Chat{-6, "channel", "News", "", false}, true},
  };
  for (const auto& o : outs) EXPECT_EQ(t->isOutside(o.chat), o.outside) << (o.chat ? o.chat->ID : 0);
}

TEST_F(BridgeTest, GroupsNotedOnceAndRenamed) {
  auto t = Make();
  ASSERT_TRUE(t->Start(ctx_, Cfg(7)));
  const botapi::Chat g{-5, "group", "Team", "", false};
  // A new group is saved and reported once. The counts below show which later calls change
  // something: noting the same group again adds neither a save nor a report.
  t->noteGroupBy(g, true, 42);
  t->noteGroupBy(g, true, 0);  // same title and type, adder 0 keeps the stored one
  EXPECT_EQ(host_.Saves(), 1u);
  EXPECT_EQ(host_.changed, 1);
  EXPECT_EQ(log_.All().back(), "telegram: noted group -5 (Team)");
  // A new title is a change and is saved, but the adder 0 means unknown and leaves the stored 42.
  t->noteGroupBy(botapi::Chat{-5, "group", "Team 2", "", false}, true, 0);
  EXPECT_EQ(host_.Saves(), 2u);
  EXPECT_NE(host_.state.find(R"("-5":{"title":"Team 2","type":"group","added_by":42})"), std::string::npos)
      << host_.state;
  // A group without a title is listed under its username.
  t->noteGroupBy(botapi::Chat{-9, "supergroup", "", "handle", false}, true, 0);
  ASSERT_EQ(t->ListGroups().size(), 2u);
  EXPECT_EQ(t->ListGroups()[1].Title, "handle");
  t->noteGroupBy(botapi::Chat{7, "private", "", "", false}, true, 0);  // not a group: nothing
  EXPECT_EQ(host_.Saves(), 3u);
  // false means that the bot is no longer in the group, and its row is removed.
  t->noteGroupBy(g, false, 0);
  EXPECT_EQ(log_.All().back(), "telegram: left -5");
  ASSERT_EQ(t->ListGroups().size(), 1u);
  EXPECT_EQ(t->ListGroups()[0].ID, -9);
  // Two groups noted, one renamed and one left make four. The repeated note and the private chat
  // count for nothing.
  EXPECT_EQ(host_.changed, 4);
  // A restart reads the groups back.
  auto again = Make();
  ASSERT_TRUE(again->Start(ctx_, Cfg(7)));
  ASSERT_EQ(again->ListGroups().size(), 1u);
  EXPECT_EQ(again->ListGroups()[0].Title, "handle");
}

TEST_F(BridgeTest, TestMessage) {
  auto t = Make();
  ASSERT_TRUE(t->Start(ctx_, Cfg()));
  // A missing owner is part of the answer, not a failed call: the result has a value whose "ok" is
  // false, and nothing is sent.
  EXPECT_EQ(json::Marshal(t->Test(ctx_, "hi").value()).value(), R"({"ok":false,"error":"no owner paired yet"})");
  EXPECT_EQ(api_.Count("sendMessage"), 0u);
  auto owned = Make();
  ASSERT_TRUE(owned->Start(ctx_, Cfg(7)));
  EXPECT_EQ(json::Marshal(owned->Test(ctx_, "hi *there*").value()).value(), R"({"ok":true})");
  auto sent = api_.Calls("sendMessage");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Param("chat_id"), "7");
  // The test text takes the same way as other messages, so its markdown is rendered to HTML.
  EXPECT_EQ(sent[0].Param("text"), "hi <i>there</i>");
  EXPECT_EQ(sent[0].Param("parse_mode"), "HTML");
}

}  // namespace
}  // namespace orim::bridges
