#include "store/stats.h"

#include <string>
#include <vector>

#include "store/helpers.h"

namespace orim::store {

namespace {

// Rows the fallback's ANALYZE examines per index at most.
constexpr int kAnalysisLimit = 2000;

Result<bool> Exists(const base::Context& ctx, Conn& conn, std::string_view sql,
                    std::span<const Arg> args = {}) {
  bool found = false;
  TRY(conn.Query(ctx, sql, args, [&](const Row&) -> Result<bool> {
    found = true;
    return false;
  }));
  return found;
}

// The tables with an index and at least one row that sqlite_stat1 knows
// nothing about.
Result<std::vector<std::string>> Unanalysed(const base::Context& ctx, Conn& conn) {
  bool have_stat1 = TRY(Exists(
      ctx, conn, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = 'sqlite_stat1'"));
  std::string sql =
      "SELECT DISTINCT tbl_name FROM sqlite_schema WHERE type = 'index' "
      "AND tbl_name NOT LIKE 'sqlite\\_%' ESCAPE '\\'";
  // Naming sqlite_stat1 before it exists would make the whole statement fail to prepare.
  if (have_stat1) sql += " AND tbl_name NOT IN (SELECT tbl FROM sqlite_stat1)";
  sql += " ORDER BY tbl_name";
  std::vector<std::string> tables;
  TRY(conn.Query(ctx, sql, {}, [&](const Row& r) -> Result<bool> {
    tables.push_back(r.Text(0));
    return true;
  }));
  std::vector<std::string> out;
  for (const auto& t : tables) {
    const std::string name = TRY(QuoteIdent(t));
    if (TRY(Exists(ctx, conn, "SELECT 1 FROM " + name + " LIMIT 1"))) out.push_back(t);
  }
  return out;
}

}  // namespace

// The number is major * 1000000 + minor * 1000 + patch: 3.45.3 gives 3045003 and takes the
// fallback.
bool optimizeSeesEveryTable() { return sqlite3_libversion_number() >= 3046000; }

Result<void> refreshStats(const base::Context& ctx, Conn& conn) {
  TRY(conn.ExecScript(ctx, "PRAGMA optimize=0x10002"));
  if (optimizeSeesEveryTable()) return Ok();
  std::vector<std::string> tables = TRY(Unanalysed(ctx, conn));
  if (tables.empty()) return Ok();
  int64_t limit = TRY(queryInt(ctx, conn, "PRAGMA analysis_limit"));
  if (limit == 0) TRY(queryInt(ctx, conn, fmt::format("PRAGMA analysis_limit = {}", kAnalysisLimit)));
  // Failures are kept in r rather than returned, so that the limit is still put back below.
  Result<void> r = Ok();
  for (const auto& t : tables) {
    auto name = QuoteIdent(t);
    if (!name) {
      r = Fail(name.error());
      break;
    }
    r = conn.ExecScript(ctx, "ANALYZE main." + *name);
    if (!r) break;
  }
  // A fresh context lets the reset run even when ctx has ended.
  if (limit == 0) (void)queryInt(base::Context(), conn, "PRAGMA analysis_limit = 0");
  return r;
}

}  // namespace orim::store
