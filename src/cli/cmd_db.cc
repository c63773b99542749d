// db backup, db restore, db import-postgres and db export-postgres: work on
// the database file itself rather than through a running server.
#include <unistd.h>

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "cli/cli.h"
#include "cli/db.h"
#include "paths/paths.h"
#include "pgcopy/pgcopy.h"
#include "service/service.h"
#include "store/backup.h"
#include "store/errors.h"
#include "store/lock.h"

namespace orim::cli {
namespace {

// Runs the four database commands, each in the same shape: dbCommand parses the flags and loads
// the configuration into a Parsed, the handler checks the positional arguments, then calls the
// store or pgcopy and prints the outcome. Restore is the one that may also stop and start the
// service, waiting in between for the database lock to come free. Handlers return 2 for wrong
// usage and 1 for a failed operation, mostly through usageErr and fail.
const char kURLNote[] =
    " (a URL without a password uses PGPASSWORD, PGPASSFILE or ~/.pgpass and PGSERVICE)";

// The command's handler is not set here; RegisterDB pairs the two. The handler calls this function
// again to get the text for its usage line.
Command backupCommand() {
  return Command{"db backup", "[--out FILE] [--keep N] [config flags]",
                 "copy the database (VACUUM INTO) into the backups folder or FILE", false, false, {}};
}
Command restoreCommand() {
  return Command{"db restore", "[--restart=false] FILE [config flags]",
                 "replace the database with a backup (stops and restarts the service around it)", false, false, {}};
}
Command importCommand() {
  return Command{"db import-postgres", "--url URL [--force] [config flags]",
                 "copy Python's Postgres database into a new SQLite database", false, false, {}};
}
Command exportCommand() {
  return Command{"db export-postgres", "--url URL [config flags]",
                 "write the SQLite database into an empty Postgres database (rollback)", false, false, {}};
}

// A nonzero Code is the exit code to return, and the message is already printed; Config is then
// not loaded. Returning this struct moves only the unique_ptr, so the flag set keeps its address
// and the pointers a hook took from it stay valid as long as the Parsed lives.
struct Parsed {
  config::Config Config;
  std::vector<std::string> Args;
  int Code = 0;
  // Owns the values the command's flags point at.
  std::unique_ptr<flags::FlagSet> Flags;
};

int usageErr(const Env& env, const Command& cmd) {
  UsageLine(env, cmd);
  return 2;
}

int fail(const Env& env, const Error& err) {
  ErrorLine(env, err.What());
  return 1;
}

// dbCommand parses the command's flags, also those written after a
// positional argument (the usages put the configuration flags after FILE
// or URL), and loads the configuration.
Parsed dbCommand(const Env& env, const Command& cmd, const std::vector<std::string>& args,
                 const std::function<void(flags::FlagSet&)>& hook) {
  Parsed p;
  p.Flags = MakeFlagSet(env, cmd);
  flags::FlagSet* fs = p.Flags.get();
  ConfigLoader load = ConfigFlags(*fs, env);
  // The hook must add the command's own flags before the first Parse, or they would be rejected as
  // unknown.
  if (hook) hook(*fs);
  std::vector<std::string> rest = args;
  // Parse stops at the first positional argument, so each round moves one into p.Args and parses
  // what follows it. With "b.db --keep 3", round one leaves all three words, b.db is taken, and
  // round two reads --keep 3 and leaves nothing.
  for (;;) {
    if (!fs->Parse(rest)) {
      p.Code = 2;
      return p;
    }
    rest = fs->Args();
    if (rest.empty()) break;
    p.Args.push_back(rest.front());
    rest.erase(rest.begin());
  }
  auto cfg = load();
  if (!cfg) {
    p.Code = fail(env, cfg.error());
    return p;
  }
  p.Config = std::move(*cfg);
  return p;
}

void printReport(const Env& env, const pgcopy::Report& report) {
  // std::map is already in ascending byte order.
  for (const auto& [name, st] : report.Tables) {
    env.Out() << fmt::format("  {:<16} {:>8} rows  max(id) {}\n", name, st.Rows, st.MaxID);
  }
}

// The import and export move the database alone: the files the rows point
// at stay in their folders.
void printLeftInPlace(const Env& env, const config::Config& cfg) {
  env.Out() << fmt::format("only the database was copied: attachments ({}) and task folders ({}) stay where they are\n",
                           cfg.FilesDir, cfg.TasksRoot);
}

int runBackup(const base::Context& ctx, Env& env, const std::vector<std::string>& args) {
  const Command cmd = backupCommand();
  std::string* out = nullptr;
  int64_t* keep = nullptr;
  Parsed p = dbCommand(env, cmd, args, [&](flags::FlagSet& fs) {
    out = fs.String("out", "", "write the copy to FILE (must not exist) instead of the backups folder");
    keep = fs.Int("keep", store::kDefaultKeep, "backups to keep in the backups folder");
  });
  if (p.Code != 0) return p.Code;
  if (!p.Args.empty()) return usageErr(env, cmd);
  // With --out the copy goes to that file alone: no backups folder is involved and --keep has no
  // effect.
  if (!out->empty()) {
    if (auto r = store::BackupFile(ctx, p.Config.DBPath, *out); !r) return fail(env, r.error());
    env.Out() << *out << "\n";
    return 0;
  }
  // A --keep below 1 falls back to the default count instead of keeping nothing. Large values are
  // capped before the cast: 5000000000 becomes 2147483647, where a plain cast would not keep the
  // value.
  int k = *keep < 1 ? store::kDefaultKeep : static_cast<int>(std::min<int64_t>(*keep, INT32_MAX));
  auto taken = store::BackupTo(ctx, p.Config.DBPath, paths::Join({p.Config.DataDir, "backups"}), k, *env.Clocks);
  if (!taken) return fail(env, taken.error());
  // The copy exists at this point, but failed pruning still ends the command with 1, and the path
  // is not printed.
  if (taken->prune_error) return fail(env, *taken->prune_error);
  env.Out() << taken->path << "\n";
  return 0;
}

// The static lives inside the function, so it is built on first use and does not depend on the
// order in which globals are set up. The reference lets SetRestoreService assign to it.
RestoreService& restoreHook() {
  static RestoreService hook;
  return hook;
}

// A function set through SetRestoreService wins; an empty one means the real service manager for
// the configured system.
RestoreService restoreService() {
  if (restoreHook()) return restoreHook();
  return [](const config::Config& cfg) {
    return service::For(cfg.OS, service::NewOps(service::ModeReal, nullptr), paths::UserHome(),
                        static_cast<int>(::getuid()), "");
  };
}

// A plain restore is tried first, and the service is touched only when that fails because the
// database is in use. outcome holds the latest result, and the messages at the end depend on it
// alone.
int runRestore(const base::Context& ctx, Env& env, const std::vector<std::string>& args) {
  const Command cmd = restoreCommand();
  bool* restart = nullptr;
  Parsed p = dbCommand(env, cmd, args, [&](flags::FlagSet& fs) {
    restart = fs.Bool("restart", true, "when the service holds the database, stop it, restore and start it again");
  });
  if (p.Code != 0) return p.Code;
  if (p.Args.size() != 1) return usageErr(env, cmd);
  const std::string& file = p.Args[0];
  const std::string& db = p.Config.DBPath;
  Result<void> outcome = store::Restore(ctx, file, db, *env.Clocks);
  bool started_again = false;
  if (!outcome && Is(outcome.error(), store::kErrInUse) && *restart) {
    // Any binary other than the server stops here with 2, before a service is looked up.
    if (!env.ServerMain) {
      env.Err() << fmt::format(
          "orim-agent {}: refused: {}, and only the orim-agent server binary manages the service (the desktop app "
          "runs its own agent)\n",
          "db restore",
          fmt::format("{} is in use and restoring it means stopping and restarting the service; quit the agent that "
                      "holds it, then restore again",
                      db));
      return 2;
    }
    // The backup is checked while the service still runs, so an unusable file costs no downtime.
    if (auto r = store::CheckFile(ctx, file, true); !r) return fail(env, r.error());
    auto manager = restoreService()(p.Config);
    // Without an installed service outcome keeps its in-use error, and the hint at the end tells
    // the user how to stop the daemon by hand.
    if (service::Installed(*manager)) {
      env.Out() << fmt::format("stopping {} for the restore\n", manager->Name());
      env.Out().flush();
      if (auto r = manager->Stop(ctx); !r) return fail(env, r.error());
      // The stopped process may hold the lock a little longer, so the second attempt waits for it.
      // If the wait fails, its error becomes the outcome and no restore is tried.
      if (auto w = WaitUnlocked(ctx, db, kUnlockWait); !w) {
        outcome = w;
      } else {
        outcome = store::Restore(ctx, file, db, *env.Clocks);
      }
      // Start runs whether or not the restore worked, so a failed restore does not leave the
      // service down. A failed Start is only reported; the exit code still follows the restore.
      if (auto s = manager->Start(ctx); !s) {
        env.Err() << fmt::format("orim-agent: could not start {} again: {}\n", manager->Name(), s.error().What());
      } else {
        started_again = true;
      }
    }
  }
  if (outcome) {
    env.Out() << fmt::format("restored {} from {} (the previous file is {}.pre-restore)\n", db, file, db);
    if (started_again) env.Out() << "the service was started again\n";
    return 0;
  }
  // Reached with --restart=false, with no installed service, or when the database is still locked
  // after the stop.
  if (Is(outcome.error(), store::kErrInUse)) {
    ErrorLine(env, fmt::format("the daemon has {} open: stop it first ({}), restore, then start it again", db,
                               DBStopHint(p.Config.OS)));
    return 1;
  }
  return fail(env, outcome.error());
}

// The URL from --url, or a single positional argument standing for it.
std::optional<std::string> takeURL(Parsed& p, const std::string& flag) {
  // Exactly one URL must remain: "--url U" and a lone "U" both give U, while "--url U extra", two
  // positional arguments or nothing give nullopt, which the callers answer with the usage line.
  std::string url = flag;
  if (url.empty() && p.Args.size() == 1) {
    url = p.Args[0];
    p.Args.clear();
  }
  if (url.empty() || !p.Args.empty()) return std::nullopt;
  return url;
}

int runImport(const base::Context& ctx, Env& env, const std::vector<std::string>& args) {
  const Command cmd = importCommand();
  std::string* url_flag = nullptr;
  bool* force = nullptr;
  Parsed p = dbCommand(env, cmd, args, [&](flags::FlagSet& fs) {
    url_flag = fs.String("url", "", std::string("the Postgres database to copy (Python's database_url)") + kURLNote);
    force = fs.Bool("force", false, "replace an existing SQLite database");
  });
  if (p.Code != 0) return p.Code;
  auto url = takeURL(p, *url_flag);
  if (!url) return usageErr(env, cmd);
  // The target database may not exist yet, so its data folder is prepared before the import writes
  // there.
  if (auto r = config::EnsureDataDir(p.Config.DataDir); !r) return fail(env, r.error());
  auto report = pgcopy::Import(ctx, *url, p.Config.DBPath, *force, nullptr, *env.Clocks);
  if (!report) {
    ErrorLine(env, fmt::format("import refused, {} untouched: {}", p.Config.DBPath, report.error().What()));
    return 1;
  }
  // The URL may carry a password, so it is printed through Redact.
  env.Out() << fmt::format("imported {} into {} (counts, max(id), foreign keys and integrity checked):\n",
                           pgcopy::Redact(*url), p.Config.DBPath);
  printReport(env, *report);
  printLeftInPlace(env, p.Config);
  return 0;
}

int runExport(const base::Context& ctx, Env& env, const std::vector<std::string>& args) {
  const Command cmd = exportCommand();
  std::string* url_flag = nullptr;
  Parsed p = dbCommand(env, cmd, args, [&](flags::FlagSet& fs) {
    url_flag = fs.String("url", "", std::string("an empty Postgres database to write into") + kURLNote);
  });
  if (p.Code != 0) return p.Code;
  auto url = takeURL(p, *url_flag);
  if (!url) return usageErr(env, cmd);
  auto report = pgcopy::Export(ctx, p.Config.DBPath, *url, nullptr, *env.Clocks);
  if (!report) return fail(env, report.error());
  env.Out() << fmt::format("exported {} into {} (Python schema version {}):\n", p.Config.DBPath,
                           pgcopy::Redact(*url), pgcopy::kExportVersion);
  printReport(env, *report);
  printLeftInPlace(env, p.Config);
  return 0;
}

}  // namespace

// Tries to take the lock until it succeeds or the limit has passed. The deadline is checked after
// an attempt, so even a zero limit gets one try, and the last sleep can overrun the limit by about
// one poll interval. Errors other than in-use return at once, and a failed sleep ends the wait
// too.
Result<void> WaitUnlocked(const base::Context& ctx, const std::string& db_path, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto lock = store::LockPath(db_path);
    // The lock is given back immediately. Success means the database was free at that moment, not
    // that the caller holds it, so the restore that follows can still find it in use.
    if (lock) return lock->Close();
    if (!Is(lock.error(), store::kErrInUse) || std::chrono::steady_clock::now() >= deadline) return lock.error();
    TRY(base::Sleep(ctx, kUnlockPoll));
  }
}

void SetRestoreService(RestoreService f) { restoreHook() = std::move(f); }

// An empty name gets the Windows hint, and a name not listed here gets the systemd one.
std::string DBStopHint(std::string_view os) {
  if (os == "darwin") return "launchctl bootout gui/$(id -u)/ai.orim.agent";
  if (os == "windows" || os.empty()) return "quit Orim AI from its tray icon";
  return "systemctl stop orim-agent";
}

void RegisterDB(Registry& r) {
  // The pairs are copied out of the list, whose elements are const, so that Run can be set and the
  // command moved into the registry.
  for (auto [cmd, run] : {std::pair{backupCommand(), RunFunc(runBackup)}, std::pair{restoreCommand(), RunFunc(runRestore)},
                          std::pair{importCommand(), RunFunc(runImport)}, std::pair{exportCommand(), RunFunc(runExport)}}) {
    cmd.Run = run;
    r.Register(std::move(cmd));
  }
}

}  // namespace orim::cli
