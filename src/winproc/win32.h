// The Windows calls a job is built from, as a layer of our own: the
// Windows build binds it to the system (win32_windows.cc); the job logic
// over it (job_win32.cc) is plain code that builds, and is checked against
// a stand-in, on every system.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "winproc/winproc.h"

namespace orim::winproc::win32 {

using Handle = uintptr_t;  // 0: none

// Rights asked for when opening the leader: SYNCHRONIZE,
// PROCESS_QUERY_LIMITED_INFORMATION, PROCESS_SET_QUOTA, PROCESS_TERMINATE.
inline constexpr uint32_t kLeaderRights = 0x101101;
inline constexpr uint32_t kErrorNoMoreFiles = 18;
inline constexpr uint32_t kCtrlBreakEvent = 1;
inline constexpr uint32_t kKillOnJobClose = 0x2000;

// A system error: the Windows error code travels as the error's detail.
struct SysError {
  uint32_t code = 0;
};
Error MakeSysError(uint32_t code, std::string text);
// The code of a system error, 0 when the error carries none.
uint32_t ErrorCode(const Error& err);

// The started child as the platform start hands it back (exec.Cmd's
// process): it can be killed and waited for.
class Child {
 public:
  virtual ~Child() = default;
  virtual uint32_t Pid() const = 0;
  virtual Result<void> Kill() = 0;
  virtual Result<ExitStatus> Wait(const base::Context& ctx) = 0;
};

struct ThreadEntry {
  uint32_t thread_id = 0;
  uint32_t owner_process_id = 0;
};

class Api {
 public:
  virtual ~Api() = default;
  // Starts the command with its creation attributes (a prepared command
  // starts suspended, in its own group, without a console window).
  virtual Result<std::unique_ptr<Child>> StartProcess(const Cmd& cmd) = 0;
  virtual Result<Handle> OpenProcess(uint32_t rights, bool inherit, uint32_t pid) = 0;
  virtual Result<Handle> CreateJobObject() = 0;
  // SetInformationJobObject with the extended limit information: the only
  // limit flag is JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE, or no flag at all.
  virtual Result<void> SetKillOnClose(Handle job, bool on) = 0;
  virtual Result<void> AssignProcessToJobObject(Handle job, Handle process) = 0;
  // A snapshot of every thread of the system.
  virtual Result<Handle> CreateThreadSnapshot() = 0;
  // The first and next entries; the end comes as the system error 18.
  virtual Result<ThreadEntry> Thread32First(Handle snapshot) = 0;
  virtual Result<ThreadEntry> Thread32Next(Handle snapshot) = 0;
  // OpenThread with the suspend-and-resume right.
  virtual Result<Handle> OpenThread(uint32_t thread_id) = 0;
  virtual Result<void> ResumeThread(Handle thread) = 0;
  // WaitForSingleObject with a zero time-out: true when signalled.
  virtual Result<bool> Signalled(Handle process) = 0;
  virtual Result<void> TerminateJobObject(Handle job, uint32_t exit_code) = 0;
  virtual Result<void> TerminateProcess(Handle process, uint32_t exit_code) = 0;
  virtual Result<void> GenerateConsoleCtrlEvent(uint32_t event, uint32_t group) = 0;
  // QueryInformationJobObject, basic accounting: the active processes.
  virtual Result<uint32_t> ActiveProcesses(Handle job) = 0;
  virtual Result<void> CloseHandle(Handle h) = 0;
};

// The system binding; only the Windows build has one.
Api* System();

// StartWith runs the job start over the given layer.
Result<std::shared_ptr<Job>> StartWith(std::shared_ptr<Api> api, const Cmd& cmd);

}  // namespace orim::winproc::win32
