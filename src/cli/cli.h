// The command line shared by the programs: the command record, what a
// front end hands in (Env), the registry, the dispatcher Run with its
// built-in words, the usage listing, per-command flag parsers and the
// configuration flags most commands share.
//
// Exit codes: 0 success, 1 the work failed, 2 a usage error, an unknown or
// refused command, or a flag error.
#pragma once

#include <functional>
#include <istream>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clocks.h"
#include "base/context.h"
#include "base/env.h"
#include "base/error.h"
#include "config/config.h"
#include "flags/flags.h"
#include "paths/paths.h"
#include "store/store.h"

namespace orim::daemon {
struct Options;
}

namespace orim::cli {

// What a front end hands the command line; one per process, passed by
// reference to every command.
struct Env {
  std::istream* Stdin = nullptr;   // may be absent
  // The operating-system file behind Stdin (-1: none, Stdin is a stream);
  // readers that an interrupt must end, and the terminal prompts, use it.
  int StdinFD = -1;
  std::ostream* Stdout = nullptr;  // absent: std::cout
  std::ostream* Stderr = nullptr;  // absent: std::cerr
  // Absent: the process environment. Run replaces it with a lookup that
  // falls back to the KELMO_AGENT_ names.
  base::LookupEnv LookupEnv;
  bool ServerMain = false;  // the console program: permits server-only commands
  paths::Layout Layout;     // passed to the configuration loader
  bool NoTCP = false;       // the front end's server has no TCP ports
  // Called by serve with the server options just before the server starts,
  // so that a front end can add to them (may be absent).
  std::function<void(daemon::Options&)> Serve;
  // The process's one clocks object: every service a command makes reads
  // it, the server included.
  base::Clocks* Clocks = &base::RealClocks();

  // Seams for tests; empty means the running system.
  std::string OS;          // system name handed to the configuration loader
  std::string Home;        // home folder handed to the configuration loader
  std::string Executable;  // path of the running program
  std::function<bool()> LaunchedFromExplorer;

  std::ostream& Out() const;
  std::ostream& Err() const;
};

using RunFunc = std::function<int(const base::Context& ctx, Env& env, const std::vector<std::string>& args)>;

// One registered command.
struct Command {
  std::string Name;     // one word, or two separated by one space
  std::string Usage;    // argument synopsis after the name
  std::string Summary;  // one line for the listing
  bool Hidden = false;  // left out of the listing, still dispatched
  bool ServerOnly = false;
  RunFunc Run;
};

class Registry {
 public:
  // Register normalises the name's white space. A command without a name
  // or a body, or a name taken twice, is a programming error
  // (std::logic_error).
  void Register(Command c);
  // Lookup finds the longest run of leading arguments, joined by single
  // spaces, that names a command; the rest are its arguments.
  std::pair<const Command*, std::vector<std::string>> Lookup(const std::vector<std::string>& args) const;
  // Subcommands lists, sorted, the second words of names that begin with
  // word and a space.
  std::vector<std::string> Subcommands(std::string_view word) const;
  // Usage writes the listing of the commands that are not hidden.
  void Usage(std::ostream& out) const;

 private:
  std::map<std::string, Command> cmds_;
};

// The program's commands.
const Registry& Commands();
// Each command group adds its commands here.
void RegisterVersion(Registry& r);
void RegisterConfig(Registry& r);
void RegisterDecide(Registry& r);
void RegisterBrowserHarness(Registry& r);
void RegisterHelpers(Registry& r);
void RegisterVerify(Registry& r);
void RegisterChat(Registry& r);
void RegisterServe(Registry& r);
void RegisterUpdate(Registry& r);  // update (cmd_update.cc)
void RegisterInstall(Registry& r);
void RegisterDoctor(Registry& r);
void RegisterDB(Registry& r);  // db backup, restore, import-postgres, export-postgres
void RegisterSearch(Registry& r);  // search --reindex
// The owner's commands (login, logout, reset-password, background,
// browser-tidy, google import, skills).
void RegisterOwner(Registry& r);

// Run dispatches one command line (the arguments after the program name)
// and returns the exit code.
int Run(const base::Context& ctx, Env& env, const std::vector<std::string>& args);
int Run(const base::Context& ctx, Env& env, const std::vector<std::string>& args, const Registry& registry);

// MakeFlagSet is the flag parser of a command: named "orim-agent <name>",
// writing to Stderr, with the usage "usage: orim-agent <name> <usage>" and
// the list of flags.
std::unique_ptr<flags::FlagSet> MakeFlagSet(const Env& env, const Command& cmd);
// UsageLine prints "usage: orim-agent <name> <usage>" on Stderr; commands
// without positional arguments print it when given some, and return 2.
void UsageLine(const Env& env, const Command& cmd);

// ConfigLoader loads the configuration with the configuration flags.
using ConfigLoader = std::function<Result<config::Config>()>;
// ConfigFlags registers --config, --data-dir, --db-path, --api-host,
// --api-port, --mcp-port, --ui-dir and --safe-mode; the loader it returns
// is called after parsing. env must outlive the loader.
ConfigLoader ConfigFlags(flags::FlagSet& fs, const Env& env);

// ErrorLine prints "orim-agent: <message>" on Stderr.
void ErrorLine(const Env& env, std::string_view message);

// What OpenShared gives a command that works on the database directly.
// Code is 0 on success; otherwise the error line was printed, Code is 1
// and Store is empty. The caller closes the store.
struct Shared {
  config::Config Config;
  std::unique_ptr<store::Store> Store;
  int Code = 0;
};
// OpenShared loads the configuration, makes sure the data folder exists
// owner-only and opens the database with one reader connection: normally,
// or beside a running server that holds its lock when the file's schema is
// this build's.
Shared OpenShared(const base::Context& ctx, const Env& env, const ConfigLoader& load);

// AllowNonRoot: ORIM_AGENT_ALLOW_NONROOT (or its legacy name) is exactly "1".
bool AllowNonRoot(const Env& env);

// The Windows double-click notice, waiting for Enter on Stdin.
void DoubleClickNotice(const Env& env);
// Whether this process got a console of its own from Explorer; never on
// systems other than Windows.
bool LaunchedFromExplorer();

// The path of the running executable (empty when unknown).
std::string ExecutablePath();
// VersionWord is the version line for -v, -version and --version: under
// an executable whose base name holds "kelmo-agent", "kelmo-agent " takes
// the place of the first "orim-agent ".
std::string VersionWord(const std::string& line, const std::string& executable);

}  // namespace orim::cli
