/*
 * Checks how version texts are parsed, printed and ordered, and which running versions count as
 * development builds. ParseVersion yields three numbers and a list of pre-release identifiers,
 * which Compare ranks and String prints. ParseRunning accepts release versions and answers
 * anything else with kErrDevBuild.
 */
#include <gtest/gtest.h>

#include "fakes/small_stack.h"
#include "release/release.h"

namespace orim::release {
namespace {

TEST(ReleaseParseVersion, Table) {
  // Identifiers are split at dots only, so "1.2.3-4-gabc" has the single identifier "4-gabc".
  // Build text after a plus sign is not part of pre. An empty identifier, as in "a..b" or "a.",
  // makes the whole text invalid.
  struct Case {
    std::string in;
    bool ok;
    // Numbers must fit in int64_t: 9223372036854775807 is accepted, and one more is refused
    // instead of wrapping.
    int64_t major, minor, patch;
    std::vector<std::string> pre;
    // Surrounding spaces and one leading v are dropped, but the rest prints as written: "01.2.3"
    // keeps its zero though major is 1, and "+build.5" stays.
    std::string printed;
  } cases[] = {
      {" v1.2.3 ", true, 1, 2, 3, {}, "1.2.3"},
      {"1.2.3", true, 1, 2, 3, {}, "1.2.3"},
      {"01.2.3", true, 1, 2, 3, {}, "01.2.3"},
      {"1.2.3-rc.1", true, 1, 2, 3, {"rc", "1"}, "1.2.3-rc.1"},
      {"1.2.3+build.5", true, 1, 2, 3, {}, "1.2.3+build.5"},
      {"1.2.3-4-gabc", true, 1, 2, 3, {"4-gabc"}, "1.2.3-4-gabc"},
      {"1.2", false, 0, 0, 0, {}, ""},
      {"1.2.3-", false, 0, 0, 0, {}, ""},
      {"1.2.3-a..b", false, 0, 0, 0, {}, ""},
      {"1.2.3-a.", false, 0, 0, 0, {}, ""},
      {"vv1.2.3", false, 0, 0, 0, {}, ""},
      {"1.2.3 x", false, 0, 0, 0, {}, ""},
      {"", false, 0, 0, 0, {}, ""},
      {"9223372036854775808.0.0", false, 0, 0, 0, {}, ""},
      {"9223372036854775807.0.0", true, INT64_MAX, 0, 0, {}, "9223372036854775807.0.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = ParseVersion(c.in);
    ASSERT_EQ(v.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(v.error().What(), "release: not a version: \"" + c.in + "\"");
      continue;
    }
    EXPECT_EQ(v->Major, c.major);
    EXPECT_EQ(v->Minor, c.minor);
    EXPECT_EQ(v->Patch, c.patch);
    EXPECT_EQ(v->Pre, c.pre);
    EXPECT_EQ(v->String(), c.printed);
  }
}

// A long version text (a signed manifest's, a state file's) is parsed or
// refused on a small stack, never by ending the program.
TEST(ReleaseParseVersion, LongTextsOnASmallStack) {
  fakes::OnSmallStack([] {
    const std::string letters(1000, 'a');
    auto pre = ParseVersion("1.2.3-" + letters);
    ASSERT_TRUE(pre.has_value());
    EXPECT_EQ(pre->Pre, std::vector<std::string>{letters});
    auto build = ParseVersion("1.2.3+" + letters);
    ASSERT_TRUE(build.has_value());
    EXPECT_TRUE(build->Pre.empty());
    // Well formed apart from its length, so the length alone gets it refused. The limit lies
    // somewhere between the 1000 letters accepted above and these 30000.
    const std::string huge = "1.2.3-" + std::string(30000, 'a');
    EXPECT_FALSE(ParseVersion(huge).has_value());
    auto running = ParseRunning(huge);
    ASSERT_FALSE(running.has_value());
    // A text too long to parse is reported as a development build, like any other text that is not
    // a version.
    EXPECT_TRUE(Is(running.error(), kErrDevBuild));
    EXPECT_FALSE(ParseRunning("1.2.3-" + std::string(30000, '1') + "-gabcdef0").has_value());
  });
}

// A Version filled in by hand has no source text to repeat, so String composes it from the fields.
// Minor is never set and must default to 0.
TEST(ReleaseVersion, StringOfBuiltVersion) {
  Version v;
  v.Major = 2;
  v.Patch = 7;
  EXPECT_EQ(v.String(), "2.0.7");
  v.Pre = {"rc", "3"};
  EXPECT_EQ(v.String(), "2.0.7-rc.3");
}

// Numeric identifiers compare as numbers, so rc.2 is below rc.10, and they rank below words. With
// equal beginnings the longer list is greater, yet a version without any pre-release is greater
// than one with it. Build text has no influence.
TEST(ReleaseVersion, CompareTable) {
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"1.2.3", "1.2.3-rc.1", 1},
      {"1.2.3-rc.2", "1.2.3-rc.10", -1},
      {"1.2.3-1", "1.2.3-alpha", -1},
      {"1.2.3-alpha", "1.2.3-alpha.1", -1},
      {"2.0.0", "1.99.99", 1},
      {"1.2.3+a", "1.2.3+b", 0},
      {"1.2.3", "1.2.3", 0},
      {"v1.2.3", "1.2.3", 0},
      {"1.10.0", "1.9.0", 1},
      {"1.2.4", "1.2.3", 1},
      {"1.2.3-beta", "1.2.3-alpha", 1},
      {"1.2.3-rc.1", "1.2.3-rc.1", 0},
      {"1.2.3-a-1", "1.2.3-a-1", 0},
      {"1.2.3--2", "1.2.3-1", -1},  // a signed identifier still compares as a number
      {"1.2.3-99999999999999999999", "1.2.3-1", 1},  // too large for a number: ranks as text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    auto a = ParseVersion(c.a);
    auto b = ParseVersion(c.b);
    ASSERT_TRUE(a.has_value());
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(a->Compare(*b), c.want);
    // Each row is also checked in reverse, so want has to be exactly -1, 0 or 1.
    EXPECT_EQ(b->Compare(*a), -c.want);
  }
}

// The suffix of a commit count, "-g" and lowercase hex marks a development build. "4-gabcdef0"
// matches; "4-gabc" is too short, "4-gabcdeF0" has a capital and "x-gabcdef0" lacks the count, so
// those three pass as ordinary pre-releases.
TEST(ReleaseParseRunning, Table) {
  struct Case {
    std::string in;
    bool dev;
    // The name inside the error message; an empty input is shown as "dev".
    std::string shown;
  } cases[] = {
      {"", true, "dev"},
      {"dev", true, "dev"},
      {"1.2.3-dirty", true, "1.2.3-dirty"},
      {"1.2.3-4-gabcdef0", true, "1.2.3-4-gabcdef0"},
      {"1.2.3-4-gabcdef0123", true, "1.2.3-4-gabcdef0123"},
      {"not-a-version", true, "not-a-version"},
      {"1.2.3-rc.1", false, ""},
      {"1.2.3-4-gabc", false, ""},
      {"0.0.44", false, ""},
      {"1.2.3-4-gabcdeF0", false, ""},
      {"1.2.3-x-gabcdef0", false, ""},
      {"1.2.3-4-g1234567", true, "1.2.3-4-g1234567"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = ParseRunning(c.in);
    ASSERT_EQ(!v.has_value(), c.dev);
    if (c.dev) {
      EXPECT_TRUE(Is(v.error(), kErrDevBuild));
      EXPECT_EQ(v.error().What(), "release: this is a development build (" + c.shown + ")");
    } else {
      EXPECT_EQ(v->String(), c.in);
    }
  }
  auto proper = ParseRunning("1.2.3-4-gabc");
  ASSERT_TRUE(proper.has_value());
  EXPECT_EQ(proper->Pre, std::vector<std::string>{"4-gabc"});
}

}  // namespace
}  // namespace orim::release
