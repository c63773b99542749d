// The agent browser's status and block, the desktop window's browser
// controls behind the desktop mark, and the desktop sign-in hand-off.
#include <sys/wait.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "api/desktop_request.h"
#include "api/routes_fixture.h"
#include "auth/backoff.h"
#include "browserharness/browserharness.h"
#include "fakes/harness/procs.h"
#include "store/store_fixture.h"

namespace orim::api::testing {
namespace {

namespace bh = browserharness;

// Requests take two ways: Do goes through the listener, while Window goes in process with the
// owner's session and the desktop mark. The hook given to the server counts its calls in asked_
// and answers with allow_; both are atomic so that it may run on another thread than the test.
class BrowserRoutesTest : public RoutesTest {
 public:
  void SetUp() override {
    RoutesTest::SetUp();
    Desktop(true);
  }
  // A fresh server with the desktop routes; with or without the hook.
  void Desktop(bool hook) {
    // Serving again gives a new api_, so whatever a test had set on the earlier one must be set
    // anew after this call.
    Serve(cfg_, true);
    // An empty path means that no Chrome was found, so this lookup never leads a test to a browser
    // installed on the machine.
    api_->FindChrome = [] { return std::string(); };
    if (hook) {
      api_->EnableDesktopBrowser([this] {
        ++asked_;
        return allow_.load();
      });
    } else {
      api_->EnableDesktopBrowser({});
    }
    // The owner and the session are made on the first call only. A later call, as in
    // OwnChromeWithoutAHook, keeps using the same token on the new server.
    if (token_.empty()) {
      ASSERT_TRUE(*st_->CreateOwner(ctx_, "x", api_clocks_.UnixSeconds()));
      auto s = api_->Auth->NewOwnerSession(ctx_, "127.0.0.1", "desktop");
      ASSERT_TRUE(s);
      token_ = s->Token;
    }
  }
  httpd::InProcessResponse Window(const std::string& method, const std::string& target, const std::string& body = "") {
    // The true is the desktop mark. With false in its place the desktop routes answer 404, even to
    // a valid session.
    return ServeAs(*api_, ctx_, token_, method, target, true, body);
  }
  void HarnessOff() {
    ASSERT_TRUE(api_->Registry->Update(ctx_, json::Obj{{"tools.browser_harness.enabled", false}}));
  }
  // Reads the stored setting, which can differ from the mode that the status reports. A failed
  // read gives "error", which equals no real mode, so a comparison with one fails.
  std::string Mode() {
    auto v = api_->Registry->Values(ctx_, {"browser.mode"});
    return v ? std::string(v->Val("browser.mode").Str()) : "error";
  }
  // A log that does not exist yet reads as an empty string, so callers need not check for the
  // file.
  std::string AuditLog() {
    std::ifstream in(bh::AuditPath(cfg_.DataDir));
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The audit log's entries, one parsed line each.
  std::vector<json::Value> AuditEntries() {
    std::vector<json::Value> out;
    std::istringstream in(AuditLog());
    for (std::string line; std::getline(in, line);) {
      auto v = json::ParseJSON(line);
      // A line that does not parse is kept as a null value. The count stays true to the file, and
      // a check of its fields fails instead of the line vanishing.
      out.push_back(v ? *v : json::Value());
    }
    return out;
  }

  std::string token_;
  std::atomic<bool> allow_{true};
  std::atomic<int> asked_{0};
};

TEST_F(BrowserRoutesTest, HarnessOffIsOffEverywhere) {
  HarnessOff();
  auto a = Do("GET", "/api/tools/browser-harness");
  ASSERT_EQ(a.status, 200) << a.body;
  auto v = JSON(a);
  EXPECT_EQ(v.Val("state").Str(), "off");
  EXPECT_FALSE(v.Val("in_use").Bool());
  EXPECT_TRUE(v.Val("desktop").Bool());
  EXPECT_EQ(Keys(v).front(), "enabled");
  auto block = api_->browserStatusBlock(ctx_);
  EXPECT_EQ(block.Val("state").Str(), "off");
  EXPECT_FALSE(block.Val("in_use").Bool());
}

TEST_F(BrowserRoutesTest, BlockViewFollowsTheHandoffAndMode) {
  ASSERT_TRUE(api_->Registry->Update(ctx_, json::Obj{{"browser.mode", "own_chrome"}}));
  EXPECT_EQ(api_->browserStatusBlock(ctx_).Val("view").Str(), "live");  // the console program
  // Enabling the hand-off changes the view even with a null pointer: own_chrome goes from "live"
  // to "none", while agent_chrome is "live" afterwards as well.
  api_->EnableDesktopHandoff(nullptr);
  EXPECT_EQ(api_->browserStatusBlock(ctx_).Val("view").Str(), "none");
  ASSERT_TRUE(api_->Registry->Update(ctx_, json::Obj{{"browser.mode", "agent_chrome"}}));
  EXPECT_EQ(api_->browserStatusBlock(ctx_).Val("view").Str(), "live");
}

TEST_F(BrowserRoutesTest, DesktopRoutesAreNotFoundOutsideTheWindow) {
  struct Case {
    const char* method;
    const char* path;
  };
  for (const Case& c : {Case{"POST", "/api/desktop/browser/start"}, Case{"PUT", "/api/desktop/own-chrome"},
                        Case{"POST", "/api/desktop/own-chrome/open-inspect"}}) {
    // The body is valid for the own-chrome switch, so the 404 cannot come from its content.
    auto a = Do(c.method, c.path, R"({"on":true})", {"Content-Type: application/json"});
    EXPECT_EQ(a.status, 404) << c.path;
    EXPECT_EQ(a.body, R"({"detail":"not found"})") << c.path;
    // Signed in, in process, but without the window's mark.
    auto b = ServeAs(*api_, ctx_, token_, c.method, c.path, false, R"({"on":true})");
    EXPECT_EQ(b.status, 404) << c.path;
  }
  // The hook was never asked, so the refusal comes before any confirmation is sought.
  EXPECT_EQ(asked_.load(), 0);
}

TEST_F(BrowserRoutesTest, StartNeedsTheHarness) {
  HarnessOff();
  auto a = Window("POST", "/api/desktop/browser/start");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, R"({"detail":"the agent browser is disabled"})");
}

TEST_F(BrowserRoutesTest, OpenInspectWithoutChrome) {
  // FindChrome returns an empty path here. That is no error for the route: it answers 200 with
  // opened false and still gives the address.
  auto a = Window("POST", "/api/desktop/own-chrome/open-inspect");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, R"({"opened":false,"url":"chrome://inspect/#remote-debugging"})");
}

TEST_F(BrowserRoutesTest, OwnChromeOnAndOff) {
  // The user's refusal must leave nothing behind, so consent is checked as well as the status.
  allow_ = false;
  auto a = Window("PUT", "/api/desktop/own-chrome", R"({"on":true})");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, R"({"detail":"not confirmed"})");
  EXPECT_FALSE(bh::HasConsent(cfg_.DataDir));
  // A string is not taken as a boolean, so this fails as a malformed body and not as a refused
  // confirmation.
  EXPECT_EQ(Window("PUT", "/api/desktop/own-chrome", R"({"on":"maybe"})").status, 422);

  allow_ = true;
  a = Window("PUT", "/api/desktop/own-chrome", R"({"on":true})");
  ASSERT_EQ(a.status, 200) << a.body;
  // Consent and mode are kept in two places, the data directory and the settings, and turning own
  // Chrome on must change both.
  EXPECT_TRUE(bh::HasConsent(cfg_.DataDir));
  EXPECT_EQ(Mode(), "own_chrome");
  EXPECT_EQ(json::ParseJSON(a.body)->Val("mode").Str(), "own_chrome");
  EXPECT_NE(AuditLog().find(R"("connect")"), std::string::npos) << AuditLog();

  a = Window("PUT", "/api/desktop/own-chrome", R"({"on":false})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_FALSE(bh::HasConsent(cfg_.DataDir));
  EXPECT_EQ(Mode(), "cdp_url");
  // No DevTools address: the status counts it as the agent's own Chrome.
  EXPECT_EQ(json::ParseJSON(a.body)->Val("mode").Str(), "agent_chrome");
  EXPECT_NE(AuditLog().find(R"("disconnect")"), std::string::npos) << AuditLog();
}

// Turning own Chrome off ends the harness sessions that run on it (each
// one killed) and says so once in the audit log, after "disconnect".
TEST_F(BrowserRoutesTest, OwnChromeOffEndsTheSessions) {
  struct Case {
    int sessions;
    std::vector<std::string> events;  // what turning it off adds to the audit log
  } cases[] = {
      {0, {"disconnect"}},
      {1, {"disconnect", "session_stop"}},
      {2, {"disconnect", "session_stop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sessions);
    // Each case turns own Chrome on again, because the case before it ended with it off.
    auto on = Window("PUT", "/api/desktop/own-chrome", R"({"on":true})");
    ASSERT_EQ(on.status, 200) << on.body;
    std::vector<std::unique_ptr<fakes::HarnessSession>> sessions;
    for (int i = 1; i <= c.sessions; ++i) {
      // The sessions are named task-1, task-2 and so on under the data directory, where the server
      // looks for them. Each must have started before the switch is turned off, or there would be
      // nothing to end.
      sessions.push_back(std::make_unique<fakes::HarnessSession>(cfg_.DataDir, "task-" + std::to_string(i)));
      ASSERT_TRUE(sessions.back()->Started());
    }
    // The log grows over all cases, and turning own Chrome on has just written to it. Counting
    // here leaves only the entries of the switch-off: with two sessions these are "disconnect" and
    // a single "session_stop", not one for each session.
    const size_t before = AuditEntries().size();
    auto a = Window("PUT", "/api/desktop/own-chrome", R"({"on":false})");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(Mode(), "cdp_url");
    EXPECT_EQ(json::ParseJSON(a.body)->Val("mode").Str(), "agent_chrome");
    const auto entries = AuditEntries();
    std::vector<std::string> events;
    for (size_t i = before; i < entries.size(); ++i) {
      events.emplace_back(entries[i].Val("event").Str());
      // The entries name the mode that was left, own_chrome, although the stored mode is cdp_url
      // by the time they are read.
      EXPECT_EQ(entries[i].Val("mode").Str(), "own_chrome");
    }
    EXPECT_EQ(events, c.events);
    // Without sessions the last entry is the "disconnect", so the exact keys are checked only when
    // a "session_stop" ends the log.
    if (c.sessions > 0) {
      EXPECT_EQ(Keys(entries.back()), (std::vector<std::string>{"at", "event", "mode"}));
    }
    for (auto& s : sessions) {
      // Ended gives the raw wait status, so the signal macros apply. The process must have died
      // from SIGKILL; a normal exit would fail here.
      auto status = s->Ended();
      ASSERT_TRUE(status) << "session " << s->Pid() << " still runs";
      EXPECT_TRUE(WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << *status;
      EXPECT_TRUE(fakes::Gone(s->Pid()));
    }
    // No daemon may remain listed, which also gives the next case a clean start.
    EXPECT_TRUE(bh::Daemons(cfg_.DataDir).empty());
  }
}

TEST_F(BrowserRoutesTest, OwnChromeWithoutAHook) {
  // This replaces the server from SetUp. With nobody to ask, the answer is the same as for a
  // refusal, so a missing hook never grants consent.
  Desktop(false);
  auto a = Window("PUT", "/api/desktop/own-chrome", R"({"on":true})");
  EXPECT_EQ(a.status, 409);
  EXPECT_EQ(a.body, R"({"detail":"not confirmed"})");
}

TEST_F(BrowserRoutesTest, AFailedModeWriteTakesTheConsentBack) {
  // The trigger aborts the write of this one key, so other settings can still be stored. A second
  // trigger covers updates, and together they make the write fail whether or not the row exists
  // already.
  ASSERT_TRUE(store::testing::WriterPool(*st_)->Exec(
      ctx_,
      "CREATE TRIGGER no_mode BEFORE INSERT ON settings WHEN NEW.key = 'browser.mode' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END",
      {}));
  ASSERT_TRUE(store::testing::WriterPool(*st_)->Exec(
      ctx_,
      "CREATE TRIGGER no_mode_update BEFORE UPDATE ON settings WHEN NEW.key = 'browser.mode' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END",
      {}));
  // allow_ is still true, so the confirmation succeeds and only the write of the mode fails.
  // Consent without the matching mode must not remain.
  auto a = Window("PUT", "/api/desktop/own-chrome", R"({"on":true})");
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_FALSE(bh::HasConsent(cfg_.DataDir));
  EXPECT_NE(Mode(), "own_chrome");
}

TEST_F(BrowserRoutesTest, HandoffIsSingleUse) {
  // The nonces run on the fixture's clock, so advancing it makes them expire without waiting.
  auto nonces = std::make_shared<auth::Handoff>(&api_clocks_);
  api_->EnableDesktopHandoff(nonces);
  auto n = nonces->Mint();
  ASSERT_TRUE(n);
  auto get = [&](const std::string& nonce) { return Do("GET", "/api/desktop/handoff?n=" + nonce); };
  // Refusals are checked for these headers too, because the nonce is part of the address: no-store
  // keeps the answer out of caches, and no-referrer keeps the address from being passed on to the
  // next page.
  auto check_headers = [](const CurlAnswer& a) {
    EXPECT_EQ(a.Header("Cache-Control"), "no-store");
    EXPECT_EQ(a.Header("Referrer-Policy"), "no-referrer");
  };
  auto a = get(*n);
  // A good nonce gives a session cookie and a redirect to the start page.
  EXPECT_EQ(a.status, 303) << a.body;
  EXPECT_EQ(a.Header("Location"), "/");
  EXPECT_NE(a.Header("Set-Cookie").find(std::string(kSessionCookie) + "="), std::string::npos);
  check_headers(a);
  // The clock has not moved, so only the earlier use can be why the same nonce is refused.
  a = get(*n);
  EXPECT_EQ(a.status, 401);
  EXPECT_EQ(a.body, R"({"detail":"invalid or expired handoff"})");
  check_headers(a);

  // This nonce was never used, so its age of 3600 seconds alone makes it invalid.
  auto late = nonces->Mint();
  ASSERT_TRUE(late);
  api_clocks_.AdvanceSeconds(3600);
  a = get(*late);
  EXPECT_EQ(a.status, 401);
  check_headers(a);
  a = get("");
  EXPECT_EQ(a.status, 401);
}

TEST_F(BrowserRoutesTest, HandoffWithoutAStore) {
  auto nonces = std::make_shared<auth::Handoff>();
  api_->EnableDesktopHandoff(nonces);
  auth::Auth* keep = api_->Auth;
  api_->Auth = nullptr;
  // The nonce is fresh and valid, so the 503 can come only from the missing Auth.
  auto n = nonces->Mint();
  ASSERT_TRUE(n);
  auto a = Do("GET", "/api/desktop/handoff?n=" + *n);
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.body, R"({"detail":"the store is not open"})");
  EXPECT_EQ(a.Header("Cache-Control"), "no-store");
  // The pointer is put back so that the teardown finds the server as it was set up.
  api_->Auth = keep;
}

// The window's start control with the Chrome stand-in first on PATH.
class BrowserStartTest : public BrowserRoutesTest {
 public:
  void SetUp() override {
    // An unset PATH is remembered as an empty string.
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    // Set before the server runs, so no request reads it meanwhile.
    ::setenv("PATH", (fakes::FakeChromeDir() + ":" + old_path_).c_str(), 1);
    // The times are global to the process, so they are copied for the teardown. Polling every 20
    // milliseconds keeps the waits for the browser short.
    times_ = bh::Times();
    bh::Times().Poll = std::chrono::milliseconds(20);
    BrowserRoutesTest::SetUp();
  }
  void TearDown() override {
    // A browser that a failed test left running ends here.
    if (const int pid = bh::chromePIDOf(Profile()); pid > 0) {
      EXPECT_TRUE(fakes::EndFakeChrome(pid));
    }
    // The steps of SetUp are undone in reverse: the server's fixture goes first, then the times
    // and PATH that its requests may read.
    BrowserRoutesTest::TearDown();
    bh::Times() = times_;
    ::setenv("PATH", old_path_.c_str(), 1);
  }
  std::string Profile() const { return bh::AgentProfileDir(cfg_.DataDir); }

  std::string old_path_;
  bh::ChromeTimes times_;
};

TEST_F(BrowserStartTest, StartRunsTheAgentsChromeOnce) {
  auto a = Window("POST", "/api/desktop/browser/start");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"started":true})");
  // The process is found through the profile directory, as the answer itself carries no pid.
  const int pid = bh::chromePIDOf(Profile());
  ASSERT_GT(pid, 1);
  // A live endpoint right after the answer means that the route waited until the browser could be
  // reached, not just until it was launched.
  EXPECT_FALSE(bh::LiveEndpoint(Profile()).empty());
  // Running already: the second start reuses it.
  a = Window("POST", "/api/desktop/browser/start");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, R"({"started":true})");
  // The answer is the same as for a first start, so only the unchanged pid shows that no second
  // browser was launched.
  EXPECT_EQ(bh::chromePIDOf(Profile()), pid);
  EXPECT_TRUE(fakes::EndFakeChrome(pid));
}

TEST_F(BrowserStartTest, StartRefusedOrFailed) {
  // An empty directory used as the whole PATH makes the search for a browser come up with nothing.
  const std::string no_browser = cfg_.DataDir + "/no-browser";
  std::filesystem::create_directories(no_browser);
  struct Case {
    const char* mode;
    const char* cdp_url;
    bool browser_on_path;
    int status;
    std::string body;
  } cases[] = {
      {"own_chrome", "", true, 409, R"({"detail":"the agent browser is disabled"})"},
      {"cdp_url", "http://127.0.0.1:9", true, 409, R"({"detail":"the agent browser is disabled"})"},
      {"agent_chrome", "", false, 503,
       R"({"detail":"the agent browser is still being prepared or no compatible browser was found"})"},
  };
  // The first two cases have a browser on PATH and are still refused with 409, so the mode decides
  // before any search. The third has the right mode but no browser, which is a 503.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    ASSERT_TRUE(api_->Registry->Update(ctx_, json::Obj{{"browser.mode", c.mode}, {"browser.cdp_url", c.cdp_url}}));
    if (!c.browser_on_path) ::setenv("PATH", no_browser.c_str(), 1);
    auto a = Window("POST", "/api/desktop/browser/start");
    ::setenv("PATH", (fakes::FakeChromeDir() + ":" + old_path_).c_str(), 1);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.body, c.body);
    // A pid of 0 means that no browser runs on the profile, so a refused start has launched
    // nothing.
    EXPECT_EQ(bh::chromePIDOf(Profile()), 0);
  }
}

}  // namespace
}  // namespace orim::api::testing
