#include "registry/entry.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <utility>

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

Result<json::Value> Normalize(const json::Value& v) {
  if (v.IsNull()) return json::Value();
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
