/*
 * Copies the application's tables between PostgreSQL and SQLite in either direction, one table at
 * a time in the order of Tables. Import reads a single PostgreSQL snapshot into a work file beside
 * the target, and renames it into place once every check has passed. Export reads one SQLite
 * transaction and fills an empty PostgreSQL schema inside one transaction. Each column's kind
 * picks the conversion of its values. After each table both sides are counted again and compared,
 * and the id counters are carried over so that new rows don't reuse old ids.
 */
#include "pgcopy/pgcopy.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <tuple>

#include "json/json.h"
#include "pgcopy/pg.h"
#include "store/backup.h"
#include "store/lock.h"
#include "store/migrations.h"
#include "store/sqlite.h"

namespace orim::pgcopy {
namespace {

namespace fs = std::filesystem;

// Rows per SQLite transaction during an import.
constexpr int kBatch = 5000;
// The size at which collected COPY text is sent. It is a threshold, not a limit: a chunk goes out
// after the row that reaches it, however long that row is.
constexpr size_t kCopyChunk = 1 << 16;

Table table(std::string name, std::string_view columns, std::vector<std::string> key, bool serial) {
  return Table{std::move(name), ParseColumns(columns), std::move(key), serial};
}

std::string joined(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

Result<std::vector<std::string>> quoted(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  // The first name that QuoteIdent refuses fails the whole list.
  for (const auto& n : names) out.push_back(TRY(store::QuoteIdent(n)));
  return out;
}

Result<std::vector<std::string>> quotedKey(const Table& t) { return quoted(t.Key); }

Result<std::vector<std::string>> quotedCols(const Table& t) {
  std::vector<std::string> names;
  for (const auto& c : t.Cols) names.push_back(c.Name);
  return quoted(names);
}

// The import's read of a source at `version`.
Result<std::string> pgSelect(const Table& t, int version) {
  std::vector<std::string> cols;
  for (const auto& c : t.Cols) {
    const std::string name = TRY(store::QuoteIdent(c.Name));
    // A column added after the source's schema version is read as empty text under its own name,
    // so the row keeps the same columns in the same order as the INSERT. For example, avatar:t@4
    // does not exist in a version 3 source.
    if (c.Since > version) {
      cols.push_back("''::text AS " + name);
    } else if (c.kind == Kind::kJSON) {
      // A jsonb value prints with blanks after colons and commas; importValue takes them out
      // through CompactJSON.
      cols.push_back(name + "::text");
    } else {
      cols.push_back(name);
    }
  }
  return "SELECT " + joined(cols, ", ") + " FROM " + TRY(store::QuoteIdent(t.Name)) + " ORDER BY " +
         joined(TRY(quotedKey(t)), ", ");
}

Result<std::string> sqliteSelect(const Table& t) {
  return "SELECT " + joined(TRY(quotedCols(t)), ", ") + " FROM " + TRY(store::QuoteIdent(t.Name)) + " ORDER BY " +
         joined(TRY(quotedKey(t)), ", ");
}

Result<std::string> sqliteInsert(const Table& t) {
  std::string marks;
  // Three columns give "?,?,?", one mark for each name in the same order.
  for (size_t i = 0; i < t.Cols.size(); ++i) marks += i == 0 ? "?" : ",?";
  return "INSERT INTO " + TRY(store::QuoteIdent(t.Name)) + "(" + joined(TRY(quotedCols(t)), ",") + ") VALUES(" +
         marks + ")";
}

Result<std::string> statsSQL(const Table& t) {
  const std::string name = TRY(store::QuoteIdent(t.Name));
  // Both forms return two columns, so the readers need not tell them apart. An empty table has no
  // max(id), which coalesce turns into 0.
  return t.Serial ? "SELECT count(*), coalesce(max(id), 0) FROM " + name : "SELECT count(*), 0 FROM " + name;
}

Result<int64_t> parseInt(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be used up: "12x", an empty text and a number beyond 64 bits all fail,
  // rather than being cut short.
  if (ec != std::errc() || p != s.data() + s.size()) return Errorf("not an integer: {}", s);
  return v;
}

Result<double> parseReal(std::string_view s) {
  double v = 0;
  // from_chars also reads "NaN", "Infinity" and "-Infinity", the spellings PostgreSQL prints.
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return Errorf("not a number: {}", s);
  return v;
}

// Gives the fewest digits that read back as the same double, without an exponent: 0.1 stays "0.1".
// The longest such text of a finite double is well under 400 characters, so the buffer holds it.
std::string shortest(double v) {
  char buf[512];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// The id counter behind a PostgreSQL sequence.
Result<int64_t> pgCounter(PgConn& pg, const Table& t) {
  const std::string name = TRY(store::QuoteIdent(t.Name));
  // pg_get_serial_sequence parses its first argument as an identifier and folds unquoted letters
  // to lower case, hence the quoted name passed as a value.
  auto seq = TRY(pg.QueryValue("SELECT pg_get_serial_sequence($1, 'id')", {name}));
  if (!seq) return Errorf("{}.id has no sequence", t.Name);
  int64_t last = 0;
  bool called = false;
  // The name comes from the server itself, already quoted as needed.
  TRY(pg.Query("SELECT last_value, is_called FROM " + *seq, {}, [&](const PgRow& row) -> Result<void> {
    last = TRY(parseInt(row.Text(0)));
    called = row.Text(1) == "t";
    return Ok();
  }));
  // is_called tells whether last_value was already handed out. At 7 and true the counter is 7; a
  // fresh sequence stands at 1 and false, which gives 0. This matches SQLite's counter, which
  // holds the last id used.
  return called ? last : last - 1;
}

Result<std::string> pgSequence(PgConn& pg, const Table& t) {
  const std::string name = TRY(store::QuoteIdent(t.Name));
  auto seq = TRY(pg.QueryValue("SELECT pg_get_serial_sequence($1, 'id')", {name}));
  if (!seq) return Errorf("{}.id has no sequence", t.Name);
  return *seq;
}

Result<TableStats> pgStats(PgConn& pg, const Table& t) {
  TableStats s;
  const std::string sql = TRY(statsSQL(t));
  TRY(pg.Query(sql, {}, [&](const PgRow& row) -> Result<void> {
    s.Rows = TRY(parseInt(row.Text(0)));
    s.MaxID = TRY(parseInt(row.Text(1)));
    return Ok();
  }));
  // Tables without an id counter keep the default Seq, and compare does not look at it.
  if (t.Serial) s.Seq = TRY(pgCounter(pg, t));
  return s;
}

Result<TableStats> sqliteStats(const base::Context& ctx, store::Conn& db, const Table& t) {
  TableStats s;
  const std::string sql = TRY(statsSQL(t));
  TRY(db.Query(ctx, sql, {}, [&](const store::Row& row) -> Result<bool> {
    s.Rows = row.Int(0);
    s.MaxID = row.Int(1);
    return false;
  }));
  if (t.Serial) {
    store::Args a{t.Name};
    // SQLite adds a table's row to sqlite_sequence only at its first insert, so the subquery may
    // find nothing; coalesce makes that 0.
    TRY(db.Query(ctx, "SELECT coalesce((SELECT seq FROM sqlite_sequence WHERE name=?), 0)", a,
                 [&](const store::Row& row) -> Result<bool> {
                   s.Seq = row.Int(0);
                   return false;
                 }));
  }
  return s;
}

Result<void> compare(const Table& t, const TableStats& src, const TableStats& copy) {
  if (src.Rows != copy.Rows) return Errorf("{}: {} rows in the source, {} copied", t.Name, src.Rows, copy.Rows);
  // Without an id counter, only the row counts are compared.
  if (!t.Serial) return Ok();
  if (src.MaxID != copy.MaxID) {
    return Errorf("{}: max(id) {} in the source, {} copied", t.Name, src.MaxID, copy.MaxID);
  }
  // The counters need not be equal, but the copy's must not be behind. With max(id) 40 and a
  // counter of 38, new rows would get 39 and then 40, an id already taken.
  if (copy.Seq < copy.MaxID) return Errorf("{}: id counter {} is below max(id) {}", t.Name, copy.Seq, copy.MaxID);
  return Ok();
}

void logTable(const base::LogFunc& log, const Table& t, int64_t rows) {
  if (log) log(fmt::format("{:<16} {:>8} rows", t.Name, rows));
}

Error connectError(const std::string& conninfo, const Error& err) {
  // libpq's message can repeat parts of the connection string, so both texts are redacted.
  return Errorf("cannot connect to the database {}: {}", Redact(conninfo), Redact(err.What()));
}

// The import's work file and its companions, removed on every way out
// before the final rename.
struct WorkFiles {
  std::string work;
  // Set once the work file has been renamed, so that the destructor then leaves everything alone.
  bool keep = false;
  void Remove() const {
    std::error_code ec;
    // Errors are ignored, as some of these files often don't exist.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) fs::remove(work + suffix, ec);
  }
  ~WorkFiles() {
    if (!keep) Remove();
  }
};

// Converts one PostgreSQL text value for SQLite.
Result<store::Arg> importValue(const Column& c, const PgRow& row, int i) {
  // NULL is passed on for every kind, before any parsing.
  if (row.IsNull(i)) return store::Arg();
  std::string_view v = row.Text(i);
  switch (c.kind) {
    case Kind::kInt: return store::Arg(TRY(parseInt(v)));
    case Kind::kReal: return store::Arg(TRY(parseReal(v)));
    case Kind::kText: return store::Arg(v);
    case Kind::kJSON: return store::Arg(TRY(CompactJSON(v)));
  }
  return Error("unexpected kind");
}

Result<void> copyIn(const base::Context& ctx, PgConn& pg, store::Conn& db, const Table& t, int version) {
  const std::string insert = TRY(sqliteInsert(t));
  int in_batch = 0;
  // One argument list is reused for all rows; each row overwrites every slot.
  store::Args args(t.Cols.size());
  const std::string select = TRY(pgSelect(t, version));
  TRY(pg.Query(select, {}, [&](const PgRow& row) -> Result<void> {
    TRY(ctx.Err());
    for (size_t i = 0; i < t.Cols.size(); ++i) {
      auto v = importValue(t.Cols[i], row, static_cast<int>(i));
      if (!v) return Wrap(v.error(), "column " + t.Cols[i].Name);
      args[i] = std::move(*v);
    }
    // A transaction opens only when a row arrives, so an empty table opens none. 12000 rows make
    // two commits of 5000 and a last one of 2000.
    if (in_batch == 0) TRY(db.ExecScript(ctx, "BEGIN"));
    TRY(db.Exec(ctx, insert, args));
    if (++in_batch == kBatch) {
      TRY(db.ExecScript(ctx, "COMMIT"));
      in_batch = 0;
    }
    return Ok();
  }));
  // After an exact multiple of kBatch nothing is open, and a COMMIT would fail. An error above
  // leaves a batch open, which is harmless because Import then deletes the work file.
  if (in_batch > 0) TRY(db.ExecScript(ctx, "COMMIT"));
  return Ok();
}

Result<void> foreignKeys(const base::Context& ctx, store::Conn& db) {
  std::vector<std::string> found;
  int64_t total = 0;
  TRY(db.Query(ctx, "PRAGMA foreign_key_check", {}, [&](const store::Row& row) -> Result<bool> {
    // At most ten violations are named, such as "steps row 12 -> tasks", to keep the error short;
    // the rest are only counted.
    if (++total <= 10) found.push_back(fmt::format("{} row {} -> {}", row.Text(0), row.Int(1), row.Text(2)));
    return true;
  }));
  if (!found.empty()) return Errorf("foreign key check failed: {}", joined(found, "; "));
  return Ok();
}

Result<void> importInto(const base::Context& ctx, const std::string& conninfo, const std::string& work,
                        Report& report, const base::LogFunc& log, const base::Clocks& clocks) {
  auto pgc = PgConn::Connect(conninfo);
  if (!pgc) return connectError(conninfo, pgc.error());
  PgConn& pg = **pgc;
  // Every later read on this connection sees the same snapshot, so the counts and the copied rows
  // agree even while the source is being written.
  TRY(pg.Exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"));

  int version = 0;
  auto v = pg.QueryValue("SELECT max(version) FROM schema_migrations");
  if (!v) return Wrap(v.error(), "no Orim AI schema in the source database (schema_migrations)");
  // An empty schema_migrations gives NULL and leaves the version at 0, which the range check then
  // judges.
  if (*v) version = static_cast<int>(TRY(parseInt(**v)));
  if (version < kMinImportVersion || version > kMaxImportVersion) {
    return Errorf("the source schema is at version {}; this build imports versions {} to {}", version,
                  kMinImportVersion, kMaxImportVersion);
  }

  TRY(store::CreateSchema(ctx, work));
  // Done before any row is copied, as the tables include secrets, tokens and password data that
  // only the file's owner should read.
  if (::chmod(work.c_str(), 0600) != 0) return Errorf("chmod {}: {}", work, std::strerror(errno));
  auto dbr = store::Conn::Open(work, SQLITE_OPEN_READWRITE);
  if (!dbr) return dbr.error();
  store::Conn& db = **dbr;
  db.SetBusyTimeout(std::chrono::milliseconds(10000));
  TRY(db.ExecScript(ctx, "PRAGMA foreign_keys=OFF"));

  for (const Table& t : Tables()) {
    auto src = pgStats(pg, t);
    if (!src) return Wrap(src.error(), t.Name);
    if (auto r = copyIn(ctx, pg, db, t, version); !r) return Wrap(r.error(), t.Name);
    if (t.Serial) {
      store::Args name{t.Name};
      // sqlite_sequence has no unique key on name, so an upsert is not possible; the row is
      // deleted and written again.
      TRY(db.Exec(ctx, "DELETE FROM sqlite_sequence WHERE name=?", name));
      // The source's counter may be ahead of its ids when the newest rows were deleted: with
      // max(id) 10 and counter 12, the next id here is 13. MaxID wins when ids were inserted past
      // the sequence.
      int64_t counter = std::max(src->Seq, src->MaxID);
      if (counter > 0) {
        store::Args a{t.Name, counter};
        TRY(db.Exec(ctx, "INSERT INTO sqlite_sequence(name, seq) VALUES(?, ?)", a));
      }
    }
    // Read back from the work file rather than counted while copying, so the comparison tests what
    // was really stored.
    auto copy = TRY(sqliteStats(ctx, db, t));
    TRY(compare(t, *src, copy));
    report.Tables[t.Name] = copy;
    logTable(log, t, copy.Rows);
  }
  TRY(foreignKeys(ctx, db));
  TRY(store::CheckOK(ctx, db, "PRAGMA integrity_check"));

  const double now = clocks.UnixSeconds();
  // These rows record where the data came from. The upsert replaces a key that the new schema may
  // already hold.
  const char* upsert = "INSERT INTO meta(key, value) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET value=excluded.value";
  for (auto& [k, val] : std::vector<std::pair<std::string, std::string>>{
           {"python_schema_version", std::to_string(version)},
           {"imported_at", shortest(now)},
           {"imported_from", Redact(conninfo)}}) {
    store::Args a{k, val};
    TRY(db.Exec(ctx, upsert, a));
  }
  TRY(db.ExecScript(ctx, "ANALYZE"));
  // Moves everything from the write-ahead log into the main file, because Import renames that one
  // file alone.
  TRY(db.ExecScript(ctx, "PRAGMA wal_checkpoint(TRUNCATE)"));
  // Closed explicitly so that a failing close is reported, and so nothing holds the file when
  // Import checks and renames it.
  TRY(db.Close());
  TRY(pg.Exec("COMMIT"));
  return Ok();
}

// Converts one SQLite value of the export into COPY text.
Result<void> exportValue(const Column& c, const store::Row& row, int i, std::string& line) {
  int type = row.Type(i);
  if (type == SQLITE_NULL) {
    // The NULL marker is written as it is; AppendCopyText would double its backslash and make it
    // ordinary text.
    line += "\\N";
    return Ok();
  }
  auto unexpected = [&]() {
    const char* name = type == SQLITE_INTEGER ? "int64" : type == SQLITE_FLOAT ? "float64" : "string";
    return Errorf("unexpected {}", name);
  };
  switch (c.kind) {
    case Kind::kInt:
      // SQLite can store a value of another type than its column declares, so the stored type is
      // checked. Text in an integer column ends the export with "unexpected string".
      if (type != SQLITE_INTEGER) return unexpected();
      line += std::to_string(row.Int(i));
      return Ok();
    case Kind::kReal: {
      // Integers are accepted too, since SQLite may hold a whole number such as 3 as an integer.
      if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) return unexpected();
      double d = row.Double(i);
      // PostgreSQL's own spellings are written for the values that have no digits.
      if (std::isnan(d)) line += "NaN";
      else if (std::isinf(d)) line += d > 0 ? "Infinity" : "-Infinity";
      else line += shortest(d);
      return Ok();
    }
    case Kind::kText:
      if (type != SQLITE_TEXT && type != SQLITE_BLOB) return unexpected();
      AppendCopyText(line, row.TextView(i));
      return Ok();
    case Kind::kJSON: {
      if (type != SQLITE_TEXT && type != SQLITE_BLOB) return unexpected();
      std::string_view v = row.TextView(i);
      // CompactJSON serves only as a check here: the text is sent as stored, white space included.
      if (!CompactJSON(v)) return Error("not JSON");
      AppendCopyText(line, v);
      return Ok();
    }
  }
  return unexpected();
}

using Triple = std::tuple<int64_t, std::optional<int64_t>, std::optional<int64_t>>;

Result<void> copyOut(const base::Context& ctx, store::Conn& db, PgConn& pg, const Table& t,
                     std::vector<Triple>* triples) {
  const std::string name = TRY(store::QuoteIdent(t.Name));
  const std::vector<std::string> cols = TRY(quotedCols(t));
  const std::string select = TRY(sqliteSelect(t));
  TRY(pg.CopyBegin("COPY " + name + " (" + joined(cols, ", ") + ") FROM STDIN"));
  // These stay -1 without a triples list, so no column index matches them below and every column
  // is exported normally.
  int retry_col = -1, agent_col = -1, id_col = -1;
  for (size_t i = 0; i < t.Cols.size(); ++i) {
    if (t.Cols[i].Name == "id") id_col = static_cast<int>(i);
    if (triples && t.Cols[i].Name == "retry_of") retry_col = static_cast<int>(i);
    if (triples && t.Cols[i].Name == "agent_id") agent_col = static_cast<int>(i);
  }
  std::string chunk;
  TRY(db.Query(ctx, select, {}, [&](const store::Row& row) -> Result<bool> {
    for (size_t i = 0; i < t.Cols.size(); ++i) {
      if (i > 0) chunk += '\t';
      int ci = static_cast<int>(i);
      // Both columns go out as NULL at first: the agents are not loaded yet, and a task may name
      // another that is not there yet. The real values are kept in triples and restored once the
      // agents table is filled.
      if (ci == retry_col || ci == agent_col) {
        // These columns bypass exportValue, so their type is checked here.
        if (!row.IsNull(ci) && row.Type(ci) != SQLITE_INTEGER) {
          return Wrap(Error("unexpected string"), "column " + t.Cols[i].Name);
        }
        chunk += "\\N";
        continue;
      }
      if (auto r = exportValue(t.Cols[i], row, ci, chunk); !r) return Wrap(r.error(), "column " + t.Cols[i].Name);
    }
    chunk += '\n';
    if (triples) triples->emplace_back(row.Int(id_col), row.OptInt(retry_col), row.OptInt(agent_col));
    // Sending in pieces keeps memory use low for large tables.
    if (chunk.size() >= kCopyChunk) {
      TRY(pg.CopyPut(chunk));
      chunk.clear();
    }
    return true;
  }));
  // Sends what is left after the last full chunk, which may be nothing.
  TRY(pg.CopyPut(chunk));
  return pg.CopyEnd();
}

Result<void> saveTriples(PgConn& pg, const std::vector<Triple>& triples) {
  // The table is temporary and dropped at commit, so the target keeps no trace of it. This needs
  // the transaction that exportFrom opened.
  TRY(pg.Exec(
      "CREATE TEMPORARY TABLE orim_task_refs (id bigint PRIMARY KEY, retry_of bigint, agent_id bigint) "
      "ON COMMIT DROP"));
  TRY(pg.CopyBegin("COPY orim_task_refs (id, retry_of, agent_id) FROM STDIN"));
  std::string chunk;
  // Digits and the NULL marker need no escaping. Task 7 with no retry and agent 3 becomes 7, \N
  // and 3 with tabs between.
  auto opt = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string("\\N"); };
  for (const auto& [id, retry, agent] : triples) {
    chunk += std::to_string(id) + "\t" + opt(retry) + "\t" + opt(agent) + "\n";
    if (chunk.size() >= kCopyChunk) {
      TRY(pg.CopyPut(chunk));
      chunk.clear();
    }
  }
  TRY(pg.CopyPut(chunk));
  return pg.CopyEnd();
}

Result<void> setSequence(PgConn& pg, const Table& t, int64_t value) {
  std::string seq = TRY(pgSequence(pg, t));
  // With true, the next id is value + 1.
  if (value > 0) return pg.Exec("SELECT setval($1::regclass, $2, true)", {seq, std::to_string(value)});
  // setval doesn't accept 0 for an ordinary sequence, so an unused counter is set to 1 with false.
  // The next id is then 1, and pgCounter reads the counter as 0.
  return pg.Exec("SELECT setval($1::regclass, 1, false)", {seq});
}

Result<Report> exportFrom(const base::Context& ctx, store::Conn& db, const std::string& conninfo,
                          const base::LogFunc& log, const base::Clocks& clocks) {
  auto pgc = PgConn::Connect(conninfo);
  if (!pgc) return connectError(conninfo, pgc.error());
  PgConn& pg = **pgc;
  // Counts tables, partitioned tables, sequences, views and materialized views of the current
  // schema, so that nothing already there can mix with the export.
  auto n = TRY(pg.QueryValue(
      "SELECT count(*) FROM pg_class c JOIN pg_namespace n ON n.oid = c.relnamespace "
      "WHERE n.nspname = current_schema() AND c.relkind IN ('r', 'p', 'S', 'v', 'm')"));
  int64_t count = n ? TRY(parseInt(*n)) : 0;
  if (count > 0) {
    return Errorf("the target database {} is not empty ({} relations in its schema): export needs a fresh database",
                  Redact(conninfo), count);
  }
  // Schema, rows and counters share this transaction. Any early return below closes the
  // connection, the server rolls back, and the target is empty again.
  TRY(pg.Exec("BEGIN"));
  TRY(pg.Exec("CREATE TABLE IF NOT EXISTS schema_migrations (version integer PRIMARY KEY, applied double precision NOT NULL)"));
  const auto& scripts = SchemaScripts();
  if (scripts.size() != 4) return Errorf("found {} schema scripts, expected 4", scripts.size());
  const double now = clocks.UnixSeconds();
  // Scripts run in order, and script k is recorded as version k, so the finished target is marked
  // as being at version 4.
  for (size_t k = 1; k <= scripts.size(); ++k) {
    if (auto r = pg.ExecScript(scripts[k - 1].Text); !r) return Wrap(r.error(), fmt::format("python migration {}", k));
    TRY(pg.Exec("INSERT INTO schema_migrations(version, applied) VALUES($1, $2)",
                {std::to_string(k), shortest(now)}));
  }

  Report report;
  std::vector<Triple> triples;
  bool have_refs = false;
  for (const Table& t : Tables()) {
    TableStats src = TRY(sqliteStats(ctx, db, t));
    bool tasks = t.Name == "tasks";
    if (auto r = copyOut(ctx, db, pg, t, tasks ? &triples : nullptr); !r) return Wrap(r.error(), t.Name);
    // Without tasks the temporary table is never made, and have_refs keeps the UPDATE below from
    // naming it.
    if (tasks && !triples.empty()) {
      TRY(saveTriples(pg, triples));
      // A large task list would otherwise stay in memory for the rest of the export.
      triples.clear();
      triples.shrink_to_fit();
      have_refs = true;
    }
    // Tasks and agents are both in place now, so the held-back references can be filled in. Only
    // tasks that have at least one are updated.
    if (t.Name == "agents" && have_refs) {
      TRY(pg.Exec(
          "UPDATE tasks SET retry_of = r.retry_of, agent_id = r.agent_id FROM orim_task_refs r "
          "WHERE tasks.id = r.id AND (r.retry_of IS NOT NULL OR r.agent_id IS NOT NULL)"));
    }
    // Rows arrived with explicit ids, which do not advance a PostgreSQL sequence.
    if (t.Serial) TRY(setSequence(pg, t, std::max(src.Seq, src.MaxID)));
    TableStats copy = TRY(pgStats(pg, t));
    TRY(compare(t, src, copy));
    report.Tables[t.Name] = copy;
    logTable(log, t, copy.Rows);
  }
  TRY(pg.Exec("COMMIT"));
  return report;
}

}  // namespace

// Reads words of the form name:kind, with an optional @version. "avatar:t@4" gives the name
// avatar, the kind t and Since 4.
std::vector<Column> ParseColumns(std::string_view text) {
  std::vector<Column> cols;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string_view::npos) end = text.size();
    std::string_view word = text.substr(pos, end - pos);
    pos = end + 1;
    if (word.empty()) continue;
    Column c;
    size_t colon = word.find(':');
    c.Name = std::string(word.substr(0, colon));
    // The letter after the colon is itself the value of the Kind enumerator, so each word needs a
    // colon followed by one of those letters.
    c.kind = static_cast<Kind>(word[colon + 1]);
    if (size_t at = word.find('@'); at != std::string_view::npos) c.Since = static_cast<int>(*parseInt(word.substr(at + 1)));
    cols.push_back(std::move(c));
  }
  return cols;
}

// The order matters to both directions. Export must fill tasks before agents, since it restores
// the tasks' references when it reaches agents. The final flag marks tables whose id comes from a
// counter; owner has an integer id but no counter.
const std::vector<Table>& Tables() {
  static const std::vector<Table> tables = {
      table("tasks", "id:i kind:t title:t prompt:t status:t batch:i session_id:t result:t created:r updated:r retry_of:i agent_id:i model:t", {"id"}, true),
      table("agents", "id:i slug:t name:t goal:t responsibilities:t ask_first:t status:t chat_task_id:i status_note:t last_seen:r created:r updated:r avatar:t@4", {"id"}, true),
      table("steps", "id:i task_id:i ts:r type:t payload:j compact:i", {"id"}, true),
      table("questions", "id:i task_id:i kind:t text:t options:j payload:j answer:t status:t created:r updated:r", {"id"}, true),
      table("messages", "id:i task_id:i role:t text:t ts:r pending:i files:j notify:i event:j", {"id"}, true),
      table("files", "id:t task_id:i name:t mime:t size:i ts:r", {"id"}, false),
      table("inbox_items", "id:i agent_id:i kind:t title:t body:t ref:j files:j status:t snooze_until:r outcome:t response:t created:r updated:r", {"id"}, true),
      table("settings", "key:t value:j", {"key"}, false),
      table("secrets", "key:t value:t updated:r", {"key"}, false),
      table("owner", "id:i password:t created:r updated:r", {"id"}, false),
      table("sessions", "id:i token_hash:t created:r last_seen:r reauth_until:r ip:t user_agent:t", {"id"}, true),
      table("bridge_state", "name:t state:j fingerprint:t updated:r", {"name"}, false),
      table("connector_state", "name:t state:j updated:r", {"name"}, false),
      table("oauth_clients", "issuer:t redirect_uri:t client_id:t auth_method:t secret:t secret_expires:r created:r", {"issuer", "redirect_uri"}, false),
      table("oauth_pending", "state_hash:t name:t session_id:i issuer:t redirect_uri:t flow:t status:t created:r expires:r", {"state_hash"}, false),
      table("oauth_tokens", "name:t tokens:t url:t resource:t issuer:t redirect_uri:t client_id:t token_endpoint:t expires_at:r created:r updated:r", {"name"}, false),
  };
  return tables;
}

Result<std::string> CompactJSON(std::string_view text) {
  // Checked as written: white space also parts tokens ("1 2", "tr ue"), so
  // dropping it first could turn a text that is not JSON into one that is.
  if (!json::ParseJSON(text)) return Error("not JSON");
  // The text is only stripped, not rebuilt, so key order, number spelling and escapes stay as
  // written.
  std::string out;
  out.reserve(text.size());
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      out += c;
      // The character after a backslash is copied together with it, so an escaped quote does not
      // end the string. In {"a": "b c"} only the blank after the colon goes.
      if (c == '\\' && i + 1 < text.size()) {
        out += text[++i];
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
    if (c == '"') in_string = true;
    out += c;
  }
  return out;
}

Result<Report> Import(const base::Context& ctx, const std::string& conninfo, const std::string& db_path,
                      bool force, const base::LogFunc& log, const base::Clocks& clocks) {
  if (db_path.empty()) return Error("no database path");
  std::optional<store::LockFile> lock;
  std::error_code ec;
  struct stat st {};
  // lstat does not follow links, so even a link to a missing file counts as existing and needs
  // force.
  if (::lstat(db_path.c_str(), &st) == 0) {
    if (!force) return Errorf("{} already exists (pass --force to replace it)", db_path);
    // Held in an optional outside this block, so the lock lasts until Import returns and covers
    // the rename.
    lock.emplace(TRY(store::LockPath(db_path)));
  } else if (errno != ENOENT) {
    return Errorf("{}: {}", db_path, std::strerror(errno));
  }
  fs::path dir = fs::path(db_path).parent_path();
  if (!dir.empty() && !fs::exists(dir, ec)) {
    // Only a folder made here is restricted; an existing one keeps its mode.
    fs::create_directories(dir, ec);
    if (ec) return Errorf("{}: {}", dir.string(), ec.message());
    if (::chmod(dir.c_str(), 0700) != 0) return Errorf("chmod {}: {}", dir.string(), std::strerror(errno));
  }
  WorkFiles files{db_path + ".importing"};
  // Clears what an interrupted import may have left, so the new one starts from no file.
  files.Remove();
  Report report;
  TRY(importInto(ctx, conninfo, files.work, report, log, clocks));
  TRY(store::CheckFile(ctx, files.work, false));
  // The old database's log and journal must go before the rename; SQLite could otherwise apply
  // them to the new file that takes its name.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) fs::remove(db_path + suffix, ec);
  // Both names are in one folder, so the rename replaces the old database in a single step. Up to
  // here a failure leaves the old main file in place.
  if (::rename(files.work.c_str(), db_path.c_str()) != 0) {
    return Errorf("rename {}: {}", files.work, std::strerror(errno));
  }
  files.keep = true;
  // With keep set the destructor removes nothing, so the work file's companions are cleared here.
  for (const char* suffix : {"-wal", "-shm", "-journal"}) fs::remove(files.work + suffix, ec);
  (void)store::syncDir(dir.empty() ? "." : dir.string());
  return report;
}

Result<Report> Export(const base::Context& ctx, const std::string& db_path, const std::string& conninfo,
                      const base::LogFunc& log, const base::Clocks& clocks) {
  TRY(store::CheckFile(ctx, db_path, false));
  auto dbr = store::Conn::Open(db_path, SQLITE_OPEN_READWRITE);
  if (!dbr) return dbr.error();
  store::Conn& db = **dbr;
  // The source is never written, not even by the checkpoint of a last close.
  sqlite3_db_config(db.Handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
  db.SetBusyTimeout(std::chrono::milliseconds(10000));
  // query_only refuses writes on this connection. The transaction begun here gives all tables the
  // same snapshot, taken at the first read.
  TRY(db.ExecScript(ctx, "PRAGMA foreign_keys=OFF; PRAGMA query_only=ON; BEGIN"));
  // The result is kept rather than returned at once, so the ROLLBACK below runs after a failure
  // too.
  auto report = exportFrom(ctx, db, conninfo, log, clocks);
  (void)db.ExecScript(ctx, "ROLLBACK");
  return report;
}

}  // namespace orim::pgcopy
