// Backups of the database file, the check that a file is a sound database
// of this system, and putting a backup back in place of the database.
//
// A backup is one self-contained, owner-only SQLite file named
// orim-agent-YYYYMMDD-HHMMSS.ffffff.db after the UTC time it was taken, so
// the names of one folder sort in time order. Nothing here publishes an
// event.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/clocks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "store/sqlite.h"
#include "winacl/winacl.h"

namespace orim::store {

inline constexpr int kDefaultKeep = 8;
inline constexpr std::chrono::hours kDefaultBackupPeriod{6};


// The backup name for a time: orim-agent-20250314-093005.123456.db.
std::string BackupName(std::chrono::system_clock::time_point t);
// The time a backup name stands for; nullopt for any other name.
std::optional<std::chrono::system_clock::time_point> BackupTime(std::string_view name);

// BackupFile copies the source database into dst, which must not exist
// yet, as a consistent snapshot (VACUUM INTO) taken beside any running
// writer, then makes it 0600, checks it quickly and flushes it to disk. The
// copy is written under the temporary name partialName(dst) (created 0600,
// locked while being written) and renamed to dst only once it is complete,
// checked and flushed, so a file under a backup's name is always a whole
// backup. On any failure the temporary file is removed again. Before it
// makes its own, it removes what backups that were killed on the way left
// in dst's folder: unlocked <backup name>.partial files and the
// <backup name>.partial-journal files whose copy is gone (a copy another
// backup is still writing, in this process or another, stays).
Result<void> BackupFile(const base::Context& ctx, const std::string& src, const std::string& dst);

// CheckFile tells whether path is a sound database of this system: a
// regular file with the SQLite header that passes the quick check (the full
// integrity check with `full`) and has a schema version from 1 up to
// SchemaVersion(). On success the result is that version. When `version` is
// given it receives the version the check read also on failure (a newer
// schema, or none: 0), and 0 when the check failed before reading it.
Result<int64_t> CheckFile(const base::Context& ctx, const std::string& path, bool full,
                          int64_t* version = nullptr);

// checkOK runs a check statement ("PRAGMA quick_check") and passes only
// when it returns exactly one row "ok"; otherwise "quick_check failed: "
// followed by the rows joined with "; ".
Result<void> checkOK(const base::Context& ctx, Queryer& q, std::string_view check);
inline Result<void> CheckOK(const base::Context& ctx, Queryer& q, std::string_view check) {
  return checkOK(ctx, q, check);
}

// A backup that BackupTo made. When only the removal of old backups failed,
// the backup itself stands and prune_error says what went wrong.
struct BackupTaken {
  std::string path;
  std::optional<Error> prune_error;
};

// BackupTo backs db_path up into a new file of the folder (created 0700
// when missing) and then prunes the folder to `keep` backups (below 1
// means 8). An error means no backup was made.
Result<BackupTaken> BackupTo(const base::Context& ctx, const std::string& db_path,
                             const std::string& folder, int keep,
                             const base::Clocks& clocks = base::RealClocks());

// The full paths of the backups in the folder (regular files named
// orim-agent-*.db), oldest first; a missing folder has none.
Result<std::vector<std::string>> Backups(const std::string& folder);

// The temporary name a backup is written under: the backup's name followed
// by ".partial" (so it is never listed as a backup).
std::string partialName(const std::string& backup);

// PruneBackups removes the oldest backups beyond `keep` (below 1 means 8).
// A file already gone is fine; other failures are joined, one per line,
// after trying every removal.
Result<void> PruneBackups(const std::string& folder, int keep);

// BackupDue is the rule of the server's backup loop: a backup is due when
// the folder holds no backup, when the newest is at least `period` old, or
// when it is dated after `now` (the clock was set back). The loop asks it
// once at start, so that a server restarted more often than every period
// still backs up, and then backs up on every tick of the period.
bool BackupDue(const std::vector<std::string>& backups, std::chrono::system_clock::time_point now,
               std::chrono::system_clock::duration period);

// LogBackup writes the backup loop's lines about one BackupTo result:
// "database backed up to <path>" or "database backup failed: <error>", and
// after a good backup whose pruning failed also "pruning old database
// backups failed: <error>" (the backup itself stands). No log function, no
// lines.
void LogBackup(const base::LogFunc& log, const Result<BackupTaken>& taken);

// BackupPass is one pass of the backup loop: BackupTo, then LogBackup
// unless ctx has ended meanwhile.
void BackupPass(const base::Context& ctx, const std::string& db_path, const std::string& folder,
                int keep, const base::LogFunc& log, const base::Clocks& clocks = base::RealClocks());

// Restore puts the backup src in place of the database at db_path. The
// backup must pass the full check, and the database's lock must be free:
// while another process holds it the result is ErrInUse itself and no file
// is touched. The earlier database is kept as <db_path>.pre-restore and its
// write-ahead log is checkpointed into it first; a log that cannot be
// checkpointed stops the restore with nothing changed. A .pre-restore file
// that an earlier restore left is kept as well: it is renamed to
// <db_path>.pre-restore-YYYYMMDD-HHMMSS.ffffff (UTC, the first free name)
// first, so every saved database survives; when that rename fails the
// restore stops with nothing changed. Any failure after the earlier
// database was moved aside puts it back. The time in that name is the
// clocks' wall clock.
Result<void> Restore(const base::Context& ctx, const std::string& src, const std::string& db_path,
                     const base::Clocks& clocks = base::RealClocks());

// copyFile copies src into dst, created exclusively 0600, and flushes it to
// disk. A partly written dst is left for the caller to remove.
Result<void> copyFile(const std::string& src, const std::string& dst);
// syncFile flushes a file to disk.
Result<void> syncFile(const std::string& path);
// syncDir flushes a folder's entries to disk; only a failure to open the
// folder is reported. The helper itself lives with the other file-system
// helpers (winacl::SyncDir), which the key file uses too.
inline Result<void> syncDir(const std::string& path) { return winacl::SyncDir(path); }

}  // namespace orim::store
