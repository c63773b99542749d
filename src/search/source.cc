/*
 * Supplies the search index with its raw material from two places: the database, through a pool of
 * reader connections, and a folder of Markdown pages. Open records which file the path names and
 * then builds the pool that the query methods share. Messages, Changed and ByID push a Doc per row
 * into the caller's callback, and an error from that callback ends the scan. Rows goes the other
 * way, from refs back to titles and texts. WikiFiles and ReadPage work on the folder alone and
 * need no Source.
 */
#include "search/source.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "store/connections.h"

namespace orim::search {

namespace {

using store::Arg;
using store::Row;

// A message is hidden only when its event is valid JSON with quiet set to 1 or true. The
// json_valid test comes first because json_extract raises an error on malformed text. IS NOT
// treats NULL as an ordinary value: an event without quiet extracts to NULL, and NULL IS NOT 1 is
// true, so the message stays visible, where <> would drop it. The outer brackets keep the ORs
// together when the text is joined with AND.
constexpr std::string_view kVisible =
    "(m.event IS NULL OR NOT json_valid(m.event) OR json_extract(m.event, '$.quiet') IS NOT 1)";

// Builds one placeholder per value, so ids are bound and not pasted into the SQL: n = 3 gives
// "(?,?,?)".
std::string InList(size_t n) {
  std::string s = "(";
  for (size_t i = 0; i < n; ++i) s += i == 0 ? "?" : ",?";
  return s + ")";
}

// ScanRows reads these columns by position (id, title, text, updated), so both lists must keep
// that order. The aliases t and i are used again by the WHERE clauses that Changed and ByID
// append.
constexpr std::string_view kTaskCols = "SELECT t.id, t.title, coalesce(t.result, ''), t.updated FROM tasks t";
// Without coalesce a NULL response would turn the whole joined text into NULL, since || with NULL
// gives NULL.
constexpr std::string_view kInboxCols =
    "SELECT i.id, i.title, i.body || ' ' || coalesce(i.response, ''), i.updated FROM inbox_items i";

Result<void> ScanRows(const base::Context& ctx, store::Pool& pool, Kind kind, const std::string& sql,
                      std::span<const Arg> args, const DocFunc& fn) {
  return pool.Query(ctx, sql, args, [&](const Row& r) -> Result<bool> {
    // The 0 is the slot that Messages fills with the task id; tasks and inbox items leave it at 0.
    Doc d{kind, r.Int(0), 0, r.Double(3), r.Text(1), r.Text(2)};
    TRY(fn(std::move(d)));
    return true;
  });
}

}  // namespace

std::string FileIdentity(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link and its target share one identity, such as "2049:77".
  // Any stat failure gives "", not only a missing file.
  if (::stat(path.c_str(), &st) != 0) return "";
  return fmt::format("{}:{}", static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
}

Source::Source(std::string identity, std::unique_ptr<store::Pool> pool)
    : identity_(std::move(identity)), pool_(std::move(pool)) {}

Source::~Source() {
  // A destructor cannot return an error, so the result of closing is dropped on purpose.
  if (pool_) (void)pool_->Close();
}

Result<std::unique_ptr<Source>> Source::Open(const std::string& db_path) {
  const std::string id = FileIdentity(db_path);
  if (id.empty()) return Error(kErrGeneric, fmt::format("search: no database at {}", db_path));
  // The lambda copies db_path because the pool may open connections after this call, when the
  // caller's string may be gone.
  auto pool = std::make_unique<store::Pool>(
      [db_path]() { return store::OpenConn(db_path, store::ConnKind::kReader); }, 2);
  // The first connection shows at once whether the file can be read.
  { TRY(pool->Acquire(base::Context())); }
  // The constructor is private, so make_unique cannot reach it and a plain new is used.
  return std::unique_ptr<Source>(new Source(id, std::move(pool)));
}

Result<int64_t> Source::Count(const base::Context& ctx, Kind kind) {
  std::string sql;
  switch (kind) {
    // Hidden messages are left out, so the count matches what Messages delivers.
    case Kind::kMessage: sql = fmt::format("SELECT count(*) FROM messages m WHERE {}", kVisible); break;
    case Kind::kTask: sql = "SELECT count(*) FROM tasks"; break;
    case Kind::kInbox: sql = "SELECT count(*) FROM inbox_items"; break;
    // Wiki pages are files and have no table to count.
    case Kind::kWiki: return 0;
  }
  int64_t n = 0;
  TRY(pool_->Query(ctx, sql, {}, [&](const Row& r) -> Result<bool> {
    n = r.Int(0);
    return false;
  }));
  return n;
}

// Returns the position to pass as after in the next call. When it equals the after that was given,
// no message lies above it.
Result<int64_t> Source::Messages(const base::Context& ctx, int64_t after, int limit, const DocFunc& fn) {
  static const std::string sql = fmt::format(
      "SELECT m.id, m.task_id, m.ts, m.text FROM messages m WHERE m.id > ? AND {} ORDER BY m.id LIMIT ?", kVisible);
  const Arg a[] = {after, limit};
  int64_t last = after;
  TRY(pool_->Query(ctx, sql, a, [&](const Row& r) -> Result<bool> {
    Doc d{Kind::kMessage, r.Int(0), r.Int(1), r.Double(2), {}, r.Text(3)};
    // The id is saved before d is moved into fn.
    last = d.ref;
    TRY(fn(std::move(d)));
    return true;
  }));
  // Hidden messages in between count as read too.
  if (last == after) {
    // Nothing visible lies above after, so the position moves over at most limit hidden rows. With
    // after = 10, limit = 3 and hidden ids 11 to 15, this call returns 13, the next 15, and the
    // one after that 15 again. The inner SELECT is needed because a LIMIT beside max() would limit
    // the single result row and not the rows it looks at.
    const Arg b[] = {after, limit};
    TRY(pool_->Query(ctx, "SELECT max(id) FROM (SELECT id FROM messages WHERE id > ? ORDER BY id LIMIT ?)", b,
                     [&](const Row& r) -> Result<bool> {
                       // max() over no rows still yields one row, holding NULL; last then stays at
                       // after.
                       if (!r.IsNull(0)) last = r.Int(0);
                       return false;
                     }));
  }
  return last;
}

// The bound is inclusive: a caller that passes the newest time it has seen gets the rows of that
// time again. Any kind other than kTask reads inbox_items, so only kTask and kInbox make sense
// here and in ByID.
Result<void> Source::Changed(const base::Context& ctx, Kind kind, double since, const DocFunc& fn) {
  const std::string sql = fmt::format("{} WHERE {}.updated >= ?", kind == Kind::kTask ? kTaskCols : kInboxCols,
                                      kind == Kind::kTask ? "t" : "i");
  const Arg a[] = {since};
  return ScanRows(ctx, *pool_, kind, sql, a, fn);
}

// Ids without a row are passed over silently, a repeated id yields its row once, and the rows come
// in no promised order.
Result<void> Source::ByID(const base::Context& ctx, Kind kind, const std::vector<int64_t>& ids, const DocFunc& fn) {
  if (ids.empty()) return Ok();
  const std::string sql = fmt::format("{} WHERE {}.id IN {}", kind == Kind::kTask ? kTaskCols : kInboxCols,
                                      kind == Kind::kTask ? "t" : "i", InList(ids.size()));
  store::Args args(ids.begin(), ids.end());
  return ScanRows(ctx, *pool_, kind, sql, args, fn);
}

// Hidden messages count here, as in MessageTS. The time belongs to the highest id, which need not
// be the latest time.
Result<std::optional<std::pair<int64_t, double>>> Source::LastMessage(const base::Context& ctx) {
  std::optional<std::pair<int64_t, double>> out;
  TRY(pool_->Query(ctx, "SELECT id, ts FROM messages ORDER BY id DESC LIMIT 1", {},
                   [&](const Row& r) -> Result<bool> {
                     out = std::pair{r.Int(0), r.Double(1)};
                     return false;
                   }));
  return out;
}

Result<std::optional<double>> Source::MessageTS(const base::Context& ctx, int64_t id) {
  std::optional<double> out;
  const Arg a[] = {id};
  TRY(pool_->Query(ctx, "SELECT ts FROM messages WHERE id = ?", a, [&](const Row& r) -> Result<bool> {
    out = r.Double(0);
    return false;
  }));
  return out;
}

Result<std::map<int64_t, SourceRow>> Source::Rows(const base::Context& ctx, Kind kind,
                                                  const std::vector<int64_t>& refs) {
  std::map<int64_t, SourceRow> out;
  // Wiki refs must leave here, since the default case below would look them up as inbox items.
  if (refs.empty() || kind == Kind::kWiki) return out;
  std::string sql;
  switch (kind) {
    case Kind::kMessage:
      // The inner join drops a message whose task row is gone; the left join keeps tasks without
      // an agent, whose slug becomes "". All three queries must give their six columns in the
      // order SourceRow is filled below.
      sql = "SELECT m.id, t.title, m.text, m.task_id, t.kind, coalesce(a.slug, '') FROM messages m"
            " JOIN tasks t ON t.id = m.task_id LEFT JOIN agents a ON a.id = t.agent_id WHERE m.id IN ";
      break;
    case Kind::kTask:
      sql = "SELECT t.id, t.title, coalesce(t.result, ''), t.id, t.kind, coalesce(a.slug, '') FROM tasks t"
            " LEFT JOIN agents a ON a.id = t.agent_id WHERE t.id IN ";
      break;
    default:
      sql = "SELECT i.id, i.title, i.body || ' ' || coalesce(i.response, ''), 0, '', coalesce(a.slug, '')"
            " FROM inbox_items i LEFT JOIN agents a ON a.id = i.agent_id WHERE i.id IN ";
      break;
  }
  sql += InList(refs.size());
  store::Args args(refs.begin(), refs.end());
  TRY(pool_->Query(ctx, sql, args, [&](const Row& r) -> Result<bool> {
    out[r.Int(0)] = SourceRow{r.Text(1), r.Text(2), r.Int(3), r.Text(4), r.Text(5)};
    return true;
  }));
  return out;
}

std::vector<WikiFile> WikiFiles(const std::string& root) {
  namespace fs = std::filesystem;
  std::vector<WikiFile> out;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  // A root that is missing or cannot be opened gives an empty list, not an error.
  if (ec) return out;
  for (const fs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    if (!name.empty() && name[0] == '.') {
      // Skipping the entry alone would still let the next increment descend into it, so recursion
      // is switched off for hidden folders.
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    // is_regular_file follows links, so links are ruled out by a test of their own. The extension
    // is compared exactly: "a.MD" is not taken.
    if (it->is_symlink(ec) || !it->is_regular_file(ec) || p.extension() != ".md") continue;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    WikiFile f;
    f.rel = fs::relative(p, root, ec).generic_string();
    if (ec || f.rel.empty()) continue;
    // The cast comes before the multiplication to keep it in 64 bits: 5 s and 20 ns give
    // 5000000020.
    f.mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    f.size = static_cast<int64_t>(st.st_size);
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::string> ReadPage(const std::string& root, const std::string& rel) {
  const std::string path = root + "/" + rel;
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(kErrGeneric, fmt::format("search: cannot read {}", rel));
  std::string text(kMaxPage, '\0');
  in.read(text.data(), static_cast<std::streamsize>(kMaxPage));
  // A page shorter than the buffer sets the stream's fail bit, which is normal here; gcount tells
  // how much arrived. A longer page is cut at kMaxPage bytes, possibly inside a multi-byte
  // character.
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

}  // namespace orim::search
