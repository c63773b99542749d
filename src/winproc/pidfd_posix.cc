#include "winproc/pidfd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <thread>

#include "base/thread.h"
#include "base/wait.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace orim::winproc {

namespace {

// The soft limit before RaiseOpenFiles; read in forked children, so plain
// values set before the flag.
rlim_t child_soft = 0;
std::atomic<bool> child_soft_set{false};

}  // namespace

std::function<void()> RaiseOpenFiles() {
  struct rlimit old {};
  if (::getrlimit(RLIMIT_NOFILE, &old) != 0 || old.rlim_cur == old.rlim_max) return [] {};
  struct rlimit raised = old;
  raised.rlim_cur = old.rlim_max;
  child_soft = old.rlim_cur;
  child_soft_set.store(true);
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    child_soft_set.store(false);
    return [] {};
  }
  return [old] {
    child_soft_set.store(false);
    (void)::setrlimit(RLIMIT_NOFILE, &old);
  };
}

void ChildSignals() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

int ChildStdio(const int fds[3]) {
  // Every one goes above 2 first, so that placing one never clobbers
  // another still to be placed.
  int src[3];
  for (int i = 0; i < 3; ++i) {
    int fd = fds[i];
    if (fd < 0) {
      fd = ::open("/dev/null", (i == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
      if (fd < 0) return errno;
    }
    src[i] = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (src[i] < 0) return errno;
  }
  for (int i = 0; i < 3; ++i) {
    if (::dup2(src[i], i) < 0) return errno;
  }
  return 0;
}

bool RetryBusyExec(int err, int attempt) {
  constexpr int kTries = 11;
  if (err != ETXTBSY || attempt >= kTries - 1) return false;
  const auto pause = std::min(std::chrono::milliseconds(2 << attempt), std::chrono::milliseconds(1000));
  std::this_thread::sleep_for(pause);
  return true;
}

bool ChildReport(int pipe_fd, pid_t pid, void* report, size_t n) {
  ssize_t got;
  do {
    got = ::read(pipe_fd, report, n);
  } while (got < 0 && errno == EINTR);
  ::close(pipe_fd);
  if (got != static_cast<ssize_t>(n)) return false;
  int st;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  return true;
}

namespace {

constexpr int kFirstInherited = 3;  // above the three streams

bool ByCloseRange() { return ::close_range(kFirstInherited, ~0U, CLOSE_RANGE_CLOEXEC) == 0; }

// Reads the folder with getdents64 into a buffer on the stack: opendir
// allocates, which a forked child of a threaded process must not.
bool ByProcFd() {
  const int dir = ::open("/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(8) char buf[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      // struct linux_dirent64: inode (8), offset (8), record length (2),
      // type (1), then the name.
      unsigned short reclen;
      std::memcpy(&reclen, buf + off + 16, sizeof reclen);
      const char* name = buf + off + 19;
      int fd = 0;
      bool number = *name != '\0';
      for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') {
          number = false;
          break;
        }
        fd = fd * 10 + (*c - '0');
      }
      if (number && fd >= kFirstInherited && fd != dir) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
      off += reclen;
    }
  }
  ::close(dir);
  return true;
}

// No descriptor is numbered at or above the soft limit unless the limit was
// lowered after it was opened; this process only ever raises it.
bool ByLimit() {
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
  constexpr rlim_t kMost = rlim_t{1} << 20;
  const rlim_t end = rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > kMost ? kMost : rl.rlim_cur;
  for (rlim_t fd = kFirstInherited; fd < end; ++fd) (void)::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  return true;
}

}  // namespace

bool CloseInheritedFiles(CloseWay way) {
  switch (way) {
    case CloseWay::kCloseRange: return ByCloseRange();
    case CloseWay::kProcFd: return ByProcFd();
    case CloseWay::kLimit: return ByLimit();
  }
  return false;
}

void CloseInheritedFiles() {
  if (!ByCloseRange() && !ByProcFd()) (void)ByLimit();
}

void RestoreOpenFiles() {
  if (!child_soft_set.load()) return;
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return;
  rl.rlim_cur = child_soft;
  (void)::setrlimit(RLIMIT_NOFILE, &rl);
}

int PidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }

int PidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

int WaitPidfd(int fd, siginfo_t* si, int options) {
  std::memset(si, 0, sizeof *si);
  int r;
  do {
    r = ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd), si, options);
  } while (r < 0 && errno == EINTR);
  return r;
}

ExitStatus FromSiginfo(const siginfo_t& si) {
  ExitStatus s;
  if (si.si_code == CLD_EXITED) {
    s.code = si.si_status;
  } else {
    s.signal = si.si_status;
  }
  return s;
}

void Reaped::Set(ExitStatus s) {
  {
    std::lock_guard lock(mu);
    status = s;
  }
  cv.notify_all();
}

namespace {

// Set once the process's reaper is being destroyed (at exit): a job let go
// of later, from another static's destructor, is collected without it.
std::atomic<bool> process_reaper_gone{false};

// The process the reaper's threads run in. A child forked from it (a test
// that forks to change its user, say) has none of them: joining one there
// fails, so a child collects its leaders without that reaper.
std::atomic<pid_t> process_reaper_pid{0};

struct ProcessReaper final : Reaper {
  ProcessReaper() { process_reaper_pid.store(::getpid()); }
  ~ProcessReaper() { process_reaper_gone.store(true); }
};

}  // namespace

Reaper& Reaper::Process() {
  static ProcessReaper reaper;
  return reaper;
}

void Reaper::Reap(int fd, std::shared_ptr<Reaped> state) {
  siginfo_t si;
  const int r = WaitPidfd(fd, &si, WEXITED | WNOHANG);
  if (r == 0 && si.si_pid != 0) {
    state->Set(FromSiginfo(si));
    ::close(fd);
    return;
  }
  if (r < 0 && errno == ECHILD) {
    state->Set(ExitStatus{});
    ::close(fd);
    return;
  }
  auto body = [fd, state](const base::Context& ctx) {
    const bool ok = base::Guarded("winproc reaper", nullptr, [&] {
      // The pidfd reads once the leader has ended; the wait then returns
      // at once. The owner's end stops the wait.
      siginfo_t info;
      if (base::WaitFD(ctx, fd, POLLIN) && WaitPidfd(fd, &info, WEXITED) == 0) {
        state->Set(FromSiginfo(info));
      } else {
        state->Set(ExitStatus{});
      }
    });
    if (!ok) state->Set(ExitStatus{});  // a waiter must not wait for ever
    ::close(fd);
  };
  if (!threads_.Go("winproc reaper", body)) {
    state->Set(ExitStatus{});
    ::close(fd);
  }
}

void Reap(int fd, std::shared_ptr<Reaped> state) {
  const pid_t owner = process_reaper_pid.load();
  if (process_reaper_gone.load() || (owner != 0 && owner != ::getpid())) {
    siginfo_t si;
    const bool ended = WaitPidfd(fd, &si, WEXITED | WNOHANG) == 0 && si.si_pid != 0;
    state->Set(ended ? FromSiginfo(si) : ExitStatus{});
    ::close(fd);
    return;
  }
  Reaper::Process().Reap(fd, std::move(state));
}

}  // namespace orim::winproc
