/*
 * Cleans the text and then rewrites it character by character in one pass, with a direct path for
 * ASCII and ICU lookups for the rest.
 */
#include "text/fold.h"

#include <unicode/uchar.h>

#include "base/utf8.h"
#include "text/clean.h"

namespace orim::text {

namespace {

constexpr char32_t kArabicYeh = 0x064A;
constexpr char32_t kFarsiYeh = 0x06CC;
constexpr char32_t kArabicKaf = 0x0643;
constexpr char32_t kKeheh = 0x06A9;
constexpr char32_t kZWNJ = 0x200C;

}  // namespace

std::string Fold(std::string_view s) {
  const std::string clean = CleanString(s);
  std::string out;
  out.reserve(clean.size());
  for (size_t i = 0; i < clean.size();) {
    const auto b = static_cast<unsigned char>(clean[i]);
    if (b < 0x80) {
      // For ASCII the rule is plain lower-casing.
      out.push_back(b >= 'A' && b <= 'Z' ? static_cast<char>(b + ('a' - 'A')) : static_cast<char>(b));
      ++i;
      continue;
    }
    // The cleaned text is valid UTF-8.
    const auto d = base::DecodeRune(clean, i);
    // The index moves on before the branches, since the continue for removed characters would
    // otherwise repeat forever.
    i += d.size;
    char32_t c = d.cp;
    if (c == kArabicYeh) {
      c = kFarsiYeh;
    } else if (c == kArabicKaf) {
      c = kKeheh;
    } else if (c == kZWNJ || u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK) {
      continue;
    } else {
      // Going through upper case joins letters that share a capital: final sigma U+03C2 and U+03C3
      // both end as U+03C3.
      c = static_cast<char32_t>(u_tolower(u_toupper(static_cast<UChar32>(c))));
    }
    base::AppendRune(out, c);
  }
  return out;
}

}  // namespace orim::text
