// Where the earlier implementation's JSON reader stops on a text that does
// not parse, and what it says. Positions count code points. Nesting is
// walked with a heap stack, so a 1 MiB body of brackets costs memory, not
// the thread's stack.
#include <vector>

#include "api/body.h"
#include "base/utf8.h"

namespace orim::api {

namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view text) {
    cps_.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
      const base::Decoded d = base::DecodeRune(text, i);
      cps_.push_back(d.cp);
      i += d.size;
    }
  }

  std::optional<PyJSONError> Run() {
    if (!cps_.empty() && cps_[0] == 0xFEFF) return Err(0, "Unexpected UTF-8 BOM (decode using utf-8-sig)");
    Ws();
    if (auto e = Value()) return e;
    Ws();
    if (p_ < cps_.size()) return Err(p_, "Extra data");
    return std::nullopt;
  }

 private:
  static PyJSONError Err(size_t pos, const char* msg) {
    return PyJSONError{static_cast<int64_t>(pos), msg};
  }
  bool End() const { return p_ >= cps_.size(); }
  char32_t Cur() const { return cps_[p_]; }
  void Ws() {
    while (!End() && (Cur() == ' ' || Cur() == '\t' || Cur() == '\n' || Cur() == '\r')) ++p_;
  }
  static bool Digit(char32_t c) { return c >= '0' && c <= '9'; }
  static bool Hex(char32_t c) {
    return Digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  }

  bool Word(std::u32string_view w) {
    if (cps_.size() - p_ < w.size()) return false;
    for (size_t k = 0; k < w.size(); ++k) {
      if (cps_[p_ + k] != w[k]) return false;
    }
    p_ += w.size();
    return true;
  }

  // A string; p_ is on its opening quote.
  std::optional<PyJSONError> String() {
    const size_t begin = p_++;
    for (;;) {
      if (End()) return Err(begin, "Unterminated string starting at");
      const char32_t c = Cur();
      if (c == '"') {
        ++p_;
        return std::nullopt;
      }
      if (c < 0x20) return Err(p_, "Invalid control character at");
      if (c != '\\') {
        ++p_;
        continue;
      }
      if (p_ + 1 >= cps_.size()) return Err(begin, "Unterminated string starting at");
      const char32_t e = cps_[p_ + 1];
      if (e == 'u') {
        const size_t u = p_ + 1;
        if (cps_.size() - (u + 1) < 4) return Err(u, "Invalid \\uXXXX escape");
        for (size_t k = 1; k <= 4; ++k) {
          if (!Hex(cps_[u + k])) return Err(u, "Invalid \\uXXXX escape");
        }
        p_ = u + 5;
        continue;
      }
      if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
        p_ += 2;
        continue;
      }
      return Err(p_, "Invalid \\escape");
    }
  }

  std::optional<PyJSONError> Number() {
    const size_t start = p_;
    if (Cur() == '-') ++p_;
    if (End() || !Digit(Cur())) return Err(start, "Expecting value");
    if (Cur() == '0') {
      ++p_;
    } else {
      while (!End() && Digit(Cur())) ++p_;
    }
    // A fraction or exponent without its digits is not consumed.
    if (p_ + 1 < cps_.size() && Cur() == '.' && Digit(cps_[p_ + 1])) {
      p_ += 2;
      while (!End() && Digit(Cur())) ++p_;
    }
    if (!End() && (Cur() == 'e' || Cur() == 'E')) {
      size_t q = p_ + 1;
      if (q < cps_.size() && (cps_[q] == '+' || cps_[q] == '-')) ++q;
      if (q < cps_.size() && Digit(cps_[q])) {
        p_ = q;
        while (!End() && Digit(Cur())) ++p_;
      }
    }
    return std::nullopt;
  }

  // An object member's key and colon; p_ is after '{' or ',' and blanks.
  std::optional<PyJSONError> Key() {
    if (End() || Cur() != '"') return Err(p_, "Expecting property name enclosed in double quotes");
    if (auto e = String()) return e;
    Ws();
    if (End() || Cur() != ':') return Err(p_, "Expecting ':' delimiter");
    ++p_;
    Ws();
    return std::nullopt;
  }

  std::optional<PyJSONError> Value() {
    std::vector<bool> stack;  // true: an object
    for (;;) {
      // Scan one value; a container opens a level and asks for its first.
      if (End()) return Err(p_, "Expecting value");
      const char32_t c = Cur();
      bool closed = false;
      if (c == '{' || c == '[') {
        const bool obj = c == '{';
        ++p_;
        Ws();
        if (!End() && Cur() == (obj ? U'}' : U']')) {
          ++p_;
          closed = true;
        } else {
          stack.push_back(obj);
          if (obj) {
            if (auto e = Key()) return e;
          }
          continue;
        }
      }
      if (!closed) {
        if (c == '"') {
          if (auto e = String()) return e;
        } else if (c == '-' || Digit(c)) {
          if (auto e = Number()) return e;
        } else if (!Word(U"null") && !Word(U"true") && !Word(U"false")) {
          return Err(p_, "Expecting value");
        }
      }
      // After a value: close levels or move to the next element.
      for (;;) {
        if (stack.empty()) return std::nullopt;
        const bool obj = stack.back();
        Ws();
        if (!End() && Cur() == (obj ? U'}' : U']')) {
          ++p_;
          stack.pop_back();
          continue;
        }
        if (End() || Cur() != ',') return Err(p_, "Expecting ',' delimiter");
        const size_t comma = p_++;
        Ws();
        if (!End() && Cur() == (obj ? U'}' : U']')) {
          return Err(comma, obj ? "Illegal trailing comma before end of object"
                                : "Illegal trailing comma before end of array");
        }
        if (obj) {
          if (auto e = Key()) return e;
        }
        break;
      }
    }
  }

  std::vector<char32_t> cps_;
  size_t p_ = 0;
};

}  // namespace

std::optional<PyJSONError> pyJSONError(std::string_view text) { return Scanner(text).Run(); }

}  // namespace orim::api
