// Another agent on this computer: service detection on the fake service
// managers, the instance check, the LaunchAgent takeover and the start
// flow with a scripted window, one case against a real `serve`.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "daemon/instance.h"
#include "desktop/existing.h"
#include "fakes/proc/proc.h"
#include "fakes/svc/svc.h"
#include "fakes/waitfor.h"
#include "store/errors.h"

namespace orim::desktop {
namespace {

namespace fs = std::filesystem;

// Shared by all tests; none of them cancels it.
base::Context ctx;

// mkdtemp writes the final name into its argument, so the template must be a writable array. The
// caller removes the folder.
std::string TempDir() {
  char tmpl[] = "/tmp/existing-XXXXXX";
  return mkdtemp(tmpl);
}

// Goes through the real classification of the store's error, so expected texts can be built from
// its Message() and What() instead of being copied into the tests.
StartError InUse() { return classify(store::ErrInUse()); }

// A window that answers the questions from a script and records the rest.
struct UI {
  // Used up from the front, one answer for each question.
  std::vector<Choice> answers;
  // Grows by one with each question, in step with titles and messages, so offered[1] belongs to
  // titles[1].
  std::vector<std::vector<Choice>> offered;
  std::vector<std::string> titles, messages, errors, opened;
  std::vector<Target> services;

  // The callbacks hold a pointer to this object, so it must stay in place and outlive each Start
  // call that uses them.
  FlowUI Face() {
    FlowUI f;
    f.Ask = [this](const base::Context&, const std::string& title, const std::string& message,
                   const std::vector<Choice>& choices) {
      titles.push_back(title);
      messages.push_back(message);
      offered.push_back(choices);
      // An unexpected extra question is answered with Quit, which ends the flow; the count in
      // offered then gives it away.
      if (answers.empty()) return Choice::kQuit;
      Choice c = answers.front();
      answers.erase(answers.begin());
      return c;
    };
    f.Browser = [this](const std::string& url) { opened.push_back(url); };
    f.Error = [this](const std::string& title, const std::string& message) { errors.push_back(title + "|" + message); };
    f.ServiceFound = [this](const Target& t) { services.push_back(t); };
    return f;
  }
};

// Replaces the file read, the process check and the health request with fixed results, captured by
// value. The default empty health id matches no instance built by Inst with its default id, so it
// suits cases that are settled before the request.
Verifier Scripted(daemon::Instance inst, daemon::Liveness live, std::string health_id = "",
                  std::optional<Error> probe_err = std::nullopt) {
  Verifier v;
  v.Read = [inst](const std::string&, daemon::Instance& out) -> Result<void> {
    out = inst;
    return Ok();
  };
  v.Alive = [live](int64_t) { return live; };
  v.Probe = [health_id, probe_err](const base::Context&, const std::string&, daemon::Probe& out) -> Result<void> {
    if (probe_err) return *probe_err;
    out.OK = true;
    out.Instance = health_id;
    return Ok();
  };
  return v;
}

// Port 0 describes an agent that opens no TCP port. The default id is the one the verified cases
// report back from the health request.
daemon::Instance Inst(int64_t pid, int port, std::string id = "abc", std::string socket = "") {
  daemon::Instance i;
  i.PID = pid;
  i.APIPort = port;
  i.ID = std::move(id);
  i.Socket = std::move(socket);
  return i;
}

TEST(ExistingDetect, SystemdAndLaunchd) {
  fakes::FakeSvc svc;
  const std::string dir = TempDir();
  auto ops = service::NewOps(service::ModeReal, nullptr);
  Probes p;
  p.OS = "linux";
  p.Systemd = service::NewSystemd(ops, dir + "/orim-agent.service");
  p.Port = [] { return std::pair<int, std::optional<Error>>{9001, std::nullopt}; };

  // A scripted reply is the exit status followed by the output; systemctl uses status 3 for an
  // inactive unit.
  svc.Script("systemctl", {"3 inactive"});
  Detection none = Detect(ctx, p);
  EXPECT_FALSE(none.SystemService);
  // The port lookup would return 9001, so 0 shows that nothing is filled in when no service is
  // found.
  EXPECT_EQ(none.Port, 0);

  // The unit file is gone but the unit still runs: found.
  svc.Script("systemctl", {"0 active"});
  Detection active = Detect(ctx, p);
  EXPECT_TRUE(active.SystemService);
  EXPECT_EQ(active.Port, 9001);
  EXPECT_FALSE(active.DataDir.empty());

  // The unit file alone is enough; systemctl is not asked.
  std::ofstream(dir + "/orim-agent.service") << "[Unit]\n";
  // The reply contradicts the unit file on purpose: asking systemctl would point to no service.
  // Clear drops the calls recorded so far, so the empty list below speaks for this Detect alone.
  svc.Script("systemctl", {"3 inactive"});
  svc.Clear();
  EXPECT_TRUE(Detect(ctx, p).SystemService);
  EXPECT_TRUE(svc.Calls().empty());

  Probes mac;
  mac.OS = "darwin";
  mac.Launchd = service::NewLaunchd(ops, dir, 501, dir + "/ai.orim.agent.plist");
  EXPECT_FALSE(Detect(ctx, mac).LaunchAgent);
  std::ofstream(dir + "/ai.orim.agent.plist") << "<plist/>";
  EXPECT_TRUE(Detect(ctx, mac).LaunchAgent);
  // The plist is still there, so the system name alone turns the answer to false.
  mac.OS = "windows";
  EXPECT_FALSE(Detect(ctx, mac).LaunchAgent);
  fs::remove_all(dir);
}

TEST(ExistingDetect, SystemServicePortDefault) {
  // No system configuration on this machine names a port.
  if (fs::exists("/etc/orim-agent")) GTEST_SKIP() << "this machine has a system configuration";
  // Only the fallback port is fixed here; the error may or may not be set.
  auto [port, err] = systemServicePort();
  EXPECT_EQ(port, 8770);
  (void)err;
}

// The cases follow the order of the checks: the process behind the pid, then whether it has a
// port, then the health answer, then the instance id. The first failing check supplies Why. While
// the process is in doubt, the URL uses the fallback port 8790 passed to Verify; the file's port
// 9000 is taken only after the process check has passed.
TEST(ExistingVerify, Cases) {
  const int64_t self = ::getpid();
  // A child that runs as another user.
  pid_t other = ::fork();
  // The group is changed first, because a process that has given up root may no longer change it.
  // _exit keeps the child from running the exit handlers it inherited from the test program.
  if (other == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(1);
    for (;;) ::pause();
  }
  ASSERT_GT(other, 0);
  // The child must be waited for: until then it remains as a zombie and its pid still exists.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  // The child may still be switching users: wait until it has.
  (void)fakes::WaitFor([&] { return !daemon::ProcessAlive(other).SameUser; }, std::chrono::seconds(10),
                       "the child's switch of users");

  struct Case {
    std::string name;
    daemon::Instance inst;
    std::optional<daemon::Liveness> live;  // nullopt: the real check
    std::string health_id;
    std::optional<Error> probe_err;
    Target want;
  } cases[] = {
      {"own pid", Inst(self, 9000), std::nullopt, "abc", std::nullopt,
       {"http://127.0.0.1:8790/", false, false, "its daemon.json names this app"}},
      {"dead pid", Inst(dead, 9000), std::nullopt, "abc", std::nullopt,
       {"http://127.0.0.1:8790/", false, false,
        "the process its daemon.json names (pid " + std::to_string(dead) + ") is not running"}},
      {"another user's pid", Inst(other, 9000), std::nullopt, "abc", std::nullopt,
       {"http://127.0.0.1:8790/", false, false,
        "the process its daemon.json names (pid " + std::to_string(other) + ") belongs to another user"}},
      {"a desktop app", Inst(42, 0, "abc", "/run/agent.sock"), daemon::Liveness{true, true}, "abc", std::nullopt,
       {"", false, true, "it is another Orim AI app, which opens no port"}},
      {"no answer", Inst(42, 9000), daemon::Liveness{true, true}, "", Error("/health: HTTP 502"),
       {"http://127.0.0.1:9000/", false, false, "port 9000 did not answer as Orim AI (/health: HTTP 502)"}},
      {"wrong instance", Inst(42, 9000), daemon::Liveness{true, true}, "xyz", std::nullopt,
       {"http://127.0.0.1:9000/", false, false, "the program on port 9000 is not the agent its daemon.json names"}},
      {"empty instance", Inst(42, 9000), daemon::Liveness{true, true}, "", std::nullopt,
       {"http://127.0.0.1:9000/", false, false, "the program on port 9000 is not the agent its daemon.json names"}},
      {"verified", Inst(42, 9000), daemon::Liveness{true, true}, "abc", std::nullopt,
       {"http://127.0.0.1:9000/", true, false, ""}},
  };
  for (const auto& c : cases) {
    // The empty Liveness only fills the argument when the case wants the real check; the next line
    // clears the callback again.
    Verifier v = Scripted(c.inst, c.live.value_or(daemon::Liveness{}), c.health_id, c.probe_err);
    if (!c.live) v.Alive = nullptr;  // the real process check
    // The folder is never opened, since the scripted Read ignores its path.
    Target t = v.Verify(ctx, "/nowhere", 8790);
    EXPECT_EQ(t.URL, c.want.URL) << c.name;
    EXPECT_EQ(t.Verified, c.want.Verified) << c.name;
    EXPECT_EQ(t.NoTCP, c.want.NoTCP) << c.name;
    EXPECT_EQ(t.Why, c.want.Why) << c.name;
  }
  ::kill(other, SIGKILL);
  ::waitpid(other, nullptr, 0);

  // Unreadable instance file (the real reader).
  Verifier real;
  // The folder is empty, so the read fails for lack of a daemon.json. Only the start of the text
  // is compared, as the rest depends on the reader's error.
  const std::string dir = TempDir();
  Target t = real.Verify(ctx, dir, 8790);
  EXPECT_TRUE(t.Why.starts_with("its daemon.json can't be read (")) << t.Why;
  EXPECT_FALSE(t.Verified);
  fs::remove_all(dir);
}

TEST(ExistingFlow, WindowsInUseFails) {
  UI ui;
  Flow f;
  f.OS = "windows";
  // The pair is the exit code and the start error; no error means that the server ran and ended.
  f.RunServer = [](const base::Context&) { return std::pair<int, std::optional<StartError>>{1, InUse()}; };
  f.UI = ui.Face();
  auto [code, out] = f.Start(ctx);
  EXPECT_EQ(code, 1);
  EXPECT_EQ(Name(out), "failed");
  // On Windows the in-use error goes straight to the error box, without a question.
  EXPECT_TRUE(ui.titles.empty());
  ASSERT_EQ(ui.errors.size(), 1u);
  EXPECT_EQ(ui.errors[0], "Orim AI couldn't start|" + InUse().Message());
}

TEST(ExistingFlow, LinuxInUseOpensTheRunningAgent) {
  // A real second server holds the data folder.
  const std::string dir = TempDir();
  fs::create_directories(dir + "/home");
  // Port 0 lets the system pick free ports, so the test runs beside other agents. The real API
  // port is then read from daemon.json, after the "serving" line has been seen.
  fakes::LineProc serve({std::string(ORIM_BINARY_DIR) + "/cmd/orim-agent/orim-agent", "serve"},
                        {"HOME=" + dir + "/home", "PATH=/usr/bin:/bin", "ORIM_AGENT_DATA_DIR=" + dir + "/data",
                         "ORIM_AGENT_API_PORT=0", "ORIM_AGENT_MCP_PORT=0", "ORIM_AGENT_SKIP_ENGINE=1",
                         "ORIM_AGENT_SKIP_BUNDLE=1"});
  ASSERT_TRUE(serve.WaitFor(" serving ")) << ::testing::PrintToString(serve.Lines());
  daemon::Instance inst;
  ASSERT_TRUE(daemon::ReadInstance(dir + "/data", inst));

  UI ui;
  ui.answers = {Choice::kOpen};
  std::vector<std::string> logs;
  Flow f;
  f.OS = "linux";
  f.DataDir = dir + "/data";
  f.Port = 8790;
  int runs = 0;
  // Only the holder of the folder is a real process. The app's own start is a fixed failure, and
  // the counter shows that it is tried once.
  f.RunServer = [&](const base::Context&) {
    ++runs;
    return std::pair<int, std::optional<StartError>>{1, InUse()};
  };
  f.UI = ui.Face();
  f.Logf = [&](std::string_view l) { logs.emplace_back(l); };
  auto [code, out] = f.Start(ctx);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Name(out), "attached");
  EXPECT_EQ(runs, 1);
  ASSERT_EQ(ui.offered.size(), 1u);
  EXPECT_EQ(ui.offered[0], (std::vector<Choice>{Choice::kOpen, Choice::kQuit}));
  EXPECT_EQ(ui.titles[0], "Orim AI is already running");
  EXPECT_TRUE(ui.messages[0].ends_with("\n\n(" + InUse().What() + ")")) << ui.messages[0];
  // Built from the port in daemon.json, not from the 8790 in f.Port, so a match proves that the
  // verified agent is the one opened.
  const std::string url = "http://127.0.0.1:" + std::to_string(inst.APIPort) + "/";
  EXPECT_EQ(ui.opened, std::vector<std::string>{url});
  EXPECT_NE(std::find(logs.begin(), logs.end(), "desktop: open the running agent " + url + ": verified"), logs.end());
  // The server must be gone before its instance file is written back below; otherwise the pid
  // would still be alive and the agent could be verified.
  serve.Signal(SIGTERM);
  EXPECT_EQ(serve.Wait(), 0);

  // Its daemon.json left behind by a process that is gone: refused.
  ASSERT_TRUE(daemon::WriteInstance(dir + "/data", inst.PID, inst.APIPort, inst.MCPPort, inst.ID, inst.Version,
                                    inst.Started, "", ""));
  UI refused;
  refused.answers = {Choice::kOpen};
  // The flow keeps its folder and server callback; only the window changes, so the second run
  // differs just in what it finds on disk.
  f.UI = refused.Face();
  auto [code2, out2] = f.Start(ctx);
  EXPECT_EQ(code2, 0);
  EXPECT_EQ(Name(out2), "quit");
  EXPECT_TRUE(refused.opened.empty());
  ASSERT_EQ(refused.errors.size(), 1u);
  EXPECT_NE(refused.errors[0].find("(the process its daemon.json names (pid " + std::to_string(inst.PID) +
                                   ") is not running), so it won't open it."),
            std::string::npos)
      << refused.errors[0];
  fs::remove_all(dir);
}

TEST(ExistingFlow, AnotherDesktopAppHoldsTheData) {
  UI ui;
  Flow f;
  f.OS = "darwin";
  f.RunServer = [](const base::Context&) { return std::pair<int, std::optional<StartError>>{1, InUse()}; };
  // Port 0 with a socket marks another desktop app. There is no page to open in a browser, so the
  // flow shows a message and asks nothing.
  f.Verifier = Scripted(Inst(42, 0, "abc", "/x/agent.sock"), daemon::Liveness{true, true});
  f.UI = ui.Face();
  auto [code, out] = f.Start(ctx);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(Name(out), "quit");
  EXPECT_TRUE(ui.titles.empty());
  ASSERT_EQ(ui.errors.size(), 1u);
  EXPECT_EQ(ui.errors[0],
            "Orim AI is already open|Another copy of the Orim AI app is already running with this data. Switch to "
            "it, or quit it and open Orim AI again.");
}

TEST(ExistingFlow, MoveTheLaunchAgentIntoTheApp) {
  fakes::FakeSvc svc;
  const std::string dir = TempDir();
  const std::string plist = dir + "/ai.orim.agent.plist";
  auto launchd = std::shared_ptr<service::Manager>(
      service::NewLaunchd(service::NewOps(service::ModeReal, nullptr), dir, 501, plist));
  {
    // The stop fails: nothing changes and only "Quit" is offered.
    std::ofstream(plist) << "<plist/>";
    // The first reply answers the state query, the second the stop, which fails with status 5.
    svc.Script("launchctl", {"0 state = running", "5 Boot-out failed"});
    UI ui;
    ui.answers = {Choice::kMove, Choice::kQuit};
    Flow f;
    f.OS = "darwin";
    f.Found.LaunchAgent = true;
    f.Takeover.Launchd = launchd;
    int runs = 0;
    f.RunServer = [&](const base::Context&) {
      ++runs;
      return std::pair<int, std::optional<StartError>>{0, std::nullopt};
    };
    f.UI = ui.Face();
    auto [code, out] = f.Start(ctx);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Name(out), "quit");
    // The app's server must not start while the old service still runs. The plist also stays,
    // since it is removed only after a successful stop.
    EXPECT_EQ(runs, 0);
    EXPECT_TRUE(fs::exists(plist));
    ASSERT_EQ(ui.offered.size(), 2u);
    EXPECT_EQ(ui.offered[0], (std::vector<Choice>{Choice::kMove, Choice::kQuit}));
    EXPECT_EQ(ui.offered[1], std::vector<Choice>{Choice::kQuit});
    EXPECT_EQ(ui.titles[0], "Orim AI is already set up on this Mac");
    ASSERT_EQ(ui.errors.size(), 1u);
    EXPECT_TRUE(ui.errors[0].starts_with("Orim AI couldn't move the service|Orim AI couldn't take over the background "
                                         "service, so nothing was changed:\n\nthe background service could not be "
                                         "stopped: "))
        << ui.errors[0];
  }
  {
    // Moved: the old agent still holds the data for a while; the start is
    // retried every 250 ms until it is released.
    std::ofstream(plist) << "<plist/>";
    svc.Script("launchctl", {"0 state = running", "0"});
    svc.Clear();
    UI ui;
    ui.answers = {Choice::kMove};
    Flow f;
    f.OS = "darwin";
    f.Found.LaunchAgent = true;
    f.Takeover.Launchd = launchd;
    int runs = 0;
    f.RunServer = [&](const base::Context&) {
      ++runs;
      // Runs 1 to 3 find the data still held and run 4 succeeds, which makes three waits between
      // them.
      if (runs < 4) return std::pair<int, std::optional<StartError>>{1, InUse()};
      return std::pair<int, std::optional<StartError>>{0, std::nullopt};
    };
    std::vector<std::chrono::nanoseconds> slept;
    // Returns at once, so the 750 ms of waiting cost the test no time.
    f.Sleep = [&](const base::Context&, std::chrono::nanoseconds d) {
      slept.push_back(d);
      return true;
    };
    f.UI = ui.Face();
    auto [code, out] = f.Start(ctx);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(Name(out), "served");
    EXPECT_EQ(runs, 4);
    EXPECT_EQ(slept, std::vector<std::chrono::nanoseconds>(3, std::chrono::milliseconds(250)));
    EXPECT_FALSE(fs::exists(plist));
    const std::string target = "gui/501/ai.orim.agent";
    // The state is queried before the stop, and the list fixes both the order and the number of
    // calls.
    EXPECT_EQ(svc.Calls(), (std::vector<std::string>{"launchctl print " + target, "launchctl bootout " + target,
                                                     "launchctl bootout " + target}));
  }
  {
    // A retry limit that has passed returns the start error: the question
    // comes back with it.
    std::ofstream(plist) << "<plist/>";
    svc.Script("launchctl", {"1", "0"});  // not loaded: no stop
    UI ui;
    ui.answers = {Choice::kMove, Choice::kQuit};
    Flow f;
    f.OS = "darwin";
    f.Found.LaunchAgent = true;
    f.Takeover.Launchd = launchd;
    // One nanosecond has passed by the time the limit is checked, so the lasting in-use error
    // doesn't keep the retry going.
    f.RetryFor = std::chrono::nanoseconds(1);
    f.RunServer = [](const base::Context&) { return std::pair<int, std::optional<StartError>>{1, InUse()}; };
    f.Verifier = Scripted(Inst(42, 9000), daemon::Liveness{true, true}, "abc");
    f.Sleep = [](const base::Context&, std::chrono::nanoseconds) { return true; };
    f.UI = ui.Face();
    auto [code, out] = f.Start(ctx);
    EXPECT_EQ(Name(out), "quit");
    ASSERT_EQ(ui.offered.size(), 2u);
    // The second question is the in-use one: Move is gone, and Open appears for the running agent.
    EXPECT_EQ(ui.offered[1], (std::vector<Choice>{Choice::kOpen, Choice::kQuit}));
    EXPECT_EQ(ui.titles[1], "Orim AI is already running");
  }
  fs::remove_all(dir);
}

TEST(ExistingFlow, AServiceBesideTheApp) {
  UI ui;
  std::vector<std::string> logs;
  Flow f;
  f.OS = "linux";
  f.Found.SystemService = true;
  f.Found.DataDir = "/var/lib/orim-agent";
  f.Found.Port = 8770;
  // Alive but owned by another user, as a system service would be, so it can't be verified.
  f.Verifier = Scripted(Inst(42, 8770), daemon::Liveness{true, false});
  f.RunServer = [](const base::Context&) { return std::pair<int, std::optional<StartError>>{0, std::nullopt}; };
  f.UI = ui.Face();
  f.Logf = [&](std::string_view l) { logs.emplace_back(l); };
  auto [code, out] = f.Start(ctx);
  // A system service doesn't block the app: its own server still runs, the window is told of the
  // service through ServiceFound, and the reason it isn't verified goes to the log.
  EXPECT_EQ(Name(out), "served");
  ASSERT_EQ(ui.services.size(), 1u);
  EXPECT_EQ(ui.services[0].URL, "http://127.0.0.1:8770/");
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0],
            "desktop: an Orim AI system service runs on this computer (http://127.0.0.1:8770/); running a separate "
            "agent (not verified: the process its daemon.json names (pid 42) belongs to another user)");
}

TEST(ExistingNames, LabelsAndOutcomes) {
  EXPECT_EQ(Label(Choice::kQuit), "Quit");
  EXPECT_EQ(Label(Choice::kMove), "Move into the App");
  EXPECT_EQ(Label(Choice::kOpen), "Open in Browser");
  // The other two names, "failed" and "quit", are compared in the flow tests above.
  EXPECT_EQ(Name(Outcome::kServed), "served");
  EXPECT_EQ(Name(Outcome::kAttached), "attached");
}

}  // namespace
}  // namespace orim::desktop
