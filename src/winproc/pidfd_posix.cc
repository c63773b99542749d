#include "winproc/pidfd.h"

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "base/thread.h"

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace orim::winproc {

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

void Reap(int fd, std::shared_ptr<Reaped> state) {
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
  std::thread([fd, state] {
    const bool ok = base::Guarded("winproc reaper", nullptr, [&] {
      siginfo_t info;
      if (WaitPidfd(fd, &info, WEXITED) == 0) {
        state->Set(FromSiginfo(info));
      } else {
        state->Set(ExitStatus{});
      }
    });
    if (!ok) state->Set(ExitStatus{});  // a waiter must not wait for ever
    ::close(fd);
  }).detach();
}

}  // namespace orim::winproc
