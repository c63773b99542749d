// Process trees the server can stop as a whole: every engine run and every
// short helper command starts as the leader of a process group of its own
// (the stand-in for a kill-on-close job object), held in one process-wide
// table from its start to its release; and the helper commands themselves
// (RunCmd, with their environment and program search).
//
// Children are forked from one long-lived thread and get SIGKILL as their
// parent-death signal, so an engine never outlives a crashed server. Their
// descendants do not inherit that signal: each live group is recorded
// under the data folder's run/ folder and the next server start ends the
// groups a crashed one left (checking the leader's start time, so that a
// reused process id is never signalled).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "config/config.h"
#include "winproc/winproc.h"

namespace orim::winproc {

// A stop request, passed where a platform signal goes.
struct winSignal {
  int v = 2;
  void Signal() const {}
  // "interrupt", "terminate" or "killed".
  std::string String() const;
  bool operator==(const winSignal&) const = default;
};
inline constexpr winSignal kInterrupt{0};
inline constexpr winSignal kTerminate{1};
inline constexpr winSignal kKill{2};

// The POSIX signal a stop request sends to a group: SIGINT, SIGTERM, SIGKILL.
int PosixSignal(winSignal s);

// ForkGroup starts the command as the leader of a new process group, forked
// from the process's spawner thread with SIGKILL as its parent-death signal
// and every signal at its default disposition (spawn.cc; everything the
// child does before exec is in one function there, ChildMain). The program
// path must name the file (no search). Exec failures come back as
// "fork/exec PATH: TEXT". argv0 is the program name the child sees (empty:
// the path). The job is a process-group PosixJob (posix_job.h).
Result<std::shared_ptr<Job>> ForkGroup(const Cmd& cmd, const std::string& argv0 = "");

// The folder of the live-group records (the data folder's "run/groups");
// empty: groups are not recorded. Set once by the wiring (Runner::Run).
void SetGroupRecordDir(std::string dir);
std::string GroupRecordDir(const config::Config& cfg);

// EndStaleGroups ends the groups that a previous server process recorded
// and left behind: a group is killed only while its leader still has the
// recorded start time (or, the leader gone, every member started after it)
// in the same boot. Every record is removed. Returns the number of groups
// that were signalled.
int EndStaleGroups(const std::string& dir, const base::LogFunc& logf);

// Ignores SIGPIPE in this process (once); children get the default.
void IgnoreSIGPIPE();

// The four operations over the process-wide table.
// startGroup starts a prepared command (Prepare) and records it.
Result<std::shared_ptr<Job>> startGroup(const Cmd& cmd, const std::string& argv0 = "");
// endGroup drops the entry and lets go of the tree without ending it.
void endGroup(int pid);
// signalPid: kill ends the leader only; interrupt and terminate go to the
// leader's group. signalGroup: every request goes to the whole group.
void signalPid(int pid, winSignal sig);
void signalGroup(int pid, winSignal sig);
// Whether the table holds the id (for tests and the status view).
bool groupLive(int pid);

// The processes of a group that have not ended (zombies excluded).
std::vector<int> GroupMembers(int pgid);

// The exit code of a wait: the status when there is one, else the exit
// error in the wait error's chain, else -1. A signal death is -1.
int exitCode(const Result<ExitStatus>& wait);

// The POSIX search path used when the server has none.
inline constexpr const char* kDefaultPosixPath = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
// The Windows search path used when the server has none.
inline constexpr const char* kDefaultWindowsPath =
    "C:\\Windows\\system32;C:\\Windows;C:\\Windows\\System32\\Wbem;C:\\Windows\\System32\\WindowsPowerShell\\v1.0\\";
// The search path of this system when the server has none.
const char* DefaultPath();

// The Windows completions of a child environment: the Windows variables
// the lookup has, USERPROFILE from HOME, USER and LOGNAME from USERNAME, and
// CLAUDE_CODE_GIT_BASH_PATH from git_bash(PATH) unless already set.
void windowsEnv(std::map<std::string, std::string>& env, const base::LookupEnv& lookup,
                const std::function<std::string(const std::string&)>& git_bash);
// windowsEnv with this system's Git Bash finder (none off Windows).
void completeEnv(std::map<std::string, std::string>& env, const base::LookupEnv& lookup);

// The minimal environment of helper commands: PATH (the server's, or the
// default), LANG, GIT_TERMINAL_PROMPT, HOME, then the Windows completions.
std::map<std::string, std::string> DefaultRunEnv(const config::Config& cfg,
                                                 const base::LookupEnv& lookup = {});

// What RunCmd takes after the argument list.
struct CmdOptions {
  std::string Dir = {};                   // "": the server's own folder
  std::optional<std::string> Input = {};  // standard input; none reads nothing
  std::chrono::duration<double> Timeout{0};  // 0 or less: 120 s
  std::optional<std::map<std::string, std::string>> Env = {};  // none: DefaultRunEnv
  bool StdoutOnly = false;            // standard error is discarded
  std::chrono::duration<double> WaitDelay{0};  // 0 or less: 5 s
};

struct CmdResult {
  int Code = 0;
  std::string Output;
};

// RunCmd runs a short helper command in a group of its own under a time
// limit and collects its output. The error is set for "run_cmd: no
// command", a program not found, a start failure, and the caller's
// context ending; a time-out is (124, "timed out: ARGS") without an error.
struct CmdOutcome {
  CmdResult Res;
  std::optional<Error> Err;
};
CmdOutcome RunCmd(const base::Context& ctx, const config::Config& cfg,
                  const std::vector<std::string>& args, const CmdOptions& opt = {});

// Text with each run of invalid UTF-8 bytes replaced by one U+FFFD.
std::string ValidUTF8(std::string_view s);

// The sorted NAME=value list a child gets.
std::vector<std::string> EnvList(const std::map<std::string, std::string>& env);

// The not-found error of RunCmd and the engine lookup.
Error NotFoundError(const std::string& name);

}  // namespace orim::winproc
