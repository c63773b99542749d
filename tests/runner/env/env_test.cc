// The engine environment, the account mode and the block reason.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "kelmoauth/origins.h"
#include "runner/env/env_fixture.h"

namespace orim::runner::testing {
namespace {

// Checks the variable map the runner hands to an engine run, the sign-in mode with the reason a
// run is blocked, and the helper functions beside them. Fixture tests change stored settings
// through Set, swap hooks on the runner such as Getenv or Root, and read the result back through
// Env. SetUp builds a new runner for each test, so a hook replaced in one test does not reach the
// next. Inside a test, settings and hooks stay until they are changed again, so the order of steps
// matters. The last test starts a fake engine and compares what that process saw.
class EnvTest : public RunnerTest {
 public:
  void SetUp() override {
    RunnerTest::SetUp();
    // OwnerVariables expects exact messages that are logged once only. Without this reset an
    // earlier test in the same process could have used up a message.
    ResetSkipOnce();
    r_ = NewRunner();
  }
  // ASSERT_TRUE returns from Set alone, so after a failed update the calling test goes on with the
  // old settings and its later checks may fail as well.
  void Set(const json::Obj& changes) {
    auto u = reg_->Update(ctx_, changes);
    ASSERT_TRUE(u) << u.error().What();
  }
  // Builds the environment anew with the fixed task secret "secret-1", from which the expected
  // header hash is worked out. A failed build is recorded and gives an empty map, because ASSERT
  // cannot be used in a function that returns a value.
  std::map<std::string, std::string> Env() {
    auto e = r_->RunEnv(ctx_, "secret-1");
    EXPECT_TRUE(e) << e.error().What();
    return e ? *e : std::map<std::string, std::string>{};
  }
  RunnerPtr r_;
};

// The names a signed-in run gets with no owner variables, proxy, tools or
// browser (TCP mode).
const std::vector<std::string> kRunNames = {
    "ANTHROPIC_BASE_URL", "ANTHROPIC_CUSTOM_HEADERS", "CLAUDE_CODE_API_KEY_HELPER_TTL_MS",
    "CLAUDE_CODE_AUTO_COMPACT_WINDOW", "DISABLE_AUTOUPDATER", "DISABLE_UPDATES", "ENABLE_PROMPT_CACHING_1H", "HOME",
    "LANG", "LOGNAME", "MCP_TOOL_TIMEOUT", "ORIM_AGENT_BIN", "ORIM_AGENT_MCP_URL", "ORIM_AGENT_TASK_SECRET", "PATH",
    "USER", "USERPROFILE"};

// Gives the SHA-256 as lower-case hex with two digits per byte, so 32 bytes become 64 characters.
// The bytes are read as unsigned char, which keeps values above 127 from turning negative in the
// format call.
std::string Hex(const std::string& s) {
  unsigned char sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), sum);
  std::string out;
  for (unsigned char c : sum) out += fmt::format("{:02x}", c);
  return out;
}

TEST_F(EnvTest, ARunGetsExactlyTheseNames) {
  auto env = Env();
  std::vector<std::string> names;
  // std::map walks its keys in sorted order, so the names can be compared with kRunNames as they
  // come. A name added to that list must go in at its sorted place.
  for (const auto& [k, v] : env) names.push_back(k);
  EXPECT_EQ(names, kRunNames);
  EXPECT_EQ(env["ANTHROPIC_CUSTOM_HEADERS"], "X-Kelmo-Run-Id: " + Hex("secret-1"));
  // The prefix "X-Kelmo-Run-Id: " has 16 characters and the hash 64, so the value is 80 long and
  // has no room for anything else. The header carries the hash of the secret, not the secret.
  EXPECT_EQ(env["ANTHROPIC_CUSTOM_HEADERS"].size(), 16u + 64u);
  EXPECT_EQ(env["ANTHROPIC_BASE_URL"], kelmoauth::BuiltinOrigins().API);
  EXPECT_EQ(env["CLAUDE_CODE_API_KEY_HELPER_TTL_MS"], "240000");
  EXPECT_EQ(env["HOME"], cfg_.HomeDir);
  EXPECT_EQ(env["USERPROFILE"], cfg_.HomeDir);
  EXPECT_EQ(env["MCP_TOOL_TIMEOUT"], "2000000000");
  EXPECT_EQ(env["CLAUDE_CODE_AUTO_COMPACT_WINDOW"], "500000");
  EXPECT_EQ(env["ORIM_AGENT_MCP_URL"], "http://127.0.0.1:8766/mcp");
  EXPECT_EQ(env["ORIM_AGENT_BIN"], "/usr/bin/orim-agent");
  EXPECT_EQ(env["USER"], "tester");
  EXPECT_EQ(env["LOGNAME"], "tester");
  // count is used for names that must be missing, since operator[] would add the name with an
  // empty value.
  EXPECT_EQ(env.count("ANTHROPIC_API_KEY"), 0u);

  // Socket mode names the socket instead of the URL.
  r_->Cfg.MCPSocket = "/data/run/agent.sock";
  // Cfg is read at each build, so a socket set after the runner was made counts from the next call
  // on.
  auto s = Env();
  EXPECT_EQ(s["ORIM_AGENT_MCP_SOCKET"], "/data/run/agent.sock");
  EXPECT_EQ(s.count("ORIM_AGENT_MCP_URL"), 0u);
}

// The owner's entries meet three fates: HOME, the Bedrock switch and the API key are dropped with
// a log line, USERPROFILE is overwritten, and the rest go through. LANG shows that an owner may
// replace a value the runner would set by default.
TEST_F(EnvTest, OwnerVariables) {
  Set(json::Obj{{"claude.extra_env", json::Obj{{"HOME", "/evil"},
                                               {"CLAUDE_CODE_USE_BEDROCK", "1"},
                                               {"claude_code_use_x", "kept"},
                                               {"ANTHROPIC_API_KEY", "sk-x"},
                                               {"LANG", "fa_IR.UTF-8"},
                                               {"USERPROFILE", "C:\\x"},
                                               {"https_proxy", "http://owner:1"},
                                               {"FOO", "bar"}}}});
  auto env = Env();
  EXPECT_EQ(env["HOME"], cfg_.HomeDir);
  EXPECT_EQ(env.count("CLAUDE_CODE_USE_BEDROCK"), 0u);
  EXPECT_EQ(env.count("ANTHROPIC_API_KEY"), 0u);
  // The reserved names are matched by case: CLAUDE_CODE_USE_BEDROCK is dropped, while this
  // lower-case name passes.
  EXPECT_EQ(env["claude_code_use_x"], "kept");
  EXPECT_EQ(env["LANG"], "fa_IR.UTF-8");
  EXPECT_EQ(env["USERPROFILE"], cfg_.HomeDir);
  EXPECT_EQ(env["https_proxy"], "http://owner:1");  // no proxy configured: the owner's stays
  EXPECT_EQ(env["FOO"], "bar");
  (void)Env();  // a second build logs nothing more
  auto logs = Logs();
  std::vector<std::string> ignored;
  for (const auto& l : logs) {
    if (l.find("ignored") != std::string::npos) ignored.push_back(l);
  }
  // The lines come in name order, although HOME was given first above. USERPROFILE is not among
  // them, so its replacement makes no log line. The two builds together give three lines, not six.
  EXPECT_EQ(ignored, (std::vector<std::string>{
                         "claude.extra_env: ANTHROPIC_API_KEY is set by Orim AI itself, ignored",
                         "claude.extra_env: CLAUDE_CODE_USE_BEDROCK is set by Orim AI itself, ignored",
                         "claude.extra_env: HOME is set by Orim AI itself, ignored"}));

  // A configured proxy replaces the owner's proxy variables.
  Set(json::Obj{{"network.proxy", "http://proxy.example:3128"}});
  auto p = Env();
  EXPECT_EQ(p["https_proxy"], "http://proxy.example:3128");
  EXPECT_EQ(p["HTTPS_PROXY"], "http://proxy.example:3128");
  EXPECT_NE(p["NO_PROXY"].find("127.0.0.1"), std::string::npos);
  logs = Logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "stored env: https_proxy is set by Orim AI itself (network.proxy), ignored"),
            logs.end());
}

TEST_F(EnvTest, PathsAndTools) {
  struct Case {
    std::string name;
    std::string server_path;
    bool shim_dir;
    bool codegraph;
    // A leading "@bin" stands for the bundle's bin folder, whose path lies in the test's data
    // folder and is known only at run time.
    std::string want_path;
  } cases[] = {
      {"server PATH", "/usr/bin:/bin", false, false, "/usr/bin:/bin"},
      // With no PATH the POSIX default, not the Windows one.
      {"empty PATH", "", false, false, "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"},
      {"tool folder first", "/usr/bin", true, false, "@bin:/usr/bin"},
      {"codegraph installed", "/usr/bin", false, true, "/usr/bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The bundle is removed before each row, or a folder or tool from the row before would still
    // count. The codegraph row comes last, so its fake and its PATH hook are still in place for
    // the check after the loop.
    std::filesystem::remove_all(cfg_.DataDir + "/bundle");
    const std::string bin = bundle::BinDir(cfg_.DataDir);
    if (c.shim_dir) std::filesystem::create_directories(bin);
    if (c.codegraph) InstallFake(cfg_.DataDir, "codegraph");
    r_->Getenv = [&](const std::string& n) -> std::string {
      if (n == "PATH") return c.server_path;
      return "";
    };
    auto env = Env();
    std::string want = c.want_path;
    // "@bin:/usr/bin" loses its first four characters and becomes the bin folder followed by
    // ":/usr/bin".
    if (want.starts_with("@bin")) want = bin + want.substr(4);
    EXPECT_EQ(env["PATH"], want);
    // The variables follow the installed tool and not the PATH: in the codegraph row the PATH
    // stays "/usr/bin", yet both names appear.
    EXPECT_EQ(env.count("CODEGRAPH_TELEMETRY"), c.codegraph ? 1u : 0u);
    EXPECT_EQ(env.count("CODEGRAPH_NO_UPDATE_CHECK"), c.codegraph ? 1u : 0u);
  }
  // The owner switched CodeGraph off: its privacy variables still go in.
  Set(json::Obj{{"tools.codegraph.enabled", false}});
  EXPECT_EQ(Env()["CODEGRAPH_TELEMETRY"], "0");
}

TEST_F(EnvTest, SandboxAndBrowserVariables) {
  // A run that reports root gets IS_SANDBOX, a name the plain list in kRunNames does not have.
  r_->Root = [] { return true; };
  FakeHarness fh;
  r_->Harness = fh.Make();
  Set(json::Obj{{"browser.mode", "cdp_url"}, {"browser.cdp_url", "http://127.0.0.1:9222"}});
  r_->Getenv = [](const std::string& n) -> std::string {
    if (n == "PATH") return "/usr/bin";
    if (n == "HOME") return "/root";
    return "";
  };
  auto env = Env();
  EXPECT_EQ(env["IS_SANDBOX"], "1");
  EXPECT_EQ(env["ORIM_AGENT_BROWSER_MODE"], "cdp_url");
  // The browser's home is the server's own HOME, "/root" here, and not the cfg_.HomeDir that the
  // engine receives as its HOME.
  EXPECT_EQ(env["ORIM_AGENT_BROWSER_HOME"], "/root");
  EXPECT_EQ(env["ORIM_AGENT_BROWSER_CDP_URL"], "http://127.0.0.1:9222");
  // An http address goes into BU_CDP_URL, and BU_CDP_WS is left out.
  EXPECT_EQ(env["BU_CDP_URL"], "http://127.0.0.1:9222");
  EXPECT_EQ(env.count("BU_CDP_WS"), 0u);
  EXPECT_EQ(env["BH_RUNTIME_DIR"], cfg_.DataDir + "/bh/run");
  EXPECT_EQ(env["PATH"], cfg_.DataDir + "/bh/bin:/usr/bin");
  // runBrowserEnv changes the map in place and returns the browser name. Task 12 gives "task-12"
  // in both; task 0 returns an empty name and also erases the BU_NAME left by the call before, so
  // a reused map does not keep an old task's browser.
  EXPECT_EQ(runBrowserEnv(env, 12), "task-12");
  EXPECT_EQ(env["BU_NAME"], "task-12");
  EXPECT_EQ(runBrowserEnv(env, 0), "");
  EXPECT_EQ(env.count("BU_NAME"), 0u);
}

// Walks through the block reasons from the weakest to the strongest. The account note shows while
// signed in, the sign-in text replaces it once the token is empty, and a missing engine comes
// before both. Earlier causes are left in place on purpose of the test, so each new text proves
// its rank.
TEST_F(EnvTest, AccountModeAndBlockReason) {
  auto a = r_->Auth(ctx_);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Mode, "account");
  EXPECT_EQ(a->Helper, "'/usr/bin/orim-agent' token-helper --llm");
  r_->AccountNote = [](const base::Context&) { return std::string("Your Orim account needs attention."); };
  EXPECT_EQ(r_->BlockedReason(ctx_).value(), "Your Orim account needs attention.");

  Set(json::Obj{{"kelmo.refresh_token", ""}});
  a = r_->Auth(ctx_);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->Mode, "none");
  EXPECT_EQ(a->Helper, "");
  // The lifetime variable goes with the token helper: with no helper command it is not set either.
  EXPECT_EQ(a->Env.count("CLAUDE_CODE_API_KEY_HELPER_TTL_MS"), 0u);
  EXPECT_EQ(a->Missing.value_or(""), "Sign in with your Orim account to start tasks (Settings \u203a Orim account).");
  EXPECT_EQ(r_->BlockedReason(ctx_).value(), *a->Missing);

  Set(json::Obj{{"claude.bin", "/no/such/claude"}});
  // The hook answers "/nowhere" for each name, PATH included, so neither the configured path nor a
  // search can find an engine.
  r_->Getenv = [](const std::string&) { return std::string("/nowhere"); };
  EXPECT_EQ(r_->BlockedReason(ctx_).value(), "The agent engine is not installed: run the Orim AI installer again.");
  // While no engine is found, a note from this hook takes the place of the "not installed" text.
  r_->EngineNote = [] { return std::string("Installing the agent engine…"); };
  EXPECT_EQ(r_->BlockedReason(ctx_).value(), "Installing the agent engine…");
}

TEST_F(EnvTest, ClaudeBinLooksOnTheEnginePath) {
  // A bare name is searched on the engine PATH, not in the working folder.
  Set(json::Obj{{"claude.bin", "claude"}});
  r_->Getenv = [&](const std::string& n) -> std::string { return n == "PATH" ? dir_.File("bin") : ""; };
  // The result is the full path of the program found, and an empty string when the search fails,
  // as with "/nowhere" below.
  EXPECT_EQ(r_->ClaudeBin(ctx_), claude_);
  r_->Getenv = [&](const std::string& n) -> std::string { return n == "PATH" ? "/nowhere" : ""; };
  EXPECT_EQ(r_->ClaudeBin(ctx_), "");
}

TEST(Gateway, OverrideOnlyInAnEndToEndBuildWithTheSwitch) {
  const std::string pinned = kelmoauth::BuiltinOrigins().API;
  struct Case {
    bool e2e_build;
    std::string e2e, url, want;
  } cases[] = {
      {false, "1", "http://127.0.0.1:9", pinned},
      {true, "1", "  http://127.0.0.1:9 ", "http://127.0.0.1:9"},
      {true, "true", "http://127.0.0.1:9", pinned},
      {true, "1", "   ", pinned},
  };
  for (const auto& c : cases) {
    auto look = base::MapEnv({{"ORIM_AGENT_E2E", c.e2e}, {"ORIM_AGENT_GATEWAY_URL", c.url}});
    EXPECT_EQ(gatewayURL(look, c.e2e_build), c.want);
  }
}

// windowsEnv fills gaps in the map in place. ComSpec is already "mine" and stays, while the empty
// USER counts as a gap and takes "ann" from USERNAME, as does LOGNAME. USERPROFILE is copied from
// HOME.
TEST(WindowsEnv, FillsFromTheServer) {
  std::map<std::string, std::string> env{{"HOME", "/h"}, {"USER", ""}, {"ComSpec", "mine"}};
  auto look = base::MapEnv({{"SystemRoot", "C:\\Windows"}, {"USERNAME", "ann"}, {"ComSpec", "theirs"}});
  // The finder returns its argument inside the text, so "bash for " with nothing after it shows
  // that it was called with an empty path.
  windowsEnv(env, look, [](const std::string& path) { return "bash for " + path; });
  EXPECT_EQ(env["SystemRoot"], "C:\\Windows");
  EXPECT_EQ(env["ComSpec"], "mine");
  EXPECT_EQ(env["USERPROFILE"], "/h");
  EXPECT_EQ(env["USER"], "ann");
  EXPECT_EQ(env["LOGNAME"], "ann");
  EXPECT_EQ(env["CLAUDE_CODE_GIT_BASH_PATH"], "bash for ");
}

}  // namespace
}  // namespace orim::runner::testing

namespace orim::runner::testing {
namespace {

TEST_F(EnvTest, AFakeEngineRunSeesItsEnvironmentAndItsFilesGo) {
  // The scenario has to exist before schedule starts the engine. It scripts a single turn that
  // opens a session and then returns a result.
  Scenario(R"({"turn": [[{"init": "sess-1"}, {"result": {"result": "ok"}}]]})");
  const int64_t id = AddTask("task", "go");
  auto pass = RunnerAccess::schedule(*r_, ctx_);
  ASSERT_TRUE(pass) << pass.error().What();
  ASSERT_TRUE(WaitStatus(id, "done"));
  // Waiting for "done" is not enough for the file checks at the end; the runner must also be idle,
  // so that the run's cleanup is over.
  ASSERT_TRUE(WaitIdle(*r_));
  auto envs = EngineLog("env");
  ASSERT_FALSE(envs.empty());
  std::vector<std::string> names;
  for (const auto& m : *envs.back().IfObj()) names.push_back(m.Key);
  std::sort(names.begin(), names.end());
  // The engine's own variables besides ours (the fake is a python script
  // started through sh) are left out of the comparison.
  std::vector<std::string> ours;
  for (const auto& n : names) {
    // A variable that the shell or python adds by itself belongs in this filter. One that the
    // runner adds belongs in kRunNames, or the test would no longer notice it.
    if (n != "PWD" && n != "SHLVL" && n != "_" && n != "OLDPWD" && !n.starts_with("LC_") && n != "FAKE_ENGINE_SCENARIO") {
      ours.push_back(n);
    }
  }
  EXPECT_EQ(ours, kRunNames);
  const std::string secret(envs.back().Val("ORIM_AGENT_TASK_SECRET").Str());
  EXPECT_EQ(secret.size(), 43u);
  // The runner makes the secret for this run, so the expected hash is computed from the value the
  // engine saw.
  EXPECT_EQ(envs.back().Val("ANTHROPIC_CUSTOM_HEADERS").Str(), "X-Kelmo-Run-Id: " + Hex(secret));
  // The MCP configuration and the run settings carried the secret: both go.
  EXPECT_FALSE(std::filesystem::exists(cfg_.TasksRoot + std::to_string(id) + "/.orim-agent-mcp.json"));
  EXPECT_FALSE(std::filesystem::exists(RunSettingsPath(cfg_, id)));
}

}  // namespace
}  // namespace orim::runner::testing
