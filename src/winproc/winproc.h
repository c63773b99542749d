// Process trees that can be stopped together, and the Windows rules for
// finding programs.
//
// A Job is one started process tree: its leader and every process the
// leader starts. On Windows it is a kill-on-close job object; here it is
// the leader's own process group, with the leader held through a pidfd.
// The Windows path rules (PATHEXT, WinLookPath, GitBash) are the same on
// every system; they read the environment and the file system through Host, so
// they can be checked anywhere.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orim::winproc {

// Windows process creation flags.
inline constexpr uint32_t CREATE_SUSPENDED = 0x4;
inline constexpr uint32_t CREATE_NEW_PROCESS_GROUP = 0x200;
inline constexpr uint32_t CREATE_NO_WINDOW = 0x8000000;

// The Windows creation attributes of a command.
struct ProcAttr {
  bool HideWindow = false;
  uint32_t CreationFlags = 0;
};

// A command to start.
struct Cmd {
  std::string Path;               // the program; without "/" it is searched on PATH
  std::vector<std::string> Args;  // the arguments after the program name
  std::string Dir;                // working folder; empty: the current one
  // "NAME=value" entries; nullopt inherits this process's environment.
  std::optional<std::vector<std::string>> Env;
  // Standard streams as file descriptors; -1 connects /dev/null (NUL).
  int Stdin = -1;
  int Stdout = -1;
  int Stderr = -1;
  std::optional<ProcAttr> SysProcAttr;
  // Set by CommandContext: the process is killed when the context ends.
  std::optional<base::Context> Ctx;
};

// Command makes a command for a short-lived child that must not flash a
// console window: hide window and CREATE_NO_WINDOW, nothing else.
Cmd Command(std::string program, std::vector<std::string> args);
// CommandContext is Command, killed when ctx ends.
Cmd CommandContext(const base::Context& ctx, std::string program, std::vector<std::string> args);
// Prepare readies a command for Start: hide window, and CREATE_NO_WINDOW,
// CREATE_NEW_PROCESS_GROUP and CREATE_SUSPENDED added to its flags.
void Prepare(Cmd& cmd);

struct ExitStatus {
  int code = -1;   // the exit code when the process exited
  int signal = 0;  // the signal that ended it, else 0
  bool Success() const { return signal == 0 && code == 0; }
  // "exit status N" or "signal: NAME".
  std::string String() const;
};

// Job is a started process tree. Every operation but Pid and Wait holds the
// job's lock for its whole duration; after Close or Detach, Terminate,
// TerminateLeader and CtrlBreak do nothing and Active fails with "job
// closed". Destroying a job that is still open closes it (kill on close).
class Job {
 public:
  virtual ~Job() = default;
  // The leader's process id (also the id of its process group).
  virtual int Pid() const = 0;
  // Terminate ends every process of the tree.
  virtual Result<void> Terminate() = 0;
  // TerminateLeader ends the leader alone.
  virtual Result<void> TerminateLeader() = 0;
  // CtrlBreak asks the whole tree to stop (CTRL_BREAK on Windows, SIGTERM
  // to the process group here).
  virtual Result<void> CtrlBreak() = 0;
  // Active counts the processes of the tree still running.
  virtual Result<int> Active() = 0;
  // Close ends every process of the tree and lets go of it.
  virtual Result<void> Close() = 0;
  // Detach lets go of the tree without ending it.
  virtual Result<void> Detach() = 0;
  // Wait blocks until the leader has ended and gives its status; it fails
  // with the context's error when ctx ends first. It does not take the
  // job's lock, so stop signals can be sent while a thread waits.
  virtual Result<ExitStatus> Wait(const base::Context& ctx) = 0;
};

// Start starts a prepared command as a new job; an unprepared command is
// refused and nothing is started.
Result<std::shared_ptr<Job>> Start(const Cmd& cmd);

// Run starts the command, waits for it and fails with "exit status N" (the
// status as detail) when it does not succeed. Output does the same and
// gives what the command wrote to its standard output: everything up to the
// end of the pipe, or, when a process the command left behind keeps the
// pipe open, what arrived until kOutputGrace after the command
// itself ended. When the command's context ends, both kill the command and
// fail with the context's error.
inline constexpr std::chrono::milliseconds kOutputGrace{200};
Result<void> Run(const Cmd& cmd);
Result<std::string> Output(const Cmd& cmd);

// Host is how the path rules see the system.
struct Host {
  std::function<std::string(const std::string& name)> Getenv;
  std::function<bool(const std::string& path)> IsRegularFile;
};
// The real environment and file system.
const Host& SystemHost();

// PathExt gives the executable extensions from PATHEXT (default
// ".COM;.EXE;.BAT;.CMD"), lower case, each beginning with ".".
std::vector<std::string> PathExt(const Host& host = SystemHost());
struct Found {
  std::string path;
  bool found = false;
};
// Executable finds the path itself (when it has an executable extension) or
// the path with one of the extensions appended, as a regular file.
Found Executable(const std::string& path, const Host& host = SystemHost());
// WinLookPath searches the Windows PATH text (";"-separated, double quotes
// allowed; an empty item is the current folder) for the name.
std::string WinLookPath(const std::string& name, const std::string& path_list, const Host& host = SystemHost());
// HasDir: the name holds "/", "\" or ":".
bool HasDir(std::string_view name);

// LookPath finds a program on this system, for every caller that starts
// one by name: an empty name is never found; a name with a folder part
// (HasDir) is taken as given; any other name is searched in the ":"
// separated list (SearchPath). The program must be a regular file this
// process may execute. Gives its absolute path (the path as found when
// that cannot be made absolute), or "" when there is none.
std::string LookPath(const std::string& name, const std::string& path_list);
// SearchPath: the first entry of the ":"-separated list (an empty entry is
// ".") that holds the name as a regular file this process may execute,
// joined with the name as it stands; "" when none does.
std::string SearchPath(const std::string& name, const std::string& path_list);
// GitBash finds the bash.exe of Git for Windows.
std::string GitBash(const std::string& path_list, const Host& host = SystemHost());

// Windows path helpers used by the rules above.
std::string WinJoin(const std::vector<std::string>& parts);
std::string WinDir(std::string_view path);
std::string WinBase(std::string_view path);
std::vector<std::string> WinSplitList(std::string_view list);

}  // namespace orim::winproc
