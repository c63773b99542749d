/*
 * Brings a database to the schema this build expects. BuildMigrations turns the embedded SQL files
 * into a list numbered 1..n, and migrateWith applies those above the version that SQLite keeps in
 * user_version, then calls fillHandles. A faulty list throws, because it is an error in the build,
 * while trouble with the database comes back as a Result.
 */
#include "store/migrations.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>

#include "store/connections.h"
#include "store/errors.h"
#include "store/handles_fill.h"
#include "store/helpers.h"

namespace orim::store {

std::vector<Migration> BuildMigrations(const std::vector<EmbeddedFile>& files) {
  std::vector<Migration> list;
  list.reserve(files.size());
  for (const auto& f : files) {
    std::string_view name(f.name);
    std::string_view num = name;
    if (num.size() > 3 && num.ends_with(".sql")) num.remove_suffix(4);
    int v = 0;
    auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
    // from_chars stops at the first character that is no digit, so the end must be reached too:
    // "0003.sql" gives 3, "3a.sql" throws.
    if (num.empty() || ec != std::errc() || end != num.data() + num.size()) {
      throw std::logic_error(fmt::format("store: bad migration name {}", name));
    }
    // The entry only views the SQL text, so the files' texts must outlive the list.
    list.push_back(Migration{v, std::string_view(f.text)});
  }
  std::stable_sort(list.begin(), list.end(),
                   [](const Migration& a, const Migration& b) { return a.version < b.version; });
  // Catches gaps and duplicates: 1, 2, 2 fails at position 3. This is why the list's size equals
  // its highest version.
  for (size_t i = 0; i < list.size(); ++i) {
    int want = static_cast<int>(i) + 1;
    if (list[i].version != want) {
      throw std::logic_error(fmt::format("store: migrations must be numbered 1..n, found {} at {}",
                                         list[i].version, want));
    }
  }
  return list;
}

int SchemaVersion() {
  static const int version = static_cast<int>(BuildMigrations(EmbeddedMigrations()).size());
  return version;
}

// Trims before cutting, so leading blank lines do not yield an empty result.
std::string firstLine(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = text.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return "";
  size_t e = text.find_last_not_of(kSpace);
  text = text.substr(b, e - b + 1);
  size_t nl = text.find('\n');
  if (nl != std::string_view::npos) text = text.substr(0, nl);
  return std::string(text);
}

Result<int64_t> userVersion(const base::Context& ctx, Conn& conn) {
  return queryInt(ctx, conn, "PRAGMA user_version");
}

// Equal versions pass; migrateWith then finds nothing to apply.
Result<void> migratable(int64_t v, int64_t n) {
  if (v > n) {
    return UnavailableError(fmt::format(
        "the database schema is at version {}, newer than this build ({}): run the matching "
        "Orim AI release",
        v, n));
  }
  if (v < 0) {
    // Only another program writes a negative version: this is not our file.
    return UnavailableError(fmt::format(
        "the database schema is at version {}, which no Orim AI release writes", v));
  }
  return Ok();
}

Result<void> migrateWith(const base::Context& ctx, Conn& writer,
                         const std::vector<Migration>& migrations) {
  int64_t v = TRY(userVersion(ctx, writer));
  TRY(migratable(v, static_cast<int64_t>(migrations.size())));
  for (const auto& m : migrations) {
    if (m.version <= v) continue;
    // Script and version number commit together. If step 5 fails on a database at 3, it stays at 4
    // and the next run resumes with 5.
    TRY(immediateTx(ctx, writer, [&]() -> Result<void> {
      if (auto r = writer.ExecScript(ctx, m.sql); !r) {
        return UnavailableError(fmt::format("cannot migrate the database to version {}: {}",
                                            m.version, firstLine(r.error().What())));
      }
      return writer.ExecScript(ctx, fmt::format("PRAGMA user_version = {}", m.version));
    }));
  }
  // Runs on each call, even when no migration was due.
  return fillHandles(ctx, writer);
}

Result<void> migrate(const base::Context& ctx, Conn& writer) {
  return migrateWith(ctx, writer, BuildMigrations(EmbeddedMigrations()));
}

Result<void> CreateSchema(const base::Context& ctx, const std::string& path) {
  auto conn = TRY(OpenConn(path, ConnKind::kWriter));
  auto r = migrate(ctx, *conn);
  (void)conn->Close();
  return r;
}

}  // namespace orim::store
