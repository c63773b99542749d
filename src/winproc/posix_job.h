// The job of a POSIX build. With `group` the leader starts in a process
// group of its own, so the group holds the whole tree (short of processes
// that leave it with setsid or setpgid); without, the job is the leader
// alone. The leader is held through a pidfd and is not reaped before Close
// or Detach, so its id (and the group's) cannot be reused while the job is
// open. Start, Run and Output (job_posix.cc, through posix_spawn) and
// ForkGroup (spawn.cc, forked on the spawner thread) make these jobs; not
// built on Windows.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>

#include "winproc/pidfd.h"
#include "winproc/winproc.h"

namespace orim::winproc {

class PosixJob : public Job {
 public:
  PosixJob(pid_t pid, int pidfd, bool group);
  ~PosixJob() override;

  int Pid() const override;
  Result<void> Terminate() override;
  Result<void> TerminateLeader() override;
  Result<void> CtrlBreak() override;
  Result<int> Active() override;
  Result<void> Close() override;
  Result<void> Detach() override;
  Result<ExitStatus> Wait(const base::Context& ctx) override;

  // DupLeader gives a pidfd of the leader of its own (readable once the
  // leader has ended), or -1 once the job let go of it.
  int DupLeader();
  // SignalTree sends the signal to the whole tree (the group, or the leader
  // of a job without one) while the job is open.
  void SignalTree(int sig);

 private:
  Result<void> KillTreeLocked(int sig);
  void ReleaseLocked();

  std::mutex mu_;
  const pid_t pid_;
  int pidfd_;
  const bool group_;
  bool open_ = true;
  std::optional<ExitStatus> exited_;
  std::shared_ptr<Reaped> reaped_ = std::make_shared<Reaped>();
};

}  // namespace orim::winproc
