/*
 * Recognises the engine's refusal of too much input by its wording, reads the action and reason
 * out of message events, and starts the two remedies: a queued /compact or a reset of the chat.
 * Event bytes that are not a JSON object count as an event without fields, so they give an empty
 * reason and no hand-off. The reset copies the run's state under the runner's lock and calls out
 * after releasing it.
 */
#include "runner/oversize.h"

#include <fcntl.h>
#include <unistd.h>

#include <re2/re2.h>

#include <cerrno>

#include "base/syserr.h"
#include "base/utf8.h"
#include "runner/runner.h"

namespace orim::runner {
namespace {

const RE2& OversizeRE() {
  // Compiled once, at the first call. The word boundary lets "API Error: 400" and "API Error: 413"
  // match but not "API Error: 4001".
  static const RE2 re(
      "(?i)API Error: 4(?:00|13)\\b|prompt is too long|conversation too long|context[ _-]?(?:length|window)[ "
      "_-]?(?:exceeded|limit)|exceeds? (?:the )?(?:maximum )?context|maximum context length|request (?:is )?too "
      "large|input is too long|too many (?:input )?tokens");
  return re;
}

// White space as Unicode counts it.
bool Space(char32_t c) {
  return c == ' ' || (c >= '\t' && c <= '\r') || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

json::Value EventObject(std::string_view event) {
  if (event.empty()) return json::Value();
  auto v = json::ParseJSON(event);
  if (!v || !v->IsObj()) return json::Value();
  return *v;
}

}  // namespace

bool OversizeError(std::string_view text) {
  if (text.empty() || base::RuneCount(text) > 2000) return false;
  return RE2::PartialMatch(text, OversizeRE());
}

std::string clean(std::string_view text) {
  std::string out;
  bool gap = false;
  // runes counts the characters written, blanks included, and cut is the byte offset just before
  // the 301st. A text of exactly 300 comes back whole; one of 301 becomes 300 and the ellipsis,
  // never splitting a character.
  size_t runes = 0, cut = std::string::npos;
  for (size_t i = 0; i < text.size();) {
    const base::Decoded d = base::DecodeRune(text, i);
    const std::string_view piece = text.substr(i, d.size);
    i += d.size;
    if (d.valid && Space(d.cp)) {
      gap = true;
      continue;
    }
    // The blank is written only once more text follows, which is what trims both ends.
    if (gap && !out.empty()) {
      if (++runes == 301) cut = out.size();
      out += ' ';
    }
    gap = false;
    if (++runes == 301) cut = out.size();
    out += piece;
  }
  if (cut == std::string::npos) return out;
  return out.substr(0, cut) + "…";
}

std::string eventReason(std::string_view event) {
  const json::Value v = EventObject(event);
  const json::Value& r = v.Val("reason");
  return r.IsString() ? std::string(r.Str()) : std::string();
}

bool IsHandoff(std::string_view event) {
  const json::Value v = EventObject(event);
  const json::Value& a = v.Val("action");
  return !eventReason(event).empty() && a.IsString() && a.Str() == "clear";
}

bool actionEvent(const json::Value& event) {
  auto text = event.MarshalJSON();
  if (!text) return false;
  auto v = json::ParseJSON(*text);
  return v && isAction(*v);
}

void Runner::queueCompact(Proc& p, int64_t tokens) {
  logf("task {}: the last turn's context was {} tokens (over {}); queueing a quiet /compact", p.TaskID, tokens,
       kCompactTokens);
  const json::Obj event{{"action", "compact"}, {"focus", kCompactFocus}, {"auto", true}, {"reason", "tokens"}};
  if (auto r = Send(base::Context(), p.TaskID, "/compact " + std::string(kCompactFocus), "system", event); !r) {
    logf("task {}: could not queue the /compact: {}", p.TaskID, r.error().What());
  }
}

// True means the reset has taken over, and finish then skips recordEnd. Every false, a failed
// reset included, leads to the normal end record.
bool Runner::resetOversized(Proc& p) {
  std::vector<int64_t> ids;
  std::string why;
  {
    std::lock_guard lock(mu_);
    // A stop, pause, limit, overflow or shutdown has its own ending and goes before the reset.
    if (!p.oversize || p.stopping || p.paused || p.limited || p.overflow || closing_) return false;
    ids = p.replay;
    why = p.oversizeWhy;
  }
  if (!ResetChat) return false;
  if (auto r = ResetChat(base::Context(), p.TaskID, ids, why); !r) {
    logf("task {}: the session was refused as too large but the automatic reset failed: {}", p.TaskID,
         r.error().What());
    return false;
  }
  return true;
}

std::vector<store::Message> handoffOrdered(std::vector<store::Message> msgs) {
  std::vector<store::Message> first, rest;
  for (auto& m : msgs) {
    // An event that cannot be serialised counts as an ordinary message, so no message is lost.
    auto text = m.Event.MarshalJSON();
    (text && IsHandoff(*text) ? first : rest).push_back(std::move(m));
  }
  if (first.empty()) return rest;
  for (auto& m : rest) first.push_back(std::move(m));
  return first;
}

Result<void> raiseOOMScore(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return base::PathErrno("open", path, errno);
  const ssize_t w = ::write(fd, "500", 3);
  const int werr = errno;
  const int c = ::close(fd);
  const int cerr = errno;
  // A short write sets no errno, so it is reported as EIO; errno from a failed write was saved
  // before close could change it.
  if (w != 3) return base::PathErrno("write", path, w < 0 ? werr : EIO);
  if (c != 0) return base::PathErrno("close", path, cerr);
  return Ok();
}

}  // namespace orim::runner
