/*
 * Finds the query's words in a text and cuts a window of characters around the first match, with
 * whitespace squeezed and the matches given as ranges. Positions in the source are bytes, while
 * the marks count UTF-16 units of the output, so both are tracked side by side.
 */
#include "search/snippet.h"

#include <algorithm>

#include "search/normalize.h"

namespace orim::search {

namespace {

// The start of the character that holds byte i.
size_t CharStart(std::string_view s, size_t i) {
  while (i > 0 && i < s.size() && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

// Moves from byte i by n characters back (n < 0) or forward.
size_t StepChars(std::string_view s, size_t i, long n) {
  // Stops at either end of the text. In "aé", one step back from byte 3 lands on byte 1, past the
  // continuation byte.
  while (n < 0 && i > 0) {
    i = CharStart(s, i - 1);
    ++n;
  }
  while (n > 0 && i < s.size()) {
    size_t len = 1;
    (void)detail::Decode(s, i, len);
    i += len;
    --n;
  }
  return i;
}

bool Space(char32_t c) { return c <= 0x20 || c == 0x7F; }

}  // namespace

bool Terms::Matches(std::string_view folded) const {
  for (size_t i = 0; i < words.size(); ++i) {
    if (folded == words[i]) return true;
    // With the words "red" and "ca" and prefix_last set, "cat" matches but "reds" does not.
    if (prefix_last && i + 1 == words.size() && folded.starts_with(words[i])) return true;
  }
  return false;
}

Snippet MakeSnippet(std::string_view text, const Terms& terms, size_t width) {
  Snippet out;
  std::vector<std::pair<size_t, size_t>> hits;  // byte ranges in text
  size_t window_end = text.size();
  Words(text, [&](const Word& w) {
    if (!hits.empty() && w.begin >= window_end) return false;
    if (terms.Matches(w.folded)) {
      if (hits.empty()) {
        // A third of the width goes before the match: 60 of 180 characters.
        const size_t from = StepChars(text, w.begin, -static_cast<long>(width / 3));
        window_end = StepChars(text, from, static_cast<long>(width));
      }
      hits.emplace_back(w.begin, w.end);
    }
    return true;
  });
  size_t from = 0;
  if (!hits.empty()) {
    out.line = 1 + static_cast<size_t>(std::count(text.begin(), text.begin() + hits.front().first, '\n'));
    from = StepChars(text, hits.front().first, -static_cast<long>(width / 3));
  }
  const size_t to = StepChars(text, from, static_cast<long>(width));
  // A cut word at the start is left out; the cuts are shown.
  size_t units = 0;
  auto put = [&](char32_t c) {
    detail::Append(out.text, c);
    units += c >= 0x10000 ? 2 : 1;
  };
  if (from > 0) put(0x2026);
  size_t h = 0;
  // Counting the ellipsis as a space keeps a blank from following it.
  bool space = from > 0;
  for (size_t i = from; i < to;) {
    while (h < hits.size() && hits[h].second <= i) ++h;
    size_t len = 1;
    const char32_t c = detail::Decode(text, i, len);
    if (Space(c)) {
      if (!space) put(' ');
      space = true;
      i += len;
      continue;
    }
    space = false;
    if (h < hits.size() && i == hits[h].first) {
      const size_t start = units;
      // A match that runs over the window's end is marked as far as it is shown.
      const size_t end = std::min(hits[h].second, to);
      while (i < end) {
        const char32_t m = detail::Decode(text, i, len);
        put(Space(m) ? U' ' : m);
        i += len;
      }
      out.marks.emplace_back(start, units);
      continue;
    }
    put(c);
    i += len;
  }
  while (!out.text.empty() && out.text.back() == ' ') {
    out.text.pop_back();
    // Keeps the count equal to the text's length in units.
    --units;
  }
  if (to < text.size()) put(0x2026);
  return out;
}

}  // namespace orim::search
