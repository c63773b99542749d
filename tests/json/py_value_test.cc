// Python's int(), float() and repr of a JSON value in each of the forms the
// modules read and write, one table per family with a column per form.
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "json/json.h"

namespace orim::json {
namespace {

// A text that does not parse fails the test softly and gives a default Value, so the rest of a
// case table still runs.
Value J(std::string_view text) {
  auto r = ParseJSON(text);
  EXPECT_TRUE(r) << text;
  return r ? *r : Value();
}

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::nullopt_t no = std::nullopt;

// Equal as Python would print them: NaN equals NaN, -0.0 is not 0.0.
::testing::AssertionResult Same(std::optional<double> got, std::optional<double> want) {
  // The order guards the dereferences: has_value must agree first, so once got holds a number want
  // does too. The sign needs its own check because -0.0 == 0.0 is true for doubles.
  const bool same = got.has_value() == want.has_value() &&
                    (!got || (std::isnan(*got) && std::isnan(*want)) ||
                     (*got == *want && std::signbit(*got) == std::signbit(*want)));
  if (same) return ::testing::AssertionSuccess();
  // std::to_string prints six decimals, so two different tiny values can look alike in a failure
  // message; the comparison above uses the doubles themselves.
  auto text = [](std::optional<double> d) { return d ? std::to_string(*d) + (std::signbit(*d) ? " (-)" : "") : "none"; };
  return ::testing::AssertionFailure() << "got " << text(got) << ", want " << text(want);
}

// Numbers are cut toward zero (-3.9 gives -3) and held to the int64 range, so 1e300 gives kMax.
// Texts are stricter than in the float table below: one optional sign, then ASCII digits to the
// end, with no space or underscore. A text too large is also held to the range, but only if all of
// it is digits: twenty nines give kMax, the same with an x behind give 0.
TEST(PyValueTest, IntOrZero) {
  struct Case {
    const char* json;
    int64_t want;
  } cases[] = {
      {"12", 12},
      {"-0", 0},
      {"3.9", 3},
      {"-3.9", -3},
      {"1e3", 1000},
      {"1e300", kMax},
      {"-1e300", kMin},
      {"1e999", 0},  // beyond a double: no number at all
      {"9223372036854775807", kMax},
      {"9223372036854775808", kMax},
      {"true", 1},
      {"false", 0},
      {"null", 0},
      {"[1]", 0},
      {"{}", 0},
      {R"("12")", 12},
      {R"("-7")", -7},
      {R"("+7")", 7},
      {R"("007")", 7},
      {R"(" 12")", 0},
      {R"("1_000")", 0},
      {R"("1.5")", 0},
      {R"("\u0663")", 0},
      {R"("")", 0},
      {R"("x")", 0},
      {R"("9x")", 0},
      {R"("99999999999999999999")", kMax},
      {R"("-99999999999999999999")", kMin},
      {R"("+99999999999999999999")", kMax},
      {R"("99999999999999999999x")", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(PyIntOrZero(J(c.json)), c.want) << c.json;
}

// Both forms read booleans and numbers, and part ways in two places: texts, and a number beyond a
// double, which is infinity in the lenient form and NaN in the other. A number too small for a
// double becomes zero and keeps its sign.
TEST(PyValueTest, FloatForms) {
  struct Case {
    const char* json;
    // An empty optional means the form has no number to give, which differs from NaN, a value that
    // is present.
    std::optional<double> lenient, of_number;
  } cases[] = {
      {"true", 1, 1},
      {"false", 0, 0},
      {"null", no, no},
      {"[1]", no, no},
      {"{}", no, no},
      {"1.5", 1.5, 1.5},
      {"-0.0", -0.0, -0.0},
      {"12", 12, 12},
      {"1e999", kInf, kNaN},
      {"-1e999", -kInf, kNaN},
      {"1e-999", 0.0, 0.0},
      {"-1e-999", -0.0, -0.0},
      // Texts: only the lenient form reads them.
      {R"("1.5")", 1.5, no},
      {R"(" 1_0.5 ")", 10.5, no},
      {R"("_1_")", 1, no},
      {R"("+3")", 3, no},
      {R"("-0")", -0.0, no},
      {R"(".5")", 0.5, no},
      {R"("5.")", 5, no},
      {R"("1e5")", 1e5, no},
      {R"("1E-2")", 0.01, no},
      {R"("1e999")", kInf, no},
      {R"("inf")", kInf, no},
      {R"("-Infinity")", -kInf, no},
      {R"("+nan")", kNaN, no},
      {R"("NaN")", kNaN, no},
      {R"("infinit")", no, no},
      {R"("1e")", no, no},
      {R"(".")", no, no},
      {R"("")", no, no},
      {R"("1,5")", no, no},
      {R"("0x10")", no, no},
      {R"("\u0661")", no, no},
      {R"("\u00a01")", no, no},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Value v = J(c.json);
    EXPECT_TRUE(Same(PyFloatLenient(v), c.lenient));
    EXPECT_TRUE(Same(PyFloatOfNumber(v), c.of_number));
  }
}

// The two forms differ in the control character: PyRepr writes \x01 as four characters, while
// PyReprMessage leaves the raw byte. Both escape the newline and the backslash. Quotes are single
// unless the text holds an apostrophe, as in it's. Numbers are normalised (1.50 gives 1.5, -0
// gives 0), but 1e400 keeps its text.
TEST(PyValueTest, ReprForms) {
  struct Case {
    const char* json;
    const char *repr, *message;
  } cases[] = {
      {"null", "None", "None"},
      {"true", "True", "True"},
      {"[false, 1, 1.50, -0, 1e400]", "[False, 1, 1.5, 0, 1e400]", "[False, 1, 1.5, 0, 1e400]"},
      {"[]", "[]", "[]"},
      {"{}", "{}", "{}"},
      {R"({"it's": "a\u0001\\b", "k": ["x\ny"]})", R"({"it's": 'a\x01\\b', 'k': ['x\ny']})",
       "{\"it's\": 'a\x01\\\\b', 'k': ['x\\ny']}"},
      {R"(["\u00e9\u2028", "say \"hi\""])", "['\u00e9\u2028', 'say \"hi\"']", "['\u00e9\u2028', 'say \"hi\"']"},
      {R"([[[{"a": {}}]]])", "[[[{'a': {}}]]]", "[[[{'a': {}}]]]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Value v = J(c.json);
    EXPECT_EQ(PyRepr(v), c.repr);
    EXPECT_EQ(PyReprMessage(v), c.message);
  }
  // An invalid value writes nothing, inside a list too.
  const Value bad = Value::Invalid(Error("x"));
  EXPECT_EQ(PyRepr(bad), "");
  EXPECT_EQ(PyReprMessage(bad), "");
  // The separator is still written for the invalid element, hence the comma and space before the
  // closing bracket.
  EXPECT_EQ(PyReprMessage(List{1, bad}), "[1, ]");
  EXPECT_EQ(PyRepr(List{1, bad}), "[1, ]");
}

}  // namespace
}  // namespace orim::json
