/*
 * Opens or examines a database file that another process may be using. OpenShared tries the
 * ordinary Open first and falls back to opening beside the lock's holder, telling the caller which
 * of the two it got. Inspect runs the file check, takes the sizes from the file system, then reads
 * the remaining facts over a query-only connection of its own, which it closes before returning.
 */
#include "store/shared.h"

#include <sys/stat.h>

#include "base/syserr.h"
#include "paths/paths.h"
#include "store/backup.h"
#include "store/connections.h"
#include "store/store.h"

namespace orim::store {

Result<Store::SharedHandle> Store::OpenShared(const base::Context& ctx, const std::string& path,
                                              int readers, bool check_only, base::Clocks* clocks) {
  auto st = Open(ctx, path, readers, check_only, clocks);
  if (st) return SharedHandle{std::move(*st), false};
  // Only a lock held elsewhere leads to the fallback; any other failure goes back unchanged.
  if (!Is(st.error(), kErrInUse)) return st.error();
  // A running server holds the lock: open beside it, without the lock and
  // without migrating, once its schema is the one this build knows.
  struct stat info{};
  if (::stat(path.c_str(), &info) != 0) {
    return UnavailableError(fmt::format("cannot open the database {}: {}", path,
                                        base::PathErrno("stat", path, errno).What()));
  }
  // check_only is true here whatever the caller passed, since the schema must not be migrated
  // under the process that holds the lock.
  auto beside = TRY(open(ctx, path, readers, /*check_only=*/true, clocks));
  return SharedHandle{std::move(beside), true};
}

namespace {

// A file that cannot be examined counts as 0 bytes, so a missing log needs no special case.
int64_t FileSize(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<int64_t>(st.st_size);
}

}  // namespace

Inspection Inspect(const base::Context& ctx, const std::string& path) {
  Inspection out;
  Info& info = out.info;
  // Schema is passed by pointer so that a version read before the check failed still reaches the
  // caller.
  if (auto r = CheckFile(ctx, path, false, &info.Schema); !r) {
    out.err = r.error();
    return out;
  }
  info.Size = FileSize(path);
  info.WALSize = FileSize(path + "-wal");
  auto conn = OpenRawConn(path, RawOptions{.foreign_keys = false, .query_only = true});
  // The last connection to close normally checkpoints the log into the database and deletes it,
  // which would change the files being inspected. If that cannot be prevented, the inspection ends
  // with the error.
  if (conn && info.WALSize > 0) {
    if (auto r = keepLogOnClose(**conn); !r) conn = r.error();
  }
  if (!conn) {
    out.err = conn.error();
    return out;
  }
  Conn& c = **conn;
  auto text = [&](std::string_view sql, std::string& dest) -> Result<void> {
    return c.Query(ctx, sql, {}, [&](const Row& r) -> Result<bool> {
      dest = r.Text(0);
      // Returning false ends the query after its first row.
      return false;
    });
  };
  // A failed query leaves the field at 0 and does not end the inspection, unlike a failure to read
  // the journal mode.
  auto count = [&](std::string_view sql, int64_t& dest) {
    int64_t v = 0;
    auto r = c.Query(ctx, sql, {}, [&](const Row& row) -> Result<bool> {
      v = row.Int(0);
      return false;
    });
    if (r) dest = v;
  };
  if (auto r = text("PRAGMA journal_mode", info.JournalMode); !r) {
    (void)c.Close();
    out.err = r.error();
    return out;
  }
  count("PRAGMA freelist_count", info.FreePages);
  count("PRAGMA page_count", info.PageCount);
  std::string version;
  if (text("SELECT sqlite_version()", version)) info.SQLite = version;
  (void)c.Close();
  return out;
}

// stat follows symbolic links, so a link to a regular file counts as one; a directory or a path
// that cannot be examined gives false.
bool Exists(const std::string& path) {
  std::string clean = paths::Clean(path);
  struct stat st{};
  return ::stat(clean.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace orim::store
