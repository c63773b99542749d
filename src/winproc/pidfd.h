// The leader of a POSIX job held through a pidfd: opening and signalling
// the pidfd, waiting on it, and reaping the leader once it ends. Shared by
// winproc's own job and the runner's forked jobs; not built on Windows.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "winproc/winproc.h"

namespace orim::winproc {

// pidfd_open and pidfd_send_signal; -1 with errno on failure.
int PidfdOpen(pid_t pid);
int PidfdSignal(int fd, int sig);
// waitid on the pidfd with the options, retried on EINTR; si is zeroed
// first, so si_pid stays 0 when WNOHANG finds nothing.
int WaitPidfd(int fd, siginfo_t* si, int options);
// The exit status a waitid result tells: the code of a child that exited,
// else the signal that ended it.
ExitStatus FromSiginfo(const siginfo_t& si);

// The leader's status once reaped.
struct Reaped {
  std::mutex mu;
  std::condition_variable_any cv;
  std::optional<ExitStatus> status;

  void Set(ExitStatus s);
};

// Reap collects the leader (now, or from a thread of its own once it ends)
// and closes its pidfd. A leader that cannot be waited for gets an empty
// status, so a waiter never waits for ever.
void Reap(int fd, std::shared_ptr<Reaped> state);

}  // namespace orim::winproc
