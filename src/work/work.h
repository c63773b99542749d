// Work lists and logs. Every work folder of the workspace holds a work list
// (open.md: a title, a free status text and checklist items under headings
// that name their state) and a log (log.md: one section per day, one bullet
// per entry). The text layer parses both files and rewrites only the lines a
// change touches; the service reads them with a cache, saves each change as
// a commit through the workspace's checked save (re-applying the change when
// somebody else changed the file meanwhile) and moves long-ticked items from
// the work list into the log.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clocks.h"
#include "base/context.h"
#include "base/error.h"
#include "json/json.h"
#include "registry/registry.h"

namespace date {
class time_zone;
}

namespace orim::store {
class Store;
}

namespace orim::wiki {
struct Wiki;
}

namespace orim::work {

using Zone_t = const date::time_zone*;

// ---- errors

inline constexpr ErrorKind kErrInvalid{"work: invalid"};
inline constexpr ErrorKind kErrItemGone{"work: item gone"};

struct Field {
  std::string Key;
  std::string Msg;
};
// Field problems (HTTP 422); the text is "key: msg" joined by "; ".
struct InvalidError {
  std::vector<Field> Errors;
  std::string Text() const;
};
Error Invalid(std::vector<Field> errors);
const InvalidError* AsInvalid(const Error& err);

// The item a change was meant for is not in the file any more (HTTP 409).
struct ItemGoneError {
  std::string Key;
};
Error ItemGone(std::string key);
const ItemGoneError* AsItemGone(const Error& err);

// ---- the work list

inline constexpr const char* kStates[] = {"in_progress", "waiting", "planned", "done"};

struct Item {
  int64_t Line = 0;
  std::string Key = {};
  std::string Title = {};
  std::string State = {};
  bool Done = false;
  std::optional<int64_t> DueAt = {};
  std::string Note = {};
  int64_t end = 0;  // one past the block's last line
  // {line, key, title, state, done, due_at, note}
  json::Obj ToJSON() const;
};

// ---- characters and lines (shared by the list, the log and archiving)

// White space, trimming and line splits follow Python's rules: base::IsPySpace,
// base::TrimPySpace, base::CollapseSpace with base::IsPySpace, base::PySplitLines
// and base::PySplitLinesKeep.

// Simple lower-case mapping, code point by code point.
std::string Lower(std::string_view s);
std::string joinLines(const std::vector<std::string>& lines);

// ---- the work list's text layer

std::string StateOf(std::string_view heading);
std::string Key(std::string_view title);
std::optional<int64_t> DueTS(std::string_view date, std::string_view time, Zone_t zone);
std::string DueText(Zone_t zone, double secs);

struct Parsed {
  std::string Status;
  std::vector<Item> Items;
};
Parsed ParseOpen(std::string_view text, Zone_t zone);

std::vector<std::string> renderItem(std::string_view title, bool done, std::optional<double> due,
                                    std::string_view note, Zone_t zone);
struct head {
  size_t line = 0;
  std::string state;
};
std::vector<head> sections(const std::vector<std::string>& lines);
std::vector<std::string> insert(std::vector<std::string> lines, std::string_view state,
                                const std::vector<std::string>& item);

struct Checked {
  std::string Title, Note;
  bool HasTitle = false, HasNote = false;
};
Result<Checked> checkItem(const std::optional<std::string>& title, const std::optional<std::string>& note);
Result<void> CheckState(std::string_view state);

Result<std::string> AddTo(std::string_view text, std::string_view title, std::string_view state,
                          std::optional<double> due, std::string_view note, Zone_t zone);
Result<Item> Find(const std::vector<Item>& items, std::optional<int64_t> line, std::string_view key,
                  std::string_view title);
Result<std::string> UpdateIn(std::string_view text, const Item& item, const std::optional<std::string>& title,
                             const std::optional<std::string>& state, const std::optional<std::string>& note,
                             bool due_set, std::optional<double> due, Zone_t zone);
Result<std::string> SetStatusIn(std::string_view text, std::string_view status);

// ---- the log

struct Entry {
  int64_t TS = 0;
  std::string Day;
  std::optional<std::string> Time;
  std::string Text;
  int64_t n = 0;
  // {ts, day, time, text}
  json::Obj ToJSON() const;
};
std::vector<Entry> ParseLog(std::string_view text, int64_t limit, Zone_t zone);
std::string AppendToLog(std::string_view text, std::string_view entry, Zone_t zone, double instant);

// ---- archiving's text step

struct Archived {
  std::string Text;
  std::vector<Item> Removed;
};
Archived ArchiveIn(std::string_view text, const std::set<std::string>& keys, Zone_t zone);

// ---- time

// The owner's zone: owner.timezone when it names a zone, else UTC.
Zone_t Zone(const base::Context& ctx, const registry::Registry* reg);
Zone_t UTC();
// The instant of a wall-clock time in a zone. A time in a gap takes the
// offset in force before the gap (02:30 on a spring-forward night is 03:30
// summer time); one in an overlap the earlier instant.
double LocalToInstant(Zone_t zone, int64_t local_secs);

struct ISOTime {
  double Instant = 0;  // the fields read in the named offset, else in UTC
  bool Zoned = false;
};
std::optional<ISOTime> ParseISO(std::string_view text);
int daysIn(int year, int month);
// The day (YYYY-MM-DD) and the time of day (HH:MM) of an instant in a zone.
std::pair<std::string, std::string> LogStamp(Zone_t zone, double instant);
Result<std::optional<double>> ParseDue(const json::Value& value, Zone_t zone);

// ---- the service

struct OpenFile {
  std::string Path;
  std::string Status;
  std::vector<Item> Items;
  std::optional<std::string> SHA;
  // {path, status, items, sha}
  json::Obj ToJSON() const;
};

struct ItemPatch {
  std::optional<std::string> Title = {};
  std::optional<std::string> State = {};
  std::optional<std::string> Note = {};
  bool DueSet = false;
  json::Value Due = {};
};

inline constexpr const char* kSkipped[] = {".git", ".claude", "node_modules", ".obsidian", ".trash"};

struct ArchiveResult {
  int64_t Count = 0;
  std::optional<Error> Err;
};

struct Work {
  wiki::Wiki* Wiki = nullptr;
  store::Store* Store = nullptr;
  std::function<Zone_t(const base::Context&)> ZoneFunc;
  // Called with a file's absolute path just before each save.
  std::function<void(const std::string&)> beforeSave;
  // The owner's display name, the default author; unset: the workspace
  // service's owner.name.
  std::function<std::string(const base::Context&)> OwnerName;

  explicit Work(base::Clocks* clocks = &base::RealClocks()) : clocks_(clocks) {}
  // Over the workspace and the store.
  Work(wiki::Wiki* wiki, store::Store* st, base::Clocks* clocks = &base::RealClocks())
      : Wiki(wiki), Store(st), clocks_(clocks) {}
  Work(const Work&) = delete;
  Work& operator=(const Work&) = delete;

  base::Clocks* Clocks() const { return clocks_; }

  Zone_t Zone(const base::Context& ctx) const;
  Result<std::string> CleanDir(const base::Context& ctx, std::string_view folder) const;
  Result<std::string> file(const base::Context& ctx, std::string_view folder, std::string_view name) const;

  Result<OpenFile> ReadOpen(const base::Context& ctx, std::string_view folder);
  // ReadOpen of many folders, in their order, with the workspace's folder
  // and the time zone read once.
  std::vector<Result<OpenFile>> ReadOpens(const base::Context& ctx, const std::vector<std::string>& folders);
  Result<std::vector<Entry>> ReadLog(const base::Context& ctx, std::string_view folder, int64_t limit,
                                     std::optional<double> since);
  int64_t OpenCount(const base::Context& ctx, std::string_view folder);
  std::vector<std::string> Folders(const base::Context& ctx) const;
  Result<std::optional<json::Obj>> OwnerOf(const base::Context& ctx, std::string_view folder) const;
  Result<std::vector<json::Obj>> Overview(const base::Context& ctx);

  using Change = std::function<Result<std::string>(const std::string&)>;
  Result<void> edit(const base::Context& ctx, std::string_view folder, std::string_view name,
                    const Change& change, const std::string& message);

  Result<OpenFile> AddItem(const base::Context& ctx, std::string_view folder, std::string_view title,
                           std::string_view state, const json::Value& due, std::string_view note,
                           std::string_view author);
  Result<OpenFile> UpdateItem(const base::Context& ctx, std::string_view folder, std::optional<int64_t> line,
                              std::string_view key, std::string_view title, const ItemPatch& patch,
                              std::string_view author);
  Result<OpenFile> SetStatus(const base::Context& ctx, std::string_view folder, std::string_view status,
                             std::string_view author);
  Result<void> AddLog(const base::Context& ctx, std::string_view folder, std::string_view entry,
                      std::string_view author);
  std::string who(const base::Context& ctx, std::string_view author) const;

  // ---- done tracking and archiving
  using DoneTimes = std::map<std::string, double>;
  Result<DoneTimes> loadDone(const base::Context& ctx, const std::string& folder);
  Result<void> saveDone(const base::Context& ctx, const std::string& folder, const DoneTimes& done);
  Result<DoneTimes> syncDone(const base::Context& ctx, const std::string& folder, const std::vector<Item>& items,
                             double now);
  Result<DoneTimes> DoneSince(const base::Context& ctx, const std::string& folder);
  void trackDone(const base::Context& ctx, const std::optional<OpenFile>& view);
  int64_t ArchiveDays(const base::Context& ctx);
  ArchiveResult ArchiveDone(const base::Context& ctx);
  ArchiveResult archiveFolder(const base::Context& ctx, const std::string& folder, double instant,
                              double min_age);

 private:
  struct cached {
    struct timespec mtime{};
    int64_t size = 0;
    Zone_t zone = nullptr;
    OpenFile open;
  };
  struct pending {
    double at = 0;
    std::vector<std::string> titles;
  };
  // The clean folder and the path of its open.md; with a resolver of page
  // paths (none: no workspace).
  using Resolver = std::function<Result<std::string>(std::string_view)>;
  Result<std::pair<std::string, std::string>> cleanOpen(const base::Context& ctx, std::string_view folder) const;
  Result<std::pair<std::string, std::string>> cleanOpenWith(std::string_view folder, const Resolver& resolve) const;
  // The parsed open.md at abs (through the cache); zone_of gives the zone
  // when the file exists.
  Result<OpenFile> readOpen(const std::string& clean, const std::string& abs, const std::function<Zone_t()>& zone_of);
  double now() const;
  std::string owner(const base::Context& ctx) const;
  void logf(const std::string& line) const;
  Result<std::optional<pending>> loadPending(const base::Context& ctx, const std::string& folder);
  Result<void> savePending(const base::Context& ctx, const std::string& folder, const std::optional<pending>& p);
  Result<void> logArchived(const base::Context& ctx, const std::string& folder, const pending& p);

  base::Clocks* clocks_;
  std::mutex mu_;
  std::map<std::string, cached> cache_;
  std::mutex doneMu_;
  std::map<std::string, DoneTimes> doneMem_;
  std::map<std::string, pending> pendingMem_;
};

// The stored form of done times: a compact JSON object, keys sorted,
// numbers in plain decimal, shortest text that reads back the same value.
std::string EncodeDone(const std::map<std::string, double>& done);
// The plain-decimal shortest text of a finite double.
std::string PlainNumber(double v);

}  // namespace orim::work
