// Retention: old engine steps become compact previews, expired owner
// sessions go, and the file is optimised, vacuumed and its log truncated.
// Messages, tasks, questions and files are never removed here.
#include <string>
#include <vector>

#include "base/thread.h"
#include "json/json.h"
#include "stepslim/stepslim.h"
#include "store/helpers.h"
#include "store/stats.h"
#include "store/store.h"
#include "text/value.h"

namespace orim::store {

namespace {

// Retention's work queue is the partial index steps_compact_todo: its
// condition is repeated here word for word so that the planner can use it.
constexpr std::string_view kOldSteps =
    "SELECT s.id, s.type, s.payload FROM steps s JOIN tasks t ON t.id = s.task_id "
    "WHERE s.compact = 0 AND s.type IN ('assistant', 'user', 'system/init') "
    "AND ((t.kind <> 'chat' AND t.status IN ('done', 'failed', 'cancelled') AND t.updated < ?) "
    "OR (t.kind = 'chat' AND s.ts < ?)) "
    "ORDER BY s.id LIMIT ?";

struct OldStep {
  int64_t id = 0;
  std::string type;
  std::string payload;
};

Result<OldStep> ScanOldStep(const Row& r) {
  OldStep s;
  r.Scan(s.id, s.type, s.payload);
  return s;
}

// Runs a statement to its end, whatever rows it gives.
Result<void> Run(const base::Context& ctx, Conn& conn, std::string_view sql) {
  return conn.Query(ctx, sql, {}, [](const Row&) -> Result<bool> { return true; });
}

Error WithCounts(Error err, const RetentionResult& so_far) {
  err.SetDetail(so_far);
  return err;
}

}  // namespace

Result<int> Store::CompactSteps(const base::Context& ctx, double now, int batch) {
  if (batch <= 0) batch = kCompactBatch;
  const double cutoff = now - kStepRetention;
  int compacted = 0;
  TRY(write(ctx, [&](const base::Context& c, Queryer& q) -> Result<void> {
    auto old = TRY(queryAll<OldStep>(c, q, kOldSteps, ScanOldStep, args(cutoff, cutoff, batch)));
    for (auto& s : old) {
      // A payload that is not JSON is compacted as the text it is.
      auto parsed = json::ParseJSON(s.payload);
      json::Value stored = parsed ? std::move(*parsed) : json::Value(std::move(s.payload));
      json::Value preview = stepslim::CompactStep(s.type, std::move(stored));
      std::string out = TRY(json::Marshal(text::CleanText(std::move(preview))));
      TRY(exec(c, q, "UPDATE steps SET payload = ?, compact = 1 WHERE id = ?",
               Args{Arg(std::move(out)), Arg(s.id)}));
    }
    compacted = static_cast<int>(old.size());
    return Ok();
  }));
  return compacted;
}

Result<RetentionResult> Store::Retention(const base::Context& ctx, double now,
                                         std::chrono::seconds max_age,
                                         std::chrono::seconds idle) {
  RetentionResult res;
  for (;;) {
    auto n = CompactSteps(ctx, now, kCompactBatch);
    if (!n) return WithCounts(n.error(), res);
    if (*n == 0) break;
    res.Steps += *n;
    if (auto e = ctx.Err(); !e) return WithCounts(e.error(), res);
  }
  const double created_before = now - static_cast<double>(max_age.count());
  const double seen_before = now - static_cast<double>(idle.count());
  auto pruned = write(ctx, [&](const base::Context& c, Queryer& q) -> Result<void> {
    res.Sessions = TRY(exec(c, q, "DELETE FROM sessions WHERE created < ? OR last_seen < ?",
                            args(created_before, seen_before)));
    return Ok();
  });
  if (!pruned) return WithCounts(pruned.error(), res);
  if (res.Steps > 0) {
    if (auto r = Maintain(ctx, true); !r) return WithCounts(r.error(), res);
  }
  return res;
}

Result<void> Store::Maintain(const base::Context& ctx, bool full) {
  if (InTx(ctx)) return Ok();
  // The pragmas run on the writer, so they never overlap a write
  // transaction.
  Pool::Lease w = TRY(acquireWriter(ctx, "maintenance"));
  TRY(refreshStats(ctx, *w));
  if (!full) return Ok();
  int64_t free_pages = TRY(queryInt(ctx, *w, "PRAGMA freelist_count"));
  int64_t page_count = TRY(queryInt(ctx, *w, "PRAGMA page_count"));
  if (vacuumWorthIt(page_count, free_pages)) TRY(Run(ctx, *w, "PRAGMA incremental_vacuum"));
  {
    // The checkpoint thread's own would make this one give up at once.
    auto paused = checkpointer_ ? checkpointer_->Pause() : std::unique_lock<std::mutex>();
    TRY(Run(ctx, *w, "PRAGMA wal_checkpoint(TRUNCATE)"));
  }
  // A checkpoint whose wait for readers ended with the context reports
  // that as a row, not an error: the context's end is the error.
  return ctx.Err();
}

Result<void> Store::RunRetention(const base::Context& ctx, base::Clock::duration period,
                                 std::chrono::seconds max_age, std::chrono::seconds idle,
                                 const base::LogFunc& log, const base::TickerFactory& ticker) {
  Result<void> result = Ok();
  // The loop is the top of its thread: an exception (a programming error)
  // is logged and ends the loop instead of the process.
  bool clean = base::Guarded("retention", log, [&] {
    std::unique_ptr<base::Ticker> tick;
    if (ticker) {
      tick = ticker(period);
    } else if (auto made = base::NewPeriodTicker(period); made) {
      tick = std::move(*made);
    } else {
      result = Wrap(made.error(), "retention not started");
      if (log) base::Logf(log, "{}", result.error().What());
      return;
    }
    for (int64_t pass = 0;; ++pass) {
      auto res = Retention(ctx, now(), max_age, idle);
      if (!res) {
        if (!ctx.Done() && log) base::Logf(log, "retention pass failed: {}", res.error().What());
      } else if ((res->Steps > 0 || res->Sessions > 0) && log) {
        base::Logf(log, "retention: compacted {} steps, pruned {} sessions", res->Steps,
                   res->Sessions);
      }
      if (pass % kMaintainEvery == kMaintainEvery - 1) {
        if (auto r = Maintain(ctx, true); !r && !ctx.Done() && log) {
          base::Logf(log, "database maintenance failed: {}", r.error().What());
        }
      }
      if (!tick->Wait(ctx)) return;
    }
  });
  if (!clean) return Error("retention: the loop ended on an unexpected exception");
  return result;
}

}  // namespace orim::store
