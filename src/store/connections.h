// The three kinds of database connection the store opens and the settings
// each runs when it is opened.
#pragma once

#include <functional>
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
// has the SQL function fold available. Like every Conn, it is for one
// thread at a time.
Result<std::unique_ptr<Conn>> OpenConn(const std::string& path, ConnKind kind);
Result<std::unique_ptr<Conn>> OpenRawConn(const std::string& path, const RawOptions& opts);

// immediateTx runs fn in one immediate transaction on a connection the
// store's own transactions do not manage (the writer while the database
// opens): a failure to begin is returned; a failure of fn or of the commit
// rolls back and is returned.
Result<void> immediateTx(const base::Context& ctx, Conn& conn,
                         const std::function<Result<void>()>& fn);

// keepLogOnClose makes the connection's close leave the write-ahead log
// alone: no checkpoint, no removal. The library's close otherwise
// checkpoints and deletes the log when it is the last connection, even
// when the checkpoint fails (a damaged database file), and the log's
// committed pages are gone. Tool connections that only look at a file, or
// that checkpoint it themselves, set it.
Result<void> keepLogOnClose(Conn& conn);
// Whether the database at db_path has a write-ahead log with content. A
// connection that only looks at the file needs keepLogOnClose only then:
// without such a log its close has nothing to lose, and removes the
// companion files that opening made.
bool logHasContent(const std::string& db_path);

// Makes the store's SQL functions (fold) available on every connection the
// library opens from now on. Called before the first connection opens; safe
// to call again.
void RegisterFunctions();

}  // namespace orim::store
