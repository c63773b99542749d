// Direct probes of the real engine's line protocol against the fake gateway:
// what the runner relies on, checked on the program itself.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fakes/gateway/gateway.h"
#include "json/json.h"

namespace orim::testing {
namespace {

struct EngineRun {
  int exit_code = -1;
  std::vector<json::Value> lines;
  std::string stderr_text;

  // The lines of one type (and subtype, when given).
  std::vector<json::Value> Of(std::string_view type, std::string_view subtype = "") const {
    std::vector<json::Value> out;
    for (const auto& l : lines) {
      if (l["type"].Str() != type) continue;
      if (!subtype.empty() && l["subtype"].Str() != subtype) continue;
      out.push_back(l);
    }
    return out;
  }
};

// Runs the engine once: writes `input` lines to its stdin, closes it, reads
// stdout to the end. A hung engine is ended by timeout(1).
EngineRun RunEngine(const std::string& bin, const std::vector<std::string>& args,
                    const std::vector<std::string>& env, const std::string& dir,
                    const std::vector<std::string>& input) {
  EngineRun run;
  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  const std::string err_path = dir + "/engine-stderr.txt";
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  std::vector<std::string> argv = {"/usr/bin/timeout", "120", bin};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> a, e;
  for (auto& s : argv) a.push_back(s.data());
  a.push_back(nullptr);
  std::vector<std::string> envc = env;
  for (auto& s : envc) e.push_back(s.data());
  e.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ADD_FAILURE() << "spawn failed: " << rc;
    return run;
  }
  std::string all;
  for (const auto& l : input) all += l + "\n";
  EXPECT_EQ(::write(in[1], all.data(), all.size()), static_cast<ssize_t>(all.size()));
  ::close(in[1]);
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    auto v = json::ParseJSON(std::string_view(text).substr(start, nl - start));
    if (v) run.lines.push_back(*v);
    start = nl + 1;
  }
  FILE* f = std::fopen(err_path.c_str(), "r");
  if (f != nullptr) {
    while (std::fgets(buf, sizeof buf, f) != nullptr) run.stderr_text += buf;
    std::fclose(f);
  }
  return run;
}

std::string UserLine(const std::string& text) {
  json::Value v = json::Obj{{"type", "user"},
                            {"message", json::Obj{{"role", "user"}, {"content", text}}}};
  return *v.MarshalJSON();
}

const std::vector<std::string> kStreamArgs = {"-p", "--input-format", "stream-json",
                                              "--output-format", "stream-json", "--verbose"};

class RealEngineProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = FindRealEngine();
    char tmpl[] = "/tmp/orim-realengine-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  RealEngine engine_;
  std::string dir_;
};

TEST_F(RealEngineProbe, TurnThenResumeSendsTheEarlierConversation) {
  ORIM_REAL_ENGINE_OR_SKIP(engine_);
  FakeGateway gw(dir_, R"([{"text":"first answer"},{"text":"second answer"}])");
  ASSERT_TRUE(gw.Ok());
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
  ASSERT_GE(calls.size(), 2u);
  std::string body = *calls.back()["body"].MarshalJSON();
  EXPECT_NE(body.find("hello one"), std::string::npos);
  EXPECT_NE(body.find("first answer"), std::string::npos);
  EXPECT_NE(body.find("hello two"), std::string::npos);
  EXPECT_TRUE(calls.back()["body"]["stream"].Bool());
}

TEST_F(RealEngineProbe, AnErrorAnswerIsASyntheticMessageAndAnErrorResult) {
  ORIM_REAL_ENGINE_OR_SKIP(engine_);
  FakeGateway gw(dir_, R"([{"status":500,"body":{"type":"error","error":{"type":"api_error","message":"boom"}}}])");
  ASSERT_TRUE(gw.Ok());
  auto run = RunEngine(engine_.path, kStreamArgs, OfflineEngineEnv(dir_, gw.URL()), dir_,
                       {UserLine("hello")});
  EXPECT_EQ(run.exit_code, 1);
  auto assistant = run.Of("assistant");
  ASSERT_FALSE(assistant.empty());
  EXPECT_EQ(assistant.back()["message"]["model"].Str(), "<synthetic>");
  std::string text(assistant.back()["message"]["content"].IfList()->at(0)["text"].Str());
  EXPECT_NE(text.find("API Error: 500"), std::string::npos) << text;
  auto result = run.Of("result");
  ASSERT_EQ(result.size(), 1u);
  EXPECT_TRUE(result[0]["is_error"].Bool());
}

TEST_F(RealEngineProbe, StreamJsonOutputNeedsVerbose) {
  ORIM_REAL_ENGINE_OR_SKIP(engine_);
  FakeGateway gw(dir_, "[]");
  ASSERT_TRUE(gw.Ok());
  auto run = RunEngine(engine_.path, {"-p", "--input-format", "stream-json", "--output-format", "stream-json"},
                       OfflineEngineEnv(dir_, gw.URL()), dir_, {UserLine("hello")});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_NE(run.stderr_text.find("requires --verbose"), std::string::npos) << run.stderr_text;
  EXPECT_TRUE(gw.MessageCalls().empty());
}

}  // namespace
}  // namespace orim::testing
