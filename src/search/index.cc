#include "search/index.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Words only ever reach the table folded and joined by single spaces, so
// its tokenizer has nothing to fold and splits exactly where Words did.
// The table keeps, per word, the documents and columns it is in
// (detail=column: no positions, which no query here needs, since every
// term is a word of its own) and no document sizes (columnsize=0: the
// ranking takes the length class from the id). Beside a plain FTS5 table
// of the same texts that is about a third of the size.
constexpr std::string_view kSchema = R"sql(
CREATE TABLE IF NOT EXISTS meta (key TEXT PRIMARY KEY, value TEXT NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS docs (
  id   INTEGER PRIMARY KEY,
  kind INTEGER NOT NULL,
  ref  INTEGER NOT NULL,
  chat INTEGER NOT NULL DEFAULT 0,
  ts   REAL    NOT NULL,
  hash INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX IF NOT EXISTS docs_ref ON docs(kind, ref) WHERE kind != 1;
CREATE TABLE IF NOT EXISTS days (day INTEGER PRIMARY KEY, next INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS pages (
  id    INTEGER PRIMARY KEY,
  path  TEXT    NOT NULL UNIQUE,
  mtime INTEGER NOT NULL DEFAULT 0,
  size  INTEGER NOT NULL DEFAULT -1
);
CREATE VIRTUAL TABLE IF NOT EXISTS words USING fts5(
  title, body, content='', detail=column, columnsize=0,
  tokenize="unicode61 remove_diacritics 0 categories 'L* N* Co M*'"
);
)sql";

// The index is derived: its commits are not synced (a crash of the system
// may leave it damaged, and a damaged index is built again), which keeps
// the log's checkpoints off the disk's sync.
std::vector<std::string> Settings() {
  return {
      "PRAGMA busy_timeout = 10000",
      "PRAGMA journal_mode = WAL",
      "PRAGMA synchronous = OFF",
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

int64_t WordCount(std::string_view folded) {
  return folded.empty() ? 0 : 1 + static_cast<int64_t>(std::count(folded.begin(), folded.end(), ' '));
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
  auto idx = std::unique_ptr<Index>(new Index(path, std::move(writer), std::move(pool)));
  for (auto [key, into] : {std::pair{"words", &idx->words_}, std::pair{"indexed", &idx->docs_}}) {
    const Arg a[] = {key};
    auto v = TRY(FirstText(ctx, *idx->writer_, "SELECT value FROM meta WHERE key = ?", a));
    int64_t n = 0;
    if (v) std::from_chars(v->data(), v->data() + v->size(), n);
    *into = n;
  }
  return idx;
}

Result<std::unique_ptr<Index>> Index::Fresh(const base::Context& ctx, const std::string& path) {
  RemoveFiles(path);
  return Open(ctx, path);
}

Result<void> Index::Batch(const base::Context& ctx, const std::function<Result<void>()>& fn) {
  std::lock_guard lock(write_mu_);
  Result<void> r = store::immediateTx(ctx, *writer_, [&]() -> Result<void> {
    TRY(fn());
    // The words go in by id: FTS5 keeps its pending lists only while ids
    // grow, and the ids of one batch interleave by length and kind.
    std::sort(pending_.begin(), pending_.end(), [](const Pending& a, const Pending& b) { return a.id < b.id; });
    for (const Pending& p : pending_) {
      const Arg words[] = {p.id, p.title, p.body};
      TRY(writer_->Exec(ctx, "INSERT INTO words(rowid, title, body) VALUES(?, ?, ?)", words));
    }
    for (int64_t day : touched_) {
      const Arg a[] = {day, next_[day]};
      TRY(writer_->Exec(ctx, "INSERT OR REPLACE INTO days(day, next) VALUES(?, ?)", a));
    }
    if (!touched_.empty()) {
      const Arg w[] = {std::to_string(words_.load()), std::to_string(docs_.load())};
      TRY(writer_->Exec(ctx, "INSERT OR REPLACE INTO meta(key, value) VALUES('words', ?), ('indexed', ?)", w));
    }
    return Ok();
  });
  // A batch that failed leaves the numbers it took unused: ids only have
  // to be new.
  touched_.clear();
  pending_.clear();
  return r;
}

int64_t DocDay(double ts) { return static_cast<int64_t>(std::clamp(ts, 0.0, 1e15) / 86400.0); }

Result<int64_t> Index::newID(const base::Context& ctx, double ts, Kind kind, int64_t words) {
  const int64_t day = DocDay(ts);
  auto it = next_.find(day);
  if (it == next_.end()) {
    const Arg a[] = {day};
    int64_t next = 0;
    TRY(writer_->Query(ctx, "SELECT next FROM days WHERE day = ?", a, [&](const Row& r) -> Result<bool> {
      next = r.Int(0);
      return false;
    }));
    it = next_.emplace(day, next).first;
  }
  if (it->second >= (int64_t{1} << kSeqBits)) {
    return Error(kErrGeneric, fmt::format("search: more than {} documents dated one day", int64_t{1} << kSeqBits));
  }
  touched_.insert(day);
  const int64_t seq = it->second++;
  int64_t length = 0;  // floor(log2(words)), at most 15
  while (length < 15 && (words >> (length + 1)) > 0) ++length;
  return (day << kDayShift) | (length << (kSeqBits + 2)) | ((static_cast<int64_t>(kind) - 1) << kSeqBits) | seq;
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
  const int64_t count = WordCount(title) + WordCount(body);
  const int64_t id = TRY(newID(ctx, d.ts, d.kind, count));
  words_ += count;
  ++docs_;
  const Arg row[] = {id, static_cast<int>(d.kind), d.ref, d.chat, d.ts, hash};
  TRY(writer_->Exec(ctx, "INSERT INTO docs(id, kind, ref, chat, ts, hash) VALUES(?, ?, ?, ?, ?, ?)", row));
  pending_.push_back(Pending{id, title, body});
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

Result<std::vector<Hit>> Index::Query(const base::Context& ctx, const QueryPlan& q) {
  // Ranked from the words table alone: a document's id carries its day and
  // kind, so the docs rows are read for one page only. bm25 weighs a title
  // word twice a body word; the recency boost makes a new document's score
  // up to a tenth better, half that after a month.
  //
  // The table keeps no document sizes (columnsize=0: a size is a look-up
  // per matching row), so FTS5's bm25 scores every document as if of one
  // length; the id's length class puts BM25's length normalisation back
  // (k1 1.2, b 0.75: a matched word counts (k1 + 1) / (1 + k1 (1 - b + b
  // dl / avgdl)), the constant part of which is the same for every row).
  // With detail=column a word counts once per column.
  std::string sql = fmt::format(
      "WITH hits AS MATERIALIZED ("
      " SELECT rowid AS id,"
      "  bm25(words, 2.0, 1.0) / (1.3 + 0.9 * (1.5 * (1 << ((rowid >> {}) & 15))) / ?6)"
      "   * (1.0 + 0.1 / (1.0 + max(0.0, ?1 - (rowid >> {})) / 30.0)) AS score"
      " FROM words WHERE words MATCH ?2 AND (?3 IS NULL OR ((rowid >> {}) & 3) = ?3))"
      " SELECT h.id, h.score, d.kind, d.ref, d.chat, d.ts FROM (SELECT id, score FROM hits",
      kSeqBits + 2, kDayShift, kSeqBits);
  const double avg = docs_.load() > 0 ? std::max(1.0, static_cast<double>(words_.load()) / static_cast<double>(docs_.load())) : 1.0;
  store::Args args{static_cast<double>(DocDay(q.now)), q.match};
  if (q.kind) {
    args.emplace_back(static_cast<int>(*q.kind) - 1);
  } else {
    args.emplace_back();
  }
  args.emplace_back(q.after ? store::Arg(q.after->score) : store::Arg());
  args.emplace_back(q.after ? store::Arg(q.after->doc) : store::Arg());
  args.emplace_back(avg);
  if (q.after) sql += " WHERE score > ?4 OR (score = ?4 AND id > ?5)";
  sql += " ORDER BY score, id LIMIT " + std::to_string(q.limit) +
         ") h LEFT JOIN docs d ON d.id = h.id ORDER BY h.score, h.id";
  std::vector<Hit> out;
  TRY(readers_->Query(ctx, sql, args, [&](const Row& r) -> Result<bool> {
    Hit h;
    h.doc = r.Int(0);
    h.score = r.Double(1);
    h.live = !r.IsNull(2);
    if (h.live) {
      h.kind = static_cast<Kind>(r.Int(2));
      h.ref = r.Int(3);
      h.chat = r.Int(4);
      h.ts = r.Double(5);
    }
    out.push_back(h);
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
