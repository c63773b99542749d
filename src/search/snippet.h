// A short piece of a hit's text around its first matched word, with the
// matched words marked by ranges (never markup): the UI draws the marks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orim::search {

// The words of a query, folded, and whether the last one is a prefix.
struct Terms {
  std::vector<std::string> words;
  bool prefix_last = false;
  bool Matches(std::string_view folded) const;
};

struct Snippet {
  std::string text;
  // Marked ranges of text, as [start, end) in UTF-16 code units (how the
  // UI's strings count).
  std::vector<std::pair<size_t, size_t>> marks;
  // The line (from 1) of the first match in the whole text; 0 for none.
  size_t line = 0;
};

inline constexpr size_t kSnippetChars = 180;

Snippet MakeSnippet(std::string_view text, const Terms& terms, size_t width = kSnippetChars);

}  // namespace orim::search
