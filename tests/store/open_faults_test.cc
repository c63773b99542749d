// Open against files in awkward states: reached through links, locked by
// another connection, of a newer build or another program, with loose
// modes, and what a failed open leaves behind.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "holder_fixture.h"
#include "paths/paths.h"
#include "store/connections.h"
#include "store/migrations.h"
#include "store/store.h"
#include "store_fixture.h"
#include "winacl/winacl.h"

namespace orim::store {
namespace {

using namespace std::chrono_literals;
using testing::Holder;
using testing::TempDir;
using testing::Present;
using testing::ModeOf;



std::string Bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The names in a folder, sorted.
std::vector<std::string> Names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

void RunSQL(const std::string& path, const std::string& sql) {
  auto c = Conn::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(c) << c.error().What();
  auto r = (*c)->ExecScript(base::Context(), sql);
  ASSERT_TRUE(r) << r.error().What();
}

// A database of this build, closed, in rollback-journal mode (so that a
// switch to WAL would show in its header).
void MakeStoreFile(const std::string& path) {
  {
    auto st = Store::Open(base::Context(), path);
    ASSERT_TRUE(st) << st.error().What();
    ASSERT_TRUE((*st)->Close());
  }
  RunSQL(path, "PRAGMA journal_mode = DELETE");
}

TEST(OpenFaultsTest, TheLockGoesByTheFileNotByItsName) {
  TempDir dir;
  std::string db = dir.File("orim-agent.db");
  base::Context ctx;
  auto first = Store::Open(ctx, db);
  ASSERT_TRUE(first) << first.error().What();
  ASSERT_EQ(::symlink(db.c_str(), dir.File("soft.db").c_str()), 0);
  ASSERT_EQ(::link(db.c_str(), dir.File("hard.db").c_str()), 0);
  for (const char* name : {"soft.db", "hard.db"}) {
    SCOPED_TRACE(name);
    auto second = Store::Open(ctx, dir.File(name));
    ASSERT_FALSE(second);
    EXPECT_TRUE(Is(second.error(), kErrInUse)) << second.error().What();
    // The failed open made a lock file of its own and took it away again.
    EXPECT_FALSE(Present(dir.File(std::string(name) + ".lock")));
  }
  ASSERT_TRUE((*first)->Close());

  // The same against a server in another process, through the hard link.
  {
    Holder server(Holder::Mode::kStore, db);
    ASSERT_TRUE(server.ready()) << server.error();
    auto beside = Store::Open(ctx, dir.File("hard.db"));
    ASSERT_FALSE(beside);
    EXPECT_TRUE(Is(beside.error(), kErrInUse)) << beside.error().What();
    server.Release();
  }
  auto again = Store::Open(ctx, dir.File("hard.db"));
  ASSERT_TRUE(again) << again.error().What();
  EXPECT_TRUE((*again)->Close());
}

TEST(OpenFaultsTest, OpenWaitsForAFileAnotherConnectionHoldsInsteadOfFailingAtOnce) {
  TempDir dir;
  std::string db = dir.File("orim-agent.db");
  MakeStoreFile(db);
  // Another connection holds the file exclusively for a while, as a
  // process recovering its log does.
  auto other = Conn::Open(db, SQLITE_OPEN_READWRITE);
  ASSERT_TRUE(other) << other.error().What();
  ASSERT_TRUE((*other)->ExecScript(base::Context(), "BEGIN EXCLUSIVE"));
  std::jthread holder([&] {
    std::this_thread::sleep_for(300ms);  // how long the other side holds the file
    (void)(*other)->ExecScript(base::Context(), "COMMIT");
  });
  auto st = Store::Open(base::Context(), db);
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_TRUE((*st)->Close());
}

TEST(OpenFaultsTest, AFailedOpenKeepsTheLibrarysResultCode) {
  TempDir dir;
  std::string db = dir.File("garbage.db");
  {
    std::ofstream f(db);
    f << std::string(4096, 'g');
  }
  auto st = Store::Open(base::Context(), db);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrUnavailable));
  EXPECT_EQ(SQLiteResult(st.error()), SQLITE_NOTADB);
}

TEST(OpenFaultsTest, NewerAndForeignFilesAreRefusedUntouched) {
  TempDir dir;
  std::string newer = dir.File("newer/orim-agent.db");
  std::string foreign = dir.File("foreign/orim-agent.db");
  std::string negative = dir.File("negative/orim-agent.db");
  ASSERT_TRUE(winacl::MkdirAll(dir.File("newer"), 0700));
  ASSERT_TRUE(winacl::MkdirAll(dir.File("foreign"), 0700));
  ASSERT_TRUE(winacl::MkdirAll(dir.File("negative"), 0700));
  MakeStoreFile(newer);
  RunSQL(newer, "PRAGMA user_version = 4");
  RunSQL(foreign, "CREATE TABLE notes (body TEXT)");
  MakeStoreFile(negative);
  RunSQL(negative, "PRAGMA user_version = -1");
  struct Case {
    std::string path;
    std::string error;
  };
  std::vector<Case> cases = {
      {newer,
       "the database schema is at version 4, newer than this build (3): run the matching Orim "
       "AI release"},
      {foreign, foreign + " is not an Orim AI database"},
      {negative, "the database schema is at version -1, which no Orim AI release writes"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    std::string before = Bytes(tc.path);
    auto names = Names(paths::Dir(tc.path));
    auto st = Store::Open(base::Context(), tc.path);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), kErrUnavailable));
    EXPECT_EQ(st.error().What(), tc.error);
    // Not switched to WAL, no tables added, nothing left beside it.
    EXPECT_TRUE(Bytes(tc.path) == before);
    EXPECT_EQ(Names(paths::Dir(tc.path)), names);
  }
}

// A folder with exactly this mode, whatever the umask.
void MakeFolder(const std::string& path, mode_t mode) {
  ASSERT_EQ(::mkdir(path.c_str(), 0700), 0) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// The mode of every entry in the folders, and of the folders themselves.
std::map<std::string, mode_t> Modes(const std::vector<std::string>& folders) {
  std::map<std::string, mode_t> out;
  for (const auto& f : folders) {
    out[f] = ModeOf(f);
    for (const auto& e : std::filesystem::directory_iterator(f)) {
      struct stat st{};
      EXPECT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
      out[e.path().string()] = st.st_mode & 07777;
    }
  }
  return out;
}

TEST(OpenFaultsTest, ARefusedFileAndItsFoldersKeepTheirModes) {
  // Each case: a folder "docs" others may read (0755) with notes.db (0644)
  // in a state the open refuses. The folders around the file and whatever
  // is in them keep their modes.
  struct Case {
    const char* what;
    std::function<void(const std::string& db)> make;
    bool check_only = false;
    bool linked = false;  // the path is a link to the file in a folder "real"
  };
  const std::vector<Case> cases = {
      {"another program's SQLite database",
       [](const std::string& db) { RunSQL(db, "CREATE TABLE notes (body TEXT)"); }},
      {"a newer build's database",
       [](const std::string& db) {
         MakeStoreFile(db);
         RunSQL(db, fmt::format("PRAGMA user_version = {}", SchemaVersion() + 1));
       }},
      {"a negative schema version",
       [](const std::string& db) {
         MakeStoreFile(db);
         RunSQL(db, "PRAGMA user_version = -1");
       }},
      {"a text file", [](const std::string& db) { std::ofstream(db) << std::string(4096, 't'); }},
      {"a directory at the path",
       [](const std::string& db) { MakeFolder(db, 0755); }},
      {"another version than this build's, checked only",
       [](const std::string& db) {
         MakeStoreFile(db);
         RunSQL(db, "PRAGMA user_version = 1");
       },
       /*check_only=*/true},
      {"a link to another program's database",
       [](const std::string& db) { RunSQL(db, "CREATE TABLE notes (body TEXT)"); },
       false, /*linked=*/true},
      {"a link to a newer build's database",
       [](const std::string& db) {
         MakeStoreFile(db);
         RunSQL(db, fmt::format("PRAGMA user_version = {}", SchemaVersion() + 1));
       },
       false, /*linked=*/true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    TempDir dir;
    std::string docs = dir.File("docs"), real_dir = dir.File("real");
    MakeFolder(docs, 0755);
    MakeFolder(real_dir, 0755);
    std::string db = docs + "/notes.db";
    std::string file = tc.linked ? real_dir + "/notes.db" : db;
    tc.make(file);
    if (tc.linked) {
      ASSERT_EQ(::symlink(file.c_str(), db.c_str()), 0);
    }
    // Loose modes only now: making a database of this build tightened them.
    for (const auto& [p, mode] : {std::pair{docs, 0755}, {real_dir, 0755}, {file, 0644}}) {
      if (p != file || !std::filesystem::is_directory(file)) {
        ASSERT_EQ(::chmod(p.c_str(), static_cast<mode_t>(mode)), 0);
      }
    }
    auto before = Modes({docs, real_dir});
    ASSERT_EQ(before[docs], 0755u);

    auto st = Store::Open(base::Context(), db, 4, tc.check_only);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), kErrUnavailable)) << st.error().What();
    EXPECT_EQ(Modes({docs, real_dir}), before);
  }

  // The same layout with a database of this build opens, and then the
  // folders, the file and its side files are made owner-only.
  TempDir dir;
  std::string docs = dir.File("docs"), real_dir = dir.File("real");
  MakeFolder(docs, 0755);
  MakeFolder(real_dir, 0755);
  std::string file = real_dir + "/notes.db", db = docs + "/notes.db";
  MakeStoreFile(file);
  for (const auto& [p, mode] : {std::pair{docs, 0755}, {real_dir, 0755}, {file, 0644}}) {
    ASSERT_EQ(::chmod(p.c_str(), static_cast<mode_t>(mode)), 0);
  }
  ASSERT_EQ(::symlink(file.c_str(), db.c_str()), 0);
  auto st = Store::Open(base::Context(), db);
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(ModeOf(docs), 0700u);
  EXPECT_EQ(ModeOf(real_dir), 0700u);
  for (const char* side : {"", "-wal", "-shm", ".lock"}) {
    EXPECT_EQ(ModeOf(file + side), 0600u) << side;
  }
  ASSERT_TRUE((*st)->Close());
}

TEST(OpenFaultsTest, OwnerOnlyModesHoldForWhatWasThereBefore) {
  TempDir dir;
  std::string folder = dir.File("data");
  std::string db = folder + "/orim-agent.db";
  {
    // A server that ended without closing leaves its log and index behind.
    Holder crashed(Holder::Mode::kCrash, db);
    ASSERT_TRUE(crashed.ready()) << crashed.error();
  }
  ASSERT_TRUE(Present(db + "-wal") && Present(db + "-shm"));
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  for (const char* side : {"", "-wal", "-shm"}) {
    ASSERT_EQ(::chmod((db + side).c_str(), 0644), 0);
  }
  {
    auto st = Store::Open(base::Context(), db);
    ASSERT_TRUE(st) << st.error().What();
    EXPECT_EQ(ModeOf(folder), 0700u);
    for (const char* side : {"", "-wal", "-shm"}) {
      EXPECT_EQ(ModeOf(db + side), 0600u) << side;
    }
    ASSERT_TRUE((*st)->Close());
  }

  // A dangling link at the database path: the file it points at is made
  // owner-only, not by the library with the umask's mode.
  std::string link = dir.File("link.db");
  std::string target = dir.File("target.db");
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  auto st = Store::Open(base::Context(), link);
  ASSERT_TRUE(st) << st.error().What();
  EXPECT_EQ(ModeOf(target), 0600u);
  EXPECT_EQ(ModeOf(target + "-wal"), 0600u);
  EXPECT_EQ(ModeOf(target + ".lock"), 0600u);
  ASSERT_TRUE((*st)->Close());
}

TEST(OpenFaultsTest, ASharedFolderKeepsItsModeWhileTheDatabaseIsTightened) {
  // A database in a folder that others share on purpose (sticky, like
  // /tmp): the file is made owner-only, the folder is left as it is.
  TempDir dir;
  std::string folder = dir.File("shared");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 01777), 0);
  std::string db = folder + "/orim-agent.db";
  auto st = Store::Open(base::Context(), db);
  ASSERT_TRUE(st) << st.error().What();
  struct stat info{};
  ASSERT_EQ(::stat(folder.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 01777u);
  EXPECT_EQ(ModeOf(db), 0600u);
  ASSERT_TRUE((*st)->Close());
}

TEST(OpenFaultsTest, AFailedOpenRemovesOnlyWhatItMade) {
  TempDir dir;
  // A file the open made and could not use goes with its lock file; a
  // lock file that was there before stays.
  std::string db = dir.File("orim-agent.db");
  ASSERT_EQ(::mkdir((db + "-wal").c_str(), 0700), 0);  // the log cannot be made
  auto st = Store::Open(base::Context(), db);
  ASSERT_FALSE(st);
  EXPECT_EQ(Names(dir.path()), std::vector<std::string>{"orim-agent.db-wal"});
  ASSERT_EQ(::rmdir((db + "-wal").c_str()), 0);

  MakeStoreFile(db);
  RunSQL(db, "PRAGMA user_version = 9");
  { std::ofstream(db + ".lock") << ""; }
  st = Store::Open(base::Context(), db);
  ASSERT_FALSE(st);
  EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"orim-agent.db", "orim-agent.db.lock"}));
}

}  // namespace
}  // namespace orim::store
