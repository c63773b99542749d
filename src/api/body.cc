/*
 * Turns request bodies, query parameters and path segments into checked JSON values, and refusals
 * into errors for the client. A body goes through readBody, which caps, reads and parses it, and
 * then, for a model, through validate, where checkField converts one field at a time and failures
 * are gathered. Integers from the query or path are wrapped as JSON strings, so laxInt reads them
 * by the same rules as a text in a body. The conversions return errors without a place, and the
 * caller that knows the field adds it with Located. Params holds its errors back until Err is
 * called.
 */
#include "api/body.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/strings.h"
#include "base/utf8.h"

namespace orim::api {

namespace {

Error ParseBodyError() { return errDetail(400, "There was an error parsing the body"); }
Error TooLargeError() { return errDetail(413, "request body too large"); }

FieldError Item(std::string type, std::string msg, std::optional<json::Obj> ctx = std::nullopt) {
  FieldError f;
  f.Type = std::move(type);
  f.Msg = std::move(msg);
  f.Ctx = std::move(ctx);
  return f;
}

FieldError Located(FieldError f, json::List loc, json::Value input) {
  f.Loc = std::move(loc);
  f.Input = std::move(input);
  return f;
}

orim::Error One(FieldError f) { return ValidationError{{std::move(f)}}; }

// An integer of any size read from decimal digits: its int64 value when it
// fits, else which side of the range it lies on.
struct BigInt {
  // Bounded reads v only when fits is true, and negative only when fits is false, to learn which
  // bound the number crossed.
  bool fits = true;
  int64_t v = 0;
  bool negative = false;
};

// Takes an optional sign followed by digits and does not check the characters itself; laxInt
// passes string input through IntegerText first.
BigInt ReadDigits(std::string_view s) {
  BigInt b;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    b.negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Accumulate as a negative number so that INT64_MIN fits.
  int64_t acc = 0;
  for (char c : s) {
    const int d = c - '0';
    // The test comes before the multiplication because signed overflow is undefined. Division
    // truncates toward zero, which makes the limit exact: for d = 8 it is -922337203685477580, and
    // an acc of that value goes on to INT64_MIN; for d = 9 it is -922337203685477579, so the same
    // acc is refused.
    if (acc < (std::numeric_limits<int64_t>::min() + d) / 10) {
      b.fits = false;
      return b;
    }
    acc = acc * 10 - d;
  }
  if (!b.negative) {
    // The positive side is one shorter: 9223372036854775808 accumulates to INT64_MIN, whose
    // negation has no int64 value.
    if (acc == std::numeric_limits<int64_t>::min()) {
      b.fits = false;
      return b;
    }
    acc = -acc;
  }
  b.v = acc;
  return b;
}

// Decides from the text alone how a JSON number is read: 1000 goes digit by digit and stays exact,
// while 1e3 and 1000.0 go through a double.
bool HasFloatMark(std::string_view t) { return t.find_first_of(".eE") != std::string_view::npos; }

// ^[+-]?[0-9]+(_[0-9]+)*(\.0+)?$
bool IntegerText(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  auto digits = [&] {
    const size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    return i > start;
  };
  if (!digits()) return false;
  // An underscore has to stand between digits: 1_000 passes, 1__0 and 1_ do not.
  while (i < s.size() && s[i] == '_') {
    ++i;
    if (!digits()) return false;
  }
  // Only zeros may follow the point, and at least one of them: 5.00 passes, while 5. and 5.5 fail.
  if (i < s.size() && s[i] == '.') {
    ++i;
    const size_t start = i;
    while (i < s.size() && s[i] == '0') ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

const char* kIntSize = "Unable to parse input string as an integer, exceeded maximum size";

FieldResult Bounded(const BigInt& b, std::optional<int64_t> ge, std::optional<int64_t> le) {
  // A number too large for int64 can still be judged against a bound by its sign. With ge = 1,
  // -99999999999999999999 gives greater_than_equal; with no ge it falls through to
  // int_parsing_size below.
  const bool below = b.fits ? (ge && b.v < *ge) : (b.negative && ge);
  if (below) {
    return std::unexpected(Item("greater_than_equal",
                                fmt::format("Input should be greater than or equal to {}", *ge),
                                json::Obj{{"ge", *ge}}));
  }
  const bool above = b.fits ? (le && b.v > *le) : (!b.negative && le);
  if (above) {
    return std::unexpected(Item("less_than_equal",
                                fmt::format("Input should be less than or equal to {}", *le),
                                json::Obj{{"le", *le}}));
  }
  if (!b.fits) return std::unexpected(Item("int_parsing_size", kIntSize));
  return json::Value(b.v);
}

}  // namespace

// ---- bodies ------------------------------------------------------------------

bool jsonContent(std::string_view content_type) {
  // A missing Content-Type counts as JSON, so clients that send none still get their body parsed.
  if (content_type.empty()) return true;
  std::string_view t = content_type.substr(0, content_type.find(';'));
  const std::string mt = base::ToLowerASCII(base::TrimSpace(t));
  const size_t slash = mt.find('/');
  if (slash == std::string::npos) return false;
  // Both views point into mt, which therefore has to stay a named local. For
  // "Application/Vnd.Api+JSON; charset=utf-8" they are "application" and "vnd.api+json", which the
  // suffix test accepts; "text/json" is refused for its type.
  const std::string_view type = std::string_view(mt).substr(0, slash);
  const std::string_view sub = std::string_view(mt).substr(slash + 1);
  return type == "application" && (sub == "json" || base::HasSuffix(sub, "+json"));
}

namespace {

// Returns nullopt for a request without a body and a string, possibly empty, for one that has it.
// Only the size error keeps its own answer (413); other read failures become the general 400.
Result<std::optional<std::string>> ReadCapped(httpd::Request& r) {
  if (!r.HasBody()) return std::optional<std::string>();
  auto bytes = r.ReadBody(kMaxBody);
  if (!bytes) {
    if (Is(bytes.error(), httpd::kErrBodyTooLarge)) return Fail(TooLargeError());
    return Fail(ParseBodyError());
  }
  return std::optional<std::string>(std::move(*bytes));
}

}  // namespace

Result<Body> readBody(httpd::Request& r) {
  auto raw = TRY(ReadCapped(r));
  if (!raw || raw->empty()) return Body{};
  // The content type is checked before UTF-8 and JSON, so a body of another type is returned as a
  // string value without either check. A model then refuses it as not being an object.
  if (!jsonContent(r.headers.Get("Content-Type"))) {
    return Body{json::Value(std::move(*raw)), true};
  }
  if (!base::ValidUTF8(*raw)) return Fail(ParseBodyError());
  if (auto v = decodeBodyJSON(*raw)) return Body{std::move(*v), true};
  // pyJSONError runs only after decodeBodyJSON has refused the text. If it finds no error of its
  // own, this default stands, and the client still gets a json_invalid item, at position 0.
  PyJSONError pe{0, "Expecting value"};
  if (auto found = pyJSONError(*raw)) pe = std::move(*found);
  return Fail(One(Located(Item("json_invalid", "JSON decode error", json::Obj{{"error", pe.msg}}),
                          json::List{"body", pe.pos}, json::Obj{})));
}

Result<std::optional<std::string>> readRaw(httpd::Request& r) {
  if (!r.HasBody()) return std::optional<std::string>();
  // One byte past the limit is read and put back, so that the later
  // readBody refuses it as too large.
  const std::size_t cap = r.max_body;
  // The request's own limit is raised for this one read and restored before any return, so that a
  // later read works under the original limit.
  r.max_body = std::max(cap, kMaxBody + 1);
  auto bytes = r.ReadBody(kMaxBody + 1);
  r.max_body = cap;
  if (!bytes) {
    if (Is(bytes.error(), httpd::kErrBodyTooLarge)) {
      // More than one byte past the limit was sent; the later readBody
      // refuses it the same way.
      return Fail(TooLargeError());
    }
    return Fail(ParseBodyError());
  }
  // The body has to be put back before the return below moves the bytes out.
  r.ReplaceBody(*bytes);
  return std::optional<std::string>(std::move(*bytes));
}

// ---- conversions -----------------------------------------------------------------

FieldResult laxStr(const json::Value& v, std::size_t max) {
  const std::string* s = v.IfString();
  if (s == nullptr) return std::unexpected(Item("string_type", "Input should be a valid string"));
  if (max > 0 && base::RuneCount(*s) > max) {
    return std::unexpected(Item("string_too_long",
                                fmt::format("String should have at most {} characters", max),
                                json::Obj{{"max_length", max}}));
  }
  return v;
}

FieldResult strList(const json::Value& v, std::size_t max) {
  const json::List* l = v.IfList();
  if (l == nullptr) return std::unexpected(Item("list_type", "Input should be a valid list"));
  // Item types are checked before the length, and the first item that is not a string ends the
  // check. The single error stands for the whole list and does not say which item failed.
  for (const json::Value& e : *l) {
    if (!e.IsString()) return std::unexpected(Item("string_type", "Input should be a valid string"));
  }
  if (max > 0 && l->size() > max) {
    return std::unexpected(
        Item("too_long",
             fmt::format("List should have at most {} items after validation, not {}", max, l->size()),
             json::Obj{{"field_type", "List"}, {"max_length", max}, {"actual_length", l->size()}}));
  }
  return v;
}

// Accepts booleans (true is 1), numbers and numeric strings; each successful path ends in Bounded,
// so the result is an int64 value within ge and le.
FieldResult laxInt(const json::Value& v, std::optional<int64_t> ge, std::optional<int64_t> le) {
  if (const bool* b = v.IfBool()) return Bounded(BigInt{true, *b ? 1 : 0, false}, ge, le);
  if (const json::Number* n = v.IfNumber()) {
    if (!HasFloatMark(n->Text)) return Bounded(ReadDigits(n->Text), ge, le);
    const std::optional<double> d = base::ParseFloat(n->Text);
    // 9223372036854775808.0 is 2^63. Casting a double of that size or a non-finite one to int64 is
    // undefined, so this test has to come before the cast below.
    if (!d || !std::isfinite(*d) || std::fabs(*d) >= 9223372036854775808.0) {
      return std::unexpected(Item("int_parsing_size", kIntSize));
    }
    // 1e3 and 7.0 are whole and pass as 1000 and 7; 7.5 is refused, not rounded.
    if (std::trunc(*d) != *d) {
      return std::unexpected(
          Item("int_from_float", "Input should be a valid integer, got a number with a fractional part"));
    }
    return Bounded(BigInt{true, static_cast<int64_t>(*d), *d < 0}, ge, le);
  }
  if (const std::string* s = v.IfString()) {
    const std::string_view t = base::TrimSpace(*s);
    if (!IntegerText(t)) {
      return std::unexpected(
          Item("int_parsing", "Input should be a valid integer, unable to parse string as an integer"));
    }
    // IntegerText has already ensured that only zeros follow a point, so cutting there loses
    // nothing: "+1_000.00" becomes "+1000".
    std::string digits;
    for (char c : t) {
      if (c == '.') break;
      if (c != '_') digits.push_back(c);
    }
    return Bounded(ReadDigits(digits), ge, le);
  }
  return std::unexpected(Item("int_type", "Input should be a valid integer"));
}

FieldResult laxBool(const json::Value& v) {
  static const char* kBoolParsing = "Input should be a valid boolean, unable to interpret input";
  if (v.IsBool()) return v;
  if (const json::Number* n = v.IfNumber()) {
    if (!HasFloatMark(n->Text)) {
      // Integer texts are compared as text, so a number such as 2 is a bool_parsing error. Numbers
      // with a float mark are compared by value below: 1.0 is true, and 0.5 gives bool_type
      // instead.
      if (n->Text == "0" || n->Text == "-0") return json::Value(false);
      if (n->Text == "1") return json::Value(true);
      return std::unexpected(Item("bool_parsing", kBoolParsing));
    }
    const std::optional<double> d = base::ParseFloat(n->Text);
    if (d && *d == 0) return json::Value(false);
    if (d && *d == 1) return json::Value(true);
    return std::unexpected(Item("bool_type", "Input should be a valid boolean"));
  }
  if (const std::string* s = v.IfString()) {
    const std::string w = base::ToLowerASCII(base::TrimSpace(*s));
    for (const char* f : {"0", "off", "f", "false", "n", "no"}) {
      if (w == f) return json::Value(false);
    }
    for (const char* t : {"1", "on", "t", "true", "y", "yes"}) {
      if (w == t) return json::Value(true);
    }
    return std::unexpected(Item("bool_parsing", kBoolParsing));
  }
  return std::unexpected(Item("bool_type", "Input should be a valid boolean"));
}

FieldResult checkField(const Field& f, const json::Value& v) {
  // An allowed null returns here, before both the conversion and f.check, so a check function does
  // not see it. For the typed kinds, a null that is not allowed goes on and is refused by the
  // conversion.
  if (v.IsNull() && (f.nullable || f.kind == Kind::kAny)) return json::Value();
  FieldResult r = v;
  switch (f.kind) {
    case Kind::kText: r = laxStr(v, f.max); break;
    case Kind::kInt: r = laxInt(v, f.ge, f.le); break;
    case Kind::kBool: r = laxBool(v); break;
    case Kind::kObject:
      if (!v.IsObj()) r = std::unexpected(Item("dict_type", "Input should be a valid dictionary"));
      break;
    case Kind::kTextList: r = strList(v, f.max); break;
    default: break;
  }
  // The check gets the converted value, not the input: for a kInt field, "5" arrives as the
  // integer 5. After a failed conversion there is no value to pass, hence the early return.
  if (!r || !f.check) return r;
  auto checked = f.check(*r);
  if (!checked) {
    return std::unexpected(
        Item("value_error", "Value error, " + checked.error().What(), json::Obj{{"error", json::Obj{}}}));
  }
  return std::move(*checked);
}

// ---- models --------------------------------------------------------------------

Result<json::Obj> Model::validate(const json::Value& v, bool present) const {
  // The present flag separates a missing body from a JSON null: the first is "missing", the second
  // fails below as not being an object.
  if (!present) {
    return Fail(One(Located(Item("missing", "Field required"), json::List{"body"}, nullptr)));
  }
  const json::Obj* body = v.IfObj();
  if (body == nullptr) {
    return Fail(One(Located(Item("model_attributes_type",
                                 "Input should be a valid dictionary or object to extract fields from"),
                            json::List{"body"}, v)));
  }
  ValidationError errs;
  json::Obj out;
  // The loop runs over the model's fields, not the body's keys. Unknown keys are dropped, output
  // and errors follow the order of the fields, and one bad field does not hide the errors of the
  // next.
  for (const Field& f : fields) {
    if (const json::Value* got = body->Get(f.name)) {
      FieldResult r = checkField(f, *got);
      if (!r) {
        errs.Items.push_back(Located(std::move(r).error(), json::List{"body", f.name}, *got));
      } else {
        out.Add(f.name, std::move(*r));
      }
    } else if (f.required) {
      // A missing field has no value of its own, so the whole body is reported as the input.
      errs.Items.push_back(Located(Item("missing", "Field required"), json::List{"body", f.name}, v));
    } else {
      // The default is stored as it is, without checkField, so it has to be a valid value already.
      out.Add(f.name, f.def);
    }
  }
  if (!errs.Items.empty()) return Fail(errs);
  return out;
}

Result<json::Obj> Model::decode(httpd::Request& r) const {
  Body b = TRY(readBody(r));
  return validate(b.value, b.present);
}

Result<std::optional<json::Obj>> Model::decodeOpt(httpd::Request& r) const {
  Body b = TRY(readBody(r));
  // Both an absent body and a JSON null give nullopt; an empty object does not, and is validated
  // like other bodies.
  if (!b.present || b.value.IsNull()) return std::optional<json::Obj>();
  json::Obj o = TRY(validate(b.value, true));
  return std::optional<json::Obj>(std::move(o));
}

Result<json::Obj> decodeDict(httpd::Request& r) {
  Body b = TRY(readBody(r));
  if (!b.present) {
    return Fail(One(Located(Item("missing", "Field required"), json::List{"body"}, nullptr)));
  }
  if (const json::Obj* o = b.value.IfObj()) return *o;
  return Fail(One(Located(Item("dict_type", "Input should be a valid dictionary"), json::List{"body"},
                          b.value)));
}

// ---- query and path -----------------------------------------------------------------

Params::Params(const httpd::Request& r) {
  std::string_view q = r.query;
  while (!q.empty()) {
    // Splitting comes before percent decoding, so an encoded & or = stays part of its key or
    // value. Empty parts are skipped: "a=1&&b" gives a with "1" and b with no value.
    const size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    const size_t eq = part.find('=');
    std::string key = httpd::PercentDecode(part.substr(0, eq), true);
    std::optional<std::string> val;
    if (eq != std::string_view::npos) val = httpd::PercentDecode(part.substr(eq + 1), true);
    query_.emplace_back(std::move(key), std::move(val));
  }
}

std::optional<std::string> Params::raw(std::string_view name) const {
  // Duplicates are kept in order, so scanning from the back makes the last one win: "n=1&n=2"
  // gives "2".
  for (auto it = query_.rbegin(); it != query_.rend(); ++it) {
    if (it->first == name) return it->second.value_or("");
  }
  return std::nullopt;
}

// An absent parameter gives def, which is not checked against ge and le. A bad one also gives def
// but records an error, so the caller must consult Err before relying on the result.
int64_t Params::Int(std::string_view name, int64_t def, std::optional<int64_t> ge,
                    std::optional<int64_t> le) {
  std::optional<std::string> text = raw(name);
  if (!text) return def;
  FieldResult r = laxInt(json::Value(*text), ge, le);
  if (!r) {
    items_.push_back(Located(std::move(r).error(), json::List{"query", std::string(name)}, *text));
    return def;
  }
  // laxInt succeeds only through Bounded, which stores an int64, so the value is an integer here.
  return *r->Int();
}

// Only an absent key is an error; "name=" is present and gives an empty string. The empty string
// returned on error looks the same, and only Err tells them apart.
std::string Params::required(std::string_view name) {
  std::optional<std::string> text = raw(name);
  if (!text) {
    items_.push_back(Located(Item("missing", "Field required"), json::List{"query", std::string(name)},
                             nullptr));
    return "";
  }
  return std::move(*text);
}

std::string Params::literal(std::string_view name, std::string_view def,
                            const std::vector<std::string>& allowed) {
  std::optional<std::string> found = raw(name);
  if (!found) return std::string(def);
  const std::string& text = *found;
  // The match is exact, including case.
  for (const std::string& a : allowed) {
    if (a == text) return text;
  }
  std::string expected;
  for (size_t i = 0; i < allowed.size(); ++i) {
    // The last name is joined with "or" and the others with commas: three values read 'a', 'b' or
    // 'c', and two read 'a' or 'b'.
    if (i > 0) expected += i + 1 == allowed.size() ? " or " : ", ";
    expected += "'" + allowed[i] + "'";
  }
  items_.push_back(Located(Item("literal_error", "Input should be " + expected,
                                json::Obj{{"expected", expected}}),
                           json::List{"query", std::string(name)}, text));
  return std::string(def);
}

Result<void> Params::Err() const {
  if (items_.empty()) return Ok();
  // The items are copied, so Err can be called again and Items still lists them.
  return Fail(ValidationError{items_});
}

// Unlike Params::Int, this has no default and collects nothing: the caller gets the error itself.
// No bounds apply beyond the int64 range.
std::expected<int64_t, FieldError> pathIntItem(const httpd::Request& r, std::string_view name) {
  const std::string text(r.PathValue(name));
  FieldResult v = laxInt(json::Value(text), std::nullopt, std::nullopt);
  if (!v) return std::unexpected(Located(std::move(v).error(), json::List{"path", std::string(name)}, text));
  return *v->Int();
}

}  // namespace orim::api
