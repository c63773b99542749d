// Small text helpers for the system's message forms: Quote writes a text
// in double quotes with Go-style escapes (the %q form the messages use),
// and the trimming, splitting and case helpers work on ASCII bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace orim::base {

// Quote gives Go's strconv.Quote form: double quotes, \a \b \f \n \r \t \v
// \\ \" escapes, other control and invalid bytes as \xNN, non-printable
// code points as \uNNNN or \UNNNNNNNN, printable ones kept as they are.
std::string Quote(std::string_view s);

// ReplaceAll replaces every occurrence of from in s with to, left to right,
// never rescanning replaced text; an empty from changes nothing.
void ReplaceAll(std::string& s, std::string_view from, std::string_view to);

// ShQuote writes a word for a POSIX shell: in single quotes, each single
// quote inside as '"'"'.
std::string ShQuote(std::string_view w);

// Trimming, in two forms:
// TrimSpace removes ASCII white space (blank, \t, \n, \v, \f, \r) at both
// ends: the configuration's values and the command line's texts.
std::string_view TrimSpace(std::string_view s);
// TrimUnicodeSpace removes every character with the Unicode White_Space
// property (U+0085, U+00A0, U+3000 and the like besides ASCII's) at both
// ends; an invalid byte is not white space. The proxy settings, the
// settings validators and the agent handles trim this way.
std::string_view TrimUnicodeSpace(std::string_view s);

// Python's text rules, for the texts the workspace files, the rules and the
// agents' settings read the way Python does:
// - IsPySpace: str.isspace of one character, the Unicode White_Space
//   characters and U+001C..U+001F;
// - TrimPySpace: str.strip(), those characters removed at both ends (an
//   invalid byte is not white space);
// - PySplitLines: str.splitlines(): \n, \r, \r\n, \v, \f, U+001C..U+001E,
//   U+0085, U+2028 and U+2029 end a line, a last boundary opens no empty
//   line; PySplitLinesKeep gives the same pieces each with its boundary.
bool IsPySpace(char32_t c);
std::string_view TrimPySpace(std::string_view s);
std::vector<std::string> PySplitLines(std::string_view text);
std::vector<std::string_view> PySplitLinesKeep(std::string_view text);
// The length of the line boundary at text[i] (i < text.size()), 0 when none
// starts there.
size_t PyLineBoundaryAt(std::string_view text, size_t i);
// Calls emit(line, line_with_boundary) for every line PySplitLines gives. A
// boundary's bytes never stand inside a valid character, so the bytes are
// scanned without decoding.
template <class F>
void EachPyLine(std::string_view text, F&& emit) {
  size_t start = 0;
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != 0xC2 && c != 0xE2) {
      ++i;
      continue;
    }
    size_t b = PyLineBoundaryAt(text, i);
    if (b == 0) {
      ++i;
      continue;
    }
    emit(text.substr(start, i - start), text.substr(start, i + b - start));
    i += b;
    start = i;
  }
  if (start < text.size()) emit(text.substr(start), text.substr(start));
}
// CollapseSpace gives the text's runs of `space` characters as one blank and
// none at the ends (with IsPySpace, Python's " ".join(s.split())); an
// invalid byte is kept and is not white space.
std::string CollapseSpace(std::string_view s, bool (*space)(char32_t));

// EqualFold compares under Unicode simple case folding, code point by code
// point; an invalid byte equals only the same byte.
bool EqualFold(std::string_view a, std::string_view b);

// ToLowerSimple lower-cases by the Unicode simple mapping, code point by
// code point; an invalid byte is kept as it is.
std::string ToLowerSimple(std::string_view s);

// Why ParseInt refused a text.
enum class NumError { kSyntax, kRange };

// ParseInt reads a signed 64-bit integer the way Go's strconv.ParseInt(s,
// base, 64) does, for base 10 or 0:
//   - base 10: one optional sign and decimal digits, nothing else;
//   - base 0: the base follows from the prefix (0x, 0o, 0b, a leading 0 for
//     octal, else decimal) and "_" may stand between digits or after the
//     prefix.
// Digits are read from the left and the first fault decides: a character
// that is no digit of the base is kSyntax, a value that no longer fits is
// kRange even when a bad character follows.
std::expected<int64_t, NumError> ParseInt(std::string_view s, int base = 10);

// ParseFloat reads a number text as a double: the syntax of strtod in the C
// locale without hexadecimal forms (a leading '+' allowed, "inf" and "nan"
// read as such), the whole text must be used; overflow gives nullopt,
// underflow gives a zero of the text's sign or a subnormal.
std::optional<double> ParseFloat(std::string_view text);

bool HasPrefix(std::string_view s, std::string_view prefix);
bool HasSuffix(std::string_view s, std::string_view suffix);
std::vector<std::string> Split(std::string_view s, std::string_view sep);
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string ToLowerASCII(std::string_view s);
std::string ToUpperASCII(std::string_view s);
// DurationText writes whole seconds the way log lines show a duration,
// largest unit first with a letter after each number: 45s, 1m0s, 6h12m3s
// (a negative span as 0s).
std::string DurationText(std::chrono::seconds d);

}  // namespace orim::base
