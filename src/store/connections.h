// The three kinds of database connection the store opens and the settings
// each runs when it is opened.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "store/sqlite.h"

namespace orim::store {

enum class ConnKind {
  kWriter,  // the one writer connection: incremental auto-vacuum, foreign keys
  kReader,  // the read pool: query only
};

// A raw tool connection (backups, restores, file checks, inspection): only
// the busy timeout, foreign keys and query-only are set; the journal mode
// stays as the file has it.
struct RawOptions {
  bool foreign_keys = false;
  bool query_only = true;
};

// The statements a connection runs when it is opened, in order. The
// writer's first one, incremental auto-vacuum, runs only while the file has
// no pages yet (the only time it can take effect).
std::vector<std::string> ConnSettings(ConnKind kind);
std::vector<std::string> RawSettings(const RawOptions& opts);

// Opens a connection of the kind and runs its settings. Every connection
// has the SQL function fold available.
Result<std::unique_ptr<Conn>> OpenConn(const std::string& path, ConnKind kind);
Result<std::unique_ptr<Conn>> OpenRawConn(const std::string& path, const RawOptions& opts);

// Makes the store's SQL functions (fold) available on every connection the
// library opens from now on. Called before the first connection opens; safe
// to call again.
void RegisterFunctions();

}  // namespace orim::store
