#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "fakes/svc/svc.h"
#include "service/service.h"

namespace orim::service {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/svctest-XXXXXX";
    path = ::mkdtemp(tmpl);
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
  std::string path;
};

std::string ReadAll(const std::string& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

unsigned ModeOf(const std::string& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST(Display, QuotesOnlyWhatAShellWouldReadOtherwise) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  } cases[] = {
      {{"systemctl", "enable", "orim-agent.service"}, "systemctl enable orim-agent.service"},
      {{"/usr/local/bin/orim-agent"}, "/usr/local/bin/orim-agent"},
      {{"echo", ""}, "echo ''"},
      {{"ls", "/Library/Application Support"}, "ls '/Library/Application Support'"},
      {{"echo", "it's"}, "echo 'it'\"'\"'s'"},
      {{"echo", "$HOME", "a*b", "x;y", "~"}, "echo '$HOME' 'a*b' 'x;y' '~'"},
      {{"launchctl", "bootstrap", "gui/501", "/p"}, "launchctl bootstrap gui/501 /p"},
  };
  for (const auto& c : cases) EXPECT_EQ(Display(c.args), c.want);
}

// Each mode's lines for the four file operations and a command.
TEST(Ops, EachModePrintsItsLinesAndChangesWhatItMay) {
  struct Case {
    Mode mode;
    std::string write, mkdir, rm, rmall, run;
    bool changes;
  } cases[] = {
      {ModeReal, "    + write {d}/f (0644)\n", "    + mkdir {d}/a/b (0700)\n", "    + rm {d}/old\n",
       "    + rm -rf {d}/tree\n", "    + true x\n", true},
      {ModeDryRun, "    would write: {d}/f (0644)\n", "    would create: {d}/a/b/ (0700)\n",
       "    would remove: {d}/old\n", "    would remove: {d}/tree (and everything in it)\n",
       "    would run: true x\n", false},
      {ModeSandbox, "    + write {d}/f (0644)\n", "    + mkdir {d}/a/b (0700)\n", "    + rm {d}/old\n",
       "    + rm -rf {d}/tree\n", "    would run: true x\n", true},
  };
  for (const auto& c : cases) {
    TempDir t;
    auto fill = [&](std::string s) {
      size_t at;
      while ((at = s.find("{d}")) != std::string::npos) s.replace(at, 3, t.path);
      return s;
    };
    std::ofstream(t.path + "/old") << "x";
    fs::create_directories(t.path + "/tree/in");
    std::ostringstream out;
    Ops ops(c.mode, &out);
    EXPECT_EQ(ops.Changes(), c.changes);
    base::Context ctx;
    auto step = [&](auto&& f, const std::string& want) {
      out.str("");
      ASSERT_TRUE(f());
      EXPECT_EQ(out.str(), fill(want)) << c.mode;
    };
    step([&] { return ops.WriteFile(t.path + "/f", "hello", 0644); }, c.write);
    step([&] { return ops.MkdirAll(t.path + "/a/b", 0700); }, c.mkdir);
    step([&] { return ops.Remove(t.path + "/old"); }, c.rm);
    step([&] { return ops.RemoveAll(t.path + "/tree"); }, c.rmall);
    step([&] { return ops.Run(ctx, {"true", "x"}); }, c.run);
    const bool dry = c.mode == ModeDryRun;
    EXPECT_EQ(fs::exists(t.path + "/f"), !dry);
    EXPECT_EQ(fs::is_directory(t.path + "/a/b"), !dry);
    EXPECT_EQ(fs::exists(t.path + "/old"), dry);
    EXPECT_EQ(fs::exists(t.path + "/tree"), dry);
    if (!dry) {
      EXPECT_EQ(ReadAll(t.path + "/f"), "hello");
      EXPECT_EQ(ModeOf(t.path + "/f"), 0644u);
      EXPECT_EQ(ModeOf(t.path + "/a/b"), 0700u);
    }
  }
}

TEST(Ops, SilentWhenThereIsNothingToDo) {
  for (Mode mode : {ModeReal, ModeDryRun, ModeSandbox}) {
    TempDir t;
    const std::string kept = t.path + "/kept";
    fs::create_directory(kept);
    ::chmod(kept.c_str(), 0751);
    std::ostringstream out;
    Ops ops(mode, &out);
    ASSERT_TRUE(ops.Remove(t.path + "/missing"));
    ASSERT_TRUE(ops.RemoveAll(t.path + "/missing"));
    ASSERT_TRUE(ops.MkdirAll(kept, 0700));
    EXPECT_EQ(out.str(), "") << mode;
    EXPECT_EQ(ModeOf(kept), 0751u) << mode;
  }
}

TEST(Ops, RemoveDoesNotFollowAFinalLink) {
  TempDir t;
  std::ofstream(t.path + "/target") << "x";
  fs::create_symlink(t.path + "/target", t.path + "/link");
  fs::create_symlink(t.path + "/gone", t.path + "/dangling");
  Ops ops(ModeReal, nullptr);
  ASSERT_TRUE(ops.Remove(t.path + "/link"));
  ASSERT_TRUE(ops.Remove(t.path + "/dangling"));
  EXPECT_TRUE(fs::exists(t.path + "/target"));
  EXPECT_FALSE(fs::is_symlink(t.path + "/link"));
  EXPECT_FALSE(fs::is_symlink(t.path + "/dangling"));
}

TEST(Ops, RealRunFailureKeepsTheExitStatusAndTheLastThreeLines) {
  fakes::FakeSvc svc;
  svc.Script("systemctl", {"4 one\\ntwo\\nthree\\nfour"});
  std::ostringstream out;
  Ops ops(ModeReal, &out);
  base::Context ctx;
  auto r = ops.Run(ctx, {"systemctl", "restart", "orim-agent.service"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "systemctl: exit status 4: two / three / four");
  EXPECT_EQ(ExitCode(r.error()), 4);
  EXPECT_EQ(out.str(), "    + systemctl restart orim-agent.service\n");
}

TEST(Ops, QueryRunsInADryRunAndNotInASandbox) {
  fakes::FakeSvc svc;
  svc.Script("systemctl", {"3 inactive"});
  base::Context ctx;
  Ops dry(ModeDryRun, nullptr);
  QueryResult q = dry.Query(ctx, {"systemctl", "is-active", "x"});
  EXPECT_FALSE(q.Err);
  EXPECT_EQ(q.Output, "inactive\n");
  Ops sandbox(ModeSandbox, nullptr);
  q = sandbox.Query(ctx, {"systemctl", "is-active", "x"});
  ASSERT_FALSE(q.Err);
  EXPECT_TRUE(Is(q.Err.error(), kErrNotRun));
  EXPECT_EQ(svc.Calls().size(), 1u);
}

TEST(WriteAtomic, ReplacesTheFileAndLeavesNoTemporaryFile) {
  TempDir t;
  const std::string p = t.path + "/unit";
  std::ofstream(p) << "old";
  ASSERT_TRUE(WriteAtomic(p, "new", 0600));
  EXPECT_EQ(ReadAll(p), "new");
  EXPECT_EQ(ModeOf(p), 0600u);
  auto bad = WriteAtomic(t.path + "/no/such/dir/unit", "x", 0644);
  EXPECT_FALSE(bad);
  int entries = 0;
  for (const auto& e : fs::directory_iterator(t.path)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(entries, 1);
}

TEST(Systemd, InstallWritesTheUnitThenReloadsEnablesRestarts) {
  fakes::FakeSvc svc;
  TempDir t;
  const std::string unit = t.path + "/etc/systemd/system/orim-agent.service";
  fs::create_directories(t.path + "/etc/systemd/system");
  std::ofstream(t.path + "/etc/systemd/system/orim-agent-tasks.slice") << "old";
  std::ostringstream out;
  auto s = NewSystemd(NewOps(ModeReal, &out), unit);
  base::Context ctx;
  ASSERT_TRUE(s->Install(ctx, "[Unit]\n"));
  EXPECT_EQ(ReadAll(unit), "[Unit]\n");
  EXPECT_EQ(ModeOf(unit), 0644u);
  EXPECT_FALSE(fs::exists(t.path + "/etc/systemd/system/orim-agent-tasks.slice"));
  EXPECT_EQ(svc.Calls(), (std::vector<std::string>{"systemctl daemon-reload",
                                                   "systemctl enable orim-agent.service",
                                                   "systemctl restart orim-agent.service"}));
  // The first failure stops the sequence.
  svc.Clear();
  svc.Script("systemctl", {"0", "1 Failed to enable unit"});
  auto r = s->Install(ctx, "[Unit]\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "systemctl: exit status 1: Failed to enable unit");
  EXPECT_EQ(svc.Calls().size(), 2u);

  svc.Clear();
  svc.Script("systemctl", {"5 not loaded", "0"});
  ASSERT_TRUE(s->Uninstall(ctx));
  EXPECT_FALSE(fs::exists(unit));
  EXPECT_EQ(svc.Calls(), (std::vector<std::string>{"systemctl disable --now orim-agent.service",
                                                   "systemctl daemon-reload"}));
  EXPECT_EQ(s->StopHint(), "systemctl stop orim-agent.service");
  EXPECT_EQ(NewSystemd(nullptr, "")->UnitPath, "/etc/systemd/system/orim-agent.service");
}

TEST(Systemd, StateReadsIsActive) {
  struct Case {
    std::string script;
    std::string word;
    bool running;
    std::string err;
  } cases[] = {
      {"0 active", "active", true, ""},
      {"3 inactive", "inactive", false, ""},
      {"3 failed\\nmore", "failed", false, ""},
      {"0", "unknown", false, ""},
      {"1", "", false, "systemctl is-active: systemctl: exit status 1"},
  };
  fakes::FakeSvc svc;
  base::Context ctx;
  auto s = NewSystemd(NewOps(ModeReal, nullptr), "/x.service");
  for (const auto& c : cases) {
    svc.Script("systemctl", {c.script});
    auto st = s->State(ctx);
    if (!c.err.empty()) {
      ASSERT_FALSE(st) << c.script;
      EXPECT_EQ(st.error().What(), c.err);
      continue;
    }
    ASSERT_TRUE(st) << c.script << ": " << st.error().What();
    EXPECT_EQ(st->Word, c.word);
    EXPECT_EQ(st->Running, c.running);
  }
  auto sandbox = NewSystemd(NewOps(ModeSandbox, nullptr), "/x.service");
  auto st = sandbox->State(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrNotRun));
}

struct LaunchdRig {
  fakes::FakeSvc svc;
  TempDir t;
  std::vector<std::chrono::nanoseconds> slept;
  std::unique_ptr<Launchd> l;
  explicit LaunchdRig(Mode mode = ModeReal) {
    l = NewLaunchd(NewOps(mode, nullptr), t.path, 501, "");
    l->Sleep = [this](const base::Context&, std::chrono::nanoseconds d) -> Result<void> {
      slept.push_back(d);
      return {};
    };
  }
  int Count(const std::string& prefix) const {
    int n = 0;
    for (const auto& c : svc.Calls()) n += c.starts_with(prefix);
    return n;
  }
};

TEST(Launchd, InstallBootsOutWaitsAndLoadsWithKick) {
  LaunchdRig r;
  // bootout, print (loaded), print (loaded), print (gone), enable, bootstrap, kickstart
  r.svc.Script("launchctl", {"0", "0 state = running", "0 state = running", "113 not found", "0", "0", "0"});
  base::Context ctx;
  ASSERT_TRUE(r.l->Install(ctx, "<plist/>"));
  EXPECT_EQ(r.l->PlistPath, r.t.path + "/Library/LaunchAgents/ai.orim.agent.plist");
  EXPECT_EQ(ReadAll(r.l->PlistPath), "<plist/>");
  EXPECT_EQ(r.svc.Calls(),
            (std::vector<std::string>{
                "launchctl bootout gui/501/ai.orim.agent", "launchctl print gui/501/ai.orim.agent",
                "launchctl print gui/501/ai.orim.agent", "launchctl print gui/501/ai.orim.agent",
                "launchctl enable gui/501/ai.orim.agent",
                "launchctl bootstrap gui/501 " + r.l->PlistPath, "launchctl kickstart -k gui/501/ai.orim.agent"}));
  EXPECT_EQ(r.slept, (std::vector<std::chrono::nanoseconds>(2, std::chrono::milliseconds(250))));
}

TEST(Launchd, UnloadWaitGivesUpAtTheLimit) {
  LaunchdRig r;
  r.l->UnloadWait = std::chrono::seconds(1);
  r.svc.Script("launchctl", {"0", "0 state = running"});
  base::Context ctx;
  auto got = r.l->Install(ctx, "<plist/>");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().What(), "launchctl: gui/501/ai.orim.agent is still loaded 1s after bootout");
  EXPECT_EQ(r.slept.size(), 4u);
  EXPECT_EQ(r.Count("launchctl print"), 5);
  EXPECT_EQ(r.Count("launchctl enable"), 0);
}

TEST(Launchd, NoWaitWhenNothingChangesOrInASandbox) {
  for (Mode mode : {ModeDryRun, ModeSandbox}) {
    LaunchdRig r(mode);
    base::Context ctx;
    ASSERT_TRUE(r.l->Install(ctx, "<plist/>"));
    EXPECT_TRUE(r.svc.Calls().empty()) << mode;
    EXPECT_TRUE(r.slept.empty()) << mode;
  }
}

TEST(Launchd, BootstrapRetriesFiveAnd37Only) {
  struct Case {
    std::vector<std::string> bootstrap;  // the answers from the bootstrap on
    int attempts;
    bool ok;
  } cases[] = {
      {{"37", "37", "0"}, 3, true},
      {{"5", "0"}, 2, true},
      {{"1 Bootstrap failed: 1"}, 1, false},
      {{"37"}, 5, false},
  };
  for (const auto& c : cases) {
    LaunchdRig r;
    std::vector<std::string> script = {"0"};  // enable
    script.insert(script.end(), c.bootstrap.begin(), c.bootstrap.end());
    r.svc.Script("launchctl", script);
    base::Context ctx;
    auto got = r.l->Start(ctx);
    EXPECT_EQ(bool(got), c.ok) << c.bootstrap[0];
    EXPECT_EQ(r.Count("launchctl bootstrap"), c.attempts) << c.bootstrap[0];
    EXPECT_EQ(r.slept, (std::vector<std::chrono::nanoseconds>(c.attempts - 1, std::chrono::seconds(1))));
    EXPECT_EQ(r.Count("launchctl kickstart"), 0);
  }
}

TEST(Launchd, StateOfPrint) {
  struct Case {
    std::string script;
    std::string word;
    bool running;
    std::string err;
  } cases[] = {
      {"0 gui/501/ai.orim.agent = {\\n\\tactive count = 1\\n      state = running\\n}", "running", true, ""},
      {"0 {\\n  state = not running\\n}", "not running", false, ""},
      {"113 Could not find service", "not loaded", false, ""},
      {"0 {\\n  pid = 4\\n}", "", false, "launchctl print: no state line"},
  };
  LaunchdRig r;
  base::Context ctx;
  for (const auto& c : cases) {
    r.svc.Script("launchctl", {c.script});
    auto st = r.l->State(ctx);
    if (!c.err.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().What(), c.err);
      continue;
    }
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_EQ(st->Word, c.word);
    EXPECT_EQ(st->Running, c.running);
  }
  LaunchdRig sandbox(ModeSandbox);
  auto st = sandbox.l->State(ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrNotRun));
}

TEST(ParseLaunchdState, FirstStateLine) {
  EXPECT_EQ(ParseLaunchdState("a\n   state = running  \nstate = waiting\n"), "running");
  EXPECT_EQ(ParseLaunchdState("stated = x\n"), "");
  EXPECT_EQ(ParseLaunchdState(""), "");
}

TEST(Windows, HasNoService) {
  base::Context ctx;
  auto m = For("windows", NewOps(ModeReal, nullptr), "/home/x", 1, "");
  EXPECT_EQ(m->Name(), "orim-agent");
  EXPECT_EQ(m->File(), "");
  EXPECT_FALSE(Installed(*m));
  auto st = m->State(ctx);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->Word, "not installed");
  auto r = m->Install(ctx, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(),
            "Windows has no Orim AI service: the desktop app runs the agent in-process and starts at login by "
            "itself; quit it from the tray icon instead");
  EXPECT_EQ(m->StopHint(), "quit Orim AI from its tray icon");
}

TEST(Installed, ADanglingLinkCounts) {
  TempDir t;
  fs::create_symlink(t.path + "/gone", t.path + "/unit");
  EXPECT_TRUE(Installed(*NewSystemd(nullptr, t.path + "/unit")));
  EXPECT_FALSE(Installed(*NewSystemd(nullptr, t.path + "/none")));
  EXPECT_EQ(For("darwin", nullptr, "/Users/a", 501, "")->Name(), "ai.orim.agent");
  EXPECT_EQ(For("linux", nullptr, "/root", 0, "")->Name(), "orim-agent.service");
}

const char* kGoldenUnit = R"(# The Orim AI daemon unit, written by `orim-agent install`.
#
# The service runs as root with no systemd confinement (no ProtectSystem,
# PrivateTmp or NoNewPrivileges): the agent administers this machine. See
# the security model in the README before exposing it.
#
# The database is SQLite inside the data folder, so no database service is
# waited for.

[Unit]
Description=Orim AI: task queue and runner for your AI agent
After=network-online.target
Wants=network-online.target
StartLimitIntervalSec=60
StartLimitBurst=5

[Service]
Type=simple
User=root
ExecStart="/opt/$$x/orim-agent" serve
Restart=always
RestartSec=5
KillMode=mixed
TimeoutStopSec=30
# Under memory pressure the kernel kills runs (their score is +500) long
# before the daemon, and only that process goes; systemd's default
# OOMPolicy=stop would stop the whole unit and every other run with it.
OOMScoreAdjust=-500
OOMPolicy=continue
UMask=0077
Environment="PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
Environment="A=\"q\" \\ 50%%"
Environment="ORIM_AGENT_CONFIG=/s/etc/orim-agent/orim-agent.toml"

[Install]
WantedBy=multi-user.target
)";

TEST(Render, SystemdUnitGolden) {
  Params p;
  p.OS = "linux";
  p.Exec = "/opt/$x/orim-agent";
  p.Env = {{"ORIM_AGENT_CONFIG", "/s/etc/orim-agent/orim-agent.toml"}, {"A", "\"q\" \\ 50%"}};
  auto got = Render(p);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(*got, kGoldenUnit);
}

const char* kGoldenPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<!--
  The Orim AI daemon LaunchAgent, written by `orim-agent install`.
  It runs as you, not as root; launchd restarts it whenever it exits.
  PATH is spelled out because launchd's default lacks /opt/homebrew/bin and
  /usr/local/bin, where git and other tools live.
-->
<plist version="1.0">
<dict>
  <key>Label</key>
  <string>ai.orim.agent</string>
  <key>ProgramArguments</key>
  <array>
    <string>/Users/a&amp;b/bin/orim-agent</string>
    <string>serve</string>
  </array>
  <key>RunAtLoad</key>
  <true/>
  <key>KeepAlive</key>
  <true/>
  <key>ThrottleInterval</key>
  <integer>5</integer>
  <key>Umask</key>
  <integer>63</integer>
  <key>WorkingDirectory</key>
  <string>/Users/a/Library/Application Support/Orim Agent</string>
  <key>EnvironmentVariables</key>
  <dict>
    <key>PATH</key>
    <string>/opt/homebrew/bin:/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin</string>
    <key>HOME</key>
    <string>/Users/a</string>
    <key>B</key>
    <string>&lt;x&gt; &#34;y&#34; &#39;z&#39;&#x9;</string>
    <key>C</key>
    <string>1</string>
  </dict>
  <key>StandardOutPath</key>
  <string>/Users/a/Library/Logs/Orim Agent/orim-agent.log</string>
  <key>StandardErrorPath</key>
  <string>/Users/a/Library/Logs/Orim Agent/orim-agent.log</string>
</dict>
</plist>
)";

TEST(Render, LaunchAgentGolden) {
  Params p;
  p.OS = "darwin";
  p.Exec = "/Users/a&b/bin/orim-agent";
  p.Home = "/Users/a";
  p.DataDir = "/Users/a/Library/Application Support/Orim Agent";
  p.LogFile = "/Users/a/Library/Logs/Orim Agent/orim-agent.log";
  p.Env = {{"C", "1"}, {"B", "<x> \"y\" 'z'\t"}};
  auto got = Render(p);
  ASSERT_TRUE(got) << got.error().What();
  EXPECT_EQ(*got, kGoldenPlist);
}

Params P(std::string os, std::string exec, std::string path = "", std::vector<EnvVar> env = {},
         std::string home = "") {
  Params p;
  p.OS = std::move(os);
  p.Exec = std::move(exec);
  p.Path = std::move(path);
  p.Env = std::move(env);
  p.Home = std::move(home);
  return p;
}

TEST(Render, Refusals) {
  struct Case {
    Params p;
    std::string err;
  } cases[] = {
      {P("linux", "orim-agent"), "service: the binary path must be absolute, got \"orim-agent\""},
      {P("darwin", "/b/orim-agent", "", {}, "/h"), "service: darwin needs Home, DataDir and LogFile"},
      {P("linux", "/b/orim-agent", "", {{"K", "a\nb"}}), "service: value \"a\\nb\" holds a control character"},
      {P("linux", "/b/orim\r-agent"), "service: value \"/b/orim\\r-agent\" holds a control character"},
      {P("linux", "/b/x", std::string("/bin\0x", 6)), "service: value \"/bin\\x00x\" holds a control character"},
  };
  for (const auto& c : cases) {
    auto got = Render(c.p);
    ASSERT_FALSE(got) << c.err;
    EXPECT_EQ(got.error().What(), c.err);
  }
  // The label and OS are not checked.
  Params ok = P("linux", "/b/x");
  ok.Label = "a\nb";
  EXPECT_TRUE(Render(ok));
}

}  // namespace
}  // namespace orim::service
