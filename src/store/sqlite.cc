#include "store/sqlite.h"

#include <algorithm>
#include <cerrno>
#include <thread>

#include "base/strings.h"
#include "base/syserr.h"
#include "base/wait.h"

namespace orim::store {

Result<std::string> QuoteIdent(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return Error("an SQL name may not hold a NUL character");
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

namespace {

// Statements kept prepared per connection; the store uses a few dozen.
constexpr size_t kStmtCacheLimit = 256;
// The progress handler runs every this many virtual-machine steps.
constexpr int kProgressSteps = 1000;

bool CanEnd(const base::Context& ctx) {
  return ctx.StopToken().stop_possible() || ctx.Deadline().has_value();
}

// Sets the connection's progress handler for the life of one statement when
// its context can end.
class InterruptScope {
 public:
  InterruptScope(sqlite3* db, const base::Context*& slot, const base::Context& ctx,
                 int (*fn)(void*), void* self)
      : db_(db), slot_(slot), prev_(slot) {
    if (CanEnd(ctx)) {
      slot_ = &ctx;
      sqlite3_progress_handler(db_, kProgressSteps, fn, self);
      set_ = true;
    }
  }
  ~InterruptScope() {
    if (!set_) return;
    slot_ = prev_;
    if (prev_ == nullptr) sqlite3_progress_handler(db_, 0, nullptr, nullptr);
  }
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  sqlite3* db_;
  const base::Context*& slot_;
  const base::Context* prev_;
  bool set_ = false;
};

}  // namespace

int SQLiteResult(const Error& err) {
  if (const SQLiteCode* c = As<SQLiteCode>(err)) return c->code;
  return 0;
}

std::string_view Row::TextView(int i) const {
  const unsigned char* p = sqlite3_column_text(stmt_, i);
  if (p == nullptr) return {};
  return std::string_view(reinterpret_cast<const char*>(p),
                          static_cast<size_t>(sqlite3_column_bytes(stmt_, i)));
}

// ---- Conn

Result<std::unique_ptr<Conn>> Conn::Open(const std::string& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_EXRESCODE, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    sqlite3_close_v2(db);
    return Error(kErrSQLite, std::move(msg)).WithDetail(SQLiteCode{rc & 0xff, rc});
  }
  sqlite3_extended_result_codes(db, 1);
  std::unique_ptr<Conn> conn(new Conn(db));
  // Ours from the start: no statement may meet a lock before the handler
  // that honours the running statement's context is in place.
  sqlite3_busy_handler(db, &Conn::Busy, conn.get());
  return conn;
}

Conn::~Conn() { (void)Close(); }

Result<void> Conn::Close() {
  if (db_ == nullptr) return Ok();
  for (auto& [sql, cached] : cache_) sqlite3_finalize(cached.stmt);
  cache_.clear();
  int rc = sqlite3_close_v2(db_);
  Error err;
  if (rc != SQLITE_OK) err = LastError(rc);
  db_ = nullptr;
  if (rc != SQLITE_OK) return err;
  return Ok();
}

Error Conn::LastError(int rc) const {
  std::string msg = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
  int ext = db_ != nullptr ? sqlite3_extended_errcode(db_) : rc;
  if ((ext & 0xff) != (rc & 0xff)) ext = rc;
  // The library's texts ("disk I/O error", "database is locked") do not say
  // what happened or where: a full disk and another process's lock are
  // told as such, with the file.
  const int code = rc & 0xff;
  const char* file = db_ != nullptr ? sqlite3_db_filename(db_, "main") : nullptr;
  const std::string path = file != nullptr && *file != '\0' ? file : "the database";
  const int sys = db_ != nullptr ? sqlite3_system_errno(db_) : 0;
  if (code == SQLITE_FULL || (code == SQLITE_IOERR && (sys == ENOSPC || sys == EDQUOT))) {
    msg = fmt::format("{} ({})", base::DiskFullText(path), msg);
  } else if (code == SQLITE_BUSY) {
    msg = fmt::format("another process holds the lock on {}; waited {:.1f} s for it ({})", path,
                      std::chrono::duration<double>(busy_waited_).count(), msg);
  }
  return Error(kErrSQLite, std::move(msg)).WithDetail(SQLiteCode{code, ext});
}

Error Conn::Failure(const base::Context& ctx, int rc) const {
  // An interrupted statement, or a lock wait the busy handler gave up
  // because the context ended: the context's error says why.
  if ((rc & 0xff) == SQLITE_INTERRUPT || (rc & 0xff) == SQLITE_BUSY) {
    if (auto e = ctx.Err(); !e) return e.error();
  }
  return LastError(rc);
}

int Conn::Progress(void* self) {
  auto* c = static_cast<Conn*>(self);
  return c->running_ != nullptr && c->running_->Done() ? 1 : 0;
}

int Conn::Busy(void* self, int count) {
  // The library's own steps: short first, then 100 ms at a time.
  static constexpr int kDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};
  auto* c = static_cast<Conn*>(self);
  if (c->busy_timeout_.count() <= 0) {
    c->busy_waited_ = {};
    return 0;
  }
  auto now = base::Clock::now();
  if (count == 0) c->busy_since_ = now;
  c->busy_waited_ = now - c->busy_since_;
  auto end = c->busy_since_ + c->busy_timeout_;
  if (now >= end) return 0;
  const base::Context* ctx = c->running_;
  if (ctx != nullptr && ctx->Done()) return 0;
  constexpr int kSteps = static_cast<int>(std::size(kDelaysMs));
  auto step = std::chrono::milliseconds(kDelaysMs[count < kSteps ? count : kSteps - 1]);
  auto wake = std::min(end, now + step);
  if (ctx != nullptr) {
    if (!base::Sleep(*ctx, wake - now)) return 0;
  } else {
    std::this_thread::sleep_until(wake);
  }
  return 1;
}

Result<sqlite3_stmt*> Conn::Prepare(std::string_view sql) {
  auto it = cache_.find(sql);
  if (it != cache_.end() && !it->second.busy) {
    it->second.busy = true;
    return it->second.stmt;
  }
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &st, nullptr);
  if (rc != SQLITE_OK) return LastError(rc);
  if (st != nullptr && it == cache_.end() && cache_.size() < kStmtCacheLimit) {
    cache_.emplace(std::string(sql), Cached{st, true});
  }
  return st;
}

void Conn::Release(std::string_view sql, sqlite3_stmt* st) {
  if (st == nullptr) return;
  auto it = cache_.find(sql);
  if (it != cache_.end() && it->second.stmt == st) {
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    it->second.busy = false;
    return;
  }
  sqlite3_finalize(st);
}

Result<void> Conn::Bind(sqlite3_stmt* st, std::span<const Arg> args) {
  int want = sqlite3_bind_parameter_count(st);
  if (want != static_cast<int>(args.size())) {
    return Error(kErrSQLite, fmt::format("sql: expected {} arguments, got {}", want, args.size()))
        .WithDetail(SQLiteCode{SQLITE_RANGE, SQLITE_RANGE});
  }
  for (size_t i = 0; i < args.size(); ++i) {
    int idx = static_cast<int>(i) + 1;
    const Arg& a = args[i];
    int rc = SQLITE_OK;
    switch (a.Kind()) {
      case Arg::Type::kNull: rc = sqlite3_bind_null(st, idx); break;
      case Arg::Type::kInt: rc = sqlite3_bind_int64(st, idx, a.Int()); break;
      case Arg::Type::kDouble: rc = sqlite3_bind_double(st, idx, a.Double()); break;
      case Arg::Type::kText:
        rc = sqlite3_bind_text64(st, idx, a.Text().data(), a.Text().size(), SQLITE_STATIC,
                                 SQLITE_UTF8);
        break;
      case Arg::Type::kBlob:
        rc = sqlite3_bind_blob64(st, idx, a.Text().data(), a.Text().size(), SQLITE_STATIC);
        break;
    }
    if (rc != SQLITE_OK) return LastError(rc);
  }
  return Ok();
}

Result<void> Conn::Run(const base::Context& ctx, std::string_view sql, std::span<const Arg> args,
                       const RowFunc* fn) {
  TRY(ctx.Err());
  if (db_ == nullptr) return Error("sql: database is closed");
  sqlite3_stmt* st = TRY(Prepare(sql));
  if (st == nullptr) return Ok();  // only white space or comments
  struct ReleaseGuard {
    Conn* c;
    std::string_view sql;
    sqlite3_stmt* st;
    ~ReleaseGuard() { c->Release(sql, st); }
  } release{this, sql, st};
  TRY(Bind(st, args));
  InterruptScope interrupt(db_, running_, ctx, &Conn::Progress, this);
  busy_waited_ = {};
  for (;;) {
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
      if (fn != nullptr) {
        bool more = TRY((*fn)(Row(st)));
        if (!more) return Ok();
      }
      continue;
    }
    if (rc == SQLITE_DONE) return Ok();
    return Failure(ctx, rc);
  }
}

Result<int64_t> Conn::Exec(const base::Context& ctx, std::string_view sql,
                           std::span<const Arg> args) {
  TRY(Run(ctx, sql, args, nullptr));
  return static_cast<int64_t>(sqlite3_changes64(db_));
}

Result<void> Conn::Query(const base::Context& ctx, std::string_view sql,
                         std::span<const Arg> args, const RowFunc& fn) {
  return Run(ctx, sql, args, &fn);
}

Result<int64_t> Conn::Insert(const base::Context& ctx, std::string_view sql,
                             std::span<const Arg> args) {
  // The rowid is read at once on the same connection, which one thread
  // holds: no other statement can run in between. (A trigger's own inserts
  // leave it as the statement set it.)
  TRY(Run(ctx, sql, args, nullptr));
  if (sqlite3_changes64(db_) < 1) return Error("store: insert added no row");
  return static_cast<int64_t>(sqlite3_last_insert_rowid(db_));
}

Result<void> Conn::ExecScript(const base::Context& ctx, std::string_view sql) {
  TRY(ctx.Err());
  if (db_ == nullptr) return Error("sql: database is closed");
  std::string text(sql);
  InterruptScope interrupt(db_, running_, ctx, &Conn::Progress, this);
  busy_waited_ = {};
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return Failure(ctx, rc);
  return Ok();
}

// ---- Pool

Pool::Pool(Opener opener, int max_open)
    : opener_(std::move(opener)), max_open_(max_open < 1 ? 1 : max_open) {}

Pool::~Pool() { (void)Close(); }

Pool::Lease& Pool::Lease::operator=(Lease&& o) noexcept {
  if (this != &o) {
    Reset();
    pool_ = std::exchange(o.pool_, nullptr);
    conn_ = std::exchange(o.conn_, nullptr);
  }
  return *this;
}

void Pool::Lease::Reset() {
  if (conn_ == nullptr) return;
  if (conn_->InTransaction()) {
    // Never hand a connection on inside someone else's transaction.
    (void)conn_->ExecScript(base::Context(), "ROLLBACK");
  }
  pool_->Return(std::exchange(conn_, nullptr), false);
  pool_ = nullptr;
}

void Pool::Lease::Discard() {
  if (conn_ == nullptr) return;
  pool_->Return(std::exchange(conn_, nullptr), true);
  pool_ = nullptr;
}

Result<Pool::Lease> Pool::Acquire(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  Waiter me;
  bool queued = false;
  auto leave = [&] {
    if (!queued) return;
    auto it = std::find(waiters_.begin(), waiters_.end(), &me);
    if (it != waiters_.end()) waiters_.erase(it);
    queued = false;
  };
  for (;;) {
    if (me.conn != nullptr) {
      // Handed over (already leased to this thread) by HandOn, which took
      // this waiter off the queue.
      Conn* c = std::exchange(me.conn, nullptr);
      queued = false;
      Result<void> usable = ctx.Err();
      if (usable && closed_) usable = Error("sql: database is closed");
      if (!usable) {
        // Ended just as the connection came: it goes on to the next waiter
        // (or is closed with the pool).
        lock.unlock();
        Return(c, false);
        return usable.error();
      }
      return Lease(this, c);
    }
    if (auto e = ctx.Err(); !e) {
      leave();
      // A slot to open a connection may have been meant for this waiter.
      if (me.retry) WakeFirst();
      return e.error();
    }
    if (closed_) {
      leave();
      return Error("sql: database is closed");
    }
    // Only the first in line (or a caller when nobody waits) takes an idle
    // connection or opens a new one.
    const bool first = waiters_.empty() || waiters_.front() == &me;
    if (first && !idle_.empty()) {
      leave();
      Conn* c = idle_.back();
      idle_.pop_back();
      leased_.emplace_back(c, std::this_thread::get_id());
      return Lease(this, c);
    }
    if (first && static_cast<int>(all_.size()) + opening_ < max_open_) {
      leave();
      ++opening_;
      // Another slot may be free for the next waiter too.
      if (static_cast<int>(all_.size()) + opening_ < max_open_) WakeFirst();
      lock.unlock();
      auto opened = opener_();
      lock.lock();
      --opening_;
      if (!opened) {
        // The slot is free again for another waiter to try.
        WakeFirst();
        closed_cv_.notify_all();
        return opened.error();
      }
      Conn* c = opened->get();
      all_.push_back(std::move(*opened));
      leased_.emplace_back(c, std::this_thread::get_id());
      if (closed_) {
        // Closed while opening: hand nothing out.
        lock.unlock();
        Return(c, true);
        return Error("sql: database is closed");
      }
      return Lease(this, c);
    }
    if (!queued) {
      waiters_.push_back(&me);
      queued = true;
    }
    me.retry = false;
    (void)base::Wait(me.cv, lock, ctx, [&] { return me.conn != nullptr || me.retry || closed_; });
  }
}

void Pool::HandOn(Conn* conn) {
  if (waiters_.empty()) {
    idle_.push_back(conn);
    return;
  }
  Waiter* w = waiters_.front();
  waiters_.pop_front();
  w->conn = conn;
  leased_.emplace_back(conn, w->thread);
  // Under the lock: the waiter cannot leave (and go) before it is told.
  w->cv.notify_one();
}

void Pool::WakeFirst() {
  if (waiters_.empty()) return;
  Waiter* w = waiters_.front();
  w->retry = true;
  w->cv.notify_one();
}

void Pool::Return(Conn* conn, bool discard) {
  std::unique_ptr<Conn> closing;
  {
    std::lock_guard lock(mu_);
    auto it = std::find_if(leased_.begin(), leased_.end(),
                           [&](const auto& p) { return p.first == conn; });
    if (it != leased_.end()) leased_.erase(it);
    if (discard || closed_) {
      auto own = std::find_if(all_.begin(), all_.end(),
                              [&](const auto& p) { return p.get() == conn; });
      if (own != all_.end()) {
        closing = std::move(*own);
        all_.erase(own);
      }
      // A slot to open a connection came free.
      WakeFirst();
    } else {
      HandOn(conn);
    }
  }
  closed_cv_.notify_all();
  // closing's destructor closes the connection outside the lock.
}

int Pool::Waiting() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(waiters_.size());
}

bool Pool::HeldByCurrentThread() const {
  std::lock_guard lock(mu_);
  auto me = std::this_thread::get_id();
  return std::any_of(leased_.begin(), leased_.end(), [&](const auto& p) { return p.second == me; });
}

int Pool::OpenCount() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(all_.size());
}

Result<int64_t> Pool::Exec(const base::Context& ctx, std::string_view sql,
                           std::span<const Arg> args) {
  Lease lease = TRY(Acquire(ctx));
  return lease->Exec(ctx, sql, args);
}

Result<void> Pool::Query(const base::Context& ctx, std::string_view sql,
                         std::span<const Arg> args, const RowFunc& fn) {
  Lease lease = TRY(Acquire(ctx));
  return lease->Query(ctx, sql, args, fn);
}

Result<int64_t> Pool::Insert(const base::Context& ctx, std::string_view sql,
                             std::span<const Arg> args) {
  Lease lease = TRY(Acquire(ctx));
  return lease->Insert(ctx, sql, args);
}

Result<void> Pool::Close(const base::Context& ctx) {
  std::vector<std::unique_ptr<Conn>> conns;
  int out = 0;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    for (Waiter* w : waiters_) w->cv.notify_one();
    (void)base::Wait(closed_cv_, lock, ctx, [&] { return leased_.empty() && opening_ == 0; });
    // The idle connections close now; a leased one closes when it comes
    // back (Return closes every connection of a closed pool).
    for (Conn* c : idle_) {
      auto own = std::find_if(all_.begin(), all_.end(),
                              [&](const auto& p) { return p.get() == c; });
      if (own != all_.end()) {
        conns.push_back(std::move(*own));
        all_.erase(own);
      }
    }
    idle_.clear();
    out = static_cast<int>(leased_.size()) + opening_;
  }
  std::vector<std::string> failures;
  for (auto& c : conns) {
    if (auto r = c->Close(); !r) failures.push_back(r.error().What());
  }
  if (out > 0) {
    failures.push_back(fmt::format(
        "sql: {} connection{} still in use; {} closed when handed back", out,
        out == 1 ? " is" : "s are", out == 1 ? "it is" : "they are"));
  }
  if (!failures.empty()) return Error(base::Join(failures, "\n"));
  return Ok();
}

int Pool::Outstanding() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(leased_.size()) + opening_;
}

}  // namespace orim::store
