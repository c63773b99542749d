#include "registry/entry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "base/utf8.h"
#include "registry/validators.h"

namespace orim::registry {

orim::Error Error::ToError() const {
  return orim::Error(kErrSetting, What()).WithDetail(*this);
}

orim::Error SettingError(std::string key, std::string msg) {
  return Error{std::move(key), std::move(msg)}.ToError();
}

const Error* AsError(const orim::Error& err) { return orim::As<Error>(err); }

orim::Error ValueError(std::string msg) { return orim::Error(kErrValue, std::move(msg)); }

Result<json::Value> Entry::Check(const json::Value& v) const {
  std::string_view base = Type;
  const bool nullable = base.ends_with('?');
  if (nullable) base.remove_suffix(1);
  if (nullable && v.IsNull()) return v;
  if (!typeOK(base, v)) {
    std::string msg = "must be " + std::string(base);
    if (nullable) msg += " or null";
    return SettingError(Key, std::move(msg));
  }
  if (!Validator) return v;
  auto checked = Validator(v);
  if (!checked) return SettingError(Key, checked.error().What());
  return checked;
}

json::Obj Meta::ToJSON() const {
  json::Value choices;
  if (Choices) {
    json::List l;
    for (const auto& c : *Choices) l.emplace_back(c);
    choices = json::Value(std::move(l));
  }
  return json::Obj{
      {"key", Key},         {"type", Type},       {"secret", Secret},
      {"secret_leaves", SecretLeaves},            {"apply", Apply},
      {"sensitive", Sensitive},                   {"section", Section},
      {"label", Label},     {"help", Help},       {"internal", Internal},
      {"choices", std::move(choices)},
  };
}

Meta MetaOf(const Entry& e) {
  Meta m;
  m.Key = e.Key;
  m.Type = e.Type;
  m.Secret = e.Secret;
  m.SecretLeaves = static_cast<bool>(e.Leaves);
  m.Apply = e.Apply;
  m.Sensitive = e.Sensitive;
  m.Section = e.Section;
  m.Label = e.Label;
  m.Help = e.Help;
  m.Internal = e.Internal;
  if (!e.Choices.empty()) m.Choices = e.Choices;
  return m;
}

namespace {

// Sorts the members of every object by key, in place, with a stack on the
// heap (a value may be nested as deep as the reader allows, on a thread
// with a small stack). Gives the deepest nesting of lists and objects met:
// 0 for a scalar, 1 for a flat list or object.
size_t SortObjects(json::Value& root) {
  auto nested = [](const json::Value& v) { return v.IsList() || v.IsObj(); };
  if (!nested(root)) return 0;
  size_t deepest = 0;
  // An object is sorted before its members are queued, and sorting a
  // member's own object never moves its parent's members, so the queued
  // pointers stay valid.
  std::vector<std::pair<json::Value*, size_t>> stack{{&root, 1}};
  while (!stack.empty()) {
    auto [v, level] = stack.back();
    stack.pop_back();
    deepest = std::max(deepest, level);
    if (auto* l = v->IfList()) {
      for (auto& e : *l) {
        if (nested(e)) stack.emplace_back(&e, level + 1);
      }
    } else if (auto* o = v->IfObj()) {
      auto& members = o->Members();
      std::stable_sort(members.begin(), members.end(),
                       [](const json::Member& a, const json::Member& b) { return a.Key < b.Key; });
      for (auto& m : members) {
        if (nested(m.Val)) stack.emplace_back(&m.Val, level + 1);
      }
    }
  }
  return deepest;
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The length of the text up to the end of its first JSON value, the way a
// streaming decoder stops: after a closing bracket or quote, after a
// literal, after the longest number. Malformed text is left for the
// parser to report.
size_t FirstValueEnd(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && IsJSONSpace(t[i])) ++i;
  if (i == t.size()) return i;
  const char c = t[i];
  if (c == '{' || c == '[' || c == '"') {
    int depth = 0;
    bool in_string = false;
    for (; i < t.size(); ++i) {
      const char d = t[i];
      if (in_string) {
        if (d == '\\') {
          ++i;
        } else if (d == '"') {
          in_string = false;
          if (depth == 0) return i + 1;
        }
      } else if (d == '"') {
        in_string = true;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth == 0) return i + 1;
      }
    }
    return t.size();
  }
  for (std::string_view lit : {"true", "false", "null"}) {
    if (t.substr(i).starts_with(lit)) return i + lit.size();
  }
  if (c == '-' || IsDigit(c)) {
    if (c == '-') ++i;
    while (i < t.size() && IsDigit(t[i])) ++i;
    if (i < t.size() && t[i] == '.') {
      ++i;
      while (i < t.size() && IsDigit(t[i])) ++i;
    }
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
      ++i;
      if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
      while (i < t.size() && IsDigit(t[i])) ++i;
    }
    return i;
  }
  return t.size();
}

}  // namespace

Result<json::Value> NormalizeJSON(std::string_view text) {
  json::Value v = TRY(json::ParseJSON(text.substr(0, FirstValueEnd(text))));
  SortObjects(v);
  return v;
}

namespace {

// The JSON number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
bool JSONNumberText(std::string_view t) {
  size_t i = 0;
  if (i < t.size() && t[i] == '-') ++i;
  if (i == t.size()) return false;
  if (t[i] == '0') {
    ++i;
  } else if (t[i] >= '1' && t[i] <= '9') {
    while (i < t.size() && IsDigit(t[i])) ++i;
  } else {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    if (++i == t.size() || !IsDigit(t[i])) return false;
    while (i < t.size() && IsDigit(t[i])) ++i;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (i == t.size() || !IsDigit(t[i])) return false;
    while (i < t.size() && IsDigit(t[i])) ++i;
  }
  return i == t.size();
}

std::string ValidText(const std::string& s) {
  return base::ValidUTF8(s) ? s : base::ToValidUTF8(s);
}

// What each part of a value becomes in its normalised form: strings and
// keys valid UTF-8, numbers as they are. A part that only the text path can
// answer (a value without a JSON form, a number whose text is not JSON)
// marks the whole walk as failed; nothing more is entered after that.
struct Normalizer {
  // Of a repeated key the last value counts; its first position is lost
  // in the sort that follows anyway.
  static constexpr bool kMergeKeys = true;
  bool ok = true;

  std::optional<json::Value> Node(const json::Value& v) {
    if (!ok) return json::Value();
    switch (v.Which()) {
      case json::Value::Kind::kNull:
      case json::Value::Kind::kBool:
        return v;
      case json::Value::Kind::kNumber:
        if (JSONNumberText(v.IfNumber()->Text)) return v;
        break;
      case json::Value::Kind::kString:
        return json::Value(ValidText(*v.IfString()));
      case json::Value::Kind::kList:
      case json::Value::Kind::kObj:
        return std::nullopt;
      case json::Value::Kind::kInvalid:
        break;
    }
    ok = false;
    return json::Value();
  }
  std::string Key(const std::string& k) const { return ValidText(k); }
};

// Builds the normalised form of v without writing and reading its text:
// the same value that encoding and decoding give (invalid UTF-8 becomes
// U+FFFD, of a repeated key the last value counts, members sorted by key).
// False for what only the text path can answer (a value without a JSON
// form, a number whose text is not JSON, nesting beyond the reader's limit
// when v sits `depth` levels down); the caller then takes that path, which
// reports the error. Both passes keep their stacks on the heap.
bool NormalizeInto(const json::Value& v, json::Value& out, size_t depth) {
  Normalizer n;
  json::Value built = json::Rebuild(v, n);
  if (!n.ok) return false;
  const size_t levels = SortObjects(built);
  if (levels > 0 && depth + levels > json::kMaxDepth) return false;
  out = std::move(built);
  return true;
}

}  // namespace

Result<json::Value> Normalize(const json::Value& v) {
  if (v.IsNull()) return json::Value();
  json::Value out;
  if (NormalizeInto(v, out, 0)) return out;
  std::string text = TRY(json::Marshal(v));
  return NormalizeJSON(text);
}

Result<json::Value> Normalize(double d) {
  if (!std::isfinite(d)) {
    return orim::Error(json::kErrUnsupported,
                       fmt::format("json: unsupported value: {}", json::PyFloat(d)));
  }
  return json::Value(json::Number{json::JSONFloat(d)});
}

bool IsInt(const json::Value& v) {
  const json::Number* n = v.IfNumber();
  if (n == nullptr) return false;
  const std::string& t = n->Text;
  if (t.empty() || t.find_first_of(".eE") != std::string::npos) return false;
  int64_t out = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
  return ec == std::errc() && ptr == t.data() + t.size();
}

bool DeepEqual(const json::Value& a, const json::Value& b) {
  // The pairs still to compare, on the heap rather than one call per level.
  std::vector<std::pair<const json::Value*, const json::Value*>> stack{{&a, &b}};
  while (!stack.empty()) {
    auto [x, y] = stack.back();
    stack.pop_back();
    if (x->Which() != y->Which()) return false;
    switch (x->Which()) {
      case json::Value::Kind::kNull:
        break;
      case json::Value::Kind::kBool:
        if (*x->IfBool() != *y->IfBool()) return false;
        break;
      case json::Value::Kind::kNumber:
        if (x->IfNumber()->Text != y->IfNumber()->Text) return false;
        break;
      case json::Value::Kind::kString:
        if (*x->IfString() != *y->IfString()) return false;
        break;
      case json::Value::Kind::kList: {
        const auto& lx = *x->IfList();
        const auto& ly = *y->IfList();
        if (lx.size() != ly.size()) return false;
        for (size_t i = lx.size(); i-- > 0;) stack.emplace_back(&lx[i], &ly[i]);
        break;
      }
      case json::Value::Kind::kObj: {
        const auto& ox = *x->IfObj();
        const auto& oy = *y->IfObj();
        if (ox.size() != oy.size()) return false;
        for (size_t i = ox.size(); i-- > 0;) {
          const json::Member& m = ox.Members()[i];
          const json::Value* other = oy.Get(m.Key);
          if (other == nullptr) return false;
          stack.emplace_back(&m.Val, other);
        }
        break;
      }
      case json::Value::Kind::kInvalid:
        return false;
    }
  }
  return true;
}

}  // namespace orim::registry
