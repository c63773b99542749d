// Moving a whole database between the earlier PostgreSQL schema and the
// store's SQLite file, both ways, verified table by table.
//
// Module pgcopy (src/pgcopy): Column, Table, Tables (the fixed list of 16
// tables in copy order), TableStats, Report, Import (PostgreSQL → a new
// SQLite file swapped into place), Export (SQLite → an empty PostgreSQL
// database, schema from the embedded pgschema/0001.sql…0004.sql), Redact
// (passwords of a connection string masked), CompactJSON; PqLib and Pq
// (libpq opened on first use, pqlib.h). Uses: base, json,
// store; libpq.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/clocks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"

namespace orim::pgcopy {

enum class Kind : char { kInt = 'i', kReal = 'r', kText = 't', kJSON = 'j' };

struct Column {
  std::string Name;
  Kind kind = Kind::kText;
  int Since = 0;  // the earlier schema version that added the column (0: from the start)
};

struct Table {
  std::string Name;
  std::vector<Column> Cols;
  std::vector<std::string> Key;
  bool Serial = false;
};

// The 16 tables, in the order both directions copy them.
const std::vector<Table>& Tables();

// ParseColumns reads a column list "name:kind[@version] ...".
std::vector<Column> ParseColumns(std::string_view text);

struct TableStats {
  int64_t Rows = 0;
  int64_t MaxID = 0;
  int64_t Seq = 0;
};

struct Report {
  std::map<std::string, TableStats> Tables;
};

// The versions of the earlier schema an import accepts, and the version an
// export creates.
inline constexpr int kMinImportVersion = 3;
inline constexpr int kMaxImportVersion = 4;
inline constexpr int kExportVersion = 4;

// Import copies the PostgreSQL database at conninfo into a new SQLite file
// at db_path. An existing file is replaced only with force, and only while
// no server holds it. log may be empty. The import's time in the file's
// meta table is the clocks' wall clock.
Result<Report> Import(const base::Context& ctx, const std::string& conninfo,
                      const std::string& db_path, bool force, const base::LogFunc& log,
                      const base::Clocks& clocks = base::RealClocks());

// Export writes the SQLite database at db_path into the empty PostgreSQL
// database at conninfo. The SQLite file is only read. The migrations'
// times are the clocks' wall clock.
Result<Report> Export(const base::Context& ctx, const std::string& db_path,
                      const std::string& conninfo, const base::LogFunc& log,
                      const base::Clocks& clocks = base::RealClocks());

// Redact masks the password of a URL's user information and every
// "password=" value of a keyword string with "***".
std::string Redact(std::string_view text);

// CompactJSON drops the insignificant white space of a JSON text; a text
// that is not JSON is an error.
Result<std::string> CompactJSON(std::string_view text);

// The embedded schema scripts, sorted by name.
struct Script {
  std::string Name;
  std::string Text;
};
const std::vector<Script>& SchemaScripts();

}  // namespace orim::pgcopy
