#include "registry/entry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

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

// Sorts the members of every object by key, in place.
void SortObjects(json::Value& v) {
  if (auto* l = v.IfList()) {
    for (auto& e : *l) SortObjects(e);
  } else if (auto* o = v.IfObj()) {
    auto& members = o->Members();
    std::stable_sort(members.begin(), members.end(),
                     [](const json::Member& a, const json::Member& b) { return a.Key < b.Key; });
    for (auto& m : members) SortObjects(m.Val);
  }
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

// Builds the normalised form of v without writing and reading its text:
// the same value that encoding and decoding give (invalid UTF-8 becomes
// U+FFFD, of a repeated key the last value counts, members sorted by key).
// False for what only the text path can answer (a value without a JSON
// form, a number whose text is not JSON, nesting beyond the reader's
// limit); the caller then takes that path, which reports the error.
bool NormalizeInto(const json::Value& v, json::Value& out, size_t depth) {
  switch (v.Which()) {
    case json::Value::Kind::kNull:
      out = json::Value();
      return true;
    case json::Value::Kind::kBool:
      out = json::Value(*v.IfBool());
      return true;
    case json::Value::Kind::kNumber:
      if (!JSONNumberText(v.IfNumber()->Text)) return false;
      out = json::Value(*v.IfNumber());
      return true;
    case json::Value::Kind::kString:
      out = json::Value(ValidText(*v.IfString()));
      return true;
    case json::Value::Kind::kList: {
      if (depth + 1 > json::kMaxDepth) return false;
      const json::List& in = *v.IfList();
      json::List l(in.size());
      for (size_t i = 0; i < in.size(); ++i) {
        if (!NormalizeInto(in[i], l[i], depth + 1)) return false;
      }
      out = json::Value(std::move(l));
      return true;
    }
    case json::Value::Kind::kObj: {
      if (depth + 1 > json::kMaxDepth) return false;
      const json::Obj& in = *v.IfObj();
      std::vector<json::Member> members(in.size());
      for (size_t i = 0; i < in.size(); ++i) {
        members[i].Key = ValidText(in.Members()[i].Key);
        if (!NormalizeInto(in.Members()[i].Val, members[i].Val, depth + 1)) return false;
      }
      std::stable_sort(members.begin(), members.end(),
                       [](const json::Member& a, const json::Member& b) { return a.Key < b.Key; });
      // Equal keys are now neighbours in their original order: keep one
      // member per key, with the last value.
      size_t kept = 0;
      for (size_t i = 0; i < members.size(); ++i) {
        if (kept > 0 && members[kept - 1].Key == members[i].Key) {
          members[kept - 1].Val = std::move(members[i].Val);
        } else {
          if (kept != i) members[kept] = std::move(members[i]);
          ++kept;
        }
      }
      members.resize(kept);
      out = json::Value(json::Obj(std::move(members)));
      return true;
    }
    case json::Value::Kind::kInvalid:
      return false;
  }
  return false;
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
  if (a.Which() != b.Which()) return false;
  switch (a.Which()) {
    case json::Value::Kind::kNull:
      return true;
    case json::Value::Kind::kBool:
      return *a.IfBool() == *b.IfBool();
    case json::Value::Kind::kNumber:
      return a.IfNumber()->Text == b.IfNumber()->Text;
    case json::Value::Kind::kString:
      return *a.IfString() == *b.IfString();
    case json::Value::Kind::kList: {
      const auto& la = *a.IfList();
      const auto& lb = *b.IfList();
      if (la.size() != lb.size()) return false;
      for (size_t i = 0; i < la.size(); ++i) {
        if (!DeepEqual(la[i], lb[i])) return false;
      }
      return true;
    }
    case json::Value::Kind::kObj: {
      const auto& oa = *a.IfObj();
      const auto& ob = *b.IfObj();
      if (oa.size() != ob.size()) return false;
      for (const auto& m : oa) {
        const json::Value* other = ob.Get(m.Key);
        if (other == nullptr || !DeepEqual(m.Val, *other)) return false;
      }
      return true;
    }
    case json::Value::Kind::kInvalid:
      return false;
  }
  return false;
}

}  // namespace orim::registry
