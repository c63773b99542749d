// The writers: compact JSON, Python's json.dumps forms, repr and str, and
// Python's truth value.
#include <cmath>

#include "base/utf8.h"
#include "json/json.h"

namespace orim::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, unsigned v) {
  const char esc[6] = {'\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF],
                       kHex[v & 0xF]};
  out.append(esc, 6);
}

// Whether byte b is written as itself in a JSON string without a look.
inline bool PlainJSON(unsigned char b) { return b >= 0x20 && b < 0x80 && b != '"' && b != '\\'; }

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, bool ascii_only) {
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const char* run = p;
    while (p < end && PlainJSON(static_cast<unsigned char>(*p))) ++p;
    out.append(run, p);
    if (p == end) break;
    const auto b = static_cast<unsigned char>(*p);
    if (b < 0x80) {
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\f': out += "\\f"; break;
        case '\r': out += "\\r"; break;
        default: AppendU(out, b); break;
      }
      ++p;
      continue;
    }
    const auto d = base::DecodeRune(std::string_view(p, end - p), 0);
    if (!ascii_only) {
      if (d.valid) {
        out.append(p, d.size);
      } else {
        base::AppendRune(out, base::kReplacementChar);
      }
    } else if (d.cp < 0x10000) {
      AppendU(out, d.cp);
    } else {
      const unsigned v = d.cp - 0x10000;
      AppendU(out, 0xD800 + (v >> 10));
      AppendU(out, 0xDC00 + (v & 0x3FF));
    }
    p += d.size;
  }
  out.push_back('"');
}

// --- compact ----------------------------------------------------------------

namespace {

const Error* Compact(std::string& out, const Value& v) {
  switch (v.Which()) {
    case Value::Kind::kNull:
      out += "null";
      return nullptr;
    case Value::Kind::kBool:
      out += *v.IfBool() ? "true" : "false";
      return nullptr;
    case Value::Kind::kNumber: {
      const std::string& t = v.IfNumber()->Text;
      if (t.empty()) {
        out.push_back('0');
      } else {
        out += t;
      }
      return nullptr;
    }
    case Value::Kind::kString:
      AppendQuoted(out, *v.IfString(), false);
      return nullptr;
    case Value::Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : *v.IfList()) {
        if (!first) out.push_back(',');
        first = false;
        if (const Error* err = Compact(out, e)) return err;
      }
      out.push_back(']');
      return nullptr;
    }
    case Value::Kind::kObj: {
      out.push_back('{');
      bool first = true;
      for (const auto& m : *v.IfObj()) {
        if (!first) out.push_back(',');
        first = false;
        AppendQuoted(out, m.Key, false);
        out.push_back(':');
        if (const Error* err = Compact(out, m.Val)) return err;
      }
      out.push_back('}');
      return nullptr;
    }
    case Value::Kind::kInvalid:
      return v.IfInvalid();
  }
  return nullptr;
}

}  // namespace

Result<void> AppendJSON(std::string& out, const Value& v) {
  const size_t mark = out.size();
  if (const Error* err = Compact(out, v)) {
    out.resize(mark);
    return *err;
  }
  return Ok();
}

Result<std::string> Marshal(const Value& v) {
  std::string out;
  TRY(AppendJSON(out, v));
  return out;
}

// --- Python json.dumps ------------------------------------------------------

namespace {

void PyDump(std::string& out, const Value& v, bool ascii) {
  switch (v.Which()) {
    case Value::Kind::kNull:
    case Value::Kind::kInvalid:
      out += "null";
      return;
    case Value::Kind::kBool:
      out += *v.IfBool() ? "true" : "false";
      return;
    case Value::Kind::kNumber:
      out += PyNumber(v.IfNumber()->Text);
      return;
    case Value::Kind::kString:
      AppendQuoted(out, *v.IfString(), ascii);
      return;
    case Value::Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : *v.IfList()) {
        if (!first) out += ", ";
        first = false;
        PyDump(out, e, ascii);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kObj: {
      out.push_back('{');
      bool first = true;
      for (const auto& m : *v.IfObj()) {
        if (!first) out += ", ";
        first = false;
        AppendQuoted(out, m.Key, ascii);
        out += ": ";
        PyDump(out, m.Val, ascii);
      }
      out.push_back('}');
      return;
    }
  }
}

void NewLine(std::string& out, int unit, size_t level) {
  out.push_back('\n');
  out.append(static_cast<size_t>(unit) * level, ' ');
}

void PyDumpIndent(std::string& out, const Value& v, int unit, size_t level, bool ascii) {
  if (const List* l = v.IfList()) {
    if (l->empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& e : *l) {
      if (!first) out.push_back(',');
      first = false;
      NewLine(out, unit, level + 1);
      PyDumpIndent(out, e, unit, level + 1, ascii);
    }
    NewLine(out, unit, level);
    out.push_back(']');
    return;
  }
  if (const Obj* o = v.IfObj()) {
    if (o->empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& m : *o) {
      if (!first) out.push_back(',');
      first = false;
      NewLine(out, unit, level + 1);
      AppendQuoted(out, m.Key, ascii);
      out += ": ";
      PyDumpIndent(out, m.Val, unit, level + 1, ascii);
    }
    NewLine(out, unit, level);
    out.push_back('}');
    return;
  }
  PyDump(out, v, ascii);
}

}  // namespace

Result<std::string> PyDumps(const Value& v, bool ascii_only) {
  TRY(ToValue(v));
  std::string out;
  PyDump(out, v, ascii_only);
  return out;
}

Result<std::string> PyDumpsIndent(const Value& v, int indent, bool ascii_only) {
  TRY(ToValue(v));
  std::string out;
  PyDumpIndent(out, v, indent < 0 ? 0 : indent, 0, ascii_only);
  return out;
}

// --- repr, str, truth -------------------------------------------------------

namespace {

void ReprString(std::string& out, std::string_view s) {
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  out.push_back(quote);
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const auto b = static_cast<unsigned char>(*p);
    if (b >= 0x80) {
      const auto d = base::DecodeRune(std::string_view(p, end - p), 0);
      if (d.valid) {
        out.append(p, d.size);
      } else {
        base::AppendRune(out, base::kReplacementChar);
      }
      p += d.size;
      continue;
    }
    ++p;
    if (b == '\\') {
      out += "\\\\";
    } else if (b == static_cast<unsigned char>(quote)) {
      out.push_back('\\');
      out.push_back(quote);
    } else if (b == '\n') {
      out += "\\n";
    } else if (b == '\r') {
      out += "\\r";
    } else if (b == '\t') {
      out += "\\t";
    } else if (b < 0x20 || b == 0x7F) {
      const char esc[4] = {'\\', 'x', kHex[b >> 4], kHex[b & 0xF]};
      out.append(esc, 4);
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  out.push_back(quote);
}

void Repr(std::string& out, const Value& v) {
  switch (v.Which()) {
    case Value::Kind::kNull:
      out += "None";
      return;
    case Value::Kind::kBool:
      out += *v.IfBool() ? "True" : "False";
      return;
    case Value::Kind::kNumber:
      out += PyNumber(v.IfNumber()->Text);
      return;
    case Value::Kind::kString:
      ReprString(out, *v.IfString());
      return;
    case Value::Kind::kList: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : *v.IfList()) {
        if (!first) out += ", ";
        first = false;
        Repr(out, e);
      }
      out.push_back(']');
      return;
    }
    case Value::Kind::kObj: {
      out.push_back('{');
      bool first = true;
      for (const auto& m : *v.IfObj()) {
        if (!first) out += ", ";
        first = false;
        ReprString(out, m.Key);
        out += ": ";
        Repr(out, m.Val);
      }
      out.push_back('}');
      return;
    }
    case Value::Kind::kInvalid:
      return;
  }
}

}  // namespace

std::string PyRepr(const Value& v) {
  std::string out;
  Repr(out, v);
  return out;
}

std::string PyStr(const Value& v) {
  if (const std::string* s = v.IfString()) return *s;
  return PyRepr(v);
}

bool Truthy(const Value& v) {
  switch (v.Which()) {
    case Value::Kind::kNull:
      return false;
    case Value::Kind::kBool:
      return *v.IfBool();
    case Value::Kind::kNumber: {
      const auto d = ParseFloat(v.IfNumber()->Text);
      return !(d && *d == 0);
    }
    case Value::Kind::kString:
      return !v.IfString()->empty();
    case Value::Kind::kList:
      return !v.IfList()->empty();
    case Value::Kind::kObj:
      return !v.IfObj()->empty();
    case Value::Kind::kInvalid:
      return true;
  }
  return true;
}

}  // namespace orim::json
