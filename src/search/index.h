// The index file: an FTS5 table over the folded words of every searchable
// row, and beside it the table that says what each indexed document is.
//
// The FTS5 table is contentless (content=''): it keeps the words' positions
// and nothing of the text, which stays in the main store and the wiki
// folder. A contentless table of this SQLite cannot forget a document
// without its old words, so a document that changes or goes away leaves
// its docs row (a search never returns a document without one) and its
// words stay behind as garbage until the next rebuild; Garbage counts them.
// Each version of a row gets a fresh document id.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "store/sqlite.h"

namespace orim::search {

// The index file was deleted or replaced while it was open.
inline constexpr ErrorKind kErrGone{"search: index file gone"};

enum class Kind : int { kMessage = 1, kTask = 2, kInbox = 3, kWiki = 4 };
std::string_view KindName(Kind k);
std::optional<Kind> KindFrom(std::string_view name);

// One row to index: its texts as stored, unfolded.
struct Doc {
  Kind kind = Kind::kMessage;
  int64_t ref = 0;   // the message, task or inbox item id; the page's id
  int64_t chat = 0;  // a message's task
  double ts = 0;
  std::string title;
  std::string body;
};

struct Hit {
  int64_t doc = 0;
  Kind kind = Kind::kMessage;
  int64_t ref = 0;
  int64_t chat = 0;
  double ts = 0;
  double score = 0;  // lower is better
  // False for a superseded or forgotten document (its words are still in
  // the table): it ranks and pages like the others and is not shown.
  bool live = true;
};

// A document's id: from the high bits down its day (the Unix day of its
// time), its length class (4 bits: the whole part of log2 of its words),
// its kind (2 bits) and a number counted per day (kSeqBits). Ranking reads
// day, length and kind from the id alone, and the ids of one day, length
// and kind stay close, which keeps the word lists small. A day's count
// only grows, so an id is never given twice, also not one whose words are
// left behind.
inline constexpr int kSeqBits = 24;
inline constexpr int kDayShift = kSeqBits + 6;
int64_t DocDay(double ts);

// Where a page of results goes on: the score and document of the last hit
// given, under the clock of the first page (the recency boost is computed
// against it, so every page ranks alike).
struct After {
  double score = 0;
  int64_t doc = 0;
};

struct QueryPlan {
  std::string match;  // an FTS5 expression made of quoted terms only
  std::optional<Kind> kind;
  double now = 0;
  std::optional<After> after;
  int limit = 20;
};

// The bump of the layout: an index written by another layout or folding
// is rebuilt.
inline constexpr std::string_view kFormat = "3";

class Index {
 public:
  // Opens the index at path, creating it and its tables when missing. The
  // page cache of each connection is bounded (kCachePages).
  static Result<std::unique_ptr<Index>> Open(const base::Context& ctx, const std::string& path);
  // Removes the file and its log, then opens a new one.
  static Result<std::unique_ptr<Index>> Fresh(const base::Context& ctx, const std::string& path);
  ~Index();

  static constexpr int kCachePages = 512;  // 2 MiB a connection at 4 KiB pages

  const std::string& Path() const { return path_; }

  // The writes: one thread at a time, each inside Batch (one transaction).
  Result<void> Batch(const base::Context& ctx, const std::function<Result<void>()>& fn);
  // Adds the document, new or changed: an unchanged one (same folded
  // words) is left as it is; a changed one replaces the old version.
  // Messages are added without the look-up (they never change).
  Result<void> Put(const base::Context& ctx, const Doc& d);
  // Forgets the row's document (kind and ref), or one document by its id.
  Result<void> Remove(const base::Context& ctx, Kind kind, int64_t ref);
  Result<void> RemoveDoc(const base::Context& ctx, int64_t doc);
  Result<std::optional<std::string>> Meta(const base::Context& ctx, std::string_view key);
  Result<void> SetMeta(const base::Context& ctx, std::string_view key, std::string_view value);

  // A wiki page's id under its folder-relative path (made when missing),
  // and its stamp (modification time and size) as last indexed.
  struct Page {
    int64_t id = 0;
    std::string path;
    int64_t mtime = 0;
    int64_t size = 0;
  };
  Result<std::vector<Page>> Pages(const base::Context& ctx);
  Result<int64_t> PageID(const base::Context& ctx, std::string_view path);
  Result<void> SetPageStamp(const base::Context& ctx, int64_t id, int64_t mtime, int64_t size);
  Result<void> DropPage(const base::Context& ctx, int64_t id);
  Result<std::optional<std::string>> PagePath(const base::Context& ctx, int64_t id);

  // The reads, from any thread.
  Result<std::vector<Hit>> Query(const base::Context& ctx, const QueryPlan& q);
  Result<int64_t> Documents(const base::Context& ctx);
  // Versions left behind by changes and removals.
  Result<int64_t> Garbage(const base::Context& ctx);
  // The file's integrity check passes.
  Result<bool> Sound(const base::Context& ctx);

 private:
  Index(std::string path, std::unique_ptr<store::Conn> writer, std::unique_ptr<store::Pool> readers);
  Result<void> bumpGarbage(const base::Context& ctx, int64_t n);
  Result<int64_t> newID(const base::Context& ctx, double ts, Kind kind, int64_t words);

  std::string path_;
  std::mutex write_mu_;
  std::unique_ptr<store::Conn> writer_;
  std::unique_ptr<store::Pool> readers_;
  // The next number of each day seen (under write_mu_), and the days a
  // batch moved on.
  std::map<int64_t, int64_t> next_;
  std::set<int64_t> touched_;
  // The words of the batch's new documents, written at its end.
  struct Pending {
    int64_t id;
    std::string title, body;
  };
  std::vector<Pending> pending_;
  // Words and documents indexed in all (superseded ones too): their mean is
  // the length the ranking compares with.
  std::atomic<int64_t> words_{0};
  std::atomic<int64_t> docs_{0};
};

}  // namespace orim::search
