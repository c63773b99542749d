/*
 * Turns values and filters into SQL fragments with their arguments, and reads JSON columns back.
 * The fragment builders write a placeholder for each value and add the arguments in the same
 * order, so a caller must append text and arguments together. Column and table names go into the
 * SQL as they stand and must come from code, while texts pass through the cleaning of bindArg.
 */
#include "store/helpers.h"

#include <algorithm>
#include <charconv>

#include "base/strings.h"
#include "text/value.h"

namespace orim::store {

Result<Arg> jsonArg(const json::Value& v) {
  if (v.IsNull()) return Arg();
  // The conversion may itself give null, hence the second test: both cases must bind SQL NULL
  // rather than the JSON text null.
  json::Value model = TRY(json::ToValue(v));
  if (model.IsNull()) return Arg();
  std::string text = TRY(json::Marshal(text::CleanText(std::move(model))));
  return Arg(std::move(text));
}

Result<std::string> jsonText(const json::Value& v) {
  Arg a = TRY(jsonArg(v));
  if (a.IsNull()) return std::string("null");
  return a.Text();
}

json::Value jsonColumn(const Row& r, int i) {
  if (r.IsNull(i)) return json::Value();
  auto v = json::ParseJSON(r.TextView(i));
  if (!v) return json::Value::Invalid(std::move(v).error());
  return std::move(*v);
}

// The kind of failure is read from the message text, so this depends on SQLite's wording and on
// wrappers keeping that wording in What().
bool isUnique(const Error& err) {
  const std::string& s = err.What();
  return s.find("UNIQUE constraint failed") != std::string::npos ||
         s.find("PRIMARY KEY constraint failed") != std::string::npos ||
         s.find("constraint failed: UNIQUE") != std::string::npos;
}

Result<void> check(std::string_view value, std::span<const std::string_view> allowed,
                   std::string_view label) {
  if (std::find(allowed.begin(), allowed.end(), value) != allowed.end()) return Ok();
  std::vector<std::string> names(allowed.begin(), allowed.end());
  return ValueError(fmt::format("{} must be one of {}, not {}", label, base::Join(names, ", "),
                                json::PyRepr(json::Value(value))));
}

Result<std::vector<std::string>> splitIn(
    const std::vector<std::string>& list,
    std::optional<std::span<const std::string_view>> allowed, std::string_view label) {
  std::vector<std::string> out;
  for (const auto& s : list) {
    if (s.empty()) continue;
    if (allowed) TRY(check(s, *allowed, label));
    out.push_back(s);
  }
  return out;
}

std::vector<std::string> CSV(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound includes s.size(), so the piece after the last comma is visited too. For "a,,b" the
  // starts are 0, 2 and 3: "a" is kept, the empty piece at 2 is dropped, "b" is kept, and start
  // becomes 5, which ends the loop.
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) comma = s.size();
    if (comma > start) out.emplace_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

std::string placeholders(size_t n) {
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ",?";
  return s;
}

std::pair<std::string, Args> inClause(std::string_view column,
                                      const std::vector<std::string>& list) {
  // An empty list means no restriction, not a condition that matches nothing.
  if (list.empty()) return {};
  Args a;
  a.reserve(list.size());
  for (const auto& s : list) a.push_back(bindArg(s));
  return {fmt::format(" AND {} IN ({})", column, placeholders(list.size())), std::move(a)};
}

// Each condition begins with AND, so sql must already hold a WHERE condition.
void agentFilter(std::string& sql, Args& args, const AgentRef& ref, std::string_view column) {
  if (ref.IsNone()) return;
  if (const std::string* t = ref.IfText()) {
    if (*t == "main") {
      sql += fmt::format(" AND {} IS NULL", column);
      return;
    }
    sql += fmt::format(" AND {}=?", column);
    // The text "7" is bound as the integer 7, like the id 7.
    if (auto id = base::ParseInt(*t)) {
      args.push_back(Arg(*id));
    } else {
      args.push_back(bindArg(*t));
    }
    return;
  }
  sql += fmt::format(" AND {}=?", column);
  args.push_back(Arg(*ref.IfID()));
}

Result<int64_t> updateRow(const base::Context& ctx, Queryer& q, std::string_view table,
                          std::string_view noun, const Changes& changes, double now,
                          std::string_view id_column, int64_t id,
                          std::span<const std::string_view> columns) {
  std::string sql = fmt::format("UPDATE {} SET ", table);
  Args a;
  // Two more than the changes: the time and the row id.
  a.reserve(changes.size() + 2);
  // std::map keeps its keys in ascending byte order.
  for (const auto& [key, value] : changes) {
    if (key == "updated") continue;
    auto col = std::find(columns.begin(), columns.end(), key);
    if (col == columns.end()) {
      return ValueError(
          fmt::format("cannot update {} field {}", noun, json::PyRepr(json::Value(key))));
    }
    // The column name written is the table's own, never the caller's text.
    sql += *col;
    // The trailing comma is always right because `updated` follows: changing title gives "SET
    // title=?, updated=? WHERE id=?". With no changes the statement still sets `updated`.
    sql += "=?, ";
    if (value.Kind() == Arg::Type::kText) {
      a.push_back(bindArg(value.Text()));
    } else {
      a.push_back(value);
    }
  }
  sql += fmt::format("updated=? WHERE {}=?", id_column);
  a.push_back(Arg(now));
  a.push_back(Arg(id));
  return q.Exec(ctx, sql, a);
}

}  // namespace orim::store
