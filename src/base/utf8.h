// UTF-8 helpers. Invalid input decodes one byte at a time as U+FFFD, so a
// bad byte always counts as one character.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
// SkipVectors advances p sixteen bytes at a time (two words a step while
// 32 are left) while stops(at), the mask of the sixteen bytes at `at` that
// end the run, is empty, and returns the first stopping byte's place, or p
// where fewer than sixteen bytes are left.
template <class Stops>
inline const char* SkipVectors(const char* p, const char* end, Stops stops) {
  unsigned m = 0;
  while (end - p >= 32 && (m = stops(p) | (stops(p + 16) << 16)) == 0) p += 32;
  if (m == 0) {
    while (end - p >= 16 && (m = stops(p)) == 0) p += 16;
  }
  return m != 0 ? p + __builtin_ctz(m) : p;
}
#endif

// AsciiRunEnd returns the end of the run of ASCII bytes (below 0x80) that
// starts at p, or the first NUL byte's place when stop_at_nul is set.
// Long runs (base64 data, logs, source code) are scanned in words of 32
// and 16 bytes where the processor has vector registers, else eight.
inline const char* AsciiRunEnd(const char* p, const char* end, bool stop_at_nul = false) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  p = SkipVectors(p, end, [&](const char* at) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    const __m128i stop = stop_at_nul ? _mm_or_si128(v, _mm_cmpeq_epi8(v, zero)) : v;
    return static_cast<unsigned>(_mm_movemask_epi8(stop));
  });
#endif
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  while (end - p >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    uint64_t stop = w & kHigh;
    if (stop_at_nul) stop |= (w - kOnes) & ~w & kHigh;
    if (stop != 0) break;
    p += 8;
  }
  while (p < end && static_cast<unsigned char>(*p) < 0x80 && !(stop_at_nul && *p == 0)) ++p;
  return p;
}

struct Sequence {
  size_t size;  // bytes (1 for an invalid byte)
  bool valid;
};

// SequenceAt reads the UTF-8 sequence at p (p < end) as DecodeRune does:
// valid two- and three-byte ones (most letters outside ASCII: Arabic
// script, Europe, symbols, CJK) without a call.
inline Sequence SequenceAt(const char* p, const char* end) {
  const auto b = static_cast<unsigned char>(p[0]);
  const auto cont = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  if (b >= 0xC2 && b <= 0xDF && end - p >= 2 && cont(p[1])) return {2, true};
  if (b >= 0xE0 && b <= 0xEF && end - p >= 3 && cont(p[2])) {
    const auto b1 = static_cast<unsigned char>(p[1]);
    const unsigned char lo = b == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b == 0xED ? 0x9F : 0xBF;  // no surrogates
    if (b1 >= lo && b1 <= hi) return {3, true};
  }
  const Decoded d = DecodeRune(std::string_view(p, static_cast<size_t>(end - p)), 0);
  return {d.size, d.valid};
}

// RuneCount counts code points, an invalid byte as one.
size_t RuneCount(std::string_view s);

bool ValidUTF8(std::string_view s);

// ToValidUTF8 replaces each invalid byte by U+FFFD.
std::string ToValidUTF8(std::string_view s);

}  // namespace orim::base
