/*
 * Checks how text is folded into words for searching. The pairs pin which spellings become equal
 * and which stay apart, and the word walk has to report places in the original text, not in the
 * folded one. Broken bytes must split words, and folding a character with the task filter's Fold
 * first must not change what Normalize makes of it.
 */
#include "search/normalize.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/utf8.h"
#include "text/fold.h"

namespace orim::search {
namespace {

// Pairs that must meet (the same words once folded) and pairs that must
// stay apart.
TEST(NormalizeTest, SpellingsThatMeetAndThatStayApart) {
  struct Case {
    const char* name;
    std::string a, b;
    bool meet;
  };
  const std::vector<Case> cases = {
      {"zero-width non-joiner inside a word", "می‌خواهم", "میخواهم", true},
      {"zero-width joiner inside a word", "می‍خواهم", "میخواهم", true},
      {"arabic kaf", "كتاب", "کتاب", true},
      {"arabic yeh", "علي", "علی", true},
      {"alef maksura", "موسى", "موسی", true},
      {"persian digits", "۱۴۰۳", "1403", true},
      {"arabic-indic digits", "١٤٠٣", "1403", true},
      {"heh with yeh above", "خانۀ", "خانه", true},
      {"heh and hamza above", "خانهٔ", "خانه", true},
      {"teh marbuta", "مدرسة", "مدرسه", true},
      {"vowel marks and shadda", "مُحَمَّد", "محمد", true},
      {"tanwin", "حتماً", "حتما", true},
      {"tatweel", "کــــتاب", "کتاب", true},
      {"direction marks", "\u200Fسلام\u200E", "سلام", true},
      {"latin case", "HeLLo WORLD", "hello world", true},
      {"latin accents", "Café Crème", "cafe creme", true},
      {"combining accent", "cafe\u0301", "cafe", true},
      {"separators between words", "alpha,beta\n\tgamma!", "alpha beta gamma", true},
      {"different words", "کتاب", "کتب", false},
      {"alef with madda", "آب", "اب", false},
      {"alef with hamza", "أمید", "امید", false},
      {"heh and teh", "مدرسه", "مدرست", false},
      {"digits", "۱۲", "13", false},
      {"a word and its prefix", "سلام", "سلامت", false},
      {"a space is no zero-width non-joiner", "می خواهم", "میخواهم", false},
      {"latin letters", "book", "look", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Normalize(c.a) == Normalize(c.b), c.meet) << c.name << ": " << Normalize(c.a) << " / " << Normalize(c.b);
    // Two texts that both folded to nothing would be equal and pass as meeting, so an empty result
    // fails on its own.
    EXPECT_FALSE(Normalize(c.a).empty()) << c.name;
  }
}

TEST(NormalizeTest, WordsKnowWhereTheyStand) {
  const std::string text = "Hi, کتاب-۱۲ «می‌خواهم»";
  std::vector<std::string> words, spans;
  Words(text, [&](const Word& w) {
    words.emplace_back(w.folded);
    // begin and end are byte offsets into the original text, with end just past the word. "Hi, "
    // takes 4 bytes and the next word has four letters of 2 bytes, so it spans 4 to 12. The digits
    // take 4 bytes there but 2 once folded.
    spans.push_back(text.substr(w.begin, w.end - w.begin));
    return true;
  });
  EXPECT_EQ(words, (std::vector<std::string>{"hi", "کتاب", "12", "میخواهم"}));
  EXPECT_EQ(spans, (std::vector<std::string>{"Hi", "کتاب", "۱۲", "می‌خواهم"}));
}

// The length 5 keeps the NUL from ending the first literal. The pieces are joined with + because a
// hex escape takes in the hex digits after it, and the e and f of "ef" are such digits.
TEST(NormalizeTest, BrokenInputSeparatesWords) {
  // NUL, a lone surrogate's bytes and a stray continuation byte are
  // separators, never part of a word.
  const std::string text = std::string("ab\0cd", 5) + "\xED\xA0\x80" + "ef" + "\x80" + "gh";
  EXPECT_EQ(Normalize(text), "ab cd ef gh");
}

// The task filter's folding and the index's agree: whatever Fold unifies,
// the index unifies too, character by character over the whole basic plane.
TEST(NormalizeTest, AgreesWithTheTaskFilterFolding) {
  int differ = 0;
  for (char32_t c = 1; c < 0x10000; ++c) {
    // Surrogates are not characters and have no valid UTF-8 form, so they are left out.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    std::string s;
    base::AppendRune(s, c);
    const std::string via_fold = Normalize(text::Fold(s));
    const std::string direct = Normalize(s);
    // The counter moves only when the two results differ. Five differences are printed, but the
    // rest are still counted for the check at the end.
    if (via_fold != direct && ++differ <= 5) {
      ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(c) << ": " << direct << " / " << via_fold;
    }
  }
  EXPECT_EQ(differ, 0);
}

}  // namespace
}  // namespace orim::search
