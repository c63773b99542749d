/*
 * Checks how the store shrinks old steps, deletes stale sessions and gives free pages back, first
 * call by call and then in the loop that repeats the work. Rows go in through plain SQL, so that
 * their status and age relative to a fixed kNow can be chosen freely, and are read back through
 * the reader pool. LoopTest runs the loop on its own thread and steps it with a ticker; it looks
 * at the database and the log while the loop is waiting between passes.
 */
#include "store/retention.h"

#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/ticker.h"
#include "fakes/clocks.h"
#include "json/json.h"
#include "stepslim/stepslim.h"
#include "store/store.h"
#include "store_fixture.h"

namespace orim::store {
namespace {

using testing::QueryInt;
using testing::QueryText;
using testing::StoreTest;

// Times are in seconds, so an age is written as kNow minus a number of days.
constexpr double kDay = 86400;
constexpr double kNow = 1.8e9;

class RetentionTest : public StoreTest {
 protected:
  int64_t Insert(const std::string& sql, Args a) {
    int64_t id = 0;
    auto r = st_->Tx(ctx_, [&](Transaction& tx) -> Result<void> {
      TRY(tx.Exec(ctx_, sql, a));
      // last_insert_rowid belongs to the connection, so it has to be read through the same
      // transaction that did the insert. If the insert fails, TRY leaves the lambda first and the
      // id stays 0.
      id = QueryInt(tx, "SELECT last_insert_rowid()");
      return Ok();
    });
    EXPECT_TRUE(r) << r.error().What();
    return id;
  }
  void Exec(const std::string& sql) {
    auto r = st_->Tx(ctx_, [&](Transaction& tx) -> Result<void> {
      TRY(tx.Exec(ctx_, sql, {}));
      return Ok();
    });
    // A failed ASSERT returns from this helper, not from the test that called it.
    ASSERT_TRUE(r) << sql << ": " << r.error().What();
  }
  // `updated` also serves as the creation time.
  int64_t AddTask(const std::string& kind, const std::string& status, double updated) {
    return Insert(
        "INSERT INTO tasks (kind, title, prompt, status, created, updated) VALUES (?, 't', 'p', ?, ?, ?)",
        Args{kind, status, updated, updated});
  }
  int64_t AddStep(int64_t task, double ts, const std::string& type, const std::string& payload) {
    return Insert("INSERT INTO steps (task_id, ts, type, payload) VALUES (?, ?, ?, ?)",
                  Args{task, ts, type, payload});
  }
  int64_t AddSession(double created, double last_seen) {
    // Counts on across calls, so that no two sessions share a token_hash.
    static int n = 0;
    return Insert("INSERT INTO sessions (token_hash, created, last_seen) VALUES (?, ?, ?)",
                  Args{"h" + std::to_string(++n), created, last_seen});
  }
  std::string Payload(int64_t step) {
    return QueryText(*testing::ReaderPool(*st_), "SELECT payload FROM steps WHERE id = " + std::to_string(step));
  }
  // 1 once the payload has been replaced by its preview, otherwise 0.
  int64_t Compact(int64_t step) {
    return QueryInt(*testing::ReaderPool(*st_), "SELECT compact FROM steps WHERE id = " + std::to_string(step));
  }
  int64_t Count(const std::string& sql) { return QueryInt(*testing::ReaderPool(*st_), sql); }
  // Pages that belong to the file but hold nothing. SQLite keeps them for reuse until a vacuum
  // rewrites the file.
  int64_t FreePages() { return QueryInt(*testing::ReaderPool(*st_), "PRAGMA freelist_count"); }
  // Leaves well over a quarter of the file's pages free.
  void MakeFreePages() {
    // 300 rows of 3000 zero bytes add about 900 kB; dropping the table moves those pages to the
    // free list.
    Exec("CREATE TABLE pad (b BLOB)");
    Exec("INSERT INTO pad SELECT zeroblob(3000) FROM (WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
         "SELECT i + 1 FROM n WHERE i < 300) SELECT i FROM n)");
    Exec("DROP TABLE pad");
    int64_t pages = QueryInt(*testing::ReaderPool(*st_), "PRAGMA page_count");
    // Uses the store's own rule to prove the setup. Were too few pages free, a missing vacuum
    // later on would say nothing about the code under test.
    ASSERT_TRUE(vacuumWorthIt(pages, FreePages())) << pages << " pages, " << FreePages() << " free";
  }
  // The preview retention must have written for a stored payload.
  static std::string PreviewOf(const std::string& type, const std::string& payload) {
    // A payload that does not parse is previewed as a JSON string holding the raw text; the "plain
    // ppp" case depends on this.
    auto parsed = json::ParseJSON(payload);
    json::Value v = parsed ? *parsed : json::Value(payload);
    auto text = json::Marshal(stepslim::CompactStep(type, v));
    EXPECT_TRUE(text);
    return *text;
  }
};

const std::string kThinking =
    R"({"type":"assistant","message":{"role":"assistant","content":[{"type":"thinking","thinking":")" +
    std::string(800, 'r') + R"("},{"type":"text","text":"done"}]}})";
const std::string kUser =
    R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":")" +
    std::string(900, 'o') + R"("}]}})";
const std::string kInit = R"({"type":"system","subtype":"init","session_id":"s","tools":[")" +
                          std::string(700, 'x') + R"("]})";

TEST_F(RetentionTest, CompactsOnlyOldStepsOfFinishedTasksAndOfChats) {
  // 31 and 29 days lie on either side of the age limit.
  const double old = kNow - 31 * kDay, recent = kNow - 29 * kDay;
  // `updated` is the task's time and `ts` the step's. For a task the first one counts: a step from
  // kNow is compacted if its task was finished and last updated 31 days ago. For a chat the step's
  // own time counts, whatever the status: an old step goes although the chat is running and was
  // updated at kNow.
  struct Case {
    const char* what;
    std::string kind, status;
    double updated, ts;
    std::string type, payload;
    bool compacted;
  };
  std::vector<Case> cases = {
      {"done task, assistant", "task", "done", old, old, "assistant", kThinking, true},
      {"done task, user", "task", "done", old, old, "user", kUser, true},
      {"done task, init", "task", "done", old, old, "system/init", kInit, true},
      {"done task, start", "task", "done", old, old, "start", R"({"resume":false})", false},
      {"done task, result", "task", "done", old, old, "result/success", R"({"type":"result","result":")" + std::string(900, 'z') + R"("})", false},
      {"failed task", "task", "failed", old, old, "assistant", kThinking, true},
      {"cancelled task", "task", "cancelled", old, old, "assistant", kThinking, true},
      {"empty kind counts as a task", "", "done", old, old, "assistant", kThinking, true},
      {"running task", "task", "running", old, old, "assistant", kThinking, false},
      {"waiting task", "task", "waiting", old, old, "assistant", kThinking, false},
      {"queued task", "task", "queued", old, old, "assistant", kThinking, false},
      {"task updated recently", "task", "done", recent, old, "assistant", kThinking, false},
      {"new step of an old task", "task", "done", old, kNow, "assistant", kThinking, true},
      {"old chat step", "chat", "running", kNow, old, "assistant", kThinking, true},
      {"recent chat step", "chat", "done", old, recent, "assistant", kThinking, false},
      {"payload that is no JSON", "task", "done", old, old, "assistant", "plain " + std::string(700, 'p'), true},
  };
  std::vector<int64_t> ids;
  for (const auto& tc : cases) {
    int64_t task = AddTask(tc.kind, tc.status, tc.updated);
    ids.push_back(AddStep(task, tc.ts, tc.type, tc.payload));
  }
  int want = 0;
  // Counted from the table, so a new case needs no change here; at present 9 of the 16 are
  // compacted.
  for (const auto& tc : cases) want += tc.compacted ? 1 : 0;
  // A limit of 0 stands for the default batch of 100, more than the table needs.
  auto n = st_->CompactSteps(ctx_, kNow, 0);
  ASSERT_TRUE(n) << n.error().What();
  EXPECT_EQ(*n, want);
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& tc = cases[i];
    SCOPED_TRACE(tc.what);
    EXPECT_EQ(Compact(ids[i]), tc.compacted ? 1 : 0);
    if (tc.compacted) {
      EXPECT_EQ(Payload(ids[i]), PreviewOf(tc.type, tc.payload));
    } else {
      // Steps left alone must keep their payload byte for byte.
      EXPECT_EQ(Payload(ids[i]), tc.payload);
    }
  }
  // The preview really is shorter: thinking is dropped.
  EXPECT_LT(Payload(ids[0]).size(), kThinking.size());
  // A year on, only the two that were too young are taken; compacted steps
  // and the steps of unfinished tasks never are.
  n = st_->CompactSteps(ctx_, kNow + 365 * kDay, 0);
  ASSERT_TRUE(n);
  // The start and result steps are old enough too, but these types are left whole at any age;
  // otherwise the count would be 4.
  EXPECT_EQ(*n, 2);
}

TEST_F(RetentionTest, CompactsInBatchesOfAHundredOldestFirst) {
  int64_t task = AddTask("task", "done", kNow - 40 * kDay);
  std::vector<int64_t> ids;
  for (int i = 0; i < 250; ++i) ids.push_back(AddStep(task, kNow - 40 * kDay, "assistant", kThinking));
  // 250 steps go in batches of 100, 100 and 50, and a last call that finds nothing returns 0,
  // which tells a caller to stop.
  for (int want : {100, 100, 50, 0}) {
    auto n = st_->CompactSteps(ctx_, kNow, 0);
    ASSERT_TRUE(n) << n.error().What();
    EXPECT_EQ(*n, want);
    if (want == 100) {
      // The steps are equally old, so the lower id goes first. After the first batch ids[99] is
      // compacted and ids[100] is not; after the second the border lies between 199 and 200.
      int64_t done = Count("SELECT count(*) FROM steps WHERE compact = 1");
      EXPECT_EQ(Compact(ids[static_cast<size_t>(done) - 1]), 1);
      EXPECT_EQ(Compact(ids[static_cast<size_t>(done)]), 0);
    }
  }
  EXPECT_EQ(*st_->CompactSteps(ctx_, kNow, 7), 0);
  for (int i = 0; i < 20; ++i) AddStep(task, kNow - 40 * kDay, "user", kUser);
  // An explicit limit replaces the default: 7 of the 20 new steps are taken and 13 remain.
  EXPECT_EQ(*st_->CompactSteps(ctx_, kNow, 7), 7);

  // With the 13 left over this makes 250 again. A single Retention call must repeat the batches
  // until none remain, and report their sum.
  for (int i = 0; i < 237; ++i) AddStep(task, kNow - 40 * kDay, "assistant", kThinking);
  auto res = st_->Retention(ctx_, kNow, kSessionMaxAge, kSessionIdle);
  ASSERT_TRUE(res) << res.error().What();
  EXPECT_EQ(res->Steps, 250);
  EXPECT_EQ(res->Sessions, 0);
  EXPECT_EQ(Count("SELECT count(*) FROM steps WHERE compact = 0"), 0);
  auto text = json::Marshal(res->ToJSON());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"steps":250,"sessions":0})");
}

TEST_F(RetentionTest, DeletesSessionsTooOldOrIdleTooLong) {
  // Inside both limits, by a day each. The two sessions after it break one limit each, which shows
  // that either is enough for deletion.
  int64_t keep = AddSession(kNow - 29 * kDay, kNow - 6 * kDay);
  AddSession(kNow - 31 * kDay, kNow);        // created too long ago
  AddSession(kNow, kNow - 8 * kDay);         // idle too long
  int64_t today = AddSession(kNow, kNow);
  auto res = st_->Retention(ctx_, kNow, kSessionMaxAge, kSessionIdle);
  ASSERT_TRUE(res) << res.error().What();
  EXPECT_EQ(res->Steps, 0);
  EXPECT_EQ(res->Sessions, 2);
  // group_concat promises no order of its own, so the subquery sorts the ids before they are
  // joined.
  EXPECT_EQ(QueryText(*testing::ReaderPool(*st_), "SELECT group_concat(id) FROM (SELECT id FROM sessions ORDER BY id)"),
            std::to_string(keep) + "," + std::to_string(today));
}

TEST_F(RetentionTest, FullMaintenanceFollowsOnlyAPassThatCompacted) {
  MakeFreePages();
  int64_t free_before = FreePages();
  auto res = st_->Retention(ctx_, kNow, kSessionMaxAge, kSessionIdle);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Steps, 0);
  // More than a quarter of the file is free, but a pass that compacted nothing leaves the file as
  // it is.
  EXPECT_EQ(FreePages(), free_before);

  // One compacted step is enough: the pass ends with full maintenance, and the free pages from the
  // setup are gone.
  AddStep(AddTask("task", "done", kNow - 40 * kDay), kNow - 40 * kDay, "assistant", kThinking);
  res = st_->Retention(ctx_, kNow, kSessionMaxAge, kSessionIdle);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->Steps, 1);
  EXPECT_EQ(FreePages(), 0);
  // The log was truncated by the checkpoint.
  EXPECT_EQ(QueryInt(*testing::WriterPool(*st_), "PRAGMA wal_checkpoint(PASSIVE)"), 0);
}

TEST(VacuumRuleTest, MoreThanAQuarterFree) {
  struct Case {
    int64_t pages, free;
    bool vacuum;
  };
  // The share must be strictly greater than a quarter: 251 of 1000 qualifies, since 4 * 251 =
  // 1004, while 250 is exactly a quarter and does not. The small counts guard against rounding,
  // and 0 pages must give false.
  for (const Case& tc : std::vector<Case>{
           {1000, 251, true}, {1000, 250, false}, {1000, 0, false}, {0, 0, false},
           {1, 1, true}, {4, 1, false}, {5, 2, true}}) {
    EXPECT_EQ(vacuumWorthIt(tc.pages, tc.free), tc.vacuum) << tc.pages << " pages, " << tc.free << " free";
  }
}

TEST_F(RetentionTest, MaintainVacuumsOnlyWhenFullAndNeverInsideATransaction) {
  MakeFreePages();
  int64_t free_before = FreePages();
  // Without `full` the call succeeds but keeps the free pages, although there are enough of them
  // for a vacuum.
  ASSERT_TRUE(st_->Maintain(ctx_, false));
  EXPECT_EQ(FreePages(), free_before);
  // `c` carries the open transaction, so Maintain can tell that it is inside one. SQLite refuses
  // VACUUM there; the call skips it and still reports success.
  auto r = st_->Do(ctx_, [&](const base::Context& c) -> Result<void> { return st_->Maintain(c, true); });
  ASSERT_TRUE(r) << r.error().What();
  EXPECT_EQ(FreePages(), free_before);
  // Called without the transaction's context from inside it, it fails at
  // once instead of waiting for itself.
  r = st_->Do(ctx_, [&](const base::Context&) -> Result<void> { return st_->Maintain(ctx_, true); });
  // Do hands on the error its callback returned, so it can be checked out here.
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrTxContext));
  ASSERT_TRUE(st_->Maintain(ctx_, true));
  EXPECT_EQ(FreePages(), 0);
}

// ---- the loop

// Hands the loop a ticker that the test drives.
class LoopTest : public RetentionTest {
 protected:
  // Set in the constructor so that the clocks are in place before gtest calls SetUp.
  LoopTest() { store_clocks_ = &clocks_; }
  // Stands at kNow throughout these tests, so the rows keep their age from one pass to the next.
  fakes::ManualClocks clocks_{kNow};
  // The loop owns the ticker it is given and destroys it. This wrapper can go that way while the
  // fixture keeps the real one; `to` is not owned and must outlive the loop.
  struct Forward : base::Ticker {
    base::ManualTicker* to;
    explicit Forward(base::ManualTicker* t) : to(t) {}
    bool Wait(const base::Context& ctx) override { return to->Wait(ctx); }
  };
  void Start() {
    // The hour is never waited for, since the factory ignores the period and returns the wrapper.
    // Stopping the jthread ends the context, and with it the loop's wait.
    loop_ = std::jthread([this](std::stop_token stop) {
      (void)st_->RunRetention(
          base::Context::FromStopToken(stop), std::chrono::hours(1), kSessionMaxAge, kSessionIdle,
          [this](std::string_view line) {
            // The loop's thread writes the lines while the test reads them.
            std::lock_guard lock(mu_);
            lines_.emplace_back(line);
          },
          [this](base::Clock::duration) { return std::make_unique<Forward>(&ticker_); });
    });
  }
  // Lets the loop run one more pass and waits for its end.
  int64_t Pass() {
    // Tick releases the waiting loop and AwaitWait blocks until it waits again, so the pass is
    // over on return. The result is the number of waits so far: 1 after the start, 2 after the
    // first Pass, and thus also the number of passes done.
    ticker_.Tick();
    return ticker_.AwaitWait(ctx_);
  }
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }
  void TearDown() override {
    // The loop has to end before the base class tears the fixture down, because it works on the
    // store. Tests that never called Start have nothing to join.
    if (loop_.joinable()) {
      loop_.request_stop();
      loop_.join();
    }
    RetentionTest::TearDown();
  }

  base::ManualTicker ticker_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  // Declared last and so destroyed first: should TearDown not have joined it, the jthread does so
  // while the ticker, the mutex and the lines still exist.
  std::jthread loop_;
};

TEST_F(LoopTest, LogsWhatAPassDidAndWhatFailed) {
  int64_t task = AddTask("task", "done", kNow - 40 * kDay);
  for (int i = 0; i < 3; ++i) AddStep(task, kNow - 40 * kDay, "assistant", kThinking);
  AddSession(kNow - 40 * kDay, kNow - 40 * kDay);
  Start();
  ASSERT_EQ(ticker_.AwaitWait(ctx_), 1);  // the first pass runs at once
  EXPECT_EQ(Lines(), std::vector<std::string>{"retention: compacted 3 steps, pruned 1 sessions"});
  ASSERT_EQ(Pass(), 2);
  EXPECT_EQ(Lines().size(), 1u);  // nothing to do, nothing said

  // Refuses updates of steps, which makes compaction fail while inserts still work. The new step
  // below gives the pass something to update.
  Exec("CREATE TRIGGER no_compaction BEFORE UPDATE ON steps BEGIN "
       "SELECT RAISE(ABORT, 'steps are read-only today'); END");
  AddStep(task, kNow - 40 * kDay, "user", kUser);
  ASSERT_EQ(Pass(), 3);
  EXPECT_EQ(Lines().back(), "retention pass failed: steps are read-only today");
  Exec("DROP TRIGGER no_compaction");
  // The loop survived the failed pass, and the step it could not compact is taken now.
  ASSERT_EQ(Pass(), 4);
  EXPECT_EQ(Lines().back(), "retention: compacted 1 steps, pruned 0 sessions");
  // Passes 1, 3 and 4 wrote a line each; the idle second one added none.
  EXPECT_EQ(Lines().size(), 3u);
}

TEST_F(LoopTest, EverySixthPassMaintainsTheFile) {
  MakeFreePages();
  int64_t free_before = FreePages();
  Start();
  ASSERT_EQ(ticker_.AwaitWait(ctx_), 1);
  // There are no steps to compact, so the maintenance that follows a compacting pass cannot run.
  // Passes 1 to 5 keep the free pages, and the sixth removes them by its number alone.
  for (int64_t pass = 2; pass <= 5; ++pass) {
    ASSERT_EQ(Pass(), pass);
    EXPECT_EQ(FreePages(), free_before) << "after pass " << pass;
  }
  ASSERT_EQ(Pass(), 6);
  EXPECT_EQ(FreePages(), 0);
  // Maintenance by itself is not logged.
  EXPECT_TRUE(Lines().empty());
}

TEST_F(RetentionTest, AnEndedContextRunsOnePassAndSaysNothing) {
  int64_t task = AddTask("task", "done", kNow - 40 * kDay);
  AddStep(task, kNow - 40 * kDay, "assistant", kThinking);
  auto [ended, cancel] = base::Context().WithCancel();
  cancel();
  std::vector<std::string> lines;
  base::ManualTicker ticker;
  auto ran = st_->RunRetention(
      ended, std::chrono::hours(1), kSessionMaxAge, kSessionIdle,
      [&](std::string_view l) { lines.emplace_back(l); },
      [&](base::Clock::duration) { return std::make_unique<base::ManualTicker>(); });
  // An ended context is the normal way to stop the loop, so it counts as success and is not
  // logged.
  EXPECT_TRUE(ran);
  EXPECT_TRUE(lines.empty());
  // The step was due, but the pass broke off before changing it.
  EXPECT_EQ(Count("SELECT count(*) FROM steps WHERE compact = 0"), 1);

  // Its result carries the counts so far.
  auto res = st_->Retention(ended, kNow, kSessionMaxAge, kSessionIdle);
  ASSERT_FALSE(res);
  EXPECT_TRUE(Is(res.error(), kErrCanceled));
  // The error itself carries the counts, so a caller can still report the work done before the
  // end. Here that is 0.
  const RetentionResult* so_far = As<RetentionResult>(res.error());
  ASSERT_NE(so_far, nullptr);
  EXPECT_EQ(so_far->Steps, 0);
}

TEST_F(RetentionTest, ALoopThatCannotStartOrThrowsSaysSoAndReturns) {
  int64_t task = AddTask("task", "done", kNow - 40 * kDay);
  // Due for compaction, so a pass that ran in spite of the bad period would show in the count
  // below.
  AddStep(task, kNow - 40 * kDay, "assistant", kThinking);
  std::vector<std::string> lines;
  auto log = [&](std::string_view l) { lines.emplace_back(l); };
  // A period of 0 or less: no pass, no exception, the error returned and
  // logged.
  for (auto period : {base::Clock::duration(0), -std::chrono::duration_cast<base::Clock::duration>(
                                                     std::chrono::hours(1))}) {
    // Cleared per period, so the comparison sees the line of this round alone.
    lines.clear();
    auto r = st_->RunRetention(ctx_, period, kSessionMaxAge, kSessionIdle, log);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), base::kErrBadPeriod));
    EXPECT_EQ(r.error().What(), "retention not started: ticker: the period must be positive");
    // The log gets the same text as the caller, once.
    EXPECT_EQ(lines, std::vector<std::string>{r.error().What()});
    EXPECT_EQ(Count("SELECT count(*) FROM steps WHERE compact = 0"), 1);
  }
  // An exception inside the loop stays inside it.
  lines.clear();
  auto r = st_->RunRetention(ctx_, std::chrono::hours(1), kSessionMaxAge, kSessionIdle, log,
                             [](base::Clock::duration) -> std::unique_ptr<base::Ticker> {
                               throw std::runtime_error("no ticker today");
                             });
  // The exception becomes an error result and a log line. If it escaped on a thread of its own, as
  // in LoopTest, it would terminate the process.
  ASSERT_FALSE(r);
  EXPECT_EQ(lines, std::vector<std::string>{"retention: unexpected exception: no ticker today"});
}

}  // namespace
}  // namespace orim::store
