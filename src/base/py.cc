/*
 * Reads integers and floats from text and writes text as quoted literals, under several rule sets
 * that differ in what they accept or escape. The readers return nullopt for text they refuse.
 * PyIntHeld and PyIntDigits decode UTF-8 and take digits of other scripts through PyDecimalDigit,
 * while PyIntASCII32 and the float path take ASCII digits only. The repr writers pick their quote
 * with ReprQuote, except PyReprSingle, which has a fixed one. Nothing is kept between calls, so
 * they can run in any order.
 */
#include "base/py.h"

#include <unicode/uchar.h>

#include <charconv>
#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf8.h"

namespace orim::base {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// The quote Python's repr chooses for a text.
char ReprQuote(std::string_view s) {
  // Double quotes are chosen only for a text with a single quote and no double one, as in "it's".
  // With both kinds present the answer is the single quote, so a writer has to escape that one
  // inside the text, and a double quote never needs escaping.
  const bool has_single = s.find('\'') != std::string_view::npos;
  const bool has_double = s.find('"') != std::string_view::npos;
  return has_single && !has_double ? '"' : '\'';
}

}  // namespace

// ---- int() -------------------------------------------------------------------

std::optional<int> PyIntASCII32(std::string_view text) {
  std::string_view s = TrimSpace(text);
  // Underscores are checked before they are stripped, because afterwards "1__0" and "1_0" would
  // look the same. A single one between digits passes, so "1_000" gives 1000; one after the sign
  // or at the end is refused.
  if (s.find("__") != std::string_view::npos) return std::nullopt;
  size_t i = 0;
  while (i < s.size() && (s[i] == '+' || s[i] == '-')) i++;
  if (i < s.size() && s[i] == '_') return std::nullopt;
  if (!s.empty() && s.back() == '_') return std::nullopt;
  std::string clean;
  for (char c : s) {
    if (c != '_') clean += c;
  }
  // One optional sign, then digits only.
  size_t j = 0;
  bool neg = false;
  // Only one sign is consumed here, so "+-5" gets past the scan above but fails in the digit loop
  // at '-'.
  if (j < clean.size() && (clean[j] == '+' || clean[j] == '-')) neg = clean[j++] == '-';
  if (j == clean.size()) return std::nullopt;
  int64_t v = 0;
  for (; j < clean.size(); j++) {
    if (clean[j] < '0' || clean[j] > '9') return std::nullopt;
    v = v * 10 + (clean[j] - '0');
    // The bound is one above the int maximum so that "-2147483648" gets through; the check after
    // the sign is applied refuses the positive 2147483648. Stopping here also keeps v from
    // overflowing on long input.
    if (v > int64_t{std::numeric_limits<int>::max()} + 1) return std::nullopt;
  }
  if (neg) v = -v;
  if (v > std::numeric_limits<int>::max() || v < std::numeric_limits<int>::min()) return std::nullopt;
  return static_cast<int>(v);
}

std::optional<int> PyDecimalDigit(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  // Latin-1 has no decimal digits beyond '0' to '9', so the ICU lookup starts above 0xFF.
  if (c <= 0xFF || u_charType(static_cast<UChar32>(c)) != U_DECIMAL_DIGIT_NUMBER) return std::nullopt;
  // Nd characters stand in runs of ten from 0 to 9.
  char32_t first = c;
  while (first > 0x100 && u_charType(static_cast<UChar32>(first - 1)) == U_DECIMAL_DIGIT_NUMBER) --first;
  // Several runs can touch, so the distance from the first digit may exceed 9 and the remainder
  // gives the value: U+1D7D8 is 10 past U+1D7CE, hence 0. For U+0663 the walk stops at U+0660 and
  // gives 3.
  return static_cast<int>((c - first) % 10);
}

std::optional<int64_t> PyIntHeld(std::string_view text) {
  std::string_view s = TrimPySpace(text);
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  uint64_t mag = 0;
  bool last_digit = false, any = false;
  for (size_t i = 0; i < s.size();) {
    Decoded d = DecodeRune(s, i);
    i += d.size;
    if (d.valid && d.cp == '_') {
      // last_digit starts false and is cleared by each underscore, so a leading or doubled one is
      // refused here and a trailing one after the loop.
      if (!last_digit) return std::nullopt;
      last_digit = false;
      continue;
    }
    const std::optional<int> dv = d.valid ? PyDecimalDigit(d.cp) : std::nullopt;
    if (!dv) return std::nullopt;
    any = true;
    last_digit = true;
    if (mag <= kMax) mag = mag * 10 + static_cast<uint64_t>(*dv);
    if (mag > kMax) mag = kMax + 1;  // held, whatever follows
  }
  if (!any || !last_digit) return std::nullopt;
  if (mag > kMax) mag = kMax;
  int64_t v = static_cast<int64_t>(mag);
  // The magnitude is at most INT64_MAX here, so the negation cannot overflow and INT64_MIN is
  // never returned.
  return neg ? -v : v;
}

// Stricter than PyIntHeld: a sign or an underscore is no digit and refuses the text, and a number
// too large is refused instead of held.
std::optional<int64_t> PyIntDigits(std::string_view text) {
  std::string_view t = TrimPySpace(text);
  if (t.empty()) return std::nullopt;
  int64_t v = 0;
  for (size_t i = 0; i < t.size();) {
    Decoded d = DecodeRune(t, i);
    i += d.size;
    const std::optional<int> digit = d.valid ? PyDecimalDigit(d.cp) : std::nullopt;
    if (!digit) return std::nullopt;
    // Tested before multiplying and with room for a 9, so the next line cannot overflow whatever
    // the digit is; the largest result is 9223372036854775799.
    if (v > (INT64_MAX - 9) / 10) return std::nullopt;
    v = v * 10 + *digit;
  }
  return v;
}

// ---- float() -----------------------------------------------------------------

bool IsPlainDecimal(std::string_view s) {
  size_t i = 0, digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
  }
  // Digits on either side of the point are enough: "5." and ".5" pass, "." does not. An exponent
  // needs digits of its own, so "1e" fails, and a leading sign is refused because callers strip it
  // first.
  if (digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t e = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++e;
    if (e == 0) return false;
  }
  return i == s.size();
}

std::optional<double> PyFloatOfText(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    // from_chars does not take a leading '+', so the sign is removed here and applied at the end,
    // which also makes "-0" give negative zero. A second sign fails in IsPlainDecimal.
    s.remove_prefix(1);
  }
  std::string low = ToLowerASCII(s);
  double v;
  if (low == "inf" || low == "infinity") {
    v = std::numeric_limits<double>::infinity();
  } else if (low == "nan") {
    v = std::numeric_limits<double>::quiet_NaN();
  } else {
    // from_chars alone would also accept forms such as "nan(1)", so the shape is checked first.
    if (!IsPlainDecimal(s)) return std::nullopt;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc::result_out_of_range) {
      // Overflow reads as infinity, underflow as zero, as Python does.
      v = low.find("e-") != std::string::npos ? 0.0 : std::numeric_limits<double>::infinity();
    } else if (ec != std::errc() || p != s.data() + s.size()) {
      return std::nullopt;
    }
  }
  return neg ? -v : v;
}

// ---- repr --------------------------------------------------------------------

void AppendPyRepr(std::string& out, std::string_view s) {
  const char quote = ReprQuote(s);
  out.push_back(quote);
  const char* p = s.data();
  const char* end = p + s.size();
  while (p < end) {
    const auto b = static_cast<unsigned char>(*p);
    if (b >= 0x80) {
      const auto d = DecodeRune(std::string_view(p, end - p), 0);
      if (d.valid) {
        // Valid characters above ASCII are copied as they are, printable or not; PyReprExact is
        // the one that checks that.
        out.append(p, d.size);
      } else {
        AppendRune(out, kReplacementChar);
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
      // The two nibbles of the byte index the digit table: 0x1B becomes \x1b.
      const char esc[4] = {'\\', 'x', kHexDigits[b >> 4], kHexDigits[b & 0xF]};
      out.append(esc, 4);
    } else {
      out.push_back(static_cast<char>(b));
    }
  }
  out.push_back(quote);
}

std::string PyRepr(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendPyRepr(out, s);
  return out;
}

std::string PyReprExact(std::string_view text) {
  const char quote = ReprQuote(text);
  std::string out(1, quote);
  for (size_t i = 0; i < text.size();) {
    Decoded d = DecodeRune(text, i);
    if (!d.valid) {
      // A byte that does not decode is shown by its own value and the scan moves on by just one
      // byte, so no input byte is lost, unlike the replacement character in AppendPyRepr.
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

// Works byte by byte and escapes only the backslash, line feed, carriage return, tab and the
// chosen quote; other control bytes and invalid UTF-8 pass through unchanged.
std::string PyReprMessage(std::string_view s) {
  const char quote = ReprQuote(s);
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  for (char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\'':
        // Inside double quotes a single quote needs no backslash.
        if (quote == '\'') {
          out += "\\'";
        } else {
          out.push_back(c);
        }
        break;
      default: out.push_back(c);
    }
  }
  out.push_back(quote);
  return out;
}

// Uses single quotes whatever the text holds; line feeds and other control bytes stay raw.
std::string PyReprSingle(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\\' || c == '\'') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

std::string PyReprRawDouble(std::string_view s) {
  // Here the text is copied without any escaping, so a backslash stays single, while the
  // PyReprSingle branch doubles it.
  if (ReprQuote(s) == '"') return "\"" + std::string(s) + "\"";
  return PyReprSingle(s);
}

}  // namespace orim::base
