/*
 * Runs the search service: one background thread keeps the derived index in step with the main
 * database and the wiki folder, while callers' threads answer searches from it. The thread first
 * opens or rebuilds the index, then loops: it waits for the signal or the next rescan, gathers bus
 * events and handed-over changes, and applies them. Searches touch shared state through index_ and
 * source_, copied under mu_, and hand back vanished documents and failures through forget_ and
 * suspect_. Any indexing failure drops the index and sends the loop back to the opening check.
 */
#include "search/search.h"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "paths/paths.h"
#include "search/normalize.h"
#include "store/sqlite.h"

namespace orim::search {

namespace {

constexpr int kMessageBatch = 2000;
// How long the indexing thread lets events gather once woken.
constexpr std::chrono::milliseconds kSettle{100};
// After a failure the thread waits this long before it tries again.
constexpr std::chrono::seconds kRetry{30};

// Seventeen significant digits carry a finite double through text and back unchanged, so stamps
// can be compared as strings in trusted() and parsed again without drift; 0.1 becomes
// "0.10000000000000001".
std::string Num(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Reads a number kept as text in the index. A missing, empty, overflowing or partly numeric value
// such as "12x" gives def, so a damaged stamp means starting from the default rather than from a
// wrong position.
template <class T>
T MetaNum(const std::optional<std::string>& s, T def) {
  if (!s) return def;
  T v = def;
  auto [p, ec] = std::from_chars(s->data(), s->data() + s->size(), v);
  if (ec != std::errc() || p != s->data() + s->size()) return def;
  return v;
}

// The page title a search shows: its path without ".md".
std::string PageTitle(std::string_view rel) {
  // Just one trailing ".md" goes and the folders stay: "notes/plan.md" becomes "notes/plan". The
  // match is case-sensitive.
  if (rel.ends_with(".md")) rel.remove_suffix(3);
  return std::string(rel);
}

json::List Marks(const Snippet& s) {
  json::List out;
  for (auto [a, b] : s.marks) out.emplace_back(json::List{static_cast<int64_t>(a), static_cast<int64_t>(b)});
  return out;
}

// The event's item id: {"type": ..., "<member>": {"id": N}}.
std::optional<int64_t> EventID(const bus::Event& ev, std::string_view member) {
  // An event that cannot be decoded, or whose member is not an object, gives nothing, and run()
  // then adds no id for it.
  auto obj = ev.Decode();
  if (!obj) return std::nullopt;
  const json::Value& item = obj->Val(member);
  if (!item.IsObj()) return std::nullopt;
  return item.Val("id").Int();
}

}  // namespace

std::string IndexPath(const std::string& data_dir) { return paths::Join({data_dir, "search.db"}); }

// What one round of the indexing thread has to bring up to date. Messages need no ids because they
// are read on from the stored position; when all_changed is set, catchUp() ignores both id lists.
struct Service::Batch {
  bool messages = false;
  bool all_changed = false;  // events were lost: every changed row is looked at
  std::vector<int64_t> tasks;
  std::vector<int64_t> inbox;
};

// tasks_ takes its logger from o_, not from o, which has been moved from by then; this relies on
// o_ being declared before tasks_.
Service::Service(Options o) : o_(std::move(o)), tasks_(o_.Logf) {}

// The hook is cleared before the thread is told to stop, and the subscription is closed last.
// tasks_ is the last member declared, so it is destroyed before the mutex, the index and the
// signal that the thread uses.
Service::~Service() {
  if (sub_) sub_->OnReady({});
  tasks_.Stop();
  wake();
  if (sub_) sub_->Close();
}

void Service::log(std::string_view what, const Error& err) const {
  base::Logf(o_.Logf, "search: {}: {}", what, err.What());
}

// Hands out a counted copy, so a caller in the middle of a query keeps its index alive when a
// rebuild resets or replaces index_.
std::shared_ptr<Index> Service::index() const {
  std::lock_guard lock(mu_);
  return index_;
}

std::shared_ptr<Source> Service::source() const {
  std::lock_guard lock(mu_);
  return source_;
}

// The three values are loaded one after another, not as one snapshot, so a reader may see a done
// and a total from slightly different moments.
Progress Service::State() const { return Progress{ready_.load(), done_.load(), total_.load()}; }

// The flag is set under the mutex so that a wake arriving between the waiter's test and its sleep
// is not lost; it stays set until run() clears it.
void Service::Signal::Wake() {
  {
    std::lock_guard lock(mu);
    woken = true;
  }
  cv.notify_all();
}

void Service::wake() { signal_->Wake(); }

// A set, so repeated saves of one page before the next round cost one look. mu_ is released before
// the signal's own mutex is taken.
void Service::OnWikiChanged(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    wiki_pending_.insert(path);
  }
  wake();
}

// Called by a search that found a hit without its row or page. The removal is queued, so that the
// writing stays with the indexing thread.
void Service::forget(int64_t doc) {
  {
    std::lock_guard lock(mu_);
    forget_.push_back(doc);
  }
  wake();
}

// Anything but an absolute folder counts as having no wiki. The empty test must come before
// front(), which is undefined on an empty string.
std::optional<std::string> Service::wikiRoot(const base::Context& ctx) const {
  if (!o_.WikiRoot) return std::nullopt;
  auto root = o_.WikiRoot(ctx);
  // As the wiki itself: only an absolute folder.
  if (!root || root->empty() || root->front() != '/') return std::nullopt;
  return paths::Clean(*root);
}

std::function<void()> Service::Start(const base::Context& ctx) {
  if (o_.Bus != nullptr && !sub_) {
    // Subscribed before anything is read, so no change falls between the
    // catch-up and the events.
    sub_ = o_.Bus->Subscribe({"message", "task", "inbox", "wiki"});
    // The hook may run once more on a publisher after the subscription
    // closed: it holds the signal, not the service.
    sub_->OnReady([signal = signal_] { signal->Wake(); });
  }
  tasks_.Go(ctx, "search index", [this](const base::Context& c) { run(c); });
  // The returned function holds this, so it must not be called after the service is gone.
  return [this] { tasks_.Join(); };
}

// Tells whether an existing index file still reflects this main database. It must be sound, carry
// the current format, have been finished, and name the same database; a read error comes back as a
// failure, which prepare() treats like a no.
Result<bool> Service::trusted(const base::Context& ctx, Index& idx) {
  if (!TRY(idx.Sound(ctx))) return false;
  if (TRY(idx.Meta(ctx, "format")) != std::optional<std::string>(kFormat)) return false;
  if (TRY(idx.Meta(ctx, "state")) != std::optional<std::string>("ready")) return false;
  auto src = source();
  if (TRY(idx.Meta(ctx, "main")) != std::optional<std::string>(src->Identity())) return false;
  // The newest message it holds must still be there, as it was: a restored
  // or rolled back database is not the one it reflects.
  const int64_t last = MetaNum<int64_t>(TRY(idx.Meta(ctx, "messages")), 0);
  // An index that holds no messages has nothing to compare. Otherwise a missing row, a changed
  // time or a missing "messages_ts" stamp each rejects the index, as the empty fallback equals no
  // formatted number.
  if (last > 0) {
    const std::optional<double> ts = TRY(src->MessageTS(ctx, last));
    if (!ts || Num(*ts) != TRY(idx.Meta(ctx, "messages_ts")).value_or("")) return false;
  }
  return true;
}

Result<void> Service::prepare(const base::Context& ctx) {
  // A source opened by an earlier attempt is kept, so a retry after an index failure does not open
  // the main database again.
  if (!source()) {
    std::shared_ptr<Source> src = TRY(Source::Open(o_.DBPath));
    std::lock_guard lock(mu_);
    source_ = std::move(src);
  }
  std::shared_ptr<Index> idx;
  auto opened = Index::Open(ctx, o_.IndexPath);
  if (opened) {
    idx = std::move(*opened);
    auto ok = trusted(ctx, *idx);
    // A failed check and a negative one end alike: the handle is let go here, before rebuild()
    // makes a fresh file at the same path.
    if (!ok || !*ok) idx.reset();
  }
  if (!idx) {
    base::Logf(o_.Logf, "search: building the index ({})", o_.IndexPath);
    return rebuild(ctx, {});
  }
  {
    // Published before the catch-up because catchUp() and scanWiki() fetch the index through
    // index() and quietly do nothing when there is none.
    std::lock_guard lock(mu_);
    index_ = std::move(idx);
  }
  // Changes made while no thread was following are found from the stored stamps, not from events,
  // so everything is asked for once.
  Batch all;
  all.messages = all.all_changed = true;
  TRY(catchUp(ctx, all));
  TRY(scanWiki(ctx, {}));
  ready_ = true;
  return Ok();
}

// Indexes the messages after the given id, batch by batch, and returns the last id reached. The
// position is stored in the same Batch as its rows, so a later catch-up goes on from there. With
// 4500 messages to read, passes of 2000, 2000 and 500 are followed by an empty one that ends the
// loop.
Result<int64_t> Service::indexMessages(const base::Context& ctx, Index& idx, int64_t after,
                                       const std::function<void(int64_t)>& counted) {
  auto src = source();
  for (;;) {
    int64_t n = 0;
    int64_t next = after;
    double last_ts = 0;
    TRY(idx.Batch(ctx, [&]() -> Result<void> {
      next = TRY(src->Messages(ctx, after, kMessageBatch, [&](Doc&& d) -> Result<void> {
        last_ts = d.ts;
        ++n;
        return idx.Put(ctx, d);
      }));
      if (next == after) return Ok();
      TRY(idx.SetMeta(ctx, "messages", std::to_string(next)));
      // The stamp's time is that of the newest message read, hidden or not.
      auto ts = TRY(src->MessageTS(ctx, next));
      TRY(idx.SetMeta(ctx, "messages_ts", Num(ts.value_or(last_ts))));
      return Ok();
    }));
    if (counted) counted(n);
    // The end is judged by the position, not by n: a batch of hidden messages may put nothing and
    // still move forward, and stopping there would leave later messages out.
    if (next == after) return after;
    after = next;
  }
}

// Brings tasks or inbox items up to date in one Batch. With ids, those rows are read and the ones
// not found are removed; without ids, the source is asked for what changed since the stamp under
// stamp_key, which counts as -1 when absent. That second way puts rows but removes none.
Result<void> Service::indexChanged(const base::Context& ctx, Index& idx, Kind kind, std::string_view stamp_key,
                                   std::optional<std::vector<int64_t>> ids,
                                   const std::function<void(int64_t)>& counted) {
  auto src = source();
  return idx.Batch(ctx, [&]() -> Result<void> {
    double since = MetaNum<double>(TRY(idx.Meta(ctx, stamp_key)), -1);
    double newest = since;
    int64_t n = 0;
    std::set<int64_t> seen;
    auto put = [&](Doc&& d) -> Result<void> {
      newest = std::max(newest, d.ts);
      seen.insert(d.ref);
      ++n;
      return idx.Put(ctx, d);
    };
    if (ids) {
      TRY(src->ByID(ctx, kind, *ids, put));
      // An id whose row is gone is forgotten.
      for (int64_t id : *ids) {
        if (!seen.contains(id)) TRY(idx.Remove(ctx, kind, id));
      }
    } else {
      TRY(src->Changed(ctx, kind, since, put));
    }
    // The stamp moves forward only. With a stamp of 50, rereading rows timed 40 and 45 leaves it
    // alone, while one timed 60 sets it to 60.
    if (newest > since) TRY(idx.SetMeta(ctx, stamp_key, Num(newest)));
    if (counted) counted(n);
    return Ok();
  });
}

// Makes a fresh index file and fills it: messages, tasks, inbox, then wiki pages. The new index is
// published as soon as its header values are in, both for searches and because scanWiki() looks it
// up through index(). ready_ stays false if any step fails.
Result<void> Service::rebuild(const base::Context& ctx, const ProgressFunc& progress) {
  ready_ = false;
  done_ = 0;
  if (!source()) {
    std::shared_ptr<Source> src = TRY(Source::Open(o_.DBPath));
    std::lock_guard lock(mu_);
    source_ = std::move(src);
  }
  auto src = source();
  {
    // The old file's connections close before it is removed.
    std::lock_guard lock(mu_);
    index_.reset();
  }
  const std::optional<std::string> root = wikiRoot(ctx);
  const std::vector<WikiFile> pages = root ? WikiFiles(*root) : std::vector<WikiFile>{};
  // The total is counted before the filling starts: 10 pages, 300 messages, 5 tasks and 2 inbox
  // items make 317. Rows may come or go meanwhile, so it is an estimate.
  int64_t total = static_cast<int64_t>(pages.size());
  for (Kind k : {Kind::kMessage, Kind::kTask, Kind::kInbox}) total += TRY(src->Count(ctx, k));
  total_ = total;
  auto tell = [&](int64_t n) {
    done_ += n;
    if (progress) progress(State());
  };
  if (progress) progress(State());
  std::shared_ptr<Index> idx = TRY(Index::Fresh(ctx, o_.IndexPath));
  TRY(idx->Batch(ctx, [&]() -> Result<void> {
    TRY(idx->SetMeta(ctx, "format", kFormat));
    // Stays "building" until the last step. If the process ends midway, trusted() rejects the
    // half-filled file at the next start and it is built again.
    TRY(idx->SetMeta(ctx, "state", "building"));
    TRY(idx->SetMeta(ctx, "main", src->Identity()));
    // Stored up front so that the scanWiki() below finds the same folder and does not take it for
    // a change of folder.
    if (root) TRY(idx->SetMeta(ctx, "wiki", *root));
    return Ok();
  }));
  {
    // Searches see the part built so far.
    std::lock_guard lock(mu_);
    index_ = idx;
  }
  TRY(indexMessages(ctx, *idx, 0, tell));
  TRY(indexChanged(ctx, *idx, Kind::kTask, "tasks", std::nullopt, tell));
  TRY(indexChanged(ctx, *idx, Kind::kInbox, "inbox", std::nullopt, tell));
  TRY(scanWiki(ctx, {}));
  // Pages are reported in one step after the scan, unlike messages, which are reported after each
  // batch.
  tell(static_cast<int64_t>(pages.size()));
  TRY(idx->Batch(ctx, [&]() -> Result<void> { return idx->SetMeta(ctx, "state", "ready"); }));
  // The rows actually put can differ from the count taken at the start, so done is set to the
  // total to end the progress at whole.
  done_ = total_.load();
  ready_ = true;
  if (progress) progress(State());
  return Ok();
}

Result<void> Service::Rebuild(const base::Context& ctx, const ProgressFunc& progress) {
  return rebuild(ctx, progress);
}

// Applies one round's changes. Without an index it succeeds and does nothing.
Result<void> Service::catchUp(const base::Context& ctx, Batch& b) {
  std::shared_ptr<Index> idx = index();
  if (!idx) return Ok();
  if (b.messages) {
    const int64_t after = MetaNum<int64_t>(TRY(idx->Meta(ctx, "messages")), 0);
    TRY(indexMessages(ctx, *idx, after, {}));
  }
  if (b.all_changed) {
    TRY(indexChanged(ctx, *idx, Kind::kTask, "tasks", std::nullopt, {}));
    TRY(indexChanged(ctx, *idx, Kind::kInbox, "inbox", std::nullopt, {}));
    return Ok();
  }
  if (!b.tasks.empty()) TRY(indexChanged(ctx, *idx, Kind::kTask, "tasks", b.tasks, {}));
  if (!b.inbox.empty()) TRY(indexChanged(ctx, *idx, Kind::kInbox, "inbox", b.inbox, {}));
  return Ok();
}

// Compares the wiki folder with the pages the index knows, rereads those whose time or size
// differs, and drops those that are gone. An empty set means the whole folder; otherwise just the
// named pages are read or dropped.
Result<void> Service::scanWiki(const base::Context& ctx, const std::set<std::string>& only) {
  std::shared_ptr<Index> idx = index();
  if (!idx) return Ok();
  const std::optional<std::string> root = wikiRoot(ctx);
  std::vector<Index::Page> known = TRY(idx->Pages(ctx));
  // Without a usable folder the known pages are left as they are, so a folder that cannot be named
  // for a moment does not empty the index here.
  if (!root) return Ok();
  const std::optional<std::string> indexed_root = TRY(idx->Meta(ctx, "wiki"));
  std::map<std::string, Index::Page> by_path;
  // by_path stays empty in this case, so each file found below counts as new and is read whatever
  // its stamp.
  if (indexed_root != root) {
    // Another folder: its pages are not these.
    TRY(idx->Batch(ctx, [&]() -> Result<void> {
      for (const Index::Page& p : known) TRY(idx->DropPage(ctx, p.id));
      return idx->SetMeta(ctx, "wiki", *root);
    }));
  } else {
    for (Index::Page& p : known) by_path.emplace(p.path, std::move(p));
  }
  // A page named by a change (an absolute path inside the folder, or one
  // relative to it) is looked at alone.
  std::set<std::string> wanted;
  for (const std::string& p : only) {
    // With the root "/data/wiki", the path "/data/wiki/a/b.md" becomes "a/b.md"; a path that leads
    // outside the folder is passed over.
    std::string rel = paths::Clean(p);
    if (rel.starts_with(*root + "/")) rel = rel.substr(root->size() + 1);
    if (rel.empty() || rel.starts_with("/") || rel == ".." || rel.starts_with("../")) continue;
    wanted.insert(rel);
  }
  std::vector<WikiFile> files = WikiFiles(*root);
  // This tests only, not wanted: if all the named paths were passed over, no file is left to read
  // and no page is dropped, instead of the whole folder being scanned.
  if (!only.empty()) {
    std::erase_if(files, [&](const WikiFile& f) { return !wanted.contains(f.rel); });
  }
  std::set<std::string> present;
  for (const WikiFile& f : files) present.insert(f.rel);
  return idx->Batch(ctx, [&]() -> Result<void> {
    for (const WikiFile& f : files) {
      auto it = by_path.find(f.rel);
      if (it != by_path.end() && it->second.mtime == f.mtime && it->second.size == f.size) continue;
      auto text = ReadPage(*root, f.rel);
      // A page that cannot be read keeps its old document, since it still counts as present, and
      // its old stamp, so the next scan that covers it tries again.
      if (!text) continue;
      const int64_t id = TRY(idx->PageID(ctx, f.rel));
      // The file time is divided down to seconds, the unit of the other documents:
      // 1700000000500000000 becomes 1700000000.5.
      TRY(idx->Put(ctx, Doc{Kind::kWiki, id, 0, static_cast<double>(f.mtime) / 1e9, PageTitle(f.rel), *text}));
      TRY(idx->SetPageStamp(ctx, id, f.mtime, f.size));
    }
    for (const auto& [path, page] : by_path) {
      const bool looked_at = only.empty() || wanted.contains(path);
      if (looked_at && !present.contains(path)) TRY(idx->DropPage(ctx, page.id));
    }
    return Ok();
  });
}

// The indexing thread's loop. While settled is false it prepares the index; once settled, each
// pass waits, collects, applies and, when a rescan is due, checks the file itself. A failure in a
// pass clears settled instead of ending the thread.
void Service::run(const base::Context& ctx) {
  uint64_t dropped = sub_ ? sub_->Dropped() : 0;
  bool settled = false;
  auto next_scan = base::Clock::now() + o_.Rescan;
  std::string identity;
  while (!ctx.Done()) {
    if (!settled) {
      if (auto r = prepare(ctx); !r) {
        if (ctx.Done()) return;
        log("the index could not be made ready", r.error());
        std::unique_lock lock(signal_->mu);
        // The predicate is constant false, so ordinary wakes do not shorten the pause; a stop
        // request does.
        signal_->cv.wait_for(lock, ctx.StopToken(), kRetry, [] { return false; });
        continue;
      }
      settled = true;
      // Remembered to notice later that the file at this path has been deleted or replaced while
      // the open handle still points to the old one.
      identity = FileIdentity(o_.IndexPath);
      next_scan = base::Clock::now() + o_.Rescan;
    }
    std::set<std::string> wiki;
    std::vector<int64_t> gone;
    bool check = false;
    {
      Signal& sig = *signal_;
      std::unique_lock lock(sig.mu);
      if (sig.cv.wait_until(lock, ctx.StopToken(), next_scan, [&] { return sig.woken; })) {
        // Events come in bursts (a reply, its steps, the task): they are
        // taken together a moment later. Meanwhile the queue is not empty,
        // so the publishers do not wake this thread again.
        sig.cv.wait_for(lock, ctx.StopToken(), kSettle, [] { return false; });
      }
      // Cleared before the pending lists and the queue are read. A change that arrives after this
      // sets it again and gets another round; clearing it later could swallow that wake.
      sig.woken = false;
    }
    {
      std::lock_guard lock(mu_);
      // Everything pending is taken in one short lock, so searches and wiki saves do not wait
      // while the index is written.
      check = std::exchange(suspect_, false);
      wiki.swap(wiki_pending_);
      gone.swap(forget_);
    }
    if (ctx.Done()) return;
    Batch b;
    bool whole_wiki = false;
    if (sub_) {
      // The queue is emptied each round, because publishers that find it non-empty do not wake the
      // thread again.
      while (auto ev = sub_->C.TryRecv()) {
        const std::string& type = ev->Type();
        if (type == "message") {
          b.messages = true;
        } else if (type == "task") {
          if (auto id = EventID(*ev, "task")) b.tasks.push_back(*id);
        } else if (type == "inbox") {
          if (auto id = EventID(*ev, "item")) b.inbox.push_back(*id);
        } else if (type == "wiki") {
          // A wiki save: the page it names, else the whole folder.
          auto obj = ev->Decode();
          const std::string* path = obj ? obj->Val("path").IfString() : nullptr;
          if (path != nullptr && !path->empty()) {
            wiki.insert(*path);
          } else {
            whole_wiki = true;
          }
        }
      }
      // The count of dropped events tells that some were lost but not which, so messages, tasks
      // and inbox are all caught up from their stamps.
      if (const uint64_t d = sub_->Dropped(); d != dropped) {
        dropped = d;
        b.messages = b.all_changed = true;
      }
    }
    std::shared_ptr<Index> idx = index();
    Result<void> r = catchUp(ctx, b);
    if (r && !gone.empty() && idx) {
      r = idx->Batch(ctx, [&]() -> Result<void> {
        for (int64_t doc : gone) TRY(idx->RemoveDoc(ctx, doc));
        return Ok();
      });
    }
    const bool rescan = base::Clock::now() >= next_scan || whole_wiki;
    // A due rescan passes the empty set, which covers the whole folder and with it any page named
    // in this round.
    if (r && (rescan || !wiki.empty())) r = scanWiki(ctx, rescan ? std::set<std::string>{} : wiki);
    if (rescan || check) {
      next_scan = base::Clock::now() + o_.Rescan;
      // A deleted (or replaced) index file, or one a search failed on, is
      // opened and checked again (and built again unless it is sound); one
      // that carries too many superseded documents is built again at once.
      if (check || FileIdentity(o_.IndexPath) != identity) {
        settled = false;
      } else if (r && idx) {
        auto garbage = idx->Garbage(ctx);
        auto docs = idx->Documents(ctx);
        // Both conditions must hold. With a floor of 10000 and 44000 documents, 11000 superseded
        // ones are not enough (44000 is not above 44000) but 11001 are; a small index with 9000
        // stays as it is because of the floor.
        if (garbage && docs && *garbage > o_.GarbageFloor && *garbage * 4 > *docs) {
          base::Logf(o_.Logf, "search: {} superseded documents beside {}: building the index again", *garbage, *docs);
          r = rebuild(ctx, {});
          // The rebuild made a new file, so its identity is read again; otherwise the next check
          // would take it for a replaced one and prepare once more.
          identity = FileIdentity(o_.IndexPath);
        }
      }
    }
    if (!r) {
      if (ctx.Done()) return;
      log("indexing failed; the index is built again", r.error());
      // Whatever failed, the next round starts from a fresh check.
      {
        // Searches find no index from here until prepare() publishes one, and so answer without
        // results.
        std::lock_guard lock(mu_);
        index_.reset();
      }
      settled = false;
    }
  }
}

// Answers from the index for which documents match and in what order, and from the main database
// or the wiki folder for what is shown. A failing index gives an empty answer marked as indexing,
// while a failing main database is returned as an error.
Result<json::Obj> Service::Search(const base::Context& ctx, const Request& r) {
  const Parsed p = TRY(Parse(r, o_.Clocks->UnixSeconds()));
  json::Obj out;
  const Progress state = State();
  json::Value indexing;
  if (!state.ready) indexing = json::Obj{{"done", state.done}, {"total", state.total}};
  std::shared_ptr<Index> idx = index();
  std::shared_ptr<Source> src = source();
  json::List results;
  std::optional<Hit> last;
  bool more = false;
  if (idx && src && !p.match.empty()) {
    QueryPlan plan = p.plan;
    const std::optional<std::string> root = wikiRoot(ctx);
    // Hits whose rows are gone are skipped (and forgotten); a few rounds
    // fill the page up again.
    for (int round = 0; round < 4 && static_cast<int>(results.size()) < p.plan.limit; ++round) {
      // One hit more than needed is asked for, to learn whether another page exists. With a limit
      // of 20 the first round asks for 21 and drops the extra; if 3 of the 20 are gone, the second
      // asks for 4 to fill the missing 3.
      plan.limit = p.plan.limit - static_cast<int>(results.size()) + 1;
      auto found = idx->Query(ctx, plan);
      if (!found) {
        // The index is derived: a failing one is looked at by the indexing
        // thread at once, and the search answers as while it is built.
        log("search failed", found.error());
        {
          std::lock_guard lock(mu_);
          suspect_ = true;
        }
        wake();
        // A half-filled page from earlier rounds is thrown away too, and with more false the
        // answer has no cursor.
        results.clear();
        more = false;
        if (indexing.IsNull()) indexing = json::Obj{{"done", int64_t{0}}, {"total", state.total}};
        break;
      }
      std::vector<Hit> hits = std::move(*found);
      more = static_cast<int>(hits.size()) == plan.limit;
      if (more) hits.pop_back();
      if (hits.empty()) break;
      std::map<Kind, std::vector<int64_t>> refs;
      for (const Hit& h : hits) {
        // Grouped by kind so that the rows of a round are fetched with one call for each kind
        // instead of one for each hit.
        if (h.live) refs[h.kind].push_back(h.ref);
      }
      std::map<Kind, std::map<int64_t, SourceRow>> rows;
      for (const auto& [kind, ids] : refs) rows[kind] = TRY(src->Rows(ctx, kind, ids));
      for (const Hit& h : hits) {
        // Set before the hit is judged, so that the next round and the cursor go on past skipped
        // hits instead of finding them again.
        last = h;
        if (!h.live) continue;
        json::Obj item{{"kind", KindName(h.kind)}, {"id", h.ref}};
        json::Obj open;
        std::string title, text;
        if (h.kind == Kind::kWiki) {
          auto rel = TRY(idx->PagePath(ctx, h.ref));
          auto page = rel && root ? ReadPage(*root, *rel) : Result<std::string>(Error(kErrGeneric, "gone"));
          if (!page) {
            forget(h.doc);
            continue;
          }
          title = PageTitle(*rel);
          text = std::move(*page);
          open = json::Obj{{"path", *rel}};
        } else {
          auto it = rows[h.kind].find(h.ref);
          if (it == rows[h.kind].end()) {
            forget(h.doc);
            continue;
          }
          SourceRow& row = it->second;
          title = row.title;
          // A task or inbox item gets its title as the first line, so a match in the title can be
          // marked in the snippet as well.
          text = h.kind == Kind::kMessage ? std::move(row.text) : row.title + "\n" + row.text;
          switch (h.kind) {
            case Kind::kMessage:
              open = json::Obj{{"task_id", row.task},
                               {"message_id", h.ref},
                               {"chat", row.task_kind == "chat"},
                               {"agent", row.agent}};
              break;
            case Kind::kTask:
              open = json::Obj{{"task_id", h.ref}, {"chat", row.task_kind == "chat"}, {"agent", row.agent}};
              break;
            // Just the inbox comes here: wiki pages took the branch above.
            default:
              open = json::Obj{{"inbox_id", h.ref}, {"agent", row.agent}};
              break;
          }
        }
        const Snippet s = MakeSnippet(text, p.terms);
        if (h.kind == Kind::kWiki) open.Set("line", static_cast<int64_t>(std::max<size_t>(s.line, 1)));
        item.Set("open", std::move(open));
        item.Set("title", title);
        item.Set("snippet", s.text);
        item.Set("marks", Marks(s));
        item.Set("ts", h.ts);
        results.emplace_back(std::move(item));
      }
      if (!more) break;
      plan.after = After{last->score, last->doc};
    }
  }
  out.Set("results", std::move(results));
  // A null cursor marks the end. After four rounds with many vanished hits a page can be short and
  // still have a cursor, so its length does not tell that the results are over.
  out.Set("cursor", more && last ? json::Value(Cursor(p, *last)) : json::Value());
  out.Set("indexing", std::move(indexing));
  return out;
}

}  // namespace orim::search
