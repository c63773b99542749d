// Actions on inbox entries, snooze times and their presets.
#include <cmath>

#include <date/tz.h>

#include "base/py.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "core/errors.h"
#include "inbox/inbox.h"
#include "runner/runner.h"
#include "store/store.h"

namespace orim::inbox {

namespace {

constexpr const char* kUntilMessage = "snooze until must be epoch seconds or one of 1h, evening, tomorrow";
constexpr const char* kFutureMessage = "snooze time must be in the future";

std::string joinViews(const std::vector<std::string>& parts) { return base::Join(parts, ", "); }

}  // namespace

// Used when the store reports that a change did not apply. The entry is read again, so the
// conflict carries its present state and not the one the caller acted on; if that read fails, its
// error is returned instead.
Error Inbox::conflict(const base::Context& ctx, std::string_view source, int64_t id) {
  auto e = Get(ctx, source, id);
  if (!e) return e.error();
  return Conflict(std::move(*e));
}

// Text of nothing but white space counts as missing: refused when required, otherwise an empty
// optional. The limit counts characters, not bytes, and applies after trimming.
Result<std::optional<std::string>> Inbox::cleanText(const std::optional<std::string>& text, bool required,
                                                    size_t limit) {
  if (!text) {
    if (required) return Refuse("text is required");
    return std::optional<std::string>();
  }
  std::string_view t = base::TrimPySpace(*text);
  if (t.empty()) {
    if (required) return Refuse("text is required");
    return std::optional<std::string>();
  }
  if (base::RuneCount(t) > limit) return Refuse(fmt::format("text is at most {} characters", limit));
  return std::optional<std::string>(std::string(t));
}

Result<json::Obj> Inbox::ActKey(const base::Context& ctx, std::string_view key, std::string_view action,
                                const std::optional<std::string>& text, const json::Value& until) {
  Key k = TRY(ParseKey(key));
  return Act(ctx, k.Source, k.ID, action, text, until);
}

// Checks the entry as read, then hands over to the method for its source and action. The entry may
// change between that read and the write, so each path also turns a change the store or runner did
// not accept into a conflict.
Result<json::Obj> Inbox::Act(const base::Context& ctx, std::string_view source, int64_t id, std::string_view action,
                             const std::optional<std::string>& text, const json::Value& until) {
  Lookup look;
  Entry e = TRY(entry(ctx, source, id, look));
  if (e.Status != "open" && e.Status != "snoozed") return Conflict(std::move(e.View));
  // The actions the entry shows are the ones it takes: a snoozed item also
  // takes unsnooze, and a question of a kind missing from the kind table
  // can still be answered.
  if (std::find(e.Actions.begin(), e.Actions.end(), action) == e.Actions.end()) {
    return Refuse(fmt::format("{} entries take {}, not {}", e.View.Val("kind").Str(), joinViews(e.Actions),
                              base::PyRepr(action)));
  }
  // The action was already matched against the entry's own list, so a question needs no further
  // choice: whatever the action is called, the text is its answer.
  if (source == "question") return answer(ctx, id, text);
  if (action == "snooze") return snooze(ctx, id, until);
  if (action == "unsnooze") {
    auto it = TRY(store()->UnsnoozeInboxItem(ctx, id));
    if (!it) return conflict(ctx, "item", id);
    return itemView(ctx, *it);
  }
  return close(ctx, e, id, action, text);
}

Result<json::Obj> Inbox::answer(const base::Context& ctx, int64_t id, const std::optional<std::string>& text) {
  auto clean = TRY(cleanText(text, true));
  if (Runner == nullptr) return Error("inbox: no runner to answer questions");
  auto r = Runner->Answer(ctx, id, *clean);
  if (!r) {
    // These two kinds mean the question could not take the answer, so the caller gets its present
    // state; other errors pass through unchanged.
    if (Is(r.error(), runner::kErrValue) || Is(r.error(), core::kErrCoreValue))
      return conflict(ctx, "question", id);
    return std::unexpected(r.error());
  }
  return Get(ctx, "question", id);
}

Result<json::Obj> Inbox::snooze(const base::Context& ctx, int64_t id, const json::Value& until) {
  // The time is validated before the store is touched, so a refused value leaves the item as it
  // was.
  double t = TRY(SnoozeUntil(ctx, until, epoch()));
  auto it = TRY(store()->SnoozeInboxItem(ctx, id, t));
  if (!it) return conflict(ctx, "item", id);
  Agents->TellOutcome(ctx, *it, "snoozed", false, {{"until", fmtTime(ctx, t)}});
  return itemView(ctx, *it);
}

// Text and action are checked first, then a draft whose agent still exists is settled through
// Agents. Everything else is closed in the store, and only after that succeeds is a work item
// ticked or the agent told.
Result<json::Obj> Inbox::close(const base::Context& ctx, const Entry& e, int64_t id, std::string_view action,
                               const std::optional<std::string>& text) {
  auto response = TRY(cleanText(text, action == "request_changes"));
  const OutcomeInfo* out = OutcomeOf(action);
  if (out == nullptr) return Refuse(fmt::format("unknown action {}", base::PyRepr(action)));
  if (e.View.Val("kind").Str() == "agent_draft") {
    // 0 stands for a reference without an agent id, and skips the lookup.
    int64_t agent_id = e.View.Val("ref").Val("agent_id").Int().value_or(0);
    std::optional<store::Agent> agent;
    if (agent_id != 0) agent = TRY(store()->Agent(ctx, agent_id));
    if (agent) {
      // Any action but approve deletes the draft. Both calls get the item's id and the response,
      // and this branch ends by reading the entry again, without the store close and TellOutcome
      // below.
      Result<store::Agent> r = action == "approve" ? Agents->Activate(ctx, agents::Ref(agent_id), id, response)
                                                   : Agents->DeleteDraft(ctx, agents::Ref(agent_id), id, response);
      if (!r) {
        if (Is(r.error(), agents::kErrDraftSettled)) return conflict(ctx, "item", id);
        return std::unexpected(r.error());
      }
      return Get(ctx, "item", id);
    }
    // With the agent gone there is nothing to activate, so approve fails. The other actions fall
    // through to the plain close, so the entry can still leave the inbox.
    if (action == "approve") {
      return core::MakeAgentNotFoundError(json::Value(agent_id));
    }
  }
  auto closed = TRY(store()->CloseInboxItem(ctx, id, out->Status, std::string(out->Outcome), response));
  if (!closed) return conflict(ctx, "item", id);
  if (closed->Kind == "followup" && action == "done") {
    bool stale = false;
    doneFollowup(ctx, *closed, stale);
    // doneFollowup has already sent the agent its own message about the changed due time, so the
    // usual outcome is not sent as well.
    if (stale) return itemView(ctx, *closed);
  }
  Agents->TellOutcome(ctx, *closed, out->Outcome, Waking(action));
  return itemView(ctx, *closed);
}

// Callers must tell three results apart: Item set means found, Err set means the list could not be
// read, and neither means the item is gone. Sweep settles a follow-up whose item is gone but
// leaves one with Err for its next pass.
Inbox::Found Inbox::workItem(const base::Context& ctx, const json::Value& ref) {
  Found f;
  if (Work == nullptr) return f;
  std::string folder(ref.Val("work").Str()), key(ref.Val("key").Str());
  auto view = Work->ReadOpen(ctx, folder);
  if (!view) {
    // A folder the workspace refuses can never hold the list: the same as
    // a missing one. Any other failure may pass.
    if (!Is(view.error(), work::kErrInvalid)) f.Err = view.error();
    return f;
  }
  for (auto& it : view->Items) {
    if (it.Key == key) {
      f.Item = std::move(it);
      break;
    }
  }
  return f;
}

// Two missing due times are equal, one missing is not. Both sides are compared as doubles, so a
// recorded 1700000000.0 matches an item due at 1700000000.
bool sameDue(const work::Item& it, const json::Value& ref) {
  const json::Value* due = ref.Get("due_at");
  std::optional<double> recorded;
  if (due != nullptr && due->IsNumber()) recorded = base::ParseFloat(due->IfNumber()->Text);
  if (it.DueAt.has_value() != recorded.has_value()) return false;
  return !it.DueAt || static_cast<double>(*it.DueAt) == *recorded;
}

// Ticks the work item behind a follow-up just marked done. The inbox item is closed by now, so
// failures here are only logged and do not undo it. An item that is gone, unreadable or already
// done is left alone.
void Inbox::doneFollowup(const base::Context& ctx, const store::InboxItem& closed, bool& stale) {
  Found f = workItem(ctx, closed.Ref);
  if (!f.Item || f.Item->Done) return;
  const work::Item& it = *f.Item;
  std::string folder(closed.Ref.Val("work").Str());
  if (!sameDue(it, closed.Ref)) {
    // The item was given another due time after this follow-up was made, so it is not ticked. The
    // flag is set before the agent is told and holds even if telling fails.
    stale = true;
    json::Obj event{{"inbox", json::Obj{{"id", closed.ID}, {"kind", "followup"}, {"outcome", "done"}}}};
    auto r = Agents->Tell(ctx, closed.AgentID, Agents->FormatOutcome(ctx, "done_stale", closed), event, false);
    if (!r) logf("cannot tell the outcome of inbox item {}: {}", closed.ID, r.error().What());
    return;
  }
  work::ItemPatch patch;
  patch.State = "done";
  auto r = Work->UpdateItem(ctx, folder, it.Line, it.Key, "", patch, "");
  if (!r) logf("cannot tick {} in {}: {}", it.Title, folder, r.error().What());
}

// ---- snooze times

std::vector<Preset> Inbox::SnoozePresets(const base::Context& ctx, std::optional<double> now) {
  double at = now ? *now : epoch();
  work::Zone_t zone = Work != nullptr ? Work->Zone(ctx) : work::UTC();
  if (zone == nullptr) zone = work::UTC();
  date::sys_seconds sys{std::chrono::seconds{static_cast<int64_t>(std::floor(at))}};
  auto local = zone->to_local(sys);
  // Days since the epoch on the zone's own calendar, so the sums below are wall-clock seconds: day
  // 20000 at 18:00 is 20000 * 86400 + 64800 = 1728064800. LocalToInstant then turns them into real
  // time, which keeps 18:00 at 18:00 across a clock change.
  int64_t day = date::floor<date::days>(local).time_since_epoch().count();
  double evening = work::LocalToInstant(zone, day * 86400 + 18 * 3600);
  // At 18:00 sharp or later the evening meant is the next day's; at 17:59 it is a minute away.
  if (!(evening > at)) evening = work::LocalToInstant(zone, (day + 1) * 86400 + 18 * 3600);
  // This is the next calendar day, not the next morning: at 00:30 it lies 32.5 hours ahead,
  // barring a clock change.
  double tomorrow = work::LocalToInstant(zone, (day + 1) * 86400 + 9 * 3600);
  return {{"1h", at + 3600}, {"evening", evening}, {"tomorrow", tomorrow}};
}

// Takes a preset's name, a number or a string holding one, and returns epoch seconds later than
// now and no later than kLatestTime. Anything else is refused.
Result<double> Inbox::SnoozeUntil(const base::Context& ctx, const json::Value& value, std::optional<double> now) {
  double at = now ? *now : epoch();
  std::optional<double> t;
  if (const auto* s = value.IfString()) {
    // The presets are worked out from the same instant as the check below, so one call never mixes
    // two readings of the clock.
    for (const auto& p : SnoozePresets(ctx, at))
      if (p.Key == *s) return p.Until;
    t = base::ParseFloat(base::TrimUnicodeSpace(*s));
  } else if (const auto* n = value.IfNumber()) {
    t = base::ParseFloat(n->Text);
  } else if (const auto* b = value.IfBool()) {
    t = *b ? 1.0 : 0.0;
  }
  if (!t) return Refuse(kUntilMessage);
  if (std::isnan(*t)) return Refuse(kFutureMessage);
  // Infinite times and times past the year 9999 cannot be shown or kept.
  if (std::isinf(*t)) return Refuse(kUntilMessage);
  if (*t > kLatestTime) return Refuse(kUntilMessage);
  // The comparison is strict, so a time equal to now is refused too.
  if (!(*t > at)) return Refuse(kFutureMessage);
  return *t;
}

std::string Inbox::fmtTime(const base::Context& ctx, double secs) {
  work::Zone_t zone = Work != nullptr ? Work->Zone(ctx) : work::UTC();
  if (zone == nullptr) zone = work::UTC();
  auto [day, hm] = work::LogStamp(zone, secs);
  date::sys_seconds sys{std::chrono::seconds{static_cast<int64_t>(std::floor(secs))}};
  // The abbreviation is looked up for the shown time and not for now, so a snooze that crosses a
  // clock change carries the name in force when it ends.
  return fmt::format("{} {} {}", day, hm, zone->get_info(sys).abbrev);
}

}  // namespace orim::inbox
