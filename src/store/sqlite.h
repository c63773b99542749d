// A thin RAII layer over the SQLite C API: connections with a statement
// cache, parameter binding, row scanning and connection pools. The typed
// operations of the store are written on top of it; nothing here knows the
// schema.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace orim::store {

// QuoteIdent: an SQL identifier in double quotes, each quote inside it
// doubled ("a""b"). SQLite and PostgreSQL read it the same way. A name
// holding NUL is refused: the libraries end the statement's text there.
Result<std::string> QuoteIdent(std::string_view name);

// Errors reported by the SQLite library. The message is the library's own
// text (sqlite3_errmsg); the detail is the result code.
inline constexpr ErrorKind kErrSQLite{"sqlite"};

struct SQLiteCode {
  int code = 0;      // primary result code (SQLITE_BUSY, SQLITE_CONSTRAINT...)
  int extended = 0;  // extended result code
};

// The primary result code of a library error, or 0 for any other error.
int SQLiteResult(const Error& err);

// Bytes bound or read as a BLOB.
struct Blob {
  std::string bytes;
};

// One value bound to a statement parameter, exactly as given: the store's
// cleaning rules are applied before a value becomes an Arg.
class Arg {
 public:
  enum class Type : uint8_t { kNull, kInt, kDouble, kText, kBlob };

  Arg() = default;  // NULL
  Arg(std::nullptr_t) {}
  Arg(std::nullopt_t) {}
  template <class T>
    requires(std::is_integral_v<T>)
  Arg(T v) : type_(Type::kInt), i_(static_cast<int64_t>(v)) {}
  Arg(double v) : type_(Type::kDouble), d_(v) {}
  Arg(std::string v) : type_(Type::kText), s_(std::move(v)) {}
  Arg(std::string_view v) : type_(Type::kText), s_(v) {}
  Arg(const char* v) : type_(Type::kText), s_(v) {}
  Arg(Blob v) : type_(Type::kBlob), s_(std::move(v.bytes)) {}
  template <class T>
  Arg(const std::optional<T>& v) {
    if (v) *this = Arg(*v);
  }

  Type Kind() const { return type_; }
  bool IsNull() const { return type_ == Type::kNull; }
  int64_t Int() const { return i_; }
  double Double() const { return d_; }
  // The text of a TEXT value, the bytes of a BLOB.
  const std::string& Text() const { return s_; }
  // Hands the text or bytes back to the caller, leaving this one empty.
  std::string TakeText() && { return std::move(s_); }

 private:
  // Plain fields rather than a variant: GCC 12 warns falsely about a
  // std::string inside a copied variant.
  Type type_ = Type::kNull;
  int64_t i_ = 0;
  double d_ = 0;
  std::string s_;
};

using Args = std::vector<Arg>;

// The current row of a running statement. Valid only inside the row
// callback that received it.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt_(stmt) {}

  int Columns() const { return sqlite3_column_count(stmt_); }
  bool IsNull(int i) const { return sqlite3_column_type(stmt_, i) == SQLITE_NULL; }
  int Type(int i) const { return sqlite3_column_type(stmt_, i); }
  int64_t Int(int i) const { return sqlite3_column_int64(stmt_, i); }
  double Double(int i) const { return sqlite3_column_double(stmt_, i); }
  std::string_view TextView(int i) const;
  std::string Text(int i) const { return std::string(TextView(i)); }
  std::optional<int64_t> OptInt(int i) const {
    if (IsNull(i)) return std::nullopt;
    return Int(i);
  }
  std::optional<double> OptDouble(int i) const {
    if (IsNull(i)) return std::nullopt;
    return Double(i);
  }
  std::optional<std::string> OptText(int i) const {
    if (IsNull(i)) return std::nullopt;
    return Text(i);
  }

  // Scan copies the columns, in order, into the destinations: integers,
  // bool, double, std::string and std::optional of them.
  template <class... T>
  void Scan(T&... dest) const {
    int i = 0;
    (ScanOne(i++, dest), ...);
  }

 private:
  template <class T>
  void ScanOne(int i, T& dest) const {
    if constexpr (std::is_same_v<T, bool>) {
      dest = Int(i) != 0;
    } else if constexpr (std::is_integral_v<T>) {
      dest = static_cast<T>(Int(i));
    } else if constexpr (std::is_floating_point_v<T>) {
      dest = static_cast<T>(Double(i));
    } else if constexpr (std::is_same_v<T, std::string>) {
      dest = Text(i);
    } else {
      // std::optional<U>
      if (IsNull(i)) {
        dest.reset();
      } else {
        typename T::value_type v{};
        ScanOne(i, v);
        dest = std::move(v);
      }
    }
  }

  sqlite3_stmt* stmt_;
};

// Called for every row; return false to stop early, an error to fail.
using RowFunc = std::function<Result<bool>(const Row&)>;

// Something that runs statements: a connection, a pool, a transaction.
class Queryer {
 public:
  virtual ~Queryer() = default;
  // Runs one statement and returns the number of rows it changed.
  virtual Result<int64_t> Exec(const base::Context& ctx, std::string_view sql,
                               std::span<const Arg> args) = 0;
  // Runs one statement and hands each row to fn.
  virtual Result<void> Query(const base::Context& ctx, std::string_view sql,
                             std::span<const Arg> args, const RowFunc& fn) = 0;
  // Runs one INSERT of a single row into a table whose id is its rowid and
  // returns that id (read from the connection: a RETURNING clause costs
  // SQLite a table of results per row); an error when no row was added.
  virtual Result<int64_t> Insert(const base::Context& ctx, std::string_view sql,
                                 std::span<const Arg> args) = 0;
};

// One database connection with a cache of prepared statements. A connection
// is used by one thread at a time (the pools hand it out exclusively).
class Conn : public Queryer {
 public:
  // Opens the file with the library's open flags (SQLITE_OPEN_*).
  static Result<std::unique_ptr<Conn>> Open(const std::string& path, int flags);
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  sqlite3* Handle() const { return db_; }

  // Runs a script of several statements, without parameters.
  Result<void> ExecScript(const base::Context& ctx, std::string_view sql);

  Result<int64_t> Exec(const base::Context& ctx, std::string_view sql,
                       std::span<const Arg> args) override;
  Result<int64_t> Insert(const base::Context& ctx, std::string_view sql,
                         std::span<const Arg> args) override;
  Result<int64_t> Exec(const base::Context& ctx, std::string_view sql) {
    return Exec(ctx, sql, std::span<const Arg>());
  }
  Result<void> Query(const base::Context& ctx, std::string_view sql, std::span<const Arg> args,
                     const RowFunc& fn) override;

  // Whether the connection is inside a transaction (not in autocommit).
  bool InTransaction() const { return sqlite3_get_autocommit(db_) == 0; }

  // How long a statement waits for a lock another connection holds before
  // it fails with SQLITE_BUSY (0: at once, the library's default). The wait
  // is the connection's own busy handler, set when the connection opens, so
  // it is in force before the first statement; it ends early when the
  // running statement's context ends, and the statement then fails with the
  // context's error. ("PRAGMA busy_timeout" would replace the handler by the
  // library's own, which ignores the context: set the time-out here.)
  void SetBusyTimeout(std::chrono::milliseconds timeout) { busy_timeout_ = timeout; }
  std::chrono::milliseconds BusyTimeout() const { return busy_timeout_; }

  // Closes the connection; statements still cached are finalized first.
  Result<void> Close();

 private:
  explicit Conn(sqlite3* db) : db_(db) {}

  Result<sqlite3_stmt*> Prepare(std::string_view sql);
  void Release(std::string_view sql, sqlite3_stmt* stmt);
  Result<void> Bind(sqlite3_stmt* stmt, std::span<const Arg> args);
  // Runs the statement to its end (or until fn stops it).
  Result<void> Run(const base::Context& ctx, std::string_view sql, std::span<const Arg> args,
                   const RowFunc* fn);
  Error LastError(int rc) const;
  Error Failure(const base::Context& ctx, int rc) const;

  // Interrupts a running statement whose context ended.
  static int Progress(void* self);
  // The busy handler: waits in growing steps up to the busy time-out while
  // the running statement's context lives.
  static int Busy(void* self, int count);

  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct Cached {
    sqlite3_stmt* stmt;
    bool busy;  // handed out to a running statement
  };
  sqlite3* db_;
  const base::Context* running_ = nullptr;
  std::chrono::milliseconds busy_timeout_{0};
  base::Clock::time_point busy_since_{};
  // How long the last lock wait lasted (told by the busy error).
  base::Clock::duration busy_waited_{};
  std::unordered_map<std::string, Cached, StringHash, std::equal_to<>> cache_;
};

// A bounded set of connections opened on demand by an opener. Acquire waits
// for a free connection (or the context's end), first come first served: a
// connection handed back goes straight to the longest waiting caller, never
// to whoever takes the lock next (the caller that handed it back, as often
// as not), so no waiter is overtaken. Close refuses new leases,
// waits for the leases out (as long as its context lives) and closes every
// connection.
class Pool : public Queryer {
 public:
  using Opener = std::function<Result<std::unique_ptr<Conn>>()>;

  Pool(Opener opener, int max_open);
  ~Pool() override;
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  // Exclusive use of one connection until the lease is destroyed.
  class Lease {
   public:
    Lease() = default;
    Lease(Lease&& o) noexcept : pool_(std::exchange(o.pool_, nullptr)), conn_(std::exchange(o.conn_, nullptr)) {}
    Lease& operator=(Lease&& o) noexcept;
    ~Lease() { Reset(); }
    Conn* operator->() const { return conn_; }
    Conn& operator*() const { return *conn_; }
    Conn* get() const { return conn_; }
    explicit operator bool() const { return conn_ != nullptr; }
    // Returns the connection to the pool now. A connection left inside a
    // transaction is rolled back first.
    void Reset();
    // Closes the connection instead of returning it (it is broken).
    void Discard();

   private:
    friend class Pool;
    Lease(Pool* pool, Conn* conn) : pool_(pool), conn_(conn) {}
    Pool* pool_ = nullptr;
    Conn* conn_ = nullptr;
  };

  Result<Lease> Acquire(const base::Context& ctx);

  // Callers waiting in Acquire.
  int Waiting() const;

  // Whether the calling thread holds a lease of this pool.
  bool HeldByCurrentThread() const;

  int MaxOpen() const { return max_open_; }
  // Connections currently open (idle or leased).
  int OpenCount() const;

  Result<int64_t> Exec(const base::Context& ctx, std::string_view sql,
                       std::span<const Arg> args) override;
  Result<void> Query(const base::Context& ctx, std::string_view sql, std::span<const Arg> args,
                     const RowFunc& fn) override;
  Result<int64_t> Insert(const base::Context& ctx, std::string_view sql,
                         std::span<const Arg> args) override;

  // Refuses new leases, waits for the leased connections to come back and
  // closes all of them. Returns the joined close failures. When ctx ends
  // first, the idle connections are closed, the ones still leased close as
  // they come back, and the error says how many are still out (Outstanding
  // tells too); a later Close waits for them again. Safe to call from
  // several threads.
  Result<void> Close(const base::Context& ctx);
  Result<void> Close() { return Close(base::Context()); }
  // Leased connections (and ones being opened) not yet handed back.
  int Outstanding() const;

 private:
  // One caller queued in Acquire. A connection handed back is put into the
  // first one's conn; `retry` tells it that a slot to open one came free.
  struct Waiter {
    std::condition_variable_any cv;
    std::thread::id thread = std::this_thread::get_id();
    Conn* conn = nullptr;
    bool retry = false;
  };
  void Return(Conn* conn, bool discard);
  // Leases the connection to the first waiter, or makes it idle. Under mu_.
  void HandOn(Conn* conn);
  // Tells the first waiter that it may open a connection. Under mu_.
  void WakeFirst();

  Opener opener_;
  const int max_open_;
  mutable std::mutex mu_;
  std::deque<Waiter*> waiters_;            // in arrival order
  std::condition_variable_any closed_cv_;  // a lease came back (for Close)
  bool closed_ = false;
  int opening_ = 0;
  std::vector<std::unique_ptr<Conn>> all_;
  std::vector<Conn*> idle_;
  std::vector<std::pair<Conn*, std::thread::id>> leased_;
};

}  // namespace orim::store
