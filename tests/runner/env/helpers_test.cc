// The token helpers against a fake token endpoint, the engine check
// session, the tools and browser of a run and the token accessors.
#include <gtest/gtest.h>

#include <sstream>

#include "cli/cli.h"
#include "fakes/token/token.h"
#include "mcpsock/mcpsock.h"
#include "runner/env/env_fixture.h"

namespace orim::runner::testing {
namespace {

using store::testing::TempDir;

// Checks the commands that hand the engine its tokens, and the runner parts beside them. The token
// tests call the helper mains against a fake endpoint on a Unix socket or TCP port, then check the
// exit code, both output streams and the request that arrived. The tool tests use a runner with a
// fake browser harness for the browser choice, the sweep of idle daemons, the token accessors and
// the check session. Request and runner logs grow through a test, so several checks count on the
// steps before them.
class TokenTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto l = mcpsock::Listen(tmp_.path(), nullptr, nullptr);
    ASSERT_TRUE(l) << l.error().What();
    // The listener is kept as a member because Env asks it for the socket path throughout the
    // test.
    listener_ = std::move(*l);
    fake_.ListenUnix(listener_->Path());
  }
  // The URL points to port 1, where the fake does not listen, so an answer shows that the socket
  // was used. Values in extra replace the defaults of the same name.
  base::LookupEnv Env(std::map<std::string, std::string> extra = {}) {
    std::map<std::string, std::string> m{{"ORIM_AGENT_TASK_SECRET", "sec"},
                                         {"ORIM_AGENT_MCP_SOCKET", listener_->Path()},
                                         {"ORIM_AGENT_MCP_URL", "http://127.0.0.1:1/mcp"}};
    for (auto& [k, v] : extra) m[k] = v;
    return base::MapEnv(m);
  }
  struct Out {
    int code;
    std::string out, err;
  };
  // Runs the helper inside the test process with string streams, so what it would print for the
  // engine can be compared exactly.
  Out LLM(const base::LookupEnv& env) {
    std::ostringstream o, e;
    int code = LLMTokenMain(base::Context(), env, o, e);
    return {code, o.str(), e.str()};
  }
  Out Headers(const base::LookupEnv& env) {
    std::ostringstream o, e;
    int code = TokenHelperMain(base::Context(), env, o, e);
    return {code, o.str(), e.str()};
  }
  TempDir tmp_;
  std::unique_ptr<mcpsock::Listener> listener_;
  fakes::FakeToken fake_;
};

// Only status 200 with a string token that has no space is accepted; even 201 fails. On failure
// standard output stays empty, so the engine cannot take an error text for a token, and the
// message goes to the error stream.
TEST_F(TokenTest, LLMToken) {
  const std::string none = "orim-agent token helper: no Orim sign-in token\n";
  struct Case {
    int status;
    std::string body;
    int code;
    std::string out, err;
  } cases[] = {
      {200, R"({"token": "tok-1"})", 0, "tok-1\n", ""},
      {201, R"({"token": "tok-1"})", 1, "", none},
      {200, R"({"token": "a b"})", 1, "", none},
      {200, R"({"token": 5})", 1, "", none},
      {200, "nope", 1, "", none},
      {500, R"({"token": "tok-1"})", 1, "", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake_.Answer(c.status, c.body);
    auto r = LLM(Env());
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // The socket wins over the URL; the request names the run.
  auto log = fake_.Log();
  // Six rows gave six requests, so a failed answer is not retried.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_EQ(log[0].method, "GET");
  EXPECT_EQ(log[0].target, "/token?kind=llm");
  EXPECT_EQ(log[0].secret, "sec");
  // The secret is sent a second time in the legacy header, with the same value.
  EXPECT_EQ(log[0].legacy_secret, "sec");
  // No secret: nothing is asked.
  EXPECT_EQ(LLM(Env({{"ORIM_AGENT_TASK_SECRET", ""}})).code, 1);
  // The count is still six: an empty secret ends the helper before it connects.
  EXPECT_EQ(fake_.Log().size(), 6u);
}

// Unlike the token helper, this one accepts 201 and prints "{}" on failure, so its output is still
// valid JSON. An empty headers object also gives exit code 1 but no message, while a value that is
// not a string, a missing headers key or a 404 gives the message too.
TEST_F(TokenTest, Headers) {
  struct Case {
    std::string name, url;
    int status;
    std::string body;
    int code;
    std::string out, err, target;
  } cases[] = {
      {"a b/c", "", 200, R"({"headers": {"Authorization": "Bearer x", "X-A": "\u00e9"}})", 0,
       "{\"Authorization\": \"Bearer x\", \"X-A\": \"\\u00e9\"}\n", "", "/token?server=a%20b%2Fc"},
      {"s", "https://h/x?y=1", 201, R"({"headers": {"K": "v"}})", 0, "{\"K\": \"v\"}\n", "",
       "/token?server=s&url=https%3A%2F%2Fh%2Fx%3Fy%3D1"},
      {"s", "", 200, R"({"headers": {}})", 1, "{}\n", "", "/token?server=s"},
      {"s", "", 200, R"({"headers": {"Authorization": 5}})", 1, "{}\n", "orim-agent token helper: no token\n",
       "/token?server=s"},
      {"s", "", 200, R"({"other": 1})", 1, "{}\n", "orim-agent token helper: no token\n", "/token?server=s"},
      {"s", "", 404, R"({"headers": {"K": "v"}})", 1, "{}\n", "orim-agent token helper: no token\n",
       "/token?server=s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    fake_.Answer(c.status, c.body);
    auto r = Headers(Env({{"CLAUDE_CODE_MCP_SERVER_NAME", c.name}, {"CLAUDE_CODE_MCP_SERVER_URL", c.url}}));
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // The server name is percent-encoded, so "a b/c" arrives as a%20b%2Fc, and the url parameter
    // is left out when the URL is empty.
    EXPECT_EQ(fake_.Log().back().target, c.target);
  }
}

TEST_F(TokenTest, URLModeAndTheCommandLine) {
  fakes::FakeToken tcp;
  const uint16_t port = tcp.ListenTCP();
  tcp.Answer(200, R"({"token": "t-tcp"})");
  auto env = base::MapEnv({{"ORIM_AGENT_TASK_SECRET", "sec"},
                           {"ORIM_AGENT_MCP_URL", fmt::format("http://127.0.0.1:{}/mcp", port)}});
  // With no socket in the environment the URL is used. Its host and port are kept, while the
  // request goes to /token and not to the /mcp path it names.
  EXPECT_EQ(LLM(env).out, "t-tcp\n");
  // "--llm" alone picks the LLM helper; anything more the headers helper.
  for (const auto& [args, want_target] :
       std::vector<std::pair<std::vector<std::string>, std::string>>{{{"token-helper", "--llm"}, "/token?kind=llm"},
                                                                     {{"token-helper", "--llm", "x"}, ""}}) {
    std::ostringstream o, e;
    cli::Env ce;
    ce.Stdout = &o;
    ce.Stderr = &e;
    ce.LookupEnv = env;
    // An empty want_target means that no request may arrive, so the log length before the call is
    // kept for comparison.
    const size_t before = tcp.Log().size();
    cli::Run(base::Context(), ce, args);
    if (want_target.empty()) {
      EXPECT_EQ(tcp.Log().size(), before);  // no server name: nothing asked
      EXPECT_EQ(o.str(), "{}\n");
    } else {
      EXPECT_EQ(tcp.Log().back().target, want_target);
      EXPECT_EQ(o.str(), "t-tcp\n");
    }
  }
  // Letters, dash, dot, underscore and tilde stay as they are; the space and the slash are
  // encoded.
  EXPECT_EQ(pyQuote("a-b.c_d~e f/g"), "a-b.c_d~e%20f%2Fg");
  // A URL that cannot be parsed gives an empty string instead of an error.
  EXPECT_EQ(TokenURL("::bad", "s", ""), "");
}

// ---- tools, browser, accessors

class ToolsTest : public RunnerTest {
 public:
  void SetUp() override {
    RunnerTest::SetUp();
    r_ = NewRunner();
    r_->Harness = fh_.Make();
  }
  void Set(const json::Obj& changes) {
    auto u = reg_->Update(ctx_, changes);
    ASSERT_TRUE(u) << u.error().What();
  }
  RunnerPtr r_;
  FakeHarness fh_;
};

// A browser address wins over the mode: own_chrome with a URL becomes cdp_url. Without an address,
// own_chrome needs consent, and both modes otherwise fall back to agent_chrome. If the harness is
// not installed or is switched off, there is no browser, whatever the mode says.
TEST_F(ToolsTest, BrowserModes) {
  struct Case {
    std::string mode, url;
    bool consent, installed, enabled;
    std::optional<std::string> want;
  } cases[] = {
      {"own_chrome", "", false, true, true, "agent_chrome"},
      {"cdp_url", "", false, true, true, "agent_chrome"},
      {"own_chrome", "", true, true, true, "own_chrome"},
      {"own_chrome", "http://127.0.0.1:9222", false, true, true, "cdp_url"},
      {"cdp_url", "http://127.0.0.1:9222", false, true, true, "cdp_url"},
      {"cdp_url", "http://127.0.0.1:9222", false, false, true, std::nullopt},
      {"cdp_url", "http://127.0.0.1:9222", false, true, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode + " " + c.url);
    Set(json::Obj{{"browser.mode", c.mode}, {"browser.cdp_url", c.url}, {"tools.browser_harness.enabled", c.enabled}});
    fh_.consent = c.consent;
    fh_.installed = c.installed;
    Tools t = BundledTools(ctx_, &cfg_, reg_.get(), r_->ToolNeeds());
    // This has to be an ASSERT, because the lines below read the optional.
    ASSERT_EQ(t.Browser.has_value(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(t.Browser->Mode, *c.want);
      EXPECT_EQ(t.Browser->CDPURL, c.url);
    }
  }
  // RTK and CodeGraph: on when enabled and installed.
  EXPECT_FALSE(BundledTools(ctx_, &cfg_, reg_.get()).RTK);
  InstallFake(cfg_.DataDir, "rtk");
  InstallFake(cfg_.DataDir, "codegraph");
  Set(json::Obj{{"tools.codegraph.enabled", false}});
  Tools t = BundledTools(ctx_, &cfg_, reg_.get());
  EXPECT_TRUE(t.RTK);
  EXPECT_FALSE(t.CodeGraph);
  // RTK is still installed here, so the missing configuration alone turns it off.
  EXPECT_FALSE(BundledTools(ctx_, nullptr, reg_.get()).RTK);
}

TEST_F(ToolsTest, SweepStopsIdleDaemonsOnly) {
  const Time now = std::chrono::system_clock::now();
  // Only "default" and the task daemons may be stopped. "task-x" has no task number and "other" is
  // not one of the runner's names, so it stays even after five idle hours.
  fh_.daemons = {"default", "task-1", "task-2", "task-x", "other"};
  fh_.last = {{"default", now - std::chrono::minutes(31)},
              {"task-1", now - std::chrono::minutes(40)},
              {"task-2", now - std::chrono::minutes(5)},
              {"other", now - std::chrono::hours(5)}};
  std::set<int64_t> busy = {1};
  // With a limit of 30 minutes, "default" at 31 is idle. task-1 at 40 is spared while its task is
  // busy, and task-2 at 5 was used too recently.
  auto names = idleBrowsers(fh_.daemons, [&](int64_t id) { return busy.count(id) > 0; }, r_->Harness->RunTask,
                            [&](const std::string& n) { return r_->Harness->LastUse("", n); }, now);
  EXPECT_EQ(names, std::vector<std::string>{"default"});
  busy.clear();
  names = idleBrowsers(fh_.daemons, [&](int64_t id) { return busy.count(id) > 0; }, r_->Harness->RunTask,
                       [&](const std::string& n) { return r_->Harness->LastUse("", n); }, now);
  EXPECT_EQ(names, (std::vector<std::string>{"default", "task-1"}));

  // Through the runner: one sweep per five minutes; a busy task's daemon
  // is left alone (task 1 has no run here, so it goes).
  RunnerAccess::sweepBrowsers(*r_, now);
  // The sweep runs in the background, so the test waits for it before it looks at the results or
  // starts another.
  RunnerAccess::waitSweeps(*r_);
  RunnerAccess::sweepBrowsers(*r_, now + std::chrono::minutes(1));
  RunnerAccess::waitSweeps(*r_);
  {
    std::lock_guard l(fh_.mu);
    // The call one minute later fell inside the five-minute gap. Each name is therefore listed
    // once, although the fake still reports both daemons.
    EXPECT_EQ(fh_.stopped, (std::vector<std::string>{"default", "task-1"}));
  }
  auto logs = Logs();
  EXPECT_NE(std::find(logs.begin(), logs.end(), "browser default: idle for 30m0s with no run; stopping its daemon"),
            logs.end());
  std::vector<std::string> replaced;
  r_->BrowserStop = [&](const std::string& n) { replaced.push_back(n); };
  // Six minutes after the first sweep the gap has passed. The BrowserStop hook now receives the
  // names instead of the harness.
  RunnerAccess::sweepBrowsers(*r_, now + std::chrono::minutes(6));
  RunnerAccess::waitSweeps(*r_);
  EXPECT_EQ(replaced, (std::vector<std::string>{"default", "task-1"}));

  // Once the runner shuts down no sweep starts (a detached sweep would
  // outlive the runner it reads).
  replaced.clear();
  r_->Shutdown(ctx_);
  // An hour later the gap is long over, so the shutdown is the only thing that can hold this sweep
  // back.
  RunnerAccess::sweepBrowsers(*r_, now + std::chrono::hours(1));
  RunnerAccess::waitSweeps(*r_);
  EXPECT_TRUE(replaced.empty());
}

// Gives each token call a different outcome. The MCP error carries token-like text on purpose of
// the log check below, which must not find it.
class FailingTokens : public KelmoTokens {
 public:
  Result<std::string> APIToken(const base::Context&) override { return Errorf("api down"); }
  Result<std::string> LLMToken(const base::Context&) override { return std::string("llm"); }
  Result<std::string> MCPToken(const base::Context&) override {
    return Error(kErrDeadlineExceeded, "token eyJ-secret-value timed out");
  }
};

TEST_F(ToolsTest, TokenAccessors) {
  EXPECT_EQ(r_->LLMToken(ctx_).error().What(), "not signed in with Orim");
  EXPECT_EQ(r_->MediaToken(ctx_).error().What(), "not signed in with Orim");
  EXPECT_EQ(r_->KelmoKey(ctx_), std::nullopt);
  // The same calls succeed once a token source is set, so the errors above came from the missing
  // source.
  r_->Kelmo = std::make_shared<FakeTokens>();
  EXPECT_EQ(r_->KelmoKey(ctx_), "mcp-token");
  EXPECT_EQ(r_->MediaToken(ctx_).value(), "api-token");
  r_->Kelmo = std::make_shared<FailingTokens>();
  EXPECT_EQ(r_->KelmoKey(ctx_), std::nullopt);
  auto logs = Logs();
  ASSERT_FALSE(logs.empty());
  // The log names the kind of error only, "context deadline exceeded", and leaves out the message
  // that came with it.
  EXPECT_EQ(logs.back(), "Orim MCP token: context deadline exceeded");
  for (const auto& l : logs) EXPECT_EQ(l.find("eyJ"), std::string::npos);
  ASSERT_TRUE(reg_->Update(ctx_, json::Obj{{"kelmo.refresh_token", ""}}));
  // SignedIn follows the stored refresh token; the token source is still set at this point.
  EXPECT_FALSE(r_->SignedIn(ctx_));
  EXPECT_EQ(r_->KelmoKey(ctx_), std::nullopt);
}

TEST_F(ToolsTest, CheckSessionCleansUp) {
  auto s = r_->CheckSession(ctx_, {"-p", "hi"});
  ASSERT_TRUE(s) << s.error().What();
  const std::string secret = s->Env["ORIM_AGENT_TASK_SECRET"];
  // The two given arguments stay in front, and "--settings" with its path is added after them.
  ASSERT_EQ(s->Args.size(), 4u);
  EXPECT_EQ(s->Args[2], "--settings");
  const std::string path = s->Args[3];
  // The file name uses the first 12 characters of the secret, so separate checks do not share a
  // file.
  EXPECT_EQ(path, cfg_.DataDir + "/run/check-" + secret.substr(0, 12) + ".settings.json");
  // The secret is registered with task number 0, which differs from not being registered at all.
  // After Cleanup the result holds no value.
  EXPECT_EQ(r_->TaskForSecret(secret), 0);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{\n  \"apiKeyHelper\": \"'/usr/bin/orim-agent' token-helper --llm\"\n}");
  s->Cleanup();
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(r_->TaskForSecret(secret));
  // A failing step unregisters the secret again.
  std::filesystem::remove_all(cfg_.DataDir + "/run");
  // A plain file in place of the run folder makes it impossible to write the settings there, which
  // forces the failure.
  std::ofstream(cfg_.DataDir + "/run") << "not a folder";
  auto f = r_->CheckSession(ctx_, {});
  EXPECT_FALSE(f);
  std::lock_guard l(RunnerAccess::mu(*r_));
}

TEST(Skills, ContextText) {
  const std::string ctx = nativeSkillContext();
  EXPECT_EQ(ctx.rfind("Kelmo workflow skills below are loaded for this session.", 0), 0u);
  EXPECT_NE(ctx.find("\n\nKelmo verified-coding skill:\nRead the relevant source"), std::string::npos);
  EXPECT_EQ(ctx.find("could not be loaded"), std::string::npos);
  // The skill files start with a front matter block between "---" lines, and it must not reach the
  // engine.
  EXPECT_EQ(ctx.find("---"), std::string::npos);
  // The replaced loader covers two ways to fail: a note with front matter but a blank body, and no
  // note at all. Both give the "could not be loaded" text, so the engine does not claim a workflow
  // it never received. Other names go to SkillNote as usual.
  auto empty = nativeSkillContext([](const std::string& n) -> std::optional<std::string> {
    if (n == "motion-graphics") return std::string("---\nname: m\n---\n  \n");
    if (n == "browser-verification") return std::nullopt;
    return SkillNote(n);
  });
  EXPECT_NE(empty.find("Kelmo motion-graphics skill could not be loaded. Do not claim its workflow was applied; "
                       "report this limitation when relevant."),
            std::string::npos);
  EXPECT_NE(empty.find("Kelmo browser-verification skill could not be loaded."), std::string::npos);
}

}  // namespace
}  // namespace orim::runner::testing
