// The JSON reader. It works with an explicit stack of open lists and
// objects, so nesting costs heap, never the thread's stack, and it stops at
// kMaxDepth levels.
#include <fmt/format.h>


#include "base/strings.h"
#include "base/utf8.h"
#include "json/json.h"
#include "json/plain.h"

namespace orim::json {

namespace {

// Room for the members of a typical object, taken when the object turns out
// not to be empty; it spares most of the regrowth.
constexpr size_t kFirstReserve = 4;

std::string QuoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string q = base::Quote(std::string_view(&c, 1));
  return "'" + q.substr(1, q.size() - 2) + "'";
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

struct Frame {
  bool is_obj = false;
  Value* slot = nullptr;  // where the finished container goes
  List list;
  ObjBuilder obj;
  std::string key;
};

class Reader {
 public:
  explicit Reader(std::string_view in) : p_(in.data()), end_(in.data() + in.size()) {}

  // Every value is read straight into its final place: the root, a new list
  // element or a member. A container's slot stays valid while it is open
  // because its parent does not grow until it closes.
  Result<Value> Run() {
    Value root;
    std::vector<Frame> stack;
    Value* slot = &root;
    for (;;) {
      SkipWS();
      if (p_ == end_) return Eof();
      const char c = *p_;
      bool done = false;  // *slot holds a finished value
      if (c == '[' || c == '{') {
        if (stack.size() >= kMaxDepth) {
          return Error(kErrDepth, fmt::format("store: JSON nested deeper than {} levels", kMaxDepth));
        }
        ++p_;
        Frame& f = stack.emplace_back();
        f.is_obj = c == '{';
        f.slot = slot;
        SkipWS();
        if (p_ < end_ && *p_ == (f.is_obj ? '}' : ']')) {
          ++p_;
          Close(stack);
          done = true;
        } else if (f.is_obj) {
          f.obj.reserve(kFirstReserve);
          TRY(ReadKey(f));
          slot = &f.obj.Slot(std::move(f.key));
        } else {
          slot = &f.list.emplace_back();
        }
      } else {
        TRY(ReadScalar(*slot));
        done = true;
      }
      // Close containers until one expects another element.
      while (done) {
        if (stack.empty()) {
          SkipWS();
          if (p_ != end_) return Error(kErrTrailing, "store: trailing data after JSON value");
          return root;
        }
        Frame& f = stack.back();
        SkipWS();
        if (p_ == end_) return Eof();
        if (*p_ == ',') {
          ++p_;
          if (f.is_obj) {
            SkipWS();
            TRY(ReadKey(f));
            slot = &f.obj.Slot(std::move(f.key));
          } else {
            slot = &f.list.emplace_back();
          }
          done = false;
        } else if (*p_ == (f.is_obj ? '}' : ']')) {
          ++p_;
          Close(stack);
        } else {
          return Bad(*p_, f.is_obj ? "after object key:value pair" : "after array element");
        }
      }
    }
  }

 private:
  static void Close(std::vector<Frame>& stack) {
    Frame& f = stack.back();
    if (f.is_obj) {
      *f.slot = f.obj.Take();
    } else {
      *f.slot = std::move(f.list);
    }
    stack.pop_back();
  }

  static Error Eof() { return Error(kErrSyntax, "unexpected end of JSON input"); }
  static Error Bad(char c, std::string_view context) {
    return Error(kErrSyntax, fmt::format("invalid character {} {}", QuoteChar(c), context));
  }

  void SkipWS() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  Result<void> ReadKey(Frame& f) {
    if (p_ == end_) return Eof();
    if (*p_ != '"') return Bad(*p_, "looking for beginning of object key string");
    f.key.clear();
    TRY(ReadString(f.key));
    SkipWS();
    if (p_ == end_) return Eof();
    if (*p_ != ':') return Bad(*p_, "after object key");
    ++p_;
    return Ok();
  }

  Result<void> ReadScalar(Value& out) {
    const char c = *p_;
    switch (c) {
      case '"': {
        std::string s;
        TRY(ReadString(s));
        out = std::move(s);
        return Ok();
      }
      case 't':
        TRY(ReadLiteral("true"));
        out = true;
        return Ok();
      case 'f':
        TRY(ReadLiteral("false"));
        out = false;
        return Ok();
      case 'n':
        return ReadLiteral("null");
      default:
        if (c == '-' || (c >= '0' && c <= '9')) {
          out = TRY(ReadNumber());
          return Ok();
        }
        return Bad(c, "looking for beginning of value");
    }
  }

  Result<void> ReadLiteral(std::string_view lit) {
    ++p_;
    for (size_t i = 1; i < lit.size(); ++i, ++p_) {
      if (p_ == end_) return Eof();
      if (*p_ != lit[i]) {
        return Bad(*p_, fmt::format("in literal {} (expecting {})", lit, QuoteChar(lit[i])));
      }
    }
    return Ok();
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  Result<Number> ReadNumber() {
    const char* start = p_;
    if (*p_ == '-') {
      ++p_;
      if (p_ == end_) return Eof();
    }
    if (*p_ == '0') {
      ++p_;
    } else if (Digit(*p_)) {
      while (p_ < end_ && Digit(*p_)) ++p_;
    } else {
      return Bad(*p_, "in numeric literal");
    }
    if (p_ < end_ && *p_ == '.') {
      ++p_;
      if (p_ == end_) return Eof();
      if (!Digit(*p_)) return Bad(*p_, "after decimal point in numeric literal");
      while (p_ < end_ && Digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_) return Eof();
      if (!Digit(*p_)) return Bad(*p_, "in exponent of numeric literal");
      while (p_ < end_ && Digit(*p_)) ++p_;
    }
    return Number{std::string(start, p_)};
  }

  // Reads four hex digits after "\u"; p_ at the first of them.
  Result<int> ReadHex4() {
    int v = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      if (p_ == end_) return Eof();
      const int h = HexDigit(*p_);
      if (h < 0) return Bad(*p_, "in \\u hexadecimal character escape");
      v = v * 16 + h;
    }
    return v;
  }

  // The low surrogate of a "\uXXXX" escape that starts at p_, if any.
  int PeekLowSurrogate() const {
    if (end_ - p_ < 6 || p_[0] != '\\' || p_[1] != 'u') return -1;
    int v = 0;
    for (int i = 2; i < 6; ++i) {
      const int h = HexDigit(p_[i]);
      if (h < 0) return -1;
      v = v * 16 + h;
    }
    return (v >= 0xDC00 && v <= 0xDFFF) ? v : -1;
  }

  // p_ at the opening quotation mark.
  Result<void> ReadString(std::string& out) {
    ++p_;
    for (;;) {
      // Take the longest run that is copied as it is: plain ASCII and
      // valid UTF-8 sequences.
      const char* run = p_;
      p_ = detail::SkipPlain(p_, end_, true);
      out.append(run, static_cast<size_t>(p_ - run));
      if (p_ == end_) return Eof();
      const auto b = static_cast<unsigned char>(*p_);
      if (b == '"') {
        ++p_;
        return Ok();
      }
      if (b < 0x20) return Bad(*p_, "in string literal");
      if (b >= 0x80) {  // a byte that does not start valid UTF-8
        base::AppendRune(out, base::kReplacementChar);
        ++p_;
        continue;
      }
      // A backslash escape.
      ++p_;
      if (p_ == end_) return Eof();
      const char e = *p_++;
      switch (e) {
        case 'u': {
          int cp = TRY(ReadHex4());
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (const int lo = PeekLowSurrogate(); lo >= 0) {
              p_ += 6;
              cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else {
              cp = base::kReplacementChar;
            }
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            cp = base::kReplacementChar;
          }
          base::AppendRune(out, static_cast<char32_t>(cp));
          break;
        }
        default: {
          const int c = UnescapeChar(e);
          if (c < 0) return Bad(e, "in string escape code");
          out.push_back(static_cast<char>(c));
        }
      }
    }
  }

  const char* p_;
  const char* end_;
};

}  // namespace

Result<Value> ParseJSON(std::string_view text) { return Reader(text).Run(); }

}  // namespace orim::json
