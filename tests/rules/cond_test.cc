/*
 * Tests rule conditions, which are JSON values judged against a value taken from an event, and the
 * helpers that give them Python's behaviour for equality, membership, int() and repr(). Check
 * receives the value, a flag telling whether its path existed, the condition and a function that
 * compiles patterns. Error texts follow Python's wording and are compared exactly.
 */
#include "json_text.h"
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rules/cond.h"
#include "rules/cron.h"
#include "rules/regex.h"
#include "fakes/small_stack.h"

namespace orim::rules {
namespace {

using testing::J;

// Handed to Check as its pattern compiler, so the regex rows run against the real CompileRegex.
Result<std::shared_ptr<const Regex>> Compile(const std::string& p) { return CompileRegex(p); }

struct CondCase {
  const char* value;  // JSON, or nullptr for a missing path
  const char* cond;   // JSON
  // Not looked at when error is set.
  bool holds;
  const char* error;  // expected error text, or nullptr
};

// A condition that is not an object is tested for equality: 5 equals 5.0 but not "5". "contains"
// ignores case and turns numbers into text, while "in" follows Python: substring for text,
// equality for lists (so true matches 1), keys for objects. Large integers must not pass through a
// double, where 9007199254740993 would round to 9007199254740992 and the two would wrongly match.
TEST(Conditions, Table) {
  const CondCase cases[] = {
      {nullptr, R"({"not": {"contains": "x"}})", true, nullptr},
      {nullptr, R"({"contains": "x"})", false, nullptr},
      {R"("an error occurred")", R"({"contains": "ERROR"})", true, nullptr},
      {"123", R"({"contains": "23"})", true, nullptr},
      {R"("abc")", R"({"contains": ""})", true, nullptr},
      {R"("abc")", R"({"not": {"contains": "b"}})", false, nullptr},
      {R"("b")", R"({"in": "abc"})", true, nullptr},
      {R"("")", R"({"in": "abc"})", true, nullptr},
      {"1", R"({"in": "abc"})", false, "'in <string>' requires string as left operand, not int"},
      {"1.0", R"({"in": [1, "a"]})", true, nullptr},
      {"true", R"({"in": [1, "a"]})", true, nullptr},
      {R"("1")", R"({"in": [1, "a"]})", false, nullptr},
      {R"("k")", R"({"in": {"k": 1}})", true, nullptr},
      {"[1]", R"({"in": {"k": 1}})", false, "unhashable type: 'list'"},
      {R"("x")", R"({"in": 5})", false, "argument of type 'int' is not iterable"},
      {R"("x")", R"({"in": null})", false, "argument of type 'NoneType' is not iterable"},
      {R"("x")", R"({"eq": 1})", false, "unknown condition {'eq': 1}"},
      {R"("x")", R"({"regex": 5})", false, "first argument must be string or compiled pattern"},
      {"5", R"("5")", false, nullptr},
      {"5", "5.0", true, nullptr},
      {"5", "5", true, nullptr},
      {nullptr, "5", false, nullptr},
      {"9007199254740993", "9007199254740992", false, nullptr},
      {"9007199254740992", "9007199254740992.0", true, nullptr},
      {R"([1, {"a": 2}])", R"([1.0, {"a": 2.0}])", true, nullptr},
      {R"([1, {"a": 2}])", R"([1.0, {"b": 2}])", false, nullptr},
      {R"("ERROR here")", R"({"regex": "(?i)error"})", true, nullptr},
      {"null", "null", true, nullptr},
  };
  for (const CondCase& c : cases) {
    SCOPED_TRACE(std::string(c.value ? c.value : "<missing>") + " ~ " + c.cond);
    // A missing path also gives a null value, so only the flag passed to Check separates it from a
    // real JSON null, which does equal null.
    json::Value v = c.value ? J(c.value) : json::Value();
    auto r = Check(v, c.value != nullptr, J(c.cond), Compile);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().What(), c.error);
      EXPECT_TRUE(Is(r.error(), kErrCond));
    } else {
      ASSERT_TRUE(r) << r.error().What();
      EXPECT_EQ(*r, c.holds);
    }
  }
}

// Conditions and values nested as deep as the reader takes are judged on
// a small stack.
TEST(Conditions, DeepNesting) {
  // The innermost object adds one level, so the texts are kMaxDepth - 1 levels deep and J can
  // still read them.
  const size_t depth = json::kMaxDepth - 2;
  // Wraps a condition in n negations. The inner one holds, so the result is true for even n and
  // false for odd n; the expected values below therefore rely on kMaxDepth being even.
  auto nested = [](size_t n, const std::string& in) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += R"({"not": )";
    return out + in + std::string(n, '}');
  };
  auto list = [](size_t n, const std::string& in) { return std::string(n, '[') + in + std::string(n, ']'); };
  struct Case {
    std::string value, cond;
    bool holds;
  } cases[] = {
      {R"("x")", nested(depth, R"({"contains": "x"})"), true},
      {R"("x")", nested(depth - 1, R"({"contains": "x"})"), false},
      {list(depth, R"({"a": 1})"), list(depth, R"({"a": 1.0})"), true},
      {list(depth, R"({"a": 1})"), list(depth, R"({"a": 2})"), false},
  };
  for (const Case& c : cases) {
    const json::Value v = J(c.value), cond = J(c.cond);
    Result<bool> r;
    // Only Check runs on the small stack; both texts were parsed before. The result is kept
    // outside the lambda so that the assertions can end the test itself.
    fakes::OnSmallStack([&] { r = Check(v, true, cond, Compile); });
    ASSERT_TRUE(r) << r.error().What();
    EXPECT_EQ(*r, c.holds) << c.cond.substr(0, 40) << " " << c.holds;
  }
}

// The path is split at each dot, so "." means two empty keys and finds the 1 under "" and "". A
// null that is present comes back as a value, while a step into a number, as in "task.id.x", finds
// nothing.
TEST(Conditions, GetPath) {
  json::Value ev = J(R"({"task": {"id": 7, "n": null}, "": {"": 1}})");
  EXPECT_EQ(GetPath(ev, "task.id"), J("7"));
  std::optional<json::Value> nv = GetPath(ev, "task.n");
  ASSERT_TRUE(nv);
  EXPECT_TRUE(nv->IsNull());
  EXPECT_FALSE(GetPath(ev, "task.id.x"));
  EXPECT_FALSE(GetPath(ev, "missing"));
  EXPECT_EQ(GetPath(ev, "."), J("1"));
}

// Every line gets the prefix, and empty text still gives one quoted line.
TEST(PyHelpers, Quote) {
  EXPECT_EQ(Quote(json::Value("")), "> ");
  EXPECT_EQ(Quote(json::Value("a\nb")), "> a\n> b");
  EXPECT_EQ(Quote(J("[1, 2]")), "> [1, 2]");
}

// Accepts what Python's int() does in base 10: outer spaces, a sign, single underscores between
// digits and decimal digits of other scripts. Values beyond 64 bits are clamped, not refused, and
// the lower bound is -INT64_MAX, not INT64_MIN.
TEST(PyHelpers, Int) {
  struct {
    const char* text;
    int64_t want;
    bool ok;
  } cases[] = {
      {" 1_000 ", 1000, true},
      {"+7", 7, true},
      {"-12", -12, true},
      {"\u06f1\u06f2", 12, true},  // Persian digits
      {"\u0661\u0662", 12, true},  // Arabic-Indic digits
      {"99999999999999999999", INT64_MAX, true},
      {"-99999999999999999999", -INT64_MAX, true},
      {"1__0", 0, false},
      {"_1", 0, false},
      {"1_", 0, false},
      {"", 0, false},
      {"-", 0, false},
      {"0x10", 0, false},
      {"MON", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = intLiteral(c.text);
    ASSERT_EQ(bool(r), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    } else {
      EXPECT_EQ(r.error().What(), "invalid literal for int() with base 10: " + base::PyReprExact(c.text));
    }
  }
  EXPECT_EQ(intLiteral("MON").error().What(), "invalid literal for int() with base 10: 'MON'");
}

TEST(PyHelpers, Repr) {
  EXPECT_EQ(base::PyReprExact("it's"), "\"it's\"");
  EXPECT_EQ(base::PyReprExact("it's \"x\""), "'it\\'s \"x\"'");
  EXPECT_EQ(base::PyReprExact("a\u200cb"), "'a\\u200cb'");
  EXPECT_EQ(base::PyReprExact("\xff"), "'\\xff'");
  EXPECT_EQ(base::PyReprExact("tab\there\n"), "'tab\\there\\n'");
  EXPECT_EQ(base::PyReprExact("\u00a0\u00ad"), "'\\xa0\\xad'");
  EXPECT_EQ(base::PyReprExact("سلام é"), "'سلام é'");
  EXPECT_EQ(base::PyReprExact("\U0001F514"), "'\U0001F514'");
  EXPECT_EQ(base::PyReprExact("\U000E0001"), "'\\U000e0001'");
  EXPECT_EQ(base::PyReprExact("\\"), "'\\\\'");
}

// An exponent makes a number a float even when it is whole, as with 1e3. One too large for a
// double, such as 1e999, becomes NaN, which equals nothing, so it does not even match itself.
TEST(PyHelpers, TypesAndNumbers) {
  EXPECT_EQ(pyTypeName(J("1")), "int");
  EXPECT_EQ(pyTypeName(J("1e3")), "float");
  EXPECT_EQ(pyTypeName(J("{}")), "dict");
  EXPECT_EQ(pyTypeName(J("true")), "bool");
  EXPECT_TRUE(std::isnan(*json::PyFloatOfNumber(J("1e999"))));
  EXPECT_FALSE(pyEqual(J("1e999"), J("1e999")));
}

}  // namespace
}  // namespace orim::rules
