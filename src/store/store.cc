#include "store/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include "base/latency.h"
#include "base/strings.h"
#include "base/syserr.h"
#include "paths/paths.h"
#include "store/connections.h"
#include "store/counting.h"
#include "store/helpers.h"
#include "store/migrations.h"
#include "store/stats.h"
#include "winacl/winacl.h"

namespace orim::store {

// ---- Transaction

Result<void> Transaction::Live() const {
  if (conn_ == nullptr || ended_) {
    return Error("sql: transaction has already been committed or rolled back");
  }
  return Ok();
}

Result<int64_t> Transaction::Exec(const base::Context& ctx, std::string_view sql,
                                  std::span<const Arg> args) {
  std::lock_guard lock(mu_);
  TRY(Live());
  return conn_->Exec(ctx, sql, args);
}

Result<void> Transaction::Query(const base::Context& ctx, std::string_view sql,
                                std::span<const Arg> args, const RowFunc& fn) {
  std::lock_guard lock(mu_);
  TRY(Live());
  return conn_->Query(ctx, sql, args, fn);
}

Result<int64_t> Transaction::Insert(const base::Context& ctx, std::string_view sql,
                                    std::span<const Arg> args) {
  std::lock_guard lock(mu_);
  TRY(Live());
  return conn_->Insert(ctx, sql, args);
}

void Transaction::End() {
  std::lock_guard lock(mu_);
  ended_ = true;
}

Result<void> Transaction::Commit() {
  std::lock_guard lock(mu_);
  if (!lease_ || ended_) return Error("sql: transaction has already been committed or rolled back");
  ended_ = true;
  if (auto c = lease_->Exec(base::Context(), "COMMIT"); !c) {
    // A failed COMMIT can leave the transaction open; the lease rolls it
    // back when it hands the connection back.
    lease_.Reset();
    return c.error();
  }
  return Ok();
}

Pool::Lease Transaction::Take() {
  std::lock_guard lock(mu_);
  ended_ = true;
  if (lease_ && lease_->InTransaction()) (void)lease_->ExecScript(base::Context(), "ROLLBACK");
  return std::move(lease_);
}

// ---- transaction state

struct Store::TxState {
  TxState(Store* s, Pool::Lease lease) : st(s), tx(std::move(lease)) {}
  TxState(Store* s, Conn* shared) : st(s), tx(shared) {}
  Store* st;
  Transaction tx;
  std::atomic<bool> done{false};
  std::mutex mu;  // guards events (joined calls may come from other threads)
  std::vector<Event> events;
};

Store::TxState* Store::state(const base::Context& ctx) const {
  auto* s = static_cast<TxState*>(ctx.RawValue(&tx_key_).get());
  if (s == nullptr || s->st != this || s->done.load(std::memory_order_acquire)) return nullptr;
  return s;
}

Queryer& Store::q(const base::Context& ctx) {
  if (TxState* s = state(ctx)) return s->tx;
  return *reader_;
}

double Store::WallSeconds() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  return static_cast<double>(ns) / 1e9;
}

std::optional<Error> Store::heldHere(std::string_view what) const {
  if (!writer_->HeldByCurrentThread()) return std::nullopt;
  // The writer's one connection belongs to a transaction that this very
  // thread runs: waiting for it would never end.
  return Error(kErrTxContext,
               fmt::format("store: {} without the open transaction's context: this thread "
                           "already holds the writer in a transaction (pass the context that "
                           "Do handed in)",
                           what));
}

namespace {

// A thread that writes waits for the one writer, and while it holds the
// writer (or runs the write queue) every write queued behind it waits for
// it in turn: woken on a busy machine, it should not wait out another
// thread's slice before it goes on (base/latency.h). Asked once a thread.
void shortSliceForWriters() {
  thread_local const bool asked = (base::ShortSlice(), true);
  (void)asked;
}

}  // namespace

Result<Pool::Lease> Store::acquireWriter(const base::Context& ctx, std::string_view what) {
  if (!writer_) return Error("store: not implemented");
  if (auto held = heldHere(what)) return *held;
  shortSliceForWriters();
  return writer_->Acquire(ctx);
}

Result<void> Store::Do(const base::Context& ctx, const TxFunc& fn) {
  if (state(ctx) != nullptr) return fn(ctx);
  Pool::Lease lease = TRY(acquireWriter(ctx, "write"));
  return runTx(ctx, lease, fn);
}

Result<void> Store::runTx(const base::Context& ctx, Pool::Lease& lease, const TxFunc& fn) {
  TRY(lease->Exec(ctx, "BEGIN IMMEDIATE"));
  auto st = std::make_shared<TxState>(this, std::move(lease));
  base::Context child = ctx.WithValue(&tx_key_, st);

  // Whatever way fn leaves (an exception included), the state ends, an
  // uncommitted transaction is rolled back and the writer's lease comes
  // back to the caller.
  struct Finish {
    TxState* s;
    Pool::Lease& back;
    ~Finish() {
      s->done.store(true, std::memory_order_release);
      back = s->tx.Take();
    }
  } finish{st.get(), lease};

  if (auto r = fn(child); !r) return r;
  // A context that ended while the transaction was open rolls it back.
  if (auto e = ctx.Err(); !e) return e;
  st->done.store(true, std::memory_order_release);
  TRY(st->tx.Commit());
  commits_.fetch_add(1, std::memory_order_acq_rel);
  std::vector<Event> events;
  {
    std::lock_guard lock(st->mu);
    events.swap(st->events);
  }
  // Still holding the writer: the next transaction cannot commit, let alone
  // publish, before these events are on the bus, so bus order is commit
  // order. (Publishing only queues; it never waits for a reader.)
  deliver(events);
  return Ok();
}

// One typed write queued outside any transaction. Its caller waits for
// `done`, or for `lead`: then it runs the queue itself.
struct Store::WriteJob {
  WriteJob(const base::Context& c, const WriteFunc& f) : ctx(c), fn(f) {}
  const base::Context& ctx;
  const WriteFunc& fn;
  Result<void> result = Ok();
  std::exception_ptr thrown;
  bool started = false;  // taken off the queue to run
  bool done = false;
  bool lead = false;  // its caller is to run the queue
  // Shared with whoever tells the caller: the telling happens after the
  // queue's lock is let go (a caller woken while the teller still held it
  // would only go to sleep again on the lock), and by then the caller may
  // have returned and taken the job with it.
  std::shared_ptr<std::condition_variable_any> cv = std::make_shared<std::condition_variable_any>();
};

Result<void> Store::write(const base::Context& ctx, const WriteFunc& fn) {
  if (TxState* s = state(ctx)) return fn(ctx, s->tx);
  if (!writer_) return Error("store: not implemented");
  if (auto held = heldHere("write")) return *held;
  const CountedWrite counted;
  shortSliceForWriters();
  WriteJob job(ctx, fn);
  {
    std::unique_lock lock(jobs_mu_);
    jobs_.push_back(&job);
    ++queued_;
    if (!running_writes_) {
      running_writes_ = true;
      job.lead = true;
    }
    while (!job.done && !job.lead) {
      if (base::Wait(*job.cv, lock, ctx, [&] { return job.done || job.lead; })) break;
      if (!job.started && !job.lead) {
        // Ended while waiting in the queue: it leaves, nothing written.
        jobs_.erase(std::find(jobs_.begin(), jobs_.end(), &job));
        return ctx.Err();
      }
      // Running already (it sees the context end before its commit), or its
      // turn to run the queue: wait for that without the context.
      job.cv->wait(lock, [&] { return job.done || job.lead; });
    }
  }
  if (!job.done) runWrites(&job);
  if (job.thrown) std::rethrow_exception(job.thrown);
  return job.result;
}

void Store::runWrites(WriteJob* self) {
  Pool::Lease lease;
  int ran = 0;
  std::shared_ptr<std::condition_variable_any> next;  // the caller that runs the rest
  std::vector<std::shared_ptr<std::condition_variable_any>> tell;
  for (;;) {
    std::vector<WriteJob*> group;
    {
      std::lock_guard lock(jobs_mu_);
      if (jobs_.empty()) {
        running_writes_ = false;
        break;
      }
      if (self->done && (ran >= kWriteBatch || !lease)) {
        // Enough for this caller, or it would have to wait for the writer
        // again: the first one waiting runs the rest, told once this one
        // has let the writer go (so that it does not wake only to wait for
        // the writer).
        jobs_.front()->lead = true;
        next = jobs_.front()->cv;
        break;
      }
      // Without the writer only the first write is taken: it waits for the
      // writer under its own context, and the ones queued meanwhile join it.
      const size_t n = lease ? std::min(jobs_.size(), static_cast<size_t>(kGroupMax)) : 1;
      for (size_t i = 0; i < n; ++i) {
        group.push_back(jobs_.front());
        jobs_.pop_front();
        group.back()->started = true;
      }
    }
    std::vector<WriteJob*> again;  // not run: back to the front of the queue
    if (!lease) {
      // In line with the callers of Do (the pool serves in order).
      auto got = writer_->Acquire(group.front()->ctx);
      if (got) {
        lease = std::move(*got);
        std::lock_guard lock(jobs_mu_);
        while (group.size() < static_cast<size_t>(kGroupMax) && !jobs_.empty()) {
          group.push_back(jobs_.front());
          jobs_.pop_front();
          group.back()->started = true;
        }
      } else {
        group.front()->result = got.error();
        again.assign(group.begin() + 1, group.end());
      }
    }
    if (lease) {
      if (group.size() == 1) {
        WriteJob* job = group.front();
        try {
          job->result = runTx(job->ctx, lease, [&](const base::Context& c) -> Result<void> {
            return job->fn(c, state(c)->tx);
          });
        } catch (...) {
          job->thrown = std::current_exception();
        }
      } else {
        again = runGroup(group, lease);
      }
    }
    ran += static_cast<int>(group.size() - again.size());
    {
      std::lock_guard lock(jobs_mu_);
      for (auto it = again.rbegin(); it != again.rend(); ++it) {
        (*it)->started = false;
        jobs_.push_front(*it);
      }
      for (WriteJob* job : group) {
        if (std::find(again.begin(), again.end(), job) != again.end()) continue;
        job->done = true;
        // Its caller may leave as soon as the lock is let go: only the
        // shared signal is touched after that.
        tell.push_back(job->cv);
      }
    }
    for (auto& cv : tell) cv->notify_one();
    tell.clear();
  }
  // After the last delivery, the writer goes back to its pool, and only then
  // is the next runner told.
  lease.Reset();
  if (next) next->notify_one();
}

namespace {

Result<void> Done(const Result<int64_t>& r) {
  if (!r) return r.error();
  return Ok();
}

}  // namespace

std::vector<Store::WriteJob*> Store::runGroup(const std::vector<WriteJob*>& group,
                                              Pool::Lease& lease) {
  Conn& conn = *lease;
  // The first write's context bounds the wait for another process's write
  // lock, as it would alone; the others wait their turn in the queue again.
  if (auto b = conn.Exec(group.front()->ctx, "BEGIN IMMEDIATE"); !b) {
    group.front()->result = b.error();
    return {group.begin() + 1, group.end()};
  }
  // The statements of each write run under a context that does not end: an
  // interrupted statement would take the whole shared transaction with it.
  // A write whose own context ends is rolled back alone once it returns.
  const base::Context bare;
  std::vector<Event> events;
  std::vector<WriteJob*> written;  // released into the transaction, in order
  std::vector<WriteJob*> again;
  std::optional<Error> lost;  // what ended the whole transaction
  for (WriteJob* job : group) {
    if (lost) {
      again.push_back(job);
      continue;
    }
    if (auto e = job->ctx.Err(); !e) {
      job->result = e;
      continue;
    }
    Result<void> r = Done(conn.Exec(bare, "SAVEPOINT w"));
    if (r) {
      auto st = std::make_shared<TxState>(this, &conn);
      try {
        r = job->fn(bare.WithValue(&tx_key_, st), st->tx);
      } catch (...) {
        job->thrown = std::current_exception();
      }
      st->done.store(true, std::memory_order_release);
      st->tx.End();
      if (r && !job->thrown) r = job->ctx.Err();
      if (conn.InTransaction()) {
        if (r && !job->thrown) {
          r = Done(conn.Exec(bare, "RELEASE w"));
          if (r) {
            std::lock_guard lock(st->mu);
            for (auto& e : st->events) events.push_back(std::move(e));
            written.push_back(job);
            continue;
          }
        } else {
          // This write alone is undone; the ones before it stay.
          if (auto rb = conn.ExecScript(bare, "ROLLBACK TO w; RELEASE w"); !rb && !job->thrown) {
            r = rb;
          }
        }
      }
    }
    if (!job->thrown) job->result = r;
    if (!conn.InTransaction()) {
      // The library ended the whole transaction (a full disk, an I/O
      // error): the writes before this one are lost with it.
      lost = r ? Error("store: the write transaction was rolled back") : r.error();
      for (WriteJob* w : written) w->result = *lost;
      written.clear();
      events.clear();
    }
  }
  if (lost) return again;
  if (written.empty()) {
    (void)conn.ExecScript(bare, "ROLLBACK");
    return again;
  }
  if (auto c = conn.Exec(bare, "COMMIT"); !c) {
    for (WriteJob* w : written) w->result = c.error();
    // A failed COMMIT can leave the transaction open; the lease rolls it
    // back when it hands the connection back.
    lease.Reset();
    return again;
  }
  commits_.fetch_add(1, std::memory_order_acq_rel);
  // Still holding the writer, as runTx does: bus order is commit order.
  deliver(events);
  return again;
}

void Store::publish(const base::Context& ctx, json::Value event) {
  queue(ctx, Event{std::move(event), {}, {}});
}

void Store::publishEncoded(const base::Context& ctx, std::string type, std::string json) {
  queue(ctx, Event{json::Value(), std::move(type), std::move(json)});
}

void Store::queue(const base::Context& ctx, Event event) {
  if (TxState* s = state(ctx)) {
    std::lock_guard lock(s->mu);
    s->events.push_back(std::move(event));
    return;
  }
  std::vector<Event> one;
  one.push_back(std::move(event));
  deliver(one);
}

void Store::deliver(std::vector<Event>& events) {
  // The store's events always carry a type; a refused one changes nothing.
  for (auto& e : events) {
    if (e.type.empty()) {
      (void)Bus.Publish(e.value);
    } else {
      (void)Bus.PublishEncoded(e.type, std::move(e.json));
    }
  }
}

Result<void> Store::Tx(const base::Context& ctx,
                       const std::function<Result<void>(Transaction&)>& fn) {
  return Do(ctx, [&](const base::Context& c) -> Result<void> { return fn(state(c)->tx); });
}


// ---- opening and closing

Result<void> checkVersion(const base::Context& ctx, Conn& conn) {
  int64_t v = TRY(userVersion(ctx, conn));
  if (v == SchemaVersion()) return Ok();
  return UnavailableError(fmt::format(
      "the running daemon's database is at schema version {} and this build expects {}: run the "
      "command with the same orim-agent the service runs",
      v, SchemaVersion()));
}

namespace {

bool Present(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// Creates the database file owner-only when it does not exist; true when
// this call made it.
Result<bool> createDB(const std::string& path) {
  auto f = winacl::OpenFile(path, O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (f) {
    TRY(f->Close());
    return true;
  }
  if (base::PathErrorCode(f.error()) == EEXIST) return false;  // an existing file is left alone
  return f.error();
}

// Makes an existing file or folder owner-only when anybody but the current
// user (and the system account) can reach it. A missing one is fine.
Result<void> Tighten(const std::string& path) {
  auto info = winacl::Inspect(path);
  if (!info) {
    if (base::IsNotExist(info.error())) return Ok();
    return info.error();
  }
  std::string me = TRY(winacl::UserSID());
  bool loose = info->Null || !info->Protected || info->Unexpected > 0;
  for (const auto& sid : info->Allowed) {
    if (sid != me && sid != "S-1-5-18") loose = true;
  }
  if (!loose) return Ok();
  return winacl::Protect(path);
}

// A folder that others share on purpose (sticky, like /tmp) or that belongs
// to another account is never tightened: the database inside it is, and
// changing such a folder would break everybody else who uses it.
bool SharedFolder(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  return (st.st_mode & S_ISVTX) != 0 || st.st_uid != ::geteuid();
}

Error OpenFailure(const std::string& path, const Error& cause) {
  if (Is(cause, kErrUnavailable)) return cause;
  Error e = UnavailableError(
      fmt::format("cannot open the database {}: {}", path, firstLine(cause.What())));
  // The library's result code stays with the error (a busy file is not a
  // damaged one).
  if (const SQLiteCode* code = As<SQLiteCode>(cause)) e.SetDetail(*code);
  return e;
}

// Looks at the file before anything changes it (the writer's settings
// switch it to WAL): a schema of a newer build, or another program's
// database, is refused as it is.
Result<void> preflight(const base::Context& ctx, const std::string& path, bool check_only) {
  auto conn = TRY(OpenRawConn(path, RawOptions{.foreign_keys = false, .query_only = true}));
  if (logHasContent(path)) TRY(keepLogOnClose(*conn));
  auto r = [&]() -> Result<void> {
    if (check_only) return checkVersion(ctx, *conn);
    int64_t v = TRY(userVersion(ctx, *conn));
    TRY(migratable(v, SchemaVersion()));
    if (v == 0 && TRY(queryInt(ctx, *conn, "SELECT count(*) FROM sqlite_schema")) > 0) {
      return UnavailableError(fmt::format("{} is not an Orim AI database", path));
    }
    return Ok();
  }();
  (void)conn->Close();
  return r;
}

}  // namespace

Result<std::unique_ptr<Store>> Store::Open(const base::Context& ctx, const std::string& path,
                                           int readers, bool check_only, base::Clocks* clocks) {
  if (path.empty()) return UnavailableError("no database path configured");
  if (auto r = winacl::MkdirAll(paths::Dir(path), 0700); !r) {
    return UnavailableError(fmt::format("cannot create the database folder: {}", r.error().What()));
  }
  auto unavailable = [&](const Error& e) {
    return UnavailableError(fmt::format("cannot open the database {}: {}", path, e.What()), e);
  };
  // The lock goes by the file, not by the text of its path: links resolved,
  // and the database file itself locked too (a hard link is a second name).
  auto real = ResolvePath(path);
  if (!real) return unavailable(real.error());
  auto lock = lockFile(*real + ".lock");
  if (!lock) return unavailable(lock.error());

  // From here a failure removes what this open brought into being, and only
  // that: the lock file, the database file, its side files.
  const std::string wal = *real + "-wal", shm = *real + "-shm";
  const bool had_wal = Present(wal), had_shm = Present(shm);
  bool made_db = false;
  auto fail = [&](Error e) -> Error {
    if (made_db) (void)::unlink(real->c_str());
    struct stat st{};
    // A log this open made holds nothing of value unless it made the file
    // too (a log with pages of an earlier file is never removed here).
    if (!had_wal && ::lstat(wal.c_str(), &st) == 0 && (made_db || st.st_size == 0)) {
      (void)::unlink(wal.c_str());
    }
    if (!had_shm && !Present(wal)) (void)::unlink(shm.c_str());
    if (lock->Created()) {
      (void)lock->RemoveAndClose();
    } else {
      (void)lock->Close();
    }
    return e;
  };
  auto created = createDB(*real);
  if (!created) {
    return fail(UnavailableError(
        fmt::format("cannot create the database {}: {}", path, created.error().What())));
  }
  made_db = *created;
  if (auto r = lock->AlsoLock(*real); !r) return fail(unavailable(r.error()));
  // A file that is refused (another program's, a newer build's, no
  // database at all) keeps its modes and so do its folders: nothing is
  // tightened before the checks have passed.
  if (auto r = preflight(ctx, path, check_only); !r) return fail(OpenFailure(path, r.error()));
  // Owner-only also for what was there before: the folders, the file and
  // its side files (SQLite gives new side files the file's own mode).
  std::vector<std::string> private_paths = {paths::Dir(path), paths::Dir(*real), *real, wal, shm};
  for (const auto& p : private_paths) {
    if (SharedFolder(p)) continue;
    if (auto r = Tighten(p); !r) {
      return fail(UnavailableError(
          fmt::format("cannot make the database {} owner-only: {}", path, r.error().What())));
    }
  }
  auto st = openChecked(ctx, path, readers, check_only, clocks);
  if (!st) return fail(st.error());
  (*st)->lock_.emplace(std::move(*lock));
  return st;
}

Result<std::unique_ptr<Store>> Store::open(const base::Context& ctx, const std::string& path,
                                           int readers, bool check_only, base::Clocks* clocks) {
  if (auto r = preflight(ctx, path, check_only); !r) return OpenFailure(path, r.error());
  return openChecked(ctx, path, readers, check_only, clocks);
}

Result<std::unique_ptr<Store>> Store::openChecked(const base::Context& ctx,
                                                  const std::string& path, int readers,
                                                  bool check_only, base::Clocks* clocks) {
  std::unique_ptr<Store> st(new Store(clocks));
  st->path_ = path;
  // The log's checkpoints run on their own thread, never inside a commit.
  st->checkpointer_ = std::make_unique<Checkpointer>(path);
  st->writer_ = std::make_unique<Pool>(
      [path, ckpt = st->checkpointer_.get()]() -> Result<std::unique_ptr<Conn>> {
        auto conn = TRY(OpenConn(path, ConnKind::kWriter));
        ckpt->Attach(*conn);
        return conn;
      },
      1);
  st->checkpointer_->SetWriter(st->writer_.get());
  {
    auto lease = st->writer_->Acquire(ctx);
    if (!lease) {
      (void)st->writer_->Close();
      return OpenFailure(path, lease.error());
    }
    Result<void> r = check_only ? checkVersion(ctx, **lease) : migrate(ctx, **lease);
    if (r) r = refreshStats(ctx, **lease);
    if (!r) {
      lease->Reset();
      (void)st->writer_->Close();
      return OpenFailure(path, r.error());
    }
  }
  if (readers < 1) readers = 4;
  st->reader_ = std::make_unique<Pool>([path] { return OpenConn(path, ConnKind::kReader); },
                                       readers);
  if (auto lease = st->reader_->Acquire(ctx); !lease) {
    (void)st->reader_->Close();
    (void)st->writer_->Close();
    return OpenFailure(path, lease.error());
  }
  return st;
}

Result<void> Store::Close() {
  auto [ctx, cancel] = base::Context().WithTimeout(kCloseWait);
  return Close(ctx);
}

Result<void> Store::Close(const base::Context& ctx) {
  std::lock_guard guard(close_mu_);
  std::vector<std::string> failures;
  // First, so that the writer's close is the last one and checkpoints the
  // log as it always did.
  if (checkpointer_) checkpointer_->Stop();
  for (Pool* p : {reader_.get(), writer_.get()}) {
    if (p == nullptr) continue;
    if (auto r = p->Close(ctx); !r) failures.push_back(r.error().What());
  }
  const bool in_use = (reader_ && reader_->Outstanding() > 0) ||
                      (writer_ && writer_->Outstanding() > 0);
  // While a connection of this handle is still open the database is in
  // use: the lock stays until a later Close finds every connection closed.
  if (lock_ && !in_use) {
    if (auto r = lock_->Close(); !r) failures.push_back(r.error().What());
    lock_.reset();
  }
  if (!failures.empty()) return Error(base::Join(failures, "\n"));
  return Ok();
}

// The pools must not go while a lease is out (the lease returns into
// them), so the destructor waits as long as it takes.
Store::~Store() { (void)Close(base::Context()); }

}  // namespace orim::store
