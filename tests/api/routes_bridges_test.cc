// The bridge routes over a real listener, with the bridge manager over the
// fixture's core and the Telegram bridge on the fake Bot API: status, test
// messages, pairing with its re-authentication, confirmation and cancel,
// and leaving groups.
#include <gtest/gtest.h>

#include "api/routes_fixture.h"
#include "auth/secret.h"
#include "bridges/manager.h"
#include "fakes/botapi/botapi.h"
#include "fakes/waitfor.h"
#include "registry/registry.h"

namespace orim::api::testing {
namespace {

// Three parts run together here: the fake bot answers the Bot API calls, the manager runs on a
// task of runs_, and the server holds a raw pointer to the manager. A test that needs bridges
// calls Bridges() first and then waits with WaitState(), because the manager connects on its own
// task. Without that call m_ stays empty.
class BridgeRoutesTest : public OwnerRoutesTest {
 public:
  void TearDown() override {
    // The order matters. The task goes through m_, so it is stopped and joined before the manager
    // is shut down and freed. The server's pointer is cleared before the reset so that it never
    // dangles, and the fixture goes last because the manager was built on its core.
    runs_.Stop();
    runs_.Join();
    if (m_) m_->Shutdown();
    if (api_) api_->Bridges = nullptr;
    m_.reset();
    OwnerRoutesTest::TearDown();
  }
  // The manager on the fake bot, handed to the server, running.
  void Bridges(const std::string& settings) {
    auto v = json::ParseJSON(settings);
    ASSERT_TRUE(v && v->IsObj());
    // The settings are stored before the manager exists, so they are in place whenever Run first
    // reads them.
    ASSERT_TRUE(reg_->Update(ctx_, *v->IfObj()));
    core::Core& c = *core_;
    // The manager gets pointers into the fixture's core, which must outlive it. Both bridge names
    // lead to the same fake bot, so its recorded calls do not tell the two apart.
    m_ = bridges::ForCore({&c.Env(), &c.Chats(), &c.Tasks(), &c.Files(), &c.Voice()}, nullptr, nullptr,
                          {.Clocks = &base::RealClocks(),
                           .Endpoints = {{"telegram", bot_.Base()}, {"bale", bot_.Base()}},
                           .Elsewhere = nullptr});
    m_->Logf = [](std::string_view) {};
    api_->Bridges = m_.get();
    runs_.Go("bridges", [this](const base::Context& c) { m_->Run(c); });
  }
  bool WaitState(const std::string& state) {
    // The state changes on the manager's task, so it is polled for up to 30 seconds. A status that
    // cannot be read counts as not there yet.
    return fakes::Poll([&] {
      auto s = m_->StatusOf(ctx_, "telegram");
      return s && s->Val("state").Str() == state;
    }, std::chrono::seconds(30));
  }
  // The owner id 777 set here is the chat id that the test message must go to.
  std::string Enabled() {
    return R"({"bridges.telegram.enabled": true, "bridges.telegram.owner_id": 777, "bridges.telegram.token": ")" +
           bot_.Token() + R"("})";
  }

  fakes::FakeBotAPI bot_;
  std::unique_ptr<bridges::Manager> m_;
  base::TaskGroup runs_;
};

TEST_F(BridgeRoutesTest, EveryRouteWaitsForTheBridges) {
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/bridges"},
           {"POST", "/api/bridges/telegram/test"},
           {"POST", "/api/bridges/telegram/pairing"},
           {"POST", "/api/bridges/telegram/pairing/confirm"},
           {"POST", "/api/bridges/telegram/groups/-100/leave"},
           {"DELETE", "/api/bridges/telegram/pairing"}}) {
    // Even the confirm route with an empty object answers 503, so a missing manager is reported
    // before anything about the body or the pairing.
    auto a = As(method, path, method == "POST" ? "{}" : "");
    EXPECT_EQ(a.status, 503) << method << " " << path;
    EXPECT_EQ(a.body, R"({"detail":"bridges are not running"})") << path;
  }
}

TEST_F(BridgeRoutesTest, StatusTestAndGroups) {
  Bridges(Enabled());
  // Without this wait the later posts could meet a bridge that is not connected yet, which answers
  // 409.
  ASSERT_TRUE(WaitState("ok"));
  auto a = As("GET", "/api/bridges");
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value list = JSON(a);
  ASSERT_TRUE(list.IsList());
  // Both bridges are listed although only telegram was configured, with telegram first.
  ASSERT_EQ(list.IfList()->size(), 2u);
  EXPECT_EQ(list.IfList()->at(0).Val("state").Str(), "ok");
  EXPECT_EQ(list.IfList()->at(0).Val("owner_id").Int(), 777);
  EXPECT_EQ(list.IfList()->at(1).Val("name").Str(), "bale");

  a = As("POST", "/api/bridges/nosuch/test");
  EXPECT_EQ(a.status, 404);
  EXPECT_EQ(a.body, R"({"detail":"unknown bridge"})");

  a = As("POST", "/api/bridges/telegram/test");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"ok":true})");
  // The request had no body, so the default text went out, addressed to the owner.
  auto sent = bot_.Calls("sendMessage");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Param("text"), "Test message from Orim AI.");
  EXPECT_EQ(sent[0].Param("chat_id"), "777");
  // An empty text counts like a missing one and gives the default message again.
  EXPECT_EQ(As("POST", "/api/bridges/telegram/test", R"({"text": ""})").status, 200);
  EXPECT_EQ(bot_.Calls("sendMessage").back().Param("text"), "Test message from Orim AI.");
  // The limit is inclusive: 1000 characters pass and 1001 are refused.
  EXPECT_EQ(As("POST", "/api/bridges/telegram/test", R"({"text": ")" + std::string(1000, 'x') + R"("})").status, 200);
  a = As("POST", "/api/bridges/telegram/test", R"({"text": ")" + std::string(1001, 'x') + R"("})");
  EXPECT_EQ(a.status, 422) << a.body;

  // Only a negative whole number is a group id. 5 and 0 are not negative, "abc" and "-" hold no
  // number, and "-1x" has a trailing letter. The count of leaveChat calls after the loop shows
  // that these are refused before the bot is asked.
  for (const char* id : {"5", "0", "abc", "-", "-1x"}) {
    a = As("POST", std::string("/api/bridges/telegram/groups/") + id + "/leave");
    EXPECT_EQ(a.status, 404) << id;
    EXPECT_EQ(a.body, R"({"detail":"not a group id"})") << id;
  }
  EXPECT_EQ(bot_.Count("leaveChat"), 0u);
  a = As("POST", "/api/bridges/telegram/groups/-100/leave");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"ok":true})");
  ASSERT_EQ(bot_.Count("leaveChat"), 1u);
  EXPECT_EQ(bot_.Calls("leaveChat")[0].Param("chat_id"), "-100");
  // The bot's own 400 does not reach the client: it becomes a 502 with a fixed text.
  bot_.Script("leaveChat", fakes::BotReply::Refuse(400, "Bad Request: chat not found"));
  a = As("POST", "/api/bridges/telegram/groups/-200/leave");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.body, R"({"detail":"the bot could not leave that group"})");
}

TEST_F(BridgeRoutesTest, ADownBridgeIsAConflict) {
  // The refusal is set before the manager starts, so its first getMe already meets it.
  bot_.Always("getMe", fakes::BotReply::Refuse(401, "Unauthorized"));
  Bridges(Enabled());
  ASSERT_TRUE(WaitState("auth_failed"));
  auto a = As("POST", "/api/bridges/telegram/test", R"({"text": "hi"})");
  EXPECT_EQ(a.status, 409);
  // The raw string needs the delimiter x because the text itself contains a closing parenthesis
  // followed by a quote, which would end a plain raw string.
  EXPECT_EQ(a.body, R"x({"detail":"telegram is not connected (auth_failed)"})x");
  a = As("POST", "/api/bridges/telegram/groups/-100/leave");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, R"x({"detail":"telegram is not connected (auth_failed)"})x");
}

TEST_F(BridgeRoutesTest, PairingAndConfirmation) {
  // Pairing needs a saved token, but neither an enabled bridge nor an owner. Bale has no token
  // here, so it is refused.
  Bridges(R"({"bridges.telegram.token": ")" + bot_.Token() + R"("})");
  auto a = As("POST", "/api/bridges/bale/pairing");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, R"({"detail":"save the bot token first"})");

  a = As("POST", "/api/bridges/telegram/pairing");
  ASSERT_EQ(a.status, 200) << a.body;
  const json::Value p = JSON(a);
  EXPECT_EQ(Keys(p), (std::vector<std::string>{"code", "expires_at", "command"}));
  const std::string code(p.Val("code").Str());
  EXPECT_EQ(code.size(), 8u);
  EXPECT_EQ(p.Val("command").Str(), "/pair " + code);
  EXPECT_GT(p.Val("expires_at").Double().value_or(0), 0);

  // A missing id is a valid body and fails only because nobody has claimed the code; an explicit
  // null is refused as a malformed body.
  a = As("POST", "/api/bridges/telegram/pairing/confirm", "{}");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, R"({"detail":"that account has not messaged the bot during pairing"})");
  a = As("POST", "/api/bridges/telegram/pairing/confirm", R"({"id": null})");
  EXPECT_EQ(a.status, 422) << a.body;
  // The claim is made directly on the manager instead of through a message to the bot. Its time
  // lies 300 seconds before the expiry, so the code is still good.
  ASSERT_TRUE(m_->Claim(ctx_, "telegram", bridges::Candidate{777, "Owner", "own"},
                        p.Val("expires_at").Double().value_or(0) - 300));
  // The id may come as a string of digits; it is answered and stored as an integer.
  a = As("POST", "/api/bridges/telegram/pairing/confirm", R"({"id": "777"})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(JSON(a).Val("ok").Bool(), true);
  EXPECT_EQ(JSON(a).Val("owner_id").Int(), 777);
  EXPECT_EQ(reg_->Value(ctx_, "bridges.telegram.owner_id")->Int(), 777);

  // A new pairing is opened so that the cancel has something to remove.
  ASSERT_EQ(As("POST", "/api/bridges/telegram/pairing").status, 200);
  a = As("DELETE", "/api/bridges/telegram/pairing");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"ok":true})");
  EXPECT_TRUE(m_->StatusOf(ctx_, "telegram")->Val("pairing").IsNull());

  // Opening and confirming need a recent sign-in; cancelling does not.
  api_clocks_.AdvanceSeconds(700);
  // The same empty confirm that gave 409 above now gives reauth_required, so the age of the
  // sign-in is checked before the state of the pairing.
  EXPECT_EQ(As("POST", "/api/bridges/telegram/pairing").body, R"({"detail":"reauth_required"})");
  EXPECT_EQ(As("POST", "/api/bridges/telegram/pairing/confirm", "{}").body, R"({"detail":"reauth_required"})");
  // No pairing is open at this point, so cancelling nothing also succeeds.
  EXPECT_EQ(As("DELETE", "/api/bridges/telegram/pairing").status, 200);
}

}  // namespace
}  // namespace orim::api::testing
