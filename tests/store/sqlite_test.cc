#include "store/sqlite.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>
#include <vector>
#include <limits>

#include "fakes/waitfor.h"
#include "store_fixture.h"

namespace orim::store {
namespace {

using testing::TempDir;

std::unique_ptr<Conn> Memory() {
  auto c = Conn::Open(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  EXPECT_TRUE(c);
  return std::move(*c);
}

// A quoted name is read back by SQLite as exactly that name, whatever it
// holds: a quote, a keyword, spaces, a semicolon that would end the statement.
TEST(SQLiteTest, QuotedIdentifiersNameExactlyTheirText) {
  struct Case {
    std::string name, quoted;
  };
  const std::vector<Case> cases = {
      {"plain", R"("plain")"},
      {"a\"b", R"("a""b")"},
      {"\"\"", R"("""""")"},
      {"select", R"("select")"},
      {"x\"; DROP TABLE t; --", R"("x""; DROP TABLE t; --")"},
      {"with space", R"("with space")"},
  };
  auto c = Memory();
  base::Context ctx;
  for (const auto& tc : cases) {
    ASSERT_EQ(QuoteIdent(tc.name).value_or(""), tc.quoted);
    const std::string q = *QuoteIdent(tc.name);
    ASSERT_TRUE(c->ExecScript(ctx, "CREATE TABLE " + q + " (" + q + " TEXT)")) << tc.name;
    std::string got;
    Arg name(tc.name);
    auto r = c->Query(ctx, "SELECT name FROM sqlite_master WHERE type = 'table' AND name = ?", std::span(&name, 1),
                      [&](const Row& row) -> Result<bool> {
                        got = row.Text(0);
                        return false;
                      });
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(got, tc.name);
  }
}

// The library reads a statement's text up to a NUL only: a name holding
// one would quote a different name, and the text after it would be lost.
TEST(SQLiteTest, ANameHoldingNulIsRefused) {
  using namespace std::string_literals;
  for (const std::string& name : {"\0"s, "t\0\"; DROP TABLE x; --"s, "abc\0"s}) {
    auto q = QuoteIdent(name);
    ASSERT_FALSE(q) << *q;
    EXPECT_EQ(q.error().What(), "an SQL name may not hold a NUL character");
  }
}

// The library says "database or disk is full" and "database is locked";
// the errors say what that means and where.
TEST(SQLiteTest, AFullDiskAndAnotherProcesssLockAreToldAsSuch) {
  TempDir dir;
  const std::string path = dir.File("full.db");
  base::Context ctx;
  auto open = [&] {
    auto c = Conn::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(c);
    return std::move(*c);
  };
  auto c = open();
  ASSERT_TRUE(c->ExecScript(ctx, "CREATE TABLE t (b BLOB); PRAGMA max_page_count = 8"));
  auto full = c->ExecScript(ctx, "INSERT INTO t VALUES (zeroblob(100000))");
  ASSERT_FALSE(full);
  EXPECT_EQ(SQLiteResult(full.error()), SQLITE_FULL);
  EXPECT_EQ(full.error().What(), "the disk holding " + dir.path() + " is full (database or disk is full)");

  auto other = open();
  ASSERT_TRUE(other->ExecScript(ctx, "BEGIN IMMEDIATE"));
  c->SetBusyTimeout(std::chrono::milliseconds(200));
  auto locked = c->ExecScript(ctx, "BEGIN IMMEDIATE");
  ASSERT_FALSE(locked);
  EXPECT_EQ(SQLiteResult(locked.error()), SQLITE_BUSY);
  const std::string text = locked.error().What();
  const std::string head = "another process holds the lock on " + path + "; waited ";
  ASSERT_TRUE(text.starts_with(head)) << text;
  EXPECT_TRUE(text.ends_with(" s for it (database is locked)")) << text;
  EXPECT_GE(std::stod(text.substr(head.size())), 0.2) << text;
  // Without a wait, none is told.
  c->SetBusyTimeout(std::chrono::milliseconds(0));
  auto at_once = c->ExecScript(ctx, "BEGIN IMMEDIATE");
  ASSERT_FALSE(at_once);
  EXPECT_EQ(at_once.error().What(), head + "0.0 s for it (database is locked)");
  ASSERT_TRUE(other->ExecScript(ctx, "ROLLBACK"));
}

TEST(SQLiteTest, BindsAndScansEveryKindOfValue) {
  auto c = Memory();
  base::Context ctx;
  struct Case {
    const char* name;
    Arg arg;
    int type;  // the column type SQLite reports back
  };
  std::vector<Case> cases = {
      {"null", Arg(), SQLITE_NULL},
      {"nullopt", Arg(std::optional<int64_t>()), SQLITE_NULL},
      {"bool", Arg(true), SQLITE_INTEGER},
      {"int64 max", Arg(std::numeric_limits<int64_t>::max()), SQLITE_INTEGER},
      {"double", Arg(0.1), SQLITE_FLOAT},
      {"text with NUL", Arg(std::string("a\0b", 3)), SQLITE_TEXT},
      {"optional text", Arg(std::optional<std::string>("x")), SQLITE_TEXT},
      {"blob", Arg(Blob{std::string("\x00\xff", 2)}), SQLITE_BLOB},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Args args{tc.arg};
    int type = -1;
    Arg got;
    auto r = c->Query(ctx, "SELECT ?", args, [&](const Row& row) -> Result<bool> {
      type = row.Type(0);
      switch (type) {
        case SQLITE_INTEGER: got = Arg(row.Int(0)); break;
        case SQLITE_FLOAT: got = Arg(row.Double(0)); break;
        case SQLITE_TEXT: got = Arg(row.Text(0)); break;
        case SQLITE_BLOB: got = Arg(Blob{row.Text(0)}); break;
        default: break;
      }
      return false;
    });
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(type, tc.type);
    EXPECT_EQ(got.Kind(), tc.arg.Kind());
    EXPECT_EQ(got.Int(), tc.arg.Int());
    EXPECT_EQ(got.Double(), tc.arg.Double());
    EXPECT_EQ(got.Text(), tc.arg.Text());
  }
}

TEST(SQLiteTest, ScanFillsTypedDestinations) {
  auto c = Memory();
  int64_t i = 0;
  bool b = false;
  double d = 0;
  std::string s;
  std::optional<std::string> none = "set";
  std::optional<int64_t> some;
  auto r = c->Query(base::Context(), "SELECT 7, 1, 2.5, 'x', NULL, 9", {},
                    [&](const Row& row) -> Result<bool> {
                      row.Scan(i, b, d, s, none, some);
                      return false;
                    });
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(i, 7);
  EXPECT_TRUE(b);
  EXPECT_EQ(d, 2.5);
  EXPECT_EQ(s, "x");
  EXPECT_FALSE(none);
  EXPECT_EQ(some, 9);
}

TEST(SQLiteTest, ErrorsCarryTheLibraryTextAndCode) {
  auto c = Memory();
  base::Context ctx;
  ASSERT_TRUE(c->ExecScript(ctx, "CREATE TABLE t (k TEXT PRIMARY KEY) STRICT"));
  Args one{"a"};
  ASSERT_TRUE(c->Exec(ctx, "INSERT INTO t VALUES (?)", one));
  auto dup = c->Exec(ctx, "INSERT INTO t VALUES (?)", one);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().What(), "UNIQUE constraint failed: t.k");
  EXPECT_EQ(SQLiteResult(dup.error()), SQLITE_CONSTRAINT);

  auto bad = c->Exec(ctx, "INSERT INTO nope VALUES (1)", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().What(), "no such table: nope");

  Args two{1, 2};
  auto count = c->Exec(ctx, "SELECT ?", two);
  ASSERT_FALSE(count);
  EXPECT_EQ(count.error().What(), "sql: expected 1 arguments, got 2");

  // The failed statements left the cached ones usable.
  Args other{"b"};
  auto ok = c->Exec(ctx, "INSERT INTO t VALUES (?)", other);
  ASSERT_TRUE(ok) << ok.error().What();
  EXPECT_EQ(*ok, 1);
}

TEST(SQLiteTest, SameStatementRunsNestedInsideItsOwnRowCallback) {
  auto c = Memory();
  base::Context ctx;
  ASSERT_TRUE(c->ExecScript(ctx, "CREATE TABLE t (n INTEGER); INSERT INTO t VALUES (1), (2), (3);"));
  const char* sql = "SELECT n FROM t WHERE n >= ? ORDER BY n";
  std::vector<std::pair<int64_t, int64_t>> seen;
  Args from1{1};
  auto r = c->Query(ctx, sql, from1, [&](const Row& outer) -> Result<bool> {
    int64_t n = outer.Int(0);
    Args from_n{n};
    TRY(c->Query(ctx, sql, from_n, [&](const Row& inner) -> Result<bool> {
      seen.emplace_back(n, inner.Int(0));
      return true;
    }));
    return true;
  });
  ASSERT_TRUE(r) << r.error().What();
  std::vector<std::pair<int64_t, int64_t>> want = {{1, 1}, {1, 2}, {1, 3}, {2, 2},
                                                   {2, 3}, {3, 3}};
  EXPECT_EQ(seen, want);
}

TEST(SQLiteTest, EndedContextInterruptsARunningStatement) {
  auto c = Memory();
  auto [ctx, cancel] = base::Context().WithCancel();
  int rows = 0;
  // An endless query: after its first row no other row ever matches. The
  // context ends in the first row's callback, and the progress handler
  // stops the statement soon after.
  auto r2 = c->Query(ctx, "WITH RECURSIVE n(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM n) "
                          "SELECT x FROM n WHERE x = 1 OR x < 0",
                     {}, [&](const Row&) -> Result<bool> {
                       ++rows;
                       cancel();
                       return true;
                     });
  ASSERT_FALSE(r2);
  EXPECT_TRUE(Is(r2.error(), kErrCanceled)) << r2.error().What();
  EXPECT_EQ(rows, 1);
  // The connection stays usable with a live context.
  auto ok = c->Exec(base::Context(), "SELECT 1", {});
  EXPECT_TRUE(ok);
}

TEST(SQLiteTest, EndedContextRunsNothing) {
  auto c = Memory();
  auto [ctx, cancel] = base::Context().WithCancel();
  cancel();
  auto r = c->ExecScript(ctx, "CREATE TABLE t (n INTEGER)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrCanceled));
  auto n = c->Exec(base::Context(), "SELECT count(*) FROM sqlite_schema", {});
  EXPECT_TRUE(n);
}

// Insert gives the id of the row the statement added, read at once on the
// same connection: not a row a trigger added, and an error (not an old id)
// when no row was added.
TEST(SQLiteTest, InsertGivesTheIdOfTheRowItAdded) {
  auto c = Memory();
  base::Context ctx;
  ASSERT_TRUE(c->ExecScript(ctx,
                            "CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, v TEXT UNIQUE);"
                            "CREATE TABLE log (id INTEGER PRIMARY KEY, note TEXT);"
                            "INSERT INTO log (id, note) VALUES (500, 'old');"
                            "CREATE TRIGGER t_log AFTER INSERT ON t BEGIN"
                            " INSERT INTO log (note) VALUES ('added'); END;"));
  auto a = c->Insert(ctx, "INSERT INTO t (v) VALUES (?)", Args{"a"});
  ASSERT_TRUE(a) << a.error().What();
  EXPECT_EQ(*a, 1);
  auto b = c->Insert(ctx, "INSERT INTO t (v) VALUES (?)", Args{"b"});
  ASSERT_TRUE(b) << b.error().What();
  EXPECT_EQ(*b, 2);
  auto none = c->Insert(ctx, "INSERT INTO t (v) VALUES (?) ON CONFLICT DO NOTHING", Args{"a"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().What(), "store: insert added no row");
  auto dup = c->Insert(ctx, "INSERT INTO t (v) VALUES (?)", Args{"b"});
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().What().find("UNIQUE"), std::string::npos) << dup.error().What();

  TempDir dir;
  const std::string path = dir.File("i.db");
  Pool pool([&] { return Conn::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE); }, 2);
  ASSERT_TRUE(pool.Exec(ctx, "CREATE TABLE u (id INTEGER PRIMARY KEY, v TEXT)", Args{}));
  for (int64_t want = 1; want <= 3; ++want) {
    auto got = pool.Insert(ctx, "INSERT INTO u (v) VALUES (?)", Args{"x"});
    ASSERT_TRUE(got) << got.error().What();
    EXPECT_EQ(*got, want);
  }
}

TEST(PoolTest, HandsOutAtMostMaxOpenAndWaitsForAReturn) {
  TempDir dir;
  std::string path = dir.File("p.db");
  int opened = 0;
  Pool pool(
      [&]() -> Result<std::unique_ptr<Conn>> {
        ++opened;
        return Conn::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
      },
      2);
  base::Context ctx;
  auto a = pool.Acquire(ctx);
  auto b = pool.Acquire(ctx);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->get(), b->get());
  EXPECT_TRUE(pool.HeldByCurrentThread());

  // A third caller waits until a lease comes back.
  auto waiter = std::async(std::launch::async, [&] {
    auto c = pool.Acquire(ctx);
    bool held_here = pool.HeldByCurrentThread();
    Conn* got = c ? c->get() : nullptr;
    return std::make_pair(got, held_here);
  });
  Conn* returned = a->get();
  a->Reset();
  auto [got, held_there] = waiter.get();
  EXPECT_EQ(got, returned);
  EXPECT_TRUE(held_there);
  EXPECT_EQ(opened, 2);
  EXPECT_EQ(pool.OpenCount(), 2);

  // A waiter whose context ends gives up with the context's error.
  auto [cctx, cancel] = ctx.WithCancel();
  auto w2 = std::async(std::launch::async, [&, c = cctx] {
    auto x = pool.Acquire(ctx);  // takes the returned one
    auto y = pool.Acquire(c);    // none left: waits for the cancel
    return y ? std::string("acquired") : y.error().What();
  });
  // Whether the cancel lands before or during the wait, the result is the
  // same.
  cancel();
  EXPECT_EQ(w2.get(), "context canceled");
  b->Reset();
  EXPECT_TRUE(pool.Close());
  auto after = pool.Acquire(ctx);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().What(), "sql: database is closed");
}

// A pool of one connection on a fresh file, as the writer's.
struct OnePool {
  TempDir dir;
  std::string path = dir.File("p.db");
  Pool pool{[this] { return Conn::Open(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE); }, 1};
};

TEST(PoolTest, WaitersGetTheConnectionFirstComeFirstServed) {
  // One connection, as the writer has: a caller queued behind others gets
  // it only after them, also the one that just handed it back and asks
  // again at once; a waiter that gives up on the way loses its place.
  OnePool one;
  Pool& pool = one.pool;
  base::Context ctx;
  auto held = pool.Acquire(ctx);
  ASSERT_TRUE(held);
  constexpr int kWaiters = 6;
  constexpr int kGivesUp = 2;
  auto [gives_up_ctx, cancel] = ctx.WithCancel();
  std::mutex mu;
  std::vector<int> order;
  std::vector<std::future<std::string>> waiters;
  auto queued = [&](int n) {
    // Each waiter is in the queue before the next one starts.
    (void)fakes::WaitFor([&] { return pool.Waiting() >= n; }, std::chrono::seconds(20), "a waiter in the queue");
  };
  for (int i = 0; i < kWaiters; ++i) {
    waiters.push_back(std::async(std::launch::async, [&, i, c = gives_up_ctx] {
      auto l = pool.Acquire(i == kGivesUp ? c : ctx);
      if (!l) return l.error().What();
      std::lock_guard lock(mu);
      order.push_back(i);
      return std::string("ok");
    }));
    queued(i + 1);
  }
  cancel();
  EXPECT_EQ(waiters[kGivesUp].get(), "context canceled");
  queued(kWaiters - 1);  // the one that gave up has left
  held->Reset();
  auto again = pool.Acquire(ctx);  // behind everybody still waiting
  ASSERT_TRUE(again);
  {
    std::lock_guard lock(mu);
    order.push_back(-1);
  }
  again->Reset();
  for (int i = 0; i < kWaiters; ++i) {
    if (i != kGivesUp) {
      EXPECT_EQ(waiters[i].get(), "ok");
    }
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 3, 4, 5, -1}));
  EXPECT_EQ(pool.Waiting(), 0);
  EXPECT_TRUE(pool.Close());
}

TEST(PoolTest, LeaseRollsBackATransactionLeftOpen) {
  OnePool one;
  Pool& pool = one.pool;
  base::Context ctx;
  {
    auto l = pool.Acquire(ctx);
    ASSERT_TRUE(l);
    ASSERT_TRUE((*l)->ExecScript(ctx, "CREATE TABLE t (n INTEGER); BEGIN; INSERT INTO t VALUES (1);"));
  }
  auto l = pool.Acquire(ctx);
  ASSERT_TRUE(l);
  EXPECT_FALSE((*l)->InTransaction());
  EXPECT_EQ(testing::QueryInt(**l, "SELECT count(*) FROM t"), 0);
}

}  // namespace
}  // namespace orim::store
