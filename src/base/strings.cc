#include "base/strings.h"

#include <unicode/uchar.h>

#include <charconv>

#include <fmt/format.h>

#include <algorithm>

#include "base/utf8.h"

namespace orim::base {

namespace {

// Go's unicode.IsPrint: letters, marks, numbers, punctuation, symbols and
// the ASCII space.
bool IsPrint(char32_t cp) {
  if (cp == U' ') return true;
  const auto mask = U_GET_GC_MASK(static_cast<UChar32>(cp));
  return (mask & (U_GC_L_MASK | U_GC_M_MASK | U_GC_N_MASK | U_GC_P_MASK | U_GC_S_MASK)) != 0;
}

bool IsUnicodeSpace(const Decoded& d) { return d.valid && u_isUWhiteSpace(static_cast<UChar32>(d.cp)) != 0; }

// UnderscoresOK: the rule of base-0 parsing for "_" in a number (sign
// already removed): an underscore stands only between two digits, or
// between the base prefix (0b, 0o, 0x) and a digit.
bool UnderscoresOK(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  size_t i = 0;
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0') {
    const char p = static_cast<char>(s[1] | 0x20);
    if (p == 'b' || p == 'o' || p == 'x') {
      i = 2;
      saw = '0';
      hex = p == 'x';
    }
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && (c | 0x20) >= 'a' && (c | 0x20) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s, i);
    if (!d.valid) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    const char32_t c = d.cp;
    switch (c) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (IsPrint(c)) {
          out.append(s.substr(i, d.size));
        } else if (c < 0x80) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(c));
        } else if (c < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(c));
        }
    }
    i += d.size;
  }
  out.push_back('"');
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto sp = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && sp(s.front())) s.remove_prefix(1);
  while (!s.empty() && sp(s.back())) s.remove_suffix(1);
  return s;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.starts_with(prefix); }
bool HasSuffix(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  if (sep.empty()) {
    out.emplace_back(s);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      break;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
  return out;
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

namespace {

// Trims the characters for which space(decoded) holds at both ends.
template <class Space>
std::string_view TrimBy(std::string_view s, Space&& space) {
  size_t start = 0;
  while (start < s.size()) {
    const auto d = DecodeRune(s, start);
    if (!space(d)) break;
    start += d.size;
  }
  s.remove_prefix(start);
  // Walk back to the start of the last character each time.
  while (!s.empty()) {
    size_t i = s.size() - 1;
    while (i > 0 && s.size() - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
    const auto d = DecodeRune(s, i);
    if (i + d.size != s.size() || !space(d)) break;
    s.remove_suffix(d.size);
  }
  return s;
}

}  // namespace

std::string_view TrimUnicodeSpace(std::string_view s) { return TrimBy(s, IsUnicodeSpace); }

bool IsPySpace(char32_t c) { return u_isUWhiteSpace(static_cast<UChar32>(c)) != 0 || (c >= 0x1C && c <= 0x1F); }

std::string_view TrimPySpace(std::string_view s) {
  return TrimBy(s, [](const Decoded& d) { return d.valid && IsPySpace(d.cp); });
}

size_t PyLineBoundaryAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  switch (c) {
    case '\n':
    case '\v':
    case '\f':
    case 0x1C:
    case 0x1D:
    case 0x1E:
      return 1;
    case '\r':
      return (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    case 0xC2:
      return (i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x85) ? 2 : 0;
    case 0xE2:
      if (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
        unsigned char c2 = static_cast<unsigned char>(s[i + 2]);
        if (c2 == 0xA8 || c2 == 0xA9) return 3;
      }
      return 0;
    default:
      return 0;
  }
}

std::vector<std::string> PySplitLines(std::string_view text) {
  std::vector<std::string> out;
  EachPyLine(text, [&](std::string_view line, std::string_view) { out.emplace_back(line); });
  return out;
}

std::vector<std::string_view> PySplitLinesKeep(std::string_view text) {
  std::vector<std::string_view> out;
  EachPyLine(text, [&](std::string_view, std::string_view piece) { out.push_back(piece); });
  return out;
}

std::string CollapseSpace(std::string_view s, bool (*space)(char32_t)) {
  std::string out;
  out.reserve(s.size());
  bool gap = false;
  for (size_t i = 0; i < s.size();) {
    const auto d = DecodeRune(s, i);
    if (d.valid && space(d.cp)) {
      gap = true;
    } else {
      if (gap && !out.empty()) out.push_back(' ');
      gap = false;
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

std::string ToLowerSimple(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    Decoded d = DecodeRune(s, i);
    if (!d.valid) {
      out += s[i];
    } else {
      AppendRune(out, static_cast<char32_t>(u_tolower(static_cast<UChar32>(d.cp))));
    }
    i += d.size;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    auto da = DecodeRune(a, i);
    auto db = DecodeRune(b, j);
    if (da.valid != db.valid) return false;
    if (!da.valid) {
      if (a[i] != b[j]) return false;
    } else if (da.cp != db.cp &&
               u_foldCase(static_cast<UChar32>(da.cp), U_FOLD_CASE_DEFAULT) !=
                   u_foldCase(static_cast<UChar32>(db.cp), U_FOLD_CASE_DEFAULT)) {
      return false;
    }
    i += da.size;
    j += db.size;
  }
  return i == a.size() && j == b.size();
}

std::expected<int64_t, NumError> ParseInt(std::string_view s, int base) {
  const auto syntax = std::unexpected(NumError::kSyntax);
  const auto range = std::unexpected(NumError::kRange);
  if (s.empty()) return syntax;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax;
  const bool base0 = base == 0;
  const std::string_view unsigned_text = s;
  uint64_t b = 10;
  if (base0 && s[0] == '0') {
    const char p = s.size() >= 3 ? static_cast<char>(s[1] | 0x20) : '\0';
    if (p == 'x') {
      b = 16;
      s.remove_prefix(2);
    } else if (p == 'o') {
      b = 8;
      s.remove_prefix(2);
    } else if (p == 'b') {
      b = 2;
      s.remove_prefix(2);
    } else {
      b = 8;
      s.remove_prefix(1);
    }
  }
  bool underscores = false;
  uint64_t v = 0;
  const uint64_t cutoff = UINT64_MAX / b + 1;  // the smallest v with v * b > UINT64_MAX
  for (char c : s) {
    uint64_t d;
    if (c == '_' && base0) {
      underscores = true;
      continue;
    }
    if (c >= '0' && c <= '9') {
      d = static_cast<uint64_t>(c - '0');
    } else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') {
      d = static_cast<uint64_t>((c | 0x20) - 'a' + 10);
    } else {
      return syntax;
    }
    if (d >= b) return syntax;
    if (v >= cutoff) return range;
    v *= b;
    const uint64_t next = v + d;
    if (next < v) return range;
    v = next;
  }
  if (underscores && !UnderscoresOK(unsigned_text)) return syntax;
  const uint64_t limit = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (v > limit) return range;
  if (neg) return v == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

std::optional<double> ParseFloat(std::string_view text) {
  std::string_view t = text;
  if (!t.empty() && t[0] == '+') {
    t.remove_prefix(1);
    if (!t.empty() && (t[0] == '+' || t[0] == '-')) return std::nullopt;
  }
  if (t.empty()) return std::nullopt;
  double d = 0;
  const char* first = t.data();
  const char* last = first + t.size();
  auto [ptr, ec] = std::from_chars(first, last, d, std::chars_format::general);
  if (ptr != last) return std::nullopt;
  if (ec == std::errc()) return d;
  if (ec != std::errc::result_out_of_range) return std::nullopt;
  // Out of range: overflow when the magnitude is at least 1, else underflow
  // to a zero of the text's sign.
  const bool neg = t[0] == '-';
  size_t i = neg ? 1 : 0;
  long long pos = 0;  // decimal exponent of the first non-zero digit
  bool found = false;
  long long int_len = 0;
  size_t j = i;
  for (; j < t.size() && t[j] >= '0' && t[j] <= '9'; ++j) ++int_len;
  long long k = 0;
  for (size_t q = i; q < j; ++q, ++k) {
    if (t[q] != '0') {
      pos = int_len - 1 - k;
      found = true;
      break;
    }
  }
  if (j < t.size() && t[j] == '.') {
    size_t q = j + 1;
    long long frac = 0;
    for (; q < t.size() && t[q] >= '0' && t[q] <= '9'; ++q, ++frac) {
      if (!found && t[q] != '0') {
        pos = -(frac + 1);
        found = true;
      }
    }
    j = q;
  }
  long long exp = 0;
  if (j < t.size() && (t[j] == 'e' || t[j] == 'E')) {
    ++j;
    bool eneg = false;
    if (j < t.size() && (t[j] == '+' || t[j] == '-')) eneg = t[j++] == '-';
    for (; j < t.size() && t[j] >= '0' && t[j] <= '9'; ++j) {
      if (exp < 1000000000) exp = exp * 10 + (t[j] - '0');
    }
    if (eneg) exp = -exp;
  }
  if (!found) return neg ? -0.0 : 0.0;
  if (pos + exp >= 0) return std::nullopt;
  return neg ? -0.0 : 0.0;
}

std::string DurationText(std::chrono::seconds d) {
  const auto s = std::max<int64_t>(d.count(), 0);
  std::string out;
  if (s >= 3600) out += fmt::format("{}h", s / 3600);
  if (s >= 60) out += fmt::format("{}m", (s % 3600) / 60);
  out += fmt::format("{}s", s % 60);
  return out;
}

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

std::string ShQuote(std::string_view w) {
  std::string out = "'";
  for (char c : w) {
    if (c == '\'') {
      out += "'\"'\"'";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace orim::base
