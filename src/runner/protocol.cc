// The engine's line protocol: the input line and how stored messages
// become turns, the flags of a message's event, and the reader of every
// output line (bookkeeping, steps, messages, engine limit notices, the
// retry nudge, closing the input and settling at a result).
#include <re2/re2.h>

#include <chrono>
#include <ctime>
#include <thread>

#include "base/strings.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "runner/counting.h"
#include "runner/runner.h"
#include "runner/limits.h"
#include "runner/lines.h"
#include "runner/oversize.h"
#include "runner/reset.h"
#include "text/clean.h"

namespace orim::runner {

// ---- event flags and values

namespace {

// Gives null for a value that is not an object, so the flag readers below treat a message without
// an event like one whose event lacks the key.
const json::Value* Member(const json::Value& ev, std::string_view key) {
  return ev.IsObj() ? ev.Get(key) : nullptr;
}

}  // namespace

// Strict: only the JSON value true counts. A number 1 or a string "true" is not auto, whereas
// isAction goes through truthy and accepts a nonzero number.
bool IsAuto(const json::Value& ev) {
  const json::Value* a = Member(ev, "auto");
  return a != nullptr && a->IsBool() && a->Bool();
}

bool IsQuiet(const json::Value& ev) {
  const json::Value* a = Member(ev, "quiet");
  return a != nullptr && a->IsBool() && a->Bool();
}

bool isAction(const json::Value& ev) { return truthy(Member(ev, "action")); }

bool autoEvent(const json::Value& ev) { return !ev.IsInvalid() && IsAuto(ev); }

// Truth by value and not by type: an absent member and JSON null are false, and a number is false
// only when it equals zero, so 0 and 0.0 are false and 0.5 is true.
bool truthy(const json::Value* v) {
  if (v == nullptr || v->IsNull()) return false;
  if (const json::Number* n = v->IfNumber()) {
    auto d = v->Double();
    // A number that yields no double cannot be compared with zero and counts as true.
    if (!d) return true;
    (void)n;
    return *d != 0;
  }
  return json::Truthy(*v);
}

// Text form of any member: a string comes back without quotes, a number as its stored text with no
// detour through double, which would round long integers, and other values as JSON. Null pointers
// and failed encodings give an empty string.
std::string str(const json::Value* v) {
  if (v == nullptr) return "";
  if (v->IsString()) return std::string(v->Str());
  if (const json::Number* n = v->IfNumber()) return n->Text;
  return json::Marshal(*v).value_or("");
}

// A line that parses but is not an object, such as `42` or `[]`, is refused in the same way as
// broken JSON.
std::optional<json::Obj> decodeEvent(std::string_view line) {
  auto v = json::ParseJSON(line);
  if (!v || !v->IsObj()) return std::nullopt;
  return std::move(*v->IfObj());
}

// ---- input

std::string UserLine(std::string_view text) {
  json::Obj line{{"type", "user"},
                 {"message", json::Obj{{"role", "user"}, {"content", text::CleanString(text)}}}};
  // The newline ends the record. Line breaks inside the text are escaped by JSON, so one message
  // stays one line for the engine.
  return json::PyDumps(line, false).value_or("") + "\n";
}

// Merges runs of ordinary messages into one turn, joined by blank lines, and gives each slash
// command that came as an action a turn of its own. Messages 1 "a", 2 "/clear" (action), 3 "b" and
// 4 "c" become three turns with ids {1}, {2} and {3, 4}. A "/" text without the action flag is
// merged like any other.
std::vector<turn> inputTurns(const std::vector<store::Message>& msgs) {
  std::vector<turn> out;
  std::vector<std::string> texts;
  turnInfo group;
  bool all_auto = true;
  auto flush = [&] {
    // Two commands in a row, or a command at the start, would otherwise produce an empty turn.
    if (texts.empty()) return;
    // One message that is not auto makes the whole merged turn count as not quiet.
    group.quiet = all_auto;
    out.push_back(turn{base::Join(texts, "\n\n"), group});
    texts.clear();
    group = turnInfo{};
    all_auto = true;
  };
  for (const auto& m : msgs) {
    if (isAction(m.Event) && base::HasPrefix(m.Text, "/")) {
      // Ordinary messages collected so far must go out before the command, or the engine would see
      // them in the wrong order.
      flush();
      out.push_back(turn{m.Text, turnInfo{IsAuto(m.Event), true, {m.ID}}});
      continue;
    }
    texts.push_back(m.Text);
    group.ids.push_back(m.ID);
    all_auto = all_auto && IsAuto(m.Event);
  }
  flush();
  return out;
}

// Drops auto messages that carry no string reason, but only when something else is waiting beside
// them; when they are alone they are returned and run as usual. An auto message with a reason
// counts as real input here, even if the reason is empty.
std::vector<store::Message> Runner::withdrawAuto(const base::Context& ctx, int64_t task,
                                                 std::vector<store::Message> msgs) {
  std::vector<store::Message> rest;
  std::vector<int64_t> withdraw;
  for (const auto& m : msgs) {
    const json::Value* reason = Member(m.Event, "reason");
    const bool has_reason = reason != nullptr && reason->IsString();
    if (IsAuto(m.Event) && !has_reason) {
      withdraw.push_back(m.ID);
    } else {
      rest.push_back(m);
    }
  }
  if (withdraw.empty() || rest.empty()) return msgs;
  // The rows are deleted before the shorter list is returned. If that fails, the full list goes
  // back, so what is delivered still matches what the store holds.
  if (auto r = Store->DeleteMessages(ctx, task, withdraw); !r) {
    logf("task {}: could not withdraw the idle reflect: {}", task, r.error().What());
    return msgs;
  }
  logf("task {}: new input arrived; the queued idle reflect is withdrawn", task);
  return rest;
}

// ---- output

namespace {

// Needs the limit phrase, a separator and "reset" together, or "limit reached|" with ten digits.
// "5-hour limit reached · resets 3am" matches; a sentence that only mentions a usage limit does
// not.
const RE2& LimitRE() {
  static const RE2 re(
      "(?i)(?:hit your \\w+ limit|\\b(?:usage|session|weekly|\\d+-hour) limit(?: reached)?|limit reached)"
      "\\s*[·∙•.,:;|–—-]\\s*(?:your limit will\\s+)?resets?\\b|limit reached\\|\\d{10}");
  return re;
}

// The word boundary demands exactly ten digits after the bar; a longer run of digits is not cut
// down to its first ten.
const RE2& EpochRE() {
  static const RE2 re("\\|(\\d{10})\\b");
  return re;
}

const RE2& GlitchToolRE() {
  static const RE2 re("InputValidationError: (\\S+) failed");
  return re;
}

// nudge() replaces {tool} with the name that toolGlitch found.
const char* const kNudgeText =
    "[orim-agent] Your last tool call ({tool}) reached the engine with empty or missing arguments \u2014 a "
    "transmission glitch, not a refusal or a permission problem. Re-issue that same call with its full "
    "arguments and continue the task the owner asked for (anything the owner already approved stays "
    "approved).";

}  // namespace

// The sum of the positive token counts of an assistant message's usage.
int64_t contextTokens(const json::Obj& ev) {
  const json::Value& usage = ev.Val("message").Val("usage");
  int64_t sum = 0;
  for (const char* k : {"input_tokens", "cache_read_input_tokens", "cache_creation_input_tokens"}) {
    // Missing, non-integer and negative counts are skipped, so a partial usage still gives a sum:
    // 1200 input and 45000 cache-read tokens without the third key make 46200.
    if (auto n = usage.Val(k).Int(); n && *n > 0) sum += *n;
  }
  return sum;
}

namespace {

// For log lines only: uses the process's own time zone, not the owner's, and drops fractions of a
// second.
std::string LocalTime(double secs) {
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

// A text of more than 300 characters is never a notice, so a long answer that quotes such a phrase
// does not pause the runner.
bool limitNotice(std::string_view text) {
  if (base::RuneCount(text) > 300) return false;
  return RE2::PartialMatch(text, LimitRE());
}

// Returns seconds since the epoch. The zone and the current time matter only when the epoch form
// is absent.
double ParseReset(std::string_view text, const std::string& zone, Time now) {
  // The epoch form ("…|1767225600") names the moment itself; otherwise the
  // clock form, else an hour from now.
  std::string digits;
  if (RE2::PartialMatch(text, EpochRE(), &digits)) return std::stod(digits);
  return parseResetClock(text, zone, now);
}

// Finds the first failed tool result that complains of missing arguments and returns the tool's
// name; an empty string means there was none. The map leads from tool-use ids to names.
std::string toolGlitch(const json::Obj& ev, const std::map<std::string, std::string>& tools) {
  const json::List* content = ev.Val("message").Val("content").IfList();
  if (content == nullptr) return "";
  for (const auto& b : *content) {
    if (!b.IsObj() || b.Val("type").Str() != "tool_result" || !truthy(b.Get("is_error"))) continue;
    std::string text;
    const json::Value& c = b.Val("content");
    // The content may be one string or a list of parts. Parts are joined with spaces so that the
    // searches below see a single text; an object part without a string "text" adds an empty
    // piece.
    if (c.IsString()) {
      text = std::string(c.Str());
    } else if (const json::List* parts = c.IfList()) {
      std::vector<std::string> pieces;
      for (const auto& part : *parts) {
        if (!part.IsObj()) continue;
        const json::Value& t = part.Val("text");
        pieces.emplace_back(t.IsString() ? t.Str() : "");
      }
      text = base::Join(pieces, " ");
    }
    if (text.find("InputValidationError") == std::string::npos) continue;
    // A validation error alone is not enough: a wrong type or value, for example, is left to the
    // model. Only wording about a missing parameter counts.
    if (text.find("required parameter") == std::string::npos && text.find("is missing") == std::string::npos) continue;
    if (const json::Value& id = b.Val("tool_use_id"); id.IsString()) {
      if (auto it = tools.find(std::string(id.Str())); it != tools.end()) return it->second;
    }
    std::string name;
    if (RE2::PartialMatch(text, GlitchToolRE(), &name)) return name;
    // Must not be empty, because the caller would read that as no glitch at all.
    return "a tool";
  }
  return "";
}

// The caller holds mu_. True comes back once per run, for the first notice; p.limited then makes
// later ones return false.
bool Runner::checkLimitLocked(Proc& p, const std::string& text, const std::string& zone) {
  if (p.limited || !limitNotice(text)) return false;
  p.limited = true;
  const double reset = ParseReset(text, zone, now());
  // The pause is shared by all runs and only ever moves later, so a notice with an earlier reset
  // cannot shorten it.
  pausedUntil_ = std::max(pausedUntil_, reset);
  logf("rate limited until {}", LocalTime(pausedUntil_));
  return true;
}

namespace {

// The run's part of the decisions' state, and writing it back.
RunState SnapshotRun(const Proc& p) {
  RunState s;
  s.chat = p.Kind == "chat";
  // Derived for the decisions and not written back, as are the chat flag and the two turns below.
  s.hadHistory = p.resumed || p.results > 0;
  s.turns = p.turns;
  s.background = p.background;
  s.nudges = p.nudges;
  s.results = p.results;
  s.stdinOpen = p.stdinOpen;
  s.limited = p.limited;
  s.stopping = p.stopping;
  s.paused = p.paused;
  s.oversize = p.oversize;
  s.compacted = p.compacted;
  s.synthErr = p.synthErr;
  s.settled = p.settled;
  s.afterResult = p.afterResult;
  s.owed = p.owed;
  s.quietSince = p.quietSince;
  s.ctxTokens = p.ctxTokens;
  s.lastTokens = p.lastTokens;
  s.oversizeWhy = p.oversizeWhy;
  s.glitched = p.glitched;
  s.tools = p.tools;
  s.frontTaken = p.frontTaken;
  // Only the first two waiting turns are shown to the decisions. The queue itself is changed in
  // handleLine, through popTurn and pushTurn.
  if (!p.pend.empty()) s.current = p.pend.front();
  if (p.pend.size() > 1) s.following = p.pend[1];
  return s;
}

void WriteRun(Proc& p, RunState&& s) {
  p.turns = s.turns;
  p.background = s.background;
  p.nudges = s.nudges;
  p.results = s.results;
  p.stdinOpen = s.stdinOpen;
  p.limited = s.limited;
  p.stopping = s.stopping;
  p.paused = s.paused;
  p.oversize = s.oversize;
  p.compacted = s.compacted;
  p.synthErr = s.synthErr;
  p.settled = s.settled;
  p.afterResult = s.afterResult;
  p.owed = s.owed;
  p.quietSince = s.quietSince;
  p.ctxTokens = s.ctxTokens;
  p.lastTokens = s.lastTokens;
  p.oversizeWhy = std::move(s.oversizeWhy);
  p.glitched = std::move(s.glitched);
  p.tools = std::move(s.tools);
  p.frontTaken = s.frontTaken;
}

}  // namespace

// Works in three stages: lookups that may be slow, then the decisions under mu_, then the store
// writes, closing and nudging after the lock is released, as the returned LineActions ask.
void Runner::handleLine(const std::shared_ptr<Proc>& p, std::string_view line) {
  // Counted before parsing, so lines that cannot be parsed are included.
  CountLine(*p);
  std::optional<LineEvent> parsed = ParseLine(line);
  if (!parsed) return;
  const LineEvent& e = *parsed;

  // What the line needs from outside the run, before the lock: the owner's
  // zone for a limit notice, whether core may reset an oversized chat, and
  // with an account source the failure judged against the account (which
  // may probe it).
  std::string zone;
  if (e.limitNotice) {
    if (Reg != nullptr) zone = Reg->Str(base::Context(), "owner.timezone").value_or("");
    if (zone.empty()) zone = Cfg.TZ;
  }
  // With no CanReset callback installed a reset is allowed; with no ResetChat it never is.
  const bool reset_allowed =
      !e.oversizeText.empty() && p->Kind == "chat" && ResetChat && (!CanReset || CanReset(p->TaskID));
  const std::optional<failure> fail =
      Limits ? assessFailure(*p, e.type, e.ev, e.errors, !e.oversizeText.empty()) : std::nullopt;

  LineActions a;
  {
    std::lock_guard lock(mu_);
    Proc& r = *p;
    RunState s = SnapshotRun(r);
    s.resetAllowed = reset_allowed;
    s.limits = Limits != nullptr;
    s.closing = closing_;
    s.outageLimit = limit_ && (limit_->Kind == "overload" || limit_->Kind == "unreachable");
    s.now = now();
    LineStep step = StepRun(e, s);
    // Writes a copy, since DecideActions still reads step below. It has to happen before the limit
    // step, which reads and changes the run itself.
    WriteRun(r, RunState(step.next));
    if (e.kind == "system/init" || e.type == "assistant" || e.type == "user" || e.type == "result") r.began = true;
    // Requires a non-empty queue, as erasing from an empty one is undefined.
    if (step.popTurn) r.pend.erase(r.pend.begin());
    r.replay.insert(r.replay.end(), step.replay.begin(), step.replay.end());
    if (step.clearHold) holds_.erase(r.TaskID);
    if (step.endOutage) limit_.reset();

    // The account-limit step: runner-wide state, applied in place.
    LimitStep lim;
    if (Limits) {
      lim.limitedNow = applyFailureLocked(r, fail, zone);
      lim.limit = r.limit;
      lim.gaveUp = r.gaveUp;
      lim.gaveUpNote = r.gaveUpNote;
      lim.failOverload = fail && fail->overload;
    } else {
      // Without an account source the limit is read from the error texts, stopping at the first
      // one that newly limits the run.
      for (const auto& t : e.errors) {
        if (checkLimitLocked(r, t, zone)) {
          lim.limitedNow = true;
          lim.limitText = t;
          break;
        }
      }
    }
    // Read after the step above, so it covers a limit found in this line as well as one from an
    // earlier line.
    lim.limited = r.limited;
    lim.pausedUntil = pausedUntil_;

    a = DecideActions(e, step, lim);
    WriteRun(r, std::move(a.next));
    if (a.pushTurn) r.pend.push_back(*a.pushTurn);
    if (a.lastResult) r.lastResult = std::move(a.lastResult);
    // Counted while the lock is still held, before the nudge's task exists. Every path below must
    // give it back with one Done(), or a wait on runs_ would not end.
    if (a.nudge) runs_.Add(1);
  }
  if (a.closeInput && p->stdin_) p->stdin_->Close();

  const base::Context bg;
  // A failure here is only logged. Messages left unmarked may be queued a second time by
  // requeueOrphan if the run is lost.
  if (!a.taken.empty()) {
    if (auto r = Store->MarkTaken(bg, a.taken); !r) {
      logf("task {}: could not record the turns the engine took up: {}", p->TaskID, r.error().What());
    }
  }
  // Carries out the writes in the order decided. The first failure returns from the lambda and
  // skips the remaining writes of this line, while settling and nudging below still go ahead.
  auto record = [&]() -> Result<void> {
    for (StoreAction& w : a.store) {
      switch (w.kind) {
        case StoreAction::Kind::kSessionID:
          TRY(Store->UpdateTask(bg, p->TaskID, {{"session_id", store::Arg(std::move(w.text))}}));
          break;
        case StoreAction::Kind::kMessage:
          TRY(Store->AddMessage(bg, newMessage(p->TaskID, w.role, w.text, false, w.value)));
          break;
        case StoreAction::Kind::kStep:
          TRY(Store->AddStep(bg, p->TaskID, w.text, std::move(w.value)));
          break;
        case StoreAction::Kind::kLimit:
          TRY(recordLimit(bg, p->TaskID, w.limit, w.until));
          break;
      }
    }
    return Ok();
  };
  if (auto r = record(); !r) logf("task {}: bad event: {}", p->TaskID, r.error().What());
  // Comes after the writes above, so the line's messages and steps are attempted before the task
  // is settled.
  if (a.settle) settleTask(p);
  if (a.refusedAgain) {
    logf("task {}: the engine refused the session as too large again ({}); not resetting it twice in a row, the "
         "turn fails (clear the chat to start over)",
         p->TaskID, clean(a.oversizeText));
  }
  if (a.compactSize > 0) queueCompact(*p, a.compactSize);
  if (a.nudge) {
    logf("task {}: empty {} call ended the turn; nudging it to retry ({}/{})", p->TaskID, a.nudgeTool, a.nudgeNo,
         kMaxNudges);
    // The task holds its own reference to the run, which keeps it alive until the nudge is
    // written.
    if (!tasks_.Go(fmt::format("task {} nudge", p->TaskID),
                   [this, p, tool = a.nudgeTool, no = a.nudgeNo](const base::Context&) {
                     base::Guarded(fmt::format("task {} nudge", p->TaskID), Logf, [&] { nudge(p, tool, no); });
                     runs_.Done();
                   })) {
      runs_.Done();  // the runner is stopping: no nudge
    }
  }
}

// Records the nudge first and sends it second. Store errors are logged and do not stop the retry;
// the step is tried only when the message was saved.
void Runner::nudge(const std::shared_ptr<Proc>& p, const std::string& tool, int number) {
  std::string text = kNudgeText;
  base::ReplaceAll(text, "{tool}", tool);
  const base::Context bg;
  if (auto r = Store->AddMessage(bg, newMessage(p->TaskID, "system", text, false)); !r) {
    logf("task {}: could not record the retry nudge: {}", p->TaskID, r.error().What());
  } else if (auto s = Store->AddStep(bg, p->TaskID, "retry_nudge",
                                     json::Obj{{"tool", tool}, {"nudge", number}, {"max", kMaxNudges}});
             !s) {
    logf("task {}: could not record the retry nudge: {}", p->TaskID, s.error().What());
  }
  // A nudge that could not be written gets no answer, so its turn is taken off the count again.
  if (!writeRaw(p, text)) {
    std::lock_guard lock(mu_);
    --p->turns;
  }
}

}  // namespace orim::runner
