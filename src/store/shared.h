// Looking at a database file from outside the server: facts for the
// diagnostics, and whether there is a file at all. Opening a database that
// a running server holds is Store::OpenShared.
#pragma once

#include <cstdint>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace orim::store {

// What Inspect reports about a database file.
struct Info {
  int64_t Schema = 0;        // user_version: the file's schema version
  std::string JournalMode;   // as SQLite reports it for the file ("wal")
  int64_t Size = 0;          // bytes of the database file
  int64_t WALSize = 0;       // bytes of <path>-wal; 0 when there is none
  int64_t FreePages = 0;
  int64_t PageCount = 0;
  std::string SQLite;        // the library's version text
};

// The facts the diagnostics show. The file passes the quick file check
// first; on failure the Info holds only Schema (where the check found a
// version) and the check's error comes with it. Never writes to the file
// and never changes its journal mode, so a running server may go on using
// it meanwhile.
struct Inspection {
  Info info;
  Result<void> err;  // the first failure; the Info then holds what was gathered before it
};
Inspection Inspect(const base::Context& ctx, const std::string& path);

// Whether the lexically cleaned path names an existing regular file.
bool Exists(const std::string& path);

}  // namespace orim::store
