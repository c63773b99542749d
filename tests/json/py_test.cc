// The Python-compatible forms, checked against fixed tables and against
// python3 itself.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>

#include "base/strings.h"
#include "json/json.h"

namespace orim::json {
namespace {

// A text that cannot be read is recorded as its own failure and replaced by null, so the checks
// that use it still run.
Value Parse(std::string_view text) {
  auto r = ParseJSON(text);
  EXPECT_TRUE(r.has_value()) << text << ": " << (r ? "" : r.error().What());
  return r ? *r : Value();
}

// The example object: type, text "héllo 👋", n 1.50, ok [true, null].
const char kExample[] = "{\"type\":\"text\",\"text\":\"h\xC3\xA9llo \xF0\x9F\x91\x8B\",\"n\":1.50,"
                        "\"ok\":[true,null]}";

TEST(PyFormsTest, ExampleObjectInEveryForm) {
  const Value v = Parse(kExample);
  // The compact form keeps the number as 1.50. The Python forms below pass it through a float and
  // give 1.5, as json.loads followed by json.dumps would.
  EXPECT_EQ(Marshal(v).value(), kExample);
  EXPECT_EQ(PyDumps(v, false).value(),
            "{\"type\": \"text\", \"text\": \"h\xC3\xA9llo \xF0\x9F\x91\x8B\", \"n\": 1.5, "
            "\"ok\": [true, null]}");
  EXPECT_EQ(PyDumps(v, true).value(),
            R"({"type": "text", "text": "h\u00e9llo \ud83d\udc4b", "n": 1.5, "ok": [true, null]})");
  EXPECT_EQ(PyRepr(v), "{'type': 'text', 'text': 'h\xC3\xA9llo \xF0\x9F\x91\x8B', 'n': 1.5, "
                       "'ok': [True, None]}");
  // For anything but a bare string, str and repr agree; strings inside a container keep their
  // quotes.
  EXPECT_EQ(PyStr(v), PyRepr(v));
}

// DEL is plain to JSON but escaped by ensure_ascii; python3 gives these.
TEST(PyFormsTest, DeleteCharacter) {
  struct Case {
    Value in;
    const char* ascii;
    const char* utf8;
  };
  // In the third case sixteen plain bytes stand on each side of DEL, so it is met between long
  // plain stretches. The last case has it in a key, which is escaped like a value.
  const Case cases[] = {
      {"\x7f", R"("\u007f")", "\"\x7f\""},
      {"a\x7f" "b\x7f\x7f", R"("a\u007fb\u007f\u007f")", "\"a\x7f" "b\x7f\x7f\""},
      {"0123456789abcdef\x7f" "0123456789abcdef", R"("0123456789abcdef\u007f0123456789abcdef")",
       "\"0123456789abcdef\x7f" "0123456789abcdef\""},
      {"\xC3\xA9\x7f", R"("\u00e9\u007f")", "\"\xC3\xA9\x7f\""},
      {Obj{{"\x7f", List{"\x7f"}}}, R"({"\u007f": ["\u007f"]})", "{\"\x7f\": [\"\x7f\"]}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PyDumps(c.in, true).value(), c.ascii);
    EXPECT_EQ(PyDumps(c.in, false).value(), c.utf8);
  }
  // The indented writer has to follow the same rule for DEL.
  EXPECT_EQ(PyDumpsIndent(Obj{{"k", "\x7f"}}, 2, true).value(), "{\n  \"k\": \"\\u007f\"\n}");
}

TEST(PyFormsTest, Indent) {
  const Obj o{{"a", List{1, 2}}, {"b", Obj{}}};
  EXPECT_EQ(PyDumpsIndent(o, 2, true).value(), "{\n  \"a\": [\n    1,\n    2\n  ],\n  \"b\": {}\n}");
  // Indent 0 still starts a new line for each element, only without spaces before it. Empty
  // containers stay closed on one line at any indent.
  EXPECT_EQ(PyDumpsIndent(o, 0, true).value(), "{\n\"a\": [\n1,\n2\n],\n\"b\": {}\n}");
  EXPECT_EQ(PyDumpsIndent(List{}, 2, true).value(), "[]");
  // The last argument works as in PyDumps: true escapes everything outside ASCII, false leaves it
  // as UTF-8.
  EXPECT_EQ(PyDumpsIndent("\xC3\xA9", 2, true).value(), R"("\u00e9")");
  EXPECT_EQ(PyDumpsIndent("\xC3\xA9", 2, false).value(), "\"\xC3\xA9\"");
  EXPECT_EQ(PyDumpsIndent(Parse("[[[]],{\"k\":1.50}]"), 1, false).value(),
            "[\n [\n  []\n ],\n {\n  \"k\": 1.5\n }\n]");
}

TEST(PyFormsTest, ReprOfStrings) {
  struct Case {
    const char* in;
    const char* repr;
  };
  // Python's choice of quotes: single ones, unless the text has a single quote and no double
  // quote. With both kinds present, as in a'b"c, it stays with single quotes and escapes the inner
  // one.
  const Case cases[] = {
      {"abc", "'abc'"},
      {"it's", "\"it's\""},
      {"a'b\"c", R"('a\'b"c')"},
      {"say \"hi\"", R"('say "hi"')"},
      {"a\nb\tc\x1b", R"('a\nb\tc\x1b')"},
      {"a\\b", R"('a\\b')"},
      {"\r\x7F\x01\x08", R"('\r\x7f\x01\x08')"},
      {"\xC2\x85\xC2\xA0\xD8\xB3", "'\xC2\x85\xC2\xA0\xD8\xB3'"},  // never escaped above U+007F
      {"x\xFFy", "'x\xEF\xBF\xBDy'"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PyRepr(c.in), c.repr) << c.in;
    // A bare string comes back byte for byte, even the malformed FF that PyRepr replaces.
    EXPECT_EQ(PyStr(c.in), c.in);
  }
  EXPECT_EQ(PyRepr(Value()), "None");
  EXPECT_EQ(PyRepr(false), "False");
  // Python reads -0 as an integer, which has no negative zero.
  EXPECT_EQ(PyRepr(Parse("-0")), "0");
  EXPECT_EQ(PyStr(Parse("[1,\"a\"]")), "[1, 'a']");
}

TEST(PyFormsTest, PyNumber) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Text without a fraction or exponent is an integer and keeps all its digits. The rest goes
  // through a double: 2.5e-324 lies just above half of the smallest one, so it rounds up to
  // 5e-324, and 1e-400 falls to zero but keeps its sign. A number too large for a double keeps its
  // own text, not "inf".
  const Case cases[] = {
      {"10", "10"},
      {"-0", "0"},
      {"12345678901234567890", "12345678901234567890"},
      {"1.50", "1.5"},
      {"1E3", "1000.0"},
      {"-0.0", "-0.0"},
      {"1e400", "1e400"},
      {"-1e400", "-1e400"},
      {"1e-400", "0.0"},
      {"-1e-400", "-0.0"},
      {"2.5e-324", "5e-324"},
      {"1e16", "1e+16"},
      {"0.00001", "1e-05"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PyNumber(c.in), c.out) << c.in;
  }
}

TEST(PyFormsTest, PyFloatTable) {
  struct Case {
    double d;
    const char* text;
  };
  // Exponents start at 1e16 and below 0.0001, and have at least two digits (1e-05). Whole values
  // outside the exponent form end in ".0".
  const Case cases[] = {
      {0, "0.0"},
      {-0.0, "-0.0"},
      {1, "1.0"},
      {0.1, "0.1"},
      {12.5, "12.5"},
      {-2.5, "-2.5"},
      {100, "100.0"},
      {123456789, "123456789.0"},
      {1e15, "1000000000000000.0"},
      {1e16, "1e+16"},
      {1e100, "1e+100"},
      {0.0001, "0.0001"},
      {0.00012, "0.00012"},
      {0.00001, "1e-05"},
      {0.00000015, "1.5e-07"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {-1.5e300, "-1.5e+300"},
      {std::nan(""), "NaN"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PyFloat(c.d), c.text);
  }
}

TEST(PyFormsTest, JSONFloatTable) {
  struct Case {
    double d;
    const char* text;
  };
  // Not Python's form: whole values have no ".0", plain digits reach up to 1e20 and down to 1e-6,
  // and a short exponent is not padded, so 1e-7 here is 1e-07 in PyFloat.
  const Case cases[] = {
      {0, "0"},       {-0.0, "-0"},          {5, "5"},         {0.1, "0.1"},
      {1e20, "100000000000000000000"},       {1e21, "1e+21"},  {1e-6, "0.000001"},
      {1e-7, "1e-7"}, {-1.5e-10, "-1.5e-10"}, {1.7e9, "1700000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JSONFloat(c.d), c.text);
  }
}

TEST(PyFormsTest, Truthy) {
  struct Case {
    const char* json;
    bool truth;
  };
  // Numbers are judged by value: 0e5 is zero and 1e-400 rounds to zero, but 1e400 is true although
  // no double holds it. Strings and containers are judged by whether they are empty, so "0" and
  // [0] are true.
  const Case cases[] = {
      {"null", false}, {"false", false}, {"true", true},   {"0", false},     {"0.0", false},
      {"-0", false},   {"0e5", false},   {"1e-400", false}, {"0.5", true},    {"1e400", true},
      {"\"\"", false}, {"\"0\"", true},  {"[]", false},    {"[0]", true},    {"{}", false},
      {"{\"a\":null}", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Truthy(Parse(c.json)), c.truth) << c.json;
  }
  EXPECT_FALSE(Truthy(Obj{}));
  EXPECT_FALSE(Truthy(0));
  EXPECT_TRUE(Truthy(Value::Invalid(Error("x"))));
}

// Runs the reference script and returns its lines.
std::vector<std::string> PythonLines(const std::string& args) {
  const std::string cmd =
      "python3 " + std::string(ORIM_SOURCE_DIR) + "/tests/json/pysample.py " + args;
  // pclose runs on every way out, closing the pipe and waiting for the script. Its exit status is
  // dropped, so callers notice a failed run by the number of lines.
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return {};
  std::string all;
  char buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) all.append(buf, n);
  auto lines = base::Split(all, "\n");
  // The newline that ends the output leaves an empty last piece, which would make the count one
  // too high.
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

TEST(PythonReferenceTest, PyFloatMatchesRepr) {
  const auto lines = PythonLines("floats 20240601 100000");
  ASSERT_EQ(lines.size(), 100000u) << "python3 must be installed";
  int failures = 0;
  for (const auto& line : lines) {
    const auto sp = line.find(' ');
    ASSERT_NE(sp, std::string::npos) << line;
    // Each line is the double's bits in hex, a space, and Python's repr. Passing the bits avoids
    // rounding in a decimal text, so both sides format exactly the same value.
    const uint64_t bits = std::stoull(line.substr(0, sp), nullptr, 16);
    const double d = std::bit_cast<double>(bits);
    const std::string want = line.substr(sp + 1);
    const std::string got = PyFloat(d);
    // The counter goes up at every mismatch, but only the first ten are printed; the check after
    // the loop still fails for the rest.
    if (got != want && ++failures <= 10) ADD_FAILURE() << line << " got " << got;
    // Writing the text as a JSON number and reading it back gives the same text.
    if (PyNumber(got) != want && ++failures <= 10) ADD_FAILURE() << "PyNumber " << line;
  }
  EXPECT_EQ(failures, 0);
}

TEST(PythonReferenceTest, DumpsAndReprMatchPython) {
  const auto lines = PythonLines("docs 7 3000");
  ASSERT_EQ(lines.size(), 3000u) << "python3 must be installed";
  for (const auto& line : lines) {
    // A row is an array of six strings: a document, its four dumps in the order checked below, and
    // its repr.
    const Value row = Parse(line);
    const List& cols = *row.IfList();
    // Must hold before the columns are indexed.
    ASSERT_EQ(cols.size(), 6u);
    // The document is JSON text inside a JSON string, so it is parsed a second time here.
    const Value v = Parse(cols[0].Str());
    EXPECT_EQ(PyDumps(v, true).value(), cols[1].Str()) << cols[0].Str();
    EXPECT_EQ(PyDumps(v, false).value(), cols[2].Str()) << cols[0].Str();
    EXPECT_EQ(PyDumpsIndent(v, 2, true).value(), cols[3].Str()) << cols[0].Str();
    EXPECT_EQ(PyDumpsIndent(v, 1, false).value(), cols[4].Str()) << cols[0].Str();
    EXPECT_EQ(PyRepr(v), cols[5].Str()) << cols[0].Str();
  }
}

}  // namespace
}  // namespace orim::json
