// The owner's inbox: one list of the open questions of runs and the inbox
// items of every agent (alerts, follow-ups of due work, reviews and drafts
// of new sub-agents). The owner answers, accepts, approves, rejects,
// dismisses and snoozes entries here; each action carries its effect to the
// runner, the sub-agent service or the work lists and tells the owning
// agent. A background loop turns due work items into follow-ups, settles
// follow-ups whose work item moved on, reopens snoozed items and archives
// finished work. An agent may withdraw its own open entries.
//
// The inbox keeps no state: every call reads the store, and every change
// is one guarded store update, so concurrent actions settle an entry once.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/agents.h"
#include "base/clocks.h"
#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "json/json.h"
#include "runner/seams.h"
#include "store/inbox.h"
#include "store/questions.h"
#include "work/work.h"

namespace orim::inbox {

// ---- errors

inline constexpr ErrorKind kErrRefused{"inbox: refused"};
inline constexpr ErrorKind kErrNotFound{"inbox: not found"};
inline constexpr ErrorKind kErrConflict{"inbox: conflict"};

// A refusal with a message for the owner (HTTP 422); the text is Msg.
struct Refusal {
  std::string Msg;
};
Error Refuse(std::string msg);
const Refusal* AsRefusal(const Error& err);

// No entry with this key (HTTP 404); the text is the key.
struct NotFoundError {
  std::string Key;
};
Error NotFound(std::string key);
const NotFoundError* AsNotFound(const Error& err);

// The entry is no longer open or snoozed (HTTP 409, the entry under
// "entry"). Text: "<key> is already <status>", then " (<outcome>)" when the
// entry has a non-empty outcome.
struct ConflictError {
  json::Obj Entry;
};
Error Conflict(json::Obj entry);
const ConflictError* AsConflict(const Error& err);

// ---- tables

struct KindInfo {
  std::string_view Kind;
  std::string_view Source;  // "item" or "question"
  int Rank;
  std::vector<std::string_view> Actions;
};
// The kind's row, or nullptr for a kind missing from the table.
const KindInfo* KindOf(std::string_view kind);

struct OutcomeInfo {
  std::string_view Action, Status, Outcome;
};
const OutcomeInfo* OutcomeOf(std::string_view action);
// accept, request_changes, approve and reject wake the owning agent.
bool Waking(std::string_view action);

inline constexpr size_t kMaxText = 4000;
inline constexpr size_t kMaxReason = 500;
inline constexpr const char* kPresetKeys[] = {"1h", "evening", "tomorrow"};
// The last instant of the year 9999 (UTC): later snooze times are refused.
inline constexpr double kLatestTime = 253402300799.0;

// A snooze preset: {key, until}.
struct Preset {
  std::string Key;
  double Until = 0;
  json::Obj ToJSON() const;
};

// What one due sweep did: {promoted, settled, reopened}.
struct SweepResult {
  std::vector<store::InboxItem> Promoted;
  std::vector<store::InboxItem> Settled;
  std::vector<store::InboxItem> Reopened;
  json::Obj ToJSON() const;
};

// "question" or "item" and the record's id.
struct Key {
  std::string Source;
  int64_t ID = 0;
  std::string Text() const;
};
// "question:12", "item:0012": the source, a colon, decimal digits that fit
// a signed 64-bit integer. Anything else is NotFoundError naming the key.
Result<Key> ParseKey(std::string_view key);

// ---- the service

struct Inbox {
  // The sub-agent service; through it the store, the settings registry
  // (the owner's name), safe mode and the agents' chats are reached.
  agents::Service* Agents = nullptr;
  // The work service: the owner's zone, work lists, ticking, archiving.
  work::Work* Work = nullptr;
  // The answer path (the task runner).
  runner::Answers* Runner = nullptr;
  base::LogFunc Logf;
  // The due loop's period.
  std::chrono::milliseconds DueEvery{std::chrono::seconds(30)};

  explicit Inbox(base::Clocks* clocks = &base::RealClocks()) : clocks_(clocks) {}
  // Over the sub-agents, the work service and the answer path.
  Inbox(agents::Service* agents, work::Work* work, runner::Answers* answers, base::LogFunc logf,
        base::Clocks* clocks = &base::RealClocks())
      : Inbox(clocks) {
    Agents = agents;
    Work = work;
    Runner = answers;
    Logf = std::move(logf);
  }
  // The clocks handed at construction: "now" of listings, snoozes and sweeps.
  base::Clocks* Clocks() const { return clocks_; }

  // ---- entries and listing
  // {items, snoozed, counts}. The filter: none or "" for every entry,
  // "main" for the main agent's, else a sub-agent reference.
  Result<json::Obj> List(const base::Context& ctx, const agents::Ref& filter,
                         std::optional<double> now = std::nullopt);
  Result<json::Obj> Get(const base::Context& ctx, std::string_view source, int64_t id);
  Result<json::Obj> GetKey(const base::Context& ctx, std::string_view key);

  // ---- actions and snoozes
  Result<json::Obj> Act(const base::Context& ctx, std::string_view source, int64_t id,
                        std::string_view action, const std::optional<std::string>& text,
                        const json::Value& until);
  Result<json::Obj> ActKey(const base::Context& ctx, std::string_view key, std::string_view action,
                           const std::optional<std::string>& text, const json::Value& until);
  std::vector<Preset> SnoozePresets(const base::Context& ctx, std::optional<double> now = std::nullopt);
  Result<double> SnoozeUntil(const base::Context& ctx, const json::Value& value,
                             std::optional<double> now = std::nullopt);
  // "2026-03-01 18:00 CET": the instant in the owner's zone.
  std::string fmtTime(const base::Context& ctx, double secs);

  // ---- due sweep and withdrawal
  Result<SweepResult> Sweep(const base::Context& ctx, std::optional<double> now = std::nullopt);
  // One sweep and one archive pass every DueEvery until ctx ends; returns
  // at once in safe mode.
  void RunDue(const base::Context& ctx);
  // One pass of the loop: the sweep, then the archive pass of finished
  // work items; failures are logged (not once ctx has ended).
  void Pass(const base::Context& ctx);
  // Closes one of the calling agent's own open entries (agent none or 0:
  // the main agent).
  Result<json::Obj> Withdraw(const base::Context& ctx, std::string_view key,
                             std::optional<int64_t> agent, std::string_view reason,
                             std::string_view replaced_by);

  double epoch() const;

  // One entry as built for a call, with what the list order reads.
  struct Entry {
    json::Obj View;
    std::optional<int64_t> AgentID;
    int Rank = 0;
    double Created = 0;
    std::string Key;
    std::string Status;
    std::vector<std::string> Actions;
  };

 private:
  base::Clocks* clocks_;
  // Agent records read once per id within one call; misses are kept too.
  struct Lookup {
    std::map<int64_t, std::optional<store::Agent>> seen;
    Result<const store::Agent*> get(const base::Context& ctx, store::Store* st, int64_t id);
  };
  struct Found {
    std::optional<work::Item> Item;
    std::optional<Error> Err;  // a read error other than a missing list
  };

  Result<Entry> entry(const base::Context& ctx, std::string_view source, int64_t id, Lookup& look);
  Result<Entry> questionEntry(const base::Context& ctx, const store::Question& q,
                              std::optional<int64_t> agent, Lookup& look);
  Result<Entry> itemEntry(const base::Context& ctx, const store::InboxItem& it, Lookup& look);
  Result<void> tag(const base::Context& ctx, Entry& e, std::optional<int64_t> agent, Lookup& look);
  Result<std::optional<int64_t>> filter(const base::Context& ctx, const agents::Ref& value, bool& main);
  Result<json::Obj> itemView(const base::Context& ctx, const store::InboxItem& it);
  Error conflict(const base::Context& ctx, std::string_view source, int64_t id);
  Result<json::Obj> answer(const base::Context& ctx, int64_t id, const std::optional<std::string>& text);
  Result<json::Obj> snooze(const base::Context& ctx, int64_t id, const json::Value& until);
  Result<json::Obj> close(const base::Context& ctx, const Entry& e, int64_t id, std::string_view action,
                          const std::optional<std::string>& text);
  void doneFollowup(const base::Context& ctx, const store::InboxItem& closed, bool& stale);
  Found workItem(const base::Context& ctx, const json::Value& ref);
  Result<std::optional<std::string>> cleanText(const std::optional<std::string>& text, bool required,
                                               size_t limit = kMaxText);
  store::Store* store() const;
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) const {
    base::Logf(Logf, f, std::forward<Args>(args)...);
  }
};

// The list order: the main agent's entries first, then by agent id, rank,
// age and key bytes.
bool less(const Inbox::Entry& a, const Inbox::Entry& b);

// Whether the work item's due time is the one a follow-up's ref recorded
// (both none, or the same number).
bool sameDue(const work::Item& it, const json::Value& ref);

}  // namespace orim::inbox
