#include "store/backup.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "base/thread.h"
#include "base/syserr.h"
#include "paths/paths.h"
#include "store/connections.h"
#include "store/lock.h"
#include "store/migrations.h"
#include "store/store.h"
#include "winacl/winacl.h"

namespace orim::store {

namespace {

using std::chrono::system_clock;

constexpr std::string_view kPrefix = "orim-agent-";
constexpr std::string_view kSuffix = ".db";
constexpr std::string_view kPartial = ".partial";
constexpr char kHeader[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                              'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};

// lstat that tells "nothing there" apart from a failure to look.
Result<bool> Present(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::PathErrno("lstat", path, errno);
}

Error NoDatabase(const std::string& path, int err) {
  return Wrap(base::PathErrno("stat", path, err), fmt::format("no database at {}", path));
}

void RemoveQuietly(const std::string& path) { (void)::unlink(path.c_str()); }

Result<void> Remove(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Ok();
  return base::PathErrno("remove", path, errno);
}

Result<void> Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return Ok();
  int err = errno;
  return Error(fmt::format("rename {} {}: {}", from, to, base::ErrnoText(err)))
      .WithDetail(base::PathError{"rename", from, err});
}

int KeepOrDefault(int keep) { return keep < 1 ? kDefaultKeep : keep; }

// Folds a possibly failed step into the first failure.
void Note(std::optional<Error>& first, const Result<void>& r) {
  if (!r && !first) first = r.error();
}

}  // namespace

// ---- names

namespace {

// YYYYMMDD-HHMMSS.ffffff in UTC.
std::string Stamp(system_clock::time_point t) {
  auto us = std::chrono::floor<std::chrono::microseconds>(t.time_since_epoch()).count();
  time_t secs = static_cast<time_t>(us / 1000000);
  long frac = static_cast<long>(us % 1000000);
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  struct tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{:04}{:02}{:02}-{:02}{:02}{:02}.{:06}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

}  // namespace

std::string BackupName(system_clock::time_point t) {
  return fmt::format("{}{}{}", kPrefix, Stamp(t), kSuffix);
}

std::optional<system_clock::time_point> BackupTime(std::string_view name) {
  // orim-agent-YYYYMMDD-HHMMSS.ffffff.db
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return std::nullopt;
  std::string_view s = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (s.size() != 22 || s[8] != '-' || s[15] != '.') return std::nullopt;
  auto num = [&](size_t at, size_t n) -> int64_t {
    int64_t v = 0;
    for (size_t i = at; i < at + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return -1;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  int64_t year = num(0, 4), mon = num(4, 2), day = num(6, 2), hour = num(9, 2), min = num(11, 2),
          sec = num(13, 2), frac = num(16, 6);
  if (year < 0 || mon < 1 || mon > 12 || day < 1 || day > 31 || hour < 0 || hour > 23 ||
      min < 0 || min > 59 || sec < 0 || sec > 60 || frac < 0) {
    return std::nullopt;
  }
  struct tm tm{};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = static_cast<int>(mon - 1);
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = static_cast<int>(hour);
  tm.tm_min = static_cast<int>(min);
  tm.tm_sec = static_cast<int>(sec);
  time_t secs = ::timegm(&tm);
  return system_clock::time_point(std::chrono::seconds(secs)) + std::chrono::microseconds(frac);
}

// ---- checks

Result<void> checkOK(const base::Context& ctx, Queryer& q, std::string_view check) {
  std::vector<std::string> rows;
  TRY(q.Query(ctx, check, {}, [&](const Row& r) -> Result<bool> {
    rows.push_back(r.Text(0));
    return true;
  }));
  if (rows.size() == 1 && rows[0] == "ok") return Ok();
  std::string_view name = check;
  if (name.starts_with("PRAGMA ")) name.remove_prefix(7);
  return Errorf("{} failed: {}", name, base::Join(rows, "; "));
}

namespace {

// CheckFile of the file at path, naming it `shown` in the messages (a
// backup is checked under its temporary name and reported under its own).
Result<int64_t> checkFileAs(const base::Context& ctx, const std::string& path,
                            const std::string& shown, bool full, int64_t* version) {
  if (version != nullptr) *version = 0;
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return base::PathErrno("stat", path, errno);
  if (!S_ISREG(st.st_mode)) return Errorf("{} is not a regular file", shown);
  {
    winacl::File f = TRY(winacl::OpenFile(path, O_RDONLY, 0));
    char head[sizeof kHeader];
    size_t got = 0;
    while (got < sizeof head) {
      ssize_t n = ::read(f.Fd(), head + got, sizeof head - got);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    if (got != sizeof head || std::memcmp(head, kHeader, sizeof head) != 0) {
      return Errorf("{} is not an SQLite database", shown);
    }
  }
  auto conn = TRY(OpenRawConn(path, RawOptions{.foreign_keys = false, .query_only = true}));
  if (logHasContent(path)) TRY(keepLogOnClose(*conn));
  if (auto r = checkOK(ctx, *conn, full ? "PRAGMA integrity_check" : "PRAGMA quick_check"); !r) {
    return Wrap(r.error(), shown);
  }
  int64_t v = TRY(userVersion(ctx, *conn));
  if (version != nullptr) *version = v;
  if (v > SchemaVersion()) {
    return Errorf("{} is at schema version {}, newer than this build ({})", shown, v,
                  SchemaVersion());
  }
  if (v <= 0) return Errorf("{} has no Orim AI schema (user_version {})", shown, v);
  return v;
}

}  // namespace

Result<int64_t> CheckFile(const base::Context& ctx, const std::string& path, bool full,
                          int64_t* version) {
  return checkFileAs(ctx, path, path, full, version);
}

// ---- backups

std::string partialName(const std::string& backup) { return backup + std::string(kPartial); }

namespace {

// Moves from to to unless something is already there.
Result<void> RenameNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) {
    return Ok();
  }
  int err = errno;
  if (err == EEXIST) return base::PathErrno("open", to, EEXIST);
  if (err != EINVAL && err != ENOSYS) {
    return Error(fmt::format("rename {} {}: {}", from, to, base::ErrnoText(err)))
        .WithDetail(base::PathError{"rename", from, err});
  }
  // A file system without the flag: a hard link refuses an existing name
  // just the same.
  if (::link(from.c_str(), to.c_str()) != 0) return base::PathErrno("link", to, errno);
  (void)::unlink(from.c_str());
  return Ok();
}

// What a backup leaves in its folder while it runs: its temporary copy
// <backup name>.partial and the library's journal of that copy,
// <backup name>.partial-journal. Any other name is none of these.
enum class Temporary { kNone, kCopy, kJournal };

constexpr std::string_view kJournal = "-journal";

Temporary TemporaryKind(std::string_view name) {
  Temporary kind = Temporary::kCopy;
  if (name.ends_with(kJournal)) {
    name.remove_suffix(kJournal.size());
    kind = Temporary::kJournal;
  }
  if (!name.ends_with(kPartial)) return Temporary::kNone;
  name.remove_suffix(kPartial.size());
  return BackupTime(name) ? kind : Temporary::kNone;
}

// An exclusive lock on a backup folder (the open folder, locked), held
// while a backup makes and locks its temporary copy and while the sweep
// below looks for stale ones. So the sweep never meets a copy that is made
// but not locked yet, and an unlocked copy is one whose backup has ended
// (in this process or another). Without the folder (or where folders
// cannot be locked) there is no lock: the creation of the copy then fails,
// or the copy's own lock is all there is.
winacl::File LockFolder(const std::string& folder) {
  winacl::File f(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), folder);
  if (f.IsOpen()) {
    while (::flock(f.Fd(), LOCK_EX) != 0 && errno == EINTR) {
    }
  }
  return f;
}

// Whether the name in the folder is a regular file (not a link).
bool RegularAt(int dir, const std::string& name, struct stat* st) {
  return ::fstatat(dir, name.c_str(), st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st->st_mode);
}

// Removes what backups that ended on the way (killed, crashed) left in the
// folder that `lock` holds (LockFolder): temporary copies that nobody holds
// locked, then the journals whose copy is gone. Only regular files with
// exactly those names are touched; a copy still being written keeps its
// lock, and with it its journal. Failures change nothing and are not
// reported: the backup goes on.
void RemoveStaleTemporaries(const winacl::File& lock) {
  if (lock.Fd() < 0) return;
  int dup = ::fcntl(lock.Fd(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return;
  }
  std::vector<std::string> copies, journals;
  while (struct dirent* e = ::readdir(d)) {
    switch (TemporaryKind(e->d_name)) {
      case Temporary::kCopy: copies.emplace_back(e->d_name); break;
      case Temporary::kJournal: journals.emplace_back(e->d_name); break;
      case Temporary::kNone: break;
    }
  }
  ::closedir(d);
  const int dir = lock.Fd();
  for (const auto& name : copies) {
    int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held{}, named{};
    // Removed while this lock is held, and only while the name is still
    // the file that was locked.
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) &&
        ::flock(fd, LOCK_EX | LOCK_NB) == 0 && RegularAt(dir, name, &named) &&
        named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
      (void)::unlinkat(dir, name.c_str(), 0);
    }
    ::close(fd);
  }
  for (const auto& name : journals) {
    struct stat st{};
    const std::string copy = name.substr(0, name.size() - kJournal.size());
    if (!RegularAt(dir, name, &st)) continue;
    if (::fstatat(dir, copy.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT) continue;
    (void)::unlinkat(dir, name.c_str(), 0);
  }
}

// Makes the temporary copy for dst, created exclusively 0600 and locked,
// after the folder's stale temporaries are gone.
Result<winacl::File> MakeTemporary(const std::string& dst, const std::string& tmp) {
  winacl::File folder = LockFolder(paths::Dir(dst));
  RemoveStaleTemporaries(folder);
  winacl::File hold = TRY(winacl::OpenFile(tmp, O_RDWR | O_CREAT | O_EXCL, 0600));
  // Locked while it is being written, so that the sweep can tell a copy in
  // progress from one that a kill left behind.
  (void)::flock(hold.Fd(), LOCK_EX | LOCK_NB);
  return hold;
}

}  // namespace

Result<void> BackupFile(const base::Context& ctx, const std::string& src, const std::string& dst) {
  struct stat st{};
  if (::stat(src.c_str(), &st) != 0) return NoDatabase(src, errno);
  // The copy is made under a temporary name and takes the backup's name
  // only once it is complete, checked and on disk: a crash on the way
  // leaves no half-made file that would pass for a backup.
  if (TRY(Present(dst))) return base::PathErrno("open", dst, EEXIST);
  // Temporaries of backups killed on the way go first: a server that keeps
  // dying mid-backup must not fill the disk with them.
  const std::string tmp = partialName(dst);
  winacl::File hold = TRY(MakeTemporary(dst, tmp));
  auto fail = [&](Error e) -> Result<void> {
    RemoveQuietly(tmp);
    return e;
  };
  {
    auto conn = OpenRawConn(src, RawOptions{.foreign_keys = false, .query_only = false});
    if (conn && logHasContent(src)) {
      if (auto r = keepLogOnClose(**conn); !r) conn = r.error();
    }
    if (!conn) return fail(Wrap(conn.error(), fmt::format("VACUUM INTO {}", dst)));
    Args args{tmp};
    auto r = (*conn)->Exec(ctx, "VACUUM INTO ?", args);
    (void)(*conn)->Close();
    if (!r) return fail(Wrap(r.error(), fmt::format("VACUUM INTO {}", dst)));
  }
  if (auto r = winacl::Protect(tmp); !r) return fail(r.error());
  if (auto r = checkFileAs(ctx, tmp, dst, false, nullptr); !r) return fail(r.error());
  if (auto r = syncFile(tmp); !r) return fail(r.error());
  if (auto r = RenameNoReplace(tmp, dst); !r) return fail(r.error());
  (void)syncDir(paths::Dir(dst));
  return Ok();
}

Result<BackupTaken> BackupTo(const base::Context& ctx, const std::string& db_path,
                             const std::string& folder, int keep, const base::Clocks& clocks) {
  struct stat st{};
  if (::stat(db_path.c_str(), &st) != 0) return NoDatabase(db_path, errno);
  TRY(winacl::MkdirAll(folder, 0700));
  // A name is free only when nothing at all is there. A clock that has not
  // moved on since the last try gives the next microsecond instead, so the
  // search ends even on a coarse clock and the names keep their order.
  system_clock::time_point t = clocks.Wall();
  auto next = [&] { t = std::max(clocks.Wall(), t + std::chrono::microseconds(1)); };
  std::string path;
  for (int attempt = 1;; ++attempt) {
    for (;;) {
      path = paths::Join({folder, BackupName(t)});
      if (!TRY(Present(path)) && !TRY(Present(partialName(path)))) break;
      next();
    }
    auto made = BackupFile(ctx, db_path, path);
    if (made) break;
    // Another backup into this folder took the name between the look and
    // the creation: the next free name, a bounded number of times.
    if (base::PathErrorCode(made.error()) != EEXIST || attempt >= 100) return made.error();
    next();
  }
  BackupTaken taken{path, std::nullopt};
  if (auto r = PruneBackups(folder, keep); !r) taken.prune_error = r.error();
  return taken;
}

Result<std::vector<std::string>> Backups(const std::string& folder) {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return out;
    return base::PathErrno("open", folder, errno);
  }
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  for (;;) {
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return base::PathErrno("readdirent", folder, errno);
      break;
    }
    std::string_view name = e->d_name;
    if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) continue;
    struct stat st{};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode)) continue;
    out.push_back(paths::Join({folder, name}));
  }
  std::sort(out.begin(), out.end());
  return out;
}

Result<void> PruneBackups(const std::string& folder, int keep) {
  std::vector<std::string> list = TRY(Backups(folder));
  const size_t want = static_cast<size_t>(KeepOrDefault(keep));
  std::vector<std::string> failures;
  for (size_t i = 0; i + want < list.size(); ++i) {
    if (auto r = Remove(list[i]); !r) failures.push_back(r.error().What());
  }
  if (!failures.empty()) return Error(base::Join(failures, "\n"));
  return Ok();
}

bool BackupDue(const std::vector<std::string>& backups, system_clock::time_point now,
               system_clock::duration period) {
  std::optional<system_clock::time_point> newest;
  for (const auto& p : backups) {
    size_t slash = p.find_last_of('/');
    auto t = BackupTime(slash == std::string::npos ? std::string_view(p)
                                                   : std::string_view(p).substr(slash + 1));
    if (t && (!newest || *t > *newest)) newest = t;
  }
  if (!newest) return true;
  if (*newest > now) return true;  // dated in the future: the clock went back
  return now - *newest >= period;
}

void LogBackup(const base::LogFunc& log, const Result<BackupTaken>& taken) {
  if (!log) return;
  if (!taken) {
    base::Logf(log, "database backup failed: {}", taken.error().What());
    return;
  }
  base::Logf(log, "database backed up to {}", taken->path);
  if (taken->prune_error) {
    base::Logf(log, "pruning old database backups failed: {}", taken->prune_error->What());
  }
}

void BackupPass(const base::Context& ctx, const std::string& db_path, const std::string& folder,
                int keep, const base::LogFunc& log, const base::Clocks& clocks) {
  auto taken = BackupTo(ctx, db_path, folder, keep, clocks);
  if (ctx.Done()) return;
  LogBackup(log, taken);
}

Result<BackupTaken> Store::Backup(const base::Context& ctx, const std::string& folder, int keep) {
  return BackupTo(ctx, path_, folder, keep);
}

void Store::RunBackups(const base::Context& ctx, const std::string& folder, base::Clock::duration period,
                       int keep, const base::LogFunc& log, const base::TickerFactory& ticker,
                       const base::Clocks& clocks) {
  if (period <= base::Clock::duration::zero()) period = std::chrono::hours(6);
  base::Guarded("database backups", log, [&] {
    std::unique_ptr<base::Ticker> tick;
    if (ticker) {
      tick = ticker(period);
    } else {
      tick = std::make_unique<base::PeriodTicker>(period);
    }
    // Due at start: a server restarted more often than the period would
    // otherwise never back up.
    const auto clock_now = clocks.Wall();
    auto existing = Backups(folder);
    if (!existing || BackupDue(*existing, clock_now, period)) {
      BackupPass(ctx, path_, folder, keep, log, clocks);
    }
    while (tick->Wait(ctx)) BackupPass(ctx, path_, folder, keep, log, clocks);
  });
}

// ---- restore

namespace {

// Checkpoints the database's write-ahead log into the file before the file
// is moved aside. Deleting a log that still holds committed pages would
// lose them, so a log with content left behind stops the restore; a
// failure that leaves no such log (no log at all, or a damaged database
// without one) loses nothing and lets the restore go on.
Result<void> CheckpointBeforeRestore(const base::Context& ctx, const std::string& db) {
  std::optional<Error> failure;
  auto conn = OpenRawConn(db, RawOptions{.foreign_keys = false, .query_only = false});
  if (conn) {
    if (auto r = keepLogOnClose(**conn); !r) conn = r.error();
  }
  if (!conn) {
    failure = conn.error();
  } else {
    int64_t busy = 0;
    auto r = (*conn)->Query(ctx, "PRAGMA wal_checkpoint(TRUNCATE)", {},
                            [&](const Row& row) -> Result<bool> {
                              busy = row.Int(0);
                              return false;
                            });
    Note(failure, r);
    if (r && busy != 0) {
      failure = Error("the checkpoint could not finish (another connection is reading or writing)");
    }
    Note(failure, (*conn)->Close());
  }
  const std::string wal = db + "-wal";
  struct stat st{};
  if (::lstat(wal.c_str(), &st) != 0 || st.st_size == 0) return Ok();
  std::string why = failure ? ": " + failure->What() : "";
  return Errorf(
      "cannot restore over {}: its write-ahead log {} holds changes that could not be written "
      "into the database{}; nothing was changed",
      db, wal, why);
}

// Moves an existing <db>.pre-restore to <db>.pre-restore-<UTC time>
// (the first such name that is free); nothing there is fine.
Result<std::optional<std::string>> KeepEarlierSaved(const std::string& pre, const base::Clocks& clocks) {
  if (!TRY(Present(pre))) return std::optional<std::string>();
  system_clock::time_point t = clocks.Wall();
  for (;;) {
    std::string kept = pre + "-" + Stamp(t);
    auto r = RenameNoReplace(pre, kept);
    if (r) return std::optional<std::string>(kept);
    if (base::PathErrorCode(r.error()) != EEXIST) return r.error();
    t += std::chrono::microseconds(1);
  }
}

}  // namespace

Result<void> Restore(const base::Context& ctx, const std::string& src,
                     const std::string& db_path, const base::Clocks& clocks) {
  TRY(CheckFile(ctx, src, true));
  LockFile lock = TRY(LockPath(db_path));

  const std::string restoring = db_path + ".restoring";
  const std::string pre = db_path + ".pre-restore";
  RemoveQuietly(restoring);
  if (auto r = copyFile(src, restoring); !r) {
    RemoveQuietly(restoring);
    return r;
  }

  auto present = Present(db_path);
  if (!present) {
    RemoveQuietly(restoring);
    return present.error();
  }
  const bool had_db = *present;
  if (had_db) {
    if (auto r = CheckpointBeforeRestore(ctx, db_path); !r) {
      RemoveQuietly(restoring);
      return r;
    }
    // The file an earlier restore saved is kept too, under a name of its
    // own: a second restore must not lose the database the first one
    // replaced.
    if (auto kept = KeepEarlierSaved(pre, clocks); !kept) {
      RemoveQuietly(restoring);
      return Errorf("cannot keep the database saved by an earlier restore, {}: {}; nothing was "
                    "changed",
                    pre, kept.error().What());
    }
    if (auto r = Rename(db_path, pre); !r) {
      RemoveQuietly(restoring);
      return r;
    }
  }

  // From here a failure puts the earlier database back where it was, so
  // the path never stays empty (the next open would make a new, empty
  // database there, and a second restore would move that over the saved
  // file).
  auto undo = [&](Error e) -> Result<void> {
    RemoveQuietly(restoring);
    if (!had_db) return e;
    if (auto r = Rename(pre, db_path); !r) {
      return Errorf("{}; putting the earlier database back failed too ({}): it is kept as {}",
                    e.What(), r.error().What(), pre);
    }
    return e;
  };
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    if (auto r = Remove(db_path + suffix); !r) return undo(r.error());
  }
  if (auto r = Rename(restoring, db_path); !r) return undo(r.error());
  return syncDir(paths::Dir(db_path));
}

// ---- files

Result<void> copyFile(const std::string& src, const std::string& dst) {
  winacl::File in = TRY(winacl::OpenFile(src, O_RDONLY, 0));
  winacl::File out = TRY(winacl::OpenFile(dst, O_WRONLY | O_CREAT | O_EXCL, 0600));
  std::string buf(1 << 16, '\0');
  for (;;) {
    ssize_t n = ::read(in.Fd(), buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::PathErrno("read", src, errno);
    }
    if (n == 0) break;
    TRY(out.WriteAll(std::string_view(buf.data(), static_cast<size_t>(n))));
  }
  TRY(out.Sync());
  return out.Close();
}

Result<void> syncFile(const std::string& path) {
  winacl::File f = TRY(winacl::OpenFile(path, O_RDWR, 0));
  TRY(f.Sync());
  return f.Close();
}

}  // namespace orim::store
