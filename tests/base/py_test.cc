// Python's int(), float() and repr of a text in each of the forms the modules
// read and write, one table per family with a column per form, so that where
// two forms part ways is visible at a glance.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <unicode/uchar.h>

#include "base/py.h"

namespace orim::base {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr std::nullopt_t no = std::nullopt;

TEST(PyIntTest, TextForms) {
  struct Case {
    const char* in;
    std::optional<int> ascii32;
    std::optional<int64_t> held, digits;
  } cases[] = {
      {"12", 12, 12, 12},
      {"007", 7, 7, 7},
      {" 12 ", 12, 12, 12},
      {"\t\v12\f\r\n", 12, 12, 12},
      // Python's white space beyond ASCII's: U+001C, U+00A0, U+3000.
      {"\x1c" "12", no, 12, 12},
      {"\u00a012", no, 12, 12},
      {"\u300012\u3000", no, 12, 12},
      {"", no, no, no},
      {" ", no, no, no},
      // Signs.
      {"+5", 5, 5, no},
      {"-5", -5, -5, no},
      {"-0", 0, 0, no},
      {"+", no, no, no},
      {"--5", no, no, no},
      {"+-5", no, no, no},
      {"+ 5", no, no, no},
      // Underscores: one at a time, between digits.
      {"1_000", 1000, 1000, no},
      {" 32_768 ", 32768, 32768, no},
      {"1__0", no, no, no},
      {"_1", no, no, no},
      {"1_", no, no, no},
      {"-_1", no, no, no},
      // Digits of other scripts (Unicode Nd), and digits that are not Nd.
      {"\u0663", no, 3, 3},
      {"\u06f1\u06f2", no, 12, 12},
      {"\uff11\uff12", no, 12, 12},
      {"\U0001d7d8\U0001d7d9", no, 1, 1},
      {"1_\u0663", no, 13, no},
      {"\u00b2", no, no, no},
      // Other text.
      {"1 0", no, no, no},
      {"1.0", no, no, no},
      {"0x10", no, no, no},
      {"12a", no, no, no},
      {"12\xff", no, no, no},
      {"MON", no, no, no},
      // Size.
      {"2147483647", 2147483647, 2147483647, 2147483647},
      {"2147483648", no, 2147483648, 2147483648},
      {"-2147483648", -2147483647 - 1, -2147483648LL, no},
      {"-2147483649", no, -2147483649LL, no},
      {"4294967296", no, 4294967296LL, 4294967296LL},
      {"9223372036854775799", no, 9223372036854775799LL, 9223372036854775799LL},
      {"9223372036854775800", no, 9223372036854775800LL, no},
      {"9223372036854775807", no, kMax, no},
      {"99999999999999999999", no, kMax, no},
      {"-9223372036854775808", no, -kMax, no},
      {"-99999999999999999999", no, -kMax, no},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PyIntASCII32(c.in), c.ascii32);
    EXPECT_EQ(PyIntHeld(c.in), c.held);
    EXPECT_EQ(PyIntDigits(c.in), c.digits);
  }
}

// The digit of a character is its place in its run of Nd characters, which
// is what ICU gives for every Nd character there is.
TEST(PyIntTest, DecimalDigitOfEveryCharacter) {
  for (char32_t c = 0; c <= 0x10FFFF; ++c) {
    const bool nd = u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER;
    const std::optional<int> want = nd ? std::optional<int>(u_charDigitValue(static_cast<UChar32>(c))) : no;
    ASSERT_EQ(PyDecimalDigit(c), want) << std::hex << static_cast<uint32_t>(c);
  }
}

// float() of a text as it is: no trimming and no underscores here (the
// lenient float of a JSON value does both first).
TEST(PyFloatTest, OfText) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* in;
    std::optional<double> want;
  } cases[] = {
      {"1.5", 1.5},   {"+3", 3},       {"-2.5e1", -25}, {".5", 0.5},   {"5.", 5},      {"1E-2", 0.01},
      {"1e999", kInf}, {"-1e999", -kInf}, {"1e-999", 0.0}, {"INF", kInf}, {"-Infinity", -kInf},
      {"", no},       {" 1", no},      {"1 ", no},      {"1_0", no},   {"+", no},      {".", no},
      {"e5", no},     {"1e", no},      {"1e+", no},     {"0x10", no},  {"infinit", no}, {"--1", no},
      {"\u0661", no},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::optional<double> got = PyFloatOfText(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
      EXPECT_EQ(std::signbit(*got), std::signbit(*c.want));
    }
  }
  std::optional<double> nan = PyFloatOfText("-nan");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan));
  std::optional<double> neg_zero = PyFloatOfText("-0");
  ASSERT_TRUE(neg_zero);
  EXPECT_TRUE(std::signbit(*neg_zero));
}

TEST(PyFloatTest, PlainDecimal) {
  for (const char* yes : {"0", "007", "1.5", ".5", "5.", "1e5", "1E+5", "1.5e-07"}) {
    EXPECT_TRUE(IsPlainDecimal(yes)) << yes;
  }
  for (const char* no_ : {"", ".", "+1", "-1", "e5", ".e5", "1e", "1e+", "1 ", " 1", "1_0", "inf", "nan", "0x1",
                          "1.2.3", "\u0661"}) {
    EXPECT_FALSE(IsPlainDecimal(no_)) << no_;
  }
}

TEST(PyReprTest, TextForms) {
  struct Case {
    const char* in;
    const char *repr, *exact, *message, *single, *raw_double;
  } cases[] = {
      {"abc", "'abc'", "'abc'", "'abc'", "'abc'", "'abc'"},
      {"", "''", "''", "''", "''", "''"},
      // The choice of quotes.
      {"it's", "\"it's\"", "\"it's\"", "\"it's\"", "'it\\'s'", "\"it's\""},
      {"say \"hi\"", "'say \"hi\"'", "'say \"hi\"'", "'say \"hi\"'", "'say \"hi\"'", "'say \"hi\"'"},
      {"it's \"x\"", "'it\\'s \"x\"'", "'it\\'s \"x\"'", "'it\\'s \"x\"'", "'it\\'s \"x\"'", "'it\\'s \"x\"'"},
      // Backslashes.
      {"a\\b", "'a\\\\b'", "'a\\\\b'", "'a\\\\b'", "'a\\\\b'", "'a\\\\b'"},
      {"it's a\\b", "\"it's a\\\\b\"", "\"it's a\\\\b\"", "\"it's a\\\\b\"", "'it\\'s a\\\\b'", "\"it's a\\b\""},
      // Control characters.
      {"t\tn\nr\r", "'t\\tn\\nr\\r'", "'t\\tn\\nr\\r'", "'t\\tn\\nr\\r'", "'t\tn\nr\r'", "'t\tn\nr\r'"},
      {"\x01\x1f\x7f", "'\\x01\\x1f\\x7f'", "'\\x01\\x1f\\x7f'", "'\x01\x1f\x7f'", "'\x01\x1f\x7f'",
       "'\x01\x1f\x7f'"},
      {"\u0085", "'\u0085'", "'\\x85'", "'\u0085'", "'\u0085'", "'\u0085'"},
      // Beyond ASCII: printable, blank or format characters, line separators.
      {"caf\u00e9 \u0633\u0644\u0627\u0645", "'caf\u00e9 \u0633\u0644\u0627\u0645'",
       "'caf\u00e9 \u0633\u0644\u0627\u0645'", "'caf\u00e9 \u0633\u0644\u0627\u0645'",
       "'caf\u00e9 \u0633\u0644\u0627\u0645'", "'caf\u00e9 \u0633\u0644\u0627\u0645'"},
      {"\u00a0\u00ad", "'\u00a0\u00ad'", "'\\xa0\\xad'", "'\u00a0\u00ad'", "'\u00a0\u00ad'", "'\u00a0\u00ad'"},
      {"a\u200cb", "'a\u200cb'", "'a\\u200cb'", "'a\u200cb'", "'a\u200cb'", "'a\u200cb'"},
      {"\u2028", "'\u2028'", "'\\u2028'", "'\u2028'", "'\u2028'", "'\u2028'"},
      {"\U0001F514", "'\U0001F514'", "'\U0001F514'", "'\U0001F514'", "'\U0001F514'", "'\U0001F514'"},
      {"\U000E0001", "'\U000E0001'", "'\\U000e0001'", "'\U000E0001'", "'\U000E0001'", "'\U000E0001'"},
      // Invalid UTF-8.
      {"a\xff", "'a\uFFFD'", "'a\\xff'", "'a\xff'", "'a\xff'", "'a\xff'"},
      {"\xc3", "'\uFFFD'", "'\\xc3'", "'\xc3'", "'\xc3'", "'\xc3'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(PyRepr(c.in), c.repr);
    std::string appended = "x";
    AppendPyRepr(appended, c.in);
    EXPECT_EQ(appended, "x" + std::string(c.repr));
    EXPECT_EQ(PyReprExact(c.in), c.exact);
    EXPECT_EQ(PyReprMessage(c.in), c.message);
    EXPECT_EQ(PyReprSingle(c.in), c.single);
    EXPECT_EQ(PyReprRawDouble(c.in), c.raw_double);
  }
}

}  // namespace
}  // namespace orim::base
