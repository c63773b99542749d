// The Win32 layer bound to the system, and Start, Run and Output of the
// Windows build. Only the Windows build compiles this file.
#include <windows.h>
#include <io.h>
#include <tlhelp32.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "base/taskgroup.h"
#include "base/utf8.h"
#include "base/wait.h"
#include "winproc/win32.h"

namespace orim::winproc::win32 {

namespace {

// Turns the calling thread's last error into an Error with the system's message. An empty what
// gives the bare message, otherwise what goes in front.
Error LastError(std::string_view what) {
  // Read first, since a later system call may replace it.
  DWORD code = ::GetLastError();
  char buf[512];
  DWORD n = ::FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                             sizeof buf, nullptr);
  std::string text(buf, n);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == '.')) text.pop_back();
  return MakeSysError(code, what.empty() ? text : fmt::format("{}: {}", what, text));
}

std::wstring Wide(std::string_view s) {
  if (s.empty()) return {};
  // The first call only measures. With an explicit length n counts no terminating null; a zero
  // length would make the call fail, hence the early return.
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// The quoting of one argument for the command line (the rules of
// CommandLineToArgvW).
std::string EscapeArg(const std::string& a) {
  // Without the quotes an empty argument would vanish from the command line.
  if (a.empty()) return "\"\"";
  if (a.find_first_of(" \t\"") == std::string::npos) return a;
  std::string out = "\"";
  size_t slashes = 0;
  for (char c : a) {
    if (c == '\\') {
      ++slashes;
      continue;
    }
    // Backslashes before a quote are doubled and one more escapes the quote: one backslash and a
    // quote become three backslashes and a quote. Before other characters they go out unchanged.
    if (c == '"') out.append(slashes * 2 + 1, '\\');
    else out.append(slashes, '\\');
    slashes = 0;
    out += c;
  }
  // Trailing backslashes now stand before the closing quote; undoubled, the last one would escape
  // it.
  out.append(slashes * 2, '\\');
  out += '"';
  return out;
}

// A descriptor's handle stays with the descriptor. A negative fd opens NUL, and that new handle is
// the caller's to close.
HANDLE StdHandle(int fd, bool write) {
  if (fd >= 0) return reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  return ::CreateFileW(L"NUL", write ? GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                       OPEN_EXISTING, 0, nullptr);
}

// What a process-end callback tells the waiting thread.
struct Ended {
  std::mutex mu;
  std::condition_variable_any cv;
  bool done = false;
};

VOID CALLBACK OnEnded(PVOID param, BOOLEAN /*timed_out*/) {
  auto* e = static_cast<Ended*>(param);
  {
    std::lock_guard lock(e->mu);
    // Set under the lock, so the waiter cannot miss it between testing done and going to sleep.
    e->done = true;
  }
  e->cv.notify_all();
}

class SysChild : public Child {
 public:
  // Takes over the process handle. While it is open the system does not give the pid to another
  // process.
  SysChild(HANDLE process, DWORD pid) : process_(process), pid_(pid) {}
  ~SysChild() override { ::CloseHandle(process_); }
  uint32_t Pid() const override { return pid_; }
  Result<void> Kill() override {
    // Termination is only requested here; a caller that needs the process gone must Wait
    // afterwards.
    if (!::TerminateProcess(process_, 1)) return LastError("TerminateProcess");
    return Ok();
  }
  Result<ExitStatus> Wait(const base::Context& ctx) override {
    // A context that has already ended fails the wait, even when the process has exited too.
    if (auto err = ctx.Err(); !err) return Fail(err.error());
    // The system signals the end of the process on one of its pool
    // threads; this thread waits for that, or for the context, through the
    // one wait of the program.
    Ended ended;
    HANDLE wait = nullptr;
    // A process handle stays signalled after the exit, so without WT_EXECUTEONLYONCE the callback
    // would keep firing.
    if (!::RegisterWaitForSingleObject(&wait, process_, OnEnded, &ended, INFINITE, WT_EXECUTEONLYONCE)) {
      return LastError("RegisterWaitForSingleObject");
    }
    bool done = false;
    {
      std::unique_lock lock(ended.mu);
      done = base::Wait(ended.cv, lock, ctx, [&] { return ended.done; });
    }
    // Returns once a callback under way has finished, so `ended` may go.
    ::UnregisterWaitEx(wait, INVALID_HANDLE_VALUE);
    if (!done) {
      auto err = ctx.Err();
      return Fail(err ? Errorf("wait interrupted") : err.error());
    }
    DWORD code = 0;
    if (!::GetExitCodeProcess(process_, &code)) return LastError("GetExitCodeProcess");
    // Codes above the int range turn negative: 0xC0000005 becomes -1073741819. The signal is 0, as
    // Windows has none to report.
    return ExitStatus{static_cast<int>(code), 0};
  }

 private:
  HANDLE process_;
  DWORD pid_;
};

class SysApi : public Api {
 public:
  Result<std::unique_ptr<Child>> StartProcess(const Cmd& cmd) override {
    std::string line = EscapeArg(cmd.Path);
    for (const auto& a : cmd.Args) line += " " + EscapeArg(a);
    std::wstring wline = Wide(line);
    std::wstring env;
    if (cmd.Env) {
      for (const auto& e : *cmd.Env) {
        env += Wide(e);
        // Each entry ends with a null and one more null ends the block: A=1 and B=2 become A=1,
        // null, B=2, null, null.
        env.push_back(L'\0');
      }
      env.push_back(L'\0');
    }
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    const ProcAttr attr = cmd.SysProcAttr.value_or(ProcAttr{});
    if (attr.HideWindow) {
      si.dwFlags |= STARTF_USESHOWWINDOW;
      si.wShowWindow = SW_HIDE;
    }
    si.hStdInput = StdHandle(cmd.Stdin, false);
    si.hStdOutput = StdHandle(cmd.Stdout, true);
    si.hStdError = StdHandle(cmd.Stderr, true);
    // The child gets only inheritable handles, and those from descriptors, such as the pipe end
    // made in Output, may not be marked so yet.
    for (HANDLE h : {si.hStdInput, si.hStdOutput, si.hStdError}) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    PROCESS_INFORMATION pi{};
    std::wstring dir = Wide(cmd.Dir);
    // CreateProcessW may write into the command line, so it gets the string's own buffer. The
    // environment is wide text, which the added flag declares; a null one inherits ours.
    BOOL ok = ::CreateProcessW(nullptr, wline.data(), nullptr, nullptr, TRUE,
                               attr.CreationFlags | CREATE_UNICODE_ENVIRONMENT, cmd.Env ? env.data() : nullptr,
                               dir.empty() ? nullptr : dir.c_str(), &si, &pi);
    // Only the NUL handles opened above are closed; the others belong to the caller's descriptors.
    if (cmd.Stdin < 0) ::CloseHandle(si.hStdInput);
    if (cmd.Stdout < 0) ::CloseHandle(si.hStdOutput);
    if (cmd.Stderr < 0) ::CloseHandle(si.hStdError);
    if (!ok) return LastError(fmt::format("exec: {}", cmd.Path));
    ::CloseHandle(pi.hThread);
    return std::unique_ptr<Child>(std::make_unique<SysChild>(pi.hProcess, pi.dwProcessId));
  }
  Result<Handle> OpenProcess(uint32_t rights, bool inherit, uint32_t pid) override {
    HANDLE h = ::OpenProcess(rights, inherit ? TRUE : FALSE, pid);
    if (h == nullptr) return LastError("");
    return reinterpret_cast<Handle>(h);
  }
  Result<Handle> CreateJobObject() override {
    HANDLE h = ::CreateJobObjectW(nullptr, nullptr);
    if (h == nullptr) return LastError("");
    return reinterpret_cast<Handle>(h);
  }
  Result<void> SetKillOnClose(Handle job, bool on) override {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION info{};
    // The call replaces the job's limits, so the zeroed structure clears a flag set earlier.
    if (on) info.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!::SetInformationJobObject(H(job), JobObjectExtendedLimitInformation, &info, sizeof info)) return LastError("");
    return Ok();
  }
  Result<void> AssignProcessToJobObject(Handle job, Handle process) override {
    if (!::AssignProcessToJobObject(H(job), H(process))) return LastError("");
    return Ok();
  }
  Result<Handle> CreateThreadSnapshot() override {
    HANDLE h = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    // Failure is INVALID_HANDLE_VALUE here, not null as with the other handles opened in this
    // class.
    if (h == INVALID_HANDLE_VALUE) return LastError("");
    return reinterpret_cast<Handle>(h);
  }
  Result<ThreadEntry> Thread32First(Handle snapshot) override { return Entry(snapshot, true); }
  Result<ThreadEntry> Thread32Next(Handle snapshot) override { return Entry(snapshot, false); }
  Result<Handle> OpenThread(uint32_t thread_id) override {
    HANDLE h = ::OpenThread(THREAD_SUSPEND_RESUME, FALSE, thread_id);
    if (h == nullptr) return LastError("");
    return reinterpret_cast<Handle>(h);
  }
  Result<void> ResumeThread(Handle thread) override {
    // The result is the previous suspend count, so 0 is a success as well; only -1 is a failure.
    if (::ResumeThread(H(thread)) == static_cast<DWORD>(-1)) return LastError("");
    return Ok();
  }
  Result<bool> Signalled(Handle process) override {
    DWORD r = ::WaitForSingleObject(H(process), 0);
    if (r == WAIT_FAILED) return LastError("");
    return r == WAIT_OBJECT_0;
  }
  Result<void> TerminateJobObject(Handle job, uint32_t code) override {
    if (!::TerminateJobObject(H(job), code)) return LastError("");
    return Ok();
  }
  Result<void> TerminateProcess(Handle process, uint32_t code) override {
    if (!::TerminateProcess(H(process), code)) return LastError("");
    return Ok();
  }
  Result<void> GenerateConsoleCtrlEvent(uint32_t event, uint32_t group) override {
    if (!::GenerateConsoleCtrlEvent(event, group)) return LastError("");
    return Ok();
  }
  Result<uint32_t> ActiveProcesses(Handle job) override {
    JOBOBJECT_BASIC_ACCOUNTING_INFORMATION info{};
    if (!::QueryInformationJobObject(H(job), JobObjectBasicAccountingInformation, &info, sizeof info, nullptr)) {
      return LastError("");
    }
    return static_cast<uint32_t>(info.ActiveProcesses);
  }
  Result<void> CloseHandle(Handle h) override {
    if (!::CloseHandle(H(h))) return LastError("");
    return Ok();
  }

 private:
  static HANDLE H(Handle h) { return reinterpret_cast<HANDLE>(h); }
  Result<ThreadEntry> Entry(Handle snapshot, bool first) {
    THREADENTRY32 te{};
    // Must be set before the call or it fails; the structure is seven four-byte fields.
    te.dwSize = 28;
    BOOL ok = first ? ::Thread32First(H(snapshot), &te) : ::Thread32Next(H(snapshot), &te);
    // The end of the list arrives here too, so callers tell it from a real failure by its code,
    // kErrorNoMoreFiles.
    if (!ok) return LastError("");
    return ThreadEntry{te.th32ThreadID, te.th32OwnerProcessID};
  }
};

}  // namespace

Api* System() {
  static SysApi api;
  return &api;
}

}  // namespace orim::winproc::win32

namespace orim::winproc {

namespace {
// The empty owner makes a pointer that deletes nothing, as the layer is a static object.
std::shared_ptr<win32::Api> SystemApi() { return std::shared_ptr<win32::Api>(std::shared_ptr<void>(), win32::System()); }
}  // namespace

Result<std::shared_ptr<Job>> Start(const Cmd& cmd) { return win32::StartWith(SystemApi(), cmd); }

// Nothing here resumes the process, so the command must not carry CREATE_SUSPENDED.
Result<void> Run(const Cmd& cmd) {
  auto child = TRY(win32::System()->StartProcess(cmd));
  auto st = child->Wait(cmd.Ctx.value_or(base::Context()));
  // Kills the child and waits with a fresh context, because the command's own may have ended and
  // would fail the second wait at once.
  if (!st) {
    (void)child->Kill();
    (void)child->Wait(base::Context());
    return Fail(st.error());
  }
  if (!st->Success()) return Error(st->String()).WithDetail(*st);
  return Ok();
}

namespace {

// What the reader of a command's output has read so far. The reader owns
// the pipe's read end; when a process the command left behind keeps the
// pipe open, Output stops it (its blocked read is cancelled) and joins it.
struct PipeReader {
  std::mutex mu;
  std::condition_variable_any cv;
  std::string out;
  bool done = false;
  // Atomic because the read loop tests it without taking mu.
  std::atomic<bool> stop{false};
  // The reading thread's own handle while it reads (under mu), for
  // cancelling its blocked read.
  HANDLE thread = nullptr;
};

// Reads the pipe into reader until its end, a failed read or a stop.
void ReadPipe(PipeReader& reader, HANDLE r) {
  // GetCurrentThread gives a pseudo handle that means whichever thread uses it. StopReader needs a
  // real one, with the right that CancelSynchronousIo asks for.
  HANDLE self = nullptr;
  if (::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &self,
                        THREAD_TERMINATE, FALSE, 0)) {
    std::lock_guard lock(reader.mu);
    reader.thread = self;
  }
  char buf[16384];
  DWORD n = 0;
  // The read blocks outside the lock, so Output can copy what has arrived meanwhile. It fails once
  // the last write end is closed.
  while (!reader.stop.load() && ::ReadFile(r, buf, sizeof buf, &n, nullptr) && n > 0) {
    std::lock_guard lock(reader.mu);
    reader.out.append(buf, n);
  }
  ::CloseHandle(r);
  {
    std::lock_guard lock(reader.mu);
    // Cleared under the lock before the handle is closed, so StopReader cannot cancel through a
    // closed handle.
    reader.thread = nullptr;
    reader.done = true;
  }
  if (self != nullptr) ::CloseHandle(self);
  reader.cv.notify_all();
}

// Stops the reader and joins it: its pending read is cancelled until it
// has seen the stop.
void StopReader(PipeReader& reader, base::TaskGroup& threads) {
  reader.stop.store(true);
  // One cancel may not be enough: it does nothing if it falls between the reader's test of stop
  // and its ReadFile. So it is repeated every 10 ms until done is set.
  for (;;) {
    std::unique_lock lock(reader.mu);
    if (base::Wait(reader.cv, lock, base::Context(), [&] { return reader.done; },
                   base::Clock::now() + std::chrono::milliseconds(10))) {
      break;
    }
    if (reader.thread != nullptr) ::CancelSynchronousIo(reader.thread);
  }
  threads.Join();
}

}  // namespace

Result<std::string> Output(const Cmd& cmd) {
  HANDLE r = nullptr, w = nullptr;
  if (!::CreatePipe(&r, &w, nullptr, 0)) return Errorf("pipe: error {}", ::GetLastError());
  Cmd c = cmd;
  // The descriptor takes over w, so closing it after the start closes our write end. Left open, it
  // would keep the reader from ever seeing the end of the pipe.
  c.Stdout = ::_open_osfhandle(reinterpret_cast<intptr_t>(w), 0);
  auto child = win32::System()->StartProcess(c);
  ::_close(c.Stdout);
  if (!child) {
    ::CloseHandle(r);
    return Fail(child.error());
  }
  auto reader = std::make_shared<PipeReader>();
  base::TaskGroup threads;  // after reader: joined before it goes
  // The reader must run before the wait below: a child that fills the pipe blocks until someone
  // reads it. From here on the thread closes r.
  if (!threads.Go("winproc output reader", [reader, r](const base::Context&) { ReadPipe(*reader, r); })) {
    ::CloseHandle(r);
    (void)(*child)->Kill();
    return Error("output: cannot start the reader thread");
  }
  auto st = (*child)->Wait(cmd.Ctx.value_or(base::Context()));
  if (!st) {
    (void)(*child)->Kill();
    StopReader(*reader, threads);
    return Fail(st.error());
  }
  std::string out;
  {
    // The result of the wait does not matter: done or not, what has been read by now is the
    // output.
    std::unique_lock lock(reader->mu);
    (void)base::Wait(reader->cv, lock, base::Context(), [&] { return reader->done; },
                     base::Clock::now() + kOutputGrace);
    out = reader->out;
  }
  StopReader(*reader, threads);
  if (!st->Success()) return Error(st->String()).WithDetail(*st);
  return out;
}

}  // namespace orim::winproc
