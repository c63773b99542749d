/*
 * Turns text into the folded words that the index stores and that queries are built from. For each
 * character the Words walk calls Decode, then FoldChar, then Append for what is kept; Normalize
 * gathers the finished words into one string.
 */
#include "search/normalize.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>

#include "base/utf8.h"

namespace orim::search {

namespace detail {

namespace {

// The first character of c's canonical decomposition when the rest of it
// is nonspacing marks (an accented letter), else c.
char32_t Unaccented(char32_t c) {
  UErrorCode err = U_ZERO_ERROR;
  static const UNormalizer2* nfd = unorm2_getNFDInstance(&err);
  if (nfd == nullptr) return c;
  UChar buf[8];
  err = U_ZERO_ERROR;
  // The length is negative when c has no decomposition, and one longer than the buffer sets err;
  // both leave c as it is. For é the buffer holds e and U+0301, so e is returned.
  const int32_t n = unorm2_getDecomposition(nfd, static_cast<UChar32>(c), buf, 8, &err);
  if (U_FAILURE(err) || n <= 0) return c;
  int32_t i = 0;
  UChar32 base = 0;
  U16_NEXT(buf, i, n, base);
  while (i < n) {
    UChar32 m = 0;
    U16_NEXT(buf, i, n, m);
    if (u_charType(m) != U_NON_SPACING_MARK) return c;
  }
  return static_cast<char32_t>(base);
}

// These categories must stay within those the words table's tokenizer accepts, or FTS5 would split
// a word that Words kept whole. Nonspacing marks are absent because FoldChar has already dropped
// them.
bool WordChar(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_UPPERCASE_LETTER:
    case U_LOWERCASE_LETTER:
    case U_TITLECASE_LETTER:
    case U_MODIFIER_LETTER:
    case U_OTHER_LETTER:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER:
    case U_COMBINING_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_PRIVATE_USE_CHAR:
      return true;
    default:
      return false;
  }
}

}  // namespace

char32_t FoldChar(char32_t c) {
  if (c < 0x80) {
    if (c >= 'A' && c <= 'Z') return c + ('a' - 'A');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return c;
    return kSeparator;
  }
  // This runs before the category tests: tatweel counts as a modifier letter and would be kept,
  // and a zero-width joiner would split its word.
  switch (c) {
    case 0x064A:  // Arabic yeh
    case 0x0649:  // alef maksura
      return 0x06CC;
    case 0x0643:  // Arabic kaf
      return 0x06A9;
    case 0x06C0:  // heh with yeh above
    case 0x0629:  // teh marbuta
      return 0x0647;
    case 0x0640:  // tatweel
    case 0x200C:  // zero-width non-joiner
    case 0x200D:  // zero-width joiner
    case 0x200E:  // left-to-right mark
    case 0x200F:  // right-to-left mark
    case 0x00AD:  // soft hyphen
    case 0xFEFF:  // zero-width no-break space
      return kDropped;
    default:
      break;
  }
  if (c >= 0x06F0 && c <= 0x06F9) return '0' + (c - 0x06F0);  // Persian digits
  if (c >= 0x0660 && c <= 0x0669) return '0' + (c - 0x0660);  // Arabic-Indic digits
  if (u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK) return kDropped;
  // Going through upper case first merges lower-case variants: final sigma and plain sigma both
  // end as plain sigma.
  auto caseFold = [](char32_t x) {
    return static_cast<char32_t>(u_tolower(u_toupper(static_cast<UChar32>(x))));
  };
  c = caseFold(c);
  // Outside these ranges a mark can make a different letter, so a precomposed Japanese が is not
  // reduced to か.
  if (c < 0x0590 || (c >= 0x1E00 && c <= 0x1FFF)) {
    const char32_t bare = Unaccented(c);
    if (bare != c) c = caseFold(bare);
  }
  return WordChar(c) ? c : kSeparator;
}

char32_t Decode(std::string_view s, size_t i, size_t& len) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    len = 1;
    return b;
  }
  const base::Decoded d = base::DecodeRune(s, i);
  len = d.size;
  // U+FFFD is a symbol, so FoldChar makes it a separator and a bad byte ends the word.
  return d.valid ? d.cp : base::kReplacementChar;
}

void Append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
    return;
  }
  base::AppendRune(out, c);
}

}  // namespace detail

std::string Normalize(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  Words(s, [&](const Word& w) {
    // Words never passes an empty word, so an empty out means this is the first.
    if (!out.empty()) out.push_back(' ');
    out.append(w.folded);
    return true;
  });
  return out;
}

}  // namespace orim::search
