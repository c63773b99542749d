/*
 * Prepares the values that the store binds and runs single statements. Texts are cleaned in args
 * and JSON values in jsonArg, on which jsonText builds; execW and insertID bind their list as it
 * comes, so callers clean it beforehand.
 */
#include "store/query.h"

#include "store/store.h"

#include <variant>

#include "text/clean.h"
#include "text/value.h"

namespace orim::store {
namespace {

Arg Clean(Arg a) {
  if (const auto* s = std::get_if<std::string>(&a.Get())) return Arg(text::CleanString(*s));
  return a;
}

}  // namespace

Args args(std::initializer_list<Arg> values) {
  Args out;
  out.reserve(values.size());
  for (const Arg& a : values) out.push_back(Clean(a));
  return out;
}

Args args(std::vector<Arg> values) {
  for (Arg& a : values) a = Clean(std::move(a));
  return values;
}

Result<Arg> jsonArg(const json::Value& value) {
  json::Value v = TRY(json::ToValue(value));
  if (v.IsNull()) return Arg();
  std::string out = TRY(json::Marshal(text::CleanText(v)));
  return Arg(std::move(out));
}

Result<std::string> jsonText(const json::Value& value) {
  Arg a = TRY(jsonArg(value));
  if (a.IsNull()) return std::string("null");
  // Cannot throw, because jsonArg yields either NULL, handled above, or a string.
  return std::get<std::string>(a.Get());
}

Result<int64_t> Store::execW(const base::Context& ctx, std::string_view sql, const Args& a) {
  int64_t n = 0;
  TRY(write(ctx, [&](const base::Context& c, Queryer& q) -> Result<void> {
    n = TRY(q.Exec(c, sql, a));
    return Ok();
  }));
  return n;
}

// The suffix is simply appended, so the statement must not end in a semicolon or have its own
// RETURNING clause. An INSERT that a conflict clause skips gives no row and ends in the error
// below.
Result<int64_t> insertID(const base::Context& ctx, Queryer& q, std::string_view sql,
                         const Args& a) {
  std::string full = std::string(sql) + " RETURNING id";
  std::optional<int64_t> id;
  TRY(q.Query(ctx, full, a, [&](const Row& row) -> Result<bool> {
    id = row.Int(0);
    return true;  // run the statement to its end
  }));
  if (!id) return Errorf("store: insert returned no id");
  return *id;
}

// Works on the message text, so it holds only while errors keep SQLite's wording when they are
// passed on.
bool isUnique(const Error& err) {
  const std::string& t = err.What();
  return t.find("UNIQUE constraint failed") != std::string::npos ||
         t.find("PRIMARY KEY constraint failed") != std::string::npos ||
         t.find("constraint failed: UNIQUE") != std::string::npos;
}

}  // namespace orim::store
