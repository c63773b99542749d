#include "text/clean.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

namespace orim::text {
namespace {

const std::string kRC = "\xEF\xBF\xBD";  // U+FFFD

std::string Mark(uint64_t n) { return std::string(kMarkOpen) + std::to_string(n) + std::string(kMarkClose); }

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out.append(s);
  return out;
}

TEST(CleanStringTest, RepairsOneReplacementPerBadByte) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", "hello", "hello"},
      {"empty", "", ""},
      {"nul", std::string("a\0b", 3), "a" + kRC + "b"},
      {"only nul", std::string("\0", 1), kRC},
      {"lone 0xff", "\xFF", kRC},
      {"cut three-byte sequence", "\xE2\x82", kRC + kRC},
      {"valid replacement char", kRC, kRC},
      {"overlong", "x\xC0\xAFy", "x" + kRC + kRC + "y"},
      {"encoded surrogate", "\xED\xA0\x80", kRC + kRC + kRC},
      {"persian and emoji", "سلام 👋", "سلام 👋"},
      // The word-at-a-time scan must still see a fault past its first words
      // and in the tail after the last whole word.
      {"nul in the second word", std::string("0123456789\0abcdef", 17), "0123456789" + kRC + "abcdef"},
      {"bad byte in the tail", "0123456789abcdef\x80", "0123456789abcdef" + kRC},
      {"nul right after non-ascii", std::string("\xD8\xB3\0", 3), "\xD8\xB3" + kRC},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CleanString(c.in), c.want) << c.name;
    EXPECT_EQ(CleanString(std::string(c.in)), c.want) << c.name << " (moved)";
  }
}

// Long ASCII runs are skipped by words: a NUL or a bad byte after a run of
// every length up to past two 32-byte words is still repaired, and a valid
// character there is kept.
TEST(CleanStringTest, RepairsAfterLongRunsOfEveryLength) {
  for (size_t before = 0; before <= 70; ++before) {
    const std::string head(before, 'a'), tail(70 - before, 'z');
    EXPECT_EQ(CleanString(head + std::string(1, '\0') + tail), head + kRC + tail) << before;
    EXPECT_EQ(CleanString(head + "\xC3" + tail), head + kRC + tail) << before;
    EXPECT_EQ(CleanString(head + "\xD8\xB3" + tail), head + "\xD8\xB3" + tail) << before;
    EXPECT_EQ(CleanString(head + "\xE2\x9C\x93" + tail), head + "\xE2\x9C\x93" + tail) << before;
    EXPECT_EQ(CleanString(head + "\xED\xA0\x80" + tail), head + kRC + kRC + kRC + tail) << before;
  }
}

// Short texts are classified in one pass: one at, just under and just over
// that size still has its credential masked and its bad byte repaired.
TEST(CleanStringTest, ShortAndLongTextsAlike) {
  for (size_t size = 60; size <= 70; ++size) {
    SCOPED_TRACE(size);
    const std::string key = "sk-orim-abcd";
    const std::string pad(size - key.size(), ' ');
    EXPECT_EQ(CleanString(pad + key), pad + "sk-orim-***");
    const std::string token = "token=abcdefgh";
    EXPECT_EQ(CleanString(std::string(size - token.size(), 'x') + " " + token).substr(size - token.size()),
              " token=***");
    EXPECT_EQ(CleanString(std::string(size - 1, 'a') + "\xFF"), std::string(size - 1, 'a') + kRC);
    EXPECT_EQ(CleanString(std::string(size - 1, 'a') + std::string(1, '\0')), std::string(size - 1, 'a') + kRC);
    EXPECT_EQ(CleanString(std::string(size - 2, 'a') + "\xD8\xB3"), std::string(size - 2, 'a') + "\xD8\xB3");
    const std::string plain(size, 'p');
    EXPECT_EQ(CleanString(plain), plain);
  }
}

TEST(CleanStringTest, MasksCredentialsBeforeRepair) {
  EXPECT_EQ(CleanString("key sk-kelmo-abcdef1234 ok"), "key sk-kelmo-*** ok");
  // The invalid byte is part of the key run and goes with it.
  EXPECT_EQ(CleanString("sk-orim-abcd\xFF" "efgh"), "sk-orim-***");
  EXPECT_EQ(CleanString(std::string("token=abcdefgh\0", 15)), "token=***" + kRC);
}

TEST(RuneTest, CountsAndPrefixes) {
  EXPECT_EQ(runeLen(""), 0u);
  EXPECT_EQ(runeLen("a\xFF" "سب"), 4u);
  EXPECT_EQ(runePrefix("سلام", 2), "سل");
  EXPECT_EQ(runePrefix("ab", 5), "ab");
  EXPECT_EQ(runePrefix("\xE2\x82z", 2), "\xE2\x82");
  EXPECT_EQ(runePrefix("abc", 0), "");
}

TEST(RuneTest, PrefixesOfLongMixedTexts) {
  // Every length of prefix of texts whose ASCII runs are longer and shorter
  // than eight bytes, between two-, three- and four-byte characters and
  // invalid bytes: the prefix holds exactly that many characters (or all)
  // and stops before the next one.
  const std::string texts[] = {
      std::string(20, 'a'),
      "abcdefghij\xD8\xB3" "abcdefghijklmnop\xE2\x9C\x93" "xy",
      "\xF0\x9F\x91\x8B" + std::string(9, 'b') + "\xFF" + std::string(16, 'c') + "\xE2\x82",
      // Runs past one and two 32-byte words.
      std::string(40, 'd') + "\xD9\x84" + std::string(70, 'e') + "\xFF" + std::string(33, 'f'),
  };
  for (const std::string& t : texts) {
    const size_t total = runeLen(t);
    for (size_t n = 0; n <= total + 2; ++n) {
      const std::string_view p = runePrefix(t, n);
      ASSERT_TRUE(std::string_view(t).starts_with(p));
      EXPECT_EQ(runeLen(p), std::min(n, total)) << n;
      if (n < total) {
        EXPECT_EQ(runeLen(runePrefix(t, n + 1)), n + 1);
      }
    }
  }
}

TEST(FindMarkTest, ParsesTheMarkBack) {
  struct Case {
    const char* name;
    std::string in;
    bool found;
    size_t kept;
    int64_t count;
  };
  const std::string open(kMarkOpen);
  const std::vector<Case> cases = {
      {"plain", "abc", false, 0, 0},
      {"short", "chars]", false, 0, 0},
      {"close only", "x chars]", false, 0, 0},
      {"simple", "abcde" + Mark(5), true, 5, 5},
      {"one", "x" + Mark(1), true, 1, 1},
      {"characters before, not bytes", "سلام" + Mark(12), true, 4, 12},
      {"mark alone", Mark(7), true, 0, 7},
      {"last mark wins", "a" + Mark(3) + "b" + Mark(4), true, runeLen("a" + Mark(3) + "b"), 4},
      {"no digits, blank shared", "abc" + open + "chars]", false, 0, 0},
      {"empty digits", "abc" + open + " chars]", false, 0, 0},
      {"letter among digits", "abc" + open + "1x2 chars]", false, 0, 0},
      {"sign", "abc" + open + "+2 chars]", false, 0, 0},
      {"largest count", "a" + open + "9223372036854775807 chars]", true, 1, INT64_MAX},
      {"count too large", "a" + open + "9223372036854775808 chars]", false, 0, 0},
      {"not at the end", "a" + Mark(2) + "b", false, 0, 0},
  };
  for (const auto& c : cases) {
    auto m = findMark(c.in);
    ASSERT_EQ(m.has_value(), c.found) << c.name;
    if (m) {
      EXPECT_EQ(m->kept, c.kept) << c.name;
      EXPECT_EQ(m->count, c.count) << c.name;
    }
  }
}

TEST(CapStringTest, CapsWithAMarkThatKeepsItsCount) {
  struct Case {
    const char* name;
    std::string in;
    size_t n;
    std::string want;
  };
  const std::string ten = "abcdefghij";
  const std::string capped8 = "abcdefgh" + Mark(2);
  const std::string open(kMarkOpen);
  const std::string persian = Repeat("س", 8192);
  const std::vector<Case> cases = {
      {"fits exactly", ten, 10, ten},
      {"one over", ten, 9, "abcdefghi" + Mark(1)},
      {"ten to eight", ten, 8, capped8},
      {"capped again", capped8, 5, "abcde" + Mark(5)},
      {"kept part fits", capped8, 9, capped8},
      {"kept part fits exactly", capped8, 8, capped8},
      {"cap zero", "abc", 0, Mark(3)},
      {"empty", "", 0, ""},
      {"no digits is plain text", "xyz" + open + "chars]", 3, "xyz" + Mark(runeLen(open) + 6)},
      {"letter among digits is plain text", "xyz" + open + "1x chars]", 3, "xyz" + Mark(runeLen(open) + 9)},
      {"persian counts characters", persian, 8192, persian},
      {"persian over the cap", persian + "ب", 8192, persian + Mark(1)},
      {"invalid bytes count one each", "\xFF\xFF\xFF", 2, "\xFF\xFF" + Mark(1)},
      // The count stays within what a mark can state, so it stays a mark.
      {"carried count at the edge", "abc" + open + "9223372036854775807 chars]", 1,
       "a" + Mark(INT64_MAX)},
      {"carried count one below the edge", "abc" + open + "9223372036854775806 chars]", 2,
       "ab" + Mark(INT64_MAX)},
      {"carried count just reaching the edge", "abc" + open + "9223372036854775805 chars]", 1,
       "a" + Mark(INT64_MAX)},
      {"carried count two below the edge", "abc" + open + "9223372036854775805 chars]", 2,
       "ab" + Mark(9223372036854775806ull)},
      {"carried count past the edge is plain text", "ab" + open + "9223372036854775808 chars]", 1,
       "a" + Mark(runeLen(open) + 1 + 26)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CapString(c.in, c.n), c.want) << c.name;
    EXPECT_EQ(CapString(std::string(c.in), c.n), c.want) << c.name << " (moved)";
  }
}

// A mark at the edge of the count stays a mark however often the text is
// capped again: the kept part shrinks and the count stays readable.
TEST(CapStringTest, CountAtTheEdgeStaysAMark) {
  std::string s = "abcdefgh" + std::string(kMarkOpen) + "9223372036854775803 chars]";
  for (size_t n = 7; n > 0; --n) {
    s = CapString(s, n);
    auto m = findMark(s);
    ASSERT_TRUE(m.has_value()) << n << ": " << s;
    EXPECT_EQ(m->kept, n);
    EXPECT_EQ(m->count, 8 - n > 4 ? INT64_MAX : 9223372036854775803 + static_cast<int64_t>(8 - n));
  }
}

}  // namespace
}  // namespace orim::text
