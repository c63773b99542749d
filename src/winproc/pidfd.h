// The leader of a POSIX job held through a pidfd: opening and signalling
// the pidfd, waiting on it, and reaping the leader once it ends; the open
// files limit the children get and the descriptors they do not. Shared by winproc's own job and the
// runner's forked jobs; not built on Windows.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/taskgroup.h"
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

// Reaper owns the threads that wait for released leaders. Its destructor
// stops and joins them; a leader still running then is left unreaped with
// an empty status.
class Reaper {
 public:
  // The process's own, joined when the process exits.
  static Reaper& Process();

  // Reap collects the leader (now, or from a thread of its own once it
  // ends) and closes its pidfd. A leader that cannot be waited for gets an
  // empty status, so a waiter never waits for ever.
  void Reap(int fd, std::shared_ptr<Reaped> state);
  std::size_t Waiting() const { return threads_.Running(); }

 private:
  base::TaskGroup threads_;
};

// Reap is Reaper::Process().Reap.
void Reap(int fd, std::shared_ptr<Reaped> state);

// RaiseOpenFiles raises this process's soft limit of open descriptors to
// its hard limit (a server holds many connections) and returns the undo.
// The limit found before is what every child gets back before its exec
// (RestoreOpenFiles): the programs we start expect the usual limit.
std::function<void()> RaiseOpenFiles();
// In a forked child, before exec (async-signal-safe, like the next two):
// default dispositions for every signal and an empty mask (the server
// ignores SIGPIPE, its children must not).
void ChildSignals();
// In a forked child: fds[i] (-1: /dev/null) becomes descriptor i; 0, or the
// errno of the step that failed.
int ChildStdio(const int fds[3]);
// In the parent after a fork: reads the child's failure report (n bytes)
// from the read end of its close-on-exec pipe and closes that; a child that
// reported is reaped. True when it reported (it did not get to its exec).
bool ChildReport(int pipe_fd, pid_t pid, void* report, size_t n);
// A program written a moment ago can still be open for writing in a child
// that another thread forked while the file was open (that copy closes at
// the child's own exec); until then its exec fails with ETXTBSY. After such
// a failure, RetryBusyExec waits a little longer on each attempt (from 0)
// and says whether to try again; about 2 s in all.
bool RetryBusyExec(int err, int attempt);
// In a forked child, after ChildStdio: every descriptor above 2 is made
// close-on-exec, so the exec leaves the child only the three streams it was
// handed, whatever this process holds (libraries open descriptors without
// close-on-exec: libcurl's socket pair, for one). The failure report pipe
// stays usable until the exec. Async-signal-safe; tries close_range, then
// /proc/self/fd, then every number below the open files limit.
void CloseInheritedFiles();
// One of those ways alone (for the tests): false when it is not available
// here, and nothing was done.
enum class CloseWay { kCloseRange, kProcFd, kLimit };
bool CloseInheritedFiles(CloseWay way);
// In a forked child, before exec: puts back the soft limit RaiseOpenFiles
// found; nothing when it was not raised. Async-signal-safe.
void RestoreOpenFiles();

}  // namespace orim::winproc
