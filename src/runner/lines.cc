// The engine line read into an event, and the two pure decisions over it
// and the run's state (see lines.h).
#include "runner/lines.h"

#include "base/strings.h"
#include "kelmoauth/limits.h"
#include "runner/oversize.h"

namespace orim::runner {

std::optional<LineEvent> ParseLine(std::string_view line) {
  auto decoded = decodeEvent(line);
  if (!decoded) return std::nullopt;
  LineEvent e;
  e.ev = std::move(*decoded);
  // Bound to the event's own copy, since decoded has been moved from.
  const json::Obj& ev = e.ev;
  e.raw = std::string(base::TrimSpace(line));
  e.type = ev.Val("type").IsString() ? std::string(ev.Val("type").Str()) : "";
  e.kind = e.type;
  // Type "system" with subtype "init" gives "system/init", the form compared below and in StepRun.
  // An unset subtype leaves the bare type.
  if (const json::Value* sub = ev.Get("subtype"); truthy(sub)) e.kind += "/" + str(sub);
  const json::Value& origin = ev.Val("origin");
  e.originResult = e.type == "result" && origin.Val("kind").IsString() && !origin.Val("kind").Str().empty();
  const json::Value& model = ev.Val("message").Val("model");
  e.synthetic = model.IsString() && model.Str() == "<synthetic>";
  e.isError = truthy(ev.Get("is_error"));
  // Both signs are needed, as a result can say "success" and still carry is_error.
  e.success = ev.Val("subtype").Str() == "success" && !e.isError;

  e.assistant = e.type == "assistant";
  if (e.assistant) {
    if (const json::List* content = ev.Val("message").Val("content").IfList()) {
      for (const auto& b : *content) {
        if (!b.IsObj()) continue;
        const std::string_view bt = b.Val("type").Str();
        if (bt == "text" && b.Val("text").IsString()) {
          std::string t = unwrapBlockText(std::string(b.Val("text").Str()));
          if (!t.empty()) e.texts.push_back(std::move(t));
        } else if (bt == "tool_use" && b.Val("id").IsString() && !b.Val("id").Str().empty()) {
          const json::Value& name = b.Val("name");
          e.calls.emplace_back(std::string(b.Val("id").Str()),
                               name.IsString() && !name.Str().empty() ? std::string(name.Str()) : "a tool");
        }
      }
    }
  }
  e.errors = e.texts;
  // A result's text joins the errors but not the texts: it is searched for refusals, yet
  // DecideActions doesn't store it as an assistant message.
  if (e.type == "result" && ev.Val("result").IsString()) e.errors.emplace_back(ev.Val("result").Str());
  for (const auto& t : e.errors) {
    if (limitNotice(t)) {
      e.limitNotice = true;
      break;
    }
  }
  for (const auto& t : e.errors) {
    if (OversizeError(t)) {
      e.oversizeText = t;
      break;
    }
  }
  e.ctxSize = e.assistant ? contextTokens(ev) : 0;
  if (e.kind == "system/background_tasks_changed") {
    // Without a list the field stays unset and StepRun keeps the old count; an empty list sets it
    // to 0.
    if (const json::List* tasks = ev.Val("tasks").IfList()) e.background = static_cast<int>(tasks->size());
  }
  if (e.kind == "system/init") {
    if (const json::Value& sid = ev.Val("session_id"); sid.IsString() && !sid.Str().empty()) {
      e.sessionID = std::string(sid.Str());
    }
  }
  return e;
}

// Works on a copy: s still shows the run before the line, r the state being built. Pending turns
// are not removed here, just reported through popTurn.
LineStep StepRun(const LineEvent& e, const RunState& s) {
  LineStep out;
  RunState& r = out.next;
  r = s;
  if (e.background) r.background = *e.background;
  // Progress lines don't count as activity, so they leave the quiet time and the after-result
  // marks alone.
  if (e.type != "tool_progress") {
    r.afterResult = e.type == "result";
    r.owed = false;
    r.quietSince = s.now;
  }
  // Calls are noted before the glitch check, which needs the names when a later "user" line brings
  // the tool results.
  for (const auto& [id, name] : e.calls) r.tools[id] = name;
  if (e.type == "user") {
    if (std::string g = toolGlitch(e.ev, r.tools); !g.empty()) r.glitched = g;
  }
  const turnInfo cur = s.current.value_or(turnInfo{});
  // Marks a written turn as taken up by the engine, once.
  auto take = [&](const std::optional<turnInfo>& front) {
    if (!front || r.frontTaken) return;
    r.frontTaken = true;
    out.taken.insert(out.taken.end(), front->ids.begin(), front->ids.end());
  };
  // The engine's own output for a turn (its start, its replies, its tool
  // results) shows it took the first written turn up.
  if (e.kind == "system/init" || e.type == "assistant" || e.type == "user") take(s.current);
  const bool oversized = !e.oversizeText.empty();
  if (e.assistant) {
    // Keeps the largest context seen in the turn; the result line reads it and then sets it back
    // to 0.
    r.ctxTokens = std::max(r.ctxTokens, e.ctxSize);
    // Remembered until the result, which may itself come without an error flag.
    if (oversized && e.synthetic) r.synthErr = true;
  }
  // A synthetic refusal of a resumed chat that is about to be reset is
  // kept out of the owner's view: the fresh session answers instead.
  const bool quiet_store = e.assistant && s.resetAllowed && s.hadHistory && e.synthetic;
  out.quiet = cur.quiet || quiet_store;
  if (e.type == "result") {
    // The size text alone is not enough, as a normal reply could contain it. A slash turn, an
    // error flag or an earlier synthetic refusal must back it up, in a chat that has history.
    const bool refused = oversized && r.chat && s.hadHistory && (cur.slash || e.isError || r.synthErr);
    if (refused && s.resetAllowed) {
      r.oversize = true;
      if (r.oversizeWhy.empty()) r.oversizeWhy = clean(e.oversizeText);
      // Quiet and slash turns are not handed on for replay.
      if (!cur.quiet && !cur.slash) out.replay = cur.ids;
    } else if (refused) {
      out.refusedAgain = true;
    } else if (e.success) {
      out.clearHold = true;
      out.endOutage = s.outageLimit;
      r.lastTokens = r.ctxTokens;
      // Compaction is asked for once per run, when the context is strictly above kCompactTokens
      // and nothing is ending or holding the run.
      if (r.chat && !cur.slash && !r.oversize && !r.compacted && !r.limited && !r.stopping &&
          r.ctxTokens > kCompactTokens && !r.paused && !s.closing) {
        r.compacted = true;
        out.compactSize = r.ctxTokens;
      }
    }
    r.ctxTokens = 0;
    r.synthErr = false;
    // A background task's result ends no pending turn. It is noted as owed while written turns
    // still wait for theirs.
    r.owed = e.originResult && r.turns > 0;
    if (!e.originResult) {
      --r.turns;
      // The order matters. The finished turn is marked first, in case its result is the first sign
      // of it; then the flag is cleared for the next one. With current {7} already taken and
      // following {8}, the line reports just 8 and the flag ends up true for 8's turn.
      take(s.current);
      out.popTurn = s.current.has_value();
      r.frontTaken = false;
      // With its result for the turn before, the engine reads the next
      // written turn.
      take(s.following);
    }
    ++r.results;
  }
  return out;
}

// Builds the final state and the writes from both earlier steps without performing them. The limit
// step ran after StepRun, so its view of limited replaces the one in step.next.
LineActions DecideActions(const LineEvent& e, const LineStep& step, const LimitStep& lim) {
  LineActions out;
  out.next = step.next;
  RunState& r = out.next;
  r.limited = lim.limited;
  // Still the turn this result belongs to, since popTurn has not been carried out yet.
  const turnInfo cur = step.next.current.value_or(turnInfo{});
  const bool result = e.type == "result";
  if (result) out.lastResult = e.ev;

  // The owner's notice that replaces the engine's refusal texts in what is
  // stored: the run's limit while it is limited, else the outage
  // back-off's give-up note.
  std::string notice, stored = e.raw;
  bool gave_up_overload = false;
  if (r.limits) {
    const bool gave_up = !lim.limitedNow && lim.gaveUp;
    gave_up_overload = gave_up && lim.failOverload;
    if (lim.limited) {
      notice = kelmoauth::Text(lim.limit);
    } else if (gave_up) {
      notice = lim.gaveUpNote;
    }
    if (!notice.empty()) {
      // The stored step and the result the outcome reads both carry the
      // notice instead of the engine's raw refusal.
      stored = scrubEvent(e.ev, stored, notice);
      // A scrubbed text that doesn't decode leaves the original event as the last result.
      if (result && stored != e.raw) {
        if (auto scrubbed = decodeEvent(stored)) out.lastResult = std::move(*scrubbed);
      }
    }
  }
  if (result) {
    // Comes before the closing checks on purpose: the added turn lifts the count from 0 to 1,
    // which keeps the input open for the nudge. With kMaxNudges at 2, a third glitched turn gets
    // none.
    if (!r.glitched.empty() && !e.isError && e.success && r.nudges < kMaxNudges && r.stdinOpen && !r.limited &&
        !r.stopping && !r.paused && !r.closing) {
      out.nudge = true;
      out.nudgeNo = ++r.nudges;
      out.nudgeTool = r.glitched;
      ++r.turns;
      out.pushTurn = turnInfo{cur.quiet, false, {}};
    }
    // Glitch and tool names don't outlive a result, nudged or not.
    r.glitched.clear();
    r.tools.clear();
  }
  // A fresh limit or an oversized session closes the input at once, without waiting for a result.
  if ((lim.limitedNow || r.oversize) && r.stdinOpen) {
    r.stdinOpen = false;
    out.closeInput = true;
  }
  // Otherwise the input closes at a result, once no turn and no background task is left, or when
  // the run is limited.
  if (result && r.stdinOpen && (r.limited || (r.turns <= 0 && r.background == 0))) {
    r.stdinOpen = false;
    out.closeInput = true;
  }
  // Background tasks may keep the input open but don't delay settling. A nudge or a coming reset
  // does, as the answer is still to come.
  out.settle = result && !out.nudge && !r.oversize && (r.turns <= 0 || (r.settled && !r.stdinOpen));

  if (!e.sessionID.empty()) {
    out.store.push_back(StoreAction{StoreAction::Kind::kSessionID, "", e.sessionID, json::Value(), {}, 0});
  }
  json::Value event;
  if (step.quiet) event = json::Obj{{"quiet", true}};
  for (const auto& t : e.texts) {
    // Under a notice the engine's refusal texts are not shown as replies.
    if (!notice.empty() &&
        (e.synthetic || limitNotice(t) || overloadText(t) || apiErrorText(t) || connectionText(t))) {
      continue;
    }
    out.store.push_back(StoreAction{StoreAction::Kind::kMessage, "assistant", t, event, {}, 0});
  }
  // The step is stored even when its texts were held back above, with the notice in place of the
  // refusal.
  out.store.push_back(StoreAction{StoreAction::Kind::kStep, "", e.kind, json::RawJSON{stored}, {}, 0});
  const std::optional<Limit> applied = r.limits && lim.limitedNow ? lim.limit : std::nullopt;
  if (applied) {
    // An outage holds one task, so its end is that task's retry time; an account limit uses the
    // runner's pause.
    const bool outage = applied->Kind == "overload" || applied->Kind == "unreachable";
    const double until =
        outage ? std::chrono::duration<double>(applied->RetryAt.time_since_epoch()).count() : lim.pausedUntil;
    out.store.push_back(StoreAction{StoreAction::Kind::kLimit, "", "", json::Value(), *applied, until});
  } else if (lim.limitedNow) {
    out.store.push_back(StoreAction{StoreAction::Kind::kStep, "", "rate_limit",
                                    json::Obj{{"text", lim.limitText}, {"until", lim.pausedUntil}}, {}, 0});
  } else if (gave_up_overload) {
    out.store.push_back(StoreAction{StoreAction::Kind::kMessage, "system", notice, json::Value(), {}, 0});
  }
  out.taken = step.taken;
  out.refusedAgain = step.refusedAgain;
  if (out.refusedAgain) out.oversizeText = e.oversizeText;
  out.compactSize = step.compactSize;
  return out;
}

}  // namespace orim::runner
