/*
 * Turns a Value tree into JSON text, compact or indented. Both public writers call the same
 * recursive Write, which appends to a single string and leaves strings to Quote and floating-point
 * values to Number. An empty indent is what selects the compact form, so Indented with an empty
 * indent gives the same text as Compact.
 */
#include "cli/json_out.h"

#include <charconv>
#include <cmath>

#include <fmt/format.h>

#include "base/utf8.h"

namespace orim::cli::jsonout {

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto d = base::DecodeRune(s, i);
    // Each undecodable byte becomes one escaped replacement character, and decoding resumes at the
    // next byte, so the output remains valid UTF-8.
    if (!d.valid) {
      out += "\\ufffd";
      i += 1;
      continue;
    }
    const char32_t c = d.cp;
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      // JSON allows these two line separators unescaped, but older JavaScript does not accept them
      // inside string literals.
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out.append(s.substr(i, d.size));
        }
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

std::string Number(double d) {
  char buf[64];
  const double a = std::fabs(d);
  // Fixed notation covers zero and magnitudes from 1e-6 up to, but not including, 1e21; to_chars
  // writes the shortest digits that read back as the same double.
  const bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, d, exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (exp) {
    // e-07 -> e-7
    size_t n = s.size();
    // to_chars writes at least two exponent digits: 1e-07 becomes 1e-7, while 1e-10 stays.
    // Positive exponents start at 21 here and need no trimming.
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
  }
  return s;
}

namespace {

// depth is the level of v itself: its children are indented by depth + 1 and its closing bracket
// by depth.
void Write(std::string& out, const Value& v, std::string_view indent, int depth) {
  const bool pretty = !indent.empty();
  auto newline = [&](int d) {
    out.push_back('\n');
    for (int i = 0; i < d; ++i) out.append(indent);
  };
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          out += Number(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          out += Quote(x);
        } else if constexpr (std::is_same_v<T, Array>) {
          if (x.empty()) {
            out += "[]";
            return;
          }
          out.push_back('[');
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out.push_back(',');
            if (pretty) newline(depth + 1);
            Write(out, x[i], indent, depth + 1);
          }
          if (pretty) newline(depth);
          out.push_back(']');
        } else {
          if (x.empty()) {
            out += "{}";
            return;
          }
          out.push_back('{');
          // Members are written in their stored order, without sorting or merging equal keys.
          for (size_t i = 0; i < x.size(); ++i) {
            if (i) out.push_back(',');
            if (pretty) newline(depth + 1);
            out += Quote(x[i].first);
            out += pretty ? ": " : ":";
            Write(out, x[i].second, indent, depth + 1);
          }
          if (pretty) newline(depth);
          out.push_back('}');
        }
      },
      v.v);
}

}  // namespace

std::string Compact(const Value& v) {
  std::string out;
  Write(out, v, "", 0);
  return out;
}

std::string Indented(const Value& v, std::string_view indent) {
  std::string out;
  Write(out, v, indent, 0);
  return out;
}

}  // namespace orim::cli::jsonout
