// The small helpers with which the store's typed operations are written:
// binding with the cleaning rule, JSON columns, row queries, value checks,
// IN lists and the agent filter, and the one row-update rule.
#pragma once

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "json/json.h"
#include "store/errors.h"
#include "store/sqlite.h"
#include "text/clean.h"

namespace orim::store {

// ---- binding

// bindArg applies the store's binding rule to one value: a text is bound
// cleaned (CleanString), an absent optional as NULL, a boolean as 1 or 0;
// integers, doubles and ready Args pass unchanged.
inline Arg bindArg(std::string_view s) { return Arg(text::CleanString(s)); }
inline Arg bindArg(const std::string& s) { return Arg(text::CleanString(std::string_view(s))); }
inline Arg bindArg(std::string&& s) { return Arg(text::CleanString(std::move(s))); }
inline Arg bindArg(const char* s) { return bindArg(std::string_view(s)); }
inline Arg bindArg(std::nullptr_t) { return Arg(); }
inline Arg bindArg(std::nullopt_t) { return Arg(); }
inline Arg bindArg(double d) { return Arg(d); }
inline Arg bindArg(const Arg& a) { return a; }
inline Arg bindArg(Arg&& a) { return std::move(a); }
template <class T>
  requires std::is_integral_v<T>
Arg bindArg(T v) {
  return Arg(static_cast<int64_t>(v));
}
template <class T>
Arg bindArg(const std::optional<T>& v) {
  if (!v) return Arg();
  return bindArg(*v);
}

// args builds an argument list under the binding rule.
template <class... T>
Args args(T&&... v) {
  Args out;
  out.reserve(sizeof...(T));
  (out.push_back(bindArg(std::forward<T>(v))), ...);
  return out;
}

// jsonArg binds a value destined for a JSON column: NULL for null; else the
// compact JSON text of the value after every text inside it was cleaned
// (CleanText). A value that does not convert is the error.
Result<Arg> jsonArg(const json::Value& v);

// jsonText is the stored text of a JSON column that never holds NULL (the
// settings and saved states): jsonArg's text, and the JSON text null for a
// null value.
Result<std::string> jsonText(const json::Value& v);

// ---- records

// A time in the JSON form of a record: the shortest text that reads back
// as the same double, with no fraction for a whole number (100 as 100, not
// 100.0) and an exponent only below 1e-6 or from 1e21 up (JSONFloat).
inline json::Value Seconds(double d) { return json::Number{json::JSONFloat(d)}; }
inline json::Value OptSeconds(const std::optional<double>& d) {
  return d ? Seconds(*d) : json::Value();
}

// ---- rows

// queryAll runs the query and scans every row; an empty result is an empty
// list. The first scan error ends the query and is returned.
template <class T, class Scan>
Result<std::vector<T>> queryAll(const base::Context& ctx, Queryer& q, std::string_view sql,
                                Scan&& scan, std::span<const Arg> args = {}) {
  std::vector<T> out;
  TRY(q.Query(ctx, sql, args, [&](const Row& row) -> Result<bool> {
    out.push_back(TRY(scan(row)));
    return true;
  }));
  return out;
}

// queryOne gives the first row, or none without an error.
template <class T, class Scan>
Result<std::optional<T>> queryOne(const base::Context& ctx, Queryer& q, std::string_view sql,
                                  Scan&& scan, std::span<const Arg> args = {}) {
  std::optional<T> out;
  TRY(q.Query(ctx, sql, args, [&](const Row& row) -> Result<bool> {
    out = TRY(scan(row));
    return false;
  }));
  return out;
}

// Scanners of the single-column shapes.
inline Result<int64_t> scanInt(const Row& r) { return r.Int(0); }
inline Result<std::string> scanText(const Row& r) { return r.Text(0); }

// queryInt gives the integer in the first column of the first row (a
// count, a pragma's value); 0 when there is no row.
inline Result<int64_t> queryInt(const base::Context& ctx, Queryer& q, std::string_view sql,
                                std::span<const Arg> args = {}) {
  auto v = TRY(queryOne<int64_t>(ctx, q, sql, scanInt, args));
  return v.value_or(0);
}

// exec runs a statement and gives the number of rows it changed.
inline Result<int64_t> exec(const base::Context& ctx, Queryer& q, std::string_view sql,
                            std::span<const Arg> args = {}) {
  return q.Exec(ctx, sql, args);
}

// A JSON column read back: null for NULL, else the parsed text (a text
// that does not parse is kept as an invalid value carrying the error).
json::Value jsonColumn(const Row& r, int i);

// ---- checks

// Whether a database error reports a taken unique key.
bool isUnique(const Error& err);

// check fails with a ValueError "<label> must be one of a, b, not 'x'"
// unless value is one of the allowed ones.
Result<void> check(std::string_view value, std::span<const std::string_view> allowed,
                   std::string_view label);
inline Result<void> check(std::string_view value, std::initializer_list<std::string_view> allowed,
                          std::string_view label) {
  return check(value, std::span<const std::string_view>(allowed.begin(), allowed.size()), label);
}

// splitIn keeps the non-empty texts in their order, each checked against
// allowed when that is given.
Result<std::vector<std::string>> splitIn(
    const std::vector<std::string>& list,
    std::optional<std::span<const std::string_view>> allowed, std::string_view label);

// CSV gives the non-empty pieces of the text cut at every comma, untrimmed.
std::vector<std::string> CSV(std::string_view s);

// placeholders gives "?,?,..." for n values.
std::string placeholders(size_t n);

// inClause gives " AND <column> IN (?,?...)" with the cleaned texts as its
// arguments; nothing for an empty list.
std::pair<std::string, Args> inClause(std::string_view column, const std::vector<std::string>& list);

// ---- the agent a query is about

// None (every agent), the text "main" (the main agent: a NULL agent
// column), an agent id, or any other text.
class AgentRef {
 public:
  AgentRef() = default;
  AgentRef(std::nullopt_t) {}
  template <class T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
  AgentRef(T id) : v_(static_cast<int64_t>(id)) {}
  AgentRef(std::string s) : v_(std::move(s)) {}
  AgentRef(std::string_view s) : v_(std::string(s)) {}
  AgentRef(const char* s) : v_(std::string(s)) {}

  bool IsNone() const { return std::holds_alternative<std::monostate>(v_); }
  const int64_t* IfID() const { return std::get_if<int64_t>(&v_); }
  const std::string* IfText() const { return std::get_if<std::string>(&v_); }

 private:
  std::variant<std::monostate, int64_t, std::string> v_;
};

// agentFilter adds the agent condition on column to sql and args: nothing
// for none; "<column> IS NULL" for "main"; for another text its value as an
// integer when it is one, else the cleaned text itself (which matches no
// row of an integer column); an id as it is.
void agentFilter(std::string& sql, Args& args, const AgentRef& ref, std::string_view column);

// ---- the one row-update rule of tasks, agents and inbox items

// A change map: column name to its new value (an absent optional is NULL).
using Changes = std::map<std::string, Arg>;

// updateRow sets the changed columns (in ascending byte order of their
// names, texts cleaned) and `updated` = now on the row whose id column is
// id, inside the caller's transaction q. A key that is not one of the
// changeable columns fails with the ValueError "cannot update <noun> field
// '<key>'" before anything is written; the key `updated` is skipped. Gives
// the number of rows changed.
Result<int64_t> updateRow(const base::Context& ctx, Queryer& q, std::string_view table,
                          std::string_view noun, const Changes& changes, double now,
                          std::string_view id_column, int64_t id,
                          std::span<const std::string_view> columns);

}  // namespace orim::store
