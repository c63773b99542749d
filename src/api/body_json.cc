// The body's JSON reader: standard JSON, numbers kept as their text, the last
// of repeated keys, nesting up to kMaxBodyDepth levels on a heap stack.
#include <string>
#include <vector>

#include "api/body.h"
#include "base/utf8.h"

namespace orim::api {

namespace {

// Parses one JSON text in a single forward pass without recursion, so deep nesting uses heap
// memory and not the call stack. It works on a view, so the text must outlive the reader, while
// strings and numbers in the result are copies. UTF-8 is not checked here; readBody does that
// beforehand. Since the position is not reset, a Reader serves one Run.
class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  // The outer loop reads or opens a value, and the inner one stores finished values and closes
  // containers. For {"a":[1]}, the object and the list are opened, 1 goes into the list, "]" makes
  // the list the finished value, the next inner turn stores it under "a", and "}" finishes the
  // object.
  std::optional<json::Value> Run() {
    struct Frame {
      bool obj = false;
      json::List list;
      json::ObjBuilder members;
      std::string key;
    };
    std::vector<Frame> stack;
    json::Value done;
    for (;;) {
      // Read a value: a scalar into `done`, or open a container.
      Ws();
      if (i_ >= s_.size()) return std::nullopt;
      const char c = s_[i_];
      bool have = false;
      if (c == '[' || c == '{') {
        ++i_;
        // The size is taken before the push, so 10000 open containers are allowed and the next one
        // is refused.
        if (stack.size() >= kMaxBodyDepth) return std::nullopt;
        Frame& f = stack.emplace_back();
        f.obj = c == '{';
        Ws();
        // An empty container can close only here. After a comma a value or key is required, so
        // [1,] and {"a":1,} are refused.
        if (i_ < s_.size() && s_[i_] == (f.obj ? '}' : ']')) {
          ++i_;
          done = f.obj ? json::Value(f.members.Take()) : json::Value(std::move(f.list));
          stack.pop_back();
          have = true;
        } else if (f.obj) {
          // The key waits in the frame until its value is finished, which may be many nested
          // containers later.
          if (!Key(f.key)) return std::nullopt;
          continue;
        } else {
          continue;
        }
      }
      if (!have && !Scalar(done)) return std::nullopt;
      // Hand finished values to their parents until one wants more.
      for (;;) {
        if (stack.empty()) {
          Ws();
          // Anything but white space after the outermost value refuses the whole text.
          if (i_ != s_.size()) return std::nullopt;
          return done;
        }
        Frame& f = stack.back();
        if (f.obj) {
          f.members.Slot(std::move(f.key)) = std::move(done);
        } else {
          f.list.push_back(std::move(done));
        }
        Ws();
        if (i_ >= s_.size()) return std::nullopt;
        if (s_[i_] == ',') {
          ++i_;
          if (f.obj && !Key(f.key)) return std::nullopt;
          break;
        }
        // The closing bracket has to match the open container, so [1} is refused.
        if (s_[i_] != (f.obj ? '}' : ']')) return std::nullopt;
        ++i_;
        done = f.obj ? json::Value(f.members.Take()) : json::Value(std::move(f.list));
        // This ends the life of f, so the next turn has to fetch the parent frame from the stack
        // again.
        stack.pop_back();
      }
    }
  }

 private:
  void Ws() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
  }

  // A member key and its colon.
  bool Key(std::string& key) {
    Ws();
    if (i_ >= s_.size() || s_[i_] != '"') return false;
    ++i_;
    if (!String(key)) return false;
    Ws();
    if (i_ >= s_.size() || s_[i_] != ':') return false;
    ++i_;
    return true;
  }

  // Compares only the word's own length. In "truex" the word matches, and Run then refuses the x
  // that is left.
  bool Word(std::string_view w) {
    if (s_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }

  bool Scalar(json::Value& out) {
    const char c = s_[i_];
    if (c == '"') {
      ++i_;
      std::string str;
      if (!String(str)) return false;
      out = json::Value(std::move(str));
      return true;
    }
    if (c == 't') {
      out = true;
      return Word("true");
    }
    if (c == 'f') {
      out = false;
      return Word("false");
    }
    if (c == 'n') {
      out = nullptr;
      return Word("null");
    }
    // Other characters end up here too, and Number refuses whatever does not start with a digit or
    // a minus and a digit, such as NaN.
    return Number(out);
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }

  bool Number(json::Value& out) {
    const size_t start = i_;
    if (i_ < s_.size() && s_[i_] == '-') ++i_;
    if (i_ >= s_.size() || !Digit(s_[i_])) return false;
    // A leading zero stands alone: in 01 the number ends after 0, and Run refuses the 1 that
    // follows.
    if (s_[i_] == '0') {
      ++i_;
    } else {
      while (i_ < s_.size() && Digit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      if (i_ >= s_.size() || !Digit(s_[i_])) return false;
      while (i_ < s_.size() && Digit(s_[i_])) ++i_;
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (i_ >= s_.size() || !Digit(s_[i_])) return false;
      while (i_ < s_.size() && Digit(s_[i_])) ++i_;
    }
    // The source text is kept, so large integers lose no digits, and laxInt can tell 1 from 1.0.
    out = json::Number{std::string(s_.substr(start, i_ - start))};
    return true;
  }

  bool Hex4(unsigned& v) {
    if (i_ + 4 > s_.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = s_[i_++];
      v <<= 4;
      if (Digit(c)) v |= c - '0';
      else if (c >= 'a' && c <= 'f') v |= c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') v |= c - 'A' + 10;
      else return false;
    }
    return true;
  }

  // The rest of a string after its opening quote.
  bool String(std::string& out) {
    for (;;) {
      const size_t run = i_;
      while (i_ < s_.size() && s_[i_] != '"' && s_[i_] != '\\' &&
             static_cast<unsigned char>(s_[i_]) >= 0x20) {
        ++i_;
      }
      out.append(s_.data() + run, i_ - run);
      if (i_ >= s_.size()) return false;
      const char c = s_[i_++];
      if (c == '"') return true;
      if (c != '\\') return false;  // a control character
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      switch (e) {
        case 'u': {
          unsigned v;
          if (!Hex4(v)) return false;
          if (v >= 0xD800 && v < 0xDC00 && s_.substr(i_, 2) == "\\u") {
            const size_t save = i_;
            i_ += 2;
            unsigned lo;
            if (!Hex4(lo)) return false;
            if (lo >= 0xDC00 && lo < 0xE000) {
              base::AppendRune(out, 0x10000 + ((v - 0xD800) << 10) + (lo - 0xDC00));
              break;
            }
            i_ = save;  // the second escape stands on its own
          }
          // An unpaired surrogate has no UTF-8 form: AppendRune writes U+FFFD.
          base::AppendRune(out, v);
          break;
        }
        default: {
          // A negative result marks a character that is no valid escape, and the whole text is
          // refused.
          const int c = json::UnescapeChar(e);
          if (c < 0) return false;
          out.push_back(static_cast<char>(c));
        }
      }
    }
  }

  std::string_view s_;
  size_t i_ = 0;
};

}  // namespace

std::optional<json::Value> decodeBodyJSON(std::string_view text) { return Reader(text).Run(); }

}  // namespace orim::api
