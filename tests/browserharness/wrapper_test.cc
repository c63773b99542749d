/*
 * Tests the wrapper around a fake install in two ways. Prep stops at Prepare and lets a test look
 * at the resulting Call, while Run goes through Main with string streams and yields the exit code,
 * output and error text. Both pass on vars as the environment, so a test fills it before the call.
 * Consent, mode files, use marks and the audit log live under the data directory and carry over
 * from one call to the next within a test. The Audit tests at the end write to the log directly.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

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

// A DevTools endpoint stand-in: /json/version names one browser path.
struct FakeDevTools {
  // Two instances share this path, so it is the port that tells their addresses apart. It is
  // declared before the server so that it exists when the first request comes in.
  std::string path = "/devtools/browser/fake-1234";
  // The handler asks for the port while answering, not while the member is being built, because
  // the port belongs to the very server that is under construction here.
  fakes::HttpServer server{[this](const fakes::HttpRequest& r) {
    fakes::HttpReply rep;
    if (r.target != "/json/version") {
      rep.status = 404;
      return rep;
    }
    rep.body = "{\"Browser\":\"Fake\",\"webSocketDebuggerUrl\":\"ws://127.0.0.1:" + std::to_string(server.Port()) + path +
               "\"}";
    return rep;
  }};
  // Has the form of Chrome's DevToolsActivePort file: the port on the first line, the browser's
  // path on the second.
  std::string PortFile() const { return std::to_string(server.Port()) + "\n" + path + "\n"; }
  std::string WS() const { return "ws://127.0.0.1:" + std::to_string(server.Port()) + path; }
};

// Gives each test its own install, home and search path. PATH is changed in the process itself,
// since it is not taken from vars, and has to be put back afterwards.
class WrapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The install runs while PATH is still the real one; it is narrowed only after that.
    testing::InstallFake(dir.path);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    // No browser on the search path: nothing here starts a real one.
    ::setenv("PATH", (bin / "none").c_str(), 1);
    // The owner's Chrome is looked for below HOME, so with this empty folder there is none until a
    // test writes a port file into it.
    vars["HOME"] = home.path;
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    // Daemons started by a test are stopped here, while the data directory still exists: the
    // TempDir members are destroyed after TearDown. A failed stop does not fail the test.
    for (const auto& name : Daemons(dir.path)) (void)StopName(base::Context(), dir.path, name);
  }
  // Words before "--" are for the wrapper, and those after it go to the harness.
  std::vector<std::string> Args(std::vector<std::string> harness) {
    std::vector<std::string> a = {"--dir", dir.path, "--"};
    a.insert(a.end(), harness.begin(), harness.end());
    return a;
  }
  // Built from the same map as the MapEnv lookup, so the list and the lookup cannot disagree.
  std::vector<std::string> Environ() const {
    std::vector<std::string> out;
    for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
    return out;
  }
  int Run(std::vector<std::string> args, const std::string& input = "") {
    std::istringstream in(input);
    // The streams are emptied first, so out and err hold the text of the latest run alone.
    out.str("");
    err.str("");
    return Main(base::Context(), args, base::MapEnv(vars), Environ(), in, out, err);
  }
  std::map<std::string, std::string> HarnessEnv(const Call& c) {
    std::map<std::string, std::string> m;
    // Splits at the first "=", so a value may contain more of them.
    for (const auto& e : c.Env) m[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    return m;
  }
  // The default check calls any port live without connecting. Tests with a FakeDevTools pass
  // PortLive instead, to have the real endpoint asked.
  Result<Call> Prep(std::vector<std::string> harness, PortCheck check = [](int) { return true; }) {
    return Prepare(Args(std::move(harness)), base::MapEnv(vars), Environ(), check);
  }

  TempDir dir, home, bin;
  std::map<std::string, std::string> vars;
  std::ostringstream out, err;
  std::string old_path_;
};

TEST_F(WrapperTest, UsageIsExitTwo) {
  const std::string usage = "browser-harness: " + std::string(kUsage) + "\n";
  // In order: nothing at all, no "--", a relative directory, a word where "--" belongs, and an
  // option with a single dash.
  for (const auto& args : std::vector<std::vector<std::string>>{
           {}, {"--dir", dir.path}, {"--dir", "relative", "--"}, {"--dir", dir.path, "x"}, {"-dir", dir.path, "--"}}) {
    EXPECT_EQ(Run(args), 2);
    EXPECT_EQ(err.str(), usage);
  }
}

// The directory is empty on purpose: if the install were checked first, these words would get the
// "not installed yet" message instead of the refusal.
TEST_F(WrapperTest, RefusedSubcommandsComeBeforeTheInstallCheck) {
  TempDir empty;
  for (const char* sub : {"--update", "update", "auth", "mac-approve", "telemetry", "video"}) {
    std::istringstream in;
    std::ostringstream o, e;
    EXPECT_EQ(Main(base::Context(), {"--dir", empty.path, "--", sub}, base::MapEnv({}), {}, in, o, e), 2);
    EXPECT_EQ(e.str(), fmt::format("browser-harness: `browser-harness {}` is turned off by Orim AI (the install is "
                                   "pinned, Browser Use Cloud is not used, telemetry stays off, and Chrome's Allow "
                                   "prompt is the owner's to click)\n",
                                   sub));
  }
  // "args" is not a refused word, so it gets as far as the install check. The exit code is 2 as
  // well, and only the message tells the two cases apart.
  std::istringstream in;
  std::ostringstream o, e;
  EXPECT_EQ(Main(base::Context(), {"--dir", empty.path, "--", "args"}, base::MapEnv({}), {}, in, o, e), 2);
  EXPECT_EQ(e.str(),
            "browser-harness: browser-harness is not installed yet: Orim AI installs it in the background (Settings "
            "shows its state)\n");
  // A later "update" passes.
  vars["ORIM_AGENT_BROWSER_MODE"] = "cdp_url";
  vars["ORIM_AGENT_BROWSER_CDP_URL"] = "http://127.0.0.1:9";
  // "update" is refused as the first harness word only; as a later argument it reaches the harness
  // unchanged.
  EXPECT_EQ(Run(Args({"args", "update"})), 0) << err.str();
  EXPECT_EQ(out.str(), "[\"args\", \"update\"]\n");
}

TEST_F(WrapperTest, Modes) {
  // Mode names are case-sensitive, and an unknown one is an error and does not fall back to a
  // default.
  vars["ORIM_AGENT_BROWSER_MODE"] = "AGENT_CHROME";
  auto bad = Prep({"env"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "unknown browser mode \"AGENT_CHROME\"");
  // An empty mode and a cdp_url mode with a blank address both end up as agent_chrome, hence the
  // same error for both.
  for (const char* mode : {"", "cdp_url"}) {
    vars["ORIM_AGENT_BROWSER_MODE"] = mode;
    vars["ORIM_AGENT_BROWSER_CDP_URL"] = "  ";
    auto c = Prep({"env"});
    ASSERT_FALSE(c);  // agent_chrome, and no browser anywhere
    EXPECT_TRUE(Is(c.error(), errAgentBrowser)) << c.error().What();
  }
  vars["ORIM_AGENT_BROWSER_MODE"] = "own_chrome";
  auto nc = Prep({"env"});
  ASSERT_FALSE(nc);
  EXPECT_TRUE(Is(nc.error(), errNoConsent));
  EXPECT_EQ(nc.error().What(), "the owner has not allowed the agent to use their own Chrome: they connect it in Orim AI's Settings");
  // With consent given, the same call gets one step further and now fails for want of a running
  // Chrome.
  ASSERT_TRUE(SetConsent(dir.path, true, Clock::now()));
  auto none = Prep({"env"});
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), errNoChrome));
  EXPECT_EQ(none.error().What(),
            "Chrome with remote debugging isn't running: ask the owner to open chrome://inspect/#remote-debugging in "
            "their Chrome and tick \"Allow remote debugging for this browser instance\" (Chrome 144+), then try again");
}

// bu-default.mode records the mode a daemon was started in, and the .sock file beside it marks the
// daemon as running. While both are there, the recorded mode wins over the one asked for.
TEST_F(WrapperTest, StickyModeFollowsARunningDaemon) {
  FakeDevTools owner, agent;
  ASSERT_TRUE(SetConsent(dir.path, true, Clock::now()));
  WriteFile(home / ".config/google-chrome/DevToolsActivePort", owner.PortFile());
  WriteFile(AgentProfileDir(dir.path) + "/DevToolsActivePort", agent.PortFile());
  const std::string run = RuntimeDir(dir.path);
  WriteFile(run + "/bu-default.mode", "own_chrome");
  // An empty plain file is enough to stand for the socket here; nothing has to listen on it.
  WriteFile(run + "/bu-default.sock", "");
  vars["ORIM_AGENT_BROWSER_MODE"] = "agent_chrome";
  auto c = Prep({"env"}, PortLive);
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_EQ(c->Mode, "own_chrome");
  EXPECT_EQ(HarnessEnv(*c)["BU_CDP_WS"], owner.WS());
  // Following a running daemon is not a fallback, even though the mode differs from the one asked
  // for.
  EXPECT_FALSE(c->FellBack);

  // With the daemon's files gone the requested mode applies again, and Prepare records it in a new
  // mode file.
  std::filesystem::remove(run + "/bu-default.sock");
  std::filesystem::remove(run + "/bu-default.mode");
  auto fresh = Prep({"env"}, PortLive);
  ASSERT_TRUE(fresh) << fresh.error().What();
  EXPECT_EQ(fresh->Mode, "agent_chrome");
  EXPECT_EQ(HarnessEnv(*fresh)["BU_CDP_WS"], agent.WS());
  EXPECT_EQ(ReadFile(run + "/bu-default.mode"), "agent_chrome");
  EXPECT_EQ(testing::ModeOf(run + "/bu-default.mode"), 0600u);

  // A sticky file of 33 bytes, or one naming cdp_url, counts as absent.
  WriteFile(run + "/bu-default.sock", "");
  vars["ORIM_AGENT_BROWSER_MODE"] = "own_chrome";
  // The first value is 12 + 21 = 33 bytes long, the second 7. Since own_chrome is requested,
  // following the first would show up as agent_chrome in Mode.
  for (const std::string& sticky : {std::string("agent_chrome") + std::string(21, ' '), std::string("cdp_url")}) {
    ASSERT_EQ(sticky == "cdp_url" ? 7u : 33u, sticky.size());
    WriteFile(run + "/bu-default.mode", sticky);
    auto s = Prep({"env"}, PortLive);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->Mode, "own_chrome") << sticky.size();
  }
  // The sticky file of a running daemon is left as it is.
  EXPECT_EQ(ReadFile(run + "/bu-default.mode"), "cdp_url");
}

TEST_F(WrapperTest, OwnChromeFallsBackToTheAgentsChromeOncePerDaemonStart) {
  // Consent is given and only the agent's Chrome has a port file, so the missing owner's Chrome is
  // the one reason to fall back.
  FakeDevTools agent;
  ASSERT_TRUE(SetConsent(dir.path, true, Clock::now()));
  WriteFile(AgentProfileDir(dir.path) + "/DevToolsActivePort", agent.PortFile());
  vars["ORIM_AGENT_BROWSER_MODE"] = "own_chrome";
  auto c = Prep({"env"}, PortLive);
  ASSERT_TRUE(c) << c.error().What();
  EXPECT_TRUE(c->FellBack);
  EXPECT_EQ(c->Mode, "agent_chrome");
  EXPECT_EQ(HarnessEnv(*c)["BU_CDP_WS"], agent.WS());
  EXPECT_EQ(ReadFile(RuntimeDir(dir.path) + "/bu-default.mode"), "agent_chrome");

  const std::string line =
      "browser-harness: the owner's Chrome is not open with remote debugging, so this run uses the agent's own "
      "separate browser window (the owner's logged-in sessions are not in it).\n";
  // Prep above wrote the mode file but started no daemon, so this run still counts as a fresh
  // start and prints the line.
  ASSERT_EQ(Run(Args({"-c", "print('hi')"})), 0) << err.str();
  EXPECT_EQ(out.str(), "hi\n");
  EXPECT_EQ(err.str(), line);
  // The daemon now runs: no second line.
  ASSERT_EQ(Run(Args({"-c", "print('again')"})), 0) << err.str();
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(out.str(), "again\n");
}

TEST_F(WrapperTest, Environment) {
  vars["ORIM_AGENT_BROWSER_MODE"] = "cdp_url";
  vars["ORIM_AGENT_BROWSER_CDP_URL"] = "http://127.0.0.1:9222";
  // Two spellings of one name: both must give way to a single utf-8 entry, so names are matched
  // without regard to case.
  vars["PYTHONIOENCODING"] = "latin-1";
  vars["PythonIOEncoding"] = "ascii";
  // An inherited address must not survive, or it would compete with the BU_CDP_URL that this mode
  // sets.
  vars["BU_CDP_WS"] = "ws://elsewhere";
  vars["BH_TELEMETRY"] = "1";
  vars["BROWSER_USE_API_KEY"] = "k";
  auto c = Prep({"env"});
  ASSERT_TRUE(c) << c.error().What();
  auto env = HarnessEnv(*c);
  int encodings = 0;
  for (const auto& [k, v] : env) encodings += base::EqualFold(k, "PYTHONIOENCODING") ? 1 : 0;
  EXPECT_EQ(encodings, 1);
  EXPECT_EQ(env["PYTHONIOENCODING"], "utf-8");
  EXPECT_EQ(env.count("BU_CDP_WS"), 0u);
  EXPECT_EQ(env["BU_CDP_URL"], "http://127.0.0.1:9222");
  EXPECT_EQ(env["BH_TELEMETRY"], "0");
  EXPECT_EQ(env["BROWSER_USE_API_KEY"], "");
  EXPECT_EQ(env.count("NO_PROXY"), 0u);  // no proxy variable: untouched
  EXPECT_TRUE(std::is_sorted(c->Env.begin(), c->Env.end()));
  EXPECT_EQ(c->Program, Exe(dir.path));

  vars["HTTP_PROXY"] = "http://127.0.0.1:3128";
  vars["NO_PROXY"] = "localhost";
  auto p = Prep({"env"});
  ASSERT_TRUE(p);
  EXPECT_EQ(HarnessEnv(*p)["NO_PROXY"], "localhost,127.0.0.1");
  EXPECT_EQ(HarnessEnv(*p)["no_proxy"], "127.0.0.1,localhost");

  std::map<std::string, std::string> v6 = {{"https_proxy", "http://p"}};
  // The brackets and the port are dropped from an IPv6 address, so ::1 is listed beside the two
  // usual loopback names. A proxy variable in lower case is enough to trigger this.
  addNoProxy(v6, Endpoint{"http://[::1]:9222", ""});
  EXPECT_EQ(v6["NO_PROXY"], "::1,127.0.0.1,localhost");

  // The harness really gets it.
  ASSERT_EQ(Run(Args({"env"})), 0) << err.str();
  auto printed = json::ParseJSON(out.str());
  ASSERT_TRUE(printed) << out.str();
  EXPECT_EQ(*printed->IfObj()->Get("BU_CDP_URL")->IfString(), "http://127.0.0.1:9222");
  EXPECT_EQ(*printed->IfObj()->Get("BH_RUNTIME_DIR")->IfString(), RuntimeDir(dir.path));
}

TEST_F(WrapperTest, PreludesGoInFrontOfScriptsOnStandardInput) {
  vars["ORIM_AGENT_BROWSER_MODE"] = "cdp_url";
  vars["ORIM_AGENT_BROWSER_CDP_URL"] = "http://127.0.0.1:9";
  // A harness that keeps what it reads.
  const std::string keep = home / "stdin.txt";
  // Takes the place of the installed program. It saves its input and exits with 7, so a 7 from Run
  // proves both that it ran and that its exit code is passed on.
  WriteFile(Exe(dir.path), "#!/bin/sh\ncat > '" + keep + "'\nexit 7\n", 0755);
  struct Case {
    std::vector<std::string> args;
    // Preludes are added when the script itself comes on standard input: with no arguments, or
    // with --debug-clicks alone. With -c or a further word the input is passed on byte for byte.
    bool preludes;
  } cases[] = {{{}, true}, {{"--debug-clicks"}, true}, {{"-c", "x"}, false}, {{"--debug-clicks", "y"}, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(Run(Args(c.args), "print(1)\n"), 7) << err.str();
    const std::string want =
        c.preludes ? std::string(domPrelude) + "\n" + std::string(screenshotPrelude) + "\nprint(1)\n" : "print(1)\n";
    EXPECT_EQ(ReadFile(keep), want) << c.args.size();
  }
  // The real stand-in runs both preludes and the script.
  std::filesystem::remove(Exe(dir.path));
  testing::InstallFake(dir.path);
  ASSERT_EQ(Run(Args({}), "print(sorted(k for k in globals() if k.startswith('dom_')))\n"), 0) << err.str();
  EXPECT_EQ(out.str(), "['dom_click', 'dom_fill', 'dom_select', 'dom_snapshot', 'dom_wait']\n");
  // A script given with -c gets no prelude, so the dom_ helpers are not defined in it.
  ASSERT_EQ(Run(Args({"-c", "print('dom_snapshot' in globals())"})), 0);
  EXPECT_EQ(out.str(), "False\n");
  // A routine screenshot is refused before any browser is asked.
  ASSERT_EQ(Run(Args({}), "try:\n    capture_screenshot()\nexcept RuntimeError as e:\n    print(str(e)[:35])\n"), 0)
      << err.str();
  EXPECT_EQ(out.str(), "Routine screenshots are disabled. R\n");
}

TEST_F(WrapperTest, ExitCodesAndStartFailure) {
  vars["ORIM_AGENT_BROWSER_MODE"] = "cdp_url";
  vars["ORIM_AGENT_BROWSER_CDP_URL"] = "http://127.0.0.1:9";
  EXPECT_EQ(Run(Args({"exit", "5"})), 5);
  EXPECT_EQ(Run(Args({"exit", "0"})), 0);
  ::chmod(Exe(dir.path).c_str(), 0644);
  // Without the execute bit the harness cannot start, so the wrapper reports exit code 1 and its
  // own message, although the command asked for 0.
  EXPECT_EQ(Run(Args({"exit", "0"})), 1);
  EXPECT_TRUE(base::HasPrefix(err.str(), "browser-harness: ")) << err.str();
}

// The harness exits without reading its input, and Main has to return even though end of file
// never comes.
TEST_F(WrapperTest, AStandardInputThatNeverEndsIsLetGoOf) {
  vars["ORIM_AGENT_BROWSER_MODE"] = "cdp_url";
  vars["ORIM_AGENT_BROWSER_CDP_URL"] = "http://127.0.0.1:9";
  // Standard input is a pipe whose writer stays open, like a terminal.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  const int saved = ::dup(STDIN_FILENO);
  ASSERT_GE(saved, 0);
  // dup2 clears the close-on-exec flag on descriptor 0, so a child inherits this end as its input.
  // The original pair keeps the flag and is closed on exec.
  ASSERT_EQ(::dup2(p[0], STDIN_FILENO), STDIN_FILENO);
  out.str("");
  err.str("");
  // Main is called directly because Run would hand it a string stream, which ends at once, in
  // place of std::cin.
  const int code = Main(base::Context(), Args({"exit", "0"}), base::MapEnv(vars), Environ(), std::cin, out, err);
  // Nothing reads standard input any more: what is written now stays.
  ASSERT_EQ(::write(p[1], "left", 4), 4);
  ::fcntl(p[0], F_SETFL, O_NONBLOCK);
  char buf[8] = {0};
  // Non-blocking, so the read returns at once. If a leftover reader had taken the four bytes, n
  // would be -1 and the comparison below would see an empty string instead of hanging.
  const ssize_t n = ::read(p[0], buf, sizeof buf);
  ::dup2(saved, STDIN_FILENO);
  ::close(saved);
  ::close(p[0]);
  ::close(p[1]);
  EXPECT_EQ(code, 0) << err.str();
  EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), "left");
}

TEST_F(WrapperTest, AuditAndMarks) {
  vars["ORIM_AGENT_BROWSER_MODE"] = "cdp_url";
  vars["ORIM_AGENT_BROWSER_CDP_URL"] = "http://127.0.0.1:9222";
  vars["BU_NAME"] = "task-4";
  // One second of slack, so that a mark stored with a coarser time than Clock::now() still counts
  // as later.
  const auto before = Clock::now() - std::chrono::seconds(1);
  ASSERT_EQ(Run(Args({"exit", "0"})), 0);
  ASSERT_EQ(Run(Args({"-c", "pass"})), 0);
  ASSERT_EQ(Run(Args({"--debug-clicks"}), "pass\n"), 0);
  ASSERT_EQ(Run(Args({})), 0);
  auto lines = base::Split(base::TrimSpace(ReadFile(AuditPath(dir.path))), "\n");
  // One session_start and four calls make five lines; more are allowed, and the loop below picks
  // out the calls.
  ASSERT_GE(lines.size(), 5u);
  EXPECT_TRUE(base::HasPrefix(lines[0], "{\"at\":\"")) << lines[0];
  EXPECT_NE(lines[0].find("\",\"event\":\"session_start\",\"mode\":\"cdp_url\",\"endpoint\":\"127.0.0.1:9222\"}"),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("\"event\":\"call\",\"mode\":\"cdp_url\",\"endpoint\":\"127.0.0.1:9222\",\"command\":\"exit\"}"),
            std::string::npos);
  std::vector<std::string> commands;
  for (const auto& l : lines) {
    auto v = json::ParseJSON(l);
    ASSERT_TRUE(v);
    if (*v->IfObj()->Get("event")->IfString() == "call") commands.push_back(*v->IfObj()->Get("command")->IfString());
  }
  // A script is logged as "script" whether it came by -c or on standard input, and "exit 5" style
  // arguments are not part of the name.
  EXPECT_EQ(commands, (std::vector<std::string>{"exit", "script", "--debug-clicks", "script"}));
  EXPECT_EQ(testing::ModeOf(AuditPath(dir.path)), 0600u);
  EXPECT_TRUE(InUse(dir.path, Clock::now()));
  // BU_NAME chose the name of this mark, which lies in the "used" folder beside the general one.
  EXPECT_GE(LastUse(dir.path, "task-4"), before);
  EXPECT_EQ(testing::ModeOf(Root(dir.path) + "/used/task-4"), 0600u);

  const auto t = Clock::from_time_t(1700000000);
  // Moves the mark back to a fixed time. The window is 120 seconds and excludes its end: 119
  // seconds later is in use, 120 is not. Had the newer mark of the runs above stayed, it would lie
  // in the future and still count.
  MarkUse(dir.path, t);
  EXPECT_TRUE(InUse(dir.path, t + std::chrono::seconds(119)));
  EXPECT_FALSE(InUse(dir.path, t + std::chrono::seconds(120)));
  EXPECT_TRUE(InUse(dir.path, t - std::chrono::seconds(30)));  // a mark in the future counts
  // Joined to the "used" folder this name would land at x in the root, so the mark must not be
  // written.
  MarkNameUse(dir.path, "../x", t);
  EXPECT_FALSE(std::filesystem::exists(Root(dir.path) + "/x"));
  Audit(dir.path, AuditEvent{.At = "2023-01-01T00:00:00Z", .Event = "connect", .Mode = "own_chrome",
                             .Detail = "a <b> & c"});
  EXPECT_TRUE(base::HasSuffix(ReadFile(AuditPath(dir.path)),
                              "{\"at\":\"2023-01-01T00:00:00Z\",\"event\":\"connect\",\"mode\":\"own_chrome\","
                              "\"detail\":\"a \\u003cb\\u003e \\u0026 c\"}\n"));
}

TEST(Audit, RotatesAboveOneMebibyte) {
  TempDir t;
  ASSERT_TRUE(PrepareHome(t.path));
  const std::string log = AuditPath(t.path);
  // The size before the write decides: a log of exactly kAuditMax is still appended to and grows
  // past the limit, while one byte more moves it to ".1" first.
  for (int64_t size : {kAuditMax, kAuditMax + 1}) {
    std::filesystem::remove(log + ".1");
    // The newline is the last byte, so the file is exactly size bytes long.
    WriteFile(log, std::string(size - 1, 'x') + "\n", 0600);
    Audit(t.path, AuditEvent{.Event = "call"});
    const bool rotated = size > kAuditMax;
    EXPECT_EQ(std::filesystem::exists(log + ".1"), rotated) << size;
    if (rotated) {
      EXPECT_EQ(std::filesystem::file_size(log + ".1"), static_cast<uintmax_t>(size));
      EXPECT_TRUE(base::HasPrefix(ReadFile(log), "{\"at\""));
    } else {
      EXPECT_GT(std::filesystem::file_size(log), static_cast<uintmax_t>(size));
    }
  }
}

TEST(Audit, ConcurrentWritersLoseNoLineAcrossARotation) {
  TempDir t;
  ASSERT_TRUE(PrepareHome(t.path));
  const std::string log = AuditPath(t.path);
  // The filler with its newline is kAuditMax - 99 bytes, so the first few lines cross the limit
  // while all the writers are busy. The 1200 short lines come nowhere near a second mebibyte, so
  // no second rotation can replace the first ".1" file.
  WriteFile(log, std::string(kAuditMax - 100, 'x') + "\n", 0600);
  constexpr int kThreads = 8, kLines = 150;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, i] {
      for (int j = 0; j < kLines; ++j) Audit(t.path, AuditEvent{.Event = "call", .Command = fmt::format("{}-{}", i, j)});
    });
  }
  for (auto& th : threads) th.join();
  int lines = 0;
  // Lines written before the rotation are in ".1" and later ones in the new log, so both are
  // counted. The filler begins with x and is not.
  for (const std::string& f : {log, log + ".1"}) {
    for (const auto& l : base::Split(ReadFile(f), "\n")) lines += base::HasPrefix(l, "{\"at\"") ? 1 : 0;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
}  // namespace orim::browserharness
