// The stretch of a JSON string that the reader and the writers copy as it
// is. Internal to the json module.
#pragma once

#include <array>
#include <string_view>

#include "base/utf8.h"

namespace orim::json::detail {

// kPlainByte[b]: the ASCII byte b stands for itself inside a JSON string
// (no quotation mark, backslash or control character).
inline constexpr auto kPlainByte = [] {
  std::array<bool, 256> t{};
  for (int b = 0x20; b < 0x80; ++b) t[b] = b != '"' && b != '\\';
  return t;
}();

// SkipPlain returns the end of the run that starts at p and holds only plain
// ASCII bytes and, when utf8 is set, valid UTF-8 sequences.
inline const char* SkipPlain(const char* p, const char* end, bool utf8) {
  for (;;) {
    while (p < end && kPlainByte[static_cast<unsigned char>(*p)]) ++p;
    if (p == end || !utf8) return p;
    const auto b = static_cast<unsigned char>(*p);
    if (b < 0x80) return p;
    // Two-byte sequences (Arabic script, most of Europe) without a call.
    if (b >= 0xC2 && b <= 0xDF && end - p >= 2 && (static_cast<unsigned char>(p[1]) & 0xC0) == 0x80) {
      p += 2;
      continue;
    }
    const auto d = base::DecodeRune(std::string_view(p, static_cast<size_t>(end - p)), 0);
    if (!d.valid) return p;
    p += d.size;
  }
}

}  // namespace orim::json::detail
