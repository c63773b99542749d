#include "text/fold.h"

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include <string>
#include <vector>

namespace orim::text {
namespace {

TEST(FoldTest, UnifiesSpellings) {
  struct Case {
    const char* name;
    std::string a;
    std::string b;
  };
  const std::vector<Case> cases = {
      // کتابی written with Arabic kaf and yeh, and with the Persian letters.
      {"arabic yeh and kaf", "\xD9\x83\xD8\xAA\xD8\xA7\xD8\xA8\xD9\x8A", "\xDA\xA9\xD8\xAA\xD8\xA7\xD8\xA8\xDB\x8C"},
      // می‌روم with and without the zero-width non-joiner.
      {"zero-width non-joiner", "\xD9\x85\xDB\x8C\xE2\x80\x8C\xD8\xB1\xD9\x88\xD9\x85",
       "\xD9\x85\xDB\x8C\xD8\xB1\xD9\x88\xD9\x85"},
      // مُحَمَّد with damma, fatha, shadda and fatha, against its bare letters.
      {"vowel marks", "\xD9\x85\xD9\x8F\xD8\xAD\xD9\x8E\xD9\x85\xD9\x91\xD9\x8E\xD8\xAF",
       "\xD9\x85\xD8\xAD\xD9\x85\xD8\xAF"},
      {"latin case", "ABC", "abc"},
      {"final and capital sigma", "\xCF\x82", "\xCE\xA3"},
      {"long s", "\xC5\xBF", "s"},
      {"dotless i", "\xC4\xB1", "i"},
      {"kelvin sign", "\xE2\x84\xAA", "k"},
      {"capital i with dot", "\xC4\xB0", "i"},
      {"combining accent", "e\xCC\x81", "E"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fold(c.a), Fold(c.b)) << c.name;
  }
}

TEST(FoldTest, ExactResults) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"arabic yeh", "\xD9\x8A", "\xDB\x8C"},
      {"arabic kaf", "\xD9\x83", "\xDA\xA9"},
      {"small sigma", "\xCE\xA3\xCF\x82", "\xCF\x83\xCF\x83"},
      {"sharp s stays", "\xC3\x9F", "\xC3\x9F"},
      {"alef with hamza stays", "\xD8\xA3", "\xD8\xA3"},
      {"teh marbuta stays", "\xD8\xA9", "\xD8\xA9"},
      {"persian digits stay", "\xDB\xB1\xDB\xB2", "\xDB\xB1\xDB\xB2"},
      {"zero-width joiner stays", "\xE2\x80\x8D", "\xE2\x80\x8D"},
      {"tatweel stays", "\xD9\x80", "\xD9\x80"},
      {"marks and non-joiners only", "\xD9\x8E\xE2\x80\x8C\xD9\x91", ""},
      {"percent and underscore", "50%_X", "50%_x"},
      {"invalid bytes", std::string("a\0\xFF", 3), "a\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"maker key is masked", "SK-KELMO-ABCD sk-kelmo-ABCDEF", "sk-kelmo-abcd sk-kelmo-***"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Fold(c.in), c.want) << c.name;
  }
}

// The mark removal follows the Unicode 15.0 data: exactly 1,985 code points
// are nonspacing marks there. A different ICU would change what folds.
TEST(FoldTest, UnicodeDataIsVersion15) {
  int marks = 0;
  for (UChar32 c = 0; c <= 0x10FFFF; ++c) {
    if (u_charType(c) == U_NON_SPACING_MARK) ++marks;
  }
  EXPECT_EQ(marks, 1985);
}

}  // namespace
}  // namespace orim::text
