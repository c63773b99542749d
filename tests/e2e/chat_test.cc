// The main road end to end: serve, sign-in over the operator socket, the
// real engine against the fake gateway.
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "e2e_fixture.h"

namespace orim::e2e {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST_F(E2ETest, SignInOverTheOperatorSocketKeepsTheRefreshTokenSecret) {
  SignIn();
  const auto issued = kelmo_->IssuedRefresh();
  ASSERT_FALSE(issued.empty());
  StopServer();
  const std::string db = Slurp(data_ + "/orim-agent.db") + Slurp(data_ + "/orim-agent.db-wal");
  for (const auto& token : issued) {
    EXPECT_EQ(db.find(token), std::string::npos) << "a refresh token is stored in the clear";
  }
  StartServer();
  for (const auto& l : server_->Lines()) {
    for (const auto& token : issued) EXPECT_EQ(l.find(token), std::string::npos) << l;
  }
}

// The chat's task detail, once it holds an assistant message with `text`
// (the model call is already logged; this waits for its result to be stored).
json::Value ChatWith(const std::function<Answer()>& get, const std::string& text) {
  for (int i = 0; i < 600; ++i) {
    Answer a = get();
    if (a.status == 200 && a.body.find(text) != std::string::npos &&
        a.body.find("\"session_id\":\"") != std::string::npos) {
      return a.JSON();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return json::Value();
}

class ChatE2E : public E2ETest {
 protected:
  ChatE2E() {
    script_ = R"([
      {"when": "hello agent", "tool_use": {"name": "mcp__agent__notify_owner", "input": {"text": "Hello owner"}}},
      {"when": "\"sent\"", "text": "First turn done."},
      {"when": "second message", "text": "Second turn done."}
    ])";
  }
};

TEST_F(ChatE2E, AChatTurnWaitsForSignInThenRunsTheRealEngine) {
  Answer posted = API("POST", "/api/chat", R"({"text":"hello agent"})");
  ASSERT_EQ(posted.status, 200) << posted.body;
  Answer status = API("GET", "/api/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.JSON()["blocked"].Str(),
            "Sign in with your Orim account to start tasks (Settings \u203a Orim account).");
  EXPECT_TRUE(gateway_->MessageCalls().empty());

  SignIn();
  ASSERT_TRUE(gateway_->WaitForCalls(2)) << "chat: " << API("GET", "/api/chat").body << "\n"
                                         << ::testing::PrintToString(server_->Lines());
  json::Value chat = ChatWith([&] { return API("GET", "/api/chat"); }, "First turn done.");
  ASSERT_TRUE(chat.IsObj()) << API("GET", "/api/chat").body << "\n" << ::testing::PrintToString(gateway_->MessageCalls().back());
  const std::string session(chat["session_id"].Str());
  EXPECT_FALSE(session.empty());
  std::string messages = *chat["messages"].MarshalJSON();
  EXPECT_NE(messages.find("Hello owner"), std::string::npos) << messages;

  // Every model call carried a live access token of the account service,
  // never a refresh token.
  const auto refresh = kelmo_->IssuedRefresh();
  for (const auto& call : gateway_->MessageCalls()) {
    std::string key(call["headers"]["x-api-key"].Str());
    if (key.empty()) {
      key = std::string(call["headers"]["authorization"].Str());
      if (key.starts_with("Bearer ")) key = key.substr(7);
    }
    EXPECT_TRUE(kelmo_->ValidAccess(key)) << key;
    for (const auto& r : refresh) EXPECT_NE(key, r);
  }

  // The second message continues the same session with the first turn.
  ASSERT_EQ(API("POST", "/api/chat", R"({"text":"second message"})").status, 200);
  ASSERT_TRUE(gateway_->WaitForCalls(3));
  json::Value again = ChatWith([&] { return API("GET", "/api/chat"); }, "Second turn done.");
  ASSERT_TRUE(again.IsObj());
  EXPECT_EQ(again["session_id"].Str(), session);
  const std::string last = *gateway_->MessageCalls().back()["body"].MarshalJSON();
  EXPECT_NE(last.find("hello agent"), std::string::npos);
  EXPECT_NE(last.find("second message"), std::string::npos);
}

}  // namespace
}  // namespace orim::e2e
