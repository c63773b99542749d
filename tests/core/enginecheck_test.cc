/*
 * Runs the engine's version lookup and its sign-in check against a shell script that stands in for
 * the engine. Engine writes the script, Check or login_.Get makes the runner start it, and Calls
 * counts the runs from the file the script appends to. The version is remembered in login_, so the
 * tests steer its age with made-up times and Forget. The last tests call the text and path helpers
 * directly, without an engine.
 */
#include "core/enginecheck.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "runner/runner_fixture.h"

namespace orim::core {
namespace {

// Gives a time the test picks, so a remembered version can age a minute without any waiting;
// fractions such as 1059.9 are allowed.
kelmoauth::Time At(double secs) {
  return kelmoauth::Time(std::chrono::duration_cast<kelmoauth::Time::duration>(std::chrono::duration<double>(secs)));
}

std::string JSON(const json::Value& v) { return *json::Marshal(v); }

// A file that does not exist gives no lines, so Calls is 0 before the first run.
std::vector<std::string> Lines(const std::string& path) {
  std::ifstream f(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(f, line);) out.push_back(line);
  return out;
}

// The engine is a small shell script: each call appends its arguments to
// the calls file; "--version" and the check ("-p") run the given bodies.
class EngineCheckTest : public runner::testing::RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    calls_ = dir_.File("calls");
    r_ = NewRunner();
  }
  // Replaces the script but not the calls file, so counts go on growing across scripts in one
  // test. The "exit $?" hands on the version body's status and keeps a version call from running
  // into the check body.
  void Engine(const std::string& version_body, const std::string& check_body) {
    std::ofstream f(claude_);
    f << "#!/bin/sh\necho \"$@\" >> '" << calls_ << "'\n"
      << "if [ \"$1\" = --version ]; then\n" << version_body << "\nexit $?\nfi\n"
      << check_body << "\n";
    // The script must be written out and closed before it is run: the text may still be buffered,
    // and Linux refuses to execute a file that is open for writing.
    f.close();
    ::chmod(claude_.c_str(), 0755);
  }
  // Counts the calls whose argument line begins with first; each call is one line, its arguments
  // joined by spaces.
  int Calls(const std::string& first) {
    int n = 0;
    for (const auto& l : Lines(calls_)) n += l.rfind(first, 0) == 0;
    return n;
  }
  // The clock stands at 1000 for each check, while timeout is real time that the script can use
  // up.
  Result<json::Obj> Check(std::chrono::duration<double> timeout = std::chrono::seconds(45)) {
    return ClaudeCheck(ctx_, r_.get(), login_, At(1000), timeout);
  }
  std::string calls_;
  runner::testing::RunnerPtr r_;
  // Carries the remembered version from call to call within a test; gtest builds a new fixture for
  // each test, so nothing leaks into the next.
  EngineLogin login_;
};

TEST_F(EngineCheckTest, OneVersionRunPerMinute) {
  Engine("echo '  2.1.90 (Claude Code)  '; echo second line", "");
  auto a = login_.Get(ctx_, r_.get(), At(1000));
  ASSERT_TRUE(a) << a.error().What();
  // The output is trimmed as a whole before its first line is taken: the leading spaces go, but
  // the two after "(Claude Code)" stay, because the second line follows them.
  EXPECT_EQ(JSON(*a), R"({"subscription":null,"expires_at":null,"expires_in_days":null,"refreshable":null,)"
                      R"("auth":"account","base_url":")" + r_->Gateway() + R"(","signin_needed":false,)"
                      R"("bin":")" + claude_ + R"x(","found":true,"version":"2.1.90 (Claude Code)  "})x");
  EXPECT_TRUE(login_.Get(ctx_, r_.get(), At(1059.9)));
  EXPECT_EQ(Calls("--version"), 1);
  // The answer from 1000 still serves at 1059.9, but at 1060 it is a full 60 seconds old and the
  // script runs again.
  EXPECT_TRUE(login_.Get(ctx_, r_.get(), At(1060)));
  EXPECT_EQ(Calls("--version"), 2);
  login_.Forget();
  EXPECT_TRUE(login_.Get(ctx_, r_.get(), At(1060)));
  EXPECT_EQ(Calls("--version"), 3);

  // Callers at once wait for one run.
  login_.Forget();
  // The count stands at 3 here. Four callers that each ran the script would bring it to 7; sharing
  // one run brings it to 4.
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { EXPECT_TRUE(login_.Get(ctx_, r_.get(), At(2000))); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(Calls("--version"), 4);
}

// A version is cut at 80 characters, so the 100 printed by the first case shrink to 80. A failing
// exit status gives null even when a version was printed, and so does blank output.
TEST_F(EngineCheckTest, VersionForms) {
  struct Case {
    std::string body;
    std::string want;
  } cases[] = {
      {"printf '%s\\n' \"$(printf 'v%.0s' $(seq 1 100))\"", "\"" + std::string(80, 'v') + "\""},
      // The first line of the trimmed output, as it stands.
      {"printf '\\n\\n  1.0  \\nrest\\n'", R"("1.0  ")"},
      {"echo 'Ω2.0'; exit 1", "null"},
      {"printf '  \\n'", "null"},
  };
  for (const auto& c : cases) {
    Engine(c.body, "");
    // Each case asks at the same time, 1000, so without this the first case's answer would be
    // given for the others.
    login_.Forget();
    auto info = login_.Get(ctx_, r_.get(), At(1000));
    ASSERT_TRUE(info) << info.error().What();
    EXPECT_EQ(JSON(info->Val("version")), c.want) << c.body;
  }
}

TEST_F(EngineCheckTest, EngineMissing) {
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"claude.bin", dir_.File("nowhere/claude")}}));
  auto info = login_.Get(ctx_, r_.get(), At(1000));
  ASSERT_TRUE(info);
  EXPECT_EQ(JSON(info->Val("bin")), "null");
  EXPECT_EQ(JSON(info->Val("found")), "false");
  EXPECT_EQ(JSON(info->Val("version")), "null");
  // A missing engine is a verdict of the check, not an error: the result still holds an object.
  auto c = Check();
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(JSON(*c), R"({"bin":null,"found":false,"version":null,"auth":"account","result":"not_found",)"
                      R"("detail":"The agent engine is not installed: run the Orim AI installer again."})");
  // A note from the runner takes the place of the advice to run the installer.
  r_->EngineNote = [] { return std::string("installing the engine…"); };
  c = Check();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Val("detail").Str(), "installing the engine…");
}

TEST_F(EngineCheckTest, SignedOut) {
  Engine("echo 1.0", "echo should not run; exit 1");
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"kelmo.refresh_token", ""}}));
  auto c = Check();
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(c->Val("result").Str(), "auth_failed");
  EXPECT_EQ(c->Val("detail").Str(), "Sign in with your Orim account to start tasks (Settings \u203a Orim account).");
  EXPECT_EQ(c->Val("auth").Str(), "none");
  // The verdict is reached without running the check, so the failing body above never comes into
  // play.
  EXPECT_EQ(Calls("-p"), 0);
}

TEST_F(EngineCheckTest, Outcomes) {
  const std::string long250(250, 'x');
  std::string long400;
  for (int i = 0; i < 40; ++i) long400 += "0123456789";
  // The detail of a failure is the result text, else the subtype, else the trimmed output, else
  // the exit status, as in "exit 2". A result of false is passed over for the subtype, which is
  // written as JSON when it is no string. Successes are cut to 200 characters and errors to 300,
  // so 250 become 200 and 400 become 300.
  struct Case {
    std::string name, body, result, detail;
  } cases[] = {
      {"ok", R"(echo 'chatter'; echo '{"type":"result","is_error":false,"result":"ok"}')", "ok", "ok"},
      {"ok cut", "echo '{\"result\":\"" + long250 + "\"}'", "ok", std::string(200, 'x')},
      {"ok without text", R"(echo '{"is_error":false}')", "ok", ""},
      {"401", R"(echo '{"type":"result","is_error":true,"result":"API Error: 401 {\"error\":\"nope\"}"}'; exit 1)",
       "auth_failed", kCheckRefusedDetail},
      {"credit", "echo 'Credit balance is too low'; exit 1", "auth_failed", kCheckRefusedDetail},
      {"4011 is no status", R"(echo '{"is_error":true,"result":"code 4011"}')", "error", "code 4011"},
      {"silent exit 2", "exit 2", "error", "exit 2"},
      {"subtype", R"(echo '{"is_error":true,"result":"","subtype":"error_max_turns"}')", "error",
       "error_max_turns"},
      {"not a string", R"(echo '{"is_error":true,"result":false,"subtype":{"a":1}}')", "error", R"({"a":1})"},
      {"no JSON", "echo '  plain failure  '", "error", "plain failure"},
      {"JSON list only", "echo '[1,2]'; exit 3", "error", "[1,2]"},
      {"long error", "echo '" + long400 + "'; exit 1", "error", long400.substr(100)},
  };
  for (const auto& c : cases) {
    Engine("echo 1.0", c.body);
    auto got = Check();
    ASSERT_TRUE(got) << c.name << ": " << got.error().What();
    EXPECT_EQ(got->Val("result").Str(), c.result) << c.name;
    EXPECT_EQ(got->Val("detail").Str(), c.detail) << c.name;
    EXPECT_EQ(got->Val("version").Str(), "1.0") << c.name;
  }
}

TEST_F(EngineCheckTest, TheCheckRunsOnceWithItsArgumentsAndCleansUp) {
  // The script writes one argument per line, so the count and order can be compared, and then its
  // working folder.
  Engine("echo 1.0", "for a in \"$@\"; do echo \"$a\" >> '" + dir_.File("args") +
                         "'; done\necho \"$PWD\" > '" + dir_.File("pwd") + "'\necho '{\"result\":\"ok\"}'");
  auto c = Check();
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(c->Val("result").Str(), "ok");
  auto args = Lines(dir_.File("args"));
  // Seven fixed arguments and the path of the settings file; the size is asserted first because
  // args[7] is read below.
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 7),
            (std::vector<std::string>{"-p", "Reply with the word ok.", "--max-turns", "1", "--output-format", "json",
                                      "--settings"}));
  EXPECT_FALSE(std::filesystem::exists(args[7]));  // the check's settings file is gone
  EXPECT_EQ(Lines(dir_.File("pwd")), (std::vector<std::string>{cfg_.HomeDir}));
  // The check always builds a fresh engine info.
  EXPECT_EQ(Calls("--version"), 1);
  // Both checks carry the time 1000, so a remembered version would leave the count at 1.
  ASSERT_TRUE(Check());
  EXPECT_EQ(Calls("--version"), 2);
}

TEST_F(EngineCheckTest, TimeOut) {
  Engine("echo 1.0", "sleep 30");
  // The verdict comes at the check's own deadline, not at the engine's end.
  auto c = Check(std::chrono::milliseconds(300));
  // Running out of time is also a verdict with a result and detail, not an error.
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(c->Val("result").Str(), "timeout");
  EXPECT_EQ(c->Val("detail").Str(), "Orim did not answer in time (check the network)");
}

TEST_F(EngineCheckTest, NoSecretReachesTheDetail) {
  // The shell expands the variable when the script runs, so the detail would hold the task's real
  // secret. The key after it is in no variable and has to be caught by its form.
  Engine("echo 1.0",
         "echo \"{\\\"is_error\\\":true,\\\"result\\\":\\\"run $ORIM_AGENT_TASK_SECRET key "
         "sk-orim-abcdefghijklmnopqrstuvwxyz0123456789\\\"}\"");
  auto c = Check();
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(c->Val("result").Str(), "error");
  const std::string detail(c->Val("detail").Str());
  // An unset variable would leave nothing between "run" and "key", so this also shows that the
  // engine was given the secret.
  EXPECT_EQ(detail.rfind("run [redacted] key ", 0), 0u) << detail;
  EXPECT_EQ(detail.find("abcdefghijklmnopqrstuvwxyz"), std::string::npos) << detail;
}

TEST(EngineHelpersTest, RedactKeys) {
  std::map<std::string, std::string> env{{"ANTHROPIC_API_KEY", "k1"},
                                         {"ANTHROPIC_AUTH_TOKEN", ""},
                                         {"CLAUDE_CODE_OAUTH_TOKEN", "tok"},
                                         {"OTHER", "x"}};
  // Only the values of the credential variables are replaced, wherever they occur; the "x" of
  // OTHER stays.
  EXPECT_EQ(redactKeys("k1 and k1, tok; x", env), "[redacted] and [redacted], [redacted]; x");
  EXPECT_EQ(redactKeys("nothing", {}), "nothing");
  // In order: a later value inside "[redacted]" is replaced too.
  EXPECT_EQ(redactKeys("k1", {{"ANTHROPIC_API_KEY", "k1"}, {"CLAUDE_CODE_OAUTH_TOKEN", "act"}}), "[red[redacted]ed]");
  // The new text is not searched again for the same value: "red" becomes "[redacted]" once, though
  // that contains "red". Then "dact" is replaced inside it.
  EXPECT_EQ(redactKeys("red", {{"ANTHROPIC_API_KEY", "red"}, {"CLAUDE_CODE_OAUTH_TOKEN", "dact"}}),
            "[re[redacted]ed]");
}

// The last line that is a JSON object wins: of {"a":1}, {"b":2}, [3] and "s" it is {"b":2}. Spaces
// and a carriage return around the object do no harm, but two objects on one line give nothing.
TEST(EngineHelpersTest, LastJSON) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  } cases[] = {
      {"", std::nullopt},
      {"plain", std::nullopt},
      {"{\"a\":1}\n{\"b\":2}\n[3]\n\"s\"\n", R"({"b":2})"},
      {"  {\"a\":1}  \r\n trailing words", R"({"a":1})"},
      {"{broken\n", std::nullopt},
      {"{\"a\":1} {\"b\":2}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = lastJSON(c.in);
    if (!c.want) {
      EXPECT_FALSE(got) << c.in;
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*json::Marshal(*got), *c.want) << c.in;
    }
  }
}

// Letter case does not matter. A status counts only as a number of its own: the full stop after
// 403 is fine, but "4011" and "x401" do not match, and "invalid" needs a credential beside it.
TEST(EngineHelpersTest, RefusedSignIn) {
  for (std::string yes : {"HTTP 401", "status 403.", "Invalid API key", "invalid bearer token", "INVALID x-api-key",
                          "Authentication failed", "Unauthorised", "unauthorized", "Not logged in",
                          "Please run /login", "OAuth token expired", "Credit balance too low"}) {
    EXPECT_TRUE(refusedSignIn(yes)) << yes;
  }
  for (std::string no : {"4011", "x401", "error 500", "invalid request", "ok", ""}) {
    EXPECT_FALSE(refusedSignIn(no)) << no;
  }
}

TEST(EngineHelpersTest, DirOrEmpty) {
  store::testing::TempDir dir;
  // The unnamed stream closes at the end of this statement, so the file is there for the checks
  // below.
  std::ofstream(dir.File("file")) << "x";
  EXPECT_EQ(dirOrEmpty(dir.path()), dir.path());
  EXPECT_EQ(dirOrEmpty(dir.File("file")), "");
  EXPECT_EQ(dirOrEmpty(dir.File("missing")), "");
  EXPECT_EQ(dirOrEmpty(""), "");
}

}  // namespace
}  // namespace orim::core
