// Direct probes of the real engine's line protocol against the fake gateway:
// what the runner relies on, checked on the program itself.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/gateway/gateway.h"
#include "json/json.h"
#include "realengine/engine.h"

namespace orim::testing {
namespace {

// The last test drops --verbose from this set to show that the engine refuses stream-json output
// without it.
const std::vector<std::string> kStreamArgs = {"-p", "--input-format", "stream-json",
                                              "--output-format", "stream-json", "--verbose"};

class RealEngineProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = SharedRealEngine();
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/orim-realengine-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  // Each test's gateway is a local of the test body, so it is gone before its directory is
  // removed.
  void TearDown() override { std::filesystem::remove_all(dir_); }

  RealEngine engine_;
  std::string dir_;
};

TEST_F(RealEngineProbe, TurnThenResumeSendsTheEarlierConversation) {
  ORIM_REAL_ENGINE_OR_SKIP(engine_);
  FakeGateway gw(dir_, R"([{"text":"first answer"},{"text":"second answer"}])");
  ASSERT_TRUE(gw.Ok());
  // Both runs share this environment and directory. The second is a new process that gets only the
  // session id on its command line, so the earlier turns must come from what the first run left
  // behind.
  auto env = OfflineEngineEnv(dir_, gw.URL());

  auto first = RunEngine(engine_.path, kStreamArgs, env, dir_, {UserLine("hello one")});
  ASSERT_EQ(first.exit_code, 0) << first.stderr_text;
  auto init = first.Of("system", "init");
  ASSERT_FALSE(init.empty());
  std::string session(init[0]["session_id"].Str());
  ASSERT_FALSE(session.empty());
  auto assistant = first.Of("assistant");
  ASSERT_FALSE(assistant.empty());
  EXPECT_EQ(assistant[0]["message"]["content"].IfList()->at(0)["text"].Str(), "first answer");
  auto result = first.Of("result");
  ASSERT_EQ(result.size(), 1u);
  EXPECT_FALSE(result[0]["is_error"].Bool());
  EXPECT_EQ(result[0]["result"].Str(), "first answer");
  EXPECT_EQ(result[0]["session_id"].Str(), session);
  // Only the presence of a number is checked, not the amount.
  EXPECT_TRUE(result[0]["total_cost_usd"].Double().has_value());

  auto args = kStreamArgs;
  args.insert(args.end(), {"--resume", session});
  auto second = RunEngine(engine_.path, args, env, dir_, {UserLine("hello two")});
  ASSERT_EQ(second.exit_code, 0) << second.stderr_text;
  auto result2 = second.Of("result");
  ASSERT_EQ(result2.size(), 1u);
  EXPECT_EQ(result2[0]["result"].Str(), "second answer");
  EXPECT_EQ(result2[0]["session_id"].Str(), session);

  // The gateway's last model call carries the whole earlier conversation.
  auto calls = gw.MessageCalls();
  // Further model calls are tolerated; the checks below look at the last one.
  ASSERT_GE(calls.size(), 2u);
  std::string body = *calls.back()["body"].MarshalJSON();
  EXPECT_NE(body.find("hello one"), std::string::npos);
  EXPECT_NE(body.find("first answer"), std::string::npos);
  EXPECT_NE(body.find("hello two"), std::string::npos);
  EXPECT_TRUE(calls.back()["body"]["stream"].Bool());
}

// The failure has to show in three places: the exit code, an assistant line carrying the error
// text, and a single result line flagged as an error.
TEST_F(RealEngineProbe, AnErrorAnswerIsASyntheticMessageAndAnErrorResult) {
  ORIM_REAL_ENGINE_OR_SKIP(engine_);
  FakeGateway gw(dir_, R"([{"status":500,"body":{"type":"error","error":{"type":"api_error","message":"boom"}}}])");
  ASSERT_TRUE(gw.Ok());
  auto run = RunEngine(engine_.path, kStreamArgs, OfflineEngineEnv(dir_, gw.URL()), dir_,
                       {UserLine("hello")});
  EXPECT_EQ(run.exit_code, 1);
  auto assistant = run.Of("assistant");
  ASSERT_FALSE(assistant.empty());
  // This model name marks a message the engine wrote itself instead of one the gateway answered
  // with.
  EXPECT_EQ(assistant.back()["message"]["model"].Str(), "<synthetic>");
  std::string text(assistant.back()["message"]["content"].IfList()->at(0)["text"].Str());
  EXPECT_NE(text.find("API Error: 500"), std::string::npos) << text;
  auto result = run.Of("result");
  ASSERT_EQ(result.size(), 1u);
  EXPECT_TRUE(result[0]["is_error"].Bool());
}

// The refusal comes before any model call: the reason is on standard error, the exit code is 1 and
// the gateway's list of calls stays empty.
TEST_F(RealEngineProbe, StreamJsonOutputNeedsVerbose) {
  ORIM_REAL_ENGINE_OR_SKIP(engine_);
  FakeGateway gw(dir_, "[]");
  ASSERT_TRUE(gw.Ok());
  // The same arguments as kStreamArgs, less --verbose, so the missing flag is the only difference
  // from the other probes' command line.
  auto run = RunEngine(engine_.path, {"-p", "--input-format", "stream-json", "--output-format", "stream-json"},
                       OfflineEngineEnv(dir_, gw.URL()), dir_, {UserLine("hello")});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.stderr_text.find("requires --verbose"), std::string::npos) << run.stderr_text;
  EXPECT_TRUE(gw.MessageCalls().empty());
}

}  // namespace
}  // namespace orim::testing
