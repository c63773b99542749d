/*
 * Decodes, encodes, counts, checks and repairs UTF-8. DecodeRune holds the full rules and
 * ToValidUTF8 steps by the size it returns, while RuneCount and ValidUTF8 skip ASCII runs and go
 * through SequenceAt, which falls back to DecodeRune. The byte bounds in both must agree, or
 * counting and repair would split the same text differently. A bad byte still has size 1, so the
 * scans move forward.
 */
#include "base/utf8.h"

#include <cstring>

namespace orim::base {

Decoded DecodeRune(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  const Decoded bad{kReplacementChar, 1, false};
  size_t need;
  char32_t cp;
  // Bounds for the second byte only: raised after E0 and F0 to refuse overlong forms, lowered
  // after F4 to stay within U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return bad;
  }
  for (size_t k = 1; k <= need; ++k) {
    // A sequence cut short costs one byte, not the rest: E2 82 at the end gives two bad bytes.
    if (i + k >= s.size()) return bad;
    const auto b = static_cast<unsigned char>(s[i + k]);
    const unsigned char l = (k == 1) ? lo : 0x80;
    const unsigned char h = (k == 1) ? hi : 0xBF;
    if (b < l || b > h) return bad;
    // E2 82 AC: 0x2 becomes 0x82, then 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  return {cp, need + 1, true};
}

void AppendRune(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = kReplacementChar;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

size_t RuneCount(std::string_view s) {
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  size_t n = 0;
  for (const char* p = begin; p < end; ++n) {
    const char* run = AsciiRunEnd(p, end);
    n += static_cast<size_t>(run - p);
    p = run;
    // Leaving here skips the loop's ++n, which counts the sequence after a run; "a" stays 1.
    if (p == end) break;
    p += SequenceAt(p, end).size;
  }
  return n;
}

bool ValidUTF8(std::string_view s) {
  const char* const begin = s.data();
  const char* const end = begin + s.size();
  for (const char* p = AsciiRunEnd(begin, end); p < end; p = AsciiRunEnd(p, end)) {
    const Sequence q = SequenceAt(p, end);
    if (!q.valid) return false;
    p += q.size;
  }
  return true;
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s, i);
    if (d.valid) {
      out.append(s.substr(i, d.size));
    } else {
      // Three bytes replace one, so out can outgrow the reserved size.
      AppendRune(out, kReplacementChar);
    }
    i += d.size;
  }
  return out;
}

}  // namespace orim::base
