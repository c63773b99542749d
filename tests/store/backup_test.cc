/*
 * Exercises database backups end to end on real files in temporary folders: naming, deciding when
 * one is due, copying, pruning, sweeping leftovers, checking a file, and restoring. Small helpers
 * at the top build UTC times, insert tasks and capture a folder as a map, so a test can tell which
 * database it is looking at by its task titles and can prove that a refused operation changed
 * nothing. Tests that need predictable names pass in a clock they control. The last fixture runs
 * the store's backup loop on its own thread and steps it with a manual ticker, waiting for the
 * loop to be idle before it looks at the results.
 */
#include "store/backup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "fakes/clocks.h"
#include "holder_fixture.h"
#include "store/connections.h"
#include "store/migrations.h"
#include "store/store.h"
#include "store_fixture.h"

namespace orim::store {
namespace {

using std::chrono::system_clock;
using testing::Holder;
using testing::MakeDatabaseAt;
using testing::QueryInt;
using testing::QueryText;
using testing::StoreTest;
using testing::TempDir;
using testing::Present;
using testing::ModeOf;

namespace fs = std::filesystem;

// Returns an empty string for a file that cannot be opened, the same as for an empty one, so tests
// that care about existence ask Present instead.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Replaces earlier content. The stream closes on return, so the bytes are in the file before the
// next call opens it.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}



// Every entry under a folder with its content (folders and links by kind).
std::map<std::string, std::string> Snapshot(const std::string& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // Keys are relative to dir, such as "data/orim-agent.db", which lets a caller drop a single
    // entry before comparing two snapshots.
    std::string rel = fs::relative(e.path(), dir).string();
    // Links are tested first because is_directory follows them: a link to a folder would otherwise
    // be recorded as "dir".
    if (e.is_symlink()) {
      out[rel] = "link";
    } else if (e.is_directory()) {
      out[rel] = "dir";
    } else {
      out[rel] = ReadFile(e.path().string());
    }
  }
  return out;
}

// Builds a UTC time from calendar parts. The tm fields are offsets, so 2025 becomes 125 and March
// becomes 2. timegm ignores the local time zone, which keeps the expected names the same on each
// machine, and the microseconds are added afterwards because time_t holds whole seconds.
system_clock::time_point At(int y, unsigned mo, unsigned d, int h, int mi, int s, int us) {
  struct tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = static_cast<int>(mo) - 1;
  tm.tm_mday = static_cast<int>(d);
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = s;
  return system_clock::from_time_t(::timegm(&tm)) + std::chrono::microseconds(us);
}

int64_t AddTask(Store& st, const std::string& title) {
  int64_t id = 0;
  base::Context ctx;
  auto r = st.Tx(ctx, [&](Transaction& tx) -> Result<void> {
    Args a{title, std::string("p"), 1.0, 1.0};
    TRY(tx.Exec(ctx, "INSERT INTO tasks (title, prompt, created, updated) VALUES (?, ?, ?, ?)",
                a));
    // Read inside the same transaction as the insert, so the highest id is that of the row just
    // added. If the insert fails, the returned id stays 0.
    id = QueryInt(tx, "SELECT max(id) FROM tasks");
    return Ok();
  });
  EXPECT_TRUE(r) << r.error().What();
  return id;
}

// The titles of the tasks in a database file, read on a raw connection.
std::string Titles(const std::string& path) {
  auto conn = OpenRawConn(path, RawOptions{});
  EXPECT_TRUE(conn) << conn.error().What();
  if (!conn) return "";
  // The inner query puts the titles in insertion order, giving for example
  // "committed,uncommitted". group_concat over no rows is NULL, which coalesce turns into an empty
  // string.
  std::string out = QueryText(**conn, "SELECT coalesce(group_concat(title, ','), '') FROM "
                                      "(SELECT title FROM tasks ORDER BY id)");
  (void)(*conn)->Close();
  return out;
}

// ---- names

TEST(BackupNameTest, NamesSortInTimeOrderAndReadBack) {
  auto t = At(2025, 3, 14, 9, 30, 5, 123456);
  EXPECT_EQ(BackupName(t), "orim-agent-20250314-093005.123456.db");
  EXPECT_EQ(BackupName(At(1999, 12, 31, 23, 59, 59, 0)), "orim-agent-19991231-235959.000000.db");
  ASSERT_TRUE(BackupTime(BackupName(t)));
  // The microseconds must survive the round trip, since they are what tells apart two backups made
  // within one second.
  EXPECT_EQ(*BackupTime(BackupName(t)), t);
  // Each name breaks the pattern in one way: no time at all, no microseconds, month 13, a letter
  // in the day, a wrong prefix, and an extra suffix.
  for (const char* bad : {"orim-agent.db", "orim-agent-20250314-093005.db",
                          "orim-agent-20251314-093005.123456.db", "orim-agent-2025031a-093005.123456.db",
                          "x-20250314-093005.123456.db", "orim-agent-20250314-093005.123456.db.gz"}) {
    EXPECT_FALSE(BackupTime(bad)) << bad;
  }
}

TEST(BackupDueTest, DueWithoutBackupsWhenTheNewestIsOldOrFromTheFuture) {
  auto now = At(2025, 3, 14, 12, 0, 0, 0);
  auto period = std::chrono::hours(6);
  // BackupDue takes full paths, so the generated names get a folder in front; no such folder needs
  // to exist.
  auto name = [](system_clock::time_point t) { return "/b/" + BackupName(t); };
  struct Case {
    const char* what;
    std::vector<std::string> backups;
    bool due;
  };
  // With a period of 6 hours the limit is inclusive: an age of exactly 6 hours is due, one
  // microsecond less is not. "orim-agent-zzz.db" sorts after the dated names, so the search has to
  // step over it to the real newest backup. A backup dated 48 hours ahead counts as due; measured
  // by age alone it would hold off further backups for 54 hours.
  std::vector<Case> cases = {
      {"none", {}, true},
      {"only foreign names", {"/b/orim-agent-foo.db"}, true},
      {"newest an hour old", {name(now - std::chrono::hours(30)), name(now - std::chrono::hours(1))}, false},
      {"newest just under the period",
       {name(now - period + std::chrono::microseconds(1))}, false},
      {"newest exactly one period old", {name(now - period)}, true},
      {"newest a day old", {name(now - std::chrono::hours(24))}, true},
      {"a foreign name sorts last", {name(now - std::chrono::hours(1)), "/b/orim-agent-zzz.db"}, false},
      {"dated after now", {name(now + std::chrono::hours(48))}, true},
  };
  for (const auto& tc : cases) {
    EXPECT_EQ(BackupDue(tc.backups, now, period), tc.due) << tc.what;
  }
}

// ---- BackupFile and BackupTo

TEST_F(StoreTest, BackupIsAConsistentOwnerOnlySnapshotWhileAWriteIsOpen) {
  AddTask(*st_, "committed");
  std::string folder = dir_.File("backups/deeper");
  // Starts as an error so that a transaction body that ends before reaching Backup fails the
  // assertion below with "not run".
  Result<BackupTaken> taken = Error("not run");
  // The backup runs while the store's writer is inside an open transaction
  // with a write that is not committed yet.
  auto r = st_->Tx(ctx_, [&](Transaction& tx) -> Result<void> {
    Args a{std::string("uncommitted"), std::string("p"), 1.0, 1.0};
    TRY(tx.Exec(ctx_, "INSERT INTO tasks (title, prompt, created, updated) VALUES (?, ?, ?, ?)", a));
    // Runs on the thread that holds the write transaction, which ends only after this lambda
    // returns. A backup that waited for the writer would therefore hang here.
    taken = st_->Backup(ctx_, folder, 0);
    return Ok();
  });
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_TRUE(taken) << taken.error().What();
  EXPECT_FALSE(taken->prune_error);
  // Neither "backups" nor "deeper" exists beforehand, so the backup has to create both levels, and
  // the checks below require owner-only access on each.
  EXPECT_EQ(fs::path(taken->path).parent_path().string(), folder);
  EXPECT_TRUE(BackupTime(fs::path(taken->path).filename().string()));
  EXPECT_EQ(ModeOf(dir_.File("backups")), 0700u);
  EXPECT_EQ(ModeOf(folder), 0700u);
  EXPECT_EQ(ModeOf(taken->path), 0600u);
  // The copy shows the state as of the last commit, while the live file, read after the
  // transaction ended, has both rows.
  EXPECT_EQ(Titles(taken->path), "committed");
  EXPECT_EQ(Titles(path_), "committed,uncommitted");
  // One self-contained file: no log or journal beside it.
  EXPECT_EQ(Snapshot(folder).size(), 1u);
  // Starting from -1 shows that the check really wrote the version it found, in addition to
  // returning it.
  int64_t version = -1;
  auto checked = CheckFile(ctx_, taken->path, true, &version);
  ASSERT_TRUE(checked) << checked.error().What();
  EXPECT_EQ(*checked, SchemaVersion());
  EXPECT_EQ(version, SchemaVersion());
}

// Walks through the stages at which a copy can fail and checks after each that the destination is
// untouched or absent. The exact messages are compared because they tell which stage refused.
TEST(BackupFileTest, FailuresLeaveNothingBehind) {
  TempDir dir;
  base::Context ctx;
  std::string db = dir.File("orim-agent.db");
  MakeDatabaseAt(db, SchemaVersion());

  // An existing destination is refused and left as it was.
  WriteFile(dir.File("taken.db"), "keep me");
  auto r = BackupFile(ctx, db, dir.File("taken.db"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "open " + dir.File("taken.db") + ": file exists");
  EXPECT_EQ(ReadFile(dir.File("taken.db")), "keep me");

  // A missing source creates nothing.
  r = BackupFile(ctx, dir.File("missing.db"), dir.File("out1.db"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "no database at " + dir.File("missing.db") + ": stat " +
                                  dir.File("missing.db") + ": no such file or directory");
  EXPECT_FALSE(Present(dir.File("out1.db")));

  // A source that is no database: the half-made destination is removed.
  WriteFile(dir.File("text.db"), std::string(8192, 't'));
  r = BackupFile(ctx, dir.File("text.db"), dir.File("out2.db"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "VACUUM INTO " + dir.File("out2.db") + ": file is not a database");
  EXPECT_FALSE(Present(dir.File("out2.db")));

  // A copy that fails its check (no schema of ours) is removed too.
  std::string plain = dir.File("plain.db");
  MakeDatabaseAt(plain, 0);
  // Here the copying itself works and the check of the result fails. The message names out3.db,
  // the destination, and not the source.
  r = BackupFile(ctx, plain, dir.File("out3.db"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), dir.File("out3.db") + " has no Orim AI schema (user_version 0)");
  EXPECT_FALSE(Present(dir.File("out3.db")));

  // A missing database for BackupTo: no folder is made.
  auto taken = BackupTo(ctx, dir.File("missing.db"), dir.File("bk"), 8);
  ASSERT_FALSE(taken);
  EXPECT_EQ(taken.error().What(), "no database at " + dir.File("missing.db") + ": stat " +
                                      dir.File("missing.db") + ": no such file or directory");
  EXPECT_FALSE(Present(dir.File("bk")));
}

// The clock stands still, so the second and third backup find their name taken and move on one
// microsecond at a time. Starting at .999999 makes the first step carry into the next second:
// 093005.999999, then 093006.000000, then 093006.000001. Name order thus remains the order in
// which the backups were made.
TEST(BackupToTest, ACoarseClockStillGivesDistinctOrderedNames) {
  TempDir dir;
  base::Context ctx;
  std::string db = dir.File("orim-agent.db");
  MakeDatabaseAt(db, SchemaVersion());
  auto frozen = At(2025, 3, 14, 9, 30, 5, 999999);
  fakes::ManualClocks clock(frozen);
  std::vector<std::string> made;
  for (int i = 0; i < 3; ++i) {
    auto taken = BackupTo(ctx, db, dir.File("bk"), 8, clock);
    ASSERT_TRUE(taken) << taken.error().What();
    made.push_back(fs::path(taken->path).filename().string());
  }
  EXPECT_EQ(made, (std::vector<std::string>{"orim-agent-20250314-093005.999999.db",
                                            "orim-agent-20250314-093006.000000.db",
                                            "orim-agent-20250314-093006.000001.db"}));
  // A folder in the way of a name counts as taken too.
  ASSERT_EQ(::mkdir(dir.File("bk2").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(dir.File("bk2/orim-agent-20250314-093005.999999.db").c_str(), 0700), 0);
  auto taken = BackupTo(ctx, db, dir.File("bk2"), 8, clock);
  ASSERT_TRUE(taken) << taken.error().What();
  EXPECT_EQ(fs::path(taken->path).filename().string(), "orim-agent-20250314-093006.000000.db");
}

// Checks that listing and pruning agree on what a backup is: a regular file whose name carries a
// valid time. Pruning deletes by this list, so anything listed by mistake could be deleted.
TEST(BackupsTest, ListsOnlyBackupFilesOldestFirstAndPrunes) {
  TempDir dir;
  // A folder that does not exist is an empty list and not an error, unlike the path further down
  // that exists but is a plain file.
  auto none = Backups(dir.File("missing"));
  ASSERT_TRUE(none) << none.error().What();
  EXPECT_TRUE(none->empty());

  std::string bk = dir.File("bk");
  ASSERT_EQ(::mkdir(bk.c_str(), 0700), 0);
  std::vector<std::string> names;
  for (int i = 0; i < 10; ++i) {
    // Ten daily backups, from January 10 to January 19.
    names.push_back(BackupName(At(2025, 1, 10 + i, 0, 0, 0, 0)));
  }
  // Written newest first, so the listing must sort.
  for (auto it = names.rbegin(); it != names.rend(); ++it) WriteFile(bk + "/" + *it, "b");
  // The decoys are the live database, an unrelated note, and a folder and a link with valid backup
  // names. The last two are dated 2024, so if they counted they would head the list and be the
  // first to be pruned.
  WriteFile(bk + "/orim-agent.db", "live");
  WriteFile(bk + "/orim-agent-notes.txt", "x");
  ASSERT_EQ(::mkdir((bk + "/orim-agent-20240101-000000.000000.db").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((bk + "/" + names[0]).c_str(), (bk + "/orim-agent-20240102-000000.000000.db").c_str()), 0);

  auto listed = Backups(bk);
  ASSERT_TRUE(listed) << listed.error().What();
  std::vector<std::string> want;
  for (const auto& n : names) want.push_back(bk + "/" + n);
  EXPECT_EQ(*listed, want);

  // keep 0 means 8: the two oldest go.
  ASSERT_TRUE(PruneBackups(bk, 0));
  listed = Backups(bk);
  ASSERT_TRUE(listed);
  // Ten backups less the eight kept leaves the list starting at the third, January 12.
  EXPECT_EQ(*listed, std::vector<std::string>(want.begin() + 2, want.end()));
  ASSERT_TRUE(PruneBackups(bk, 3));
  listed = Backups(bk);
  ASSERT_TRUE(listed);
  // Keeping three leaves January 17, 18 and 19, the entries from index 7 on.
  EXPECT_EQ(*listed, std::vector<std::string>(want.begin() + 7, want.end()));
  // What is not a backup stays.
  EXPECT_TRUE(Present(bk + "/orim-agent.db"));
  EXPECT_TRUE(Present(bk + "/orim-agent-20240101-000000.000000.db"));

  // A folder that cannot be listed is an error.
  WriteFile(dir.File("file"), "x");
  EXPECT_FALSE(Backups(dir.File("file")));
  EXPECT_FALSE(PruneBackups(dir.File("file"), 8));
}

// A copy in progress lives under the backup's name plus ".partial", possibly with a journal beside
// it. The test fills a folder with such files and near misses, then checks that a new backup
// sweeps away those that were abandoned and spares one whose lock is still held.
TEST(BackupToTest, TemporariesOfKilledBackupsGoBeforeTheNextCopies) {
  // A backup folder as a server that keeps dying mid-backup leaves it.
  TempDir dir;
  base::Context ctx;
  std::string db = dir.File("orim-agent.db");
  MakeDatabaseAt(db, SchemaVersion());
  std::string bk = dir.File("bk");
  ASSERT_EQ(::mkdir(bk.c_str(), 0700), 0);
  const std::string killed = BackupName(At(2025, 1, 1, 0, 0, 0, 0));
  const std::string orphan = BackupName(At(2025, 1, 2, 0, 0, 0, 0));
  const std::string running = BackupName(At(2025, 1, 3, 0, 0, 0, 0));
  const std::string done = BackupName(At(2025, 1, 4, 0, 0, 0, 0));
  struct Entry {
    std::string name;
    bool stale;  // a temporary of a backup that ended: removed
  };
  const std::vector<Entry> entries = {
      {killed + ".partial", true},
      {killed + ".partial-journal", true},
      {orphan + ".partial-journal", true},  // its copy is gone already
      // Not ours, or not a temporary: they stay.
      {done, false},
      {"orim-agent-notes.db.partial", false},
      {"orim-agent-notes.db.partial-journal", false},
      {killed + ".partial.bak", false},
      {killed + ".partial-journal.bak", false},
      {"x" + killed + ".partial", false},
      {"notes.db.partial", false},
      {"orim-agent.db.partial", false},
  };
  // The same filler goes into stale and foreign entries alike, so the name is what has to decide,
  // not the content.
  for (const auto& e : entries) WriteFile(bk + "/" + e.name, std::string(65536, 'p'));
  // A folder and a link under a temporary's name are not ours either.
  const std::string folder = BackupName(At(2025, 1, 5, 0, 0, 0, 0)) + ".partial";
  const std::string link = BackupName(At(2025, 1, 6, 0, 0, 0, 0)) + ".partial";
  ASSERT_EQ(::mkdir((bk + "/" + folder).c_str(), 0700), 0);
  // The link's target lies outside the backup folder; its content is checked later to show that
  // nothing was done through the link.
  WriteFile(dir.File("elsewhere"), "keep");
  ASSERT_EQ(::symlink(dir.File("elsewhere").c_str(), (bk + "/" + link).c_str()), 0);
  // A copy this process is still writing holds its lock, as BackupFile's
  // own does; it and its journal stay.
  WriteFile(bk + "/" + running + ".partial", std::string(65536, 'r'));
  WriteFile(bk + "/" + running + ".partial-journal", "j");
  // An flock lock belongs to the open file, not to the process. The sweep opens the file
  // separately, so this lock keeps it out although both run in one process, which lets the test
  // stand in for a running backup.
  int held = ::open((bk + "/" + running + ".partial").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // LOCK_NB makes an unexpected conflict fail the test at once instead of blocking it.
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);

  auto kept = [&](const char* when) {
    SCOPED_TRACE(when);
    // Presence and staleness must be opposites: a stale entry has to be gone, and one that is not
    // stale has to be there still.
    for (const auto& e : entries) EXPECT_NE(Present(bk + "/" + e.name), e.stale) << e.name;
    EXPECT_TRUE(fs::is_directory(bk + "/" + folder));
    EXPECT_TRUE(fs::is_symlink(bk + "/" + link));
    EXPECT_EQ(ReadFile(dir.File("elsewhere")), "keep");
  };

  // Removed before the copy starts: also when the copy then fails.
  WriteFile(dir.File("text.db"), std::string(8192, 't'));
  // Keeping 100 is far more than the folder will hold, so pruning removes nothing and each
  // disappearance is the work of the sweep.
  auto failed = BackupTo(ctx, dir.File("text.db"), bk, 100);
  ASSERT_FALSE(failed);
  kept("failed backup");
  EXPECT_TRUE(Present(bk + "/" + running + ".partial"));
  EXPECT_TRUE(Present(bk + "/" + running + ".partial-journal"));

  auto taken = BackupTo(ctx, db, bk, 100);
  ASSERT_TRUE(taken) << taken.error().What();
  kept("backup");
  EXPECT_TRUE(Present(bk + "/" + running + ".partial"));
  EXPECT_TRUE(Present(bk + "/" + running + ".partial-journal"));

  // Once that backup has ended without finishing, its files go too.
  ::close(held);
  taken = BackupTo(ctx, db, bk, 100);
  ASSERT_TRUE(taken) << taken.error().What();
  kept("after the running one ended");
  EXPECT_FALSE(Present(bk + "/" + running + ".partial"));
  EXPECT_FALSE(Present(bk + "/" + running + ".partial-journal"));
  auto listed = Backups(bk);
  ASSERT_TRUE(listed) << listed.error().What();
  EXPECT_EQ(listed->size(), 3u);  // the one there before and the two new ones
}

TEST(BackupToTest, ConcurrentBackupsIntoOneFolderAllSucceed) {
  // Backups of this process running at once, on a clock that never moves:
  // they compete for the same names, and each one's sweep runs while the
  // others write their copies. None disturbs another.
  TempDir dir;
  std::string db = dir.File("orim-agent.db");
  MakeDatabaseAt(db, SchemaVersion());
  WriteFile(dir.File("text.db"), std::string(8192, 't'));
  std::string bk = dir.File("bk");
  auto frozen = At(2025, 3, 14, 9, 30, 5, 0);
  fakes::ManualClocks clock(frozen);
  // Six threads with four successful backups each make 24, well under the 100 kept, so pruning
  // cannot hide a lost file.
  constexpr int kThreads = 6, kEach = 4;
  std::mutex mu;
  std::vector<std::string> made, errors;
  {
    // The inner scope ends by joining the threads, which is why made and errors can be read below
    // without the mutex.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kThreads; ++i) {
      // The thread number is captured by value because the loop goes on changing i while earlier
      // threads run.
      threads.emplace_back([&, i] {
        for (int n = 0; n < kEach; ++n) {
          // Every other thread also runs backups that fail in the copy,
          // sweeping the folder each time.
          if (i % 2 == 1) (void)BackupTo(base::Context(), dir.File("text.db"), bk, 100, clock);
          auto taken = BackupTo(base::Context(), db, bk, 100, clock);
          // Taken only after BackupTo has returned. Holding it any earlier would run the backups
          // one by one and remove the competition the test is about.
          std::lock_guard lock(mu);
          if (taken) {
            made.push_back(taken->path);
          } else {
            errors.push_back(taken.error().What());
          }
        }
      });
    }
  }
  EXPECT_EQ(errors, std::vector<std::string>{});
  std::sort(made.begin(), made.end());
  // Once sorted, two backups that were given the same path would be neighbours, so finding none
  // proves the 24 paths distinct.
  EXPECT_EQ(std::adjacent_find(made.begin(), made.end()), made.end());
  auto listed = Backups(bk);
  ASSERT_TRUE(listed) << listed.error().What();
  // Equal lists mean that each reported backup is still there and that no unreported one appeared.
  // Sorting by path matches the listing's oldest-first order because the names sort by time.
  EXPECT_EQ(*listed, made);
  EXPECT_EQ(made.size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& p : made) EXPECT_TRUE(CheckFile(base::Context(), p, true)) << p;
  // Only whole backups remain.
  EXPECT_EQ(Snapshot(bk).size(), made.size());
}

// A failed pruning comes with a backup that did succeed, so it travels in prune_error inside a
// good result. The log then has two lines, the usual success line and a separate one for the
// pruning; a failed backup has a single line.
TEST(BackupLogTest, APruningFailureIsNotAFailedBackup) {
  struct Case {
    const char* what;
    Result<BackupTaken> taken;
    std::vector<std::string> lines;
  };
  std::vector<Case> cases;
  cases.push_back({"backed up", BackupTaken{"/b/x.db", std::nullopt}, {"database backed up to /b/x.db"}});
  cases.push_back({"backup failed", Result<BackupTaken>(Error("disk full")),
                   {"database backup failed: disk full"}});
  cases.push_back({"pruning failed", BackupTaken{"/b/x.db", Error("remove /b/old.db: busy")},
                   {"database backed up to /b/x.db",
                    "pruning old database backups failed: remove /b/old.db: busy"}});
  for (const auto& tc : cases) {
    std::vector<std::string> lines;
    LogBackup([&](std::string_view l) { lines.emplace_back(l); }, tc.taken);
    EXPECT_EQ(lines, tc.lines) << tc.what;
    LogBackup(nullptr, tc.taken);  // no function: no lines, no crash
  }
}

TEST(BackupPassTest, BacksUpAndLogsButNotAfterTheEnd) {
  TempDir dir;
  std::string db = dir.File("orim-agent.db");
  MakeDatabaseAt(db, SchemaVersion());
  std::vector<std::string> lines;
  base::LogFunc log = [&](std::string_view l) { lines.emplace_back(l); };
  BackupPass(base::Context(), db, dir.File("bk"), 8, log);
  ASSERT_EQ(lines.size(), 1u);
  // The pass is given no clock, so the name cannot be known in advance; the logged path is
  // compared with the one found in the folder.
  auto listed = Backups(dir.File("bk"));
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(lines[0], "database backed up to " + (*listed)[0]);

  // An ended context: the backup fails and nothing is logged.
  auto [ctx, cancel] = base::Context().WithCancel();
  cancel();
  BackupPass(ctx, db, dir.File("bk"), 8, log);
  EXPECT_EQ(lines.size(), 1u);
  listed = Backups(dir.File("bk"));
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->size(), 1u);
}

// ---- checks

TEST(CheckFileTest, TellsWhatIsWrongWithAFile) {
  TempDir dir;
  base::Context ctx;
  WriteFile(dir.File("notes.txt"), "just some text that is long enough");
  // Six bytes that match the start of SQLite's 16-byte header text. A file too short to hold the
  // whole header gets the same answer as plain text.
  WriteFile(dir.File("short"), "SQLite");
  ASSERT_EQ(::mkdir(dir.File("folder").c_str(), 0700), 0);
  MakeDatabaseAt(dir.File("v0.db"), 0);
  MakeDatabaseAt(dir.File("v1.db"), 1);
  MakeDatabaseAt(dir.File("v3.db"), 3);
  MakeDatabaseAt(dir.File("v4.db"), 4);
  // A damaged file: the header is right, the pages after the first are not.
  {
    std::string good = ReadFile(dir.File("v3.db"));
    // Guarantees more than two pages of 4096 bytes, so that overwriting from byte 4096 on really
    // destroys content while the first page, with header and version, stays readable.
    ASSERT_GT(good.size(), 8192u);
    for (size_t i = 4096; i < good.size(); ++i) good[i] = static_cast<char>(0xA5);
    WriteFile(dir.File("damaged.db"), good);
  }
  struct Case {
    std::string name;
    int64_t version;  // what the check reports it found
    std::string error;  // empty: passes
  };
  // This build knows schema versions up to 3. Version 4 is refused but still reported, so a caller
  // can tell what it met; 0 is reported where no version could be read as well as for a database
  // without a schema.
  std::vector<Case> cases = {
      {"missing", 0, "stat " + dir.File("missing") + ": no such file or directory"},
      {"folder", 0, dir.File("folder") + " is not a regular file"},
      {"notes.txt", 0, dir.File("notes.txt") + " is not an SQLite database"},
      {"short", 0, dir.File("short") + " is not an SQLite database"},
      {"v0.db", 0, dir.File("v0.db") + " has no Orim AI schema (user_version 0)"},
      {"v1.db", 1, ""},
      {"v3.db", 3, ""},
      {"v4.db", 4, dir.File("v4.db") + " is at schema version 4, newer than this build (3)"},
  };
  // Both depths must give identical results for these files, because what is wrong with them shows
  // before the pages are examined.
  for (bool full : {false, true}) {
    for (const auto& tc : cases) {
      SCOPED_TRACE(tc.name + (full ? " full" : " quick"));
      int64_t version = -1;
      auto r = CheckFile(ctx, dir.File(tc.name), full, &version);
      EXPECT_EQ(version, tc.version);
      if (tc.error.empty()) {
        ASSERT_TRUE(r) << r.error().What();
        EXPECT_EQ(*r, tc.version);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().What(), tc.error);
      }
    }
    // The damage must be caught by the quick check as well as by the full one. Only the path at
    // the start of the message is fixed.
    auto r = CheckFile(ctx, dir.File("damaged.db"), full);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().What().starts_with(dir.File("damaged.db") + ": ")) << r.error().What();
  }
}

TEST(CheckOKTest, OnlyOneOkRowPasses) {
  TempDir dir;
  base::Context ctx;
  MakeDatabaseAt(dir.File("a.db"), 3);
  auto conn = OpenRawConn(dir.File("a.db"), RawOptions{});
  ASSERT_TRUE(conn);
  struct Case {
    const char* check;
    const char* error;  // nullptr: passes
  };
  for (const Case& tc : std::vector<Case>{
           {"PRAGMA quick_check", nullptr},
           {"SELECT 'ok'", nullptr},
           {"SELECT 'ok' UNION ALL SELECT 'ok'", "SELECT 'ok' UNION ALL SELECT 'ok' failed: ok; ok"},
           {"SELECT 'row 1' UNION ALL SELECT 'row 2'",
            "SELECT 'row 1' UNION ALL SELECT 'row 2' failed: row 1; row 2"},
           {"PRAGMA foreign_key_check", "foreign_key_check failed: "},
       }) {
    auto r = checkOK(ctx, **conn, tc.check);
    if (tc.error == nullptr) {
      EXPECT_TRUE(r) << tc.check << ": " << r.error().What();
    } else {
      ASSERT_FALSE(r) << tc.check;
      EXPECT_EQ(r.error().What(), tc.error);
    }
  }
  // A statement that cannot run reports SQLite's own error, without the "failed:" wording used for
  // unwanted rows.
  auto r = CheckOK(ctx, **conn, "SELECT * FROM no_such_table");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "no such table: no_such_table");
}

// ---- restore

class RestoreTest : public ::testing::Test {
 protected:
  // Leaves a backup with one task and a live database with two, so the titles tell which file
  // ended up where. The store is closed at the end because Restore refuses a database that is in
  // use.
  void SetUp() override {
    data_ = dir_.File("data");
    db_ = data_ + "/orim-agent.db";
    auto st = Store::Open(ctx_, db_);
    ASSERT_TRUE(st) << st.error().What();
    AddTask(**st, "in the backup");
    auto taken = (*st)->Backup(ctx_, data_ + "/backups", 8);
    ASSERT_TRUE(taken) << taken.error().What();
    backup_ = taken->path;
    AddTask(**st, "after the backup");
    ASSERT_TRUE((*st)->Close());
  }

  TempDir dir_;
  base::Context ctx_;
  std::string data_, db_, backup_;
};

TEST_F(RestoreTest, PutsTheBackupInPlaceAndKeepsTheEarlierDatabase) {
  ASSERT_TRUE(Restore(ctx_, backup_, db_));
  EXPECT_EQ(Titles(db_), "in the backup");
  EXPECT_EQ(Titles(db_ + ".pre-restore"), "in the backup,after the backup");
  EXPECT_EQ(ModeOf(db_), 0600u);
  // Side files must not outlive the database they belong to: SQLite could apply an old log or
  // journal to the restored file and corrupt it. ".restoring" is the working copy and must not
  // remain either.
  for (const char* side : {".restoring", "-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(Present(db_ + side)) << side;
  }
  // The store opens the restored file. A second restore saves the database
  // it replaces as .pre-restore again, and keeps the first saved one under
  // a name of its own; so does a third.
  for (const char* title : {"after the restore", "after the second restore"}) {
    {
      auto st = Store::Open(ctx_, db_);
      ASSERT_TRUE(st) << st.error().What();
      AddTask(**st, title);
      ASSERT_TRUE((*st)->Close());
    }
    // Before this restore, .pre-restore holds what the previous one replaced. That file has to be
    // moved aside first, or saving the current database under the same name would destroy it.
    ASSERT_TRUE(Restore(ctx_, backup_, db_));
    EXPECT_EQ(Titles(db_), "in the backup");
    EXPECT_EQ(Titles(db_ + ".pre-restore"), std::string("in the backup,") + title);
  }
  std::vector<std::string> kept;
  for (const auto& e : fs::directory_iterator(data_)) {
    std::string name = e.path().filename().string();
    // The trailing hyphen leaves out the plain .pre-restore file. Three restores make three saved
    // databases: the latest under the plain name and the two earlier ones counted here.
    if (name.starts_with("orim-agent.db.pre-restore-")) kept.push_back(e.path().string());
  }
  std::sort(kept.begin(), kept.end());
  ASSERT_EQ(kept.size(), 2u);
  // The suffixed names sort in the order of the restores, so the first holds the database replaced
  // by the first restore.
  EXPECT_EQ(Titles(kept[0]), "in the backup,after the backup");
  EXPECT_EQ(Titles(kept[1]), "in the backup,after the restore");
  EXPECT_EQ(ModeOf(kept[0]), 0600u);
}

TEST_F(RestoreTest, WhileAnotherProcessHoldsTheDatabaseNothingChanges) {
  Holder server(Holder::Mode::kStore, db_);
  ASSERT_TRUE(server.ready()) << server.error();
  // Taken once the holder is ready, so that files it creates while opening the database are in
  // both snapshots.
  auto before = Snapshot(dir_.path());
  auto r = Restore(ctx_, backup_, db_);
  ASSERT_FALSE(r);
  EXPECT_EQ(&r.error().Kind(), &kErrInUse);  // the in-use error itself
  EXPECT_EQ(r.error().What(), kInUseText);
  EXPECT_EQ(Snapshot(dir_.path()), before);
  server.Release();
  EXPECT_EQ(Titles(db_), "in the backup,after the backup");
}

TEST_F(RestoreTest, ABackupThatFailsItsCheckChangesNothing) {
  std::string bad = data_ + "/backups/orim-agent-20250101-000000.000000.db";
  {
    std::string bytes = ReadFile(backup_);
    // The first 4096 bytes stay intact, so the file still looks like a database and fails only
    // when its pages are checked.
    for (size_t i = 4096; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0x5A);
    WriteFile(bad, bytes);
  }
  auto before = Snapshot(dir_.path());
  auto r = Restore(ctx_, bad, db_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().What().starts_with(bad + ": ")) << r.error().What();
  // The snapshot covers the whole temporary folder, so it also rules out a leftover .restoring or
  // .pre-restore file.
  EXPECT_EQ(Snapshot(dir_.path()), before);
}

// With no earlier database there is nothing to save, so the restore must not fail for lack of one
// or leave an empty .pre-restore.
TEST_F(RestoreTest, OntoAMissingDatabaseMakesNoPreRestoreFile) {
  std::string fresh = dir_.File("elsewhere/orim-agent.db");
  ASSERT_EQ(::mkdir(dir_.File("elsewhere").c_str(), 0700), 0);
  ASSERT_TRUE(Restore(ctx_, backup_, fresh));
  EXPECT_EQ(Titles(fresh), "in the backup");
  EXPECT_FALSE(Present(fresh + ".pre-restore"));
  EXPECT_FALSE(Present(fresh + ".restoring"));
}

TEST_F(RestoreTest, CommittedPagesInTheLogOfACrashedServerAreKept) {
  Holder crashed(Holder::Mode::kCrash, db_);
  ASSERT_TRUE(crashed.ready()) << crashed.error();
  struct stat st{};
  ASSERT_EQ(::stat((db_ + "-wal").c_str(), &st), 0);
  // Without a filled log the rest would prove nothing, because the task could already be in the
  // main file.
  ASSERT_GT(st.st_size, 0);
  ASSERT_TRUE(Restore(ctx_, backup_, db_));
  EXPECT_EQ(Titles(db_), "in the backup");
  // The third title was committed to the log alone. Finding it here shows that the log was written
  // into the old database before that file was set aside.
  EXPECT_EQ(Titles(db_ + ".pre-restore"), "in the backup,after the backup,left in the log");
}

// The page numbers of the frames of a write-ahead log.
std::vector<uint32_t> LogPages(const std::string& wal) {
  std::string w = ReadFile(wal);
  // Reads four bytes, highest first, as the log stores its numbers. The step through unsigned char
  // matters where char is signed: a byte of 0x80 would otherwise widen to 0xFFFFFF80 and spoil the
  // upper bits.
  auto be32 = [&](size_t at) {
    return static_cast<uint32_t>(static_cast<unsigned char>(w[at])) << 24 |
           static_cast<uint32_t>(static_cast<unsigned char>(w[at + 1])) << 16 |
           static_cast<uint32_t>(static_cast<unsigned char>(w[at + 2])) << 8 |
           static_cast<uint32_t>(static_cast<unsigned char>(w[at + 3]));
  };
  std::vector<uint32_t> pages;
  // Anything shorter than the 32-byte log header, including a missing file, has no frames.
  if (w.size() < 32) return pages;
  const size_t page_size = be32(8);
  // Each frame is a 24-byte header, which begins with the page number, followed by one page. With
  // pages of 4096 bytes the frames start at 32, 4152 and 8272. A last frame that was cut short is
  // left out.
  for (size_t off = 32; off + 24 + page_size <= w.size(); off += 24 + page_size) {
    pages.push_back(be32(off));
  }
  return pages;
}

TEST_F(RestoreTest, ALogThatCannotBeCheckpointedStopsTheRestore) {
  {
    // A first start analyses the tables (which rewrites the first page);
    // a clean close writes that back, so the crash below leaves a log that
    // holds only its task's pages.
    Holder first(Holder::Mode::kCrash, db_);
    ASSERT_TRUE(first.ready()) << first.error();
    auto st = Store::Open(ctx_, db_);
    ASSERT_TRUE(st) << st.error().What();
    ASSERT_TRUE((*st)->Close());
  }
  Holder crashed(Holder::Mode::kCrash, db_);
  ASSERT_TRUE(crashed.ready()) << crashed.error();
  auto pages = LogPages(db_ + "-wal");
  ASSERT_FALSE(pages.empty());
  // A copy of page 1 in the log would stand in for the damaged header, and writing the log back
  // could then succeed, so the test depends on there being none.
  ASSERT_EQ(std::count(pages.begin(), pages.end(), 1u), 0);
  // The database file's header is damaged, so its log cannot be written
  // back into it; deleting the log would lose the task it holds.
  {
    std::string bytes = ReadFile(db_);
    // Overwrites the 16-byte text that marks a file as an SQLite database; the rest of the file
    // stays as it was.
    for (size_t i = 0; i < 16; ++i) bytes[i] = 'x';
    WriteFile(db_, bytes);
  }
  // The shared-memory index is rebuilt by whoever opens the log; it holds
  // no data of its own.
  auto files = [&] {
    auto snap = Snapshot(dir_.path());
    snap.erase("data/orim-agent.db-shm");
    return snap;
  };
  auto before = files();
  // The log has to be in the first snapshot, otherwise equal snapshots would not show that it was
  // kept.
  ASSERT_TRUE(before.count("data/orim-agent.db-wal"));
  auto r = Restore(ctx_, backup_, db_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().What(), "cannot restore over " + db_ + ": its write-ahead log " + db_ +
                                  "-wal holds changes that could not be written into the "
                                  "database: file is not a database; nothing was changed");
  EXPECT_EQ(files(), before);
}

TEST_F(RestoreTest, AFailedRestorePutsTheEarlierDatabaseBack) {
  // A folder where the old journal would be cannot be removed.
  ASSERT_EQ(::mkdir((db_ + "-journal").c_str(), 0700), 0);
  // The inner folder is what blocks the removal, since a plain remove call can delete an empty
  // folder.
  ASSERT_EQ(::mkdir((db_ + "-journal/x").c_str(), 0700), 0);
  std::string old = ReadFile(db_);
  auto r = Restore(ctx_, backup_, db_);
  ASSERT_FALSE(r);
  // The system's reason follows the prefix and is not compared.
  EXPECT_TRUE(r.error().What().starts_with("remove " + db_ + "-journal: ")) << r.error().What();
  // Compared byte for byte, because matching titles alone would not show that the original file
  // itself is back.
  EXPECT_EQ(ReadFile(db_), old);
  EXPECT_FALSE(Present(db_ + ".pre-restore"));
  EXPECT_FALSE(Present(db_ + ".restoring"));
  // Once the obstacle is gone, the restore goes through.
  fs::remove_all(db_ + "-journal");
  ASSERT_TRUE(Restore(ctx_, backup_, db_));
  EXPECT_EQ(Titles(db_), "in the backup");
  EXPECT_EQ(Titles(db_ + ".pre-restore"), "in the backup,after the backup");
}

}  // namespace
}  // namespace orim::store

namespace orim::store {
namespace {

// The server's backup loop over a manual ticker and a fixed clock.
class RunBackupsTest : public testing::StoreTest {
 protected:
  // The loop takes ownership of the ticker it is given. This thin wrapper can be destroyed with
  // the loop while the fixture keeps the real ticker, to drive it from the test thread and use it
  // again after a restart.
  struct Forward : base::Ticker {
    base::ManualTicker* to;
    explicit Forward(base::ManualTicker* t) : to(t) {}
    bool Wait(const base::Context& ctx) override { return to->Wait(ctx); }
  };
  void Start() {
    loop_ = std::jthread([this](std::stop_token stop) {
      st_->RunBackups(
          base::Context::FromStopToken(stop), folder_, std::chrono::hours(6), 8,
          [this](std::string_view line) {
            // Lines arrive on the loop's thread while the test thread may read them, so both sides
            // take the mutex.
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
          },
          [this](base::Clock::duration) { return std::make_unique<Forward>(&ticker_); },
          clocks_);
    });
    ticker_.AwaitWait(ctx_);  // the start-up pass is over
  }
  // Can be called twice: after the join the thread is no longer joinable, so the call from
  // TearDown does nothing. The stop request must come before the join, since it ends the context
  // the loop is waiting on.
  void Stop() {
    if (loop_.joinable()) {
      loop_.request_stop();
      loop_.join();
    }
  }
  // The loop works on st_, so it has to end before the base fixture takes its own things down.
  void TearDown() override {
    Stop();
    StoreTest::TearDown();
  }
  size_t Count() {
    auto listed = Backups(folder_);
    // A folder that cannot be listed counts as 0, which fails the comparisons in the tests rather
    // than stopping them.
    return listed ? listed->size() : 0;
  }
  // Puts a copy of the live file under a backup name for the given time. The age comes from the
  // name, so the file's own timestamps do not matter.
  void Plant(system_clock::time_point t) {
    fs::create_directories(folder_);
    fs::copy_file(path_, folder_ + "/" + BackupName(t));
  }

  // Must be declared before clocks_, which is initialised from it; members are built in the order
  // of declaration.
  const system_clock::time_point kNow = system_clock::from_time_t(1767000000);
  std::string folder_ = dir_.File("backups");
  fakes::ManualClocks clocks_{kNow};
  base::ManualTicker ticker_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  // Declared last so that it is destroyed first. Its destructor stops and joins the thread while
  // the ticker, clock, mutex and lines it uses still exist.
  std::jthread loop_;
};

TEST_F(RunBackupsTest, BacksUpAtStartOnlyWhenDue) {
  struct Case {
    const char* what;
    std::optional<std::chrono::hours> newest_age;  // nullopt: no backup yet; negative: dated ahead
    // Counts the planted backup as well: 2 means one planted and one made at the start, and 1 for
    // the hour-old case means that none was made.
    size_t want_after_start;
  } cases[] = {
      {"no backup yet", std::nullopt, 1},
      {"newest exactly a period old", std::chrono::hours(6), 2},
      {"newest dated ahead of the clock", std::chrono::hours(-1), 2},
      {"newest an hour old", std::chrono::hours(1), 1},
  };
  for (const auto& c : cases) {
    fs::remove_all(folder_);
    // A negative age lands in the future: kNow minus -1 hour is one hour ahead of the clock.
    if (c.newest_age) Plant(kNow - *c.newest_age);
    Start();
    EXPECT_EQ(Count(), c.want_after_start) << c.what;
    Stop();
  }
}

TEST_F(RunBackupsTest, EveryTickBacksUpAndKeepsEight) {
  Start();
  ASSERT_EQ(Count(), 1u);
  for (int i = 0; i < 10; ++i) {
    // The clock moves before the tick, so the pass it triggers sees the new time and names its
    // backup 6 hours after the last.
    clocks_.Advance(std::chrono::hours(6));
    ticker_.Tick();
    // Returns when the loop waits again, so the pass for this tick is finished before the next one
    // begins and before the counts below.
    ticker_.AwaitWait(ctx_);
  }
  EXPECT_EQ(Count(), 8u);
  std::lock_guard lock(mu_);
  // One pass at the start and ten ticks make 11 backups, each logged with a single line. Three of
  // them were pruned to keep eight, which adds no lines.
  ASSERT_EQ(lines_.size(), 11u);
  for (const auto& l : lines_) EXPECT_TRUE(l.starts_with("database backed up to " + folder_ + "/orim-agent-")) << l;
}

}  // namespace
}  // namespace orim::store
