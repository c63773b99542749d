// The value model, the reader and the compact writer.
#include "json/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <unordered_map>

#include "fakes/small_stack.h"

namespace orim::json {
namespace {

// A failed Marshal is recorded without stopping the test and gives an empty string, so the
// caller's comparison still runs and never reads a result that is not there.
std::string Compact(const Value& v) {
  auto r = Marshal(v);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().What());
  return r ? *r : std::string();
}

// For text that should be readable: a failure is recorded and null stands in. Tests that expect an
// error call ParseJSON themselves.
Value Parse(std::string_view text) {
  auto r = ParseJSON(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().What());
  return r ? *r : Value();
}

TEST(ParseTest, CompactTextComesBackByteForByte) {
  // Each text is already in the writer's own form, so any change shows a loss in reading or
  // writing. Numbers keep their spelling (1.50, 1E+2, -0, and 1e400, which no double holds), and
  // members keep their order (z, a, m).
  const char* cases[] = {
      "null", "true", "false", "0", "-0", "1.50", "1E+2", "-12.5e-3", "12345678901234567890",
      "1e400", "\"\"", "\"h\xC3\xA9llo \xF0\x9F\x91\x8B\"", "[]", "{}", "[1,[2,[3,{}]],\"x\"]",
      R"({"type":"text","text":"a","n":1.50,"ok":[true,null]})",
      R"({"z":1,"a":2,"m":{"y":[],"b":{}}})",
      R"("tab\there \"q\" back\\slash \u001b")",
      "\"<b> & </b> / \x7F\"",
  };
  for (const char* c : cases) {
    EXPECT_EQ(Compact(Parse(c)), c);
  }
}

TEST(ParseTest, DecodingRules) {
  struct Case {
    const char* in;
    const char* compact;
  };
  const Case cases[] = {
      {" \t\r\n1 \n", "1"},
      {"[ 1 , 2 ]", "[1,2]"},
      {R"({ "a" : 1 })", R"({"a":1})"},
      {R"("\/")", R"("/")"},
      {R"("\u0041\u00e9")", "\"A\xC3\xA9\""},
      {R"("\ud83d\udc4b")", "\"\xF0\x9F\x91\x8B\""},       // surrogate pair joins
      {R"("\ud83dx")", "\"\xEF\xBF\xBDx\""},               // lone high surrogate
      {R"("\udc4b")", "\"\xEF\xBF\xBD\""},                 // lone low surrogate
      {R"("\ud83d\u0041")", "\"\xEF\xBF\xBD" "A\""},      // high then not low
      {"\"a\xFF" "b\"", "\"a\xEF\xBF\xBD" "b\""},         // invalid byte
      {"\"\xED\xA0\x80\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // encoded surrogate
      {"\"\xC3\"", "\"\xEF\xBF\xBD\""},                                  // cut before its end
      {"\"\xC0\xAF\xC3\xA9\"", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xC3\xA9\""},        // overlong, then valid
      {"\"\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x82\"", "\"\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD\xEF\xBF\xBD\""},
      {R"("\b\f\n\r\t")", R"("\b\f\n\r\t")"},
      {R"("\u0000\u007f")", "\"\\u0000\x7F\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Compact(Parse(c.in)), c.compact) << c.in;
  }
}

TEST(ParseTest, RepeatedKeyKeepsFirstPositionAndLastValue) {
  // The second "a" overwrites the value in the first slot, so 3 is written before "b" and no
  // second "a" appears.
  EXPECT_EQ(Compact(Parse(R"({"a":1,"b":2,"a":3})")), R"({"a":3,"b":2})");
  // Big objects find repeats through an index; same rule.
  std::string in = "{";
  std::string want = "{";
  // Forty distinct keys, k0 to k39, come first. Each leaves a comma behind, since the repeats are
  // appended after the loop.
  for (int i = 0; i < 40; ++i) {
    in += fmt::format("\"k{}\":{},", i, i);
    // k3 is repeated twice, as 98 and then 99, so the last value, 99, is wanted; k30 becomes 77.
    // Both stay at their first position, and the text still has forty members.
    want += fmt::format("\"k{}\":{}{}", i, i == 3 ? 99 : (i == 30 ? 77 : i), i < 39 ? "," : "");
  }
  in += R"("k3":98,"k30":77,"k3":99})";
  want += "}";
  EXPECT_EQ(Compact(Parse(in)), want);
}

TEST(ParseTest, Errors) {
  struct Case {
    const char* in;
    const ErrorKind* kind;
    const char* msg;
  };
  const char* trailing = "store: trailing data after JSON value";
  // Input that stops too early gives the same message wherever it stops, while a wrong character
  // is named together with the place it was met. In "01" the number ends after the 0, so the 1
  // counts as trailing data and not as a bad digit. "1 2" and "{}x" are trailing data too, but "[1
  // 2]" is a syntax error because the array is still open.
  const Case cases[] = {
      {"", &kErrSyntax, "unexpected end of JSON input"},
      {"   ", &kErrSyntax, "unexpected end of JSON input"},
      {"1 2", &kErrTrailing, trailing},
      {"{}x", &kErrTrailing, trailing},
      {"[1] ]", &kErrTrailing, trailing},
      {"01", &kErrTrailing, trailing},
      {"[1,", &kErrSyntax, "unexpected end of JSON input"},
      {"[1,]", &kErrSyntax, "invalid character ']' looking for beginning of value"},
      {"[1 2]", &kErrSyntax, "invalid character '2' after array element"},
      {R"({"a" 1})", &kErrSyntax, "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", &kErrSyntax, "invalid character '\"' after object key:value pair"},
      {"{1:2}", &kErrSyntax, "invalid character '1' looking for beginning of object key string"},
      {"{\"a\":1,}", &kErrSyntax, "invalid character '}' looking for beginning of object key string"},
      {"\"a\nb\"", &kErrSyntax, "invalid character '\\n' in string literal"},
      {R"("\x")", &kErrSyntax, "invalid character 'x' in string escape code"},
      {R"("\u12g4")", &kErrSyntax, "invalid character 'g' in \\u hexadecimal character escape"},
      {"\"abc", &kErrSyntax, "unexpected end of JSON input"},
      {"-", &kErrSyntax, "unexpected end of JSON input"},
      {"-x", &kErrSyntax, "invalid character 'x' in numeric literal"},
      {"1.x", &kErrSyntax, "invalid character 'x' after decimal point in numeric literal"},
      {"1e+", &kErrSyntax, "unexpected end of JSON input"},
      {"1ex", &kErrSyntax, "invalid character 'x' in exponent of numeric literal"},
      {"tru", &kErrSyntax, "unexpected end of JSON input"},
      {"trux", &kErrSyntax, "invalid character 'x' in literal true (expecting 'e')"},
      {"nul1", &kErrSyntax, "invalid character '1' in literal null (expecting 'l')"},
      {"'a'", &kErrSyntax, "invalid character '\\'' looking for beginning of value"},
      {"+1", &kErrSyntax, "invalid character '+' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    auto r = ParseJSON(c.in);
    // Ends the test here when bad input is accepted, because the checks below read the error.
    ASSERT_FALSE(r.has_value()) << c.in;
    EXPECT_EQ(r.error().What(), c.msg) << c.in;
    EXPECT_TRUE(Is(r.error(), *c.kind)) << c.in;
  }
}

TEST(ParseTest, DepthIsCappedAndDeepValuesStillWrite) {
  // For example, nest(3, '[', ']') gives "[[[]]]".
  auto nest = [](size_t n, char open, char close) {
    return std::string(n, open) + std::string(n, close);
  };
  // At the cap: reads, and every writer handles it.
  const std::string at_cap = nest(kMaxDepth, '[', ']');
  auto r = ParseJSON(at_cap);
  ASSERT_TRUE(r.has_value()) << r.error().What();
  EXPECT_EQ(Compact(*r), at_cap);
  // Lists that hold nothing but one list need no comma, colon or space, so the Python forms are
  // the same text as the compact one.
  EXPECT_EQ(PyDumps(*r, true).value(), at_cap);
  EXPECT_EQ(PyRepr(*r), at_cap);

  std::string objs;
  for (size_t i = 0; i < kMaxDepth; ++i) objs += R"({"a":)";
  objs += "1" + std::string(kMaxDepth, '}');
  auto o = ParseJSON(objs);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(Compact(*o), objs);
  // At indent 0 each level costs 9 bytes: brace and newline (2), "a" with its quotes, colon and
  // space (5), newline and closing brace (2). The 1 in the middle is the extra byte.
  EXPECT_EQ(PyDumpsIndent(*o, 0, false).value().size(), 9 * kMaxDepth + 1);
  // On a single line each level costs 7 bytes: {'a': takes 6 with its space, and the closing brace
  // 1.
  EXPECT_EQ(PyRepr(*o).size(), 7 * kMaxDepth + 1);

  // One level more, or a million, is an error, not a crash.
  for (size_t n : {kMaxDepth + 1, size_t{1000000}}) {
    // The brackets are never closed, so the depth error must be raised while descending; a reader
    // that went on to the end would report an unexpected end of input.
    auto deep = ParseJSON(std::string(n, '['));
    ASSERT_FALSE(deep.has_value());
    EXPECT_TRUE(Is(deep.error(), kErrDepth));
    EXPECT_EQ(deep.error().What(), "store: JSON nested deeper than 4000 levels");
  }
}

// A value at the nesting cap, lists and objects in turn, is read, copied,
// compared, assigned, written and destroyed on a thread with a small stack:
// none of these goes one call deeper per level.
TEST(ParseTest, DeepValueOnASmallStack) {
  std::string text;
  // Even levels are lists and odd levels objects, so two levels would read [{"k":"leaf"}].
  for (size_t i = 0; i < kMaxDepth; ++i) text += i % 2 == 0 ? "[" : R"({"k":)";
  text += "\"leaf\"";
  // Closers go from the innermost level outwards. The test i-- > 0 compares before it decrements,
  // so the unsigned index serves level 0 and the loop then stops.
  for (size_t i = kMaxDepth; i-- > 0;) text += i % 2 == 0 ? "]" : "}";
  // The values are locals of the lambda, so their destructors run on the small stack as well.
  fakes::OnSmallStack([&] {
    auto r = ParseJSON(text);
    ASSERT_TRUE(r.has_value()) << r.error().What();
    Value copy = *r;
    EXPECT_TRUE(copy == *r);
    Value other = ParseJSON(text).value();
    EXPECT_TRUE(other == copy);
    // A difference at the very bottom is found.
    Value* leaf = &other;
    // Goes down through the only child of each level until it meets the string. It is a loop, so
    // the test itself uses no stack per level.
    while (leaf->IsList() || leaf->IsObj()) {
      leaf = leaf->IsList() ? &(*leaf->IfList())[0] : &leaf->IfObj()->Members()[0].Val;
    }
    *leaf = "other leaf";
    EXPECT_FALSE(other == copy);
    EXPECT_EQ(Compact(copy), text);
    EXPECT_EQ(PyRepr(copy).size(), PyRepr(*r).size());
    // Copy assignment over a deep value, and from a part of itself.
    other = copy;
    EXPECT_TRUE(other == *r);
    // The right side lives inside the value being replaced, so the child has to survive the
    // release of the old tree. Level 0 is a list and level 1 an object, so IsObj shows that the
    // child arrived.
    other = (*other.IfList())[0];
    EXPECT_TRUE(other.IsObj());
    // The initializer list copies, so this holds two separate deep trees side by side, which are
    // then moved twice without being taken apart.
    List wrapped{copy, copy};
    Value both(std::move(wrapped));
    Value moved = std::move(both);
    EXPECT_EQ(moved.IfList()->size(), 2u);
    Obj holder{{"deep", copy}};
    Obj holder_copy = holder;
    EXPECT_TRUE(holder_copy == holder);
  });
}

TEST(ValueTest, CopiesAndComparisonsKeepTheirMeaning) {
  const Value a = Parse(R"({"a":[1,{"b":"x"},[]],"c":{},"d":null})");
  Value b = a;
  EXPECT_TRUE(a == b);
  EXPECT_EQ(Compact(b), R"({"a":[1,{"b":"x"},[]],"c":{},"d":null})");
  // The copy is deep: changing it leaves the original alone.
  (*b.IfObj()->Get("a")->IfList())[1] = 2;
  // b now holds 2 where a still holds {"b":"x"}, so the comparison has to look inside the nested
  // list to see it.
  EXPECT_FALSE(a == b);
  EXPECT_EQ(Compact(a), R"({"a":[1,{"b":"x"},[]],"c":{},"d":null})");
  struct Case {
    const char* x;
    const char* y;
    bool equal;
  };
  // Equality is about the form as much as the content: members in another order differ, an empty
  // list differs from an empty object, and numbers differ when their text does, so 1.0 is not 1.
  const Case cases[] = {
      {"[1,[2]]", "[1,[2]]", true},
      {"[1,[2]]", "[1,[3]]", false},
      {"[1,[2]]", "[1,[2,3]]", false},
      {R"({"a":{"b":1}})", R"({"a":{"b":1}})", true},
      {R"({"a":{"b":1}})", R"({"a":{"c":1}})", false},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", false},
      {"[[]]", "[{}]", false},
      {"1.0", "1", false},
      {"[]", "[]", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Parse(c.x) == Parse(c.y), c.equal) << c.x << " vs " << c.y;
  }
}

TEST(ValueTest, KindsAndAccess) {
  Value v = Parse(R"({"s":"x","n":17.25,"i":-42,"b":true,"l":[1],"o":{"k":null}})");
  ASSERT_TRUE(v.IsObj());
  EXPECT_EQ(v["s"].Str(), "x");
  EXPECT_EQ(v["n"].IfNumber()->Text, "17.25");
  EXPECT_EQ(v["n"].Double(), 17.25);
  // A number with a fraction has no Int; it is not cut down to 17.
  EXPECT_EQ(v["n"].Int(), std::nullopt);
  EXPECT_EQ(v["i"].Int(), -42);
  EXPECT_TRUE(v["b"].Bool());
  EXPECT_EQ(v["l"].IfList()->size(), 1u);
  // IsNull is true both for a stored null and for a missing key. Get tells them apart: a pointer
  // to the null for "k", nullptr for "x".
  EXPECT_TRUE(v["o"]["k"].IsNull());
  EXPECT_NE(v["o"].Get("k"), nullptr);
  EXPECT_EQ(v["o"].Get("x"), nullptr);
  // Indexing with a missing key gives a null value, and indexing that gives null again, so a chain
  // of lookups needs no check at each step.
  EXPECT_TRUE(v["missing"]["deeper"].IsNull());
  // Too large for a double, so the result is empty and not infinity, although the number itself
  // was read.
  EXPECT_EQ(Parse("1e400").Double(), std::nullopt);
}

TEST(ObjTest, LookupsAndCopies) {
  // An Obj built in code may hold the same name twice; only the reader merges repeats. The checks
  // below depend on that second "a".
  const Obj o{{"a", 1}, {"b", 2}, {"a", 3}};
  ASSERT_NE(o.Get("a"), nullptr);
  EXPECT_EQ(Compact(*o.Get("a")), "1");  // the first member wins
  EXPECT_EQ(o.Get("z"), nullptr);
  EXPECT_TRUE(o.Val("z").IsNull());
  EXPECT_TRUE(o.Has("b"));
  EXPECT_FALSE(o.Has("B"));

  // With replaces the first match where it stands and leaves the later "a" alone.
  EXPECT_EQ(o.With("a", "x").MarshalJSON().value(), R"({"a":"x","b":2,"a":3})");
  // A name that is not there is added at the end; nullptr becomes a JSON null.
  EXPECT_EQ(o.With("c", nullptr).MarshalJSON().value(), R"({"a":1,"b":2,"a":3,"c":null})");
  // Without drops every member of that name, not just the first.
  EXPECT_EQ(o.Without("a").MarshalJSON().value(), R"({"b":2})");
  // Pick follows the order of the names asked for: "zz" is skipped, "b" comes twice because it is
  // asked for twice, and "a" gives its first value, 1.
  EXPECT_EQ(o.Pick({"b", "a", "zz", "b"}).MarshalJSON().value(), R"({"b":2,"a":1,"b":2})");
  EXPECT_EQ(o.Pick(std::vector<std::string>{"b", "a"}).MarshalJSON().value(), R"({"b":2,"a":1})");
  // The receiver is untouched by every copy.
  EXPECT_EQ(o.MarshalJSON().value(), R"({"a":1,"b":2,"a":3})");

  Obj m;
  // Set overwrites in place or appends, so x stays first and ends as 3. Add appends without
  // looking, which leaves two members named y.
  m.Set("x", 1).Set("y", 2).Set("x", 3).Add("y", 4);
  EXPECT_EQ(m.MarshalJSON().value(), R"({"x":3,"y":2,"y":4})");
  // Removes both y members.
  m.Remove("y");
  EXPECT_EQ(m.MarshalJSON().value(), R"({"x":3})");
}

TEST(ObjTest, EmptyAndNullWrite) {
  Obj unset;
  EXPECT_EQ(unset.MarshalJSON().value(), "{}");
  EXPECT_EQ(Compact(Value(Obj{})), "{}");
  EXPECT_EQ(Compact(Value()), "null");
  EXPECT_EQ(Compact(Value(List{})), "[]");
  // A number without text is written as 0, since an empty spot would not be valid JSON.
  EXPECT_EQ(Compact(Value(Number{""})), "0");
  const char* none = nullptr;
  // A null character pointer becomes a JSON null and is not read as a string.
  EXPECT_EQ(Compact(Value(none)), "null");
}

// Converted through its ToJSON member. An empty Label is written as null; the member is not left
// out.
struct Point {
  int X;
  std::optional<std::string> Label;
  Obj ToJSON() const { return Obj{{"x", X}, {"label", Label}}; }
};

// ToJSON may also return a Result; its error then travels inside the Value until something
// converts or writes it.
struct Failing {
  Result<Obj> ToJSON() const { return Error("no JSON form"); }
};

enum class Color { kRed, kBlue };
// An enum has no member functions, so it is converted by a free ToJSON. It stands in the enum's
// own namespace, where argument-dependent lookup finds it.
std::string ToJSON(Color c) { return c == Color::kRed ? "red" : "blue"; }

TEST(ConvertTest, CppTypes) {
  std::map<std::string, int> m{{"b", 2}, {"B", 1}, {"a", 0}};
  // An unordered_map has no order of its own, so its keys are sorted by bytes to make the text
  // repeatable: "Alpha" (0x41), "zeta" (0x7A), then "é" (0xC3).
  std::unordered_map<std::string, std::string> um{{"zeta", "z"}, {"Alpha", "a"}, {"\xC3\xA9", "e"}};
  std::vector<Point> pts{{1, "one"}, {2, std::nullopt}};
  std::shared_ptr<Point> none;
  auto some = std::make_shared<Point>(Point{3, "p"});
  const std::string s = "str";
  const Obj o{
      {"int", 7},
      {"neg", int64_t{-9000000000}},
      {"u64", std::numeric_limits<uint64_t>::max()},
      {"size", size_t{3}},
      {"dbl", 100.0},
      {"half", 0.5f},
      {"str", s},
      {"view", std::string_view("v")},
      {"lit", "l"},
      {"yes", true},
      {"nil", nullptr},
      {"opt", std::optional<int>()},
      {"opt2", std::optional<double>(1.5)},
      {"map", m},
      {"umap", um},
      {"vec", std::vector<std::string>{"a", "b"}},
      {"pts", pts},
      {"none", none},
      {"some", some},
      {"color", Color::kBlue},
      {"raw", RawJSON{R"({"k": [1, 2.50]})"}},
      {"rawnull", RawJSON{}},
      {"list", List{1, "two", nullptr, Obj{{"three", 3}}}},
  };
  // The largest uint64_t keeps all its digits, and the whole double 100.0 keeps its ".0". Raw JSON
  // is written compactly, so its spaces go, but 2.50 keeps its spelling. An empty optional, an
  // empty pointer and an empty RawJSON all become null.
  EXPECT_EQ(Compact(o),
            R"({"int":7,"neg":-9000000000,"u64":18446744073709551615,"size":3,"dbl":100.0,)"
            R"("half":0.5,"str":"str","view":"v","lit":"l","yes":true,"nil":null,"opt":null,)"
            R"("opt2":1.5,"map":{"B":1,"a":0,"b":2},"umap":{"Alpha":"a","zeta":"z","é":"e"},)"
            R"("vec":["a","b"],"pts":[{"x":1,"label":"one"},{"x":2,"label":null}],"none":null,)"
            R"("some":{"x":3,"label":"p"},"color":"blue","raw":{"k":[1,2.50]},"rawnull":null,)"
            R"("list":[1,"two",null,{"three":3}]})");
}

TEST(ConvertTest, DoublesAreWrittenAsPythonFloatsEverywhere) {
  const Obj o{{"d", 100.0}, {"i", 100}};
  EXPECT_EQ(o.MarshalJSON().value(), R"({"d":100.0,"i":100})");
  EXPECT_EQ(PyDumps(o, false).value(), R"({"d": 100.0, "i": 100})");
  EXPECT_EQ(PyRepr(o), "{'d': 100.0, 'i': 100}");
}

TEST(ConvertTest, Failures) {
  const double nan = std::nan("");
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    // Building a Value from something that cannot be JSON does not throw. The failure is kept in
    // the Value and comes out of ToValue, Marshal and PyDumps.
    Value v;
    const char* msg;
  };
  // Lists and maps from C++ fail as a whole when an element is bad, at any depth of list: the NaN
  // in List{1, List{2, nan}} is found one level down.
  const Case cases[] = {
      {nan, "store: NaN is not valid JSON"},
      {inf, "store: +Inf is not valid JSON"},
      {-inf, "store: -Inf is not valid JSON"},
      {std::vector<double>{1, nan}, "store: NaN is not valid JSON"},
      {std::map<std::string, double>{{"a", inf}}, "store: +Inf is not valid JSON"},
      {List{1, List{2, nan}}, "store: NaN is not valid JSON"},
      {RawJSON{"{"}, "unexpected end of JSON input"},
      {Failing{}, "no JSON form"},
  };
  for (const auto& c : cases) {
    auto r = ToValue(c.v);
    ASSERT_FALSE(r.has_value()) << c.msg;
    EXPECT_EQ(r.error().What(), c.msg);
    auto m = Marshal(c.v);
    ASSERT_FALSE(m.has_value());
    EXPECT_EQ(m.error().What(), c.msg);
    // PyDumps refuses these when they are the value it is given. The same NaN under a member of an
    // Obj is written as null, as the next test shows.
    EXPECT_FALSE(PyDumps(c.v, true).has_value());
  }
  // Objects are not entered by ToValue: their members are met by writers.
  EXPECT_TRUE(ToValue(Obj{{"x", nan}}).has_value());
}

TEST(ConvertTest, NaNMemberIsNullForPythonTextAndFailsCompact) {
  const Obj o{{"a", 1}, {"bad", std::nan("")}, {"l", List{2, std::nan("")}}};
  EXPECT_EQ(PyDumps(o, true).value(), R"({"a": 1, "bad": null, "l": [2, null]})");
  EXPECT_EQ(PyDumpsIndent(o, 0, true).value(), "{\n\"a\": 1,\n\"bad\": null,\n\"l\": [\n2,\nnull\n]\n}");
  // PyRepr writes nothing at all where the bad value stands, so the separators around it are left
  // bare.
  EXPECT_EQ(PyRepr(o), "{'a': 1, 'bad': , 'l': [2, ]}");
  // A value that holds a failure counts as true.
  EXPECT_TRUE(Truthy(o.Val("bad")));
  // The good member "a" comes before the bad one, so a writer that left behind what it had
  // appended so far would show up here as extra text after "keep".
  std::string buf = "keep";
  auto r = AppendJSON(buf, o);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().What(), "store: NaN is not valid JSON");
  EXPECT_EQ(buf, "keep");  // no partial text
}

TEST(QuoteTest, Modes) {
  struct Case {
    // A std::string and not a character pointer, because one input holds a zero byte, at which a
    // pointer would be taken to end.
    std::string in;
    const char* utf8;
    const char* ascii;
    const char* script;
  };
  const Case cases[] = {
      {"plain", R"("plain")", R"("plain")", R"("plain")"},
      {"</script> & 'x'", R"("</script> & 'x'")", R"("</script> & 'x'")", R"("</script> & 'x'")"},
      {"\"\\", R"("\"\\")", R"("\"\\")", R"("\"\\")"},
      {std::string("\x00\x01\x1f\x08\x09\x0a\x0c\x0d", 8), R"("\u0000\u0001\u001f\b\t\n\f\r")",
       R"("\u0000\u0001\u001f\b\t\n\f\r")", R"("\u0000\u0001\u001f\b\t\n\f\r")"},
      // DEL: raw but for the ASCII-only form, which writes it as Python does.
      {"\x7F", "\"\x7F\"", R"("\u007f")", "\"\x7F\""},
      {"\xC2\x80", "\"\xC2\x80\"", R"("\u0080")", "\"\xC2\x80\""},
      {"\xC3\xA9", "\"\xC3\xA9\"", R"("\u00e9")", "\"\xC3\xA9\""},
      {"\xE2\x80\xA8\xE2\x80\xA9", "\"\xE2\x80\xA8\xE2\x80\xA9\"", R"("\u2028\u2029")", R"("\u2028\u2029")"},
      // Next to a line separator: the character before and after it, and
      // U+202A, which is none.
      {"x\xE2\x80\xA8\xC3\xA9\xE2\x80\xAA", "\"x\xE2\x80\xA8\xC3\xA9\xE2\x80\xAA\"", R"("x\u2028\u00e9\u202a")",
       "\"x\\u2028\xC3\xA9\xE2\x80\xAA\""},
      {"\xF0\x9F\x91\x8B", "\"\xF0\x9F\x91\x8B\"", R"("\ud83d\udc4b")", "\"\xF0\x9F\x91\x8B\""},
      {"a\xFF", "\"a\xEF\xBF\xBD\"", R"("a\ufffd")", R"("a\ufffd")"},
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
      {"\xE2\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\"", R"("\ufffd\ufffd")", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    std::string u, a, js;
    // The flag chooses between UTF-8 (false) and ASCII only (true); the script form is asked for
    // by name.
    AppendQuoted(u, c.in, false);
    AppendQuoted(a, c.in, true);
    AppendQuoted(js, c.in, Chars::kScript);
    EXPECT_EQ(u, c.utf8) << c.in;
    EXPECT_EQ(a, c.ascii) << c.in;
    EXPECT_EQ(js, c.script) << c.in;
  }
}

TEST(QuoteTest, LongPlainStretchesAroundAByteThatNeedsWork) {
  // Plain stretches are skipped 32, 16 and 8 bytes at a time: each
  // byte that is not plain, at every place in such a word and after runs of
  // every length, is written as it is on its own.
  const std::string specials[] = {"\"", "\\", std::string(1, '\0'), "\x1f", "\x20", "\x7f", "\n",
                                  "\xC3\xA9", "\xFF", "\xE2\x80\xA8"};
  for (const std::string& sp : specials) {
    std::string alone;
    AppendQuoted(alone, sp, false);
    // Cuts off the two quotes, which leaves the special character as it is written by itself.
    const std::string inner = alone.substr(1, alone.size() - 2);
    // The 80 plain bytes are split around the special character. Up to 70 of them come first, so
    // it lands at every offset of a 32-byte word, also after two whole words.
    for (size_t before = 0; before <= 70; ++before) {
      const std::string head(before, 'a'), tail(80 - before, 'z');
      std::string got;
      AppendQuoted(got, head + sp + tail, false);
      EXPECT_EQ(got, "\"" + head + inner + tail + "\"") << before;
      auto back = ParseJSON(got);
      ASSERT_TRUE(back) << got;
      // The text read back is written again and not compared with the input: for the byte FF it
      // holds U+FFFD, so only the written forms can agree.
      std::string once;
      AppendQuoted(once, back->Str(), false);
      EXPECT_EQ(once, got);
    }
  }
}

// The size counted without writing is the compact text's size when no
// string needs an escape, and never more than it.
TEST(MarshalTest, CompactSizeAtLeast) {
  const char* exact[] = {
      "null", "true", "false", "0", "-1.5e10", R"("")", R"("abc")", "{}", "[]", "[[]]", "[{}]",
      R"({"a":1})", R"({"a":[1,2,{"b":null,"c":true}],"d":"é","":{}})",
  };
  for (const char* text : exact) {
    auto parsed = ParseJSON(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().What();
    const Value& v = *parsed;
    EXPECT_EQ(CompactSizeAtLeast(v), Marshal(v).value().size()) << text;
  }
  // The number has no text, yet one byte must be counted for the 0 that stands in for it.
  EXPECT_EQ(CompactSizeAtLeast(Value(Number{})), 1u);  // written as 0
  // Each string here grows when it is written: a"b with its quotes is 5 bytes as it stands and 6
  // with the backslash. The strict comparison fails if the count includes escapes.
  const char* escaped[] = {R"("a\"b")", R"({"k\n":"\\"})", R"(["\u0001"])"};
  for (const char* text : escaped) {
    auto parsed = ParseJSON(text);
    ASSERT_TRUE(parsed) << text << ": " << parsed.error().What();
    const Value& v = *parsed;
    EXPECT_LT(CompactSizeAtLeast(v), Marshal(v).value().size()) << text;
  }
}

// The script-safe compact text differs from Marshal only inside strings.
TEST(MarshalTest, ScriptSafe) {
  // Reading turns both escapes into raw characters, so the script form has to make them again, in
  // the key as well as in the value.
  const Value v = ParseJSON(R"({"k\u2028": ["a\u2029", 1.50, null, true, {}, []]})").value();
  EXPECT_EQ(Marshal(v).value(), "{\"k\xE2\x80\xA8\":[\"a\xE2\x80\xA9\",1.50,null,true,{},[]]}");
  EXPECT_EQ(MarshalScriptSafe(v).value(), R"({"k\u2028":["a\u2029",1.50,null,true,{},[]]})");
  // The failure sits inside a list, after a good element, and its own message must come out
  // unchanged.
  const Value bad = List{1, Value::Invalid(Error("not JSON"))};
  ASSERT_FALSE(MarshalScriptSafe(bad));
  EXPECT_EQ(MarshalScriptSafe(bad).error().What(), "not JSON");
}

}  // namespace
}  // namespace orim::json
