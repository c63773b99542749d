// The one place that talks to the operating system's service manager.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orim::service {

// Queries in a sandbox run nothing and fail with this kind.
inline constexpr ErrorKind kErrNotRun{"not run (sandbox)"};
Error ErrNotRun();

// A command that ran and did not succeed; ExitStatus is its detail.
inline constexpr ErrorKind kErrCommand{"command failed"};
struct ExitStatus {
  int Code = -1;  // the exit code; -1 when the program did not exit normally or did not start
};
// The exit code of a command failure along the cause chain, or -1.
int ExitCode(const Error& err);

enum Mode { ModeReal = 0, ModeDryRun = 1, ModeSandbox = 2 };

// What a query gives: the captured output (also when the command failed)
// and the failure.
struct QueryResult {
  std::string Output;
  Result<void> Err;
};

// The runner of system commands and file changes: one line per action to
// `out` (none: nothing printed; the caller owns the stream).
class Ops {
 public:
  Ops(Mode mode, std::ostream* out) : mode_(mode), out_(out) {}
  // Whether this runner changes anything (false only in a dry run).
  bool Changes() const { return mode_ != ModeDryRun; }
  Result<void> MkdirAll(const std::string& path, unsigned perm);
  QueryResult Query(const base::Context& ctx, const std::vector<std::string>& args);
  Result<void> Remove(const std::string& path);
  Result<void> RemoveAll(const std::string& path);
  Result<void> Run(const base::Context& ctx, const std::vector<std::string>& args);
  Result<void> WriteFile(const std::string& path, std::string_view bytes, unsigned perm);

  Mode mode() const { return mode_; }

 private:
  void print(std::string_view line);
  Mode mode_;
  std::ostream* out_;
};

std::shared_ptr<Ops> NewOps(Mode mode, std::ostream* out);

// Runs a command directly with its standard output and error captured
// together, under 120 s and the context: the output, and on failure
// "<program>: <failure>[: <last 3 lines joined by " / ">]" with the exit
// status as detail. (Ops's Run and Query.)
QueryResult RunCommand(const base::Context& ctx, const std::vector<std::string>& args);

// The process's own environment as a table: what commands run with.
std::map<std::string, std::string> ProcessEnvironment();

// Display is the printed form of a command: words that are empty or hold
// white space or shell characters in single quotes, joined by spaces.
std::string Display(const std::vector<std::string>& args);

// The service manager's view of the service.
struct State {
  std::string Word;  // the manager's word for the state
  bool Running = false;
};

class Manager {
 public:
  virtual ~Manager() = default;
  // The service definition file (empty when there is none).
  virtual std::string File() const = 0;
  // Writes the definition, registers the service and (re)starts it.
  virtual Result<void> Install(const base::Context& ctx, const std::string& definition) = 0;
  virtual std::string Name() const = 0;
  virtual Result<void> Start(const base::Context& ctx) = 0;
  virtual Result<service::State> State(const base::Context& ctx) = 0;
  virtual Result<void> Stop(const base::Context& ctx) = 0;
  // The command a person would type to stop the service.
  virtual std::string StopHint() const = 0;
  // Stops the service, unregisters it and removes its definition file.
  virtual Result<void> Uninstall(const base::Context& ctx) = 0;
};

inline constexpr std::string_view kUnit = "orim-agent.service";
inline constexpr std::string_view kLabel = "ai.orim.agent";
// The slice file of earlier releases, beside the unit; removed on install
// and uninstall.
inline constexpr std::string_view kLegacySlice = "orim-agent-tasks.slice";

class Systemd : public Manager {
 public:
  std::string Unit;
  std::string UnitPath;
  std::shared_ptr<service::Ops> Ops;

  std::string File() const override { return UnitPath; }
  Result<void> Install(const base::Context& ctx, const std::string& definition) override;
  std::string Name() const override { return Unit; }
  Result<void> Start(const base::Context& ctx) override;
  Result<service::State> State(const base::Context& ctx) override;
  Result<void> Stop(const base::Context& ctx) override;
  std::string StopHint() const override;
  Result<void> Uninstall(const base::Context& ctx) override;

 private:
  std::string slice() const;
};

// Unit "orim-agent.service"; an empty path is the system layout's unit
// file, /etc/systemd/system/orim-agent.service.
std::unique_ptr<Systemd> NewSystemd(std::shared_ptr<Ops> ops, const std::string& unit_path);

class Launchd : public Manager {
 public:
  std::string Label;
  std::string PlistPath;
  int UID = 0;
  std::shared_ptr<service::Ops> Ops;
  std::chrono::nanoseconds UnloadWait{0};  // 0: 30 s
  // Called in place of a timer when set.
  std::function<Result<void>(const base::Context&, std::chrono::nanoseconds)> Sleep;

  std::string File() const override { return PlistPath; }
  Result<void> Install(const base::Context& ctx, const std::string& definition) override;
  std::string Name() const override { return Label; }
  Result<void> Start(const base::Context& ctx) override;
  Result<service::State> State(const base::Context& ctx) override;
  Result<void> Stop(const base::Context& ctx) override;
  std::string StopHint() const override;
  Result<void> Uninstall(const base::Context& ctx) override;

  std::string Domain() const;  // "gui/<uid>"
  std::string Target() const;  // "gui/<uid>/<label>"

 private:
  Result<void> pause(const base::Context& ctx, std::chrono::nanoseconds d) const;
  Result<void> waitUnloaded(const base::Context& ctx);
  Result<void> load(const base::Context& ctx, bool kick);
};

// Label "ai.orim.agent"; an empty path is <home>/Library/LaunchAgents/ai.orim.agent.plist.
std::unique_ptr<Launchd> NewLaunchd(std::shared_ptr<Ops> ops, const std::string& home, int uid,
                                    const std::string& plist_path);

// On Windows the desktop app runs the agent itself: no service.
class Windows : public Manager {
 public:
  std::string File() const override { return ""; }
  Result<void> Install(const base::Context& ctx, const std::string& definition) override;
  std::string Name() const override { return "orim-agent"; }
  Result<void> Start(const base::Context& ctx) override;
  Result<service::State> State(const base::Context& ctx) override;
  Result<void> Stop(const base::Context& ctx) override;
  std::string StopHint() const override { return "quit Orim AI from its tray icon"; }
  Result<void> Uninstall(const base::Context& ctx) override;
};

// For gives the backend of an OS: "windows" Windows, "darwin" Launchd,
// anything else Systemd; an empty path is the layout's default.
std::unique_ptr<Manager> For(std::string_view os, std::shared_ptr<Ops> ops, const std::string& home, int uid,
                             const std::string& path);

// Installed: something is at the manager's File (a dangling link counts).
bool Installed(const Manager& m);

// The state word of a `launchctl print` output: the first trimmed line that
// begins with "state = ", without it; empty when there is none.
std::string ParseLaunchdState(std::string_view text);

struct EnvVar {
  std::string Key;
  std::string Value;
};

struct Params {
  std::string OS;
  std::string Exec;  // absolute path of the program
  std::string Path;  // the service's PATH
  std::string Label;
  std::string Home;
  std::string DataDir;
  std::string LogFile;
  std::vector<EnvVar> Env;
};

// Render gives the service definition: the LaunchAgent plist for "darwin",
// the systemd unit otherwise.
Result<std::string> Render(const Params& p);

// WriteAtomic replaces the file through a synced temporary file beside it
// (".<base><random>.tmp"), leaving the target untouched and no temporary
// file on failure.
Result<void> WriteAtomic(const std::string& path, std::string_view bytes, unsigned perm);

}  // namespace orim::service
