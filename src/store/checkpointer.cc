#include "store/checkpointer.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <optional>
#include <thread>
#include <utility>

#include "base/wait.h"
#include "store/connections.h"

namespace orim::store {

namespace {

// Pauses before a checkpoint that could not copy the whole log is tried
// again, growing while it keeps failing.
constexpr int kRetryMs[] = {1, 2, 5, 10, 20, 50, 100, 200, 500, 1000};
// The same for a checkpoint that holds the writer.
constexpr int kHeldRetryMs[] = {100, 200, 500, 1000, 2000, 5000};
// How long a checkpoint that holds the writer waits for readers to leave
// the log (they read for a moment at a time), looking this often.
constexpr auto kReaderWait = std::chrono::milliseconds(100);
constexpr auto kReaderPoll = std::chrono::microseconds(100);

}  // namespace

Checkpointer::Checkpointer(std::string path) : Checkpointer(std::move(path), Limits()) {}

Checkpointer::Checkpointer(std::string path, Limits limits)
    : path_(std::move(path)), limits_(limits) {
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
  if (pages < before) {  // started over
    c->restarts_.fetch_add(1, std::memory_order_relaxed);
    c->base_frames_.store(0, std::memory_order_relaxed);
  }
  const Limits& at = c->limits_;
  if (pages < at.pages) return SQLITE_OK;
  if (pages >= at.inline_) {
    int frames = -1, copied = -1;
    int rc;
    {
      // After the thread's own checkpoint, if one is under way (one that
      // holds the writer cannot be: this commit holds it).
      std::lock_guard run(c->run_mu_);
      rc = sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, &frames, &copied);
    }
    std::lock_guard lock(c->mu_);
    ++c->counts_.inline_;
    ++(rc == SQLITE_OK && copied == frames ? c->counts_.complete : c->counts_.incomplete);
    c->cv_.notify_all();
    return SQLITE_OK;
  }
  if (pages >= at.held) c->Wake(c->held_due_);
  if (pages - c->base_frames_.load(std::memory_order_relaxed) >= at.pages) c->Wake(c->due_);
  return SQLITE_OK;
}

void Checkpointer::Wake(std::atomic<bool>& flag) {
  if (flag.exchange(true)) return;
  std::lock_guard lock(mu_);
  ++counts_.due;
  cv_.notify_all();
}

void Checkpointer::Loop(const base::Context& ctx) {
  size_t failed = 0;       // checkpoints in a row that could not copy the whole log
  size_t held_failed = 0;  // of them, those that held the writer
  base::Clock::time_point held_after{};  // no checkpoint holds the writer before
  for (;;) {
    bool held = false;
    {
      std::unique_lock lock(mu_);
      const auto now = base::Clock::now();
      std::optional<base::Clock::time_point> wake;
      if (failed > 0) {
        wake = now + std::chrono::milliseconds(kRetryMs[std::min(failed, std::size(kRetryMs)) - 1]);
      }
      // One that held the writer and failed (a reader that stays, another
      // process writing) held every writer up for as long as it waited: it
      // is not tried again at once.
      if (held_failed > 0 && now < held_after) wake = wake ? std::min(*wake, held_after) : held_after;
      const auto held_ready = [&] { return held_due_.load() && base::Clock::now() >= held_after; };
      (void)base::Wait(cv_, lock, ctx, [&] { return due_.load() || held_ready(); }, wake);
      if (ctx.Done()) return;
      held = held_ready();
      if (held) held_due_.store(false);
      due_.store(false);
    }
    const bool whole = held ? Held(ctx) : Passive();
    failed = whole ? 0 : failed + 1;
    if (held) {
      held_failed = whole ? 0 : held_failed + 1;
      if (!whole) {
        const size_t i = std::min(held_failed, std::size(kHeldRetryMs)) - 1;
        held_after = base::Clock::now() + std::chrono::milliseconds(kHeldRetryMs[i]);
      }
    }
  }
}

Conn* Checkpointer::Connection() {
  {
    std::lock_guard lock(mu_);
    if (conn_) return conn_.get();
  }
  // A read-only connection checkpoints as well as any: the checkpoint is
  // no statement.
  auto opened = OpenConn(path_, ConnKind::kReader);
  if (!opened) return nullptr;
  // Its waits for readers are short and frequent (they read for a moment at
  // a time), unlike the library's steps of milliseconds.
  sqlite3_busy_handler((*opened)->Handle(), &Checkpointer::ReaderWait, this);
  std::lock_guard lock(mu_);
  conn_ = std::move(*opened);
  return conn_.get();
}

int Checkpointer::ReaderWait(void* self, int) {
  auto* c = static_cast<Checkpointer*>(self);
  if (base::Clock::now() >= c->wait_until_ || c->group_.Stopped()) return 0;
  std::this_thread::sleep_for(kReaderPoll);
  return 1;
}

bool Checkpointer::Checkpoint(Conn& conn, int mode) {
  int frames = -1, copied = -1;
  int rc;
  // A commit during a passive checkpoint can start the log over; then the
  // frames counted belong to the old log and the hook's 0 stands.
  const uint64_t restarts = restarts_.load(std::memory_order_relaxed);
  {
    std::lock_guard run(run_mu_);
    wait_until_ = base::Clock::now() + kReaderWait;
    rc = sqlite3_wal_checkpoint_v2(conn.Handle(), nullptr, mode, &frames, &copied);
  }
  const bool whole = rc == SQLITE_OK && frames >= 0 && copied == frames;
  if (rc == SQLITE_OK && frames >= 0 && restarts_.load(std::memory_order_relaxed) == restarts) {
    base_frames_.store(frames, std::memory_order_relaxed);
  }
  Count(whole, mode != SQLITE_CHECKPOINT_PASSIVE);
  return whole;
}

bool Checkpointer::Passive() {
  Conn* conn = Connection();
  if (conn == nullptr) {
    Count(false, false);
    return false;
  }
  return Checkpoint(*conn, SQLITE_CHECKPOINT_PASSIVE);
}

bool Checkpointer::Held(const base::Context& ctx) {
  Pool* writer = writer_.load();
  if (writer == nullptr) return Passive();
  // First what can be copied without holding anybody up (and synced), so
  // that little is left to copy while the writer waits.
  if (!Passive()) {
    if (ctx.Done()) return false;
  }
  Conn* conn = Connection();
  if (conn == nullptr) return false;
  auto lease = writer->Acquire(ctx);
  if (!lease) return false;
  // No commit can come in while the writer is held: the checkpoint copies
  // the rest of the log and waits for the readers to be on the file alone,
  // so the next commit starts the log over.
  return Checkpoint(*conn, SQLITE_CHECKPOINT_RESTART);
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
