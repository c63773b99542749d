// Done tracking and archiving. Nothing in a work list says when an item was
// ticked, so the first time the service sees each ticked item is kept per
// folder (in the store's meta table, else in memory); items ticked for the
// set number of days move from open.md into log.md, one entry each.
//
// The move is two commits. Between them the removed titles are recorded
// (meta key work.archive_pending:<folder>), so that a log edit that fails
// loses nothing: the next pass logs the recorded titles first.
#include <cmath>

#include "base/strings.h"
#include "store/store.h"
#include "wiki/wiki.h"
#include "work/work.h"

namespace orim::work {

namespace {

std::string DoneKey(const std::string& folder) { return "work.done_at:" + folder; }
std::string PendingKey(const std::string& folder) { return "work.archive_pending:" + folder; }

// A JSON string of a text (keys and titles).
std::string Quoted(std::string_view s) {
  // A text that cannot be marshalled becomes an empty JSON string, which keeps the surrounding
  // JSON well formed.
  auto m = json::Marshal(json::Value(s));
  return m ? *m : std::string("\"\"");
}

}  // namespace

// Writes the shortest text that reads back as the same double, then moves the point by hand if
// that text has an exponent.
std::string PlainNumber(double v) {
  std::string s = fmt::format("{}", v);
  size_t e = s.find_first_of("eE");
  if (e == std::string::npos) return s;
  // Rewrite d.ddd e±N without the exponent.
  std::string mant = s.substr(0, e);
  int exp = std::stoi(s.substr(e + 1));
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  size_t dot = mant.find('.');
  std::string digits = mant;
  // The point is kept as a count of digits before it; without a dot it stands after the last one.
  int point = static_cast<int>(mant.size());
  if (dot != std::string::npos) {
    digits.erase(dot, 1);
    point = static_cast<int>(dot);
  }
  point += exp;
  std::string out;
  // 1.5e-07 has digits 15 and point 1 - 7 = -6, so six zeros follow "0." and the result is
  // 0.00000015.
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    // 1.25e+20 has digits 125 and point 21, so 18 zeros are appended.
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return neg ? "-" + out : out;
}

std::string EncodeDone(const std::map<std::string, double>& done) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : done) {
    if (!first) out.push_back(',');
    first = false;
    out += Quoted(k);
    out.push_back(':');
    out += PlainNumber(v);
  }
  out.push_back('}');
  return out;
}

// The caller holds doneMu_, as syncDone and DoneSince do; it guards doneMem_ and keeps a load and
// its save together.
Result<Work::DoneTimes> Work::loadDone(const base::Context& ctx, const std::string& folder) {
  if (Store == nullptr) {
    auto it = doneMem_.find(folder);
    return it == doneMem_.end() ? DoneTimes{} : it->second;
  }
  std::optional<std::string> raw = TRY(Store->Meta(ctx, DoneKey(folder)));
  if (!raw) return DoneTimes{};
  // A damaged record counts as empty instead of failing. Ticked items then get a new first-seen
  // time at the next sync, so they are archived later but not lost.
  auto unreadable = [&](const std::string& why) {
    logf(fmt::format("work: tick times of {} unreadable, starting over: {}", folder, why));
    return DoneTimes{};
  };
  auto v = json::ParseJSON(*raw);
  if (!v) return unreadable(v.error().What());
  const json::Obj* obj = v->IfObj();
  if (obj == nullptr) return unreadable("not a JSON object");
  DoneTimes out;
  for (const json::Member& m : *obj) {
    std::optional<double> d = m.Val.Double();
    // One bad value discards the whole record, including the entries already read.
    if (!m.Val.IsNumber() || !d) return unreadable(fmt::format("{} is not a number", Quoted(m.Key)));
    out.emplace(m.Key, *d);
  }
  return out;
}

Result<void> Work::saveDone(const base::Context& ctx, const std::string& folder, const DoneTimes& done) {
  if (Store == nullptr) {
    doneMem_[folder] = done;
    return Ok();
  }
  return Store->SetMeta(ctx, DoneKey(folder), done.empty() ? std::string() : EncodeDone(done));
}

// Brings the stored times in line with the items: a newly ticked one gets now_s, a known one keeps
// its first time, and one no longer ticked or listed is dropped. The lock spans load and save, so
// two passes cannot overwrite each other's changes.
Result<Work::DoneTimes> Work::syncDone(const base::Context& ctx, const std::string& folder,
                                       const std::vector<Item>& items, double now_s) {
  std::lock_guard lock(doneMu_);
  DoneTimes done = TRY(loadDone(ctx, folder));
  bool changed = false;
  std::set<std::string> seen;
  for (const Item& it : items) {
    if (!it.Done) continue;
    seen.insert(it.Key);
    if (!done.contains(it.Key)) {
      done[it.Key] = now_s;
      changed = true;
    }
  }
  for (auto it = done.begin(); it != done.end();) {
    // An item that was unticked loses its time, so ticking it again starts the count afresh.
    if (!seen.contains(it->first)) {
      it = done.erase(it);
      changed = true;
    } else {
      ++it;
    }
  }
  // An unchanged map costs no write.
  if (changed) TRY(saveDone(ctx, folder, done));
  return done;
}

Result<Work::DoneTimes> Work::DoneSince(const base::Context& ctx, const std::string& folder) {
  std::lock_guard lock(doneMu_);
  return loadDone(ctx, folder);
}

// Failures are only logged, since recording tick times must not fail the work it accompanies.
void Work::trackDone(const base::Context& ctx, const std::optional<OpenFile>& view) {
  if (!view) return;
  auto r = syncDone(ctx, view->Path, view->Items, now());
  if (!r) logf(fmt::format("work: cannot record tick times of {}: {}", view->Path, r.error().What()));
}

int64_t Work::ArchiveDays(const base::Context& ctx) {
  // Without a settings registry the limit is 7 days. A setting that cannot be read gives 0 below,
  // which makes ArchiveDone skip the pass.
  if (Wiki == nullptr || Wiki->Reg == nullptr) return 7;
  auto days = Wiki->Reg->Int(ctx, "work.archive_done_days");
  if (!days) {
    logf(fmt::format("work: {}", days.error().What()));
    return 0;
  }
  return *days;
}

ArchiveResult Work::ArchiveDone(const base::Context& ctx) {
  int64_t days = ArchiveDays(ctx);
  if (days <= 0) return {};
  // One instant serves all folders, so each is measured against the same moment.
  double instant = now();
  ArchiveResult total;
  std::vector<std::string> notes;
  for (const std::string& folder : Folders(ctx)) {
    // The age limit goes down in seconds: 7 days are 604800.
    ArchiveResult r = archiveFolder(ctx, folder, instant, static_cast<double>(days) * 86400);
    total.Count += r.Count;
    // A failing folder does not stop the others, and its count is still added, because items may
    // have moved before the error.
    if (r.Err) notes.push_back(folder + ": " + r.Err->What());
  }
  if (!notes.empty()) total.Err = Error("archive: " + base::Join(notes, "; "));
  return total;
}

// ---- the record of titles moved out of open.md and not yet logged

Result<std::optional<Work::pending>> Work::loadPending(const base::Context& ctx, const std::string& folder) {
  // Takes doneMu_ itself, unlike loadDone, so it must be called without the lock.
  if (Store == nullptr) {
    std::lock_guard lock(doneMu_);
    auto it = pendingMem_.find(folder);
    if (it == pendingMem_.end()) return std::optional<pending>();
    return std::optional<pending>(it->second);
  }
  std::optional<std::string> raw = TRY(Store->Meta(ctx, PendingKey(folder)));
  if (!raw) return std::optional<pending>();
  auto v = json::ParseJSON(*raw);
  const json::Value* at = v ? v->Get("at") : nullptr;
  const json::Value* titles = v ? v->Get("titles") : nullptr;
  // A damaged record is cleared so that it does not block later passes; its raw text goes to the
  // log first, as it may be the last trace of the titles.
  if (at == nullptr || !at->Double() || titles == nullptr || !titles->IsList()) {
    logf(fmt::format("work: archive record of {} unreadable, dropped: {}", folder, *raw));
    TRY(Store->SetMeta(ctx, PendingKey(folder), ""));
    return std::optional<pending>();
  }
  pending p;
  p.at = *at->Double();
  for (const json::Value& t : *titles->IfList()) p.titles.emplace_back(t.Str());
  return std::optional<pending>(std::move(p));
}

// A nullopt clears the record. Otherwise the new one replaces what was there, so earlier titles
// must be logged before this is called with new ones.
Result<void> Work::savePending(const base::Context& ctx, const std::string& folder, const std::optional<pending>& p) {
  if (Store == nullptr) {
    std::lock_guard lock(doneMu_);
    if (p) {
      pendingMem_[folder] = *p;
    } else {
      pendingMem_.erase(folder);
    }
    return Ok();
  }
  if (!p) return Store->SetMeta(ctx, PendingKey(folder), "");
  // Gives text such as {"at":1700000000.5,"titles":["a","b"]}, the form loadPending reads back.
  std::string text = "{\"at\":" + PlainNumber(p->at) + ",\"titles\":[";
  for (size_t i = 0; i < p->titles.size(); ++i) {
    if (i) text.push_back(',');
    text += Quoted(p->titles[i]);
  }
  text += "]}";
  return Store->SetMeta(ctx, PendingKey(folder), text);
}

Result<void> Work::logArchived(const base::Context& ctx, const std::string& folder, const pending& p) {
  Zone_t zone = Zone(ctx);
  return edit(
      ctx, folder, "log.md",
      [&](const std::string& text) -> Result<std::string> {
        std::string out = text;
        // Entries carry p.at, the time of the move, even when a later pass logs them. One edit
        // covers all the titles.
        for (const std::string& title : p.titles) out = AppendToLog(out, "✓ " + title, zone, p.at);
        return out;
      },
      fmt::format("Orim AI: log {} archived items of {}", p.titles.size(), folder));
}

ArchiveResult Work::archiveFolder(const base::Context& ctx, const std::string& folder, double instant,
                                  double min_age) {
  auto notLogged = [](const pending& p, const Error& err) {
    return Error(kErrGeneric,
                 fmt::format("moved out of open.md but not logged ({}): {}", base::Join(p.titles, " | "), err.What()),
                 err);
  };
  // Titles an earlier pass took out of open.md and could not log go first.
  auto left = loadPending(ctx, folder);
  if (!left) return {0, left.error()};
  // Must finish before anything new is moved: the record holds one set of titles, and the save
  // further down would overwrite these.
  if (*left) {
    if (auto r = logArchived(ctx, folder, **left); !r) return {0, notLogged(**left, r.error())};
    if (auto r = savePending(ctx, folder, std::nullopt); !r) return {0, r.error()};
    logf(fmt::format("work: logged {} archived items of {} left from an earlier pass", (*left)->titles.size(), folder));
  }

  auto view = ReadOpen(ctx, folder);
  if (!view) return {0, view.error()};
  // Items first seen ticked in this pass get instant as their time, so their age is 0 and they are
  // not due yet.
  auto done = syncDone(ctx, folder, view->Items, instant);
  if (!done) return {0, done.error()};
  std::set<std::string> due;
  for (const auto& [key, at] : *done) {
    // With a limit of 604800, an item first seen at 1000000 is due from 1604800 on, that second
    // included.
    if (instant - at >= min_age) due.insert(key);
  }
  if (due.empty()) return {};

  Zone_t zone = Zone(ctx);
  pending moved;
  moved.at = instant;
  bool recorded = false;
  auto r = edit(
      ctx, folder, "open.md",
      [&](const std::string& text) -> Result<std::string> {
        Archived a = ArchiveIn(text, due, zone);
        // Starting from an empty list keeps titles from doubling if edit runs this function more
        // than once.
        moved.titles.clear();
        for (const Item& it : a.Removed) moved.titles.push_back(it.Title);
        // Recorded before the save, so that the titles survive whatever
        // happens to the log edit after it.
        if (!moved.titles.empty()) {
          // A record that cannot be saved returns an error in place of the new text, so no title
          // leaves open.md unrecorded.
          TRY(savePending(ctx, folder, moved));
          recorded = true;
        }
        return a.Text;
      },
      fmt::format("Orim AI: archive done items of {}/{}", folder, "open.md"));
  // The move failed, so the record is withdrawn; otherwise the next pass would log titles that are
  // still open.
  if (!r) {
    if (recorded) (void)savePending(ctx, folder, std::nullopt);
    return {0, r.error()};
  }
  // Recorded can be true here only if an earlier run of the function found titles and the last one
  // found none.
  if (moved.titles.empty()) {
    if (recorded) (void)savePending(ctx, folder, std::nullopt);
    return {};
  }
  int64_t count = static_cast<int64_t>(moved.titles.size());
  // The items have left open.md, so they count despite the error. The record stays, and the next
  // pass logs them first.
  if (auto lr = logArchived(ctx, folder, moved); !lr) return {count, notLogged(moved, lr.error())};
  // Only logged, because the move and its log entries are both done by now.
  if (auto cr = savePending(ctx, folder, std::nullopt); !cr) {
    logf(fmt::format("work: cannot clear the archive record of {}: {}", folder, cr.error().What()));
  }
  logf(fmt::format("work: archived {} done items of {} to {}", count, folder, "log.md"));
  // Reading the list again lets syncDone drop the times of the items just moved.
  if (auto again = ReadOpen(ctx, folder)) trackDone(ctx, *again);
  return {count, std::nullopt};
}

}  // namespace orim::work
