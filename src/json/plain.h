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
    // Long plain stretches (base64 data, prose) 32 and 16 bytes at a time
    // where the processor has vector registers, else eight. As signed
    // bytes, every byte from 0x80 up is below 0x20 as well.
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(0x20);
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    p = base::SkipVectors(p, end, [&](const char* at) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
      return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(
          _mm_cmplt_epi8(v, space), _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)))));
    });
#endif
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
    const base::Sequence q = base::SequenceAt(p, end);
    if (!q.valid) return p;
    p += q.size;
  }
}

}  // namespace orim::json::detail
