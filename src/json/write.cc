// The writers: compact JSON, Python's json.dumps forms, repr and str, and
// Python's truth value.
#include <cmath>
#include <cstring>

#include "base/py.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "json/json.h"
#include "json/plain.h"

namespace orim::json {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendU(std::string& out, unsigned v) {
  const char esc[6] = {'\\', 'u', kHex[(v >> 12) & 0xF], kHex[(v >> 8) & 0xF], kHex[(v >> 4) & 0xF],
                       kHex[v & 0xF]};
  out.append(esc, 6);
}

// The end of the stretch [p, end) of valid UTF-8 before its first U+2028 or
// U+2029 (E2 80 A8, E2 80 A9): in valid UTF-8 an E2 byte starts a character.
const char* BeforeLineSeparator(const char* p, const char* end) {
  for (;;) {
    p = static_cast<const char*>(std::memchr(p, '\xE2', static_cast<size_t>(end - p)));
    if (p == nullptr) return end;
    if (end - p >= 3 && p[1] == '\x80' && (p[2] == '\xA8' || p[2] == '\xA9')) return p;
    ++p;
  }
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s, Chars chars) {
  out.reserve(out.size() + s.size() + 2);
  out.push_back('"');
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    // Copy the longest run that needs no change: plain ASCII and, unless
    // ASCII-only, valid UTF-8 sequences (for kScript, up to a line separator).
    const char* run = p;
    p = detail::SkipPlain(p, end, chars != Chars::kASCII);
    if (chars == Chars::kScript && p != run) p = BeforeLineSeparator(run, p);
    // Python's ensure_ascii escapes DEL as well, which JSON itself allows raw.
    if (chars == Chars::kASCII && p != run) {
      if (const void* del = std::memchr(run, 0x7F, static_cast<size_t>(p - run))) p = static_cast<const char*>(del);
    }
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
    if (chars == Chars::kUTF8) {
      base::AppendRune(out, base::kReplacementChar);  // only invalid bytes get here
    } else if (chars == Chars::kScript) {
      AppendU(out, d.cp);  // a line separator, or U+FFFD for an invalid byte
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

// --- the walker -------------------------------------------------------------

namespace {

// Walk visits a value tree in document order with an explicit stack, so
// deep nesting costs heap rather than the thread's stack. The writer W gets:
//   Leaf(v)            a value that is not a list or object; false stops
//   Open(is_list) / Close(is_list, level)  around a non-empty list or object
//   Empty(is_list)     a list or object without elements
//   Item(obj, i, level)  before element i of a list (obj nullptr) or member i
//                      of obj (level: the element's depth)
struct Frame {
  const List* list;
  const Obj* obj;
  size_t i;
};

template <class W>
bool Run(std::vector<Frame>& stack, W& w) {
  while (!stack.empty()) {
    Frame& f = stack.back();
    const size_t n = f.list ? f.list->size() : f.obj->size();
    if (f.i == n) {
      const bool is_list = f.list != nullptr;
      stack.pop_back();
      w.Close(is_list, stack.size());
      continue;
    }
    const size_t i = f.i++;
    const Obj* obj = f.obj;
    const Value& child = f.list ? (*f.list)[i] : obj->Members()[i].Val;
    w.Item(obj, i, stack.size());
    // Entering the child may grow the stack: f is not used after this.
    if (const List* l = child.IfList()) {
      if (l->empty()) {
        w.Empty(true);
      } else {
        w.Open(true);
        stack.push_back(Frame{l, nullptr, 0});
      }
    } else if (const Obj* o = child.IfObj()) {
      if (o->empty()) {
        w.Empty(false);
      } else {
        w.Open(false);
        stack.push_back(Frame{nullptr, o, 0});
      }
    } else if (!w.Leaf(child)) {
      return false;
    }
  }
  return true;
}

template <class W>
bool Walk(const Obj& root, W& w) {
  if (root.empty()) {
    w.Empty(false);
    return true;
  }
  w.Open(false);
  std::vector<Frame> stack{Frame{nullptr, &root, 0}};
  return Run(stack, w);
}

template <class W>
bool Walk(const Value& root, W& w) {
  if (const Obj* o = root.IfObj()) return Walk(*o, w);
  const List* l = root.IfList();
  if (!l) return w.Leaf(root);
  if (l->empty()) {
    w.Empty(true);
    return true;
  }
  w.Open(true);
  std::vector<Frame> stack{Frame{l, nullptr, 0}};
  return Run(stack, w);
}

Chars CharsOf(bool ascii_only) { return ascii_only ? Chars::kASCII : Chars::kUTF8; }

void AppendNumber(std::string& out, const std::string& text, bool python) {
  if (python) {
    out += PyNumber(text);
  } else if (text.empty()) {
    out.push_back('0');
  } else {
    out += text;
  }
}

// The compact form (python false) and json.dumps without indent (python
// true). An invalid value stops the compact writer and is null for Python.
struct FlatWriter {
  std::string& out;
  bool python;
  Chars chars;
  const Error* err = nullptr;

  bool Leaf(const Value& v) {
    switch (v.Which()) {
      case Value::Kind::kNull:
        out += "null";
        return true;
      case Value::Kind::kBool:
        out += *v.IfBool() ? "true" : "false";
        return true;
      case Value::Kind::kNumber:
        AppendNumber(out, v.IfNumber()->Text, python);
        return true;
      case Value::Kind::kString:
        AppendQuoted(out, *v.IfString(), chars);
        return true;
      case Value::Kind::kInvalid:
        if (python) {
          out += "null";
          return true;
        }
        err = v.IfInvalid();
        return false;
      default:
        return true;
    }
  }
  void Empty(bool is_list) { out += is_list ? "[]" : "{}"; }
  void Open(bool is_list) { out.push_back(is_list ? '[' : '{'); }
  void Close(bool is_list, size_t) { out.push_back(is_list ? ']' : '}'); }
  void Item(const Obj* o, size_t i, size_t) {
    if (i > 0) {
      if (python) {
        out += ", ";
      } else {
        out.push_back(',');
      }
    }
    if (o) {
      AppendQuoted(out, o->Members()[i].Key, chars);
      if (python) {
        out += ": ";
      } else {
        out.push_back(':');
      }
    }
  }
};

// json.dumps with an indent.
struct IndentWriter {
  std::string& out;
  size_t unit;
  Chars chars;

  void NewLine(size_t level) {
    out.push_back('\n');
    out.append(unit * level, ' ');
  }
  bool Leaf(const Value& v) {
    FlatWriter flat{out, true, chars};
    return flat.Leaf(v);
  }
  void Empty(bool is_list) { out += is_list ? "[]" : "{}"; }
  void Open(bool is_list) { out.push_back(is_list ? '[' : '{'); }
  void Close(bool is_list, size_t level) {
    NewLine(level);
    out.push_back(is_list ? ']' : '}');
  }
  void Item(const Obj* o, size_t i, size_t level) {
    if (i > 0) out.push_back(',');
    NewLine(level);
    if (o) {
      AppendQuoted(out, o->Members()[i].Key, chars);
      out += ": ";
    }
  }
};

}  // namespace

// --- compact ----------------------------------------------------------------

Result<void> AppendJSON(std::string& out, const Value& v) {
  const size_t mark = out.size();
  FlatWriter w{out, false, Chars::kUTF8};
  if (!Walk(v, w)) {
    out.resize(mark);
    return *w.err;
  }
  return Ok();
}

Result<void> AppendJSON(std::string& out, const Obj& o) {
  const size_t mark = out.size();
  FlatWriter w{out, false, Chars::kUTF8};
  if (!Walk(o, w)) {
    out.resize(mark);
    return *w.err;
  }
  return Ok();
}

size_t CompactSizeAtLeast(const Value& root) {
  size_t n = 0;
  std::vector<const Value*> stack{&root};
  while (!stack.empty()) {
    const Value* v = stack.back();
    stack.pop_back();
    if (const std::string* t = v->IfString()) {
      n += t->size() + 2;
    } else if (const Obj* o = v->IfObj()) {
      n += o->empty() ? 2 : 1 + o->size();  // braces and commas
      for (const Member& m : *o) {
        n += m.Key.size() + 3;  // quotes and colon
        stack.push_back(&m.Val);
      }
    } else if (const List* l = v->IfList()) {
      n += l->empty() ? 2 : 1 + l->size();
      for (const Value& x : *l) stack.push_back(&x);
    } else if (const Number* num = v->IfNumber()) {
      n += num->Text.empty() ? 1 : num->Text.size();
    } else if (const bool* b = v->IfBool()) {
      n += *b ? 4 : 5;
    } else {
      n += 4;
    }
  }
  return n;
}

Result<std::string> Marshal(const Value& v) {
  std::string out;
  TRY(AppendJSON(out, v));
  return out;
}

Result<std::string> Marshal(const Obj& o) {
  std::string out;
  TRY(AppendJSON(out, o));
  return out;
}

namespace {

// In compact JSON these characters can only stand inside strings, so the
// text is rewritten after writing.
std::string HTMLSafe(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Result<std::string> MarshalHTMLSafe(const Value& v) { return HTMLSafe(TRY(Marshal(v))); }
Result<std::string> MarshalHTMLSafe(const Obj& o) { return HTMLSafe(TRY(Marshal(o))); }

Result<std::string> MarshalScriptSafe(const Value& v) {
  std::string out;
  FlatWriter w{out, false, Chars::kScript};
  if (!Walk(v, w)) return *w.err;
  return out;
}

// --- Python json.dumps ------------------------------------------------------

Result<std::string> PyDumps(const Value& v, bool ascii_only) {
  if (const Error* e = detail::FirstInvalid(v)) return *e;
  std::string out;
  FlatWriter w{out, true, CharsOf(ascii_only)};
  Walk(v, w);
  return out;
}

Result<std::string> PyDumps(const Obj& o, bool ascii_only) {
  std::string out;
  FlatWriter w{out, true, CharsOf(ascii_only)};
  Walk(o, w);
  return out;
}

Result<std::string> PyDumpsIndent(const Obj& o, int indent, bool ascii_only) {
  std::string out;
  IndentWriter w{out, static_cast<size_t>(indent < 0 ? 0 : indent), CharsOf(ascii_only)};
  Walk(o, w);
  return out;
}

Result<std::string> PyDumpsIndent(const Value& v, int indent, bool ascii_only) {
  if (const Error* e = detail::FirstInvalid(v)) return *e;
  std::string out;
  IndentWriter w{out, static_cast<size_t>(indent < 0 ? 0 : indent), CharsOf(ascii_only)};
  Walk(v, w);
  return out;
}

// --- repr, str, truth -------------------------------------------------------

namespace {

struct ReprWriter {
  std::string& out;
  // How a string or a key is written.
  void (*str)(std::string& out, std::string_view s) = base::AppendPyRepr;

  bool Leaf(const Value& v) {
    switch (v.Which()) {
      case Value::Kind::kNull:
        out += "None";
        break;
      case Value::Kind::kBool:
        out += *v.IfBool() ? "True" : "False";
        break;
      case Value::Kind::kNumber:
        out += PyNumber(v.IfNumber()->Text);
        break;
      case Value::Kind::kString:
        str(out, *v.IfString());
        break;
      default:  // an invalid value writes nothing
        break;
    }
    return true;
  }
  void Empty(bool is_list) { out += is_list ? "[]" : "{}"; }
  void Open(bool is_list) { out.push_back(is_list ? '[' : '{'); }
  void Close(bool is_list, size_t) { out.push_back(is_list ? ']' : '}'); }
  void Item(const Obj* o, size_t i, size_t) {
    if (i > 0) out += ", ";
    if (o) {
      str(out, o->Members()[i].Key);
      out += ": ";
    }
  }
};

}  // namespace

std::string PyRepr(const Value& v) {
  std::string out;
  ReprWriter w{out};
  Walk(v, w);
  return out;
}

std::string PyRepr(const Obj& o) {
  std::string out;
  ReprWriter w{out};
  Walk(o, w);
  return out;
}

std::string PyReprMessage(const Value& v) {
  std::string out;
  ReprWriter w{out, [](std::string& o, std::string_view s) { o += base::PyReprMessage(s); }};
  Walk(v, w);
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
      const auto d = base::ParseFloat(v.IfNumber()->Text);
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
