/*
 * Exercises the finding, starting, reusing and ending of a Chrome that belongs to a data
 * directory. The first tests check pure results such as paths, argument lists and report text. The
 * FakeBrowserTest cases put shell scripts named google-chrome on an otherwise empty PATH and let
 * StartAgentChrome run them; what happened is then read from its result, from the args file the
 * script leaves, and from the start report. The RealChrome tests repeat the start with Debian's
 * chromium and then drive a page through Main. Times() and PATH are shared by the whole process,
 * so the fixture saves both before a test and puts them back after it.
 */
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/strings.h"
#include "browserharness/browserharness.h"
#include "fakes/httpserver/server.h"
#include "json/json.h"
#include "testutil.h"

namespace orim::browserharness {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

TEST(Chrome, ProfilesAndArguments) {
  EXPECT_EQ(AgentProfileDir("/d"), "/d/browser-harness/chrome-profile");
  // Zero and negative task numbers fall back to the shared profile; only a positive one such as 12
  // gets a directory of its own.
  EXPECT_EQ(AgentProfileDirFor("/d", 0), AgentProfileDir("/d"));
  EXPECT_EQ(AgentProfileDirFor("/d", -5), AgentProfileDir("/d"));
  EXPECT_EQ(AgentProfileDirFor("/d", 12), "/d/browser-harness/agents/12/chrome-profile");
  EXPECT_EQ(ChromeArgs("/p"), (std::vector<std::string>{"--user-data-dir=/p", "--remote-debugging-port=0",
                                                        "--remote-allow-origins=http://127.0.0.1", "--no-first-run",
                                                        "--no-default-browser-check",
                                                        "--disable-features=ChromeWhatsNewUI", "about:blank"}));
  EXPECT_EQ(startTimeout("windows"), std::chrono::milliseconds(60000));
}

TEST(Chrome, QuoteWinArg) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"C:\\a\\b", "C:\\a\\b"},
      {"", "\"\""},
      {"C:\\Program Files\\x\\", "\"C:\\Program Files\\x\\\\\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\\"b", "\"a\\\\\\\"b\""},
      {"tab\there", "\"tab\there\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteWinArg(c.in), c.want) << c.in;
  // Each part is quoted by itself and joined with one blank, so about:blank stays bare beside two
  // quoted neighbours.
  EXPECT_EQ(winCommandLine("C:\\Program Files\\Google\\chrome.exe", {"--user-data-dir=C:\\p q", "about:blank"}),
            "\"C:\\Program Files\\Google\\chrome.exe\" \"--user-data-dir=C:\\p q\" about:blank");
}

TEST(Chrome, Candidates) {
  auto win = ChromeCandidates("windows", "C:\\Users\\o",
                              base::MapEnv({{"ProgramFiles", "C:\\PF"}, {"ProgramFiles(x86)", ""}, {"LOCALAPPDATA", "C:\\L\\"}}));
  ASSERT_EQ(win.size(), 8u);
  // LOCALAPPDATA ends in a backslash here, and the last candidate must still have a single
  // separator after C:\L.
  EXPECT_EQ(win[0], "C:\\PF\\Google\\Chrome\\Application\\chrome.exe");
  EXPECT_EQ(win[7], "C:\\L\\BraveSoftware\\Brave-Browser\\Application\\brave.exe");
  auto mac = ChromeCandidates("darwin", "/Users/o", base::MapEnv({}));
  ASSERT_EQ(mac.size(), 10u);
  EXPECT_EQ(mac[0], "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome");
  // The last entry lies under the home directory, so per-user installs are tried as well as
  // /Applications.
  EXPECT_EQ(mac[9], "/Users/o/Applications/Google Chrome Beta.app/Contents/MacOS/Google Chrome Beta");

  TempDir a, b;
  WriteFile(b / "chromium", "#!/bin/sh\n", 0755);
  WriteFile(a / "brave-browser", "#!/bin/sh\n", 0755);
  // Two decoys: a file without execute permission and a directory, which may carry execute bits
  // but is no program. Neither may show up among the candidates.
  WriteFile(a / "google-chrome", "not executable", 0644);
  std::filesystem::create_directories(a / "microsoft-edge");
  auto lin = ChromeCandidates("linux", "/h", base::MapEnv({{"PATH", "relative:" + a.path + ":" + b.path}}));
  // The order follows the browser names and not PATH: chromium comes before brave-browser although
  // its directory b stands after a.
  EXPECT_EQ(lin, (std::vector<std::string>{b / "chromium", a / "brave-browser"}));
  EXPECT_EQ(FindChrome("linux", "/h", base::MapEnv({{"PATH", a.path + ":" + b.path}})), b / "chromium");
}

TEST(Chrome, StartReportFile) {
  TempDir t;
  WriteStartReport("", StartReport{.Phase = "find", .Error = "x"});  // nothing, no crash
  // The error is trimmed before it is cut: 703 characters lose their three blanks, and of the 700
  // left the first 600 are kept with an ellipsis behind them.
  WriteStartReport(t.path, StartReport{.Phase = "exited", .Error = "  " + std::string(700, 'e') + " ", .Chrome = "/c",
                                       .Port = 0, .ExitCode = 21, .WaitedMS = 5, .TimeoutMS = 20000});
  auto r = ReadStartReport(t.path);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Error, std::string(600, 'e') + "…");
  EXPECT_EQ(r->Phase, "exited");
  EXPECT_EQ(r->ExitCode, 21);
  EXPECT_EQ(r->TimeoutMS, 20000);
  // The report passed in sets no time, so At must have been stamped during the write.
  EXPECT_LE(Clock::now() - r->At, std::chrono::minutes(1));
  const std::string text = ReadFile(startReportPath(t.path));
  EXPECT_TRUE(base::HasPrefix(text, "{\"at\":\"")) << text;
  EXPECT_NE(text.find("\",\"phase\":\"exited\",\"error\":\"eee"), std::string::npos);
  // Reads the raw text to pin key names and order, which a round trip through ReadStartReport
  // would not show. A port of 0 is left out altogether, so chrome is followed directly by
  // exit_code.
  EXPECT_NE(text.find("\"chrome\":\"/c\",\"exit_code\":21,\"waited_ms\":5,\"timeout_ms\":20000}"), std::string::npos);
  EXPECT_EQ(text.find("\"port\""), std::string::npos);
  EXPECT_EQ(testing::ModeOf(startReportPath(t.path)), 0600u);
  EXPECT_FALSE(std::filesystem::exists(startReportPath(t.path) + ".tmp"));
  WriteFile(startReportPath(t.path), "{\"at\":\"2023-01-01T00:00:00Z\",\"phase\":\"find\",\"error\":\"\"}");
  // The read gives nothing although the file exists, so the clearing below is checked on the disk
  // and not through ReadStartReport.
  EXPECT_FALSE(ReadStartReport(t.path));
  ClearStartReport(t.path);
  EXPECT_FALSE(std::filesystem::exists(startReportPath(t.path)));
}

// A DevTools endpoint stand-in answering /json/version for one browser path.
struct FakeDevTools {
  // Declared before server, so it is initialized before the handler below can run and read it.
  std::string path = "/devtools/browser/fake-1";
  // The handler captures this and asks for the port only when a request arrives, as the port is
  // not known while server is being constructed. An instance must stay where it was built, because
  // a copy's handler would still point at the first object.
  fakes::HttpServer server{[this](const fakes::HttpRequest&) {
    fakes::HttpReply rep;
    rep.body = "{\"webSocketDebuggerUrl\":\"ws://127.0.0.1:" + std::to_string(server.Port()) + path + "\"}";
    return rep;
  }};
  // Gives the two lines of a DevToolsActivePort file: the port, then the browser path. The path is
  // a parameter so that a test can name one the server does not answer for.
  std::string PortFile(const std::string& p) const { return std::to_string(server.Port()) + "\n" + p + "\n"; }
};

// Runs StartAgentChrome against scripts, with waits short enough for a test to reach the deadline.
// PATH holds nothing but bin, so a browser installed on the machine is not picked up from it, and
// scripts have to call programs such as /bin/sleep by their full path.
class FakeBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_times_ = Times();
    Times().StartTimeout = std::chrono::milliseconds(800);
    Times().Poll = std::chrono::milliseconds(20);
    Times().Handover = std::chrono::milliseconds(200);
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", bin.path.c_str(), 1);
  }
  void TearDown() override {
    Times() = saved_times_;
    ::setenv("PATH", old_path_.c_str(), 1);
    // The guard matters: kill with -1 would signal every process this user may signal.
    if (sleeper_ > 0) {
      ::kill(sleeper_, SIGKILL);
      ::waitpid(sleeper_, nullptr, 0);
    }
  }
  // A browser stand-in: records its arguments, optionally writes a
  // DevToolsActivePort naming port, and exits with code.
  void Browser(int code, int port = 0) {
    // One argument goes on each line, so a test can compare the file with ChromeArgs. The file's
    // mere existence also tells whether the browser was started at all.
    std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + (bin / "args") + "'\n";
    if (port > 0) {
      // The profile is chosen only at the start, so the script has to pick it out of its own
      // --user-data-dir argument before it can write the port file there.
      script += "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) d=\"${a#--user-data-dir=}\";; esac; done\n";
      script += "printf '" + std::to_string(port) + "\\n/devtools/browser/x\\n' > \"$d/DevToolsActivePort\"\n";
    }
    script += "exit " + std::to_string(code) + "\n";
    WriteFile(bin / "google-chrome", script, 0755);
  }
  TempDir dir, home, bin;
  ChromeTimes saved_times_;
  std::string old_path_;
  pid_t sleeper_ = -1;
};

TEST_F(FakeBrowserTest, ExitCodeEndsTheWaitAndIsReported) {
  Browser(21);
  // The profile is made beforehand with mode 0755, so the later check for 0700 shows that a start
  // also tightens a directory that already exists.
  const std::string profile = AgentProfileDir(dir.path);
  std::filesystem::create_directories(profile);
  ::chmod(profile.c_str(), 0755);
  auto r = StartAgentChrome(dir.path, "linux", home.path, PortLive);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), errNoChrome));
  EXPECT_EQ(r.error().What(), "Chrome with remote debugging isn't running: google-chrome exited with code 21 before "
                              "opening its DevTools endpoint");
  std::vector<std::string> want = {bin / "google-chrome"};
  auto args = ChromeArgs(profile);
  // Trimming drops the newline after the last argument, which would otherwise give an empty
  // element at the end of the split.
  EXPECT_EQ(base::Split(base::TrimSpace(ReadFile(bin / "args")), "\n"), args);
  EXPECT_EQ(testing::ModeOf(profile), 0700u);
  auto rep = ReadStartReport(dir.path);
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->Phase, "exited");
  EXPECT_EQ(rep->ExitCode, 21);
  EXPECT_EQ(rep->Chrome, bin / "google-chrome");
  EXPECT_EQ(rep->TimeoutMS, 800);
  EXPECT_EQ(rep->Profile, profile);
}

// An exit with code 0 does not end the wait as code 21 does. The script leaves a port file naming
// a port where nothing answers, so the start runs into StartTimeout.
TEST_F(FakeBrowserTest, ExitZeroKeepsWaitingUntilTheDeadline) {
  fakes::DeadPort dead;
  Browser(0, dead.Port());
  auto r = StartAgentChrome(dir.path, "linux", home.path, PortLive);
  ASSERT_FALSE(r);
  // The limit is given in whole seconds, so the fixture's 800 ms reads as 0 s.
  EXPECT_EQ(r.error().What(),
            "Chrome with remote debugging isn't running: the agent's Chrome did not open its DevTools endpoint in 0 s");
  auto rep = ReadStartReport(dir.path);
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->Phase, "wait");
  EXPECT_EQ(rep->Port, dead.Port());
  // PortLive is optional: a value of false means that a port was found and tried without an
  // answer, which differs from having no value.
  ASSERT_TRUE(rep->PortLive);
  EXPECT_FALSE(*rep->PortLive);
  EXPECT_GE(rep->WaitedMS, 800);
  EXPECT_FALSE(rep->ExitCode);
}

TEST_F(FakeBrowserTest, TheStartedBrowserRunsOnAfterTheStart) {
  FakeDevTools devtools;
  const std::string pid_file = dir / "browser.pid";
  std::string script = "#!/bin/sh\n";
  script += "for a in \"$@\"; do case \"$a\" in --user-data-dir=*) d=\"${a#--user-data-dir=}\";; esac; done\n";
  // The pid is written before the port file, so it is there by the time the start can see an
  // endpoint. The exec below keeps the same pid, which makes this the number of the process that
  // lives on.
  script += "echo $$ > '" + pid_file + "'\n";
  script += "printf '" + std::to_string(devtools.server.Port()) + "\\n" + devtools.path + "\\n' > \"$d/DevToolsActivePort\"\n";
  script += "exec /bin/sleep 300\n";
  WriteFile(bin / "google-chrome", script, 0755);
  auto r = StartAgentChrome(dir.path, "linux", home.path, PortLive);
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->WS, "ws://127.0.0.1:" + std::to_string(devtools.server.Port()) + devtools.path);
  auto pid = base::ParseInt(base::TrimSpace(ReadFile(pid_file)));
  ASSERT_TRUE(pid);
  // Let go of, not ended: a while later it still runs. Ended here
  // (winproc reaps it).
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(*pid), 0));
  ASSERT_GE(fd, 0);
  // A pidfd becomes readable when its process ends, so a poll that returns 0 after 300 ms means
  // the browser is still running. The descriptor also stays bound to this one process, so the kill
  // below cannot hit another that was given the same number.
  pollfd ended{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&ended, 1, 300), 0);
  ::syscall(SYS_pidfd_send_signal, fd, SIGKILL, nullptr, 0);
  ::close(fd);
}

TEST_F(FakeBrowserTest, NoBrowserAnywhere) {
  // The darwin candidates are fixed application paths, so the search fails here without any
  // script, and the report lists all ten paths that were tried.
  auto r = StartAgentChrome(dir.path, "darwin", home.path, PortLive);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), errAgentBrowser));
  auto rep = ReadStartReport(dir.path);
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->Phase, "find");
  EXPECT_EQ(rep->Tried, ChromeCandidates("darwin", home.path));
  EXPECT_EQ(rep->Tried.size(), 10u);
  EXPECT_EQ(rep->Error, errAgentBrowser.name);
}

TEST_F(FakeBrowserTest, ALiveEndpointIsReusedWithoutAStart) {
  // Would exit with 21 and leave an args file if it were started; the missing file below proves
  // that it was not.
  Browser(21);
  FakeDevTools devtools;
  const std::string profile = AgentProfileDirFor(dir.path, 3);
  WriteFile(profile + "/DevToolsActivePort", devtools.PortFile(devtools.path));
  WriteStartReport(dir.path, StartReport{.Phase = "wait", .Error = "old"});
  // The live endpoint belongs to the profile of task 3, handed over as a further profile, while
  // the data directory's own profile has no port file. Success also removes the old report written
  // above.
  auto r = StartAgentChrome(dir.path, "linux", home.path, PortLive, {profile});
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(r->WS, "ws://127.0.0.1:" + std::to_string(devtools.server.Port()) + devtools.path);
  EXPECT_FALSE(std::filesystem::exists(bin / "args"));
  EXPECT_FALSE(ReadStartReport(dir.path));
  EXPECT_EQ(LiveEndpoint(profile), "http://127.0.0.1:" + std::to_string(devtools.server.Port()));
}

TEST_F(FakeBrowserTest, APortTakenByAnotherProgramIsNotTheBrowser) {
  Browser(21);
  FakeDevTools other;  // answers for another browser path
  const std::string profile = AgentProfileDir(dir.path);
  // The port is live, but the server names /devtools/browser/fake-1 while the file names
  // crashed-one. An answer alone is therefore not enough; the browser path has to match too.
  WriteFile(profile + "/DevToolsActivePort", other.PortFile("/devtools/browser/crashed-one"));
  EXPECT_EQ(LiveEndpoint(profile), "");
  auto r = StartAgentChrome(dir.path, "linux", home.path, PortLive);
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::filesystem::exists(bin / "args"));  // started anew

  fakes::DeadPort dead;
  WriteFile(profile + "/DevToolsActivePort", std::to_string(dead.Port()) + "\n/devtools/browser/x\n");
  EXPECT_EQ(LiveEndpoint(profile), "");
  EXPECT_EQ(LiveEndpoint(dir / "no-profile"), "");
}

TEST_F(FakeBrowserTest, ABrowserHoldingTheProfileWithoutAnEndpointIsEnded) {
  Browser(21);
  sleeper_ = ::fork();
  // In the child, execl returns only on failure, and _exit then leaves without running the test
  // program's exit handlers a second time.
  if (sleeper_ == 0) {
    ::execl("/bin/sleep", "sleep", "60", nullptr);
    ::_exit(127);
  }
  // One byte is held back because gethostname need not terminate a name it had to cut.
  char host[256] = {0};
  ::gethostname(host, sizeof host - 1);
  const std::string profile = AgentProfileDir(dir.path);
  std::filesystem::create_directories(profile);
  // The lock is a symlink whose target is text of the form host-pid, not a file. It is left
  // dangling on purpose, so it has to be read as a link and not followed.
  ASSERT_EQ(::symlink((std::string(host) + "-" + std::to_string(sleeper_)).c_str(), (profile + "/SingletonLock").c_str()), 0);
  EXPECT_EQ(chromePIDOf(profile), sleeper_);
  auto r = StartAgentChrome(dir.path, "linux", home.path, PortLive);
  ASSERT_FALSE(r);
  int status = 0;
  // The sleeper is this process's child, so its status is collected here. A sleep that ran its
  // full 60 seconds would exit normally and fail the signal check.
  ASSERT_EQ(::waitpid(sleeper_, &status, 0), sleeper_);
  EXPECT_TRUE(WIFSIGNALED(status));
  // Once reaped, the number may be given to another process, so TearDown must not signal it.
  sleeper_ = -1;
  EXPECT_TRUE(std::filesystem::exists(bin / "args"));

  std::filesystem::remove(profile + "/SingletonLock");
  // A lock from another host gives 0, since its pid means nothing on this machine.
  ASSERT_EQ(::symlink("otherhost-1234", (profile + "/SingletonLock").c_str()), 0);
  EXPECT_EQ(chromePIDOf(profile), 0);
  EXPECT_EQ(chromePIDOf(dir / "nothing"), 0);
}

// ---- the real browser ------------------------------------------------------------

// Puts the google-chrome wrapper (headless Debian chromium) first on PATH.
struct RealChrome : testing::FakeHarnessPath {
  // Static, so a test can ask before it builds an instance and changes PATH.
  static bool Available() { return std::filesystem::exists("/usr/bin/chromium"); }
};

TEST(RealChrome, StartsAndIsReused) {
  if (!RealChrome::Available()) return testing::SkipOrFail("Debian's chromium is not installed (scripts/setup installs it)");
  testing::RunAsTestUser([] {
    RealChrome chrome;
    TempDir dir, home;
    const std::string profile = AgentProfileDir(dir.path);
    auto ep = StartAgentChrome(dir.path, "linux", home.path, PortLive);
    ASSERT_TRUE(ep) << ep.error().What();
    EXPECT_TRUE(base::HasPrefix(ep->WS, "ws://127.0.0.1:")) << ep->WS;
    EXPECT_NE(ep->WS.find("/devtools/browser/"), std::string::npos);
    EXPECT_EQ(testing::ModeOf(profile), 0700u);
    const int pid = chromePIDOf(profile);
    EXPECT_GT(pid, 1);
    EXPECT_FALSE(LiveEndpoint(profile).empty());
    EXPECT_FALSE(ReadStartReport(dir.path));
    auto again = StartAgentChrome(dir.path, "linux", home.path, PortLive);
    ASSERT_TRUE(again);
    // The same endpoint and, below, the same pid show that the second call found the running
    // browser and did not start another.
    EXPECT_EQ(*again, *ep);
    EXPECT_EQ(chromePIDOf(profile), pid);
    stopChrome(pid);
    // Checked without a wait, so stopChrome has to return only after the endpoint is gone.
    EXPECT_EQ(LiveEndpoint(profile), "");
  });
}

TEST(RealChrome, PreludesAgainstAPage) {
  if (!RealChrome::Available()) return testing::SkipOrFail("Debian's chromium is not installed (scripts/setup installs it)");
  testing::RunAsTestUser([] {
    RealChrome chrome;
    TempDir dir, home;
    testing::InstallFake(dir.path);
    const std::string page = "file://" + testing::kTestData + "/form.html";
    // The page address is put in front of the raw literal, which cannot hold a variable. Each step
    // prints a line with its own tag, such as SNAP or OUT, and the checks below look for these.
    // Refs come from one snapshot taken at the start; Gone is removed from the page afterwards, so
    // its ref has to be refused as stale.
    const std::string script = "import json\ngoto(\"" + page + "\")\n" + R"PY(
s = dom_snapshot()
print("SNAP " + json.dumps(s))
refs = {n["name"]: n["ref"] for n in s["nodes"]}
dom_click(refs["Go"])
print("OUT " + js("document.getElementById('out').textContent"))
js("document.getElementById('gone').remove()")
for label in ("Gone", "Covered"):
    try:
        dom_click(refs[label])
        print("CLICKED " + label)
    except RuntimeError as e:
        print("REFUSED %s: %s" % (label, e))
dom_fill(refs["Query"], " more")
print("FILLED " + str(js("document.querySelector('[name=q]').value.endsWith(' more')")))
for v in ("b", "a"):
    try:
        print("SELECT %s %s" % (v, dom_select(refs["Pick"], v)))
    except RuntimeError as e:
        print("SELECT %s %s" % (v, e))
try:
    dom_snapshot("#none")
except RuntimeError as e:
    print("SCOPE " + str(e))
print("WAIT " + str(dom_wait("#out", "clicked", 1)) + " " + str(dom_wait("#out", "never", 0.2)))
for kw in ({}, {"purpose": "visual_check", "reason": "too short"}):
    try:
        capture_screenshot(**kw)
    except RuntimeError as e:
        print("SHOT refused " + str(e)[:18])
print("SHOT " + capture_screenshot(purpose="visual_check", reason="does the form render its labels"))
try:
    capture_screenshot(purpose="dom_fallback", reason="a second capture in the same script")
except RuntimeError as e:
    print("SHOT " + str(e))
try:
    cdp("Page.captureScreenshot")
except RuntimeError as e:
    print("CDP " + str(e)[:18])
)PY";
    std::map<std::string, std::string> vars = {{"HOME", home.path}, {"BU_NAME", "task-21"}};
    std::istringstream in(script);
    std::ostringstream out, err;
    const int code = Main(base::Context(), {"--dir", dir.path, "--"}, base::MapEnv(vars),
                          {"BU_NAME=task-21", "HOME=" + home.path}, in, out, err);
    const std::string o = out.str();
    EXPECT_EQ(code, 0) << o << err.str();
    // No password, hidden, file or token-like control, and no input value.
    std::string snap;
    for (const auto& line : base::Split(o, "\n")) {
      // Keeps what follows the five characters of the tag, which is the snapshot as JSON.
      if (base::HasPrefix(line, "SNAP ")) snap = line.substr(5);
    }
    // Without this check an empty snapshot would pass the search for secrets below.
    ASSERT_FALSE(snap.empty()) << o << err.str();
    for (const char* secret : {"VALUE_SECRET_123", "PW_SECRET", "HIDDEN_SECRET", "TOKEN_SECRET", "4111", "TEXTAREA_SECRET",
                               "Token field", "Card number", "upload", "password"}) {
      // The search runs over the raw text, so a leak in any field of the snapshot is found, not
      // only one in a name.
      EXPECT_EQ(snap.find(secret), std::string::npos) << secret << " in " << snap;
    }
    auto v = json::ParseJSON(snap);
    ASSERT_TRUE(v);
    std::vector<std::string> names;
    for (const auto& n : *v->IfObj()->Get("nodes")->IfList()) names.push_back(*n.IfObj()->Get("name")->IfString());
    EXPECT_EQ(names, (std::vector<std::string>{"Covered", "Query", "Notes", "Go", "Gone", "Pick", "Link"}));
    EXPECT_EQ(*v->IfObj()->Get("title")->IfString(), "Form page");
    EXPECT_NE(v->IfObj()->Get("text")->IfString()->find("Some visible text with blanks."), std::string::npos);
    EXPECT_NE(snap.find("\"href\": \"file:///somewhere\""), std::string::npos) << snap;
    // The script cuts some errors to 18 characters, the length of "Routine screenshot". A dom_wait
    // that runs out of time gives False and raises nothing.
    for (const char* want : {"OUT clicked", "REFUSED Gone: Stale DOM ref: take a new scoped snapshot",
                             "REFUSED Covered: DOM target is covered: inspect the dialog or overlay", "FILLED True",
                             "SELECT b Option unavailable", "SELECT a True", "SCOPE DOM scope not found",
                             "WAIT True False", "SHOT refused Routine screenshot",
                             "SHOT One visual capture per script. Verify subsequent actions with targeted DOM/AX state.",
                             "CDP Routine screenshot"}) {
      EXPECT_NE(o.find(want), std::string::npos) << want << "\n" << o;
    }
    // The one capture that is allowed prints an absolute path, which tells it from the refusals.
    EXPECT_NE(o.find("SHOT /"), std::string::npos) << o;
    // The daemon's tab belongs to task 21.
    auto owners = TabOwners(dir.path);
    ASSERT_EQ(owners->size(), 1u);
    EXPECT_EQ(owners->begin()->second, 21);
    // The daemon and the browser both outlive Main, so each is ended here.
    EXPECT_TRUE(StopName(base::Context(), dir.path, "task-21"));
    stopChrome(chromePIDOf(AgentProfileDir(dir.path)));
  });
}

}  // namespace
}  // namespace orim::browserharness
