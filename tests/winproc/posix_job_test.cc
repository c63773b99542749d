// Jobs over process groups, with real processes. A helper shell starts a
// grandchild and reports its id; exits are awaited through pidfds, never
// by sleeping.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "fakes/flood/flood.h"
#include "fakes/waitfor.h"
#include "winproc/pidfd.h"
#include "winproc/winproc.h"

namespace orim::winproc {
namespace {

// A process we can watch and, at the end, make sure is gone.
class Watched {
 public:
  explicit Watched(pid_t pid) : pid_(pid), fd_(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))) {}
  ~Watched() {
    if (fd_ >= 0) {
      ::syscall(SYS_pidfd_send_signal, fd_, SIGKILL, nullptr, 0);
      ::close(fd_);
    }
  }
  bool Valid() const { return fd_ >= 0; }
  // Ended: the pidfd is readable once the process has exited.
  bool Ended(int timeout_ms) const {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1;
  }
  void WaitEnded() const { ASSERT_TRUE(Ended(-1)); }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
  int fd_;
};

struct Tree {
  std::shared_ptr<Job> job;
  std::unique_ptr<Watched> grandchild;
};

// StartTree starts "sh" that starts a long sleep in the background, prints
// its id and waits for it.
Tree StartTree() {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  Cmd c;
  c.Path = "/bin/sh";
  c.Args = {"-c", "sleep 1000 & echo $!; wait"};
  c.Stdout = p[1];
  Prepare(c);
  auto job = Start(c);
  ::close(p[1]);
  EXPECT_TRUE(job.has_value()) << job.error().What();
  std::string line;
  char ch;
  while (::read(p[0], &ch, 1) == 1 && ch != '\n') line += ch;
  ::close(p[0]);
  Tree t;
  t.job = *job;
  t.grandchild = std::make_unique<Watched>(static_cast<pid_t>(std::stol(line)));
  EXPECT_TRUE(t.grandchild->Valid());
  return t;
}

TEST(PosixJob, StartRefusesUnprepared) {
  auto r = Start(Command("/bin/true", {}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "winproc.Start: cmd was not prepared (winproc.Prepare)");
}

TEST(PosixJob, StartFailsForMissingProgram) {
  Cmd c;
  c.Path = "/nonexistent/program";
  Prepare(c);
  auto r = Start(c);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "fork/exec /nonexistent/program: no such file or directory");
}

TEST(PosixJob, OwnGroupAndActive) {
  auto t = StartTree();
  EXPECT_EQ(::getpgid(t.job->Pid()), t.job->Pid());
  EXPECT_EQ(::getpgid(t.grandchild->pid()), t.job->Pid());
  EXPECT_EQ(t.job->Active().value(), 2);
}

TEST(PosixJob, TerminateEndsGrandchildren) {
  auto t = StartTree();
  ASSERT_TRUE(t.job->Terminate().has_value());
  t.grandchild->WaitEnded();
  auto st = t.job->Wait(base::Context());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_EQ(st->String(), "signal: killed");
  EXPECT_EQ(t.job->Active().value(), 0);
  EXPECT_TRUE(t.job->Close().has_value());
}

TEST(PosixJob, CloseEndsTheTree) {
  auto t = StartTree();
  ASSERT_TRUE(t.job->Close().has_value());
  t.grandchild->WaitEnded();
  auto st = t.job->Wait(base::Context());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGKILL);
  // After Close the stop calls do nothing and Active fails.
  EXPECT_TRUE(t.job->Terminate().has_value());
  EXPECT_TRUE(t.job->TerminateLeader().has_value());
  EXPECT_TRUE(t.job->CtrlBreak().has_value());
  auto active = t.job->Active();
  ASSERT_FALSE(active.has_value());
  EXPECT_EQ(active.error().What(), "job closed");
}

TEST(PosixJob, DestroyingAnOpenJobEndsTheTree) {
  auto t = StartTree();
  t.job.reset();
  t.grandchild->WaitEnded();
}

TEST(PosixJob, CtrlBreakStopsTheGroupGently) {
  auto t = StartTree();
  ASSERT_TRUE(t.job->CtrlBreak().has_value());
  t.grandchild->WaitEnded();
  auto st = t.job->Wait(base::Context());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGTERM);
}

TEST(PosixJob, TerminateLeaderLeavesTheRest) {
  auto t = StartTree();
  ASSERT_TRUE(t.job->TerminateLeader().has_value());
  auto st = t.job->Wait(base::Context());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->signal, SIGKILL);
  EXPECT_FALSE(t.grandchild->Ended(0));
  EXPECT_EQ(t.job->Active().value(), 1);
  // The group outlives its leader and can still be ended as a whole.
  ASSERT_TRUE(t.job->Terminate().has_value());
  t.grandchild->WaitEnded();
}

TEST(PosixJob, DetachLetsTheTreeLive) {
  auto t = StartTree();
  ASSERT_TRUE(t.job->Detach().has_value());
  EXPECT_FALSE(t.job->Active().has_value());
  EXPECT_TRUE(t.job->Terminate().has_value());  // does nothing now
  t.job.reset();
  EXPECT_FALSE(t.grandchild->Ended(0));
  // ~Watched ends the grandchild; the detached leader is reaped in the
  // background once its wait returns.
}

TEST(PosixJob, WaitAfterDetachGivesTheLeadersEnd) {
  auto t = StartTree();
  Watched leader(t.job->Pid());
  errno = ECHILD;  // left over from an earlier call: it says nothing of this leader
  ASSERT_TRUE(t.job->Detach().has_value());
  EXPECT_FALSE(leader.Ended(0));
  t.grandchild.reset();  // ends the sleep, and so the shell that waits for it
  auto st = t.job->Wait(base::Context());
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Success()) << st->String();  // the shell's wait ended normally
}

TEST(PosixJob, WaitHonoursTheContext) {
  auto t = StartTree();
  auto [ctx, cancel] = base::Context().WithCancel();
  cancel();
  auto st = t.job->Wait(ctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kErrCanceled));
  auto [dctx, dcancel] = base::Context().WithTimeout(std::chrono::milliseconds(1));
  st = t.job->Wait(dctx);
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(Is(st.error(), kErrDeadlineExceeded));
  dcancel();
}

TEST(PosixJob, WaitGivesExitCode) {
  Cmd c = Command("/bin/sh", {"-c", "exit 7"});
  Prepare(c);
  auto job = Start(c).value();
  auto st = job->Wait(base::Context());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->code, 7);
  EXPECT_EQ(st->String(), "exit status 7");
  EXPECT_EQ(job->Wait(base::Context())->code, 7);
  EXPECT_TRUE(job->Detach().has_value());
}

TEST(RunOutput, Results) {
  auto out = Output(Command("/bin/sh", {"-c", "echo hi; echo err >&2"}));
  ASSERT_TRUE(out.has_value()) << out.error().What();
  EXPECT_EQ(*out, "hi\n");

  Cmd env = Command("/bin/sh", {"-c", "printf %s \"$ORIM_X\"; pwd"});
  env.Env = std::vector<std::string>{"ORIM_X=42"};
  env.Dir = "/";
  EXPECT_EQ(Output(env).value(), "42/\n");

  auto r = winproc::Run(Command("/bin/sh", {"-c", "exit 3"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "exit status 3");
  ASSERT_NE(As<ExitStatus>(r.error()), nullptr);
  EXPECT_EQ(As<ExitStatus>(r.error())->code, 3);

  EXPECT_TRUE(winproc::Run(Command("true", {})).has_value());  // found on PATH
}

// A program just written can still be open for writing in a process that
// another thread forked meanwhile (until that child's exec), and its exec
// fails with "text file busy" until that copy is closed: a run tries again
// for a while, and reports the error when the file stays open for writing.
TEST(RunOutput, AProgramStillOpenForWritingElsewhere) {
  char tmpl[] = "/tmp/orim-busy-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string path = dir + "/prog";
  auto written = [&] {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
    const std::string body = "#!/bin/sh\necho ran\n";
    EXPECT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    return fd;
  };
  {
    // Held open here for good: every try meets it.
    const int fd = written();
    auto out = Output(Command(path, {}));
    ASSERT_FALSE(out.has_value());
    EXPECT_NE(out.error().What().find("text file busy"), std::string::npos) << out.error().What();
    ::close(fd);
  }
  {
    // Held by a forked process until it is told to go, as by a fork of
    // another thread of ours; a try before it goes meets the busy file.
    const int fd = written();
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
      ::close(go[1]);
      char c = 0;
      (void)!::read(go[0], &c, 1);
      ::_exit(0);
    }
    ::close(fd);
    ::close(go[0]);
    // The holder goes once a try has met the busy file: a failed exec
    // closes the file it opened, which inotify reports.
    const int watch = ::inotify_init1(IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, path.c_str(), IN_CLOSE_NOWRITE), 0);
    auto run = std::async(std::launch::async, [&] { return Output(Command(path, {})); });
    pollfd pfd{watch, POLLIN, 0};
    EXPECT_EQ(::poll(&pfd, 1, static_cast<int>(fakes::Scaled(std::chrono::seconds(30)).count())), 1);
    ::close(watch);
    ::close(go[1]);
    auto out = run.get();
    ::waitpid(holder, nullptr, 0);
    ASSERT_TRUE(out.has_value()) << out.error().What();
    EXPECT_EQ(*out, "ran\n");
  }
  std::filesystem::remove_all(dir);
}

// A server raises its soft open files limit; what it starts gets the limit
// it had before, by path and by search alike, and the undo puts it back.
TEST(RunOutput, ChildrenGetTheOpenFilesLimitFoundBeforeTheRaise) {
  fakes::SoftFileLimit low(512);
  if (!low.ok()) GTEST_SKIP() << "hard limit below 512";
  auto undo = RaiseOpenFiles();
  struct rlimit raised {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, raised.rlim_max);
  for (const char* sh : {"/bin/sh", "sh"}) {
    auto out = Output(Command(sh, {"-c", "ulimit -Sn"}));
    ASSERT_TRUE(out) << sh << ": " << out.error().What();
    EXPECT_EQ(*out, "512\n") << sh;
  }
  undo();
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, 512u);
}

TEST(RunOutput, ContextKillsTheCommand) {
  auto [ctx, cancel] = base::Context().WithCancel();
  cancel();
  auto r = winproc::Run(CommandContext(ctx, "/bin/sleep", {"1000"}));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrCanceled));

  auto [dctx, dcancel] = base::Context().WithTimeout(std::chrono::milliseconds(20));
  auto out = Output(CommandContext(dctx, "/bin/sleep", {"1000"}));
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(Is(out.error(), kErrDeadlineExceeded));
  dcancel();
}

// OutputLeavingSleeper runs Output of a shell script that ends by leaving
// a long sleep behind, holding the output pipe, and kills that sleep.
// Output must return soon after the script ends (the test bounds it
// generously: should Output wait for the sleep, the test fails instead of
// hanging).
Result<std::string> OutputLeavingSleeper(const std::string& script) {
  char dir[] = "/tmp/winproc-out-XXXXXX";
  EXPECT_NE(::mkdtemp(dir), nullptr);
  const std::string pidfile = std::string(dir) + "/pid";
  auto result = std::async(std::launch::async, [&] {
    return Output(Command("/bin/sh", {"-c", script + "; sleep 1000 & echo $! > " + pidfile}));
  });
  const bool done = result.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  std::string line;
  std::ifstream(pidfile) >> line;
  EXPECT_FALSE(line.empty());
  if (!line.empty()) {
    Watched leftover(static_cast<pid_t>(std::stol(line)));  // killed as it goes out of scope
    EXPECT_TRUE(leftover.Valid());
  }
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(done) << "Output waited for the process the command left behind";
  return result.get();
}

// Everything the command itself wrote is read, however much that is.
TEST(RunOutput, LeftoverProcessHoldingStdoutDoesNotHangOutput) {
  auto out = OutputLeavingSleeper("echo hi");
  ASSERT_TRUE(out.has_value()) << out.error().What();
  EXPECT_EQ(*out, "hi\n");

  auto big = OutputLeavingSleeper("head -c 1000000 /dev/zero");
  ASSERT_TRUE(big.has_value()) << big.error().What();
  EXPECT_EQ(big->size(), 1000000u);
}

// A leader that is our child, started without a job.
pid_t Child(const char* script) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl("/bin/sh", "sh", "-c", script, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return pid;
}

ExitStatus Awaited(Reaped& r) {
  std::unique_lock lock(r.mu);
  fakes::AwaitOrEnd(r.cv, lock, [&] { return r.status.has_value(); }, "the reaped status");
  return *r.status;
}

TEST(Reaper, ReapsWhatEndsAndItsEndStopsTheWaitsLeft) {
  const pid_t runs = Child("exec sleep 300");
  const pid_t ends = Child("exit 3");
  ASSERT_GT(runs, 0);
  ASSERT_GT(ends, 0);
  auto left = std::make_shared<Reaped>();
  auto done = std::make_shared<Reaped>();
  {
    Reaper reaper;
    reaper.Reap(PidfdOpen(runs), left);
    reaper.Reap(PidfdOpen(ends), done);
    EXPECT_EQ(Awaited(*done).code, 3);
    // The waiter hears of the end before the reaper lets its slot go.
    const auto give_up = std::chrono::steady_clock::now() + fakes::Scaled(std::chrono::seconds(20));
    while (reaper.Waiting() != 1u && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
    EXPECT_EQ(reaper.Waiting(), 1u);
    std::lock_guard lock(left->mu);
    EXPECT_FALSE(left->status.has_value());
  }
  // The owner went while its leader still ran: the waiter got an empty
  // status and the leader is still ours to collect.
  ExitStatus empty = Awaited(*left);
  EXPECT_EQ(empty.code, -1);
  EXPECT_EQ(empty.signal, 0);
  ASSERT_EQ(::kill(runs, SIGKILL), 0);
  int st = 0;
  EXPECT_EQ(::waitpid(runs, &st, 0), runs);
  EXPECT_TRUE(WIFSIGNALED(st));
}

}  // namespace
}  // namespace orim::winproc
