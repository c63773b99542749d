#include "search/index.h"

#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <functional>

#include <fmt/format.h>

#include "search/normalize.h"
#include "search/source.h"
#include "store/connections.h"

namespace orim::search {

namespace {

using store::Arg;
using store::Conn;
using store::Row;

// A document id is never given again (AUTOINCREMENT): the words of a
// forgotten document stay in the table under its id.
// Words only ever reach the table folded and joined by single spaces, so
// its tokenizer has nothing to fold and splits exactly where Words did.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS docs (
  id   INTEGER PRIMARY KEY AUTOINCREMENT,
  kind INTEGER NOT NULL,
  ref  INTEGER NOT NULL,
  chat INTEGER NOT NULL DEFAULT 0,
  ts   REAL    NOT NULL,
  hash INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS docs_ref ON docs(kind, ref) WHERE kind != 1;
CREATE TABLE IF NOT EXISTS pages (
  id    INTEGER PRIMARY KEY,
  path  TEXT    NOT NULL UNIQUE,
  mtime INTEGER NOT NULL DEFAULT 0,
  size  INTEGER NOT NULL DEFAULT -1
);
CREATE VIRTUAL TABLE IF NOT EXISTS words USING fts5(
  title, body, content='', detail=column, columnsize=1,
  tokenize="unicode61 remove_diacritics 0 categories 'L* N* Co M*'"
);
)sql";

std::vector<std::string> Settings() {
  return {
      "PRAGMA busy_timeout = 10000",
      "PRAGMA journal_mode = WAL",
      "PRAGMA synchronous = NORMAL",
      fmt::format("PRAGMA cache_size = {}", Index::kCachePages),
      "PRAGMA mmap_size = 0",
      "PRAGMA temp_store = MEMORY",
  };
}

Result<std::unique_ptr<Conn>> OpenOne(const base::Context& ctx, const std::string& path, bool writer) {
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX;
  if (writer) flags |= SQLITE_OPEN_CREATE;
  auto conn = TRY(Conn::Open(path, flags));
  for (const std::string& s : Settings()) TRY(conn->ExecScript(ctx, s));
  if (!writer) TRY(conn->ExecScript(ctx, "PRAGMA query_only = 1"));
  return conn;
}

int64_t HashOf(std::string_view title, std::string_view body) {
  // FNV-1a over both texts, with a separator no folded word holds.
  uint64_t h = 1469598103934665603ULL;
  auto mix = [&](std::string_view s) {
    for (unsigned char c : s) {
      h ^= c;
      h *= 1099511628211ULL;
    }
  };
  mix(title);
  mix("\x1f");
  mix(body);
  // Zero stands for "not kept" (messages).
  return static_cast<int64_t>(h | 1);
}

// The first column of the first row, when there is one.
Result<std::optional<std::string>> FirstText(const base::Context& ctx, store::Queryer& q, std::string_view sql,
                                             std::span<const Arg> args) {
  std::optional<std::string> out;
  TRY(q.Query(ctx, sql, args, [&](const Row& r) -> Result<bool> {
    out = r.Text(0);
    return false;
  }));
  return out;
}

void RemoveFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) ::unlink((path + suffix).c_str());
}

}  // namespace

std::string_view KindName(Kind k) {
  switch (k) {
    case Kind::kMessage: return "message";
    case Kind::kTask: return "task";
    case Kind::kInbox: return "inbox";
    case Kind::kWiki: return "wiki";
  }
  return "";
}

std::optional<Kind> KindFrom(std::string_view name) {
  for (Kind k : {Kind::kMessage, Kind::kTask, Kind::kInbox, Kind::kWiki}) {
    if (KindName(k) == name) return k;
  }
  return std::nullopt;
}

Index::Index(std::string path, std::unique_ptr<Conn> writer, std::unique_ptr<store::Pool> readers)
    : path_(std::move(path)), writer_(std::move(writer)), readers_(std::move(readers)) {}

Index::~Index() {
  if (readers_) (void)readers_->Close();
  if (writer_) (void)writer_->Close();
}

Result<std::unique_ptr<Index>> Index::Open(const base::Context& ctx, const std::string& path) {
  auto writer = TRY(OpenOne(ctx, path, true));
  ::chmod(path.c_str(), 0600);
  TRY(writer->ExecScript(ctx, kSchema));
  // A reader opened later is opened on this same file: one that was
  // deleted or replaced under it is not this index any more.
  const std::string identity = FileIdentity(path);
  auto pool = std::make_unique<store::Pool>(
      [path, identity]() -> Result<std::unique_ptr<Conn>> {
        if (FileIdentity(path) != identity) return Error(kErrGone, fmt::format("search: {} was replaced", path));
        return OpenOne(base::Context(), path, false);
      },
      4);
  return std::unique_ptr<Index>(new Index(path, std::move(writer), std::move(pool)));
}

Result<std::unique_ptr<Index>> Index::Fresh(const base::Context& ctx, const std::string& path) {
  RemoveFiles(path);
  return Open(ctx, path);
}

Result<void> Index::Batch(const base::Context& ctx, const std::function<Result<void>()>& fn) {
  std::lock_guard lock(write_mu_);
  return store::immediateTx(ctx, *writer_, fn);
}

Result<void> Index::bumpGarbage(const base::Context& ctx, int64_t n) {
  if (n == 0) return Ok();
  const Arg a[] = {n};
  TRY(writer_->Exec(ctx,
                    "INSERT INTO meta(key, value) VALUES('garbage', ?1) "
                    "ON CONFLICT(key) DO UPDATE SET value = CAST(value AS INTEGER) + ?1",
                    a));
  return Ok();
}

Result<void> Index::Put(const base::Context& ctx, const Doc& d) {
  const std::string title = Normalize(d.title);
  const std::string body = Normalize(d.body);
  int64_t hash = 0;
  if (d.kind != Kind::kMessage) {
    hash = HashOf(title, body);
    std::optional<std::pair<int64_t, int64_t>> old;
    const Arg look[] = {static_cast<int>(d.kind), d.ref};
    TRY(writer_->Query(ctx, "SELECT id, hash FROM docs WHERE kind = ? AND ref = ? AND kind != 1", look,
                       [&](const Row& r) -> Result<bool> {
                         old = std::pair{r.Int(0), r.Int(1)};
                         return false;
                       }));
    if (old && old->second == hash) {
      const Arg ts[] = {d.ts, old->first};
      TRY(writer_->Exec(ctx, "UPDATE docs SET ts = ? WHERE id = ?", ts));
      return Ok();
    }
    if (old) TRY(RemoveDoc(ctx, old->first));
  }
  if (title.empty() && body.empty()) return Ok();
  const Arg row[] = {static_cast<int>(d.kind), d.ref, d.chat, d.ts, hash};
  const int64_t id =
      TRY(writer_->Insert(ctx, "INSERT INTO docs(kind, ref, chat, ts, hash) VALUES(?, ?, ?, ?, ?)", row));
  const Arg words[] = {id, title, body};
  TRY(writer_->Exec(ctx, "INSERT INTO words(rowid, title, body) VALUES(?, ?, ?)", words));
  return Ok();
}

Result<void> Index::Remove(const base::Context& ctx, Kind kind, int64_t ref) {
  const Arg a[] = {static_cast<int>(kind), ref};
  const int64_t n = TRY(writer_->Exec(ctx, "DELETE FROM docs WHERE kind = ? AND ref = ? AND kind != 1", a));
  return bumpGarbage(ctx, n);
}

Result<void> Index::RemoveDoc(const base::Context& ctx, int64_t doc) {
  const Arg a[] = {doc};
  const int64_t n = TRY(writer_->Exec(ctx, "DELETE FROM docs WHERE id = ?", a));
  return bumpGarbage(ctx, n);
}

Result<std::optional<std::string>> Index::Meta(const base::Context& ctx, std::string_view key) {
  const Arg a[] = {key};
  return FirstText(ctx, *readers_, "SELECT value FROM meta WHERE key = ?", a);
}

Result<void> Index::SetMeta(const base::Context& ctx, std::string_view key, std::string_view value) {
  const Arg a[] = {key, value};
  TRY(writer_->Exec(ctx, "INSERT OR REPLACE INTO meta(key, value) VALUES(?, ?)", a));
  return Ok();
}

Result<std::vector<Index::Page>> Index::Pages(const base::Context& ctx) {
  std::vector<Page> out;
  TRY(readers_->Query(ctx, "SELECT id, path, mtime, size FROM pages", {}, [&](const Row& r) -> Result<bool> {
    out.push_back(Page{r.Int(0), r.Text(1), r.Int(2), r.Int(3)});
    return true;
  }));
  return out;
}

Result<int64_t> Index::PageID(const base::Context& ctx, std::string_view path) {
  const Arg a[] = {path};
  TRY(writer_->Exec(ctx, "INSERT OR IGNORE INTO pages(path) VALUES(?)", a));
  int64_t id = 0;
  TRY(writer_->Query(ctx, "SELECT id FROM pages WHERE path = ?", a, [&](const Row& r) -> Result<bool> {
    id = r.Int(0);
    return false;
  }));
  return id;
}

Result<void> Index::SetPageStamp(const base::Context& ctx, int64_t id, int64_t mtime, int64_t size) {
  const Arg a[] = {mtime, size, id};
  TRY(writer_->Exec(ctx, "UPDATE pages SET mtime = ?, size = ? WHERE id = ?", a));
  return Ok();
}

Result<void> Index::DropPage(const base::Context& ctx, int64_t id) {
  TRY(Remove(ctx, Kind::kWiki, id));
  const Arg a[] = {id};
  TRY(writer_->Exec(ctx, "DELETE FROM pages WHERE id = ?", a));
  return Ok();
}

Result<std::optional<std::string>> Index::PagePath(const base::Context& ctx, int64_t id) {
  const Arg a[] = {id};
  return FirstText(ctx, *readers_, "SELECT path FROM pages WHERE id = ?", a);
}

Result<std::vector<Hit>> Index::Query(const base::Context& ctx, const QuerySpec& q) {
  // bm25 weighs a title word twice a body word; the recency boost makes a
  // new document's score up to a tenth better, half that after a month.
  std::string sql =
      "WITH hits AS MATERIALIZED ("
      " SELECT d.id AS id, d.kind AS kind, d.ref AS ref, d.chat AS chat, d.ts AS ts,"
      "  bm25(words, 2.0, 1.0) * (1.0 + 0.1 / (1.0 + max(0.0, ?1 - d.ts) / 2592000.0)) AS score"
      " FROM words JOIN docs d ON d.id = words.rowid"
      " WHERE words MATCH ?2";
  store::Args args{q.now, q.match};
  if (q.kind) {
    sql += " AND d.kind = ?3";
    args.emplace_back(static_cast<int>(*q.kind));
  } else {
    sql += " AND ?3 IS NULL";
    args.emplace_back();
  }
  sql += ") SELECT id, kind, ref, chat, ts, score FROM hits";
  if (q.after) {
    sql += " WHERE score > ?4 OR (score = ?4 AND id > ?5)";
    args.emplace_back(q.after->score);
    args.emplace_back(q.after->doc);
  }
  sql += " ORDER BY score, id LIMIT ";
  sql += std::to_string(q.limit);
  std::vector<Hit> out;
  TRY(readers_->Query(ctx, sql, args, [&](const Row& r) -> Result<bool> {
    out.push_back(Hit{r.Int(0), static_cast<Kind>(r.Int(1)), r.Int(2), r.Int(3), r.Double(4), r.Double(5)});
    return true;
  }));
  return out;
}

Result<int64_t> Index::Documents(const base::Context& ctx) {
  int64_t n = 0;
  TRY(readers_->Query(ctx, "SELECT count(*) FROM docs", {}, [&](const Row& r) -> Result<bool> {
    n = r.Int(0);
    return false;
  }));
  return n;
}

Result<int64_t> Index::Garbage(const base::Context& ctx) {
  auto v = TRY(Meta(ctx, "garbage"));
  int64_t n = 0;
  if (v) std::from_chars(v->data(), v->data() + v->size(), n);
  return n;
}

Result<bool> Index::Sound(const base::Context& ctx) {
  bool ok = false;
  TRY(readers_->Query(ctx, "PRAGMA quick_check", {}, [&](const Row& r) -> Result<bool> {
    ok = r.TextView(0) == "ok";
    return false;
  }));
  return ok;
}

}  // namespace orim::search
