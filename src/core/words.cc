// Small text helpers of core: words, one-line summaries, the filled
// prompts and the message-event predicates.
#include <unicode/uchar.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "core/core.h"
#include "text/clean.h"

namespace orim::core {

namespace {

// Sets size for every character, space or not, because JoinWords advances by it. Invalid bytes
// never count as space.
bool spaceAt(std::string_view s, size_t i, size_t& size) {
  base::Decoded d = base::DecodeRune(s, i);
  size = d.size;
  return d.valid && u_isUWhiteSpace(static_cast<UChar32>(d.cp)) != 0;
}

// The search resumes after the inserted text, so a replacement that itself contains the
// placeholder isn't expanded again and the loop ends. The searched text must not be empty, as it
// would match at every position.
std::string replaceAll(std::string text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The event as an object (a stored text is decoded); none otherwise.
std::optional<json::Obj> eventObj(const json::Value& event) {
  if (event.IsObj()) return *event.IfObj();
  if (event.IsString() && !event.Str().empty()) {
    auto v = json::ParseJSON(event.Str());
    // Text that doesn't parse, or parses to something other than an object, gives none.
    if (v && v->IsObj()) return *v->IfObj();
  }
  return std::nullopt;
}

}  // namespace

const char* const kReflectFocus =
    "Keep open items, decisions (filed in the inbox and still pending), commitments and next steps; drop finished "
    "detail.";

// A space is written only when another character follows, which drops leading and trailing space:
// "  a \t b " gives "a b".
std::string JoinWords(std::string_view text) {
  std::string out;
  bool gap = false;
  for (size_t i = 0; i < text.size();) {
    size_t n = 0;
    if (spaceAt(text, i, n)) {
      gap = true;
    } else {
      if (gap && !out.empty()) out += ' ';
      gap = false;
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

// The limit counts code points, not bytes, and the ellipsis comes on top: "hello world" with a
// limit of 5 gives "hello…".
std::string oneLine(std::string_view text, size_t n) {
  std::string s = JoinWords(text);
  if (base::RuneCount(s) <= n) return s;
  return std::string(text::runePrefix(s, n)) + "…";
}

std::string MainChatPrompt(const std::string& owner) { return replaceAll(std::string(MainChatTemplate()), "{owner}", owner); }

std::string ReflectPromptFor(const std::string& owner, const std::string& wiki) {
  return replaceAll(replaceAll(std::string(ReflectTemplate()), "{owner}", owner), "{wiki}", wiki);
}

bool hasEvent(const json::Value& event, std::string_view key) {
  auto o = eventObj(event);
  if (!o) return false;
  const json::Value* v = o->Get(key);
  // A key set to null counts as absent, but false, 0 and an empty text count as present.
  return v != nullptr && !v->IsNull();
}

bool isOwnerClear(const json::Value& event) {
  auto o = eventObj(event);
  if (!o) return false;
  const json::Value* action = o->Get("action");
  if (action == nullptr || !action->IsString() || action->Str() != "clear") return false;
  const json::Value* reason = o->Get("reason");
  // A reason that is missing, null or empty qualifies; a non-empty text or a value of another type
  // doesn't.
  return reason == nullptr || reason->IsNull() || (reason->IsString() && reason->Str().empty());
}

bool automatic(const store::Message& m) {
  json::Value ev = m.Event;
  // An event stored as text is decoded first, so both predicates see an object; what can't be
  // decoded is passed on unchanged.
  if (auto o = eventObj(m.Event)) ev = json::Value(*o);
  return runner::IsAuto(ev) || runner::IsQuiet(ev);
}

}  // namespace orim::core
