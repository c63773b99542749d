/*
 * Checks opening and locking, transaction nesting and cancellation, and what survives when a
 * writing or backing-up process is killed. Most tests write through Tx or Do and then count rows
 * through the read pool, which sees only committed work. The crash tests start a helper program,
 * use its output lines to choose the moment of the kill, and then judge the files it left. Which
 * transaction a write belongs to follows from the context passed to it, so the tests take care
 * over which context each call gets.
 */
#include "store/store.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <vector>

#include "store/connections.h"
#include "store/migrations.h"
#include "store_fixture.h"

// posix_spawn takes the child's environment explicitly, and this hands on the parent's own.
extern char** environ;

namespace orim::store {
namespace {

using testing::QueryInt;
using testing::QueryText;
using testing::StoreTest;
using testing::TempDir;
using testing::ModeOf;


// A child process running the crash writer, with pipes to its standard
// input and output.
class Child {
 public:
  // Starts the helper with the mode, the database path and, when given, one more argument. The
  // constructor returns once the process is spawned, not once it is ready, so a caller that
  // depends on the child's progress must first read a Line.
  Child(const std::string& mode, const std::string& db, const std::string& extra = "") {
    int in[2], out[2];
    // Close-on-exec leaves the child only the two duplicates made below. If it also inherited the
    // write end of its own input, CloseStdin in the parent would never give it an end of file.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string bin = STORE_CRASH_WRITER;
    // An empty extra puts a null in the third argument's place, which ends the list there.
    char* argv[] = {bin.data(), const_cast<char*>(mode.c_str()), const_cast<char*>(db.c_str()),
                    extra.empty() ? nullptr : const_cast<char*>(extra.c_str()), nullptr};
    if (posix_spawn(&pid_, bin.c_str(), &fa, nullptr, argv, environ) != 0) {
      throw std::runtime_error("spawn");
    }
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    // The parent has closed its copies of the child's ends by now. While it held the write end of
    // the output, Line would block after the child's death instead of seeing the end.
    stdin_ = in[1];
    out_ = ::fdopen(out[0], "r");
  }
  // Cleans up even when an assertion leaves a test early: the input is closed, and a child not yet
  // waited for is killed and reaped.
  ~Child() {
    CloseStdin();
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      Wait();
    }
    if (out_ != nullptr) std::fclose(out_);
  }
  // The next line of its output, without the line feed; empty at the end.
  std::string Line() {
    // Holds 511 characters at most, so a longer line would come back in pieces.
    char buf[512];
    if (std::fgets(buf, sizeof buf, out_) == nullptr) return "";
    std::string s(buf);
    if (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
  }
  void CloseStdin() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }
  void Kill() { ::kill(pid_, SIGKILL); }
  int Wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // A reaped process id can be given to another process, so it is forgotten and the destructor
    // sends no signal to it.
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  FILE* out_ = nullptr;
};

// ---- opening

TEST(OpenTest, CreatesTheFolderAndFilesOwnerOnly) {
  TempDir dir;
  std::string path = dir.File("a/b/orim-agent.db");
  base::Context ctx;
  auto st = Store::Open(ctx, path);
  ASSERT_TRUE(st) << st.error().What();
  // Both missing levels of the path are created, and each must be closed to other users, not just
  // the innermost one.
  EXPECT_EQ(ModeOf(dir.File("a")), 0700u);
  EXPECT_EQ(ModeOf(dir.File("a/b")), 0700u);
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(path + ".lock"), 0600u);
  EXPECT_EQ((*st)->Path(), path);
  // Must be raised together with the schema version, as must the version texts and the number 4 in
  // the newer-schema test.
  EXPECT_EQ(QueryInt(*testing::ReaderPool(**st), "PRAGMA user_version"), 3);
  EXPECT_EQ(QueryInt(*testing::ReaderPool(**st), "SELECT count(*) FROM sqlite_schema WHERE type = 'table' "
                                      "AND name NOT LIKE 'sqlite_%'"),
            17);
  ASSERT_TRUE((*st)->Close());
  // The lock file stays after Close.
  EXPECT_EQ(::access((path + ".lock").c_str(), F_OK), 0);
}

TEST(OpenTest, ReportsWhyTheDatabaseIsUnavailable) {
  TempDir dir;
  base::Context ctx;
  {
    // An ordinary file used as a folder name makes the folder creation fail.
    std::ofstream f(dir.File("plain"));
    f << "x";
  }
  {
    std::ofstream f(dir.File("garbage.db"));
    // These bytes do not begin with the SQLite header, so the file opens but is not accepted as a
    // database.
    f << std::string(4096, 'g');
  }
  struct Case {
    std::string path;
    std::string error;
  };
  std::vector<Case> cases = {
      {"", "no database path configured"},
      {dir.File("plain/x.db"), "cannot create the database folder: mkdir " + dir.File("plain") +
                                   ": not a directory"},
      {dir.File("garbage.db"), "cannot open the database " + dir.File("garbage.db") +
                                   ": file is not a database"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto st = Store::Open(ctx, tc.path);
    ASSERT_FALSE(st);
    EXPECT_TRUE(Is(st.error(), kErrUnavailable));
    // An in-use error matches both kinds, as the next test shows. This line tells a broken path or
    // file from a held lock.
    EXPECT_FALSE(Is(st.error(), kErrInUse));
    EXPECT_EQ(st.error().What(), tc.error);
  }
  // A failed open released the lock.
  auto lock = LockPath(dir.File("garbage.db"));
  EXPECT_TRUE(lock) << lock.error().What();
}

TEST(OpenTest, SecondOpenFailsWhileTheFirstLivesInThisProcess) {
  TempDir dir;
  std::string path = dir.File("orim-agent.db");
  base::Context ctx;
  auto first = Store::Open(ctx, path);
  ASSERT_TRUE(first) << first.error().What();
  // The lock must also refuse a second handle in the same process, not only one in another
  // process.
  auto second = Store::Open(ctx, path);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), kErrUnavailable));
  EXPECT_TRUE(Is(second.error(), kErrInUse));
  EXPECT_EQ(second.error().What(),
            "cannot open the database " + path +
                ": the database is in use by another orim-agent process (stop the service first)");
  // The lock helpers see the same lock.
  auto lock = LockPath(path);
  ASSERT_FALSE(lock);
  EXPECT_TRUE(Is(lock.error(), kErrInUse));
  // Closing the first handle is the only change before the third open, so its success shows that
  // Close released the lock.
  ASSERT_TRUE((*first)->Close());
  auto third = Store::Open(ctx, path);
  ASSERT_TRUE(third) << third.error().What();
  EXPECT_TRUE((*third)->Close());
}

TEST(OpenTest, SecondOpenFailsWhileAnotherProcessHoldsTheDatabase) {
  TempDir dir;
  std::string path = dir.File("orim-agent.db");
  Child child("hold", path);
  // Waiting for this line ensures that the child already holds the database. Without it the open
  // below could come first and succeed.
  ASSERT_EQ(child.Line(), "ready");
  base::Context ctx;
  auto st = Store::Open(ctx, path);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrInUse)) << st.error().What();
  // The end of its input is the child's cue to finish. It must exit with status 0 by itself, which
  // a killed child would not.
  child.CloseStdin();
  int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  auto again = Store::Open(ctx, path);
  ASSERT_TRUE(again) << again.error().What();
}

TEST(OpenTest, LockLocalFileLocksBesideAnyFile) {
  TempDir dir;
  auto a = LockLocalFile(dir.File("check"));
  ASSERT_TRUE(a) << a.error().What();
  EXPECT_EQ(a->Path(), dir.File("check.lock"));
  auto b = LockLocalFile(dir.File("check"));
  ASSERT_FALSE(b);
  EXPECT_TRUE(Is(b.error(), kErrInUse));
  ASSERT_TRUE(a->Close());
  // The successful result is a temporary, so the lock it carries ends with this statement.
  EXPECT_TRUE(LockLocalFile(dir.File("check")));
}

TEST(OpenTest, NewerSchemaIsRefusedAndLeftAsItWas) {
  TempDir dir;
  std::string path = dir.File("orim-agent.db");
  base::Context ctx;
  {
    // The block ends this handle before the file is read and opened again; a handle still alive
    // would make the next open fail on the lock instead of the version.
    auto st = Store::Open(ctx, path);
    ASSERT_TRUE(st);
    auto r = (*st)->Tx(ctx, [&](Transaction& tx) -> Result<void> {
      // One above the version 3 this build expects, which is enough to count as newer.
      TRY(tx.Exec(ctx, "PRAGMA user_version = 4", {}));
      return Ok();
    });
    ASSERT_TRUE(r) << r.error().What();
  }
  auto read = [&] {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  std::string before = read();
  auto st = Store::Open(ctx, path);
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrUnavailable));
  EXPECT_EQ(st.error().What(),
            "the database schema is at version 4, newer than this build (3): run the matching "
            "Orim AI release");
  // Compared inside EXPECT_TRUE so that a mismatch does not print the whole binary file.
  EXPECT_TRUE(read() == before);

  // With the check-only flag the version must match exactly.
  auto checked = Store::Open(ctx, path, 1, true);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().What(),
            "the running daemon's database is at schema version 4 and this build expects 3: run "
            "the command with the same orim-agent the service runs");
}

TEST_F(StoreTest, EveryConnectionRunsItsSettings) {
  // The expected value on the writer and on a reader; query_only is the one setting in the table
  // where they differ.
  struct Case {
    const char* pragma;
    int64_t writer;
    int64_t reader;
  };
  std::vector<Case> cases = {
      {"auto_vacuum", 2, 2},
      {"cache_size", -16000, -16000},  {"foreign_keys", 1, 1},
      {"journal_size_limit", 67108864, 67108864},
      {"query_only", 0, 1},            {"synchronous", 1, 1},
      {"temp_store", 2, 2},
  };
  // Both connections stay acquired to the end of the test and are queried directly, so every
  // answer comes from the same connection. Asking the writer pool again would wait, as it has a
  // single connection.
  auto w = testing::WriterPool(*st_)->Acquire(ctx_);
  auto r = testing::ReaderPool(*st_)->Acquire(ctx_);
  ASSERT_TRUE(w && r);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.pragma);
    std::string sql = std::string("PRAGMA ") + tc.pragma;
    EXPECT_EQ(QueryInt(**w, sql), tc.writer);
    EXPECT_EQ(QueryInt(**r, sql), tc.reader);
  }
  // The busy time-out is the connections' own handler (which honours the
  // statement's context), set before their first statement.
  EXPECT_EQ((*w)->BusyTimeout(), std::chrono::milliseconds(10000));
  EXPECT_EQ((*r)->BusyTimeout(), std::chrono::milliseconds(10000));
  EXPECT_EQ(QueryText(**w, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(QueryText(**r, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(testing::WriterPool(*st_)->MaxOpen(), 1);
  // The 4 is the reader count that SetUp passes to Open.
  EXPECT_EQ(testing::ReaderPool(*st_)->MaxOpen(), 4);
  // Fails because query_only is 1 on readers, so a write sent to the wrong pool is refused instead
  // of bypassing the writer.
  auto write = (*r)->Exec(ctx_, "INSERT INTO meta VALUES ('k', 'v')", {});
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().What(), "attempt to write a readonly database");

  // A raw connection takes its settings from the options alone: foreign keys are off here although
  // pool connections have them on, and the cache size is not the pools' -16000.
  auto raw = OpenRawConn(path_, RawOptions{.foreign_keys = false, .query_only = true});
  ASSERT_TRUE(raw) << raw.error().What();
  EXPECT_EQ((*raw)->BusyTimeout(), std::chrono::milliseconds(10000));
  EXPECT_EQ(QueryInt(**raw, "PRAGMA foreign_keys"), 0);
  EXPECT_EQ(QueryInt(**raw, "PRAGMA query_only"), 1);
  EXPECT_EQ(QueryInt(**raw, "PRAGMA cache_size"), -2000);  // the library's own default
}

// ---- transactions

int64_t Count(Store& st, const char* table) {
  return QueryInt(*testing::ReaderPool(st), std::string("SELECT count(*) FROM ") + table);
}

// Joins the open transaction when the context belongs to one, and otherwise commits by itself
// before returning. The tests below rely on this difference.
Result<void> PutMeta(Store& st, const base::Context& ctx, const std::string& key) {
  return st.Tx(ctx, [&](Transaction& tx) -> Result<void> {
    Args args{key, std::string("v")};
    TRY(tx.Exec(ctx, "INSERT INTO meta VALUES (?, ?)", args));
    return Ok();
  });
}

// An inner Do has no commit or rollback of its own. Its writes share the fate of the outermost
// function, whatever the inner one returned.
TEST_F(StoreTest, NestedDoJoinsTheOuterTransaction) {
  struct Case {
    const char* name;
    bool outer_fails;
    bool inner_fails;
    int64_t rows_after;
  };
  std::vector<Case> cases = {
      {"both succeed", false, false, 2},
      {"outer fails after inner wrote", true, false, 0},
      // The outer function ignores the inner error: nothing rolls back.
      {"inner error ignored", false, true, 2},
  };
  int n = 0;
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Empties the table first, so that rows_after counts only the rows of the current case.
    ASSERT_TRUE(st_->Tx(ctx_, [&](Transaction& tx) -> Result<void> {
      TRY(tx.Exec(ctx_, "DELETE FROM meta", {}));
      return Ok();
    }));
    // The first declarator is complete before the second starts, so the first round gives a1 and
    // b1, the second a2 and b2.
    std::string a = "a" + std::to_string(++n), b = "b" + std::to_string(n);
    auto r = st_->Do(ctx_, [&](const base::Context& outer) -> Result<void> {
      EXPECT_TRUE(st_->InTx(outer));
      // The context decides, not the thread: the same thread is inside the transaction with one
      // context and outside it with the other.
      EXPECT_FALSE(st_->InTx(ctx_));
      TRY(PutMeta(*st_, outer, a));
      auto inner = st_->Do(outer, [&](const base::Context& in) -> Result<void> {
        TRY(PutMeta(*st_, in, b));
        // The row b is already written when the inner function fails. Since its error is dropped,
        // a and b both commit, which gives the 2 in the third case.
        if (tc.inner_fails) return Error("inner failed");
        return Ok();
      });
      (void)inner;
      if (tc.outer_fails) return Error("outer failed");
      return Ok();
    });
    EXPECT_EQ(static_cast<bool>(r), !tc.outer_fails);
    // In the second case the inner function succeeded, yet its row goes too, leaving 0 and not 1.
    EXPECT_EQ(Count(*st_, "meta"), tc.rows_after);
  }
}

TEST_F(StoreTest, WriteWithoutTheTransactionsContextFailsAtOnce) {
  // Without the check this write would wait forever for the writer that
  // its own thread holds.
  Result<void> inner = Ok();
  auto r = st_->Do(ctx_, [&](const base::Context& tx_ctx) -> Result<void> {
    TRY(PutMeta(*st_, tx_ctx, "kept"));
    // The error is stored and not returned, since returning it would roll back the row "kept" as
    // well.
    inner = PutMeta(*st_, ctx_, "lost");
    return Ok();
  });
  ASSERT_TRUE(r) << r.error().What();
  ASSERT_FALSE(inner);
  EXPECT_TRUE(Is(inner.error(), kErrTxContext));
  EXPECT_EQ(inner.error().What(),
            "store: write without the open transaction's context: this thread already holds the "
            "writer in a transaction (pass the context that Do handed in)");
  EXPECT_EQ(Count(*st_, "meta"), 1);
  // Another thread with an unrelated context simply waits its turn.
  std::future<Result<void>> other;
  r = st_->Do(ctx_, [&](const base::Context& tx_ctx) -> Result<void> {
    // The future is declared outside the function on purpose. The destructor of an async future
    // waits for its thread, and that thread waits for the writer held here, so a local future
    // would never finish.
    other = std::async(std::launch::async, [&] { return PutMeta(*st_, ctx_, "later"); });
    return PutMeta(*st_, tx_ctx, "first");
  });
  ASSERT_TRUE(r);
  EXPECT_TRUE(other.get());
  // The rows are "kept", "first" and "later"; "lost" was refused.
  EXPECT_EQ(Count(*st_, "meta"), 3);
}

TEST_F(StoreTest, EndedContextWritesNothing) {
  // Ended before the writer is free.
  {
    auto [ctx, cancel] = ctx_.WithCancel();
    std::future<Result<void>> waiting;
    auto r = st_->Do(ctx_, [&](const base::Context& tx_ctx) -> Result<void> {
      waiting = std::async(std::launch::async, [&, c = ctx] { return PutMeta(*st_, c, "w"); });
      // The outer transaction still holds the writer, so the other thread cannot have written yet,
      // whether it has reached the wait or not.
      cancel();
      return PutMeta(*st_, tx_ctx, "held");
    });
    ASSERT_TRUE(r);
    auto w = waiting.get();
    ASSERT_FALSE(w);
    EXPECT_TRUE(Is(w.error(), kErrCanceled));
  }
  // Ended while the transaction is open: the commit fails.
  {
    auto [ctx, cancel] = ctx_.WithCancel();
    auto r = st_->Do(ctx, [&](const base::Context& tx_ctx) -> Result<void> {
      TRY(PutMeta(*st_, tx_ctx, "x"));
      // The insert has succeeded and the function returns Ok, so the error can only arise when the
      // transaction is to be committed.
      cancel();
      return Ok();
    });
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kErrCanceled));
  }
  // Of "w", "held" and "x" only "held" was written with a context that never ended.
  EXPECT_EQ(Count(*st_, "meta"), 1);
  EXPECT_EQ(QueryText(*testing::ReaderPool(*st_), "SELECT key FROM meta"), "held");
}

TEST_F(StoreTest, ExceptionRollsBackAndLeavesTheWriterFree) {
  EXPECT_THROW((void)st_->Do(ctx_,
                             [&](const base::Context& c) -> Result<void> {
                               TRY(PutMeta(*st_, c, "x"));
                               // Thrown after the insert, so there is a row to roll back; the
                               // exception itself must still reach the caller.
                               throw std::logic_error("boom");
                             }),
               std::logic_error);
  EXPECT_EQ(Count(*st_, "meta"), 0);
  // If the thread still counted as the holder, the write below would be refused as one made
  // without the transaction's context.
  EXPECT_FALSE(testing::WriterPool(*st_)->HeldByCurrentThread());
  EXPECT_TRUE(PutMeta(*st_, ctx_, "y"));
  EXPECT_EQ(Count(*st_, "meta"), 1);
}

TEST_F(StoreTest, ContextKeptPastItsTransactionJoinsNothing) {
  base::Context kept;
  ASSERT_TRUE(st_->Do(ctx_, [&](const base::Context& c) -> Result<void> {
    // The copy outlives the transaction it was made for, so InTx must notice that the transaction
    // has ended and not merely that the context once had one.
    kept = c;
    return Ok();
  }));
  EXPECT_FALSE(st_->InTx(kept));
  // A write with it opens a transaction of its own and commits.
  EXPECT_TRUE(PutMeta(*st_, kept, "k"));
  EXPECT_EQ(Count(*st_, "meta"), 1);

  // Another handle's transaction counts as none.
  TempDir other_dir;
  // Stays open beside the fixture's store because the lock belongs to the path, and this is
  // another file.
  auto other = Store::Open(ctx_, other_dir.File("o.db"));
  ASSERT_TRUE(other);
  ASSERT_TRUE((*other)->Do(ctx_, [&](const base::Context& c) -> Result<void> {
    EXPECT_TRUE((*other)->InTx(c));
    EXPECT_FALSE(st_->InTx(c));
    // The context belongs to the other store, so this one opens and commits its own transaction.
    // The two writers are separate, so neither waits for the other.
    return PutMeta(*st_, c, "other");  // commits on its own at once
  }));
  EXPECT_EQ(Count(*st_, "meta"), 2);
}

TEST_F(StoreTest, CloseEndsEveryPoolAndTheLock) {
  ASSERT_TRUE(st_->Close());
  auto w = PutMeta(*st_, ctx_, "x");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().What(), "sql: database is closed");
  EXPECT_TRUE(st_->Close());  // again: nothing left to close
  auto lock = LockPath(path_);
  EXPECT_TRUE(lock) << lock.error().What();
  // TearDown closes only a handle that is set, so it has nothing to do after this.
  st_.reset();
}

// ---- crash safety

// Runs the crash writer in the mode on the database, reads `lines` numbers
// from it and then kills it in the middle of whatever it does. The numbers,
// in order (fewer after a failure, which is reported).
std::vector<int64_t> KillAfter(const std::string& mode, const std::string& path, size_t lines) {
  std::vector<int64_t> got;
  Child child(mode, path);
  while (got.size() < lines) {
    std::string line = child.Line();
    // Line gives an empty string at the end of the output. Stopping here avoids passing it to
    // stoll, which would throw.
    if (line.empty() || line.starts_with("error")) {
      ADD_FAILURE() << "crash writer: " << line;
      break;
    }
    got.push_back(std::stoll(line));
  }
  child.Kill();
  // Death by signal shows that the child was still running when killed and had not finished by
  // itself.
  EXPECT_TRUE(WIFSIGNALED(child.Wait()));
  return got;
}

TEST(CrashTest, KilledWriterLeavesOnlyWholeTransactions) {
  TempDir dir;
  std::string path = dir.File("orim-agent.db");
  // Let it commit a good number of transactions, then kill it in the
  // middle of whatever it does.
  auto counts = KillAfter("write", path, 300);
  ASSERT_EQ(counts.size(), 300u);
  // The numbers are running totals, so the last one is the highest that the child reported.
  const int64_t committed = counts.back();
  base::Context ctx;
  auto st = Store::Open(ctx, path);
  ASSERT_TRUE(st) << st.error().What();
  Pool& r = *testing::ReaderPool(**st);
  EXPECT_EQ(QueryText(r, "PRAGMA quick_check"), "ok");
  int64_t tasks = QueryInt(r, "SELECT count(*) FROM tasks");
  // The child goes on working between its last report and the kill, so there may be more tasks
  // than reported but never fewer.
  EXPECT_GE(tasks, committed);
  // Every task came with its prompt and four replies, in one transaction.
  EXPECT_EQ(QueryInt(r, "SELECT count(*) FROM messages"), tasks * 5);
  // The total alone could hide a torn transaction, since tasks with 4 and 6 messages also add up
  // to 10. Each task is therefore checked separately.
  EXPECT_EQ(QueryInt(r, "SELECT count(*) FROM (SELECT task_id FROM messages GROUP BY task_id "
                        "HAVING count(*) != 5)"),
            0);
  // A task without any message forms no group in the query above, so it needs a check of its own.
  EXPECT_EQ(QueryInt(r, "SELECT count(*) FROM tasks WHERE id NOT IN (SELECT task_id FROM messages)"),
            0);
}

TEST(CrashTest, KilledConcurrentWritersLoseNothingAcknowledged) {
  // Eight threads' typed writes share commits: every one acknowledged before
  // the kill is there after it, each whole (its task with its prompt).
  TempDir dir;
  std::string path = dir.File("orim-agent.db");
  auto acked = KillAfter("writers", path, 500);
  ASSERT_EQ(acked.size(), 500u);
  base::Context ctx;
  auto st = Store::Open(ctx, path);
  ASSERT_TRUE(st) << st.error().What();
  Pool& r = *testing::ReaderPool(**st);
  EXPECT_EQ(QueryText(r, "PRAGMA quick_check"), "ok");
  int missing = 0;
  // These numbers are task ids and not a running total, so each one has to be looked up.
  for (int64_t id : acked) {
    if (QueryInt(r, "SELECT count(*) FROM tasks WHERE id = " + std::to_string(id)) != 1) ++missing;
  }
  EXPECT_EQ(missing, 0);
  // This mode writes one message per task, the prompt, so the two counts must be equal.
  EXPECT_EQ(QueryInt(r, "SELECT count(*) FROM messages"), QueryInt(r, "SELECT count(*) FROM tasks"));
  EXPECT_EQ(QueryInt(r, "SELECT count(*) FROM tasks WHERE id NOT IN (SELECT task_id FROM messages)"),
            0);
}

TEST(CrashTest, KilledBackupsLeaveOnlyWholeBackups) {
  TempDir dir;
  std::string db = dir.File("orim-agent.db");
  std::string folder = dir.File("backups");
  base::Context ctx;
  {
    // A few megabytes, so that each copy takes a while to write.
    auto st = Store::Open(ctx, db);
    ASSERT_TRUE(st) << st.error().What();
    // Forty prompts of 64 KiB make 2,560 KiB of text.
    std::string body(64 * 1024, 'x');
    for (int i = 0; i < 40; ++i) {
      NewTask t;
      t.Title = "t";
      t.Prompt = body;
      ASSERT_TRUE((*st)->AddTask(ctx, t));
    }
    ASSERT_TRUE((*st)->Close());
  }
  // Kill a backing-up process again and again, each time just as it
  // starts a backup (after one or two whole ones).
  for (int round = 0; round < 12; ++round) {
    Child child("backup", db, folder);
    // Even rounds wait for two starts and odd rounds for three. A new start means the previous
    // backup has finished, so the kill comes after one or two whole ones.
    for (int starts = 0; starts < 2 + round % 2; ++starts) {
      std::string line = child.Line();
      ASSERT_EQ(line, "start");
    }
    child.Kill();
    int status = child.Wait();
    ASSERT_TRUE(WIFSIGNALED(status));
  }
  auto listed = Backups(folder);
  ASSERT_TRUE(listed) << listed.error().What();
  // Each of the 12 rounds finishes at least one backup before its kill.
  EXPECT_GE(listed->size(), 12u);
  for (const auto& b : *listed) {
    // A listed backup must pass the check, so a half-written copy must never appear under a final
    // name.
    auto v = CheckFile(ctx, b, false);
    EXPECT_TRUE(v) << v.error().What();
  }
  // The next backup judges and prunes on whole backups, and clears away
  // what the killed ones left under their temporary names.
  auto taken = BackupTo(ctx, db, folder, 3);
  ASSERT_TRUE(taken) << taken.error().What();
  EXPECT_FALSE(taken->prune_error);
  // The folder is read directly and not through Backups, so that leftover files under other names
  // are counted as well.
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder)) {
    names.push_back(e.path().filename().string());
  }
  // Three is the number to keep that was passed to BackupTo, and it includes the backup just
  // taken.
  EXPECT_EQ(names.size(), 3u);
  for (const auto& n : names) EXPECT_TRUE(n.ends_with(".db")) << n;
}

}  // namespace
}  // namespace orim::store
