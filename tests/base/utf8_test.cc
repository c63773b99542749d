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

// The ASCII runs are scanned in words of 32, 16 and 8 bytes: an odd byte
// at every place inside and after each of them, with ASCII of every length
// on both sides, is found where it is and counted as itself.
TEST(Utf8Test, LongAsciiRunsAroundAnOddByte) {
  struct Odd {
    std::string bytes;
    size_t chars;
    bool valid;
  };
  const Odd odds[] = {
      {"\xFF", 1, false}, {"\xD8\xB3", 1, true}, {"\xF0\x9F\x91\x8B", 1, true},
      {"\xE2\x82", 2, false}, {std::string(1, '\0'), 1, true},
      // Three-byte sequences read without a call, and the ones that look
      // like them: overlong, surrogate, cut.
      {"\xE2\x9C\x93", 1, true}, {"\xE0\xA0\x80", 1, true}, {"\xEF\xBF\xBF", 1, true},
      {"\xE0\x9F\xBF", 3, false}, {"\xED\xA0\x80", 3, false}, {"\xED\x9F\xBF", 1, true},
      {"\xE2\x9Cz", 3, false}, {"\xC2z", 2, false},
  };
  for (const Odd& odd : odds) {
    for (size_t before = 0; before <= 70; ++before) {
      const std::string s = std::string(before, 'a') + odd.bytes + std::string(75 - before, 'z');
      const char* b = s.data();
      const char* e = b + s.size();
      const bool nul = odd.bytes[0] == '\0';
      EXPECT_EQ(AsciiRunEnd(b, e, true) - b, static_cast<std::ptrdiff_t>(before)) << before;
      EXPECT_EQ(AsciiRunEnd(b, e) - b, static_cast<std::ptrdiff_t>(nul ? s.size() : before)) << before;
      EXPECT_EQ(RuneCount(s), 75 + odd.chars) << before;
      EXPECT_EQ(ValidUTF8(s), odd.valid) << before;
      // From inside the run and from the odd byte itself.
      EXPECT_EQ(AsciiRunEnd(b + before / 2, e, true) - b, static_cast<std::ptrdiff_t>(before));
      EXPECT_EQ(AsciiRunEnd(b + before, e, true), b + before);
    }
  }
  const std::string ascii(100, 'q');
  for (size_t n = 0; n <= ascii.size(); ++n) {
    EXPECT_EQ(AsciiRunEnd(ascii.data(), ascii.data() + n, true), ascii.data() + n);
    EXPECT_EQ(RuneCount(std::string_view(ascii).substr(0, n)), n);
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
