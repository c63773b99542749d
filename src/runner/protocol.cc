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
#include "runner/runner.h"
#include "runner/limits.h"
#include "runner/oversize.h"
#include "runner/reset.h"
#include "text/clean.h"

namespace orim::runner {

// ---- event flags and values

namespace {

const json::Value* Member(const json::Value& ev, std::string_view key) {
  return ev.IsObj() ? ev.Get(key) : nullptr;
}

}  // namespace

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

bool truthy(const json::Value* v) {
  if (v == nullptr || v->IsNull()) return false;
  if (const json::Number* n = v->IfNumber()) {
    auto d = v->Double();
    if (!d) return true;
    (void)n;
    return *d != 0;
  }
  return json::Truthy(*v);
}

std::string str(const json::Value* v) {
  if (v == nullptr) return "";
  if (v->IsString()) return std::string(v->Str());
  if (const json::Number* n = v->IfNumber()) return n->Text;
  return json::Marshal(*v).value_or("");
}

std::optional<json::Obj> decodeEvent(std::string_view line) {
  auto v = json::ParseJSON(line);
  if (!v || !v->IsObj()) return std::nullopt;
  return std::move(*v->IfObj());
}

// ---- input

std::string UserLine(std::string_view text) {
  json::Obj line{{"type", "user"},
                 {"message", json::Obj{{"role", "user"}, {"content", text::CleanString(text)}}}};
  return json::PyDumps(line, false).value_or("") + "\n";
}

std::vector<turn> inputTurns(const std::vector<store::Message>& msgs) {
  std::vector<turn> out;
  std::vector<std::string> texts;
  turnInfo group;
  bool all_auto = true;
  auto flush = [&] {
    if (texts.empty()) return;
    group.quiet = all_auto;
    out.push_back(turn{base::Join(texts, "\n\n"), group});
    texts.clear();
    group = turnInfo{};
    all_auto = true;
  };
  for (const auto& m : msgs) {
    if (isAction(m.Event) && base::HasPrefix(m.Text, "/")) {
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
  if (auto r = Store->DeleteMessages(ctx, task, withdraw); !r) {
    logf("task {}: could not withdraw the idle reflect: {}", task, r.error().What());
    return msgs;
  }
  logf("task {}: new input arrived; the queued idle reflect is withdrawn", task);
  return rest;
}

// ---- output

namespace {

// Marks the first written turn as taken up by the engine, once; its
// message ids join `ids`, to be recorded.
void takeFront(Proc& r, std::vector<int64_t>& ids) {
  if (r.pend.empty() || r.frontTaken) return;
  r.frontTaken = true;
  ids.insert(ids.end(), r.pend.front().ids.begin(), r.pend.front().ids.end());
}

const RE2& LimitRE() {
  static const RE2 re(
      "(?i)(?:hit your \\w+ limit|\\b(?:usage|session|weekly|\\d+-hour) limit(?: reached)?|limit reached)"
      "\\s*[·∙•.,:;|–—-]\\s*(?:your limit will\\s+)?resets?\\b|limit reached\\|\\d{10}");
  return re;
}

const RE2& EpochRE() {
  static const RE2 re("\\|(\\d{10})\\b");
  return re;
}

const RE2& GlitchToolRE() {
  static const RE2 re("InputValidationError: (\\S+) failed");
  return re;
}

constexpr int kMaxNudges = 2;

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
    if (auto n = usage.Val(k).Int(); n && *n > 0) sum += *n;
  }
  return sum;
}

namespace {

std::string LocalTime(double secs) {
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

bool limitNotice(std::string_view text) {
  if (base::RuneCount(text) > 300) return false;
  return RE2::PartialMatch(text, LimitRE());
}

double ParseReset(std::string_view text, const std::string& zone, Time now) {
  // The epoch form ("…|1767225600") names the moment itself; otherwise the
  // clock form, else an hour from now.
  std::string digits;
  if (RE2::PartialMatch(text, EpochRE(), &digits)) return std::stod(digits);
  return parseResetClock(text, zone, now);
}

std::string toolGlitch(const json::Obj& ev, const std::map<std::string, std::string>& tools) {
  const json::List* content = ev.Val("message").Val("content").IfList();
  if (content == nullptr) return "";
  for (const auto& b : *content) {
    if (!b.IsObj() || b.Val("type").Str() != "tool_result" || !truthy(b.Get("is_error"))) continue;
    std::string text;
    const json::Value& c = b.Val("content");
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
    if (text.find("required parameter") == std::string::npos && text.find("is missing") == std::string::npos) continue;
    if (const json::Value& id = b.Val("tool_use_id"); id.IsString()) {
      if (auto it = tools.find(std::string(id.Str())); it != tools.end()) return it->second;
    }
    std::string name;
    if (RE2::PartialMatch(text, GlitchToolRE(), &name)) return name;
    return "a tool";
  }
  return "";
}

bool Runner::checkLimitLocked(Proc& p, const std::string& text, const std::string& zone) {
  if (p.limited || !limitNotice(text)) return false;
  p.limited = true;
  const double reset = ParseReset(text, zone, now());
  pausedUntil_ = std::max(pausedUntil_, reset);
  logf("rate limited until {}", LocalTime(pausedUntil_));
  return true;
}

void Runner::handleLine(const std::shared_ptr<Proc>& p, std::string_view line) {
  auto decoded = decodeEvent(line);
  if (!decoded) return;
  const json::Obj& ev = *decoded;
  const std::string type = ev.Val("type").IsString() ? std::string(ev.Val("type").Str()) : "";
  std::string kind = type;
  if (const json::Value* sub = ev.Get("subtype"); truthy(sub)) kind += "/" + str(sub);
  const json::Value& origin = ev.Val("origin");
  const bool origin_result = type == "result" && origin.Val("kind").IsString() && !origin.Val("kind").Str().empty();

  std::vector<std::string> texts;
  std::vector<std::pair<std::string, std::string>> calls;
  const bool assistant = type == "assistant";
  if (assistant) {
    if (const json::List* content = ev.Val("message").Val("content").IfList()) {
      for (const auto& b : *content) {
        if (!b.IsObj()) continue;
        const std::string_view bt = b.Val("type").Str();
        if (bt == "text" && b.Val("text").IsString()) {
          std::string t = unwrapBlockText(std::string(b.Val("text").Str()));
          if (!t.empty()) texts.push_back(std::move(t));
        } else if (bt == "tool_use" && b.Val("id").IsString() && !b.Val("id").Str().empty()) {
          const json::Value& name = b.Val("name");
          calls.emplace_back(std::string(b.Val("id").Str()),
                             name.IsString() && !name.Str().empty() ? std::string(name.Str()) : "a tool");
        }
      }
    }
  }
  std::vector<std::string> errors = texts;
  if (type == "result" && ev.Val("result").IsString()) errors.emplace_back(ev.Val("result").Str());

  std::string zone;
  for (const auto& e : errors) {
    if (!limitNotice(e)) continue;
    if (Reg != nullptr) zone = Reg->Str(base::Context(), "owner.timezone").value_or("");
    if (zone.empty()) zone = Cfg.TZ;
    break;
  }
  const int64_t ctx_size = assistant ? contextTokens(ev) : 0;
  // With an account source, the refusal is judged against the account
  // (which may probe it, so before the lock is taken).
  std::string oversize_text;
  for (const auto& e : errors) {
    if (OversizeError(e)) {
      oversize_text = e;
      break;
    }
  }
  const bool reset_allowed =
      !oversize_text.empty() && p->Kind == "chat" && ResetChat && (!CanReset || CanReset(p->TaskID));
  bool refused_again = false;
  int64_t compact_size = 0;
  const std::optional<failure> fail =
      Limits ? assessFailure(*p, type, ev, errors, !oversize_text.empty()) : std::nullopt;
  // The limit applied by this line (to record), and the owner's notice
  // that replaces the engine's refusal texts in what is stored: the run's
  // limit while it is limited, else the outage back-off's give-up note.
  std::optional<Limit> applied;
  std::string notice, stored = std::string(base::TrimSpace(line));
  bool gave_up_overload = false;

  bool close_input = false, settle_now = false, send_nudge = false, limited_now = false, quiet = false;
  std::vector<int64_t> taken;  // messages of the turns the engine took up with this line
  std::string limit_text, nudge_tool;
  int nudge_no = 0;
  double pause = 0;
  {
    std::lock_guard lock(mu_);
    Proc& r = *p;
    const bool had_history = r.resumed || r.results > 0;
    if (kind == "system/background_tasks_changed") {
      if (const json::List* tasks = ev.Val("tasks").IfList()) r.background = static_cast<int>(tasks->size());
    }
    if (type != "tool_progress") {
      r.afterResult = type == "result";
      r.owed = false;
      r.quietSince = now();
    }
    for (auto& [id, name] : calls) r.tools[id] = name;
    if (type == "user") {
      if (std::string g = toolGlitch(ev, r.tools); !g.empty()) r.glitched = g;
    }
    const turnInfo cur = r.pend.empty() ? turnInfo{} : r.pend.front();
    // The engine's own output for a turn (its start, its replies, its tool
    // results) shows it took the first written turn up.
    if (kind == "system/init" || type == "assistant" || type == "user") takeFront(r, taken);
    if (assistant) {
      r.ctxTokens = std::max(r.ctxTokens, ctx_size);
      const json::Value& model = ev.Val("message").Val("model");
      if (!oversize_text.empty() && model.IsString() && model.Str() == "<synthetic>") r.synthErr = true;
    }
    // A synthetic refusal of a resumed chat that is about to be reset is
    // kept out of the owner's view: the fresh session answers instead.
    const bool quiet_store = assistant && reset_allowed && had_history &&
                             ev.Val("message").Val("model").IsString() &&
                             ev.Val("message").Val("model").Str() == "<synthetic>";
    quiet = cur.quiet || quiet_store;
    const bool is_error = truthy(ev.Get("is_error"));
    const bool success = ev.Val("subtype").Str() == "success" && !is_error;
    if (type == "result") {
      const bool refused = !oversize_text.empty() && r.Kind == "chat" && had_history &&
                           (cur.slash || is_error || r.synthErr);
      if (refused && reset_allowed) {
        r.oversize = true;
        if (r.oversizeWhy.empty()) r.oversizeWhy = clean(oversize_text);
        if (!cur.quiet && !cur.slash) r.replay.insert(r.replay.end(), cur.ids.begin(), cur.ids.end());
      } else if (refused) {
        refused_again = true;
      } else if (success) {
        holds_.erase(r.TaskID);
        if (limit_ && (limit_->Kind == "overload" || limit_->Kind == "unreachable")) limit_.reset();
        r.lastTokens = r.ctxTokens;
        if (r.Kind == "chat" && !cur.slash && !r.oversize && !r.compacted && !r.limited && !r.stopping &&
            r.ctxTokens > kCompactTokens && !r.paused && !closing_) {
          r.compacted = true;
          compact_size = r.ctxTokens;
        }
      }
      r.ctxTokens = 0;
      r.synthErr = false;
      r.owed = origin_result && r.turns > 0;
      if (!origin_result) {
        --r.turns;
        takeFront(r, taken);
        if (!r.pend.empty()) r.pend.erase(r.pend.begin());
        r.frontTaken = false;
        // With its result for the turn before, the engine reads the next
        // written turn.
        takeFront(r, taken);
      }
      r.lastResult = ev;
      ++r.results;
    }
    if (Limits) {
      limited_now = applyFailureLocked(r, fail, zone);
      if (limited_now) applied = r.limit;
      const bool gave_up = !limited_now && r.gaveUp;
      gave_up_overload = gave_up && fail && fail->overload;
      if (r.limited) {
        notice = kelmoauth::Text(r.limit);
      } else if (gave_up) {
        notice = r.gaveUpNote;
      }
      if (!notice.empty()) {
        // The stored step and the result the outcome reads both carry the
        // notice instead of the engine's raw refusal.
        stored = scrubEvent(ev, stored, notice);
        if (type == "result" && stored != base::TrimSpace(line)) {
          if (auto scrubbed = decodeEvent(stored)) r.lastResult = std::move(*scrubbed);
        }
      }
    }
    if (!Limits) {
      for (const auto& e : errors) {
        if (checkLimitLocked(r, e, zone)) {
          limited_now = true;
          limit_text = e;
          break;
        }
      }
    }
    if (type == "result") {
      if (!r.glitched.empty() && !is_error && success && r.nudges < kMaxNudges && r.stdinOpen && !r.limited &&
          !r.stopping && !r.paused && !closing_) {
        send_nudge = true;
        nudge_no = ++r.nudges;
        nudge_tool = r.glitched;
        ++r.turns;
        r.pend.push_back(turnInfo{cur.quiet, false, {}});
      }
      r.glitched.clear();
      r.tools.clear();
    }
    if ((limited_now || r.oversize) && r.stdinOpen) {
      r.stdinOpen = false;
      close_input = true;
    }
    if (type == "result" && r.stdinOpen && (r.limited || (r.turns <= 0 && r.background == 0))) {
      r.stdinOpen = false;
      close_input = true;
    }
    settle_now = type == "result" && !send_nudge && !r.oversize && (r.turns <= 0 || (r.settled && !r.stdinOpen));
    pause = pausedUntil_;
    if (send_nudge) runs_.Add(1);
  }
  if (close_input && p->stdin_) p->stdin_->Close();

  const base::Context bg;
  if (!taken.empty()) {
    if (auto r = Store->MarkTaken(bg, taken); !r) {
      logf("task {}: could not record the turns the engine took up: {}", p->TaskID, r.error().What());
    }
  }
  auto record = [&]() -> Result<void> {
    if (kind == "system/init") {
      if (const json::Value& sid = ev.Val("session_id"); sid.IsString() && !sid.Str().empty()) {
        TRY(Store->UpdateTask(bg, p->TaskID, {{"session_id", store::Arg(std::string(sid.Str()))}}));
      }
    }
    json::Value event;
    if (quiet) event = json::Obj{{"quiet", true}};
    const json::Value& model = ev.Val("message").Val("model");
    const bool synthetic = model.IsString() && model.Str() == "<synthetic>";
    for (const auto& t : texts) {
      // Under a notice the engine's refusal texts are not shown as replies.
      if (!notice.empty() &&
          (synthetic || limitNotice(t) || overloadText(t) || apiErrorText(t) || connectionText(t))) {
        continue;
      }
      TRY(Store->AddMessage(bg, newMessage(p->TaskID, "assistant", t, false, event)));
    }
    TRY(Store->AddStep(bg, p->TaskID, kind, json::RawJSON{stored}));
    if (applied) {
      const bool outage = applied->Kind == "overload" || applied->Kind == "unreachable";
      const double until =
          outage ? std::chrono::duration<double>(applied->RetryAt.time_since_epoch()).count() : pause;
      return recordLimit(bg, p->TaskID, *applied, until);
    }
    if (limited_now) {
      TRY(Store->AddStep(bg, p->TaskID, "rate_limit", json::Obj{{"text", limit_text}, {"until", pause}}));
      return Ok();
    }
    if (gave_up_overload) TRY(Store->AddMessage(bg, newMessage(p->TaskID, "system", notice, false)));
    return Ok();
  };
  if (auto r = record(); !r) logf("task {}: bad event: {}", p->TaskID, r.error().What());
  if (settle_now) settleTask(p);
  if (refused_again) {
    logf("task {}: the engine refused the session as too large again ({}); not resetting it twice in a row, the "
         "turn fails (clear the chat to start over)",
         p->TaskID, clean(oversize_text));
  }
  if (compact_size > 0) queueCompact(*p, compact_size);
  if (send_nudge) {
    logf("task {}: empty {} call ended the turn; nudging it to retry ({}/{})", p->TaskID, nudge_tool, nudge_no,
         kMaxNudges);
    std::thread([this, p, nudge_tool, nudge_no] {
      base::Guarded(fmt::format("task {} nudge", p->TaskID), Logf, [&] { nudge(p, nudge_tool, nudge_no); });
      runs_.Done();
    }).detach();
  }
}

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
  if (!writeRaw(p, text)) {
    std::lock_guard lock(mu_);
    --p->turns;
  }
}

}  // namespace orim::runner
