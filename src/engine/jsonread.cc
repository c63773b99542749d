/*
 * Finds where the first JSON value ends, parses that part, and gives typed access to the members
 * of the resulting object. Str, Int and StrList all look up through Field and treat absent and
 * null alike, so a caller that needs a member must check for the empty value itself. A wrong type
 * comes back as an error built by FieldError.
 */
#include "engine/jsonread.h"

#include <fmt/format.h>

#include "base/strings.h"

namespace orim::engine::jsonread {

namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The length of the first value's text, found by matching brackets outside
// strings; the whole text when the value does not end (the reader then
// reports what is wrong).
size_t FirstEnd(std::string_view t) {
  size_t i = 0;
  while (i < t.size() && IsSpace(t[i])) ++i;
  if (i == t.size()) return t.size();
  // Brackets are only counted, not paired by kind, and those inside strings are skipped: in
  // {"a":"}"} tail, the first } is string text and the second returns 9. Something like [} is cut
  // after two characters and left for the parser to judge.
  if (t[i] == '{' || t[i] == '[' || t[i] == '"') {
    int depth = 0;
    bool in_string = false;
    for (; i < t.size(); ++i) {
      const char c = t[i];
      if (in_string) {
        if (c == '\\') {
          // Steps over the escaped character, so \" does not end the string.
          ++i;
        } else if (c == '"') {
          in_string = false;
          // At depth 0 the value is itself a string, so its closing quote ends it.
          if (depth == 0) return i + 1;
        }
      } else if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth <= 0) return i + 1;
      }
    }
    return t.size();
  }
  // Numbers, true, false and null end at a space or a structural character: "12 rest" gives 2.
  while (i < t.size() && !IsSpace(t[i]) && t[i] != ',' && t[i] != ']' && t[i] != '}' && t[i] != '{' &&
         t[i] != '[' && t[i] != '"') {
    ++i;
  }
  return i;
}

std::string KindName(const json::Value& v) {
  switch (v.Which()) {
    case json::Value::Kind::kBool: return "bool";
    case json::Value::Kind::kNumber: return "number";
    case json::Value::Kind::kString: return "string";
    case json::Value::Kind::kList: return "array";
    case json::Value::Kind::kObj: return "object";
    default: return "null";
  }
}

}  // namespace

orim::Result<json::Value> First(std::string_view text) { return json::ParseJSON(text.substr(0, FirstEnd(text))); }

const json::Value* Field(const json::Obj& o, std::string_view key) {
  if (const json::Value* v = o.Get(key)) return v;
  const std::string lower = base::ToLowerASCII(key);
  const json::Value* found = nullptr;
  for (const auto& m : o) {
    // The loop does not stop at a match, so the last one wins: with "Size" and "SIZE" present,
    // looking up "size" gives the value of "SIZE".
    if (base::ToLowerASCII(m.Key) == lower) found = &m.Val;
  }
  return found;
}

Error TypeError(const json::Value& v, std::string_view type) {
  return Errorf("json: cannot unmarshal {} into Go value of type {}", KindName(v), type);
}

Error FieldError(const json::Value& v, std::string_view record, std::string_view field, std::string_view type) {
  std::string kind = KindName(v);
  // A number is quoted in the message: version 7 in a manifest reads "cannot unmarshal number 7
  // into Go struct field Manifest.version of type string".
  if (const json::Number* n = v.IfNumber()) kind += " " + n->Text;
  return Errorf("json: cannot unmarshal {} into Go struct field {}.{} of type {}", kind, record, field, type);
}

orim::Result<std::string> Str(const json::Obj& o, std::string_view key, std::string_view record) {
  const json::Value* v = Field(o, key);
  if (!v || v->IsNull()) return std::string();
  if (const std::string* s = v->IfString()) return *s;
  return FieldError(*v, record, key, "string");
}

orim::Result<int64_t> Int(const json::Obj& o, std::string_view key, std::string_view record) {
  const json::Value* v = Field(o, key);
  if (!v || v->IsNull()) return int64_t{0};
  if (v->IsNumber()) {
    // A number that Int() cannot deliver falls through to the type error and is not replaced by 0.
    if (auto i = v->Int()) return *i;
  }
  return FieldError(*v, record, key, "int64");
}

orim::Result<std::vector<std::string>> StrList(const json::Obj& o, std::string_view key, std::string_view record) {
  std::vector<std::string> out;
  const json::Value* v = Field(o, key);
  if (!v || v->IsNull()) return out;
  const json::List* l = v->IfList();
  if (!l) return FieldError(*v, record, key, "[]string");
  for (const auto& item : *l) {
    if (const std::string* s = item.IfString()) {
      out.push_back(*s);
    } else if (item.IsNull()) {
      // A null item becomes an empty string, which keeps the positions: ["a",null,"b"] gives "a",
      // "", "b". An item of another type fails the whole list.
      out.emplace_back();
    } else {
      return FieldError(item, record, key, "string");
    }
  }
  return out;
}

}  // namespace orim::engine::jsonread
