// The job of a Windows build, over the Win32 layer: a kill-on-close job
// object that the suspended child joins before any of its threads runs.
#include <mutex>

#include <fmt/format.h>

#include "winproc/win32.h"

namespace orim::winproc::win32 {

// Starts a suspended child, puts it in a job object and only then lets it run. StartWith drives
// this: NewJob opens the handles and fills the job, Win32Job takes over the child and both
// handles, and Resume wakes the threads last. A failure after the start kills the child and waits
// for it before the error is returned. The mutex guards the two handles, where zero means closed.
Error MakeSysError(uint32_t code, std::string text) { return Error(std::move(text)).WithDetail(SysError{code}); }

// Gives 0 for an error that carries no SysError, so such an error never matches a real code.
uint32_t ErrorCode(const Error& err) {
  const SysError* e = As<SysError>(err);
  return e ? e->code : 0;
}

namespace {

class Win32Job : public Job {
 public:
  Win32Job(std::shared_ptr<Api> api, std::unique_ptr<Child> child, Handle job, Handle proc, uint32_t pid)
      : api_(std::move(api)), child_(std::move(child)), job_(job), proc_(proc), pid_(pid) {}
  ~Win32Job() override { (void)Close(); }

  int Pid() const override { return static_cast<int>(pid_); }

  Result<void> Terminate() override {
    std::lock_guard lock(mu_);
    if (job_ == 0) return Ok();
    return api_->TerminateJobObject(job_, 1);
  }

  Result<void> TerminateLeader() override {
    std::lock_guard lock(mu_);
    if (proc_ == 0) return Ok();
    return api_->TerminateProcess(proc_, 1);
  }

  Result<void> CtrlBreak() override {
    std::lock_guard lock(mu_);
    // The open process handle is what keeps Windows from giving pid_ to another process, so the
    // event is sent only while it is held.
    if (proc_ == 0) return Ok();
    return api_->GenerateConsoleCtrlEvent(kCtrlBreakEvent, pid_);
  }

  Result<int> Active() override {
    std::lock_guard lock(mu_);
    if (job_ == 0) return Errorf("job closed");
    auto n = TRY(api_->ActiveProcesses(job_));
    return static_cast<int>(n);
  }

  // A second call finds both handles zero and returns Ok, which lets the destructor run it after
  // an explicit Close or Detach. The handles are closed even when the termination fails.
  Result<void> Close() override {
    std::lock_guard lock(mu_);
    Result<void> r = Ok();
    if (job_ != 0) r = api_->TerminateJobObject(job_, 1);
    CloseLocked();
    return r;
  }

  Result<void> Detach() override {
    std::lock_guard lock(mu_);
    // The limit must go first, since closing the last handle would otherwise kill the tree. If
    // this fails, both handles stay open and a later Close still ends the tree.
    if (job_ != 0) TRY(api_->SetKillOnClose(job_, false));
    CloseLocked();
    return Ok();
  }

  // Takes no lock, so Close can run on another thread during a long wait. It also works after
  // Close, as it needs only child_.
  Result<ExitStatus> Wait(const base::Context& ctx) override { return child_->Wait(ctx); }

 private:
  void CloseLocked() {
    if (job_ != 0) (void)api_->CloseHandle(job_);
    if (proc_ != 0) (void)api_->CloseHandle(proc_);
    job_ = 0;
    proc_ = 0;
  }

  std::shared_ptr<Api> api_;
  std::unique_ptr<Child> child_;
  std::mutex mu_;
  Handle job_;
  Handle proc_;
  const uint32_t pid_;
};

struct JobHandles {
  Handle job = 0;
  Handle proc = 0;
};

Result<JobHandles> NewJob(Api& api, uint32_t pid) {
  auto proc = api.OpenProcess(kLeaderRights, false, pid);
  if (!proc) return Wrap(proc.error(), fmt::format("open process {}", pid));
  auto job = api.CreateJobObject();
  if (!job) {
    (void)api.TerminateProcess(*proc, 1);
    (void)api.CloseHandle(*proc);
    return Wrap(job.error(), "create job object");
  }
  // The child is still suspended and would stay so, hence it is ended before the handles go.
  auto fail = [&](const Error& err, std::string msg) -> Error {
    (void)api.TerminateProcess(*proc, 1);
    (void)api.CloseHandle(*job);
    (void)api.CloseHandle(*proc);
    return Wrap(err, msg);
  };
  if (auto r = api.SetKillOnClose(*job, true); !r) return fail(r.error(), "set job limits");
  if (auto r = api.AssignProcessToJobObject(*job, *proc); !r) {
    return fail(r.error(), fmt::format("assign process {} to its job", pid));
  }
  return JobHandles{*job, *proc};
}

// Resume runs the threads of the suspended child, found by enumerating the
// threads of the system (the start gives no handle of the first thread).
Result<void> Resume(Api& api, uint32_t pid, Handle proc) {
  auto snap = api.CreateThreadSnapshot();
  if (!snap) return Wrap(snap.error(), "thread snapshot");
  struct Closer {
    Api& api;
    Handle h;
    ~Closer() { (void)api.CloseHandle(h); }
  } closer{api, *snap};

  int resumed = 0;
  std::optional<Error> last;
  auto entry = api.Thread32First(*snap);
  while (entry) {
    if (entry->owner_process_id == pid) {
      auto th = api.OpenThread(entry->thread_id);
      if (!th) {
        last = th.error();
      } else {
        auto r = api.ResumeThread(*th);
        (void)api.CloseHandle(*th);
        if (r) {
          ++resumed;
        } else {
          last = r.error();
        }
      }
    }
    entry = api.Thread32Next(*snap);
  }
  // The loop always ends on an error; only the no-more-files code means the whole list was walked.
  if (ErrorCode(entry.error()) != kErrorNoMoreFiles) return Wrap(entry.error(), "thread enumeration");
  if (resumed > 0) return Ok();
  // A process that has already ended has no thread to resume. That counts as a start, and Wait
  // tells its status.
  if (auto done = api.Signalled(proc); done && *done) return Ok();
  return Wrap(last ? *last : Error("no thread found"), fmt::format("resume process {}", pid));
}

}  // namespace

Result<std::shared_ptr<Job>> StartWith(std::shared_ptr<Api> api, const Cmd& cmd) {
  if (!cmd.SysProcAttr || (cmd.SysProcAttr->CreationFlags & CREATE_SUSPENDED) == 0) {
    return Errorf("winproc.Start: cmd was not prepared (winproc.Prepare)");
  }
  auto child = TRY(api->StartProcess(cmd));
  const uint32_t pid = child->Pid();
  auto handles = NewJob(*api, pid);
  if (!handles) {
    (void)child->Kill();
    (void)child->Wait(base::Context());
    return Fail(handles.error());
  }
  auto job = std::make_shared<Win32Job>(api, std::move(child), handles->job, handles->proc, pid);
  if (auto r = Resume(*api, pid, handles->proc); !r) {
    (void)job->Close();
    (void)job->Wait(base::Context());
    return Fail(r.error());
  }
  return std::shared_ptr<Job>(std::move(job));
}

}  // namespace orim::winproc::win32
