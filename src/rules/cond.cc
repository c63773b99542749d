#include "rules/cond.h"

#include <unicode/uchar.h>

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "rules/regex.h"

namespace orim::rules {

Error CondError(std::string msg) { return Error(kErrCond, std::move(msg)); }

const json::Value* FindPath(const json::Value& v, std::string_view path) {
  const json::Value* cur = &v;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    std::string_view seg = path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    const json::Obj* o = cur->IfObj();
    if (o == nullptr) return nullptr;
    cur = o->Get(seg);
    if (cur == nullptr) return nullptr;
    if (dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

std::pair<json::Value, bool> GetPath(const json::Value& v, std::string_view path) {
  const json::Value* found = FindPath(v, path);
  if (found == nullptr) return {json::Value(), false};
  return {*found, true};
}

namespace {

std::string Lower(std::string_view s) { return base::ToLowerSimple(s); }

// An integer the value holds exactly: a boolean, or a JSON number written
// as a whole decimal within int64.
std::optional<int64_t> ExactInt(const json::Value& v) {
  if (const bool* b = v.IfBool()) return *b ? 1 : 0;
  if (const json::Number* n = v.IfNumber()) {
    if (n->Text.find_first_of(".eE") != std::string::npos) return std::nullopt;
    return v.Int();
  }
  return std::nullopt;
}

}  // namespace

std::pair<bool, double> number(const json::Value& v) {
  if (const bool* b = v.IfBool()) return {true, *b ? 1.0 : 0.0};
  if (const json::Number* n = v.IfNumber()) {
    std::optional<double> d = base::ParseFloat(n->Text);
    return {true, d ? *d : std::numeric_limits<double>::quiet_NaN()};
  }
  return {false, 0};
}

std::string pyTypeName(const json::Value& v) {
  switch (v.Which()) {
    case json::Value::Kind::kNull: return "NoneType";
    case json::Value::Kind::kBool: return "bool";
    case json::Value::Kind::kNumber:
      return v.IfNumber()->Text.find_first_of(".eE") == std::string::npos ? "int" : "float";
    case json::Value::Kind::kString: return "str";
    case json::Value::Kind::kList: return "list";
    case json::Value::Kind::kObj: return "dict";
    default: return "invalid";
  }
}

bool pyEqual(const json::Value& a, const json::Value& b) {
  auto [an, ad] = number(a);
  if (an) {
    auto [bn, bd] = number(b);
    if (!bn) return false;
    // Python compares two integers exactly; a double holds only 53 bits.
    std::optional<int64_t> ai = ExactInt(a), bi = ExactInt(b);
    if (ai && bi) return *ai == *bi;
    return ad == bd;
  }
  if (a.IsNull()) return b.IsNull();
  if (const json::List* al = a.IfList()) {
    const json::List* bl = b.IfList();
    if (bl == nullptr || bl->size() != al->size()) return false;
    for (size_t i = 0; i < al->size(); ++i) {
      if (!pyEqual((*al)[i], (*bl)[i])) return false;
    }
    return true;
  }
  if (const std::string* as = a.IfString()) {
    const std::string* bs = b.IfString();
    return bs != nullptr && *as == *bs;
  }
  if (const json::Obj* ao = a.IfObj()) {
    const json::Obj* bo = b.IfObj();
    if (bo == nullptr || bo->size() != ao->size()) return false;
    for (const json::Member& m : *ao) {
      const json::Value* bv = bo->Get(m.Key);
      if (bv == nullptr || !pyEqual(m.Val, *bv)) return false;
    }
    return true;
  }
  return false;
}

Result<bool> pyIn(const json::Value& item, const json::Value& container) {
  if (const json::List* l = container.IfList()) {
    for (const json::Value& e : *l) {
      if (pyEqual(e, item)) return true;
    }
    return false;
  }
  if (const std::string* s = container.IfString()) {
    const std::string* needle = item.IfString();
    if (needle == nullptr) {
      return CondError("'in <string>' requires string as left operand, not " + pyTypeName(item));
    }
    return s->find(*needle) != std::string::npos;
  }
  if (const json::Obj* o = container.IfObj()) {
    if (item.IsList() || item.IsObj()) return CondError("unhashable type: '" + pyTypeName(item) + "'");
    for (const json::Member& m : *o) {
      if (pyEqual(json::Value(m.Key), item)) return true;
    }
    return false;
  }
  return CondError("argument of type '" + pyTypeName(container) + "' is not iterable");
}

Result<bool> Check(const json::Value& value, bool present, const json::Value& cond,
                   const CompileFunc& compile) {
  const json::Obj* o = cond.IfObj();
  if (o == nullptr) return present && pyEqual(value, cond);
  if (const json::Value* inner = o->Get("not")) {
    bool holds = TRY(Check(value, present, *inner, compile));
    return !holds;
  }
  if (!present) return false;
  if (const json::Value* needle = o->Get("contains")) {
    return Lower(json::PyStr(value)).find(Lower(json::PyStr(*needle))) != std::string::npos;
  }
  if (const json::Value* pat = o->Get("regex")) {
    const std::string* p = pat->IfString();
    if (p == nullptr) return CondError("first argument must be string or compiled pattern");
    std::shared_ptr<const Regex> re = TRY(compile(*p));
    return re->Search(json::PyStr(value));
  }
  if (const json::Value* in = o->Get("in")) return pyIn(value, *in);
  return CondError("unknown condition " + json::PyRepr(cond));
}

std::string QuoteText(std::string_view text) {
  std::vector<std::string> lines = base::PySplitLines(text);
  if (lines.empty()) lines.emplace_back();
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += "\n";
    out += "> ";
    out += lines[i];
  }
  return out;
}

std::string Quote(const json::Value& v) { return QuoteText(json::PyStr(v)); }

std::pair<int, bool> digitValue(char32_t c) {
  if (c >= '0' && c <= '9') return {static_cast<int>(c - '0'), true};
  if (c <= 0xFF || u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return {0, false};
  char32_t first = c;
  while (first > 0x100 && u_charType(static_cast<UChar32>(first - 1)) == U_DECIMAL_DIGIT_NUMBER) --first;
  return {static_cast<int>((c - first) % 10), true};
}

Result<int64_t> pyInt(std::string_view text) {
  auto fail = [&] { return CondError("invalid literal for int() with base 10: " + pyRepr(text)); };
  std::string_view s = base::TrimPySpace(text);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return fail();
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t mag = 0;
  bool last_digit = false, any = false;
  for (size_t i = 0; i < s.size();) {
    base::Decoded d = base::DecodeRune(s, i);
    i += d.size;
    if (d.valid && d.cp == '_') {
      if (!last_digit) return fail();
      last_digit = false;
      continue;
    }
    auto [dv, ok] = d.valid ? digitValue(d.cp) : std::pair<int, bool>{0, false};
    if (!ok) return fail();
    any = true;
    last_digit = true;
    if (mag <= kMax) mag = mag * 10 + static_cast<uint64_t>(dv);
    if (mag > kMax) mag = kMax + 1;  // held, whatever follows
  }
  if (!any || !last_digit) return fail();
  if (mag > kMax) mag = kMax;
  int64_t v = static_cast<int64_t>(mag);
  return neg ? -v : v;
}

std::string pyRepr(std::string_view text) {
  bool has_single = text.find('\'') != std::string_view::npos;
  bool has_double = text.find('"') != std::string_view::npos;
  char quote = has_single && !has_double ? '"' : '\'';
  std::string out(1, quote);
  for (size_t i = 0; i < text.size();) {
    base::Decoded d = base::DecodeRune(text, i);
    if (!d.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
      i += 1;
      continue;
    }
    char32_t c = d.cp;
    std::string_view raw = text.substr(i, d.size);
    i += d.size;
    if (c == static_cast<char32_t>(quote) || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c >= 0x20 && c <= 0x7E) {
      out += static_cast<char>(c);
    } else {
      bool printable = false;
      if (c > 0x7E && c != 0xA0 && c != 0xAD) {
        int32_t mask = U_GET_GC_MASK(static_cast<UChar32>(c));
        printable = (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
      }
      if (printable) {
        out += raw;
      } else if (c < 0x100) {
        out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
      } else if (c <= 0xFFFF) {
        out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
      } else {
        out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
      }
    }
  }
  out += quote;
  return out;
}

}  // namespace orim::rules
