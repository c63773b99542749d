/*
 * Checks MakeSnippet, which cuts a readable piece around the first matched word and returns
 * half-open ranges for the matches. The ranges count UTF-16 units and not bytes, which the
 * Persian, emoji and ellipsis cases tell apart.
 */
#include "search/snippet.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace orim::search {
namespace {

using Marks = std::vector<std::pair<size_t, size_t>>;

TEST(SnippetTest, MarksTheMatchedWordsInTheUIsUnits) {
  struct Case {
    const char* name;
    std::string text;
    Terms terms;
    std::string snippet;
    Marks marks;
  };
  // Marks cover the word as written, not as searched: the 7-letter term marks 8 units, 3 to 11,
  // because the text has a non-joiner, and the prefix "shel" marks all of "shelves". They refer to
  // the snippet after spaces are folded, so "a\n\n  book" gives 2 to 6.
  const std::vector<Case> cases = {
      {"latin", "The BOOK is on the shelf", {{"book"}, false}, "The BOOK is on the shelf", {{4, 8}}},
      {"persian, another spelling", "كتاب روی میز است", {{"کتاب"}, false}, "كتاب روی میز است", {{0, 4}}},
      {"a word with a non-joiner", "من می‌خواهم بروم", {{"میخواهم"}, false}, "من می‌خواهم بروم", {{3, 11}}},
      {"a prefix", "shelves and shelf", {{"shel"}, true}, "shelves and shelf", {{0, 7}, {12, 17}}},
      {"an emoji counts two units", "\U0001F600 book", {{"book"}, false}, "\U0001F600 book", {{3, 7}}},
      {"runs of spaces and lines fold", "a\n\n  book", {{"book"}, false}, "a book", {{2, 6}}},
      {"no match: the start", "nothing here", {{"book"}, false}, "nothing here", {}},
  };
  for (const Case& c : cases) {
    const Snippet s = MakeSnippet(c.text, c.terms);
    EXPECT_EQ(s.text, c.snippet) << c.name;
    EXPECT_EQ(s.marks, c.marks) << c.name;
  }
}

TEST(SnippetTest, ALongTextIsCutAroundTheFirstMatch) {
  std::string text;
  for (int i = 0; i < 100; ++i) text += "word ";
  text += "\nneedle ";
  for (int i = 0; i < 100; ++i) text += "tail ";
  const Snippet s = MakeSnippet(text, Terms{{"needle"}, false}, 60);
  EXPECT_TRUE(s.text.starts_with("\u2026")) << s.text;
  EXPECT_TRUE(s.text.ends_with("\u2026")) << s.text;
  ASSERT_EQ(s.marks.size(), 1u);
  // The line is counted in the source text, from 1: one newline stands before the needle.
  EXPECT_EQ(s.line, 2u);
  EXPECT_EQ(s.marks[0].second - s.marks[0].first, 6u);
  EXPECT_EQ(s.text.substr(s.text.find("needle"), 6), "needle");
  // The ellipsis is one unit but three bytes: the mark's start is the
  // word's place in units.
  EXPECT_EQ(s.marks[0].first, s.text.find("needle") - 2);
}

}  // namespace
}  // namespace orim::search
