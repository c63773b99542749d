// The index's folding of text into words. The same functions run over the
// text that is indexed and over the owner's query, so the two always meet.
//
// The folding is the store's task-filter folding (text::Fold) and more: on
// top of Fold's rules (Arabic yeh and kaf to the Persian letters, the
// zero-width non-joiner and every nonspacing mark removed, simple case
// folding) the alef maksura also becomes the Persian yeh, heh with yeh above
// and teh marbuta become heh, the tatweel, the zero-width joiner and the
// invisible direction and hyphenation marks are removed inside a word,
// Persian and Arabic-Indic digits become ASCII digits, and Latin, Greek and
// Cyrillic letters lose their accents. Fold's key redaction is not repeated:
// the rows are redacted when the store keeps them. So Normalize(Fold(s))
// equals Normalize(s) for every text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace orim::search {

// One word of a text: its folded form and where it stands in the text.
struct Word {
  std::string_view folded;  // valid until the next word
  size_t begin = 0;         // byte offsets in the original text
  size_t end = 0;
};

// A word is a run of letters, digits, marks and private-use characters
// (after folding); everything else separates words. Invalid UTF-8 and NUL
// are separators. fn is called once per word, in order; returning false
// stops the walk.
template <class F>
void Words(std::string_view s, F&& fn);

// The folded words of s joined by single spaces: what the index stores and
// what a query's terms are made of.
std::string Normalize(std::string_view s);

namespace detail {
// What one character becomes: a character of a word, nothing (it is
// dropped and the word goes on), or a separator.
inline constexpr char32_t kDropped = 0;
inline constexpr char32_t kSeparator = 0xFFFFFFFF;
char32_t FoldChar(char32_t c);
// Decodes the character at s[i] (or U+FFFD for an invalid byte) and its
// length.
char32_t Decode(std::string_view s, size_t i, size_t& len);
void Append(std::string& out, char32_t c);
}  // namespace detail

template <class F>
void Words(std::string_view s, F&& fn) {
  std::string word;
  size_t begin = 0, end = 0;
  bool in = false;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    const char32_t c = detail::Decode(s, i, len);
    const char32_t f = detail::FoldChar(c);
    if (f == detail::kSeparator) {
      if (in) {
        if (!fn(Word{word, begin, end})) return;
        word.clear();
        in = false;
      }
    } else if (f != detail::kDropped) {
      if (!in) {
        in = true;
        begin = i;
      }
      detail::Append(word, f);
      end = i + len;
    }
    i += len;
  }
  if (in) fn(Word{word, begin, end});
}

}  // namespace orim::search
