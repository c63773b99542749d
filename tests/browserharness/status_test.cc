/*
 * Checks how State turns a StateInput into a Status and how Diagnostic words a failed start as
 * text. One fake install serves the whole suite as the data directory of the installed cases,
 * while an empty directory serves the others. The table settles which condition wins when several
 * hold. The later tests cover what is hidden while the browser is off, the order of the JSON keys
 * and the lines that Diagnostic leaves out.
 */
#include <gtest/gtest.h>

#include "browserharness/browserharness.h"
#include "buildinfo/buildinfo.h"
#include "testutil.h"

namespace orim::browserharness {
namespace {

using testing::TempDir;

// A data directory where Installed holds (the fake harness).
class StatusTest : public ::testing::Test {
 protected:
  // The install is made once for the suite, so a use mark that one test writes into it is still
  // there for the next.
  static void SetUpTestSuite() {
    installed_ = new TempDir;
    testing::InstallFake(installed_->path);
  }
  static void TearDownTestSuite() {
    delete installed_;
    installed_ = nullptr;
  }
  static TempDir* installed_;
};
TempDir* StatusTest::installed_ = nullptr;

TEST_F(StatusTest, States) {
  TempDir empty;
  const std::string inst = installed_->path;
  // The text "refused" must not reach the status: the row that uses this check expects a fixed
  // sentence with the address in it.
  auto check_fails = [](const std::string&) -> Result<void> { return Errorf("refused"); };
  // The last three fields are the expected result. The rows show the order of the decisions: off
  // wins over all else, then a missing install, then what the mode itself needs. An empty mode
  // becomes agent_chrome, or cdp_url when Root is set. A cdp_url mode whose address is two blanks
  // becomes agent_chrome, so its detail is errAgentBrowser and not errNoEndpoint.
  struct Case {
    std::string name;
    StateInput in;
    std::string mode, state, detail;
  } cases[] = {
      {"off", {.DataDir = inst, .Enabled = false, .Mode = "own_chrome", .Root = true}, "own_chrome", "off", ""},
      {"missing", {.DataDir = empty.path, .Enabled = true}, "agent_chrome", "missing", ""},
      {"uv_missing passes",
       {.DataDir = empty.path, .Enabled = true, .InstallState = "uv_missing", .InstallDetail = "d"},
       "agent_chrome", "uv_missing", "d"},
      {"installing passes", {.DataDir = empty.path, .Enabled = true, .InstallState = "installing"}, "agent_chrome",
       "installing", ""},
      {"other becomes missing", {.DataDir = empty.path, .Enabled = true, .InstallState = "weird", .InstallDetail = "x"},
       "agent_chrome", "missing", "x"},
      {"empty mode, browser found", {.DataDir = inst, .Enabled = true, .ChromeInstalled = true}, "agent_chrome",
       "ready", ""},
      {"root: cdp_url without address",
       {.DataDir = inst, .Enabled = true, .ChromeInstalled = true, .Root = true}, "cdp_url", "no_browser",
       errNoEndpoint.name},
      {"root in agent_chrome",
       {.DataDir = inst, .Enabled = true, .Mode = "agent_chrome", .ChromeInstalled = true, .Root = true},
       "agent_chrome", "no_browser", errRoot.name},
      {"agent browser being installed",
       {.DataDir = inst, .Enabled = true, .Mode = "agent_chrome", .InstallState = "installing", .InstallDetail = "chromium"},
       "agent_chrome", "installing", "chromium"},
      {"no agent browser", {.DataDir = inst, .Enabled = true, .Mode = "agent_chrome"}, "agent_chrome", "no_browser",
       errAgentBrowser.name},
      {"own chrome without consent",
       {.DataDir = inst, .Enabled = true, .Mode = "own_chrome", .PortLive = [](int) { return true; }}, "own_chrome",
       "needs_consent", errNoConsent.name},
      {"cdp_url without check", {.DataDir = inst, .Enabled = true, .Mode = "cdp_url", .CDPURL = " http://h:1 "},
       "cdp_url", "ready", ""},
      {"cdp_url with failing check",
       {.DataDir = inst, .Enabled = true, .Mode = "cdp_url", .CDPURL = "http://h:1", .Check = check_fails}, "cdp_url",
       "no_browser", "Chrome with remote debugging isn't running (http://h:1)"},
      {"blank cdp_url falls to agent_chrome", {.DataDir = inst, .Enabled = true, .Mode = "cdp_url", .CDPURL = "  "},
       "agent_chrome", "no_browser", errAgentBrowser.name},
  };
  for (const auto& c : cases) {
    Status st = State(c.in);
    EXPECT_EQ(st.Mode, c.mode) << c.name;
    EXPECT_EQ(st.State, c.state) << c.name;
    EXPECT_EQ(st.Detail, c.detail) << c.name;
    EXPECT_EQ(st.Version, "0.1.13");
    EXPECT_EQ(st.InspectURL, "chrome://inspect/#remote-debugging");
    // The diagnostic text is there exactly when the browser is enabled, whatever state it is in.
    EXPECT_EQ(st.Diagnostic.empty(), !c.in.Enabled) << c.name;
  }
}

TEST_F(StatusTest, OffHidesEverything) {
  const std::string inst = installed_->path;
  // With this mark in place, InUse being false below comes from Enabled being false and not from a
  // folder that was never used.
  MarkUse(inst, Clock::now());
  StartReport r{.At = Clock::now(), .Phase = "find", .Error = "e"};
  Status st = State({.DataDir = inst, .Enabled = false, .Report = r, .Now = Clock::now()});
  EXPECT_EQ(st.State, "off");
  EXPECT_FALSE(st.InUse);
  auto text = json::Marshal(st.ToJSON());
  ASSERT_TRUE(text);
  // The keys must be left out altogether; an empty value under the name would fail here.
  EXPECT_EQ(text->find("last_error"), std::string::npos);
  EXPECT_EQ(text->find("diagnostic"), std::string::npos);

  // The same mark and report now show, which proves that the switch alone hid them.
  Status on = State({.DataDir = inst, .Enabled = true, .ChromeInstalled = true, .Report = r, .Now = Clock::now()});
  EXPECT_TRUE(on.InUse);
  EXPECT_EQ(on.LastError, "e");
  // The keys in their order.
  auto obj = on.ToJSON();
  std::vector<std::string> keys;
  for (const auto& m : obj) keys.push_back(m.Key);
  const std::vector<std::string> want = {"enabled", "version", "mode", "desktop", "consent", "state", "detail",
                                         "cdp_url", "chrome_installed", "in_use", "inspect_url", "last_error",
                                         "last_error_at", "diagnostic"};
  EXPECT_EQ(keys, want);
  // last_error only in agent_chrome.
  Status cdp = State({.DataDir = inst, .Enabled = true, .Mode = "cdp_url", .CDPURL = "http://h:1", .Report = r});
  EXPECT_EQ(cdp.LastError, "");
  // The zero time skips the in-use test.
  EXPECT_FALSE(State({.DataDir = inst, .Enabled = true}).InUse);
}

TEST(Diagnostic, Lines) {
  // These four lines open the text in both full comparisons below; what follows them depends on
  // the browser path and the report.
  const std::string head = fmt::format("Orim AI: {}\nbrowser-harness: 0.1.13\nOS: linux/amd64\nmode: agent_chrome\n",
                                       buildinfo::Version());
  EXPECT_EQ(Diagnostic("linux", "amd64", "agent_chrome", "", std::nullopt),
            head + "browser found: (none found)\nlast start: no failure recorded\n");

  // The extra 5 ms must vanish: the expected text gives 1700000000 as 2023-11-14T22:13:20Z, in
  // whole seconds.
  StartReport r{.At = Clock::from_time_t(1700000000) + std::chrono::milliseconds(5),
                .Phase = "wait",
                .Error = "boom",
                .Chrome = "/usr/bin/chromium",
                .Tried = {"/a", "/b"},
                .Profile = "/p",
                .Port = 9222,
                .PortLive = false,
                .WaitedMS = 20001,
                .TimeoutMS = 20000};
  EXPECT_EQ(Diagnostic("linux", "amd64", "agent_chrome", "/usr/bin/chromium", r),
            head +
                "browser found: /usr/bin/chromium\nlast failure: 2023-11-14T22:13:20Z (wait)\nerror: boom\n"
                "browser tried: /usr/bin/chromium\nlooked in: /a; /b\nprofile: /p\nCDP port: 9222 (answering: false)\n"
                "waited: 20001 ms of 20000 ms\n");
  // No port is set, so the CDP line says that Chrome never wrote its port file. No waiting time is
  // set either, and that line is left out instead of showing zeros.
  StartReport never{.At = Clock::from_time_t(1700000000), .Phase = "exited", .Error = "x", .ExitCode = 21};
  const std::string text = Diagnostic("linux", "amd64", "agent_chrome", "", never);
  EXPECT_NE(text.find("CDP port: Chrome never wrote DevToolsActivePort\n"), std::string::npos);
  EXPECT_NE(text.find("Chrome exit code: 21\n"), std::string::npos);
  EXPECT_EQ(text.find("waited"), std::string::npos);
  // PortLive is unset here, unlike the explicit false above, so the port stands alone without
  // "(answering: false)".
  StartReport plain{.Phase = "wait", .Error = "x", .Port = 7};
  EXPECT_NE(Diagnostic("l", "a", "m", "", plain).find("CDP port: 7\n"), std::string::npos);
}

}  // namespace
}  // namespace orim::browserharness
