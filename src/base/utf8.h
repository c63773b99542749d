// UTF-8 helpers. Invalid input decodes one byte at a time as U+FFFD, so a
// bad byte always counts as one character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orim::base {

inline constexpr char32_t kReplacementChar = 0xFFFD;

struct Decoded {
  char32_t cp;     // the code point, or U+FFFD for an invalid byte
  size_t size;     // bytes consumed (1 for an invalid byte)
  bool valid;      // false when the byte at the start was not valid UTF-8
};

// DecodeRune decodes the code point at s[i] (i < s.size()).
Decoded DecodeRune(std::string_view s, size_t i);

// AppendRune appends the UTF-8 encoding of cp (surrogates and values past
// U+10FFFF become U+FFFD).
void AppendRune(std::string& out, char32_t cp);

// RuneCount counts code points, an invalid byte as one.
size_t RuneCount(std::string_view s);

bool ValidUTF8(std::string_view s);

// ToValidUTF8 replaces each invalid byte by U+FFFD.
std::string ToValidUTF8(std::string_view s);

}  // namespace orim::base
