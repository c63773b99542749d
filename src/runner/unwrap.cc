// Texts from the engine that are themselves the JSON of a list of text
// blocks (at times nested, at times with \u{…} escapes JSON does not know)
// turned back into their plain text.
#include "base/strings.h"
#include "base/utf8.h"
#include "runner/runner.h"

namespace orim::runner {

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The length of a brace escape "\u{" 1-6 hex digits "}" at s[i], or 0;
// digits receives the number of digits.
size_t BraceAt(std::string_view s, size_t i, size_t& digits) {
  if (s.compare(i, 3, "\\u{") != 0) return 0;
  size_t j = i + 3;
  while (j < s.size() && IsHex(s[j]) && j - (i + 3) < 6) ++j;
  digits = j - (i + 3);
  if (digits == 0 || j >= s.size() || s[j] != '}') return 0;
  return j + 1 - i;
}

// Each brace escape replaced by what `rewrite` makes of it.
template <class F>
std::string MapBraces(std::string_view s, F&& rewrite) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t digits = 0;
    if (size_t n = BraceAt(s, i, digits); n > 0) {
      out += rewrite(s.substr(i, n), digits);
      i += n;
      continue;
    }
    out += s[i++];
  }
  return out;
}

std::optional<std::string> JoinBlocks(std::string_view text) {
  auto v = json::ParseJSON(text);
  if (!v) return std::nullopt;
  const json::List* list = v->IfList();
  if (list == nullptr || list->empty()) return std::nullopt;
  std::vector<std::string> parts;
  for (const auto& el : *list) {
    const json::Obj* o = el.IfObj();
    if (o == nullptr || o->size() != 2) return std::nullopt;
    const json::Value* t = o->Get("type");
    const json::Value* x = o->Get("text");
    if (t == nullptr || !t->IsString() || t->Str() != "text" || x == nullptr || !x->IsString()) return std::nullopt;
    parts.emplace_back(x->Str());
  }
  return base::Join(parts, "\n");
}

}  // namespace

std::optional<std::string> blockListText(std::string_view text) {
  const std::string_view t = base::TrimSpace(text);
  if (t.size() < 2 || t.front() != '[' || t.back() != ']' || t.find("\"text\"") == std::string_view::npos) {
    return std::nullopt;
  }
  auto joined = JoinBlocks(t);
  if (!joined) {
    const std::string fixed = MapBraces(t, [](std::string_view esc, size_t digits) -> std::string {
      if (digits > 4) return std::string(esc);
      std::string hex(esc.substr(3, digits));
      return "\\u" + std::string(4 - digits, '0') + hex;
    });
    if (fixed == t) return std::nullopt;
    joined = JoinBlocks(fixed);
    if (!joined) return std::nullopt;
  }
  return std::move(*joined);
}

std::string braceRune(std::string_view esc) {
  size_t digits = 0;
  if (BraceAt(esc, 0, digits) != esc.size()) return std::string(esc);
  const unsigned long cp = std::stoul(std::string(esc.substr(3, digits)), nullptr, 16);
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::string(esc);
  std::string out;
  base::AppendRune(out, static_cast<char32_t>(cp));
  return out;
}

std::string unwrapBlockText(const std::string& text) {
  std::string cur = text;
  bool unwrapped = false;
  for (int i = 0; i < 16; ++i) {
    std::optional<std::string> joined = blockListText(cur);
    if (!joined) break;
    cur = std::move(*joined);
    unwrapped = true;
  }
  if (!unwrapped) return text;
  return MapBraces(cur, [](std::string_view esc, size_t) { return braceRune(esc); });
}

}  // namespace orim::runner
