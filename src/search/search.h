// Search everywhere: one full-text index over the chats' messages, the
// tasks' titles and results, the inbox and the wiki pages, kept in a
// database file of its own beside the main one (search.db in the data
// folder). The index is derived: deleting it loses nothing, it is built
// again in the background, and until it is whole a search answers with
// what it has and how far the building is.
//
// Files: normalize.* (the folding of words, shared by the indexed text and
// the query), index.* (the index file), source.* (reading the main
// database and the wiki folder), query.* (checking a request, the FTS5
// expression, cursors), snippet.* (marked snippets), search.cc (the
// service: the indexing thread, rebuilds, following the bus, the search).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clocks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/taskgroup.h"
#include "bus/bus.h"
#include "json/json.h"
#include "search/index.h"
#include "search/query.h"
#include "search/source.h"

namespace orim::search {

// The index file of a data folder.
std::string IndexPath(const std::string& data_dir);

struct Options {
  std::string DBPath = {};     // the main database
  std::string IndexPath = {};  // the index file
  // The bus whose message, task and inbox events the index follows (none:
  // no following, as for the command's rebuild).
  bus::Bus* Bus = nullptr;
  // The wiki folder (none, or an error: no wiki pages).
  std::function<Result<std::string>(const base::Context&)> WikiRoot = {};
  base::LogFunc Logf = {};
  base::Clocks* Clocks = &base::RealClocks();
  // How often the wiki folder is looked over for changed pages, and the
  // index file checked for being deleted.
  std::chrono::milliseconds Rescan{std::chrono::seconds(60)};
  // The index is built again once more than this many superseded
  // documents are left in it and they are a quarter of the live ones.
  int64_t GarbageFloor = 10000;
};

// How far the index is: whole, or being built (done of total rows).
struct Progress {
  bool ready = false;
  int64_t done = 0;
  int64_t total = 0;
};

using ProgressFunc = std::function<void(const Progress&)>;

class Service {
 public:
  explicit Service(Options o);
  // Stops the indexing thread and joins it.
  ~Service();
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the indexing thread: it opens the index, rebuilds it when it
  // cannot be trusted, catches up with the main database and then follows
  // the bus and the wiki. The returned function waits for the thread, which
  // ends with ctx.
  std::function<void()> Start(const base::Context& ctx);

  // Builds the index anew on the calling thread (the command, over a
  // stopped server); progress is told after each batch.
  Result<void> Rebuild(const base::Context& ctx, const ProgressFunc& progress = {});

  // A wiki page was written or removed (its path in the wiki folder, or
  // relative to it): the indexing thread looks at it soon. A "wiki" event
  // on the bus does the same (its "path" member, else the whole folder).
  void OnWikiChanged(const std::string& path);

  Progress State() const;

  // Answers GET /api/search: a refused request is kErrBadRequest with the
  // text for the owner.
  Result<json::Obj> Search(const base::Context& ctx, const Request& r);

 private:
  struct Batch;
  void run(const base::Context& ctx);
  void wake();
  // Opens the index and the main database and settles the index: a trusted
  // one catches up, any other is rebuilt.
  Result<void> prepare(const base::Context& ctx);
  Result<bool> trusted(const base::Context& ctx, Index& idx);
  Result<void> rebuild(const base::Context& ctx, const ProgressFunc& progress);
  Result<void> catchUp(const base::Context& ctx, Batch& b);
  Result<void> scanWiki(const base::Context& ctx, const std::set<std::string>& only);
  Result<int64_t> indexMessages(const base::Context& ctx, Index& idx, int64_t after,
                                const std::function<void(int64_t)>& counted);
  Result<void> indexChanged(const base::Context& ctx, Index& idx, Kind kind, std::string_view stamp_key,
                            std::optional<std::vector<int64_t>> ids, const std::function<void(int64_t)>& counted);
  std::shared_ptr<Index> index() const;
  std::shared_ptr<Source> source() const;
  std::optional<std::string> wikiRoot(const base::Context& ctx) const;
  void forget(int64_t doc);
  void log(std::string_view what, const Error& err) const;

  Options o_;
  std::shared_ptr<bus::Subscription> sub_;

  mutable std::mutex mu_;
  std::shared_ptr<Index> index_;
  std::shared_ptr<Source> source_;
  std::set<std::string> wiki_pending_;
  std::vector<int64_t> forget_;  // documents whose rows are gone
  bool suspect_ = false;  // a search failed: the file is looked at now
  // What wakes the indexing thread: changes handed over, a search's
  // failure, the bus's events (its hook holds the signal).
  struct Signal {
    std::mutex mu;
    std::condition_variable_any cv;
    bool woken = false;
    void Wake();
  };
  std::shared_ptr<Signal> signal_ = std::make_shared<Signal>();

  std::atomic<bool> ready_{false};
  std::atomic<int64_t> done_{0};
  std::atomic<int64_t> total_{0};

  base::TaskGroup tasks_;
};

}  // namespace orim::search
