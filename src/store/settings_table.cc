// The settings table: the registry's stored values as JSON texts.
#include <utility>

#include "store/store.h"

namespace orim::store {

Result<std::map<std::string, std::string>> Store::Settings(const base::Context& ctx) {
  std::map<std::string, std::string> out;
  TRY(q(ctx).Query(ctx, "SELECT key, value FROM settings", {}, [&](const Row& row) -> Result<bool> {
    out.emplace(row.Text(0), row.Text(1));
    return true;
  }));
  return out;
}

Result<void> Store::SetSettings(const base::Context& ctx,
                                const std::map<std::string, json::Value>& values) {
  // std::map keeps its keys in ascending byte order. Every value is turned
  // into its text before anything is written.
  std::vector<Args> rows;
  rows.reserve(values.size());
  for (const auto& [key, value] : values) {
    std::string text = TRY(jsonText(value));
    rows.push_back(args(key, std::move(text)));
  }
  return write(ctx, [&](const base::Context& c, Queryer& tx) -> Result<void> {
    for (const Args& a : rows) {
      TRY(exec(c, tx,
               "INSERT INTO settings(key,value) VALUES(?,?) "
               "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
               a));
    }
    return Ok();
  });
}

Result<void> Store::DelSettings(const base::Context& ctx, const std::vector<std::string>& keys) {
  return write(ctx, [&](const base::Context& c, Queryer& tx) -> Result<void> {
    for (const std::string& key : keys) {
      TRY(exec(c, tx, "DELETE FROM settings WHERE key=?", args(key)));
    }
    return Ok();
  });
}

}  // namespace orim::store
