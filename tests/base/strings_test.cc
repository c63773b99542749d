/*
 * Checks the text helpers by example, mostly as tables of input and expected output walked by one
 * loop, so a new case is one more row. The tests share no state and can run in any order. Bytes
 * that are not valid UTF-8 come back in many tables because the helpers treat them differently:
 * Quote escapes them, PyRepr replaces them, and the trims leave them alone.
 */
#include "base/py.h"
#include "base/strings.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace orim::base {
namespace {

TEST(StringsTest, QuoteMatchesGoForms) {
  const std::pair<std::string, std::string> cases[] = {
      {"frobnicate", "\"frobnicate\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\n", "\"tab\\tnl\\n\""},
      {std::string("\x01\x7f", 2), "\"\\x01\\x7f\""},
      {"\xFF", "\"\\xff\""},
      {"\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85", "\"\xD8\xB3\xD9\x84\xD8\xA7\xD9\x85\""},
      {"\xE2\x80\x8C", "\"\\u200c\""},  // ZWNJ is a format character
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Quote(in), want);
}

TEST(StringsTest, SplitJoinTrim) {
  // Empty pieces are kept, and an empty text still gives one empty piece, not an empty list.
  EXPECT_EQ(Split("a,,b", ","), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Split("", ","), (std::vector<std::string>{""}));
  EXPECT_EQ(Join({"a", "b"}, ", "), "a, b");
  EXPECT_EQ(TrimSpace("  x y \n"), "x y");
}

TEST(StringsTest, ParseIntDecimal) {
  struct Case {
    const char* in;
    // Also picks the branch in the loop below; why is read only when this is nullopt, so the good
    // rows leave it as {}.
    std::optional<int64_t> want;  // nullopt: refused
    NumError why;
  };
  // INT64_MIN must parse although its digits alone are one more than INT64_MAX. In the last row
  // the overflow wins over the stray letter behind it: kRange, not kSyntax.
  const Case cases[] = {
      {"0", 0, {}},
      {"+7", 7, {}},
      {"-42", -42, {}},
      {"007", 7, {}},  // base 10: a leading 0 is still decimal
      {"9223372036854775807", INT64_MAX, {}},
      {"-9223372036854775808", INT64_MIN, {}},
      {"", std::nullopt, NumError::kSyntax},
      {"-", std::nullopt, NumError::kSyntax},
      {"+-5", std::nullopt, NumError::kSyntax},
      {"++5", std::nullopt, NumError::kSyntax},
      {"1_000", std::nullopt, NumError::kSyntax},  // underscores only with base 0
      {"0x10", std::nullopt, NumError::kSyntax},
      {" 1", std::nullopt, NumError::kSyntax},
      {"1.0", std::nullopt, NumError::kSyntax},
      {"9223372036854775808", std::nullopt, NumError::kRange},
      {"-9223372036854775809", std::nullopt, NumError::kRange},
      {"99999999999999999999x", std::nullopt, NumError::kRange},
  };
  for (const auto& c : cases) {
    auto r = ParseInt(c.in);
    if (c.want) {
      ASSERT_TRUE(r.has_value()) << c.in;
      EXPECT_EQ(*r, *c.want) << c.in;
    } else {
      ASSERT_FALSE(r.has_value()) << c.in;
      EXPECT_EQ(r.error(), c.why) << c.in;
    }
  }
  // Base 0 takes the base from the prefix and allows underscores: 0x_ff is 15 * 16 + 15 = 255, and
  // the leading 0 of 010 means octal, so 8.
  EXPECT_EQ(ParseInt("0x_ff", 0).value(), 255);
  EXPECT_EQ(ParseInt("010", 0).value(), 8);
}

TEST(StringsTest, ParseFloat) {
  EXPECT_EQ(ParseFloat("1.5").value(), 1.5);
  EXPECT_EQ(ParseFloat("+2e3").value(), 2000);
  EXPECT_EQ(ParseFloat("-.5").value(), -0.5);
  EXPECT_FALSE(ParseFloat("").has_value());
  EXPECT_FALSE(ParseFloat("+-1").has_value());
  // Too large is refused, but too small is not: -1e-400 below becomes a zero that keeps its sign.
  EXPECT_FALSE(ParseFloat("1e999").has_value());
  EXPECT_FALSE(ParseFloat("1.5x").has_value());
  auto tiny = ParseFloat("-1e-400");
  ASSERT_TRUE(tiny.has_value());
  EXPECT_EQ(*tiny, 0);
  // -0.0 == 0 holds, so the comparison above can't see the sign.
  EXPECT_TRUE(std::signbit(*tiny));
  EXPECT_GT(ParseFloat("5e-324").value(), 0);
}

TEST(StringsTest, TrimUnicodeSpaceAndEqualFold) {
  EXPECT_EQ(TrimUnicodeSpace("\xc2\xa0 x y\t\xe3\x80\x80"), "x y");
  EXPECT_EQ(TrimUnicodeSpace("\xc2\x85\n"), "");
  EXPECT_EQ(TrimUnicodeSpace("\xff x \xff"), "\xff x \xff");  // an invalid byte is no white space
  EXPECT_EQ(TrimSpace("\xc2\xa0x"), "\xc2\xa0x");             // the ASCII form leaves it
  EXPECT_TRUE(EqualFold("HTTP_Proxy", "http_proxy"));
  EXPECT_TRUE(EqualFold("HTTP\xc5\xbf_PROXY", "https_proxy"));  // long s folds to s
  EXPECT_FALSE(EqualFold("http_prox", "http_proxy"));
  // Letters fold, but invalid bytes match only the same byte: ff equals ff and not fe.
  EXPECT_TRUE(EqualFold("a\xff", "A\xff"));
  EXPECT_FALSE(EqualFold("a\xff", "a\xfe"));
  EXPECT_FALSE(EqualFold("\xff", "\xef\xbf\xbd"));  // an invalid byte is not U+FFFD
}

// Python's white space and line rules, the texts read the way Python does.
TEST(StringsTest, PythonSpaceAndLines) {
  for (char32_t c : {U'\t', U'\x1c', U'\x1f', U'\u0085', U'\u00a0', U'\u2000', U'\u200a', U'\u3000'}) {
    EXPECT_TRUE(IsPySpace(c)) << static_cast<unsigned>(c);
  }
  for (char32_t c : {U'a', U'\u200b', U'\x1b'}) EXPECT_FALSE(IsPySpace(c));
  EXPECT_EQ(TrimPySpace("\u3000 x y\x1f\n"), "x y");
  EXPECT_EQ(TrimPySpace("\u2003 x y \x1c"), "x y");
  EXPECT_EQ(TrimPySpace("\xff x \xff"), "\xff x \xff");  // an invalid byte is no white space
  // A run of mixed white space becomes one plain space, and runs at the ends vanish.
  EXPECT_EQ(CollapseSpace(" a \u00a0\u3000 b\n\tc\x1f", IsPySpace), "a b c");

  // A final line end closes its line and opens no new one: "a\n" is one line, "a\n\n" is two. \x1f
  // is white space to the trims above but ends no line. Literals such as "a\x1c" "b" are split
  // because a hex escape would take the b as another digit.
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"\n", {""}},
      {"a\n\n", {"a", ""}},
      {"a\r\nb\n", {"a", "b"}},
      {"a\r\nb\rc\vd\fe", {"a", "b", "c", "d", "e"}},
      {"a\x1c" "b\x1d" "c\x1e" "d\x1f" "e", {"a", "b", "c", "d\x1f" "e"}},
      {"a\x1c" "b\u2028c", {"a", "b", "c"}},
      {"a\u0085b\u2028c\u2029d", {"a", "b", "c", "d"}},
      {"\r\n", {""}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PySplitLines(c.text), c.lines) << c.text;
    // The kept pieces must add up to the input byte for byte, and their number must match, so a
    // change to one splitter has to be made in the other.
    std::string joined;
    for (std::string_view p : PySplitLinesKeep(c.text)) joined += p;
    EXPECT_EQ(joined, c.text);
    EXPECT_EQ(PySplitLinesKeep(c.text).size(), c.lines.size());
  }
}

// The three repr forms side by side on the same texts.
TEST(StringsTest, PyReprForms) {
  struct Case {
    std::string in;
    const char* full;
    const char* message;
    const char* single;
  };
  // The first two forms switch to double quotes when the text has only a single quote; the third
  // stays with single quotes and escapes it. Only the full form escapes \x01 and replaces an
  // invalid byte, and the third leaves even a newline raw.
  const Case cases[] = {
      {"abc", "'abc'", "'abc'", "'abc'"},
      {"it's", "\"it's\"", "\"it's\"", "'it\\'s'"},
      {"'\"", "'\\'\"'", "'\\'\"'", "'\\'\"'"},
      {"a\\b", "'a\\\\b'", "'a\\\\b'", "'a\\\\b'"},
      {"l\nt\tr\r", "'l\\nt\\tr\\r'", "'l\\nt\\tr\\r'", "'l\nt\tr\r'"},
      {std::string("\x01\x7f", 2), "'\\x01\\x7f'", "'\x01\x7f'", "'\x01\x7f'"},
      {"\xff", "'\xef\xbf\xbd'", "'\xff'", "'\xff'"},
      {"\xd8\xb3", "'\xd8\xb3'", "'\xd8\xb3'", "'\xd8\xb3'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PyRepr(c.in), c.full) << c.in;
    EXPECT_EQ(PyReprMessage(c.in), c.message) << c.in;
    EXPECT_EQ(PyReprSingle(c.in), c.single) << c.in;
  }
}

}  // namespace
}  // namespace orim::base
