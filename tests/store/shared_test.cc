/*
 * Exercises Store::OpenShared, Inspect and Exists on real files, and the planner statistics
 * gathered when a store is opened again. The OpenShared tests place a database at a chosen schema
 * version, may start a Holder that keeps the lock, and then expect one of three outcomes: opened
 * with the lock, opened with shared set, or refused. LockPath is the probe in between: it fails
 * with kErrInUse as long as the lock is held. The StoreTest cases work on the fixture's own store,
 * reached through st_, ctx_ and path_.
 */
#include "store/shared.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "holder_fixture.h"
#include "store/connections.h"
#include "store/lock.h"
#include "store/migrations.h"
#include "store/stats.h"
#include "store/store.h"
#include "store_fixture.h"

namespace orim::store {
namespace {

using testing::Holder;
using testing::MakeDatabaseAt;
using testing::QueryInt;
using testing::QueryText;
using testing::StoreTest;
using testing::TempDir;

// Reads user_version over a raw connection and not through Store, whose open migrates an older
// file and would hide the value wanted here. A failed open is recorded as a test failure and gives
// -1, which matches none of the expected versions.
int64_t VersionOf(const std::string& path) {
  auto conn = OpenRawConn(path, RawOptions{});
  EXPECT_TRUE(conn) << conn.error().What();
  if (!conn) return -1;
  int64_t v = QueryInt(**conn, "PRAGMA user_version");
  (void)(*conn)->Close();
  return v;
}

// ---- OpenShared

TEST(OpenSharedTest, WithoutAServerItIsOpen) {
  TempDir dir;
  base::Context ctx;
  std::string path = dir.File("orim-agent.db");
  // Version 2 is below this build's 3, so the comparison with SchemaVersion() further down holds
  // only if the open migrated the file.
  MakeDatabaseAt(path, 2);
  auto h = Store::OpenShared(ctx, path, 1);
  ASSERT_TRUE(h) << h.error().What();
  EXPECT_FALSE(h->shared);
  EXPECT_EQ(QueryInt(*testing::ReaderPool(*h->store), "PRAGMA user_version"), SchemaVersion());
  // The 1 given to OpenShared comes back as the size limit of the reader pool.
  EXPECT_EQ(testing::ReaderPool(*h->store)->MaxOpen(), 1);
  // It holds the lock as Open does.
  auto lock = LockPath(path);
  ASSERT_FALSE(lock);
  EXPECT_TRUE(Is(lock.error(), kErrInUse));
  ASSERT_TRUE(h->store->Close());
}

TEST(OpenSharedTest, BesideAServerOnTheSameSchema) {
  TempDir dir;
  base::Context ctx;
  std::string path = dir.File("orim-agent.db");
  // No MakeDatabaseAt here: in kStore mode the Holder has a database of the current schema in
  // place once it is ready, or OpenShared could not succeed beside it.
  Holder server(Holder::Mode::kStore, path);
  ASSERT_TRUE(server.ready()) << server.error();
  auto h = Store::OpenShared(ctx, path, 1);
  ASSERT_TRUE(h) << h.error().What();
  EXPECT_TRUE(h->shared);
  // Its writer works beside the server's.
  auto r = h->store->Tx(ctx, [&](Transaction& tx) -> Result<void> {
    Args a{std::string("from a tool"), std::string("p"), 1.0, 1.0};
    TRY(tx.Exec(ctx, "INSERT INTO tasks (title, prompt, created, updated) VALUES (?, ?, ?, ?)", a));
    return Ok();
  });
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(QueryText(*testing::ReaderPool(*h->store), "SELECT title FROM tasks"), "from a tool");
  // Closed before the lock is probed, so that the refusal below can only come from the server's
  // lock, and a shared store that dropped it on closing would be noticed.
  ASSERT_TRUE(h->store->Close());
  // The server's lock is still in place.
  auto lock = LockPath(path);
  ASSERT_FALSE(lock);
  EXPECT_TRUE(Is(lock.error(), kErrInUse));
  server.Release();
  EXPECT_TRUE(LockPath(path));
}

TEST(OpenSharedTest, BesideAServerOfAnotherSchemaItIsRefused) {
  TempDir dir;
  base::Context ctx;
  std::string path = dir.File("orim-agent.db");
  // One version on each side of 3. Version 2 would be migrated if no server held the lock, as in
  // the first test; beside a server it is refused just like the newer 4.
  for (int version : {2, 4}) {
    SCOPED_TRACE(version);
    MakeDatabaseAt(path, version);
    {
      // The inner scope ends this Holder before the file is read and removed, and the next round
      // starts a new one on the same path.
      Holder server(Holder::Mode::kLock, path);
      ASSERT_TRUE(server.ready()) << server.error();
      auto h = Store::OpenShared(ctx, path, 1);
      ASSERT_FALSE(h);
      EXPECT_TRUE(Is(h.error(), kErrUnavailable));
      EXPECT_EQ(h.error().What(),
                fmt::format("the running daemon's database is at schema version {} and this build "
                            "expects 3: run the command with the same orim-agent the service runs",
                            version));
    }
    EXPECT_EQ(VersionOf(path), version);  // not migrated
    // Without this the next round's MakeDatabaseAt would meet the file of the round before.
    ASSERT_EQ(::unlink(path.c_str()), 0);
  }
}

TEST(OpenSharedTest, BesideAServerWithoutADatabaseFile) {
  TempDir dir;
  base::Context ctx;
  std::string path = dir.File("orim-agent.db");
  Holder server(Holder::Mode::kLock, path);
  ASSERT_TRUE(server.ready()) << server.error();
  auto h = Store::OpenShared(ctx, path, 1);
  ASSERT_FALSE(h);
  EXPECT_TRUE(Is(h.error(), kErrUnavailable));
  EXPECT_EQ(h.error().What(), "cannot open the database " + path + ": stat " + path +
                                  ": no such file or directory");
}

// With no Holder the lock is free, so the refusal is about the schema alone and its text arrives
// without the wording about a running daemon.
TEST(OpenSharedTest, OtherFailuresOfOpenPassThrough) {
  TempDir dir;
  base::Context ctx;
  std::string path = dir.File("orim-agent.db");
  MakeDatabaseAt(path, 4);
  auto h = Store::OpenShared(ctx, path, 1);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().What(),
            "the database schema is at version 4, newer than this build (3): run the matching "
            "Orim AI release");
}

// ---- Inspect and Exists

TEST_F(StoreTest, InspectReportsAnOpenDatabaseWithItsLog) {
  // The commit puts pages into the write-ahead log, which the WALSize check below relies on.
  auto r = st_->Tx(ctx_, [&](Transaction& tx) -> Result<void> {
    Args a{std::string("t"), std::string("p"), 1.0, 1.0};
    TRY(tx.Exec(ctx_, "INSERT INTO tasks (title, prompt, created, updated) VALUES (?, ?, ?, ?)", a));
    return Ok();
  });
  ASSERT_TRUE(r);
  auto in = Inspect(ctx_, path_);
  // Despite its name, err is true when the inspection went through. It stands beside info, so a
  // failed inspection can still hand over what it learned.
  ASSERT_TRUE(in.err) << in.err.error().What();
  EXPECT_EQ(in.info.Schema, SchemaVersion());
  EXPECT_EQ(in.info.JournalMode, "wal");
  EXPECT_GT(in.info.Size, 0);
  EXPECT_GT(in.info.WALSize, 0);
  EXPECT_GT(in.info.PageCount, 0);
  EXPECT_GE(in.info.FreePages, 0);
  EXPECT_EQ(in.info.SQLite, sqlite3_libversion());
  // The store goes on working, and its log is still there.
  r = st_->Tx(ctx_, [&](Transaction& tx) -> Result<void> {
    TRY(tx.Exec(ctx_, "UPDATE tasks SET title = 'u'", {}));
    return Ok();
  });
  ASSERT_TRUE(r) << r.error().What();

  // When its last connection closes, SQLite copies the log back into the database and deletes it;
  // the second Inspect then meets a file without companions.
  ASSERT_TRUE(st_->Close());
  st_.reset();
  ASSERT_NE(::access((path_ + "-wal").c_str(), F_OK), 0);
  in = Inspect(ctx_, path_);
  ASSERT_TRUE(in.err) << in.err.error().What();
  EXPECT_EQ(in.info.WALSize, 0);
  // WAL mode is recorded in the database file itself, so it is reported even while no log exists.
  EXPECT_EQ(in.info.JournalMode, "wal");
  // Looking left no companion files behind.
  EXPECT_NE(::access((path_ + "-wal").c_str(), F_OK), 0);
  EXPECT_NE(::access((path_ + "-shm").c_str(), F_OK), 0);
}

// The version is read before it is judged: v4.db fails but still reports 4, while Size stays 0
// although the file has content. Where no version could be read, Schema is 0.
TEST(InspectTest, AFileThatFailsTheCheckGivesOnlyItsSchema) {
  TempDir dir;
  base::Context ctx;
  MakeDatabaseAt(dir.File("v4.db"), 4);
  {
    std::ofstream(dir.File("notes.txt")) << "not a database at all, just text";
  }
  struct Case {
    std::string name;
    int64_t schema;
    std::string error;
  };
  for (const Case& tc : std::vector<Case>{
           {"missing.db", 0, "stat " + dir.File("missing.db") + ": no such file or directory"},
           {"notes.txt", 0, dir.File("notes.txt") + " is not an SQLite database"},
           {"v4.db", 4, dir.File("v4.db") + " is at schema version 4, newer than this build (3)"},
       }) {
    auto in = Inspect(ctx, dir.File(tc.name));
    ASSERT_FALSE(in.err) << tc.name;
    EXPECT_EQ(in.err.error().What(), tc.error);
    EXPECT_EQ(in.info.Schema, tc.schema) << tc.name;
    EXPECT_EQ(in.info.Size, 0) << tc.name;
    EXPECT_EQ(in.info.JournalMode, "") << tc.name;
  }
}

// The path is cleaned as text before the file is looked up: "gone/../sub/orim-agent.db" is found
// although there is no directory "gone", which the system would refuse for the raw path. Links are
// followed, and directories do not count.
TEST(ExistsTest, OnlyARegularFileUnderTheCleanedPath) {
  TempDir dir;
  ASSERT_EQ(::mkdir(dir.File("sub").c_str(), 0700), 0);
  {
    std::ofstream(dir.File("sub/orim-agent.db")) << "x";
  }
  ASSERT_EQ(::symlink(dir.File("sub/orim-agent.db").c_str(), dir.File("link.db").c_str()), 0);
  struct Case {
    std::string path;
    bool exists;
  };
  for (const Case& tc : std::vector<Case>{
           {dir.File("sub/orim-agent.db"), true},
           {dir.File("sub/orim-agent.db/"), true},
           {dir.File("sub/./orim-agent.db"), true},
           {dir.path() + "//sub//orim-agent.db", true},
           {dir.File("sub/../sub/orim-agent.db"), true},
           {dir.File("gone/../sub/orim-agent.db"), true},
           {dir.File("link.db"), true},
           {dir.File("sub"), false},
           {dir.File("sub/"), false},
           {dir.File("sub/missing.db"), false},
           {"", false},
       }) {
    EXPECT_EQ(Exists(tc.path), tc.exists) << tc.path;
  }
}

// ---- planner statistics

TEST_F(StoreTest, OpenAnalysesTablesThatHaveRowsButNoStatistics) {
  // Goes through st_ at each call, so it reads the store that is current after Reopen(). The query
  // needs sqlite_stat1 to exist, which is why the check on the new database asks sqlite_schema
  // instead.
  auto count_stats = [&](const std::string& table) {
    return QueryInt(*testing::ReaderPool(*st_),
                    "SELECT count(*) FROM sqlite_stat1 WHERE tbl = '" + table + "'");
  };
  // A new, empty database is left without statistics.
  EXPECT_EQ(QueryInt(*testing::ReaderPool(*st_),
                     "SELECT count(*) FROM sqlite_schema WHERE name = 'sqlite_stat1'"),
            0);
  auto r = st_->Tx(ctx_, [&](Transaction& tx) -> Result<void> {
    for (int i = 0; i < 20; ++i) {
      Args a{std::string("t"), std::string("p"), 1.0, 1.0};
      TRY(tx.Exec(ctx_, "INSERT INTO tasks (title, prompt, created, updated) VALUES (?, ?, ?, ?)",
                  a));
    }
    return Ok();
  });
  ASSERT_TRUE(r);
  Reopen();
  EXPECT_GT(count_stats("tasks"), 0);
  EXPECT_EQ(count_stats("agents"), 0);  // empty: nothing to learn

  // A table that gains rows after the first analysis gets statistics at
  // the next open (or maintenance) as well.
  r = st_->Tx(ctx_, [&](Transaction& tx) -> Result<void> {
    Args a{std::string("s"), 1.0, 1.0};
    TRY(tx.Exec(ctx_, "INSERT INTO sessions (token_hash, created, last_seen) VALUES (?, ?, ?)", a));
    return Ok();
  });
  ASSERT_TRUE(r);
  // Inserting alone gathers nothing; the count moves only with the reopen that follows.
  EXPECT_EQ(count_stats("sessions"), 0);
  Reopen();
  EXPECT_GT(count_stats("sessions"), 0);
  // The temporary analysis limit is gone again.
  EXPECT_EQ(QueryInt(*testing::WriterPool(*st_), "PRAGMA analysis_limit"), 0);
}

}  // namespace
}  // namespace orim::store
