// The database schema: the embedded, numbered migrations and the algorithm
// that brings a database file up to the build's schema version.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/sqlite.h"

namespace orim::store {

// One file of the embedded migrations folder (generated at build time).
struct EmbeddedFile {
  const char* name;
  const char* text;
};
const std::vector<EmbeddedFile>& EmbeddedMigrations();

struct Migration {
  int version = 0;
  std::string_view sql;
};

// BuildMigrations reads the versions from the file names ("0003.sql" is
// version 3) and returns the list sorted by version. A name that is not a
// number, or a gap in 1..n, is a fault of the build: it throws
// std::logic_error with the message that stops the program.
std::vector<Migration> BuildMigrations(const std::vector<EmbeddedFile>& files);

// The build's schema version: the number of embedded migrations.
int SchemaVersion();

// user_version of the database behind the connection.
Result<int64_t> userVersion(const base::Context& ctx, Conn& conn);

// migratable refuses a file that migrations up to `n` cannot bring up to
// date: a version above n (a newer build's file) or below 0 (no Orim AI
// release writes one).
Result<void> migratable(int64_t version, int64_t n);

// migrate brings the database behind the writer connection up to
// SchemaVersion(), one transaction per migration, then fills missing agent
// handles. A newer schema is refused without writing anything.
Result<void> migrate(const base::Context& ctx, Conn& writer);

// The same with an explicit migration list (tests build their own).
Result<void> migrateWith(const base::Context& ctx, Conn& writer,
                         const std::vector<Migration>& migrations);

// CreateSchema opens one connection with the writer's settings on the file
// at path, migrates it and closes it. It takes no lock, creates no folder
// and sets no permissions.
Result<void> CreateSchema(const base::Context& ctx, const std::string& path);

// The text without surrounding white space, up to its first line feed.
std::string firstLine(std::string_view text);

}  // namespace orim::store
