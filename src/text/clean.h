// The one cleaning rule of every stored text, and the character caps of
// stored engine steps.
//
// Cleaning masks credentials (redact::Keys) and makes the text valid UTF-8
// without NUL: a NUL and every byte that does not start a valid UTF-8
// sequence become one U+FFFD each.
//
// A capped text ends with the truncation mark
//   "\n… [truncated <dropped> chars]"
// whose count stays right when a capped text is capped again. Lengths and
// caps count characters (code points, an invalid byte as one), never bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orim::text {

// The fixed parts of the truncation mark around its count.
inline constexpr std::string_view kMarkOpen = "\n\xE2\x80\xA6 [truncated ";
inline constexpr std::string_view kMarkClose = " chars]";

std::string CleanString(std::string_view s);
// The same; a text that needs no change is handed back without a copy.
std::string CleanString(std::string&& s);
inline std::string CleanString(const char* s) { return CleanString(std::string_view(s)); }

// CapString gives s when it holds at most n characters, else its first n
// characters followed by the truncation mark. A text that already ends with
// a mark is judged by the part before the mark, and the new mark carries
// the old count forward. The count never goes past the largest signed 64-bit
// integer, the largest a mark is read with.
std::string CapString(std::string_view s, size_t n);
std::string CapString(std::string&& s, size_t n);
inline std::string CapString(const char* s, size_t n) { return CapString(std::string_view(s), n); }

struct Mark {
  size_t kept;    // characters before the mark
  int64_t count;  // the count the mark states
};

// findMark parses a truncation mark at the end of s.
std::optional<Mark> findMark(std::string_view s);

// runeLen counts the characters of s.
size_t runeLen(std::string_view s);

// runePrefix gives the first n characters of s (all of s when it has
// fewer), as a view into s.
std::string_view runePrefix(std::string_view s, size_t n);

}  // namespace orim::text
