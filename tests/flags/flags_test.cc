/*
 * Checks the flag parser through one helper, which registers a bool, a string and an integer flag,
 * parses the given arguments and returns the outcome as a plain value. Tables of arguments are
 * then compared with that value: accepted spellings, error texts and integer syntax. Output is
 * compared in full, so a change in wording, spacing or flag order of the usage text fails the
 * tests. The last test builds its own flag sets for the rendering of defaults and for registration
 * rules.
 */
#include "flags/flags.h"

#include <sstream>

#include <gtest/gtest.h>

namespace orim::flags {
namespace {

// The result of one parse. The kind is compared by address with kErrParse or kErrHelp and stays
// null on success; since the parse result is gone when the helper returns, the pointer must refer
// to an object that outlives it.
struct Parsed {
  bool ok = false;
  const ErrorKind* kind = nullptr;
  bool json = false;
  std::string config;
  int64_t keep = 0;
  std::vector<std::string> rest;
  std::string output;
};

Parsed ParseWith(const std::vector<std::string>& args) {
  std::ostringstream out;
  FlagSet fs("orim-agent test", out);
  // The usage callback writes to the same stream as the flag set, so an error message and the
  // usage after it land in one string in the order they were printed.
  fs.SetUsage([&] {
    out << "usage: orim-agent test [--json]\n";
    fs.PrintDefaults();
  });
  bool* json = fs.Bool("json", false, "print JSON");
  std::string* config = fs.String("config", "", "bootstrap TOML");
  // The backquoted word in the help text becomes the value's placeholder: the usage shows "-keep
  // N", and the text keeps the N without its quotes.
  int64_t* keep = fs.Int("keep", 8, "how many to `N` keep");
  Parsed p;
  auto r = fs.Parse(args);
  p.ok = r.has_value();
  if (!r) p.kind = &r.error().Kind();
  // The values are copied after a failed parse too, which lets the help test see that a flag
  // before the failing argument was already applied.
  p.json = *json;
  p.config = *config;
  p.keep = *keep;
  p.rest = fs.Args();
  p.output = out.str();
  return p;
}

// Flags are listed by name, not in the order registered (json, config, keep). The empty string and
// false defaults are left out, while the 8 is shown.
const char* const kUsage =
    "usage: orim-agent test [--json]\n"
    "  -config string\n"
    "    \tbootstrap TOML\n"
    "  -json\n"
    "    \tprint JSON\n"
    "  -keep N\n"
    "    \thow many to N keep (default 8)\n";

TEST(FlagsTest, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    bool json;
    std::string config;
    int64_t keep;
    std::vector<std::string> rest;
  };
  // Flags end at the first argument that is not one, and a lone "-" counts as such and stays in
  // the rest, whereas "--" ends the flags and is dropped. A repeated flag keeps its last value:
  // 0x10 sets 16, then -3 replaces it. A leading 0 means octal, so 010 is 8 and not 10.
  const Case cases[] = {
      {{}, false, "", 8, {}},
      {{"-json"}, true, "", 8, {}},
      {{"--json"}, true, "", 8, {}},
      {{"-json=false"}, false, "", 8, {}},
      {{"--json=T", "x"}, true, "", 8, {"x"}},
      {{"-json", "false"}, true, "", 8, {"false"}},  // a bool takes no separate value
      {{"-config", "a.toml"}, false, "a.toml", 8, {}},
      {{"--config=a=b.toml"}, false, "a=b.toml", 8, {}},
      {{"-config="}, false, "", 8, {}},
      {{"-config", "-json"}, false, "-json", 8, {}},  // the next argument is the value, whatever it is
      {{"-keep", "0x10", "--keep=-3"}, false, "", -3, {}},
      {{"-keep=010"}, false, "", 8, {}},
      {{"-keep=0o17"}, false, "", 15, {}},
      {{"-keep", "+7"}, false, "", 7, {}},
      {{"pos", "-json"}, false, "", 8, {"pos", "-json"}},
      {{"-json", "--", "-config", "x"}, true, "", 8, {"-config", "x"}},
      {{"-", "-json"}, false, "", 8, {"-", "-json"}},
  };
  for (const Case& c : cases) {
    Parsed p = ParseWith(c.args);
    ASSERT_TRUE(p.ok) << testing::PrintToString(c.args) << p.output;
    EXPECT_EQ(p.json, c.json) << testing::PrintToString(c.args);
    EXPECT_EQ(p.config, c.config) << testing::PrintToString(c.args);
    EXPECT_EQ(p.keep, c.keep) << testing::PrintToString(c.args);
    EXPECT_EQ(p.rest, c.rest) << testing::PrintToString(c.args);
    EXPECT_EQ(p.output, "");
  }
}

TEST(FlagsTest, ErrorsPrintTheMessageAndTheUsage) {
  // An unknown flag is reported with one dash however it was typed, so "--nope=1" gives "-nope",
  // but a syntax error repeats the whole argument as given.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope\n"},
      {{"--nope=1"}, "flag provided but not defined: -nope\n"},
      {{"---json"}, "bad flag syntax: ---json\n"},
      {{"-=x"}, "bad flag syntax: -=x\n"},
      {{"-config"}, "flag needs an argument: -config\n"},
      {{"-json=yes"}, "invalid boolean value \"yes\" for -json: parse error\n"},
      {{"-keep", "many"}, "invalid value \"many\" for flag -keep: parse error\n"},
      {{"-keep=99999999999999999999"}, "invalid value \"99999999999999999999\" for flag -keep: value out of range\n"},
  };
  for (const auto& [args, msg] : cases) {
    Parsed p = ParseWith(args);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.kind, &kErrParse);
    EXPECT_EQ(p.output, msg + kUsage);
  }
}

// Integer values as Go's strconv.ParseInt(s, 0, 64) reads them, with the
// flag package's two error texts.
TEST(FlagsTest, IntegerValuesFollowBaseZeroParsing) {
  struct Case {
    const char* in;
    const char* error;  // nullptr: accepted
    int64_t want;
  };
  // The range is that of a signed 64-bit integer, and the magnitude 2^63 is accepted only with a
  // minus sign. 18446744073709551615 would fit an unsigned value and is still out of range.
  // Misplaced underscores are judged after the digits, so "1__" followed by twenty nines reports
  // the overflow and not the syntax.
  const Case cases[] = {
      {"1_000", nullptr, 1000},
      {"-1_000_000", nullptr, -1000000},
      {"0x_ff", nullptr, 255},
      {"0X_FF", nullptr, 255},
      {"0xFFFF_FFFF", nullptr, 4294967295},
      {"0b_1010", nullptr, 10},
      {"0o_17", nullptr, 15},
      {"0_17", nullptr, 15},  // a leading 0 is octal, and 0 counts as a digit
      {"0", nullptr, 0},
      {"-0", nullptr, 0},
      {"0x7fff_ffff_ffff_ffff", nullptr, INT64_MAX},
      {"-0x8000_0000_0000_0000", nullptr, INT64_MIN},
      {"9223372036854775807", nullptr, INT64_MAX},
      {"-9223372036854775808", nullptr, INT64_MIN},
      {"_1", "parse error", 0},
      {"1_", "parse error", 0},
      {"1__0", "parse error", 0},
      {"0x__f", "parse error", 0},
      {"0x_", "parse error", 0},
      {"0_", "parse error", 0},
      {"_", "parse error", 0},
      {"+_1", "parse error", 0},
      {"0x", "parse error", 0},
      {"0b", "parse error", 0},
      {"0b2", "parse error", 0},
      {"08", "parse error", 0},
      {"1e3", "parse error", 0},
      {"+", "parse error", 0},
      {"--1", "parse error", 0},
      {" 1", "parse error", 0},
      {"1 ", "parse error", 0},
      {"x99999999999999999999", "parse error", 0},
      // Digits are read from the left: an overflow before a bad character
      // is out of range, a bad character before an overflow is a syntax error.
      {"99999999999999999999x", "value out of range", 0},
      {"99999999999999999999_", "value out of range", 0},
      {"1__99999999999999999999", "value out of range", 0},
      {"9x9999999999999999999", "parse error", 0},
      {"0x1_0000_0000_0000_0000", "value out of range", 0},
      {"9223372036854775808", "value out of range", 0},
      {"-9223372036854775809", "value out of range", 0},
      {"18446744073709551615", "value out of range", 0},
      {"18446744073709551616x", "value out of range", 0},
  };
  for (const Case& c : cases) {
    Parsed p = ParseWith({std::string("-keep=") + c.in});
    if (c.error == nullptr) {
      EXPECT_TRUE(p.ok) << c.in << ": " << p.output;
      EXPECT_EQ(p.keep, c.want) << c.in;
    } else {
      EXPECT_FALSE(p.ok) << c.in;
      EXPECT_EQ(p.output, std::string("invalid value \"") + c.in + "\" for flag -keep: " + c.error + "\n" + kUsage)
          << c.in;
    }
  }
}

TEST(FlagsTest, HelpPrintsOnlyTheUsage) {
  for (const char* h : {"-h", "-help", "--help", "--h"}) {
    // Parsing stops at the help flag: -json before it has taken effect, and the unknown -nope
    // after it is never reached, or its error would show in the output.
    Parsed p = ParseWith({"-json", h, "-nope"});
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.kind, &kErrHelp);
    EXPECT_TRUE(p.json);
    EXPECT_EQ(p.output, kUsage);
  }
}

TEST(FlagsTest, DefaultsAndIsSet) {
  std::ostringstream out;
  FlagSet fs("x", out);
  fs.Bool("b", true, "one letter");
  fs.String("name", "it \"is\"", "multi\nline");
  fs.Int("n", 0, "count");
  fs.PrintDefaults();
  // A one-letter bool fits on one line with its text, while the others put the text on a line of
  // its own, and each further line of it is indented alike. A string default is quoted with its
  // inner quotes escaped, and the integer's zero default is omitted.
  EXPECT_EQ(out.str(),
            "  -b\tone letter (default true)\n"
            "  -n int\n    \tcount\n"
            "  -name string\n    \tmulti\n    \tline (default \"it \\\"is\\\"\")\n");
  ASSERT_TRUE(fs.Parse({"-n", "2"}));
  // IsSet tells whether the arguments named the flag, so a default of true does not count as set.
  EXPECT_TRUE(fs.IsSet("n"));
  EXPECT_FALSE(fs.IsSet("b"));
  EXPECT_THROW(fs.Bool("b", false, ""), std::logic_error);

  std::ostringstream plain;
  // Without SetUsage, help prints a heading made from the set's name, and no flag lines follow
  // because none are registered.
  FlagSet unnamed("orim-agent y", plain);
  EXPECT_FALSE(unnamed.Parse({"-h"}));
  EXPECT_EQ(plain.str(), "Usage of orim-agent y:\n");
}

}  // namespace
}  // namespace orim::flags
