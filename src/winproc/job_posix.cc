// The job of a POSIX build (posix_job.h), and the commands Start, Run and
// Output start through posix_spawn.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/syserr.h"
#include "base/thread.h"
#include "base/wait.h"
#include "winproc/pidfd.h"
#include "winproc/posix_job.h"
#include "winproc/winproc.h"

extern char** environ;

namespace orim::winproc {

namespace {

Error SysErr(std::string_view what, int err) { return Errorf("{}: {}", what, base::ErrnoText(err)); }

// WaitReadable waits until fd can be read (or has hung up) or ctx ends.
Result<void> WaitReadable(int fd, const base::Context& ctx) {
  TRY(base::WaitFD(ctx, fd, POLLIN));
  return Ok();
}

// Sends the errno as one raw int, the size Spawn reads back. _exit skips the exit handlers and
// stdio buffers copied from the parent, which must not run or be flushed twice.
[[noreturn]] void ChildFail(int pipe_fd, int err) {
  (void)!::write(pipe_fd, &err, sizeof err);
  ::_exit(127);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
// What fails is reported through the close-on-exec pipe as an errno.
[[noreturn]] void SpawnChild(const Cmd& c, bool own_group, char* const* argv, char* const* env, bool search,
                             int pipe_fd) {
  auto fail = [pipe_fd](int err) { ChildFail(pipe_fd, err); };
  if (own_group && ::setpgid(0, 0) < 0) fail(errno);
  ChildSignals();
  const int fds[3] = {c.Stdin, c.Stdout, c.Stderr};
  // The standard streams are put in place before the inherited files are closed, as their sources
  // are among those files. pipe_fd has to stay open past both steps, because later failures are
  // still reported through it.
  if (int err = ChildStdio(fds); err != 0) fail(err);
  CloseInheritedFiles();
  if (!c.Dir.empty() && ::chdir(c.Dir.c_str()) < 0) fail(errno);
  RestoreOpenFiles();
  if (search) {
    ::execvpe(argv[0], argv, env);
  } else {
    ::execve(argv[0], argv, env);
  }
  // Reached only when exec failed; a successful exec does not return.
  ChildFail(pipe_fd, errno);
}

// Forks and waits for the outcome of the exec. The argument and environment arrays are built
// before the fork, since the child may not allocate, and they point into c's strings, so c must
// stay unchanged meanwhile.
Result<pid_t> Spawn(const Cmd& c, bool own_group) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(c.Path.c_str()));
  for (const auto& a : c.Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (c.Env) {
    for (const auto& e : *c.Env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  // An unset Env passes on this process's environment; a set but empty one gives the child no
  // variables at all.
  char** env = c.Env ? envp.data() : environ;
  // "git" is searched for and "./git" is not. execvpe searches this process's PATH, not one given
  // in c.Env.
  const bool search = c.Path.find('/') == std::string::npos;
  const std::string what = fmt::format("fork/exec {}", c.Path);

  // fork rather than posix_spawn: the child puts the open files limit back
  // before its exec, which posix_spawn has no step for.
  for (int attempt = 0;; ++attempt) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) < 0) return SysErr(what, errno);
    const pid_t pid = ::fork();
    if (pid < 0) {
      const int err = errno;
      ::close(p[0]);
      ::close(p[1]);
      return SysErr(what, err);
    }
    if (pid == 0) SpawnChild(c, own_group, argv.data(), env, search, p[1]);
    ::close(p[1]);
    // The group exists before anyone signals it, whichever side runs first.
    if (own_group) ::setpgid(pid, pid);
    int err = 0;
    // The pipe's write ends are close-on-exec and the parent's is closed above, so a successful
    // exec shows as end of file without data, and a failure as an errno. A retry goes round with a
    // new pipe and a new fork.
    if (!ChildReport(p[0], pid, &err, sizeof err)) return pid;
    if (!RetryBusyExec(err, attempt)) return SysErr(what, err);
  }
}

}  // namespace

// Takes over pidfd, which ReleaseLocked later passes on to be reaped.
PosixJob::PosixJob(pid_t pid, int pidfd, bool group) : pid_(pid), pidfd_(pidfd), group_(group) {}
// Dropping the last reference kills the tree unless Detach or Close came first.
PosixJob::~PosixJob() { (void)Close(); }

int PosixJob::Pid() const { return pid_; }

Result<void> PosixJob::Terminate() {
  std::lock_guard lock(mu_);
  // After a release the leader may be reaped and its id reused, so pid_ must no longer be
  // signalled.
  if (!open_) return Ok();
  return KillTreeLocked(SIGKILL);
}

Result<void> PosixJob::TerminateLeader() {
  std::lock_guard lock(mu_);
  if (pidfd_ < 0) return Ok();
  // ESRCH means the leader has already ended, which counts as success.
  if (PidfdSignal(pidfd_, SIGKILL) < 0 && errno != ESRCH) return SysErr("pidfd_send_signal", errno);
  return Ok();
}

Result<void> PosixJob::CtrlBreak() {
  std::lock_guard lock(mu_);
  if (pidfd_ < 0) return Ok();
  return KillTreeLocked(SIGTERM);
}

Result<int> PosixJob::Active() {
  std::lock_guard lock(mu_);
  if (!open_) return Errorf("job closed");
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return SysErr("open /proc", errno);
  int count = 0;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(fmt::format("/proc/{}/stat", e->d_name));
    std::string line;
    if (!std::getline(f, line)) continue;
    // The last parenthesis ends the name, which may contain parentheses of its own.
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0, pgrp = 0;
    if (std::sscanf(line.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (state == 'Z' || state == 'X') continue;
    const long id = std::atol(e->d_name);
    if (group_ ? pgrp == pid_ : id == pid_) ++count;
  }
  ::closedir(d);
  return count;
}

Result<void> PosixJob::Close() {
  std::lock_guard lock(mu_);
  Result<void> r = Ok();
  // The kill comes before the release, while the id is still reserved. A second Close finds open_
  // false and signals nothing.
  if (open_) r = KillTreeLocked(SIGKILL);
  ReleaseLocked();
  return r;
}

Result<void> PosixJob::Detach() {
  std::lock_guard lock(mu_);
  // Clears open_ without a signal, so a later Close or the destructor leaves the tree running.
  ReleaseLocked();
  return Ok();
}

int PosixJob::DupLeader() {
  std::lock_guard lock(mu_);
  // The caller owns the duplicate and closes it; it stays valid when the job is released
  // meanwhile. -1 means the job was already released or the duplication failed.
  return pidfd_ >= 0 ? ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0) : -1;
}

void PosixJob::SignalTree(int sig) {
  std::lock_guard lock(mu_);
  if (open_) (void)KillTreeLocked(sig);
}

Result<ExitStatus> PosixJob::Wait(const base::Context& ctx) {
  int fd = -1;
  {
    std::lock_guard lock(mu_);
    if (exited_) return *exited_;
    // The wait uses a duplicate, without holding mu_, so that other threads can signal or release
    // the job while this one blocks.
    if (pidfd_ >= 0) fd = ::fcntl(pidfd_, F_DUPFD_CLOEXEC, 0);
  }
  if (fd >= 0) {
    auto ready = WaitReadable(fd, ctx);
    if (!ready) {
      ::close(fd);
      return Fail(ready.error());
    }
    siginfo_t si;
    // WNOWAIT leaves the leader a zombie, which keeps its id, and with it the group id, from being
    // reused until ReleaseLocked hands it to the reaper.
    int r = WaitPidfd(fd, &si, WEXITED | WNOWAIT);
    ::close(fd);
    if (r == 0 && si.si_pid != 0) {
      std::lock_guard lock(mu_);
      // Kept for later calls, which return it at once even after the release.
      exited_ = FromSiginfo(si);
      return *exited_;
    }
  }
  // Released (or reaped under us): the reaper has the status.
  std::unique_lock lock(reaped_->mu);
  if (!base::Wait(reaped_->cv, lock, ctx, [&] { return reaped_->status.has_value(); })) {
    return Fail(ctx.Err() ? Errorf("wait interrupted") : ctx.Err().error());
  }
  return *reaped_->status;
}

// Needs mu_ held. For a group, ESRCH means that no member is left, so killing an ended tree
// succeeds.
Result<void> PosixJob::KillTreeLocked(int sig) {
  if (group_) {
    if (::killpg(pid_, sig) < 0 && errno != ESRCH) return SysErr("kill process group", errno);
    return Ok();
  }
  if (pidfd_ >= 0 && PidfdSignal(pidfd_, sig) < 0 && errno != ESRCH) return SysErr("pidfd_send_signal", errno);
  return Ok();
}

void PosixJob::ReleaseLocked() {
  open_ = false;
  // The descriptor is handed over, not closed here. Reap also gets reaped_, the shared state where
  // Wait looks for the status afterwards.
  if (pidfd_ >= 0) Reap(pidfd_, reaped_);
  pidfd_ = -1;
}

namespace {

Result<std::shared_ptr<PosixJob>> StartPosix(const Cmd& cmd, bool group) {
  pid_t pid = TRY(Spawn(cmd, group));
  // An ended child keeps its id until it is waited for, so the pidfd refers to this child even if
  // it has exited already.
  int fd = PidfdOpen(pid);
  if (fd < 0) {
    int err = errno;
    ::kill(pid, SIGKILL);
    // No job exists yet that could clean up, so the child is killed and reaped on the spot.
    int st;
    ::waitpid(pid, &st, 0);
    return SysErr("pidfd_open", err);
  }
  return std::make_shared<PosixJob>(pid, fd, group);
}

// Finish waits for a command started by Run or Output: killed when its
// context ends, then reaped.
Result<void> Finish(PosixJob& job, const Cmd& cmd) {
  const base::Context ctx = cmd.Ctx.value_or(base::Context());
  auto st = job.Wait(ctx);
  if (!st) {
    (void)job.TerminateLeader();
    (void)job.Wait(base::Context());
    (void)job.Close();
    // Returns why the wait failed, not the status of the kill that followed.
    return Fail(st.error());
  }
  (void)job.Close();
  // The status travels as the error's detail, so a caller can get the code back from, say, "exit
  // status 3".
  if (!st->Success()) return Error(st->String()).WithDetail(*st);
  return Ok();
}

// ReadOutput appends what the command writes to fd until the pipe reaches
// its end, ctx ends (Finish then reports it), or kOutputGrace has passed
// since the leader ended. The leader cannot end with output of its own
// still unread beyond what the pipe buffers, and that is read at once.
Result<void> ReadOutput(PosixJob& job, int fd, const base::Context& ctx, std::string& out) {
  const int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) return SysErr("epoll_create1", errno);
  int leader = job.DupLeader();
  struct Closer {
    // References, so that the loop's leader = -1 is seen here and the descriptor is not closed
    // twice.
    const int& ep;
    const int& leader;
    ~Closer() {
      ::close(ep);
      if (leader >= 0) ::close(leader);
    }
  } closer{ep, leader};
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.fd = fd;
  if (::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) < 0) return SysErr("epoll_ctl", errno);
  if (leader >= 0) {
    ev.data.fd = leader;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, leader, &ev) < 0) return SysErr("epoll_ctl", errno);
  }
  std::optional<base::Clock::time_point> until;  // set once the leader has ended
  char buf[16384];
  while (!(until && base::Clock::now() >= *until)) {
    if (!base::WaitFD(ctx, ep, POLLIN, until)) return Ok();  // the context ended, or the grace passed
    epoll_event got[2];
    // A zero timeout is enough, as WaitFD has already found ep ready.
    const int n = ::epoll_wait(ep, got, 2, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysErr("epoll_wait", errno);
    bool readable = false;
    for (int i = 0; i < n; ++i) {
      if (got[i].data.fd == fd) {
        readable = true;
      } else if (got[i].data.fd == leader && leader >= 0) {
        (void)::epoll_ctl(ep, EPOLL_CTL_DEL, leader, nullptr);
        ::close(leader);
        // An ended leader's pidfd stays readable, so it is taken out of the set; otherwise each
        // wait would return at once. The grace covers descendants that still hold the pipe open.
        leader = -1;
        until = base::Clock::now() + kOutputGrace;
      }
    }
    if (!readable) continue;
    // One read per round is enough because epoll reports data left over again: 40000 waiting bytes
    // arrive as 16384, 16384 and 7232.
    const ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return SysErr("read", errno);
    if (r == 0) return Ok();
    out.append(buf, static_cast<size_t>(r));
  }
  return Ok();
}

}  // namespace

Result<std::shared_ptr<Job>> Start(const Cmd& cmd) {
  // In this build the flag only marks a prepared command; the child runs right after the fork.
  if (!cmd.SysProcAttr || (cmd.SysProcAttr->CreationFlags & CREATE_SUSPENDED) == 0) {
    return Errorf("winproc.Start: cmd was not prepared (winproc.Prepare)");
  }
  auto job = TRY(StartPosix(cmd, true));
  return std::shared_ptr<Job>(std::move(job));
}

Result<void> Run(const Cmd& cmd) {
  // Without a group of its own, the command is killed alone and its descendants are left running.
  const bool group = cmd.SysProcAttr && (cmd.SysProcAttr->CreationFlags & CREATE_NEW_PROCESS_GROUP) != 0;
  auto job = TRY(StartPosix(cmd, group));
  return Finish(*job, cmd);
}

Result<std::string> Output(const Cmd& cmd) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) < 0) return SysErr("pipe", errno);
  Cmd c = cmd;
  c.Stdout = p[1];
  const bool group = c.SysProcAttr && (c.SysProcAttr->CreationFlags & CREATE_NEW_PROCESS_GROUP) != 0;
  auto started = StartPosix(c, group);
  ::close(p[1]);
  // The parent's write end is closed first in either case; while it was open, the pipe could never
  // reach its end.
  if (!started) {
    ::close(p[0]);
    return Fail(started.error());
  }
  auto& job = **started;
  const base::Context ctx = cmd.Ctx.value_or(base::Context());
  std::string out;
  auto read = ReadOutput(job, p[0], ctx, out);
  ::close(p[0]);
  // The leader is killed before Finish, which could otherwise wait on a command blocked on a pipe
  // nobody reads.
  if (!read) {
    (void)job.TerminateLeader();
    (void)Finish(job, cmd);
    return Fail(read.error());
  }
  // A command that fails returns only its error; the output read so far is dropped.
  TRY(Finish(job, cmd));
  return out;
}

}  // namespace orim::winproc
