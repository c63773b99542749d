#include "store/connections.h"

#include <sys/stat.h>

#include <chrono>
#include <string_view>

#include "base/strings.h"

namespace orim::store {

namespace {

constexpr const char* kAutoVacuum = "PRAGMA auto_vacuum = INCREMENTAL";
constexpr const char* kBusyTimeout = "PRAGMA busy_timeout = ";

// The settings after auto_vacuum and busy_timeout, in the alphabetical
// order of their names.
std::vector<std::string> PoolSettings(ConnKind kind) {
  std::vector<std::string> s;
  if (kind == ConnKind::kWriter) s.push_back(kAutoVacuum);
  s.push_back(std::string(kBusyTimeout) + "10000");
  s.push_back("PRAGMA cache_size = -16000");
  s.push_back("PRAGMA foreign_keys = 1");
  s.push_back("PRAGMA journal_mode = WAL");
  s.push_back("PRAGMA journal_size_limit = 67108864");
  if (kind == ConnKind::kReader) s.push_back("PRAGMA query_only = 1");
  s.push_back("PRAGMA synchronous = NORMAL");
  s.push_back("PRAGMA temp_store = MEMORY");
  return s;
}

// A path that begins with "file:" would be read as a URI by the library.
std::string FileName(const std::string& path) {
  if (base::HasPrefix(path, "file:")) return "./" + path;
  return path;
}

Result<std::unique_ptr<Conn>> OpenWith(const std::string& path, int flags,
                                       const std::vector<std::string>& settings) {
  RegisterFunctions();
  auto conn = TRY(Conn::Open(FileName(path), flags));
  base::Context bg;
  // The busy time-out goes first, whatever its place in the list: even the
  // first read of a file that another process is recovering must wait for
  // it rather than fail at once. The connection's own handler keeps it (the
  // pragma would put in the library's handler, which ignores contexts).
  for (const auto& stmt : settings) {
    if (stmt.starts_with(kBusyTimeout)) {
      conn->SetBusyTimeout(std::chrono::milliseconds(
          std::stoi(stmt.substr(std::string_view(kBusyTimeout).size()))));
    }
  }
  bool fresh = true;
  for (const auto& stmt : settings) {
    if (stmt.starts_with(kBusyTimeout)) continue;
    if (stmt == kAutoVacuum) {
      // Only a file without pages can take the mode, and on any other file
      // the statement opens a write transaction before the busy timeout is
      // set: it would rewrite the header on every open and fail at once
      // while another process writes. So it runs on a new file only.
      TRY(conn->Query(bg, "PRAGMA page_count", {}, [&](const Row& r) -> Result<bool> {
        fresh = r.Int(0) == 0;
        return false;
      }));
      if (!fresh) continue;
    }
    // Pragmas that report their new value (journal_mode) return a row.
    TRY(conn->Query(bg, stmt, {}, [](const Row&) -> Result<bool> { return true; }));
  }
  return conn;
}

}  // namespace

std::vector<std::string> ConnSettings(ConnKind kind) { return PoolSettings(kind); }

std::vector<std::string> RawSettings(const RawOptions& opts) {
  return {
      std::string(kBusyTimeout) + "10000",
      opts.foreign_keys ? "PRAGMA foreign_keys = 1" : "PRAGMA foreign_keys = 0",
      opts.query_only ? "PRAGMA query_only = 1" : "PRAGMA query_only = 0",
  };
}

Result<std::unique_ptr<Conn>> OpenConn(const std::string& path, ConnKind kind) {
  // Only the writer may bring a missing file into being.
  // A connection is used by one thread at a time (pools and transactions
  // see to that), so the library's own per-call mutex is not needed.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (kind == ConnKind::kWriter) flags |= SQLITE_OPEN_CREATE;
  return OpenWith(path, flags, PoolSettings(kind));
}

Result<std::unique_ptr<Conn>> OpenRawConn(const std::string& path, const RawOptions& opts) {
  return OpenWith(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, RawSettings(opts));
}

Result<void> immediateTx(const base::Context& ctx, Conn& conn,
                         const std::function<Result<void>()>& fn) {
  TRY(conn.ExecScript(ctx, "BEGIN IMMEDIATE"));
  Result<void> r = fn();
  if (r) r = conn.ExecScript(ctx, "COMMIT");
  // A failed COMMIT may leave the transaction open.
  if (!r && conn.InTransaction()) (void)conn.ExecScript(base::Context(), "ROLLBACK");
  return r;
}

Result<void> keepLogOnClose(Conn& conn) {
  int rc = sqlite3_db_config(conn.Handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  if (rc != SQLITE_OK) {
    return Error(kErrSQLite, sqlite3_errstr(rc)).WithDetail(SQLiteCode{rc & 0xff, rc});
  }
  return Ok();
}

bool logHasContent(const std::string& db_path) {
  struct stat st{};
  return ::stat((db_path + "-wal").c_str(), &st) == 0 && st.st_size > 0;
}

}  // namespace orim::store
