// The engine contract, checked on the pinned real program against the fake
// gateway: the command line and settings file the runner writes, the
// environment it sets, the files and helpers the engine reads and starts,
// its output lines, the texts the runner matches, and how it ends. Every
// case here is one row of docs/engine-contract.md.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "fakes/gateway/gateway.h"
#include "fakes/waitfor.h"
#include "realengine/engine.h"
#include "runner/limits.h"
#include "runner/oversize.h"
#include "runner/runner.h"

namespace orim::testing {
namespace {

const std::vector<std::string> kStream = {"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                                          "--verbose"};
// What a run's settings file always holds besides its helper, rules and hooks.
constexpr const char* kRunSettings = R"("fallbackModel": [], "switchModelsOnFlag": false)";

std::string Read(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool Contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

std::string Dump(const json::Value& v) { return v.MarshalJSON().value_or(""); }

class Contract : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = SharedRealEngine();
    char tmpl[] = "/tmp/orim-contract-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    work_ = dir_ + "/work";
    std::filesystem::create_directories(work_);
  }
  void TearDown() override {
    gw_.reset();
    std::filesystem::remove_all(dir_);
  }

  void Gateway(const std::string& script) {
    gw_ = std::make_unique<FakeGateway>(dir_, script);
    ASSERT_TRUE(gw_->Ok());
  }
  // The offline environment, as root with the sandbox note, with changes:
  // a value replaces the variable, an empty value removes it.
  std::vector<std::string> Env(const std::map<std::string, std::string>& changes = {}) {
    std::vector<std::string> env = OfflineEngineEnv(dir_, gw_ ? gw_->URL() : "http://127.0.0.1:9");
    env.push_back("IS_SANDBOX=1");
    for (const auto& [name, value] : changes) {
      std::erase_if(env, [&](const std::string& e) { return e.starts_with(name + "="); });
      if (!value.empty()) env.push_back(name + "=" + value);
    }
    return env;
  }
  std::string Write(const std::string& rel, const std::string& text, bool exec = false) {
    const std::string path = rel.starts_with("/") ? rel : dir_ + "/" + rel;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
    ::chmod(path.c_str(), exec ? 0755 : 0600);
    return path;
  }
  // A key helper that logs each run and prints "sk-helper-N".
  std::string KeyHelper() {
    const std::string log = dir_ + "/helper.log";
    return Write("key-helper.sh",
                 fmt::format("#!/bin/sh\necho run >> '{0}'\necho sk-helper-$(wc -l < '{0}')\necho done >> '{0}.done'\n",
                             log),
                 true);
  }
  // How often the key helper was started, and how often it ended.
  int HelperRuns() { return Lines(dir_ + "/helper.log"); }
  int HelperEnds() { return Lines(dir_ + "/helper.log.done"); }
  static int Lines(const std::string& path) {
    std::ifstream f(path);
    int n = 0;
    for (std::string l; std::getline(f, l);) ++n;
    return n;
  }
  // Which run of the key helper gave a key ("sk-helper-3": the third); 0
  // for a key the helper never gave.
  static int HelperRunOf(std::string_view key) {
    constexpr std::string_view prefix = "sk-helper-";
    if (!key.starts_with(prefix) || key.size() == prefix.size()) return 0;
    int n = 0;
    for (char c : key.substr(prefix.size())) {
      if (c < '0' || c > '9') return 0;
      n = n * 10 + (c - '0');
    }
    return n;
  }
  std::string Settings(const std::string& name, const std::string& members) {
    return Write(name, "{" + members + "}");
  }
  EngineRun Run(std::vector<std::string> args, const std::vector<std::string>& env,
                const std::vector<std::string>& input = {UserLine("hello")}) {
    std::vector<std::string> all = kStream;
    all.insert(all.end(), args.begin(), args.end());
    return RunEngine(engine_.path, all, env, work_, input);
  }
  std::string LastBody() {
    auto calls = gw_->MessageCalls();
    return calls.empty() ? "" : Dump(calls.back()["body"]);
  }

  RealEngine engine_;
  std::string dir_, work_;
  std::unique_ptr<FakeGateway> gw_;
};

// argv: -p with no prompt and stream-json both ways, a variadic
// --mcp-config followed by --settings, --append-system-prompt "". The
// settings file is honoured only when every value validates: an invalid
// one drops the whole file silently (here the key helper, so no call).
TEST_F(Contract, TheRunSettingsValidateAndAnInvalidFileIsDroppedSilently) {
  ORIM_REAL_ENGINE_OR_SKIP(engine_);
  Gateway("[]");
  const std::string mcp = Write("mcp.json", R"({"mcpServers": {}})");
  const std::string helper = fmt::format(R"("apiKeyHelper": "'{}'")", KeyHelper());
  struct Case {
    std::string name, members;
    bool honoured;
  };
  const Case cases[] = {
      {"the run's values", std::string(kRunSettings), true},
      {"fallbackModel a number", R"("fallbackModel": 5)", false},
      {"fallbackModel a text", R"("fallbackModel": "sonnet")", false},
      {"switchModelsOnFlag a text", R"("switchModelsOnFlag": "no")", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = gw_->MessageCalls().size();
    const std::string s = Settings("settings.json", helper + ", " + c.members);
    auto run = Run({"--mcp-config", mcp, "--settings", s, "--dangerously-skip-permissions",
                    "--append-system-prompt", ""},
                   Env({{"ANTHROPIC_API_KEY", ""}}));
    auto calls = gw_->MessageCalls();
    if (c.honoured) {
      ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
      ASSERT_EQ(calls.size(), before + 1);
      EXPECT_TRUE(calls.back()["headers"]["x-api-key"].Str().starts_with("sk-helper-"));
      EXPECT_EQ(run.Of("system", "init").at(0)["apiKeySource"].Str(), "apiKeyHelper");
    } else {
      EXPECT_EQ(run.exit_code, 1);
      EXPECT_EQ(calls.size(), before);
      ASSERT_EQ(run.Of("result").size(), 1u);
      EXPECT_TRUE(Contains(run.Of("result")[0]["result"].Str(), "Not logged in"));
      EXPECT_EQ(run.stderr_text, "");  // nothing says the file was dropped
    }
  }
}

TEST_F(Contract, SkippingPermissionsAsRootNeedsTheSandboxNote) {
  ORIM_REAL_ENGINE_OR_SKIP(engine_);
  if (::geteuid() != 0) GTEST_SKIP() << "not root";
  Gateway("[]");
  auto refused = Run({"--dangerously-skip-permissions"}, Env({{"IS_SANDBOX", ""}}));
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_TRUE(Contains(refused.stderr_text, "cannot be used with root/sudo privileges")) << refused.stderr_text;
  EXPECT_TRUE(gw_->MessageCalls().empty());
  auto ok = Run({"--dangerously-skip-permissions"}, Env());
  EXPECT_EQ(ok.exit_code, 0) << ok.stderr_text;
}

// Deny and ask rules (Bash(…)) still bind when permissions are skipped.
TEST_F(Contract, DenyAndAskRulesBindWhenPermissionsAreSkipped) {
  ORIM_REAL_ENGINE_OR_SKIP(engine_);
  const std::string marker = dir_ + "/ran";
  for (const std::string kind : {"deny", "ask"}) {
    SCOPED_TRACE(kind);
    Gateway(fmt::format(R"([{{"tool_use": {{"name": "Bash", "input": {{"command": "touch {}", "description": "t"}}}}}},
                           {{"text": "after"}}])",
                        marker));
    const std::string s =
        Settings("rules.json", fmt::format(R"j({}, "permissions": {{"{}": ["Bash(touch:*)"]}})j", kRunSettings, kind));
    auto run = Run({"--settings", s, "--dangerously-skip-permissions"}, Env());
    ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_EQ(run.Of("system", "permission_denied").size(), 1u);
    auto user = run.Of("user");
    ASSERT_EQ(user.size(), 1u);
    const json::Value& block = user[0]["message"]["content"].IfList()->at(0);
    EXPECT_EQ(block["type"].Str(), "tool_result");
    EXPECT_TRUE(block["is_error"].Bool());
    EXPECT_EQ(run.Of("result").at(0)["permission_denials"].IfList()->size(), 1u);
  }
}

// Hooks: PreToolUse on "Bash" blocks the call with its reason, a
// UserPromptSubmit systemMessage is shown, a Stop block sends the reason
// back to the model once more; each hook reads the event with cwd and
// session_id on its stdin; a hook past its timeout is ignored.
TEST_F(Contract, HooksAreRunAndTheirDecisionsObeyed) {
  ORIM_REAL_ENGINE_OR_SKIP(engine_);
  const std::string marker = dir_ + "/ran";
  Gateway(fmt::format(R"([{{"tool_use": {{"name": "Bash", "input": {{"command": "touch {}", "description": "t"}}}}}},
                         {{"text": "first stop"}}, {{"text": "second stop"}}])",
                      marker));
  auto hook = [&](const std::string& name, const std::string& body) {
    return Write("hook-" + name + ".sh",
                 fmt::format("#!/bin/sh\ncat > '{}/{}-'$$.in\n{}\n", dir_, name, body), true);
  };
  const std::string pre = hook("pre", R"(echo '{"decision":"block","reason":"PRE-BLOCK-MARK"}')");
  const std::string ups = hook("ups", R"(echo '{"systemMessage":"UPS-MARK"}')");
  const std::string stop = hook("stop", fmt::format(R"(if [ -e '{0}/stopped' ]; then echo '{{"systemMessage":"STOP-MARK"}}'; else touch '{0}/stopped'; echo '{{"decision":"block","reason":"STOP-BLOCK-MARK"}}'; fi)", dir_));
  const std::string late = hook("late", R"(sleep 30; echo '{"decision":"block","reason":"LATE-MARK"}')");
  const std::string s = Settings(
      "hooks.json",
      fmt::format(R"({}, "hooks": {{
        "PreToolUse": [{{"matcher": "Bash", "hooks": [{{"type": "command", "command": "'{}'"}}]}}],
        "UserPromptSubmit": [{{"hooks": [{{"type": "command", "command": "'{}'", "timeout": 15}}]}}],
        "Stop": [{{"hooks": [{{"type": "command", "command": "'{}'", "timeout": 120}},
                             {{"type": "command", "command": "'{}'", "timeout": 1}}]}}]}})",
                  kRunSettings, pre, ups, stop, late));
  auto run = Run({"--settings", s, "--dangerously-skip-permissions"}, Env());
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  const std::string out = Dump(json::Value(json::List(run.lines.begin(), run.lines.end())));
  EXPECT_FALSE(std::filesystem::exists(marker));
  EXPECT_TRUE(Contains(out, "PreToolUse:Bash hook error: PRE-BLOCK-MARK"));
  bool shown = false;
  for (const auto& l : run.Of("system", "informational")) {
    if (l["content"].Str() == "UserPromptSubmit says: UPS-MARK") shown = true;
  }
  EXPECT_TRUE(shown) << out;
  EXPECT_TRUE(Contains(out, "Stop hook feedback:\\nSTOP-BLOCK-MARK"));
  EXPECT_FALSE(Contains(out, "LATE-MARK"));
  EXPECT_EQ(run.Of("result").at(0)["result"].Str(), "second stop");
  // The model heard the Stop reason (as a system message).
  EXPECT_TRUE(Contains(LastBody(), "STOP-BLOCK-MARK"));
  EXPECT_TRUE(Contains(LastBody(), R"("role":"system")"));

  const std::string session(run.Of("system", "init").at(0)["session_id"].Str());
  int inputs = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    if (e.path().extension() != ".in") continue;
    auto ev = json::ParseJSON(Read(e.path()));
    ASSERT_TRUE(ev) << e.path();
    EXPECT_EQ((*ev)["cwd"].Str(), work_) << e.path();
    EXPECT_EQ((*ev)["session_id"].Str(), session) << e.path();
    ++inputs;
  }
  EXPECT_GE(inputs, 4);  // pre, ups, stop twice (late too, when it got so far)
}

// ~/.claude/CLAUDE.md with an @/abs/path import reaches the model on every
// run; --append-system-prompt is kept from the first run: a --resume run's
// own text is not used.
TEST_F(Contract, PersonaImportsEveryRunAndTheAppendedPromptIsFrozenAtResume) {
  ORIM_REAL_ENGINE_OR_SKIP(engine_);
  Gateway(R"([{"text": "one"}, {"text": "two"}])");
  const std::string imported = Write("imported.md", "IMPORTED-MARK\n");
  Write("home/.claude/CLAUDE.md", "PERSONA-MARK\n@" + imported + "\n");
  auto env = Env();
  auto first = Run({"--append-system-prompt", "ALPHA-MARK"}, env);
  ASSERT_EQ(first.exit_code, 0) << first.stderr_text;
  const std::string session(first.Of("result").at(0)["session_id"].Str());
  auto second = Run({"--append-system-prompt", "BETA-MARK", "--resume", session}, env);
  ASSERT_EQ(second.exit_code, 0) << second.stderr_text;
  auto calls = gw_->MessageCalls();
  ASSERT_EQ(calls.size(), 2u);
  for (const auto& c : calls) {
    const std::string body = Dump(c["body"]);
    EXPECT_TRUE(Contains(body, "PERSONA-MARK"));
    EXPECT_TRUE(Contains(body, "IMPORTED-MARK"));
    EXPECT_TRUE(Contains(body, "ALPHA-MARK"));
  }
  EXPECT_FALSE(Contains(Dump(calls[1]["body"]), "BETA-MARK"));
}

// Without --strict-mcp-config and --setting-sources, the task folder's
// .mcp.json and CLAUDE.md and the home's .claude.json are read too.
TEST_F(Contract, TaskFolderAndHomeFilesLoadWithoutTheStrictFlags) {
  ORIM_REAL_ENGINE_OR_SKIP(engine_);
  Gateway("[]");
  const std::string server = std::string(ORIM_SOURCE_DIR) + "/tests/fakes/gateway/mcp_stdio.py";
  auto entry = [&](const std::string& name) {
    return fmt::format(R"({{"mcpServers": {{"{}": {{"type": "stdio", "command": "{}"}}}}}})", name, server);
  };
  Write("work/.mcp.json", entry("folder"));
  Write("home/.claude.json", entry("home"));
  Write("work/CLAUDE.md", "FOLDER-MARK\n");
  const std::string mcp = Write("mcp.json", entry("run"));
  auto run = Run({"--mcp-config", mcp, "--dangerously-skip-permissions"}, Env());
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  std::map<std::string, std::string> servers;
  const auto init = run.Of("system", "init");
  ASSERT_FALSE(init.empty());
  for (const auto& s : *init[0]["mcp_servers"].IfList()) {
    servers[std::string(s["name"].Str())] = s["status"].Str();
  }
  EXPECT_EQ(servers, (std::map<std::string, std::string>{{"folder", "connected"}, {"home", "connected"}, {"run", "connected"}}));
  EXPECT_TRUE(Contains(LastBody(), "FOLDER-MARK"));
}

// Lines: each user line gets its own result, also one sent mid-turn; the
// cost is cumulative over the process, usage and num_turns are per turn;
// an interrupt control line ends the turn with error_during_execution and
// the session goes on; closing the input ends the process with 0.
TEST_F(Contract, EveryLineGetsItsResultAndAnInterruptEndsOnlyTheTurn) {
  ORIM_REAL_ENGINE_OR_SKIP(engine_);
  Gateway(R"([{"when": "turn-one", "text": "answer one", "hold": 1},
              {"when": "turn-two", "text": "answer two"},
              {"when": "turn-three", "text": "never", "hold": 30},
              {"when": "turn-four", "text": "answer four"}])");
  LiveEngine e(engine_.path, {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                              "--dangerously-skip-permissions"},
               Env(), work_);
  ASSERT_TRUE(e.Started());
  ASSERT_TRUE(e.Send(UserLine("turn-one")));
  ASSERT_TRUE(e.WaitFor([&](const EngineLines&) { return gw_->MessageCalls().size() == 1; }));
  ASSERT_TRUE(e.Send(UserLine("turn-two")));  // while the first answer streams
  ASSERT_TRUE(e.WaitResults(2));
  ASSERT_TRUE(e.Send(UserLine("turn-three")));
  ASSERT_TRUE(e.WaitFor([&](const EngineLines&) { return gw_->MessageCalls().size() == 3; }));
  ASSERT_TRUE(e.Send(R"({"type":"control_request","request_id":"r1","request":{"subtype":"interrupt"}})"));
  ASSERT_TRUE(e.WaitResults(3));
  ASSERT_TRUE(e.Send(UserLine("turn-four")));
  ASSERT_TRUE(e.WaitResults(4));
  e.CloseInput();
  EXPECT_EQ(e.Wait(std::chrono::seconds(30)), 0);

  auto lines = e.Lines();
  auto results = lines.Of("result");
  ASSERT_EQ(results.size(), 4u);
  EXPECT_EQ(results[0]["result"].Str(), "answer one");
  EXPECT_EQ(results[1]["result"].Str(), "answer two");
  EXPECT_EQ(results[2]["subtype"].Str(), "error_during_execution");
  EXPECT_TRUE(results[2]["is_error"].Bool());
  EXPECT_EQ(results[3]["result"].Str(), "answer four");
  EXPECT_EQ(lines.Of("control_response").size(), 1u);
  EXPECT_EQ(lines.Of("system", "init").size(), 4u);  // one at the start of every turn
  const double c0 = results[0]["total_cost_usd"].Double().value_or(0);
  const double c1 = results[1]["total_cost_usd"].Double().value_or(0);
  EXPECT_GT(c0, 0);
  EXPECT_NEAR(c1, 2 * c0, 1e-9);  // cumulative
  for (size_t i : {0u, 1u}) {
    EXPECT_EQ(results[i]["num_turns"].Int().value_or(0), 1);
    EXPECT_EQ(results[i]["usage"]["input_tokens"].Int().value_or(0), 12);
    EXPECT_TRUE(results[i]["duration_ms"].Int().has_value());
    EXPECT_EQ(results[i].Get("origin"), nullptr);
  }
}

// A background shell keeps the engine past the end of its input; its end
// comes as background_tasks_changed (with "tasks") and one more result
// whose origin.kind is "task-notification".
TEST_F(Contract, ABackgroundShellHoldsTheEndAndItsResultHasAnOrigin) {
  ORIM_REAL_ENGINE_OR_SKIP(engine_);
  Gateway(R"([{"tool_use": {"name": "Bash", "input": {"command": "sleep 2", "description": "bg",
                                                        "run_in_background": true}}},
              {"text": "started"}, {"text": "noticed"}])");
  LiveEngine e(engine_.path, {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                              "--dangerously-skip-permissions"},
               Env(), work_);
  ASSERT_TRUE(e.Send(UserLine("start it")));
  ASSERT_TRUE(e.WaitResults(1));
  e.CloseInput();
  EXPECT_EQ(e.Wait(std::chrono::seconds(60)), 0);
  auto lines = e.Lines();
  auto changed = lines.Of("system", "background_tasks_changed");
  ASSERT_EQ(changed.size(), 2u);
  EXPECT_EQ(changed[0]["tasks"].IfList()->size(), 1u);
  EXPECT_TRUE(changed[1]["tasks"].IfList()->empty());
  auto results = lines.Of("result");
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].Get("origin"), nullptr);
  EXPECT_EQ(results[1]["origin"]["kind"].Str(), "task-notification");
}

// The engine's own error texts ("<synthetic>" assistant lines) for the
// gateway's failures, and what the runner's matchers make of them.
TEST_F(Contract, ErrorTextsAndTheRunnersMatchers) {
  ORIM_REAL_ENGINE_OR_SKIP(engine_);
  struct Case {
    std::string name, reply, base_url, text;
    bool api, overload, connection, oversize;
  };
  auto error = [](int status, const std::string& type, const std::string& message) {
    return fmt::format(R"({{"status": {}, "body": {{"type": "error", "error": {{"type": "{}", "message": "{}"}}}}}})",
                       status, type, message);
  };
  const Case cases[] = {
      {"401", error(401, "authentication_error", "bad key"), "", "API Error: 401", true, false, false, false},
      {"402", error(402, "billing_error", "no credit"), "", "API Error: 402", true, false, false, false},
      {"429", error(429, "rate_limit_error", "slow down"), "", "(429)", true, true, false, false},
      {"500", error(500, "api_error", "boom"), "", "API Error: 500", true, true, false, false},
      {"529", error(529, "overloaded_error", "Overloaded"), "", "API Error: 529 Overloaded", true, true, false, false},
      {"prompt too long", error(400, "invalid_request_error", "prompt is too long: 250000 tokens > 200000 maximum"),
       "", "Prompt is too long", false, false, false, true},
      {"connection dropped", R"({"drop": true})", "", "ECONNRESET", false, false, true, false},
      {"connection refused", "{}", "http://127.0.0.1:9", "ECONNREFUSED", false, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway("[" + c.reply + "]");
    std::map<std::string, std::string> changes;
    if (!c.base_url.empty()) changes["ANTHROPIC_BASE_URL"] = c.base_url;
    auto run = Run({"--dangerously-skip-permissions"}, Env(changes));
    EXPECT_EQ(run.exit_code, 1);
    auto assistant = run.Of("assistant");
    ASSERT_EQ(assistant.size(), 1u) << run.stderr_text;
    EXPECT_EQ(assistant[0]["message"]["model"].Str(), "<synthetic>");
    const std::string text = run.AssistantTexts().at(0);
    EXPECT_TRUE(Contains(text, c.text)) << text;
    auto result = run.Of("result");
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0]["subtype"].Str(), "success");  // read is_error, not the subtype
    EXPECT_TRUE(result[0]["is_error"].Bool());
    EXPECT_EQ(result[0]["result"].Str(), text);
    EXPECT_EQ(runner::apiErrorText(text), c.api) << text;
    EXPECT_EQ(runner::overloadText(text), c.overload) << text;
    EXPECT_EQ(runner::connectionText(text), c.connection) << text;
    EXPECT_EQ(runner::OversizeError(text), c.oversize) << text;
    EXPECT_FALSE(runner::limitNotice(text)) << text;
  }
}

// A tool call with its arguments missing comes back as an
// InputValidationError tool result that the runner reads as a glitch.
TEST_F(Contract, AToolCallWithoutArgumentsIsAnInputValidationError) {
  ORIM_REAL_ENGINE_OR_SKIP(engine_);
  Gateway(R"([{"tool_use": {"id": "toolu_glitch", "name": "Bash", "input": {}}}, {"text": "after"}])");
  auto run = Run({"--dangerously-skip-permissions"}, Env());
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  auto user = run.Of("user");
  ASSERT_EQ(user.size(), 1u);
  const std::string text(user[0]["message"]["content"].IfList()->at(0)["content"].Str());
  EXPECT_TRUE(Contains(text, "InputValidationError: Bash failed")) << text;
  EXPECT_EQ(runner::toolGlitch(*user[0].IfObj(), {}), "Bash");
  EXPECT_EQ(runner::toolGlitch(*user[0].IfObj(), {{"toolu_glitch", "Bash"}}), "Bash");
}

// SIGINT or SIGTERM to the group of an engine in -p ends it, idle or in a
// turn (SIGINT mid-turn first prints the turn's error result).
TEST_F(Contract, SignalsToTheGroupEndTheEngine) {
  ORIM_REAL_ENGINE_OR_SKIP(engine_);
  struct Case {
    int sig;
    bool mid_turn;
    int exit_code;
    std::vector<std::string> results;
  };
  const Case cases[] = {
      {SIGINT, true, 0, {"error_during_execution"}},
      {SIGINT, false, 0, {"success"}},
      {SIGTERM, true, 143, {}},
      {SIGTERM, false, 143, {"success"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", strsignal(c.sig), c.mid_turn ? "mid-turn" : "idle"));
    Gateway(c.mid_turn ? R"([{"text": "held", "hold": 30}])" : R"([{"text": "fine"}])");
    LiveEngine e(engine_.path, {"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                                "--verbose", "--dangerously-skip-permissions"},
                 Env(), work_);
    ASSERT_TRUE(e.Send(UserLine("go")));
    if (c.mid_turn) {
      ASSERT_TRUE(e.WaitFor([&](const EngineLines&) { return gw_->MessageCalls().size() == 1; }));
      ASSERT_TRUE(e.WaitFor([](const EngineLines& l) { return !l.Of("system", "init").empty(); }));
    } else {
      ASSERT_TRUE(e.WaitResults(1));
    }
    e.SignalGroup(c.sig);
    EXPECT_EQ(e.Wait(std::chrono::seconds(20)), c.exit_code);
    std::vector<std::string> got;
    for (const auto& r : e.Lines().Of("result")) got.emplace_back(r["subtype"].Str());
    EXPECT_EQ(got, c.results);
  }
}

// --version's first line, and the engine check's one-shot call.
TEST_F(Contract, VersionLineAndTheOneShotJsonCall) {
  ORIM_REAL_ENGINE_OR_SKIP(engine_);
  Gateway("[]");
  std::string pinned = Read(std::string(ORIM_SOURCE_DIR) + "/tests/data/realengine/claude-code-version");
  while (!pinned.empty() && std::isspace(static_cast<unsigned char>(pinned.back()))) pinned.pop_back();
  auto version = RunEngine(engine_.path, {"--version"}, Env(), work_, {});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(Read(work_ + "/engine-stderr.txt"), "");
  // RunEngine keeps JSON lines only; read the text itself.
  FILE* p = ::popen(("'" + engine_.path + "' --version").c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[256] = {};
  ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
  ::pclose(p);
  EXPECT_EQ(std::string(buf), pinned + " (Claude Code)\n");

  auto check = RunEngine(engine_.path, {"-p", "Reply with the word ok.", "--max-turns", "1", "--output-format", "json"},
                         Env(), work_, {});
  EXPECT_EQ(check.exit_code, 0) << check.stderr_text;
  ASSERT_EQ(check.lines.size(), 1u);
  EXPECT_EQ(check.lines[0]["type"].Str(), "result");
  EXPECT_EQ(check.lines[0]["result"].Str(), "ok");
  EXPECT_FALSE(check.lines[0]["is_error"].Bool());
  EXPECT_EQ(gw_->MessageCalls().size(), 1u);
}

// The environment at the gateway: custom headers, the 1-hour cache, the
// key helper run again once its time to live has passed, the proxy
// variables (the model call goes through the proxy), and no request for an
// outside host with the offline variables.
TEST_F(Contract, EnvironmentVariablesReachTheGateway) {
  ORIM_REAL_ENGINE_OR_SKIP(engine_);
  Gateway("[]");
  const std::string s = Settings("key.json", fmt::format(R"({}, "apiKeyHelper": "'{}'")", kRunSettings, KeyHelper()));
  LiveEngine e(engine_.path, {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                              "--settings", s, "--dangerously-skip-permissions"},
               Env({{"ANTHROPIC_API_KEY", ""},
                    {"CLAUDE_CODE_API_KEY_HELPER_TTL_MS", "300"},
                    {"ANTHROPIC_CUSTOM_HEADERS", "X-Kelmo-Run-Id: run-digest\nX-Second: two"},
                    {"ENABLE_PROMPT_CACHING_1H", "1"}}),
               work_);
  ASSERT_TRUE(e.Send(UserLine("one")));
  ASSERT_TRUE(e.WaitResults(1));
  // The helper's answer lives 300 ms: a first turn slower than that (a
  // loaded machine) rightly runs the helper again before its model call, so
  // the first call carries the newest answer given by then, not always the
  // first one.
  const int first_runs = HelperRuns();
  EXPECT_GE(first_runs, 1);
  // The helper's answer is kept for its time to live; only time passing
  // makes it stale, so this waits for time itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  ASSERT_TRUE(e.Send(UserLine("two")));
  ASSERT_TRUE(e.WaitResults(2));
  // The stale answer is refreshed beside the turn that found it stale: once
  // a new run of the helper has ended, the next calls carry its key (on a
  // loaded machine the engine may take it in a turn later).
  ASSERT_TRUE(fakes::WaitFor([&] { return HelperEnds() > first_runs; }, std::chrono::seconds(30),
                              "a new run of the key helper"));
  size_t turns = 2;
  int newest = 0;
  while (turns < 5 && newest <= first_runs) {
    ASSERT_TRUE(e.Send(UserLine("turn " + std::to_string(++turns))));
    ASSERT_TRUE(e.WaitResults(turns));
    auto last = gw_->MessageCalls();
    ASSERT_EQ(last.size(), turns);
    newest = HelperRunOf(last.back()["headers"]["x-api-key"].Str());
  }
  e.CloseInput();
  EXPECT_EQ(e.Wait(std::chrono::seconds(30)), 0);
  EXPECT_GT(HelperRuns(), first_runs);
  auto calls = gw_->MessageCalls();
  ASSERT_EQ(calls.size(), turns);
  EXPECT_EQ(calls[0]["headers"]["x-kelmo-run-id"].Str(), "run-digest");
  EXPECT_EQ(calls[0]["headers"]["x-second"].Str(), "two");
  EXPECT_TRUE(Contains(Dump(calls[0]["body"]), R"("ttl":"1h")"));
  const int first_key = HelperRunOf(calls[0]["headers"]["x-api-key"].Str());
  EXPECT_GE(first_key, 1) << calls[0]["headers"]["x-api-key"].Str();
  EXPECT_LE(first_key, first_runs) << calls[0]["headers"]["x-api-key"].Str();
  // A stale answer is not sent for long once the helper has been run anew.
  EXPECT_GT(newest, first_runs) << calls.back()["headers"]["x-api-key"].Str();

  // Proxy variables: the gateway as the proxy of a base address that is
  // not loopback gets the model call; nothing else is asked for.
  auto proxied = Run({"--dangerously-skip-permissions"},
                     Env({{"HTTPS_PROXY", gw_->URL()}, {"HTTP_PROXY", gw_->URL()},
                          {"ANTHROPIC_BASE_URL", "http://gateway.example.invalid"}}));
  EXPECT_EQ(proxied.exit_code, 0) << proxied.stderr_text;
  auto all = gw_->Requests();
  ASSERT_FALSE(all.empty());
  EXPECT_TRUE(all.back()["path"].Str().starts_with("http://gateway.example.invalid/v1/messages"));
  for (const auto& r : all) EXPECT_NE(r["method"].Str(), "CONNECT") << Dump(r);
}

// Without CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC (the runner does not set
// it itself; DISABLE_TELEMETRY alone is not enough) the engine asks for an
// outside host.
TEST_F(Contract, OutsideRequestsNeedTheOwnersOfflineVariables) {
  ORIM_REAL_ENGINE_OR_SKIP(engine_);
  struct Case {
    std::string name;
    std::map<std::string, std::string> unset;
    bool outside;
  };
  const Case cases[] = {
      {"offline set", {}, false},
      {"no telemetry switch", {{"DISABLE_TELEMETRY", ""}}, false},
      {"no traffic switch", {{"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", ""}}, true},
      {"the runner's own variables only", {{"DISABLE_TELEMETRY", ""}, {"CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", ""}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Gateway("[]");
    auto changes = c.unset;
    changes["HTTPS_PROXY"] = gw_->URL();
    changes["NO_PROXY"] = "127.0.0.1";
    auto outside = [&] {
      for (const auto& r : gw_->Requests()) {
        if (r["method"].Str() == "CONNECT") return true;
      }
      return false;
    };
    LiveEngine e(engine_.path, {"-p", "--input-format", "stream-json", "--output-format", "stream-json",
                                "--verbose", "--dangerously-skip-permissions"},
                 Env(changes), work_);
    ASSERT_TRUE(e.Send(UserLine("hello")));
    ASSERT_TRUE(e.WaitResults(1));
    // The outside request is made in the background: an engine that makes
    // it is kept open until it shows.
    if (c.outside) {
      EXPECT_TRUE(e.WaitFor([&](const EngineLines&) { return outside(); }, std::chrono::seconds(15)));
    }
    e.CloseInput();
    EXPECT_EQ(e.Wait(std::chrono::seconds(30)), 0);
    EXPECT_EQ(outside(), c.outside);
  }
}

// MCP entries: a stdio server sees server/discover first, then the
// handshake; tool calls carry a progress token; a result of several text
// blocks stays a block list; MCP_TOOL_TIMEOUT ends a slow call. An http
// entry's headersHelper runs with the server's name and address.
TEST_F(Contract, McpEntriesHelpersAndToolResults) {
  ORIM_REAL_ENGINE_OR_SKIP(engine_);
  Gateway(R"([{"tool_use": {"name": "mcp__fk__blocks", "input": {}}},
              {"tool_use": {"name": "mcp__fk__slow", "input": {"seconds": 5}}},
              {"text": "done"}])");
  const std::string server = std::string(ORIM_SOURCE_DIR) + "/tests/fakes/gateway/mcp_stdio.py";
  const std::string headers = Write(
      "headers.sh",
      fmt::format("#!/bin/sh\nenv | grep '^CLAUDE_CODE_MCP_SERVER_' | sort > '{}/headers.env'\n"
                  "echo '{{\"Authorization\": \"Bearer helper-token\"}}'\n",
                  dir_),
      true);
  const std::string mcp = Write(
      "mcp.json",
      fmt::format(R"({{"mcpServers": {{
        "fk": {{"type": "stdio", "command": "{}", "env": {{"MCP_LOG": "{}/mcp.log"}}}},
        "remote": {{"type": "http", "url": "{}/mcp", "headersHelper": "'{}'"}}}}}})",
                  server, dir_, gw_->URL(), headers));
  auto run = Run({"--mcp-config", mcp, "--dangerously-skip-permissions"},
                 Env({{"ENABLE_TOOL_SEARCH", "false"}, {"MCP_TOOL_TIMEOUT", "2000"}}));
  ASSERT_EQ(run.exit_code, 0) << run.stderr_text;
  std::vector<std::string> methods;
  std::vector<json::Value> calls;
  {
    std::ifstream f(dir_ + "/mcp.log");
    for (std::string l; std::getline(f, l);) {
      auto m = json::ParseJSON(l);
      ASSERT_TRUE(m);
      methods.emplace_back((*m)["method"].Str());
      if ((*m)["method"].Str() == "tools/call") calls.push_back(*m);
    }
  }
  ASSERT_GE(methods.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(methods.begin(), methods.begin() + 4),
            (std::vector<std::string>{"server/discover", "initialize", "notifications/initialized", "tools/list"}));
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_TRUE(calls[0]["params"]["_meta"]["progressToken"].Int().has_value());
  auto user = run.Of("user");
  ASSERT_EQ(user.size(), 2u);
  const json::Value& blocks = user[0]["message"]["content"].IfList()->at(0)["content"];
  ASSERT_TRUE(blocks.IsList());
  EXPECT_EQ(blocks.IfList()->size(), 2u);
  const json::Value& slow = user[1]["message"]["content"].IfList()->at(0);
  EXPECT_TRUE(slow["is_error"].Bool());
  EXPECT_TRUE(Contains(slow["content"].Str(), "timed out")) << Dump(slow);
  EXPECT_EQ(Read(dir_ + "/headers.env"),
            fmt::format("CLAUDE_CODE_MCP_SERVER_NAME=remote\nCLAUDE_CODE_MCP_SERVER_URL={}/mcp\n", gw_->URL()));
  bool authorized = false;
  for (const auto& r : gw_->Requests()) {
    if (r["path"].Str() == "/mcp" && r["headers"]["authorization"].Str() == "Bearer helper-token") authorized = true;
  }
  EXPECT_TRUE(authorized);
}

// The loopback-only namespace really cuts the engine off: an outside
// address is unreachable.
TEST_F(Contract, OutsideAddressesAreUnreachableInTheTestNamespace) {
  ORIM_REAL_ENGINE_OR_SKIP(engine_);
  if (!InLoopbackNamespace()) GTEST_SKIP() << "no network namespace here";
  Gateway("[]");
  auto run = Run({"--dangerously-skip-permissions"}, Env({{"ANTHROPIC_BASE_URL", "http://192.0.2.1:80"}}));
  EXPECT_EQ(run.exit_code, 1);
  ASSERT_FALSE(run.AssistantTexts().empty());
  EXPECT_TRUE(Contains(run.AssistantTexts()[0], "ENETUNREACH")) << run.AssistantTexts()[0];
}

}  // namespace
}  // namespace orim::testing

namespace orim::testing {
namespace {

// --model: aliases resolve to the engine's current names; "/" and ":" pass
// through as given; a "[1m]" suffix is taken off the name and asks for the
// long context instead.
TEST_F(Contract, ModelNamesReachTheGateway) {
  ORIM_REAL_ENGINE_OR_SKIP(engine_);
  struct Case {
    std::string model, sent;
    bool long_context;
  };
  const Case cases[] = {
      {"sonnet", "claude-sonnet-", false},
      {"vendor/model-x:tag", "vendor/model-x:tag", false},
      {"vendor/model-x:tag[1m]", "vendor/model-x:tag", true},
  };
  Gateway("[]");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model);
    auto run = Run({"--model", c.model, "--dangerously-skip-permissions"}, Env());
    EXPECT_EQ(run.exit_code, 0) << run.stderr_text;
    auto calls = gw_->MessageCalls();
    ASSERT_FALSE(calls.empty());
    const std::string sent(calls.back()["body"]["model"].Str());
    EXPECT_TRUE(c.sent.ends_with("-") ? sent.starts_with(c.sent) : sent == c.sent) << sent;
    EXPECT_EQ(Contains(calls.back()["headers"]["anthropic-beta"].Str(), "context-1m"), c.long_context);
  }
}

}  // namespace
}  // namespace orim::testing
