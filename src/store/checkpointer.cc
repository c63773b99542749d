#include "store/checkpointer.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <utility>

#include "base/wait.h"
#include "store/connections.h"

namespace orim::store {

namespace {

// Pauses before a checkpoint that could not copy the whole log is tried
// again, growing while it keeps failing.
constexpr int kRetryMs[] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};
// How long a checkpoint that holds the writer waits for readers to leave
// the log (they read for a moment at a time).
constexpr auto kReaderWait = std::chrono::milliseconds(100);

}  // namespace

Checkpointer::Checkpointer(std::string path) : path_(std::move(path)) {
  group_.Go("checkpoints", [this](const base::Context& ctx) { Loop(ctx); });
}

Checkpointer::~Checkpointer() { Stop(); }

void Checkpointer::Attach(Conn& writer) {
  // Replaces the library's automatic checkpoint on this connection.
  sqlite3_wal_hook(writer.Handle(), &Checkpointer::Hook, this);
}

int Checkpointer::Hook(void* self, sqlite3* db, const char* name, int pages) {
  auto* c = static_cast<Checkpointer*>(self);
  const int before = c->last_pages_.exchange(pages, std::memory_order_relaxed);
  if (pages < before) c->base_frames_.store(0, std::memory_order_relaxed);  // started over
  if (pages < kPages) return SQLITE_OK;
  if (pages >= kInlinePages) {
    int frames = -1, copied = -1;
    int rc = sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
    std::lock_guard lock(c->mu_);
    ++c->counts_.inline_;
    ++(rc == SQLITE_OK && copied == frames ? c->counts_.complete : c->counts_.incomplete);
    c->cv_.notify_all();
    return SQLITE_OK;
  }
  if (pages >= kHeldPages) c->Wake(c->held_due_);
  if (pages - c->base_frames_.load(std::memory_order_relaxed) >= kPages) c->Wake(c->due_);
  return SQLITE_OK;
}

void Checkpointer::Wake(std::atomic<bool>& flag) {
  if (flag.exchange(true)) return;
  std::lock_guard lock(mu_);
  ++counts_.due;
  cv_.notify_all();
}

void Checkpointer::Loop(const base::Context& ctx) {
  size_t failed = 0;  // checkpoints in a row that could not copy the whole log
  for (;;) {
    bool held = false;
    {
      std::unique_lock lock(mu_);
      std::optional<base::Clock::time_point> retry;
      if (failed > 0) {
        const size_t i = std::min(failed, std::size(kRetryMs)) - 1;
        retry = base::Clock::now() + std::chrono::milliseconds(kRetryMs[i]);
      }
      (void)base::Wait(cv_, lock, ctx, [&] { return due_.load() || held_due_.load(); }, retry);
      if (ctx.Done()) return;
      held = held_due_.exchange(false);
      due_.store(false);
    }
    const bool whole = held ? Held(ctx) : Passive();
    failed = whole ? 0 : failed + 1;
  }
}

bool Checkpointer::Passive() {
  Conn* conn = nullptr;
  {
    std::lock_guard lock(mu_);
    conn = conn_.get();
  }
  if (conn == nullptr) {
    // A read-only connection checkpoints as well as any: the checkpoint is
    // no statement.
    auto opened = OpenConn(path_, ConnKind::kReader);
    if (!opened) {
      Count(false, false);
      return false;
    }
    std::lock_guard lock(mu_);
    conn_ = std::move(*opened);
    conn = conn_.get();
  }
  int frames = -1, copied = -1;
  int rc;
  {
    std::lock_guard run(run_mu_);
    rc = sqlite3_wal_checkpoint_v2(conn->Handle(), nullptr, SQLITE_CHECKPOINT_PASSIVE, &frames,
                                   &copied);
  }
  const bool whole = rc == SQLITE_OK && frames >= 0 && copied == frames;
  if (rc == SQLITE_OK && frames >= 0) base_frames_.store(frames, std::memory_order_relaxed);
  Count(whole, false);
  return whole;
}

bool Checkpointer::Held(const base::Context& ctx) {
  Pool* writer = writer_.load();
  if (writer == nullptr) return Passive();
  auto lease = writer->Acquire(ctx);
  if (!lease) {
    if (!ctx.Done()) Count(false, true);
    return false;
  }
  // No commit can come in while the writer is held: the checkpoint copies
  // the whole log and, once the readers are on the file alone, the next
  // commit starts the log over.
  auto [wait, cancel] = ctx.WithTimeout(kReaderWait);
  int64_t busy = 1, frames = -1, copied = -2;
  Result<void> r = Ok();
  {
    std::lock_guard run(run_mu_);
    r = (*lease)->Query(wait, "PRAGMA wal_checkpoint(RESTART)", {},
                        [&](const Row& row) -> Result<bool> {
                          busy = row.Int(0);
                          frames = row.Int(1);
                          copied = row.Int(2);
                          return false;
                        });
  }
  const bool whole = r && busy == 0 && frames >= 0 && copied == frames;
  if (r && frames >= 0) base_frames_.store(static_cast<int>(frames), std::memory_order_relaxed);
  Count(whole, true);
  return whole;
}

void Checkpointer::Count(bool whole, bool held) {
  std::lock_guard lock(mu_);
  ++(whole ? counts_.complete : counts_.incomplete);
  if (held) ++counts_.held;
  cv_.notify_all();
}

void Checkpointer::Stop() {
  group_.Stop();
  {
    std::lock_guard lock(mu_);
    // Ends a long checkpoint early; a later one copies the rest.
    if (conn_) sqlite3_interrupt(conn_->Handle());
    cv_.notify_all();
  }
  group_.Join();
  std::unique_ptr<Conn> conn;
  {
    std::lock_guard lock(mu_);
    conn = std::move(conn_);
  }
  if (conn) (void)conn->Close();
}

bool Checkpointer::Running() const { return group_.Running() > 0; }

Checkpointer::Counts Checkpointer::Seen() const {
  std::lock_guard lock(mu_);
  return counts_;
}

bool Checkpointer::WaitFor(const base::Context& ctx,
                           const std::function<bool(const Counts&)>& pred) const {
  std::unique_lock lock(mu_);
  return base::Wait(cv_, lock, ctx, [&] { return pred(counts_); });
}

}  // namespace orim::store
