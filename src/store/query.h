// Binding and row helpers of the typed operations. Every text that the
// store binds passes CleanString (through args), every value for a JSON
// column passes CleanText and the compact writer (through jsonArg).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "json/json.h"
#include "store/sqlite.h"

namespace orim::store {

// args gives the values with every text cleaned; NULL, integers, doubles
// and blobs pass unchanged (a bool arrives as the integer 0 or 1).
Args args(std::initializer_list<Arg> values);
Args args(std::vector<Arg> values);

// jsonArg binds a value for a JSON column: NULL for null, else the compact
// text of the value with every string and key cleaned. A value without a
// JSON form fails with the conversion's error.
Result<Arg> jsonArg(const json::Value& value);

// jsonText is the stored text for a JSON column that never holds NULL:
// jsonArg's text, and the JSON text null for a null value.
Result<std::string> jsonText(const json::Value& value);

// exec runs one statement and gives the number of rows it changed.
inline Result<int64_t> exec(const base::Context& ctx, Queryer& q, std::string_view sql,
                            const Args& a) {
  return q.Exec(ctx, sql, a);
}

// insertID runs an INSERT with " RETURNING id" appended and gives the id.
Result<int64_t> insertID(const base::Context& ctx, Queryer& q, std::string_view sql,
                         const Args& a);

// queryAll scans every row with scan (a function of a Row giving T); an
// empty result is an empty list.
template <class T, class F>
Result<std::vector<T>> queryAll(const base::Context& ctx, Queryer& q, std::string_view sql,
                                const Args& a, F&& scan) {
  std::vector<T> out;
  TRY(q.Query(ctx, sql, a, [&](const Row& row) -> Result<bool> {
    out.push_back(scan(row));
    return true;
  }));
  return out;
}

// queryOne scans the first row; none when the query gives no row.
template <class T, class F>
Result<std::optional<T>> queryOne(const base::Context& ctx, Queryer& q, std::string_view sql,
                                  const Args& a, F&& scan) {
  std::optional<T> out;
  TRY(q.Query(ctx, sql, a, [&](const Row& row) -> Result<bool> {
    out = scan(row);
    return false;
  }));
  return out;
}

// isUnique tells a unique or primary-key violation from other failures.
bool isUnique(const Error& err);

}  // namespace orim::store
