#include "base/utf8.h"

#include <gtest/gtest.h>

namespace orim::base {
namespace {

TEST(Utf8Test, CountsAndRepairsOneReplacementPerBadByte) {
  struct Case {
    std::string in;
    size_t count;
    std::string repaired;
  };
  const std::string rc = "\xEF\xBF\xBD";
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85", 4, "\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85"},
      {"\xF0\x9F\x98\x80", 1, "\xF0\x9F\x98\x80"},
      {"a\xFF" "b", 3, "a" + rc + "b"},
      {"\xE2\x82", 2, rc + rc},                  // truncated sequence
      {"\xED\xA0\x80", 3, rc + rc + rc},         // encoded surrogate
      {"\xC0\xAF", 2, rc + rc},                  // overlong
      {"\xF4\x90\x80\x80", 4, rc + rc + rc + rc}, // past U+10FFFF
      // Long ASCII runs with the odd byte before, on and after an 8-byte step.
      {"1234567\xFF" "89abcdefgh", 18, "1234567" + rc + "89abcdefgh"},
      {"12345678\xFF" "9abcdefgh", 18, "12345678" + rc + "9abcdefgh"},
      {"123456789abcdefgh\xFF", 18, "123456789abcdefgh" + rc},
      {"1234567\xD8\xB3" "89abcdefgh", 18, "1234567\xD8\xB3" "89abcdefgh"},
      {"123456789abcdef\xE2\x82", 17, "123456789abcdef" + rc + rc},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RuneCount(c.in), c.count) << c.in;
    EXPECT_EQ(ToValidUTF8(c.in), c.repaired) << c.in;
    EXPECT_EQ(ValidUTF8(c.in), c.in == c.repaired) << c.in;
  }
}

TEST(Utf8Test, AppendRuneEncodesAndReplacesInvalid) {
  std::string s;
  AppendRune(s, 0x41);
  AppendRune(s, 0x6C5);
  AppendRune(s, 0x1F600);
  AppendRune(s, 0xD800);
  EXPECT_EQ(s, "A\xDB\x85\xF0\x9F\x98\x80\xEF\xBF\xBD");
}

}  // namespace
}  // namespace orim::base
