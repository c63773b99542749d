// The SQL function fold: text::Fold on TEXT and BLOB arguments, NULL for
// NULL, numbers unchanged. Registered once as an automatic extension, so
// every connection the library opens has it.
#include <sqlite3.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "store/connections.h"
#include "store/fold_sql.h"
#include "text/fold.h"

namespace orim::store {

namespace {

void FoldFunction(sqlite3_context* c, int, sqlite3_value** argv) {
  sqlite3_value* v = argv[0];
  switch (sqlite3_value_type(v)) {
    case SQLITE_TEXT:
    case SQLITE_BLOB: {
      const void* p = sqlite3_value_type(v) == SQLITE_TEXT
                          ? static_cast<const void*>(sqlite3_value_text(v))
                          : sqlite3_value_blob(v);
      size_t n = static_cast<size_t>(sqlite3_value_bytes(v));
      std::string folded =
          text::Fold(std::string_view(p == nullptr ? "" : static_cast<const char*>(p), n));
      sqlite3_result_text64(c, folded.data(), folded.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      return;
    }
    case SQLITE_NULL:
      sqlite3_result_null(c);
      return;
    default:
      sqlite3_result_value(c, v);
      return;
  }
}

int AddFunctions(sqlite3* db, const char** /*err*/, const sqlite3_api_routines* /*api*/) {
  return sqlite3_create_function_v2(db, "fold", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                    &FoldFunction, nullptr, nullptr, nullptr);
}

}  // namespace

void RegisterFunctions() {
  static std::once_flag once;
  std::call_once(once, [] {
    using Entry = void (*)();
    int rc = sqlite3_auto_extension(reinterpret_cast<Entry>(&AddFunctions));
    if (rc != SQLITE_OK) {
      // A build whose SQLite refuses extensions cannot search: stop now.
      std::fprintf(stderr, "store: register fold(): %s\n", sqlite3_errstr(rc));
      std::abort();
    }
  });
}

std::string likeQuery(std::initializer_list<std::string_view> columns) {
  std::string out = "(";
  bool first = true;
  for (auto col : columns) {
    if (!first) out += " OR ";
    first = false;
    out += "instr(fold(";
    out += col;
    out += "), fold(?)) > 0";
  }
  out += ")";
  return out;
}

}  // namespace orim::store
