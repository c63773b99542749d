/*
 * Runs CleanText and capAll over whole JSON trees and compares the marshalled text, so member
 * order and the spelling of numbers count as well as the values. Cleaning changes strings and
 * keys, and merges keys that become equal; capping cuts string values and leaves keys alone,
 * repeated ones included. Each is called both on a kept value and on one handed over with
 * std::move, and the two must agree. The deepest values run on a small stack, where a walk that
 * recursed per level could overflow.
 */
#include "text/value.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fakes/small_stack.h"
#include "text/clean.h"

namespace orim::text {
namespace {

const std::string kRC = "\xEF\xBF\xBD";  // U+FFFD

// Builds the expected mark from the library's own delimiters; Mark(2) is a newline, an ellipsis
// and "[truncated 2 chars]".
std::string Mark(uint64_t n) { return std::string(kMarkOpen) + std::to_string(n) + std::string(kMarkClose); }

// A function that returns a value can't use ASSERT, so a failed parse is recorded and a default
// value handed back instead of reading an empty result.
json::Value Parse(std::string_view text) {
  auto v = json::ParseJSON(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

std::string Compact(const json::Value& v) {
  auto s = json::Marshal(v);
  EXPECT_TRUE(s);
  return s ? *s : std::string();
}

TEST(CleanTextTest, CleansStringsAndKeysAtAnyDepth) {
  json::Obj inner{{std::string("k\0", 2), 1}, {"ok", true}};
  json::Value v = json::Obj{
      {"text", std::string("a\0b", 3)},
      {"list", json::List{"sk-kelmo-abcdefgh", nullptr, json::Number{"1.50"}, json::List{"\xFF"}}},
      {"sub", inner},
  };
  // 1.50 must keep its trailing zero: numbers pass through as written.
  EXPECT_EQ(Compact(CleanText(v)),
            "{\"text\":\"a" + kRC + "b\",\"list\":[\"sk-kelmo-***\",null,1.50,[\"" + kRC +
                "\"]],\"sub\":{\"k" + kRC + "\":1,\"ok\":true}}");
}

// Cleaning and capping a value at the reader's nesting cap on a thread with
// a small stack: both keep their own stack on the heap.
TEST(CleanTextTest, ValueAtTheNestingCapOnASmallStack) {
  std::string in, want_clean, want_cap;
  for (size_t i = 0; i < json::kMaxDepth; ++i) {
    in += i % 2 == 0 ? "[" : R"({"k\u0000":)";
    want_clean += i % 2 == 0 ? "[" : "{\"k" + kRC + "\":";
    want_cap += i % 2 == 0 ? "[" : R"({"k\u0000":)";
  }
  in += R"("a\u0000bcdef")";
  want_clean += "\"a" + kRC + "bcdef\"";
  // The string has seven characters, counting the NUL as one. A cap of 3 keeps a, NUL and b and
  // drops four, hence Mark(4). The NUL stays escaped because capping doesn't clean. substr(1)
  // removes the marshalled mark's opening quote, as the string is already open.
  want_cap += "\"a\\u0000b" + json::Marshal(json::Value(Mark(4))).value().substr(1);
  // Closes from the innermost level outwards; the test-then-decrement form lets the unsigned index
  // stop after 0 without wrapping into the body.
  for (size_t i = json::kMaxDepth; i-- > 0;) {
    in += i % 2 == 0 ? "]" : "}";
    want_clean += i % 2 == 0 ? "]" : "}";
    want_cap += i % 2 == 0 ? "]" : "}";
  }
  fakes::OnSmallStack([&] {
    const json::Value v = Parse(in);
    EXPECT_EQ(Compact(CleanText(v)), want_clean);
    EXPECT_EQ(Compact(capAll(v, 3)), want_cap);
    json::Value own = v;
    EXPECT_EQ(Compact(capAll(std::move(own), 3)), want_cap);
  });
}

TEST(CleanTextTest, KeysThatCleanAlikeMerge) {
  // k NUL and k U+FFFD clean to the same key: one member at the first
  // position with the second value.
  json::Obj o{{std::string("k\0", 2), 1}, {"x", 2}, {"k" + kRC, 3}};
  const json::Value got = CleanText(json::Value(o));
  // ASSERT, not EXPECT, because the lines below dereference the object and index its first member.
  ASSERT_TRUE(got.IsObj());
  ASSERT_EQ(got.IfObj()->size(), 2u);
  EXPECT_EQ(got.IfObj()->Members()[0].Key, "k" + kRC);
  EXPECT_EQ(Compact(got), "{\"k" + kRC + "\":3,\"x\":2}");
}

TEST(CleanTextTest, KeysMergeAlikeInWideObjects) {
  // Past a few dozen members the merge goes through an index; the rule is
  // the same: first position, last value.
  json::Obj o;
  std::string want = "{";
  for (int i = 0; i < 40; ++i) {
    o.Add("k" + std::to_string(i), i);
    // The expected text holds the final values at the first positions: k3 gets 3, 98, then 99 and
    // shows 99; k30 shows 77.
    want += "\"k" + std::to_string(i) + "\":" + (i == 3 ? "99" : i == 30 ? "77" : std::to_string(i)) +
            (i < 39 ? "," : "");
  }
  want += ",\"k" + kRC + "\":5}";
  o.Add("k3", 98);
  o.Add("k30", 77);
  o.Add("k3", 99);
  o.Add(std::string("k\0", 2), 4);
  o.Add("k" + kRC, 5);
  EXPECT_EQ(Compact(CleanText(json::Value(o))), want);
}

TEST(CleanTextTest, OtherValuesUnchanged) {
  // 1E+2 and -0 would come out differently if numbers were converted and printed anew.
  for (const char* text : {"null", "true", "false", "1E+2", "-0", "[]", "{}"}) {
    EXPECT_EQ(Compact(CleanText(Parse(text))), text);
  }
}

TEST(CleanTextTest, AHandedOverValueCleansAsACopyDoes) {
  // Cleaned in place, the value comes out exactly as the copying form makes
  // it: keys that clean alike, keys repeated as they stand (few members and
  // many), texts that need no change beside ones that do.
  json::Obj wide;
  // Twenty members over seven keys: k0 holds 0, 7 and 14, so repeats occur before any cleaning.
  for (int i = 0; i < 20; ++i) wide.Add("k" + std::to_string(i % 7), i);
  json::Obj twice;
  twice.Add("a", 1);
  twice.Add("b", json::List{"sk-orim-abcdef", std::string("x\0", 2)});
  // These two keys differ only in the part that is masked, so they become one key through masking
  // rather than repair.
  twice.Add("a", json::Obj{{"sk-kelmo-aaaa1", 1}, {"sk-kelmo-bbbb2", 2}});
  const std::vector<json::Value> values = {
      json::Value("plain"),
      json::Value(std::string("\xFF\xFE")),
      json::Value(wide),
      json::Value(twice),
      json::List{json::Obj{{std::string("k\0", 2), 1}, {"k" + kRC, 2}}, json::Number{"1.50"}, nullptr},
      Parse(R"({"m":{"content":[{"type":"text","text":"token=abcdefghij"}],"n":[[[]]]}})"),
  };
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    // The move empties only this copy; values[i] must stay whole for the copying call.
    json::Value copy = values[i];
    EXPECT_EQ(Compact(CleanText(std::move(copy))), Compact(CleanText(values[i])));
  }
  fakes::OnSmallStack([&] {
    std::string deep;
    for (size_t i = 0; i < json::kMaxDepth; ++i) deep += "[";
    deep += "\"a\"";
    for (size_t i = 0; i < json::kMaxDepth; ++i) deep += "]";
    json::Value v = Parse(deep);
    EXPECT_EQ(Compact(CleanText(std::move(v))), deep);
  });
}

TEST(CapAllTest, CapsStringsOnlyAndKeepsKeys) {
  json::Value v = json::Obj{
      {"abcdefghij", "abcdefghij"},
      {"n", 12345678901},
      {"b", false},
      {"deep", json::List{json::Obj{{"s", "0123456789"}}, "short"}},
  };
  // The ten-character key stays whole while its equal value loses two characters, and the
  // eleven-digit number isn't cut, being no string.
  EXPECT_EQ(Compact(capAll(v, 8)), "{\"abcdefghij\":\"abcdefgh" + std::string("\\n") + "\xE2\x80\xA6 [truncated 2 chars]\"," +
                                       "\"n\":12345678901,\"b\":false,\"deep\":[{\"s\":\"01234567\\n\xE2\x80\xA6 [truncated 2 chars]\"},\"short\"]}");
  const json::Value capped = capAll(json::Value("abcdefghij"), 8);
  EXPECT_EQ(capped.Str(), "abcdefgh" + Mark(2));
}

TEST(CapAllTest, AHandedOverValueCapsAsACopyDoes) {
  json::Obj twice;
  twice.Add("a", "0123456789abc");
  // At a cap of 10, the texts kept before these marks, 1 and 10 characters long, already fit, so
  // neither mark should be cut or counted again.
  twice.Add("a", json::List{"short", "x" + Mark(3), "0123456789" + Mark(7)});
  const std::vector<json::Value> values = {
      json::Value("0123456789abcdef"),
      json::Value("short"),
      json::Value(twice),
      Parse(R"({"m":{"input":{"command":"ls -la /a/very/long/path","n":[1,2.5,null,true]}},"e":{}})"),
      json::List{},
  };
  for (size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(i);
    json::Value copy = values[i];
    EXPECT_EQ(Compact(capAll(std::move(copy), 10)), Compact(capAll(values[i], 10)));
  }
}

// Unlike cleaning, capping doesn't merge: both members stay, and at four characters each neither
// value is cut.
TEST(CapAllTest, KeepsRepeatedKeysInOrder) {
  json::Obj o;
  o.Add("a", "1234");
  o.Add("a", "5678");
  EXPECT_EQ(Compact(capAll(json::Value(o), 10)), "{\"a\":\"1234\",\"a\":\"5678\"}");
}

}  // namespace
}  // namespace orim::text
