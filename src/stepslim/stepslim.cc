#include "stepslim/stepslim.h"

#include <array>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "text/clean.h"
#include "text/value.h"

namespace orim::stepslim {

namespace {

using json::List;
using json::Obj;
using json::Value;

const Obj& EmptyObj() {
  static const Obj empty;
  return empty;
}

bool IsText(const Value& v, std::string_view text) {
  const std::string* s = v.IfString();
  return s != nullptr && *s == text;
}

bool TypeIs(const Obj& o, std::string_view type) { return IsText(o.Val("type"), type); }

// The object a value holds, or an empty one (objOf).
const Obj& ObjOf(const Value& v) {
  const Obj* o = v.IfObj();
  return o != nullptr ? *o : EmptyObj();
}

// Moves the first member with the key out of o; null when none has it. The
// member stays behind with a moved-from value, so take each key once.
Value Take(Obj& o, std::string_view key) {
  Value* v = o.Get(key);
  return v != nullptr ? std::move(*v) : Value();
}

// Pick that moves the values out of an object the caller owns.
Obj PickFrom(Obj& o, std::initializer_list<std::string_view> keys) {
  Obj out;
  out.reserve(keys.size() + 1);
  for (std::string_view key : keys) {
    if (Value* v = o.Get(key)) out.Add(std::string(key), std::move(*v));
  }
  return out;
}

Obj TakeObj(Obj& o, std::string_view key) {
  Value v = Take(o, key);
  if (Obj* m = v.IfObj()) return std::move(*m);
  return Obj();
}

// A character takes at most four bytes (an invalid byte counts as one).
bool CharsAtMost(std::string_view s, size_t n) {
  if (s.size() <= n) return true;
  if (s.size() / 4 > n) return false;
  return text::runeLen(s) <= n;
}

// imageData: the data of the part's source when the source is an object
// with a data member, else the part's own data.
const Value& ImageData(const Obj& part) {
  if (const Obj* src = part.Val("source").IfObj()) {
    if (const Value* d = src->Get("data")) return *d;
  }
  return part.Val("data");
}

// mediaType: the first true one of the source's media_type, the part's
// mimeType and the part's media_type; else the part's media_type as found.
Value MediaType(const Obj& part, const Obj& src) {
  for (const Value* v : {&src.Val("media_type"), &part.Val("mimeType"), &part.Val("media_type")}) {
    if (json::Truthy(*v)) return *v;
  }
  return part.Val("media_type");
}

// The object standing in for media data that is not stored.
Value Placeholder(const Obj& part, const Obj& src, const Value& data) {
  int64_t bytes = 0;
  if (const std::string* s = data.IfString()) {
    bytes = static_cast<int64_t>(text::runeLen(*s) * 3 / 4);
  }
  Obj out;
  out.reserve(3);
  out.Add("type", part.Val("type"));
  out.Add("media_type", MediaType(part, src));
  out.Add("bytes", bytes);
  return out;
}

// resultPart: one part of a tool result's content, when storing.
Value ResultPart(Value part) {
  Obj* o = part.IfObj();
  if (o == nullptr) return part;
  if (TypeIs(*o, "text")) {
    Value* t = o->Get("text");
    if (std::string* ts = t != nullptr ? t->IfString() : nullptr) {
      *ts = text::CapString(std::move(*ts), kToolTextCap);
    }
    return part;
  }
  const Obj& src = ObjOf(o->Val("source"));
  const Value& data = ImageData(*o);
  const bool image = TypeIs(*o, "image");
  const std::string* data_text = data.IfString();
  if (!image && data_text == nullptr) return text::capAll(part, kToolTextCap);
  if (image && data_text == nullptr) {
    if (o->Has("bytes")) return part;
    if (TypeIs(src, "url")) return text::capAll(part, kToolTextCap);
    return Placeholder(*o, src, data);
  }
  if (image && CharsAtMost(*data_text, kImageDataLimit)) return part;
  return Placeholder(*o, src, data);
}

// block: one content block of a message, when storing.
Value Block(Value block) {
  Obj* o = block.IfObj();
  if (o == nullptr) return block;
  if (TypeIs(*o, "tool_use")) {
    if (Value* input = o->Get("input")) {
      *input = text::capAll(std::move(*input), kToolTextCap);
    } else {
      o->Set("input", Value());
    }
    return block;
  }
  if (TypeIs(*o, "thinking")) {
    o->Remove("signature");
    return block;
  }
  if (TypeIs(*o, "tool_result")) {
    Value content = Take(*o, "content");
    if (List* parts = content.IfList()) {
      for (Value& p : *parts) p = ResultPart(std::move(p));
    } else if (std::string* s = content.IfString()) {
      *s = text::CapString(std::move(*s), kToolTextCap);
    }
    Obj out = PickFrom(*o, {"type", "tool_use_id", "is_error"});
    out.Add("content", std::move(content));
    return out;
  }
  return block;
}

// The members type, parent_tool_use_id, session_id of the step followed by
// its message's role and the given content.
Value WithMessage(Obj& step, Obj& message, Value content) {
  Obj out = PickFrom(step, {"type", "parent_tool_use_id", "session_id"});
  Obj msg = PickFrom(message, {"role"});
  msg.Add("content", std::move(content));
  out.Add("message", std::move(msg));
  return out;
}

std::optional<Value> Slim(std::string_view kind, Value step) {
  if (!KeptType(kind)) return std::nullopt;
  Obj* o = step.IfObj();
  if (o == nullptr) return text::CleanText(std::move(step));
  if (o->Has("truncated")) {
    std::string t = text::CapString(json::PyStr(o->Val("truncated")), kToolTextCap);
    o->Set("truncated", std::move(t));
    return text::CleanText(std::move(step));
  }
  if (kind == "assistant") {
    Obj message = TakeObj(*o, "message");
    Value content = Take(message, "content");
    if (List* blocks = content.IfList()) {
      for (Value& b : *blocks) b = Block(std::move(b));
    }
    return text::CleanText(Value(WithMessage(*o, message, std::move(content))));
  }
  if (kind == "user") {
    if (json::Truthy(o->Val("isReplay"))) return std::nullopt;
    Obj message = TakeObj(*o, "message");
    List results;
    Value* content = message.Get("content");
    if (List* blocks = content != nullptr ? content->IfList() : nullptr) {
      for (Value& b : *blocks) {
        const Obj* bo = b.IfObj();
        if (bo != nullptr && TypeIs(*bo, "tool_result")) results.push_back(Block(std::move(b)));
      }
    }
    if (results.empty()) return std::nullopt;
    return text::CleanText(Value(WithMessage(*o, message, std::move(results))));
  }
  if (kind == "system/init") {
    Obj out = PickFrom(*o, {"type", "subtype", "session_id", "model", "tools"});
    Value* list = o->Get("mcp_servers");
    if (List* servers = list != nullptr ? list->IfList() : nullptr) {
      List kept;
      for (Value& s : *servers) {
        if (Obj* so = s.IfObj()) kept.push_back(PickFrom(*so, {"name", "status"}));
      }
      out.Add("mcp_servers", std::move(kept));
    }
    return text::CleanText(Value(std::move(out)));
  }
  return text::CleanText(std::move(step));
}

// The copy of an image object with its data blanked.
Value BlankImage(const Obj& o) {
  Obj out;
  out.reserve(o.size());
  const Value* data = o.Get("data");
  const Value* src = o.Get("source");
  const Obj* src_obj = src != nullptr ? src->IfObj() : nullptr;
  for (const json::Member& m : o) {
    if (&m.Val == data) {
      out.Add(m.Key, "");
    } else if (&m.Val == src && src_obj != nullptr) {
      Obj blank;
      blank.reserve(src_obj->size() + 1);
      const Value* src_data = src_obj->Get("data");
      for (const json::Member& sm : *src_obj) {
        blank.Add(sm.Key, &sm.Val == src_data ? Value("") : sm.Val);
      }
      if (src_data == nullptr) blank.Add("data", "");
      out.Add(m.Key, std::move(blank));
    } else {
      out.Add(m.Key, m.Val);
    }
  }
  return out;
}

// noImageData: a copy with the data of every image object blanked, made
// with json::Rebuild so that a deep step needs no deep stack.
struct ImageBlanker {
  static constexpr bool kMergeKeys = false;
  std::optional<Value> Node(const Value& v) const {
    if (const Obj* o = v.IfObj()) {
      if (TypeIs(*o, "image")) return BlankImage(*o);
      return std::nullopt;
    }
    if (v.IsList()) return std::nullopt;
    return v;
  }
  std::string Key(const std::string& k) const { return k; }
};

Value NoImageData(const Value& v) {
  ImageBlanker b;
  return json::Rebuild(v, b);
}

Result<StoredStep> Stored(Value v) {
  std::string text = TRY(json::Marshal(v));
  return StoredStep{std::move(v), std::move(text)};
}

// Whether one text inside v is over n characters: then so is v's
// Python-compatible text, which holds every text at least as long as it is.
bool SomeTextOver(const Value& root, size_t n) {
  std::vector<const Value*> stack{&root};
  while (!stack.empty()) {
    const Value* v = stack.back();
    stack.pop_back();
    if (const std::string* t = v->IfString()) {
      if (!CharsAtMost(*t, n)) return true;
    } else if (const Obj* o = v->IfObj()) {
      for (const json::Member& m : *o) stack.push_back(&m.Val);
    } else if (const List* l = v->IfList()) {
      for (const Value& x : *l) stack.push_back(&x);
    }
  }
  return false;
}

// How many characters of the Python-compatible text one byte of the compact
// text can become at most: both quote texts alike, a separator gains a
// space, and a number with a point or an exponent (three bytes at least,
// with its separator four) is written as Python writes the float, at most
// 24 characters (and its separator two).
constexpr size_t kPyGrowth = 7;

// Whether the Python-compatible text of v has at most n characters,
// counted on its compact text: both write texts and keys alike, the Python
// one puts a blank after every separator and writes numbers in Python's
// forms.
bool PyCharsAtMost(const Value& root, std::string_view compact, size_t n) {
  int64_t more = 0;  // characters the Python text has beyond the compact one
  std::vector<const Value*> stack{&root};
  while (!stack.empty()) {
    const Value* v = stack.back();
    stack.pop_back();
    if (const Obj* o = v->IfObj()) {
      if (!o->empty()) more += 2 * static_cast<int64_t>(o->size()) - 1;
      for (const json::Member& m : *o) stack.push_back(&m.Val);
    } else if (const List* l = v->IfList()) {
      if (!l->empty()) more += static_cast<int64_t>(l->size()) - 1;
      for (const Value& x : *l) stack.push_back(&x);
    } else if (const json::Number* num = v->IfNumber()) {
      more += static_cast<int64_t>(json::PyNumber(num->Text).size());
      more -= num->Text.empty() ? 1 : static_cast<int64_t>(num->Text.size());
    }
  }
  const int64_t left = static_cast<int64_t>(n) - more;
  return left >= 0 && CharsAtMost(compact, static_cast<size_t>(left));
}

Result<StoredStep> ToStored(Value v) {
  // Most steps are small: their compact text alone shows that the Python
  // text is within the limit, and it is the text stored. It is written
  // into room reserved for it: a long text grown step by step would be
  // copied, and its memory taken from the system, more than once.
  Result<std::string> compact = std::string();
  compact->reserve(json::CompactSizeAtLeast(v));
  if (auto w = json::AppendJSON(*compact, v); !w) compact = w.error();
  if (compact && compact->size() * kPyGrowth <= kStepTextLimit) {
    return StoredStep{std::move(v), std::move(*compact)};
  }
  // Longer ones (tool outputs at their cap) are counted without writing
  // the Python text.
  if (compact && PyCharsAtMost(v, *compact, kStepTextLimit)) {
    return StoredStep{std::move(v), std::move(*compact)};
  }
  auto whole = [&]() -> Result<StoredStep> {
    if (compact) return StoredStep{std::move(v), std::move(*compact)};
    return Stored(std::move(v));
  };
  // One text over the limit (an image's data, say) is enough to know that
  // the whole text is over it too.
  std::optional<std::string> full;
  if (!SomeTextOver(v, kStepTextLimit)) {
    full = TRY(json::PyDumps(v, false));
    if (CharsAtMost(*full, kStepTextLimit)) return whole();
  }
  std::string bare = TRY(json::PyDumps(NoImageData(v), false));
  if (CharsAtMost(bare, kStepTextLimit)) return whole();
  if (!full) full = TRY(json::PyDumps(v, false));
  Obj summary;
  if (const Obj* o = v.IfObj()) {
    summary = o->Pick({"type", "subtype", "is_error", "session_id", "total_cost_usd", "usage",
                       "num_turns", "duration_ms"});
  }
  summary.Add("truncated", std::string(text::runePrefix(*full, kStepTextLimit)));
  return Stored(std::move(summary));
}

// previewPart: one part of a tool result's content, when compacting.
Value PreviewPart(Value part) {
  Obj* o = part.IfObj();
  if (o == nullptr) return text::capAll(part, kPreviewCap);
  if (TypeIs(*o, "text")) {
    Value* t = o->Get("text");
    if (t != nullptr && t->IsString()) *t = text::CapString(*t->IfString(), kPreviewCap);
    return part;
  }
  const Value& data = ImageData(*o);
  if (!data.IsString()) return text::capAll(part, kPreviewCap);
  return Placeholder(*o, ObjOf(o->Val("source")), data);
}

// compactBlock: one content block, when compacting.
Value CompactBlock(Value block) {
  Obj* o = block.IfObj();
  if (o == nullptr) return block;
  if (TypeIs(*o, "tool_use")) {
    Value input = text::capAll(o->Val("input"), kPreviewCap);
    o->Set("input", std::move(input));
  } else if (TypeIs(*o, "tool_result")) {
    Value content = Take(*o, "content");
    if (List* parts = content.IfList()) {
      for (Value& p : *parts) p = PreviewPart(std::move(p));
    } else if (const std::string* s = content.IfString()) {
      content = text::CapString(*s, kPreviewCap);
    } else {
      content = text::capAll(content, kPreviewCap);
    }
    o->Set("content", std::move(content));
  }
  return block;
}

bool IsThinking(const Value& v) {
  const Obj* o = v.IfObj();
  return o != nullptr && (TypeIs(*o, "thinking") || TypeIs(*o, "redacted_thinking"));
}

Value Compact(std::string_view kind, Value stored) {
  if (!IsCompactType(kind)) return stored;
  if (Obj* o = stored.IfObj(); o != nullptr && o->Has("truncated")) {
    std::string t = text::CapString(json::PyStr(o->Val("truncated")), kPreviewCap);
    o->Set("truncated", std::move(t));
    return text::CleanText(std::move(stored));
  }
  std::optional<Value> slim = Slim(kind, stored);
  if (!slim) return text::capAll(text::CleanText(stored), kPreviewCap);
  Obj* o = slim->IfObj();
  if (o == nullptr) return std::move(*slim);
  if (kind == "system/init") {
    o->Remove("mcp_servers");
    return std::move(*slim);
  }
  Value* message = o->Get("message");
  Obj* msg = message != nullptr ? message->IfObj() : nullptr;
  Value* content = msg != nullptr ? msg->Get("content") : nullptr;
  List* blocks = content != nullptr ? content->IfList() : nullptr;
  if (blocks == nullptr) return std::move(*slim);
  List kept;
  kept.reserve(blocks->size());
  for (Value& b : *blocks) {
    if (!IsThinking(b)) kept.push_back(CompactBlock(std::move(b)));
  }
  *content = std::move(kept);
  return std::move(*slim);
}

}  // namespace

bool KeptType(std::string_view kind) {
  static constexpr std::array<std::string_view, 7> kKept = {
      "user", "start", "reaped", "assistant", "rate_limit", "retry_nudge", "system/init"};
  for (std::string_view k : kKept) {
    if (kind == k) return true;
  }
  return kind.starts_with("result");
}

bool IsCompactType(std::string_view kind) {
  return kind == "assistant" || kind == "user" || kind == "system/init";
}

std::optional<Value> SlimStep(std::string_view kind, const Value& step) {
  if (!KeptType(kind)) return std::nullopt;
  return Slim(kind, step);
}

std::optional<Value> SlimStep(std::string_view kind, Value&& step) {
  return Slim(kind, std::move(step));
}

Result<StoredStep> StepText(const Value& slimmed) { return ToStored(slimmed); }
Result<StoredStep> StepText(Value&& slimmed) { return ToStored(std::move(slimmed)); }

Value CompactStep(std::string_view kind, const Value& stored) {
  if (!IsCompactType(kind)) return stored;
  return Compact(kind, stored);
}

Value CompactStep(std::string_view kind, Value&& stored) { return Compact(kind, std::move(stored)); }

}  // namespace orim::stepslim
