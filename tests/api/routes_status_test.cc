// The health, setup and status routes, the fallback engine before a core is
// wired in, and the account manager's wiring into the core's runner.
#include <gtest/gtest.h>

#include <thread>

#include "api/routes_fixture.h"
#include "api/server_access.h"
#include "buildinfo/buildinfo.h"
#include "kelmoauth/manager.h"

namespace orim::api::testing {
namespace {

// Kept as a constant because the forwarded answer below is compared as a whole body with this
// value spliced into it.
const std::string kInstance = "0123456789abcdef0123456789abcdef";

// Health has three levels of detail: three members without an instance, all six for a direct
// request once an instance is set, and a trimmed form for a forwarded request.
TEST_F(RoutesTest, HealthWithAndWithoutAnInstance) {
  auto plain = Do("GET", "/health");
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, R"({"ok":true,"running":0,"paused_until":0.0})");
  EXPECT_EQ(plain.Header("Content-Type"), "application/json");

  // The three-member check above has to run before this assignment, since a set instance adds
  // members to the answer.
  api_->Instance = kInstance;
  // A bridge list long enough that any other answer would be compressed.
  json::List bridges;
  // Each fingerprint alone is 40 bytes, so 100 entries pass 4,000 bytes.
  for (int i = 0; i < 100; ++i) bridges.emplace_back(json::Obj{{"name", "telegram" + std::to_string(i)}, {"token_fingerprint", std::string(40, 'f')}});
  auto shown = std::make_shared<const json::Value>(bridges);
  // The lambda refers to the local shown and hands out a shared pointer to it, so the list is
  // built once and the callback is valid only while this test body runs.
  api_->HealthBridges = [&] { return shown; };
  struct Case {
    std::vector<std::string> headers;
    bool direct;
  } cases[] = {
      {{"Host: localhost:8080"}, true},
      {{}, true},
      {{"Host: localhost:8080", "X-Forwarded-For: 10.1.2.3"}, false},
      {{"Forwarded: for=10.1.2.3"}, false},
      {{"X-Real-Ip: 10.1.2.3"}, false},
      {{"X-Forwarded-Host: example.org"}, false},
      {{"X-Forwarded-For:"}, true},  // an empty header is no forwarding
  };
  for (const auto& c : cases) {
    auto h = c.headers;
    // Every case offers gzip, so the empty Content-Encoding below shows that health stays
    // uncompressed even when the client would accept compression.
    h.push_back("Accept-Encoding: gzip");
    auto a = Do("GET", "/health", "", h);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(a.Header("Content-Encoding"), "");
    json::Value v = JSON(a);
    if (c.direct) {
      // Keys are compared as a vector, so their order is part of the check as well as their
      // presence.
      EXPECT_EQ(Keys(v), (std::vector<std::string>{"ok", "running", "paused_until", "instance", "bridges", "version"}))
          << a.body.substr(0, 200);
      EXPECT_EQ(v["bridges"].IfList()->size(), 100u);
      EXPECT_EQ(v["version"].Str(), buildinfo::Version());
    } else {
      // A forwarded request still learns the instance, but the 100 bridges become an empty list
      // and version is absent. Comparing the whole body also catches a member added by mistake.
      EXPECT_EQ(a.body, R"({"ok":true,"running":0,"paused_until":0.0,"instance":")" + kInstance + R"(","bridges":[]})");
    }
  }
}

TEST_F(RoutesTest, DirectLoopbackNeedsBothEndsOnLoopback) {
  struct Case {
    const char* peer;
    const char* host;
    bool want;
  } cases[] = {
      {"127.0.0.1", "localhost:8080", true}, {"::1", "[::1]:8080", true},     {"127.0.0.1", "127.0.0.1", true},
      {"10.0.0.2", "localhost", false},      {"127.0.0.1", "example.org", false}, {"127.0.0.1", "", false},
  };
  for (const auto& c : cases) {
    httpd::Request r;
    r.peer.address = c.peer;
    // An empty host in the table means the header is left out altogether, and that counts as not
    // direct.
    if (*c.host) r.headers.Set("Host", c.host);
    EXPECT_EQ(testing::ServerAccess::directLoopback(r), c.want) << c.peer << " " << c.host;
  }
}

TEST_F(RoutesTest, SetupStateAndProgress) {
  // With this flag off the caller is not accepted as the owner: once an owner exists, steps turns
  // from an object into null and posting progress answers 401.
  same_user_ = false;
  EXPECT_EQ(Do("GET", "/api/setup/state").body, R"({"owner":false,"steps":{}})");
  // The star unwraps the store's result, so the assertion tests the bool inside it and not merely
  // that the call went through.
  ASSERT_TRUE(*st_->CreateOwner(ctx_, "scrypt$x", 1));
  EXPECT_EQ(Do("GET", "/api/setup/state").body, R"({"owner":true,"steps":null})");
  EXPECT_EQ(Do("POST", "/api/setup/progress", R"({"step":"x"})").status, 401);

  // The same caller now gets through without any cookie, so the flag alone makes the difference
  // from the 401 above.
  same_user_ = true;
  auto marked = Do("POST", "/api/setup/progress", R"({"step":"welcome"})");
  ASSERT_EQ(marked.status, 200) << marked.body;
  // The value under the step is the mark's time, and the state read next must return the same
  // number, which shows that the post was stored.
  EXPECT_EQ(marked.body, R"({"steps":{"welcome":1700000000.0}})");
  EXPECT_EQ(Do("GET", "/api/setup/state").body, R"({"owner":true,"steps":{"welcome":1700000000.0}})");
  // The JSON escape makes this step end in one newline, which is accepted, while the list below
  // shows that two are refused. The next post names the same step with done as the text "no",
  // which removes it, so only welcome remains.
  EXPECT_EQ(Do("POST", "/api/setup/progress", "{\"step\":\"line\\n\"}").status, 200);
  EXPECT_EQ(Do("POST", "/api/setup/progress", R"({"step":"line\n", "done": "no"})").body,
            R"({"steps":{"welcome":1700000000.0}})");

  // One refusal for each rule: too long, a capital, a leading digit, empty, a hyphen, two trailing
  // newlines. "1st" fails although digits are allowed, because a digit may not come first.
  for (const std::string& step : {std::string(33, 'a'), std::string("Welcome"), std::string("1st"), std::string(""),
                                 std::string("a-b"), std::string("a\n\n")}) {
    json::Obj body{{"step", step}};
    // Marshalling escapes the newlines in the last step. Pasted in raw they would make the JSON
    // itself invalid, and the step rule would not be what is tested.
    auto a = Do("POST", "/api/setup/progress", *json::Value(body).MarshalJSON());
    EXPECT_EQ(a.status, 422) << step;
    EXPECT_EQ(a.body, R"({"detail":"step must be 1-32 lowercase letters, digits or _"})") << step;
  }
  // 32 characters is the longest step accepted, one less than the first refused case.
  EXPECT_EQ(Do("POST", "/api/setup/progress", std::string(R"({"step":")") + std::string(32, 'a') + "\"}").status, 200);
  EXPECT_EQ(Do("POST", "/api/setup/progress", R"({"step":"x","done":"maybe"})").status, 422);
}

// Each thread marks a different step. If the server read the steps, added one and wrote them back
// without guarding the whole sequence, a late write would drop a step another post had just
// stored, and the final count would fall below 20.
TEST_F(RoutesTest, ParallelProgressPostsKeepEveryStep) {
  constexpr int kPosts = 20;
  std::vector<std::thread> posts;
  std::atomic<int> ok{0};
  for (int i = 0; i < kPosts; ++i) {
    // The index is captured by value because the loop moves on while the thread runs; the counter
    // is shared by reference and therefore atomic.
    posts.emplace_back([&, i] {
      if (Do("POST", "/api/setup/progress", R"({"step":"step_)" + std::to_string(i) + "\"}").status == 200) ++ok;
    });
  }
  // All posts must be finished before the counter and the state are read, and a thread still
  // joinable when destroyed would end the process.
  for (auto& t : posts) t.join();
  EXPECT_EQ(ok.load(), kPosts);
  json::Value state = JSON(Do("GET", "/api/setup/state"));
  EXPECT_EQ(state["steps"].IfObj()->size(), static_cast<size_t>(kPosts));
}

TEST_F(RoutesTest, StatusMembersAndWarnings) {
  config::Config cfg = cfg_;
  cfg.APIHost = "127.0.0.1";
  cfg.APIPort = 8790;
  // The changed copy of the config takes effect through a new Serve call; cfg_ itself stays as it
  // was.
  Serve(cfg, true);
  auto a = Do("GET", "/api/status");
  ASSERT_EQ(a.status, 200) << a.body;
  json::Value v = JSON(a);
  std::vector<std::string> keys = Keys(v);
  const std::vector<std::string> tail = {"owner",   "warnings", "bind",    "needs_reentry",
                                         "bridges", "doctor",   "browser", "kelmo"};
  // Guards the iterator arithmetic below: with fewer than eight keys, stepping back from the end
  // would leave the vector.
  ASSERT_GT(keys.size(), tail.size());
  // Only the last eight keys and the first are pinned, so members in between can change without
  // touching this test.
  EXPECT_EQ(std::vector<std::string>(keys.end() - static_cast<std::ptrdiff_t>(tail.size()), keys.end()), tail);
  EXPECT_EQ(keys.front(), "version");
  EXPECT_EQ(v["warnings"], json::Value(json::List{}));
  EXPECT_EQ(*v["bind"].MarshalJSON(), R"({"host":"127.0.0.1","port":8790,"loopback":true,"tls":false})");
  EXPECT_EQ(v["bridges"], json::Value(json::List{}));
  EXPECT_EQ(v["doctor"], json::Value(json::List{}));
  EXPECT_EQ(Keys(v["browser"]), (std::vector<std::string>{"in_use", "mode", "state", "view"}));
  EXPECT_EQ(v["browser"]["view"].Str(), "live");
  EXPECT_TRUE(v["kelmo"].IsObj());

  // Bound to every address and reached over plain HTTP: the warning; behind
  // a trusted proxy that saw https: none.
  cfg.APIHost = "0.0.0.0";
  Serve(cfg, true);
  json::Value open = JSON(Do("GET", "/api/status"));
  // The adjacent literals join into one string, so exactly one warning is expected.
  EXPECT_EQ(open["warnings"],
            json::Value(json::List{"The API listens on 0.0.0.0, not loopback, and TLS was not detected: put it behind an "
                                   "HTTPS proxy or bind it to 127.0.0.1."}));
  EXPECT_EQ(open["bind"]["loopback"], json::Value(false));
  cfg.TrustedProxy = "127.0.0.1";
  Serve(cfg, true);
  // This owner makes the session below possible to use and is also why the last check finds owner
  // true.
  ASSERT_TRUE(*st_->CreateOwner(ctx_, "scrypt$x", 1));
  auto s = api_->Auth->NewSession(ctx_, "127.0.0.1", "test", true);
  ASSERT_TRUE(s);
  json::Value proxied = JSON(Do("GET", "/api/status", "", {"Cookie: orim_agent_session=" + s->Token, "X-Forwarded-Proto: https"}));
  EXPECT_EQ(proxied["warnings"], json::Value(json::List{}));
  EXPECT_EQ(proxied["bind"]["tls"], json::Value(true));
  EXPECT_EQ(proxied["owner"], json::Value(true));
}

TEST_F(RoutesTest, StatusShowsASettingsChangeAtOnce) {
  // The first answers fill what the status keeps between calls.
  json::Value before = JSON(Do("GET", "/api/status"));
  // Two equal answers in a row show that the status is stable by itself, so a later difference
  // comes from the update.
  ASSERT_EQ(JSON(Do("GET", "/api/status")), before);
  EXPECT_EQ(*before["settings"].MarshalJSON(), R"({"max_tasks":3,"night":"00:00-08:00","killed":false})");
  EXPECT_EQ(before["tz"].Str(), "UTC");
  // One update sets both keys, which surface in different places: max_tasks inside settings,
  // owner.timezone as the top-level tz.
  ASSERT_TRUE(api_->Registry->Update(ctx_, json::Obj{{"max_tasks", 5}, {"owner.timezone", "Asia/Tehran"}}));
  json::Value after = JSON(Do("GET", "/api/status"));
  EXPECT_EQ(*after["settings"].MarshalJSON(), R"({"max_tasks":5,"night":"00:00-08:00","killed":false})");
  EXPECT_EQ(after["tz"].Str(), "Asia/Tehran");
}

TEST_F(RoutesTest, BeforeTheCoreIsWiredTheFallbackAnswers) {
  // False leaves the core out, so the fallback engine answers.
  Serve(cfg_, false);
  auto check = Do("POST", "/api/setup/claude-check");
  ASSERT_EQ(check.status, 200);
  // The fixture's registry holds an account refresh token.
  EXPECT_EQ(check.body,
            R"({"bin":null,"version":null,"found":false,"auth":"account","result":"not_found","detail":"the engine is not wired into this daemon"})");
  json::Value status = JSON(Do("GET", "/api/status"));
  // The full key order is pinned here. Unlike the status with a core, it starts with blocked and
  // limit, and version comes third.
  EXPECT_EQ(Keys(status), (std::vector<std::string>{"blocked", "limit", "version", "dev_mode", "running", "chat_running",
                                                    "agents_running", "queued", "waiting", "open_questions",
                                                    "paused_until", "rate_limited", "settings", "tz", "claude", "paths",
                                                    "root_guard", "owner", "warnings", "bind", "needs_reentry",
                                                    "bridges", "doctor", "browser", "kelmo"}));
  EXPECT_EQ(status["running"], json::Value(0));
  EXPECT_EQ(status["claude"]["found"], json::Value(false));
  EXPECT_EQ(status["tz"].Str(), "UTC");
  EXPECT_EQ(Keys(status["settings"]), (std::vector<std::string>{"max_tasks", "night", "killed"}));
  EXPECT_EQ(Do("POST", "/api/doctor").body, "[]");
  EXPECT_EQ(Do("GET", "/health").body, R"({"ok":true,"running":0,"paused_until":0.0})");
  auto chat = Do("GET", "/api/chat");
  // Chat has no fallback answer, so it reports 503 where status, doctor and health still succeed.
  EXPECT_EQ(chat.status, 503);
  EXPECT_EQ(chat.body, R"({"detail":"the core is not running yet"})");
}

TEST_F(RoutesTest, TheAccountManagerBacksTheRunner) {
  kelmoauth::Manager* m = api_->Kelmo;
  ASSERT_NE(m, nullptr);
  ASSERT_TRUE(runner_->AccountNote);
  ASSERT_TRUE(runner_->Kelmo);
  ASSERT_TRUE(runner_->Limits);
  // Equal answers show that the runner's hook asks the manager and not some default.
  EXPECT_EQ(runner_->AccountNote(ctx_), m->BlockReason(ctx_));
  // A second wiring keeps the manager.
  api_.UseCore(face_);
  EXPECT_EQ(api_->Kelmo, m);
  // Its lines go to the server's log function of the moment.
  std::vector<std::string> lines;
  api_->Logf = [&](std::string_view l) { lines.emplace_back(l); };
  ASSERT_TRUE(m->Logf);
  m->Logf("kelmo: checked");
  EXPECT_EQ(lines, (std::vector<std::string>{"kelmo: checked"}));
  // The lambda refers to the local lines, so it is removed as soon as the check is done.
  api_->Logf = nullptr;

  // A sign-in change forgets the engine login and wakes the runner.
  auto versions = [&] {
    // Counts the engine runs started with --version. Each one stands for a login lookup that was
    // not answered from memory.
    int n = 0;
    for (const auto& argv : EngineLog("argv")) n += argv.MarshalJSON()->find("--version") != std::string::npos;
    return n;
  };
  ASSERT_TRUE(core_->Status().ClaudeLogin(ctx_));
  ASSERT_TRUE(core_->Status().ClaudeLogin(ctx_));
  const int cached = versions();
  // Takes any wakes left from earlier steps; one of those could otherwise satisfy the check after
  // OnChange.
  while (runner::RunnerAccess::takeWake(*runner_)) {
  }
  ASSERT_TRUE(m->OnChange);
  m->OnChange();
  EXPECT_TRUE(runner::RunnerAccess::takeWake(*runner_));
  ASSERT_TRUE(core_->Status().ClaudeLogin(ctx_));
  // Exactly one more run: the remembered login was dropped, and a single lookup filled it again.
  EXPECT_EQ(versions(), cached + 1);
}

}  // namespace
}  // namespace orim::api::testing
