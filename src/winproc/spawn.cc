// Forking children from one long-lived thread. A child's parent-death
// signal fires when the thread that forked it ends, not the process, so
// every fork of ForkGroup happens on a spawner thread that lives as long
// as the process (and is joined when it exits). The job of a forked child is a process-group PosixJob
// (posix_job.h): the leader held through a pidfd and not reaped before the
// job lets go of it, so the group's id cannot be reused while the job is
// open.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "base/taskgroup.h"
#include "base/thread.h"
#include "winproc/groups.h"
#include "winproc/pidfd.h"
#include "winproc/posix_job.h"

namespace orim::winproc {

namespace {

Error SysErr(std::string_view what, int err) { return Errorf("{}: {}", what, std::strerror(err)); }

// One fork request, handed to the spawner thread.
struct Request {
  const char* path = nullptr;
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* dir = nullptr;
  int fds[3] = {-1, -1, -1};
  // Filled by the spawner.
  pid_t pid = -1;
  int err = 0;            // errno of the failed step
  const char* step = "";  // "fork", "chdir", "exec", ...
  bool done = false;
};

// What the child reports through its close-on-exec pipe when it fails.
struct ChildFailure {
  int step;  // 0 dup, 1 chdir, 2 exec, 3 parent gone
  int err;
};

[[noreturn]] void ChildFail(int pipe_fd, int step, int err) {
  ChildFailure f{step, err};
  (void)!::write(pipe_fd, &f, sizeof f);
  ::_exit(127);
}

// Runs in the child between fork and exec: async-signal-safe calls only.
// This is the whole set-up of a forked child; whatever a child needs
// before it runs its program goes here.
[[noreturn]] void ChildMain(const Request& r, pid_t parent, int pipe_fd) {
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (::getppid() != parent) ChildFail(pipe_fd, 3, ESRCH);
  winproc::ChildSignals();
  if (int err = winproc::ChildStdio(r.fds); err != 0) ChildFail(pipe_fd, 0, err);
  winproc::CloseInheritedFiles();
  if (r.dir != nullptr && r.dir[0] != '\0' && ::chdir(r.dir) < 0) ChildFail(pipe_fd, 1, errno);
  winproc::RestoreOpenFiles();
  ::execve(r.path, r.argv, r.envp);
  ChildFail(pipe_fd, 2, errno);
}

void DoFork(Request& r) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) < 0) {
    r.err = errno;
    r.step = "pipe";
    return;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    r.err = errno;
    r.step = "fork";
    ::close(p[0]);
    ::close(p[1]);
    return;
  }
  if (pid == 0) ChildMain(r, parent, p[1]);
  ::close(p[1]);
  // Put the child in its group from here too, so that the group exists
  // before anyone signals it, whichever side runs first.
  ::setpgid(pid, pid);
  ChildFailure f{};
  if (winproc::ChildReport(p[0], pid, &f, sizeof f)) {
    r.err = f.err;
    static const char* const steps[] = {"dup", "chdir", "exec", "start"};
    r.step = steps[f.step >= 0 && f.step < 4 ? f.step : 3];
    return;
  }
  r.pid = pid;
}

// The spawner thread and its queue. The spawner lives as long as the
// process, which is what the children's parent-death signal follows; it
// stops and joins its thread when the process exits.
// Set once the spawner is being destroyed (at exit): a fork asked for later
// is refused without it.
std::atomic<bool> spawner_gone{false};

class Spawner {
 public:
  // The spawner, or none once the process is exiting.
  static Spawner* Get() {
    if (spawner_gone.load()) return nullptr;
    static Spawner s;
    return &s;
  }

  static void Refuse(Request& r) {
    r.err = EAGAIN;
    r.step = "fork";
    r.done = true;
  }

  ~Spawner() {
    spawner_gone.store(true);
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    threads_.Join();
  }

  void Fork(Request& r) {
    std::unique_lock lock(mu_);
    if (stopping_) {
      Refuse(r);
      return;
    }
    q_.push_back(&r);
    cv_.notify_all();
    done_cv_.wait(lock, [&] { return r.done; });
  }

 private:
  Spawner() {
    if (!threads_.Go("runner spawner", [this](const base::Context&) { Loop(); })) {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
  }

  void Loop() {
    std::unique_lock lock(mu_);
    while (true) {
      cv_.wait(lock, [&] { return !q_.empty() || stopping_; });
      if (q_.empty()) return;
      Request* r = q_.front();
      q_.pop_front();
      if (stopping_) {
        Refuse(*r);
        done_cv_.notify_all();
        continue;
      }
      lock.unlock();
      DoFork(*r);
      lock.lock();
      r->done = true;
      done_cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable done_cv_;
  std::deque<Request*> q_;
  bool stopping_ = false;
  base::TaskGroup threads_;  // last: joined before the queue goes
};

}  // namespace

Result<std::shared_ptr<Job>> ForkGroup(const Cmd& cmd, const std::string& argv0) {
  // Everything the child touches is built here, before the fork.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(argv0.empty() ? cmd.Path.c_str() : argv0.c_str()));
  for (const auto& a : cmd.Args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  if (cmd.Env) {
    env_store = *cmd.Env;
  } else {
    for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  }
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);

  Request r;
  r.path = cmd.Path.c_str();
  r.argv = argv.data();
  r.envp = envp.data();
  r.dir = cmd.Dir.c_str();
  r.fds[0] = cmd.Stdin;
  r.fds[1] = cmd.Stdout;
  r.fds[2] = cmd.Stderr;
  for (int attempt = 0;; ++attempt) {
    if (Spawner* s = Spawner::Get()) {
      s->Fork(r);
    } else {
      Spawner::Refuse(r);
    }
    if (r.pid >= 0 || std::string_view(r.step) != "exec" || !RetryBusyExec(r.err, attempt)) break;
    r.err = 0;
    r.step = "";
    r.done = false;
  }
  if (r.pid < 0) {
    if (std::string_view(r.step) == "chdir") {
      return Errorf("chdir {}: {}", cmd.Dir, std::strerror(r.err));
    }
    return Errorf("fork/exec {}: {}", cmd.Path, std::strerror(r.err));
  }
  int fd = PidfdOpen(r.pid);
  if (fd < 0) {
    int err = errno;
    ::kill(r.pid, SIGKILL);
    int st;
    ::waitpid(r.pid, &st, 0);
    return SysErr("pidfd_open", err);
  }
  return std::shared_ptr<Job>(std::make_shared<PosixJob>(r.pid, fd, true));
}

namespace detail {
// Used by the group table: a group-wide signal on a job made by ForkGroup.
void SignalJobGroup(Job& job, int sig) {
  if (auto* f = dynamic_cast<PosixJob*>(&job)) {
    f->SignalTree(sig);
  } else if (sig == SIGKILL) {
    (void)job.Terminate();
  } else {
    (void)job.CtrlBreak();
  }
}
}  // namespace detail

}  // namespace orim::winproc
