// Process groups and helper commands: stop requests reach the right
// processes, RunCmd's time limit, cancellation, output and errors, the
// default search path, and the clean-up of groups a crashed server left.
#include "winproc/groups.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "fakes/flood/flood.h"
#include "fakes/waitfor.h"
#include "winproc/pidfd.h"

#include "winproc/proc_fixture.h"

namespace orim::winproc {
namespace {

using testing::StartSelf;
using testing::WaitGone;
using TempDir = testing::Folder;

config::Config Cfg(const std::string& home = "/tmp") {
  config::Config c;
  c.HomeDir = home;
  return c;
}

// Starts `sh -c script` in a group of its own; the script prints the ids
// it wants the test to see on its standard output.
struct Tree {
  std::shared_ptr<Job> job;
  std::vector<int> ids;
};

Tree StartTree(const std::string& script, int want_ids) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Cmd cmd;
  cmd.Path = "/bin/sh";
  cmd.Args = {"-c", script};
  cmd.Stdout = p[1];
  Prepare(cmd);
  auto job = startGroup(cmd);
  ::close(p[1]);
  EXPECT_TRUE(job) << job.error().What();
  Tree t;
  if (job) t.job = *job;
  FILE* f = ::fdopen(p[0], "r");
  for (int i = 0; i < want_ids; ++i) {
    int id = 0;
    if (std::fscanf(f, "%d", &id) == 1) t.ids.push_back(id);
  }
  std::fclose(f);
  return t;
}

TEST(Groups, StopRequestsReachTheGroupOrTheLeader) {
  EXPECT_EQ(kInterrupt.String(), "interrupt");
  EXPECT_EQ(kTerminate.String(), "terminate");
  EXPECT_EQ(kKill.String(), "killed");
  EXPECT_EQ(winSignal{7}.String(), "killed");

  struct Case {
    const char* name;
    bool group;
    winSignal sig;
    bool child_ends;
  } cases[] = {
      {"interrupt to the group", true, kInterrupt, true},
      {"terminate to the group", true, kTerminate, true},
      {"kill to the group", true, kKill, true},
      {"interrupt through signalPid", false, kInterrupt, true},
      {"terminate through signalPid", false, kTerminate, true},
      {"kill through signalPid: leader only", false, kKill, false},
  };
  for (const auto& c : cases) {
    // The leader waits on its child. The child is python with SIGINT at its
    // default (a shell's background job would ignore it); it prints its id
    // once that is so.
    Tree t = StartTree("python3 -c 'import os,signal,time; signal.signal(signal.SIGINT, signal.SIG_DFL); "
                           "print(os.getpid(), flush=True); time.sleep(60)' & wait",
                       1);
    ASSERT_EQ(t.ids.size(), 1u) << c.name;
    t.ids.insert(t.ids.begin(), t.job->Pid());
    const int pid = t.job->Pid();
    EXPECT_EQ(t.ids[0], pid);
    EXPECT_TRUE(groupLive(pid));
    (c.group ? signalGroup : signalPid)(pid, c.sig);
    auto st = t.job->Wait(base::Context());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->signal, PosixSignal(c.sig)) << c.name;
    EXPECT_EQ(exitCode(st), -1) << c.name;
    EXPECT_EQ(WaitGone(t.ids[1], c.child_ends ? std::chrono::milliseconds(5000) : std::chrono::milliseconds(300)),
              c.child_ends)
        << c.name;
    signalGroup(pid, kKill);
    EXPECT_TRUE(WaitGone(t.ids[1], std::chrono::seconds(5))) << c.name;
    endGroup(pid);
    EXPECT_FALSE(groupLive(pid));
    endGroup(pid);  // twice: harmless
  }
  // Ids without an entry: nothing happens.
  signalPid(999999, kKill);
  signalGroup(999999, kKill);
}

TEST(Groups, StartNeedsAPreparedCommand) {
  Cmd cmd;
  cmd.Path = "/bin/true";
  auto job = startGroup(cmd);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().What(), "winproc.Start: cmd was not prepared (winproc.Prepare)");
}

TEST(Groups, ExecFailureIsReported) {
  TempDir dir;
  const std::string script = dir.File("bad.sh");
  {
    std::ofstream f(script);
    f << "#!/no/such/interpreter\n";
  }
  ::chmod(script.c_str(), 0755);
  Cmd cmd;
  cmd.Path = script;
  Prepare(cmd);
  auto job = startGroup(cmd);
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().What(), "fork/exec " + script + ": No such file or directory");
}

TEST(Groups, ChildrenGetTheDefaultSignalDispositions) {
  IgnoreSIGPIPE();
  // A child whose standard output is a closed pipe dies of SIGPIPE.
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  ::close(p[0]);
  Cmd cmd;
  cmd.Path = "/bin/sh";
  cmd.Args = {"-c", "sleep 0.1; echo x; echo still here >&2"};
  cmd.Stdout = p[1];
  Prepare(cmd);
  auto job = startGroup(cmd);
  ::close(p[1]);
  ASSERT_TRUE(job);
  auto st = (*job)->Wait(base::Context());
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGPIPE);
  endGroup((*job)->Pid());
}

// The runner's forked children get the open files limit the server had
// before it raised its own.
TEST(Groups, ChildrenGetTheOpenFilesLimitBack) {
  fakes::SoftFileLimit low(512);
  if (!low.ok()) GTEST_SKIP() << "hard limit below 512";
  auto undo = winproc::RaiseOpenFiles();
  Tree t = StartTree("ulimit -Sn", 1);
  ASSERT_TRUE(t.job);
  (void)t.job->Wait(base::Context());
  endGroup(t.job->Pid());
  undo();
  EXPECT_EQ(t.ids, std::vector<int>{512});
}

// Descriptors this process holds without close-on-exec (as libraries make
// them: a socket pair, a pipe far above the usual range) never reach a
// child, by either way of starting one.
TEST(Groups, ChildrenGetOnlyTheirThreeStreams) {
  int sp[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  int pp[2];
  ASSERT_EQ(::pipe(pp), 0);
  const int high = ::fcntl(pp[0], F_DUPFD, 700);
  ASSERT_GE(high, 700);
  auto link_of = [](const std::string& path) {
    char buf[256];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
  };
  std::vector<std::string> leaks;
  for (int fd : {sp[0], sp[1], pp[1], high}) leaks.push_back(link_of("/proc/self/fd/" + std::to_string(fd)));

  struct Case {
    const char* name;
    std::function<Result<std::shared_ptr<Job>>(const Cmd&)> start;
  } cases[] = {
      {"forked group (the runner's)", [](const Cmd& c) { return startGroup(c); }},
      {"job start", [](const Cmd& c) { return Start(c); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // cat holds its standard input open until the test closes the other end.
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    Cmd cmd;
    cmd.Path = "/bin/cat";
    cmd.Stdin = in[0];
    Prepare(cmd);
    auto job = c.start(cmd);
    ::close(in[0]);
    ASSERT_TRUE(job) << job.error().What();
    // The start returns once the child has run its exec.
    const std::string dir = "/proc/" + std::to_string((*job)->Pid()) + "/fd";
    std::vector<std::string> held;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      held.push_back(e.path().filename().string() + " -> " + link_of(e.path().string()));
      for (const auto& leak : leaks) EXPECT_NE(link_of(e.path().string()), leak) << "fd " << e.path().filename();
    }
    EXPECT_GE(held.size(), 3u);
    ::close(in[1]);
    auto st = (*job)->Wait(base::Context());
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_TRUE(st->Success()) << st->String();
    endGroup((*job)->Pid());
    (void)(*job)->Close();
  }
  for (int fd : {sp[0], sp[1], pp[0], pp[1], high}) ::close(fd);
}

// Each way of marking them, tried alone in a forked child: everything
// above 2 is marked, the three streams are not.
TEST(Groups, EveryWayMarksTheDescriptorsAboveTheStreams) {
  int sp[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sp), 0);
  const int high = ::fcntl(sp[0], F_DUPFD, 600);
  ASSERT_GE(high, 600);
  for (auto way : {CloseWay::kCloseRange, CloseWay::kProcFd, CloseWay::kLimit}) {
    SCOPED_TRACE(static_cast<int>(way));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (!CloseInheritedFiles(way)) ::_exit(3);
      for (int fd : {sp[0], sp[1], high}) {
        if ((::fcntl(fd, F_GETFD) & FD_CLOEXEC) == 0) ::_exit(1);
      }
      for (int fd = 0; fd < 3; ++fd) {
        const int flags = ::fcntl(fd, F_GETFD);
        if (flags >= 0 && (flags & FD_CLOEXEC) != 0) ::_exit(2);
      }
      ::_exit(0);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    if (WEXITSTATUS(st) == 3) continue;  // not available on this system
    EXPECT_EQ(WEXITSTATUS(st), 0) << "1: one above 2 is left, 2: a stream is marked";
  }
  for (int fd : {sp[0], sp[1], high}) ::close(fd);
}

TEST(RunCmd, Cases) {
  const config::Config cfg = Cfg();
  struct Case {
    const char* name;
    std::vector<std::string> args;
    CmdOptions opt;
    int code;
    std::string out;
    std::string err;
  } cases[] = {
      {"no command", {}, {}, 0, "", "run_cmd: no command"},
      {"not found", {"no-such-program-xyz"}, {}, 0, "", "no-such-program-xyz: executable file not found in $PATH"},
      {"output and code", {"sh", "-c", "echo out; echo err >&2; exit 3"}, {}, 3, "out\nerr\n", ""},
      {"stdout only", {"sh", "-c", "echo out; echo err >&2"}, {.StdoutOnly = true}, 0, "out\n", ""},
      {"bad UTF-8", {"printf", "a\\377\\376b\\303c"}, {}, 0, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c", ""},
      {"input", {"cat"}, {.Input = std::string("fed in")}, 0, "fed in", ""},
      {"no input reads nothing", {"cat"}, {}, 0, "", ""},
      {"working folder", {"pwd"}, {.Dir = "/"}, 0, "/\n", ""},
      {"argv0 as given", {"sh", "-c", "echo $0"}, {}, 0, "sh\n", ""},
      {"signal death", {"sh", "-c", "kill -9 $$"}, {}, -1, "", ""},
  };
  for (const auto& c : cases) {
    auto r = RunCmd(base::Context(), cfg, c.args, c.opt);
    EXPECT_EQ(r.Res.Code, c.code) << c.name;
    EXPECT_EQ(r.Res.Output, c.out) << c.name;
    EXPECT_EQ(r.Err ? r.Err->What() : "", c.err) << c.name;
  }
}

TEST(RunCmd, TimeOutEndsTheWholeTree) {
  TempDir dir;
  const std::string pidfile = dir.File("pid");
  std::vector<std::string> plain = {"sh", "-c", "sleep 100 & sleep 100"};
  auto r2 = RunCmd(base::Context(), Cfg(), plain, {.Timeout = std::chrono::seconds(2)});
  EXPECT_EQ(r2.Res.Code, 124);
  EXPECT_EQ(r2.Res.Output, "timed out: sh -c sleep 100 & sleep 100");
  EXPECT_FALSE(r2.Err);
  // The same with the group's id written out: none of it keeps running.
  auto r3 = RunCmd(base::Context(), Cfg(), {"sh", "-c", "echo $$ > " + pidfile + "; sleep 100 & sleep 100"},
                   {.Timeout = std::chrono::seconds(1)});
  EXPECT_EQ(r3.Res.Code, 124);
  std::ifstream f(pidfile);
  int pgid = 0;
  f >> pgid;
  ASSERT_GT(pgid, 0);
  EXPECT_TRUE(GroupMembers(pgid).empty());
}

// Whether a child of this process runs the program named comm.
bool ChildRuns(const std::string& comm) {
  const std::string parent = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 >= line.size()) continue;
    std::istringstream rest(line.substr(close + 4));  // after ") S "
    std::string ppid;
    rest >> ppid;
    if (ppid == parent && line.substr(open + 1, close - open - 1) == comm) return true;
  }
  return false;
}

TEST(RunCmd, CancelGivesTheContextsError) {
  auto [ctx, cancel] = base::Context().WithCancel();
  // Canceled once the command runs.
  std::thread t([c = cancel] {
    (void)fakes::WaitFor([] { return ChildRuns("sleep"); }, std::chrono::seconds(20), "the command's start");
    c();
  });
  auto r = RunCmd(ctx, Cfg(), {"sleep", "100"});
  t.join();
  ASSERT_TRUE(r.Err);
  EXPECT_TRUE(Is(*r.Err, kErrCanceled));
  EXPECT_NE(r.Res.Code, 124);
}

TEST(RunCmd, DefaultEnvironmentAndSearchPath) {
  auto env = DefaultRunEnv(Cfg("/home/agent"), base::MapEnv({{"PATH", ""}}));
  EXPECT_EQ(env["PATH"], "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
  EXPECT_EQ(env["LANG"], "C.UTF-8");
  EXPECT_EQ(env["GIT_TERMINAL_PROMPT"], "0");
  EXPECT_EQ(env["HOME"], "/home/agent");
  EXPECT_EQ(env["USERPROFILE"], "/home/agent");
  EXPECT_EQ(std::string(kDefaultWindowsPath).size(), 99u);
  env = DefaultRunEnv(Cfg(), base::MapEnv({{"PATH", "/opt/x"}, {"USERNAME", "ann"}}));
  EXPECT_EQ(env["PATH"], "/opt/x");
  EXPECT_EQ(env["USER"], "ann");
  EXPECT_EQ(env["LOGNAME"], "ann");
  // An environment without PATH still finds the system's programs.
  auto r = RunCmd(base::Context(), Cfg(), {"true"}, {.Env = std::map<std::string, std::string>{{"LANG", "C"}}});
  EXPECT_FALSE(r.Err) << r.Err->What();
  EXPECT_EQ(r.Res.Code, 0);
  EXPECT_EQ(EnvList({{"b", "2"}, {"a", "1"}, {"B", "3"}}), (std::vector<std::string>{"B=3", "a=1", "b=2"}));
}

// ---- a crashed server's groups

// The stand-in: forks a long sleep, lets go of its job (so a reaper waits
// for it), prints its id and ends. The process's exit joins the spawner
// and the reaper; the sleep follows the spawner through its parent-death
// signal.
TEST(Groups, AProcessEndsWhileItsForkedChildStillRuns) {
  if (std::getenv("ORIM_EXIT_WITH_CHILD") != nullptr) {
    Cmd cmd;
    cmd.Path = "/bin/sleep";
    cmd.Args = {"300"};
    Prepare(cmd);
    auto job = ForkGroup(cmd);
    ASSERT_TRUE(job) << job.error().What();
    ASSERT_TRUE((*job)->Detach());
    std::printf("ids %d %d\n", ::getpid(), (*job)->Pid());
    std::fflush(stdout);
    // The reader stops at the ids: what the test program prints after
    // them goes nowhere.
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    ::close(null);
    return;
  }
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto run = StartSelf("Groups.AProcessEndsWhileItsForkedChildStillRuns", "ORIM_EXIT_WITH_CHILD=1");
  ASSERT_TRUE(run.job) << run.seen;
  ASSERT_GT(run.b, 0);
  auto st = run.job->Wait(base::Context());
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_TRUE(st->Success()) << st->String();
  EXPECT_TRUE(WaitGone(run.b, std::chrono::seconds(10)));
  ::waitpid(run.b, nullptr, WNOHANG);
  (void)run.job->Close();
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// The server stand-in: starts a tree whose leader forks a grandchild, prints
// both ids and waits to be killed.
TEST(StaleGroups, AKilledServersTreeGoes) {
  if (std::getenv("ORIM_STALE_GROUP_CHILD") != nullptr) {
    SetGroupRecordDir(std::getenv("ORIM_STALE_GROUP_CHILD"));
    Tree t = StartTree("sleep 300 & echo $$ $!; wait", 2);
    std::printf("ids %d %d\n", t.ids.at(0), t.ids.at(1));
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::hours(1));
    return;
  }
  TempDir dir;
  const std::string records = dir.File("run/groups");
  // Orphans of the killed server become our children, so they can be
  // reaped here and a dead one is never mistaken for a live one.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  auto server = StartSelf("StaleGroups.AKilledServersTreeGoes", "ORIM_STALE_GROUP_CHILD=" + records);
  ASSERT_TRUE(server.job) << server.seen;
  const int leader = server.a, grandchild = server.b;
  ASSERT_GT(leader, 0);
  ASSERT_GT(grandchild, 0);
  EXPECT_EQ(GroupMembers(leader).size(), 2u);

  (void)server.job->TerminateLeader();  // SIGKILL the server alone
  (void)server.job->Wait(base::Context());
  // The leader follows its parent through the parent-death signal.
  EXPECT_TRUE(WaitGone(leader, std::chrono::seconds(10)));
  ::waitpid(leader, nullptr, WNOHANG);
  // Its grandchild is still there, in the recorded group...
  EXPECT_EQ(GroupMembers(leader), std::vector<int>{grandchild});
  // ...until the next start ends the groups left behind.
  EXPECT_EQ(EndStaleGroups(records, [](std::string_view) {}), 1);
  EXPECT_TRUE(WaitGone(grandchild, std::chrono::seconds(10)));
  ::waitpid(grandchild, nullptr, 0);
  EXPECT_TRUE(GroupMembers(leader).empty());
  EXPECT_TRUE(std::filesystem::is_empty(records));
  (void)server.job->Close();
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST(StaleGroups, ARecordOfAReusedIdIsNotSignalled) {
  TempDir dir;
  const std::string records = dir.File("groups");
  std::filesystem::create_directories(records);
  // A live group of ours, recorded with a start time that is not its
  // leader's: a reused id. It must survive.
  Tree t = StartTree("echo $$; exec sleep 60", 1);
  ASSERT_EQ(t.ids.size(), 1u);
  std::string boot;
  std::ifstream("/proc/sys/kernel/random/boot_id") >> boot;
  std::ofstream(records + "/" + std::to_string(t.ids[0])) << t.ids[0] << " 1 " << boot << "\n";
  std::ofstream(records + "/1") << "1 1 " << boot << "\n";  // never init
  std::ofstream(records + "/junk") << "not a record\n";
  EXPECT_EQ(EndStaleGroups(records, nullptr), 0);
  EXPECT_FALSE(GroupMembers(t.ids[0]).empty());
  EXPECT_TRUE(std::filesystem::is_empty(records));
  (void)t.job->Close();
  (void)t.job->Wait(base::Context());
}

TEST(Groups, LookPathAndUTF8) {
  EXPECT_EQ(LookPath("sh", "/nonexistent::/bin"), "/bin/sh");
  EXPECT_EQ(LookPath("no-such-xyz", "/bin"), "");
  EXPECT_EQ(LookPath("/bin/sh", ""), "/bin/sh");
  EXPECT_EQ(ValidUTF8("ok \xff\xfe!"), "ok \xEF\xBF\xBD!");
  EXPECT_EQ(ValidUTF8("\xd8\xb3"), "\xd8\xb3");
}

}  // namespace
}  // namespace orim::winproc
