/*
 * Turns the JSON arguments of a tool call into an Args that holds a value for each field of the
 * tool, or into an error. DecodeArgs parses text and passes the value to DecodeArgsValue, where
 * FoldAliases refuses unknown names and merges aliases before Coerce or Default supplies each
 * field. The converters append to a shared error list instead of stopping, so one ValidationError
 * can report several bad fields. Its text names types and shows values the way Python does.
 */
#include "mcpserver/args.h"

#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "base/strings.h"

namespace orim::mcpserver {

namespace {

constexpr std::string_view kString = "Input should be a valid string";

// The names that stand for another argument, by tool.
const std::map<std::string_view, std::pair<std::string_view, std::vector<std::string_view>>>& Aliases() {
  // The table is allocated once and never freed, so it stays usable during program exit. The order
  // of the aliases has no effect: they are only tested for membership, and folding follows the
  // order of the input.
  static const auto* table = new std::map<std::string_view, std::pair<std::string_view, std::vector<std::string_view>>>{
      {"file_decision", {"body", {"context", "details", "description", "summary", "text"}}},
      {"request_review", {"summary", {"body", "details", "content", "description", "text"}}},
  };
  return *table;
}

bool Blank(std::string_view s) { return base::TrimSpace(s).empty(); }

// Goes on after a bad element, so `out` may hold part of the list when errors were added; callers
// must look at `errs`. For an argument "files" given as ["a", 3], the error is located at
// "files.1".
void StrList(const std::string& name, const json::Value& v, json::List& out, std::vector<VErr>& errs) {
  const json::List* l = v.IfList();
  if (l == nullptr) {
    errs.push_back({name, "Input should be a valid list", "list_type", v});
    return;
  }
  for (size_t i = 0; i < l->size(); ++i) {
    const json::Value& e = (*l)[i];
    if (e.IsString()) {
      out.push_back(e);
    } else {
      errs.push_back({fmt::format("{}.{}", name, i), std::string(kString), "string_type", e});
    }
  }
}

// Returns the error, or nothing once `out` is set.
std::optional<VErr> LaxBool(const std::string& name, const json::Value& v, bool& out) {
  if (const bool* b = v.IfBool()) {
    out = *b;
    return std::nullopt;
  }
  if (const json::Number* n = v.IfNumber()) {
    // Numbers are compared by value, so 1 and 1.0 are both true, while 2 is an error.
    auto d = base::ParseFloat(n->Text);
    if (d && *d == 0) {
      out = false;
      return std::nullopt;
    }
    if (d && *d == 1) {
      out = true;
      return std::nullopt;
    }
    return VErr{name, "Input should be a valid boolean, unable to interpret input", "bool_parsing", v};
  }
  if (const std::string* s = v.IfString()) {
    // Case is ignored but spaces are not trimmed: "Yes" is true, " yes" is an error.
    std::string t = base::ToLowerASCII(*s);
    for (std::string_view f : {"0", "f", "n", "no", "off", "false"}) {
      if (t == f) {
        out = false;
        return std::nullopt;
      }
    }
    for (std::string_view f : {"1", "t", "y", "on", "yes", "true"}) {
      if (t == f) {
        out = true;
        return std::nullopt;
      }
    }
    return VErr{name, "Input should be a valid boolean, unable to interpret input", "bool_parsing", v};
  }
  return VErr{name, "Input should be a valid boolean", "bool_type", v};
}

// Reads an integer from number text or a string: "1_000" gives 1000, "+5" gives 5, "1e3" gives
// 1000, and "2.5" gives nothing.
std::optional<int64_t> ReadInt(std::string_view text) {
  std::string s;
  for (char c : text) {
    if (c != '_') s += c;
  }
  std::string_view t = base::TrimSpace(s);
  std::string_view digits = t;
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  // After one '+' is removed, a second sign or a space must not be hidden from the parser, so
  // "++5" and "+ 5" skip this path.
  if (!digits.empty() && digits[0] != '+' && digits[0] != ' ') {
    // The integer parse comes first because a double cannot hold every value above 2^53 exactly;
    // the float path would round such ids.
    if (auto i = base::ParseInt(digits, 10)) return *i;
  }
  if (auto d = base::ParseFloat(t)) {
    // The bounds are -2^63 and 2^63. The upper one is excluded because 2^63 itself does not fit
    // int64_t and the cast would be undefined; the finite test keeps infinities and NaN out of it.
    if (std::isfinite(*d) && std::floor(*d) == *d && *d >= -9.2233720368547758e18 && *d < 9.2233720368547758e18) {
      return static_cast<int64_t>(*d);
    }
  }
  return std::nullopt;
}

std::optional<VErr> LaxInt(const std::string& name, const json::Value& v, int64_t& out) {
  // A boolean counts as an integer here, true as 1 and false as 0.
  if (const bool* b = v.IfBool()) {
    out = *b ? 1 : 0;
    return std::nullopt;
  }
  if (const json::Number* n = v.IfNumber()) {
    if (auto i = ReadInt(n->Text)) {
      out = *i;
      return std::nullopt;
    }
    return VErr{name, "Input should be a valid integer, got a number with a fractional part", "int_from_float", v};
  }
  if (const std::string* s = v.IfString()) {
    if (auto i = ReadInt(*s)) {
      out = *i;
      return std::nullopt;
    }
    return VErr{name, "Input should be a valid integer, unable to parse string as an integer", "int_parsing", v};
  }
  return VErr{name, "Input should be a valid integer", "int_type", v};
}

// Coerce converts one given value by its field's kind.
json::Value Coerce(const std::string& name, Kind kind, const json::Value& v, std::vector<VErr>& errs) {
  // A failed case adds to `errs` and returns a placeholder or a partial value. The caller tells
  // success from failure by whether `errs` grew, not by the value returned.
  switch (kind) {
    case Kind::kText:
      if (v.IsString()) return v;
      errs.push_back({name, std::string(kString), "string_type", v});
      return {};
    case Kind::kOptText:
      if (v.IsNull() || v.IsString()) return v;
      errs.push_back({name, std::string(kString), "string_type", v});
      return {};
    case Kind::kBool: {
      bool b = false;
      if (auto e = LaxBool(name, v, b)) {
        errs.push_back(std::move(*e));
        return {};
      }
      return b;
    }
    case Kind::kInt: {
      int64_t i = 0;
      if (auto e = LaxInt(name, v, i)) {
        errs.push_back(std::move(*e));
        return {};
      }
      return i;
    }
    case Kind::kTextList: {
      // An explicit null means an empty list for this kind, while kTextListOrText below refuses
      // null.
      if (v.IsNull()) return json::List{};
      json::List out;
      StrList(name, v, out, errs);
      return out;
    }
    case Kind::kTextListOrText: {
      if (v.IsString()) return v;
      json::List out;
      // Errors are collected apart first, because they count only if the list form fails.
      std::vector<VErr> mine;
      StrList(name, v, out, mine);
      if (mine.empty()) return out;
      // Both accepted forms are reported. For an argument "to", the list ["a", 3] gives errors at
      // "to.1" and "to.str", and the number 5 gives them at "to.list[str]" and "to.str".
      if (v.IsList()) {
        for (auto& e : mine) errs.push_back(std::move(e));
      } else {
        errs.push_back({name + ".list[str]", "Input should be a valid list", "list_type", v});
      }
      errs.push_back({name + ".str", std::string(kString), "string_type", v});
      return {};
    }
    case Kind::kTextMap: {
      if (v.IsNull()) return json::Obj{};
      const json::Obj* o = v.IfObj();
      if (o == nullptr) {
        errs.push_back({name, "Input should be a valid dictionary", "dict_type", v});
        return {};
      }
      json::Obj out;
      for (const json::Member& m : *o) {
        if (m.Val.IsString()) {
          out.Add(m.Key, m.Val);
        } else {
          errs.push_back({name + "." + m.Key, std::string(kString), "string_type", m.Val});
        }
      }
      return out;
    }
    case Kind::kObjectMap:
      // Unlike kTextMap, this kind refuses null and does not look at the values inside.
      if (v.IsObj()) return v;
      errs.push_back({name, "Input should be a valid dictionary", "dict_type", v});
      return {};
    case Kind::kAny:
      return v;
  }
  return v;
}

// Supplies an optional field that was not given. For text and boolean kinds a default of another
// type is ignored in favour of the kind's empty value; lists and maps start empty whatever `def`
// holds. kInt and kAny take `def` as it is, or null without one.
json::Value Default(const Field& f) {
  const json::Value* d = f.def ? &*f.def : nullptr;
  switch (f.kind) {
    case Kind::kText:
    case Kind::kTextListOrText:
      return d && d->IsString() ? *d : json::Value("");
    case Kind::kOptText:
      return d && d->IsString() ? *d : json::Value();
    case Kind::kBool:
      return d && d->IsBool() ? *d : json::Value(false);
    case Kind::kTextList:
      return json::List{};
    case Kind::kTextMap:
    case Kind::kObjectMap:
      return json::Obj{};
    case Kind::kInt:
    case Kind::kAny:
      return d ? *d : json::Value();
  }
  return {};
}

// FoldAliases refuses unknown members and folds the aliases of the tool
// into the argument they stand for.
Result<json::Obj> FoldAliases(std::string_view tool, const std::vector<Field>& fields, const json::Obj& in) {
  const auto* alias = [&]() -> const std::pair<std::string_view, std::vector<std::string_view>>* {
    auto it = Aliases().find(tool);
    return it == Aliases().end() ? nullptr : &it->second;
  }();
  auto isField = [&](std::string_view k) {
    for (const Field& f : fields) {
      if (f.name == k) return true;
    }
    return false;
  };
  auto isAlias = [&](std::string_view k) {
    if (alias == nullptr) return false;
    for (std::string_view a : alias->second) {
      if (a == k) return true;
    }
    return false;
  };
  std::string names;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i) names += ", ";
    names += fields[i].name;
  }
  json::Obj kept;
  std::vector<const json::Member*> aside;
  std::vector<VErr> errs;
  for (const json::Member& m : in) {
    // Field names are tested before aliases, so a tool's real argument is never taken for an alias
    // of another.
    if (isField(m.Key)) {
      kept.Add(m.Key, m.Val);
    } else if (isAlias(m.Key)) {
      // The pointers refer into `in`, which must stay unchanged until the folding below is done.
      aside.push_back(&m);
    } else {
      errs.push_back({m.Key, "Extra inputs are not permitted; the arguments are " + names, "extra_forbidden", m.Val});
    }
  }
  // Unknown names end the decoding before any value is checked, so they are reported without type
  // errors beside them.
  if (!errs.empty()) return Fail(MakeValidationError({std::string(tool) + "Arguments", std::move(errs)}));
  for (const json::Member* m : aside) {
    const std::string* text = m->Val.IfString();
    // An alias that is blank or not a string is passed over without an error.
    if (text == nullptr || Blank(*text)) continue;
    // `alias` cannot be null here, since a member is put aside only when the tool has aliases.
    std::string target(alias->first);
    json::Value* cur = kept.Get(target);
    if (cur != nullptr && cur->IsString() && !Blank(cur->Str())) {
      // Texts are joined with one blank line: a body "A\n" and a context "B" become "A\n\nB". Each
      // further alias is appended to the result so far.
      std::string joined(cur->Str());
      while (!joined.empty() && joined.back() == '\n') joined.pop_back();
      joined += "\n\n";
      joined += *text;
      *cur = json::Value(std::move(joined));
    } else if (cur != nullptr) {
      *cur = json::Value(*text);
    } else {
      // The target now counts as given, so a required argument is satisfied by its alias alone.
      kept.Add(target, *text);
    }
  }
  return kept;
}

}  // namespace

std::string Args::str(std::string_view name) const { return std::string(v_.Val(name).Str()); }

std::optional<std::string> Args::opt(std::string_view name) const {
  const json::Value& v = v_.Val(name);
  // Null gives nullopt while an empty string is returned as "", so callers can tell the two apart.
  if (!v.IsString()) return std::nullopt;
  return std::string(v.Str());
}

std::vector<std::string> Args::list(std::string_view name) const {
  std::vector<std::string> out;
  // A kTextListOrText argument sent as plain text gives an empty list here; str or opt reads that
  // form.
  if (const json::List* l = v_.Val(name).IfList()) {
    for (const json::Value& e : *l) out.emplace_back(e.Str());
  }
  return out;
}

bool Args::flag(std::string_view name) const {
  const bool* b = v_.Val(name).IfBool();
  return b != nullptr && *b;
}

json::Obj Args::dict(std::string_view name) const {
  if (const json::Obj* o = v_.Val(name).IfObj()) return *o;
  return {};
}

std::string ValidationError::Text() const {
  std::string out = fmt::format("{} validation error{} for {}", Errors.size(), Errors.size() == 1 ? "" : "s", Model);
  for (const VErr& e : Errors) {
    out += fmt::format("\n{}\n  {} [type={}, input_value={}, input_type={}]", e.loc, e.msg, e.typ,
                       json::PyReprMessage(e.input), pyType(e.input));
  }
  return out;
}

Error MakeValidationError(ValidationError v) {
  // The text is built before `v` is moved into the detail, from which callers can get the separate
  // errors back.
  std::string text = v.Text();
  return Error(kErrValidation, std::move(text)).WithDetail(std::move(v));
}

std::string pyType(const json::Value& v) {
  switch (v.Which()) {
    case json::Value::Kind::kNull: return "NoneType";
    case json::Value::Kind::kBool: return "bool";
    case json::Value::Kind::kNumber: {
      const std::string& t = v.IfNumber()->Text;
      // The number's text decides, not its value: 10 is "int", while 10.0 and 1e1 are "float".
      return t.find_first_of(".eE") == std::string::npos ? "int" : "float";
    }
    case json::Value::Kind::kString: return "str";
    case json::Value::Kind::kList: return "list";
    case json::Value::Kind::kObj: return "dict";
    case json::Value::Kind::kInvalid: return "object";
  }
  return "object";
}

Result<Args> DecodeArgs(std::string_view tool, const std::vector<Field>& fields, std::string_view raw) {
  std::string_view t = base::TrimSpace(raw);
  // Blank text counts as no arguments, so a required field is then reported as missing instead of
  // the text failing as bad JSON.
  if (t.empty() || t == "null") return DecodeArgsValue(tool, fields, json::Value());
  json::Value v = TRY(json::ParseJSON(t));
  return DecodeArgsValue(tool, fields, v);
}

Result<Args> DecodeArgsValue(std::string_view tool, const std::vector<Field>& fields, const json::Value& raw) {
  const std::string model = std::string(tool) + "Arguments";
  json::Obj in;
  if (!raw.IsNull()) {
    const json::Obj* o = raw.IfObj();
    if (o == nullptr) {
      return Fail(MakeValidationError(
          {model, {{"", "Input should be a valid dictionary or instance of " + model, "model_type", raw}}}));
    }
    in = *o;
  }
  json::Obj members = TRY(FoldAliases(tool, fields, in));
  json::Obj out;
  std::vector<VErr> errs;
  for (const Field& f : fields) {
    const json::Value* given = members.Get(f.name);
    if (given != nullptr) {
      json::Value v = *given;
      // Clients may send a list or object encoded as a string, so "[\"a\"]" becomes a list for
      // kTextList. Only null, lists and objects are unpacked; "5" and "true" stay strings for
      // LaxInt and LaxBool to read. kText is left out so that text which happens to be JSON is
      // kept word for word.
      if (v.IsString() && f.kind != Kind::kText) {
        if (auto p = json::ParseJSON(v.Str()); p && (p->IsNull() || p->IsList() || p->IsObj())) v = std::move(*p);
      }
      // The count is compared per field, so an error in an earlier field does not keep a good
      // value from being stored.
      size_t before = errs.size();
      json::Value c = Coerce(f.name, f.kind, v, errs);
      if (errs.size() == before) out.Add(f.name, std::move(c));
    } else if (f.required) {
      // The reported input is the whole argument object after folding, as there is no value of the
      // field to show.
      errs.push_back({f.name, "Field required", "missing", members});
    } else {
      out.Add(f.name, Default(f));
    }
  }
  if (!errs.empty()) return Fail(MakeValidationError({model, std::move(errs)}));
  return Args(std::move(out));
}

}  // namespace orim::mcpserver
