// The stretch of a JSON string that the reader and the writers copy as it
// is. Internal to the json module.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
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

// Whether one of the eight bytes of w is not plain ASCII: each test is
// exact for "some byte" (what a borrow may add lies above a true hit).
inline bool HasUnplainByte(uint64_t w) {
  constexpr uint64_t kOnes = 0x0101010101010101ull;
  constexpr uint64_t kHigh = 0x8080808080808080ull;
  const auto has_zero = [](uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  if ((w & kHigh) != 0) return true;                      // 0x80 and above
  if (((w - 0x20 * kOnes) & ~w & kHigh) != 0) return true;  // below 0x20
  return has_zero(w ^ ('"' * kOnes)) || has_zero(w ^ ('\\' * kOnes));
}

// SkipPlain returns the end of the run that starts at p and holds only plain
// ASCII bytes and, when utf8 is set, valid UTF-8 sequences.
inline const char* SkipPlain(const char* p, const char* end, bool utf8) {
  for (;;) {
    // Long plain stretches (base64 data, prose) eight bytes at a time.
    while (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if (HasUnplainByte(w)) break;
      p += 8;
    }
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
