/*
 * Pins down the cron matcher, the minutes a late tick must handle, and the regex layer that
 * accepts Python's pattern syntax. Cron tests go from single fields to whole expressions and then
 * to wall-clock minutes, which carry no time zone of their own. Regex tests first compare the
 * translated pattern text, then the search results, and finally the time limit. Many expected
 * error texts are compared word for word, so rewording a message breaks these tests.
 */
#include <gtest/gtest.h>

#include <date/tz.h>

#include <chrono>
#include <string>
#include <vector>

#include "rules/cond.h"
#include "rules/cron.h"
#include "rules/regex.h"

namespace orim::rules {
namespace {

using namespace std::chrono;

// Builds a wall time straight from calendar numbers, with no zone applied.
WallTime At(int y, unsigned mo, unsigned d, int h, int mi) {
  return WallTime(sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi));
}

TEST(Cron, Matches) {
  // 2025-03-03 is a Monday, 2025-03-01 a Saturday, 2025-03-02 a Sunday.
  struct {
    const char* expr;
    WallTime t;
    bool want;
  } cases[] = {
      {"0 9 * * 1-5", At(2025, 3, 3, 9, 0), true},
      {"0 9 * * 1-5", At(2025, 3, 1, 9, 0), false},
      {"0 9 * * 1-5", At(2025, 3, 3, 9, 1), false},
      {"0 0 1 * 1", At(2025, 3, 1, 0, 0), true},   // the first, a Saturday
      {"0 0 1 * 1", At(2025, 3, 3, 0, 0), true},   // a Monday
      {"0 0 1 * 1", At(2025, 3, 4, 0, 0), false},
      {"0 0 */1 * 1", At(2025, 3, 4, 0, 0), true},  // every midnight
      {"0 0 * * 1", At(2025, 3, 4, 0, 0), false},   // Mondays only
      {"0 0 * * 1", At(2025, 3, 3, 0, 0), true},
      {"0 0 * * 7", At(2025, 3, 2, 0, 0), true},
      {"0 0 * * 0", At(2025, 3, 2, 0, 0), true},
      {"0 0 * * 7-7", At(2025, 3, 2, 0, 0), true},
      {"\u06f5 * * * *", At(2025, 3, 2, 4, 5), true},  // a Persian 5
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto cr = ParseCron(c.expr);
    ASSERT_TRUE(cr) << cr.error().What();
    EXPECT_EQ(cr->Match(c.t), c.want);
  }
  auto sun7 = ParseCron("0 0 * * 7"), sun0 = ParseCron("0 0 * * 0");
  // Sunday may be written 0 or 7, and both must end up as the same mask.
  EXPECT_EQ(sun7->dow, sun0->dow);
}

TEST(Cron, Fields) {
  // Builds the expected mask, with bit i standing for value i: {1, 3, 5} gives 2 + 8 + 32 = 42.
  auto bits = [](std::vector<int> v) {
    uint64_t s = 0;
    for (int i : v) s |= uint64_t{1} << i;
    return s;
  };
  EXPECT_EQ(*cronField("1-5/2", 0, 59), bits({1, 3, 5}));
  // A single start with a step runs on to the end of the field: 5, 20, 35, 50; the next, 65, is
  // past 59.
  EXPECT_EQ(*cronField("5/15", 0, 59), bits({5, 20, 35, 50}));
  EXPECT_EQ(*cronField("1,3", 0, 59), bits({1, 3}));
  // The step is the largest 64-bit signed number. Adding it to any value above 0 would overflow,
  // so the loop must stop after 0.
  EXPECT_EQ(*cronField("*/9223372036854775807", 0, 59), bits({0}));
}

TEST(Cron, Errors) {
  struct {
    const char* expr;
    const char* msg;
  } cases[] = {
      {"0 9 * *", "cron needs 5 fields: '0 9 * *'"},
      {"60 * * * *", "'60' out of range 0-59"},
      {"*/0 * * * *", "bad step in '*/0'"},
      {"0 0 * * MON", "invalid literal for int() with base 10: 'MON'"},
      {"5-3 * * * *", "'5-3' out of range 0-59"},
      {"1,,2 * * * *", "invalid literal for int() with base 10: ''"},
      {"-1 * * * *", "invalid literal for int() with base 10: ''"},
      {"1,*/0 * * * *", "bad step in '1,*/0'"},
      {"0 0 0 * *", "'0' out of range 1-31"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expr);
    auto cr = ParseCron(c.expr);
    ASSERT_FALSE(cr);
    EXPECT_EQ(cr.error().What(), c.msg);
  }
}

TEST(Cron, NextAndDue) {
  auto c = ParseCron("30 8 * * *");
  // 08:30 has passed by 09:00, so the answer is the next day.
  EXPECT_EQ(c->Next(At(2025, 3, 3, 9, 0)), At(2025, 3, 4, 8, 30));
  // 30 February never comes; the search has to give up and return nothing.
  EXPECT_FALSE(ParseCron("0 0 30 2 *")->Next(At(2025, 1, 1, 0, 0)));

  WallTime now = At(2025, 3, 3, 12, 0);
  // With no last minute known, just the current one is due.
  EXPECT_EQ(DueMinutes({}, false, now), std::vector<WallTime>{now});
  // Thirty minutes were missed but at most ten are handled, counting the current one: 11:51 to
  // 12:00.
  auto gap = DueMinutes(now - minutes(30), true, now);
  ASSERT_EQ(gap.size(), 10u);
  EXPECT_EQ(gap.front(), now - minutes(9));
  EXPECT_EQ(gap.back(), now);
  // The last handled minute is not due again.
  EXPECT_TRUE(DueMinutes(now, true, now).empty());
  EXPECT_TRUE(DueMinutes(now + minutes(5), true, now).empty());  // the clock moved back
  // From 11:58 to 12:00 leaves 11:59 and 12:00.
  EXPECT_EQ(DueMinutes(now - minutes(2), true, now).size(), 2u);
}

TEST(Cron, WallMinute) {
  // 659.9999996 seconds is less than a microsecond short of minute 11 and counts as minute 11;
  // 59.4 stays in minute 0.
  EXPECT_EQ(MinuteKey(WallMinute(nullptr, 60 * 10 + 59.9999996)), "1970-01-01T00:11");
  EXPECT_EQ(MinuteKey(WallMinute(nullptr, 59.4)), "1970-01-01T00:00");
  const date::time_zone* berlin = date::locate_zone("Europe/Berlin");
  // 2025-03-30 01:59:30 UTC is 03:59 summer time in Berlin.
  double t = static_cast<double>(sys_seconds(sys_days(year(2025) / 3 / 30) + hours(1) + minutes(59) + seconds(30))
                                     .time_since_epoch()
                                     .count());
  EXPECT_EQ(MinuteKey(WallMinute(berlin, t)), "2025-03-30T03:59");
  // The skipped 02:xx minutes still lie in the catch-up window.
  auto due = DueMinutes(At(2025, 3, 30, 1, 58), true, WallMinute(berlin, t));
  // The gap is taken from the wall readings: 01:58 to 03:59 is 121 minutes, cut to the last ten,
  // 03:50 to 03:59.
  EXPECT_EQ(due.size(), 10u);
  EXPECT_EQ(MinuteKey(due.front()), "2025-03-30T03:50");
  // Match compares the fields alone, so it accepts a reading that Berlin's clocks skip that day.
  EXPECT_TRUE(ParseCron("55 2 * * *")->Match(At(2025, 3, 30, 2, 55)));
}

// The rewrite depends on where a token stands: \Z becomes \z outside a class but is kept inside
// one, and {,2} gets its 0 while {,x} is literal text. A ] that comes first in a class is a
// member, so it is escaped. The [ inside a (?#...) comment must not open a class.
TEST(Regex, Translation) {
  struct {
    const char* py;
    const char* want;
  } cases[] = {
      {"(?P<word>\\w+) (?P=word)", "(?<word>\\w+) \\k<word>"},
      {"abc\\Z", "abc\\z"},
      {"[\\Z]", "[\\Z]"},
      {"a{,2}", "a{0,2}"},
      {"{,x}", "{,x}"},
      {"[]a]", "[\\]a]"},
      {"[^]a]", "[^\\]a]"},
      {"(?u)x", "x"},
      {"(?iu:x)", "(?i:x)"},
      {"(?imsx)", "(?imsx)"},
      {"\\_", "_"},
      {"(?:a)(?=b)(?<=c)(?#[)", "(?:a)(?=b)(?<=c)(?#[)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.py);
    auto t = TranslatePattern(c.py);
    ASSERT_TRUE(t) << t.error().What();
    EXPECT_EQ(*t, c.want);
  }
  EXPECT_EQ(TranslatePattern("ab\\").error().What(), "bad escape (end of pattern)");
  EXPECT_EQ(TranslatePattern("(?P=name").error().What(), "missing ), unterminated name");
  // The a and L flags are refused rather than dropped, since ignoring them would change what a
  // pattern matches.
  EXPECT_EQ(TranslatePattern("(?a)x").error().What(),
            "unsupported inline flag in (?a): ASCII/locale matching is not available");
  EXPECT_EQ(TranslatePattern("(?L)x").error().What(),
            "unsupported inline flag in (?L): ASCII/locale matching is not available");
}

// Runs patterns that would behave differently without the translation: \Z refuses the newline that
// $ allows at the end, and \d and \w take Persian digits and letters.
TEST(Regex, Search) {
  struct {
    const char* pattern;
    const char* text;
    bool want;
  } cases[] = {
      {"(?P<word>\\w+) (?P=word)", "say hello hello", true},
      {"(?P<word>\\w+) (?P=word)", "say hello world", false},
      {"abc\\Z", "abc\n", false},
      {"abc$", "abc\n", true},
      {"abc\\Z", "abc", true},
      {"^a{,2}$", "aa", true},
      {"^a{,2}$", "aaa", false},
      {"[]a]", "]", true},
      {"[]a]", "a", true},
      {"^[^]a]$", "b", true},
      {"^[^]a]$", "]", false},
      {"(?i)error", "ERROR", true},
      {"\\_", "a_b", true},
      {"^\\s$", "\x1c", true},  // Python's \s covers the separators
      {"^[\\s]$", "\x1f", true},
      {"^\\S$", "\x1d", false},
      {"^\\d+$", "\u06f1\u06f2", true},
      {"^\\w+$", "سلام", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " / " + c.text);
    auto re = CompileRegex(c.pattern);
    ASSERT_TRUE(re) << re.error().What();
    auto m = (*re)->Search(c.text);
    ASSERT_TRUE(m) << m.error().What();
    EXPECT_EQ(*m, c.want);
  }
  EXPECT_TRUE(CompileRegex("(?u)x"));
  EXPECT_FALSE(CompileRegex("(a"));
}

// Groups come back keyed by name or by number, with "0" for the whole match. The optional third
// group took no part, so its key is absent rather than empty.
TEST(Regex, Find) {
  auto re = CompileRegex("(?P<k>\\w+)=(\\d+)(x)?");
  auto f = (*re)->Find("set a=12;");
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((**f).at("0"), "a=12");
  EXPECT_EQ((**f).at("k"), "a");
  EXPECT_EQ((**f).at("2"), "12");
  EXPECT_FALSE((**f).contains("3"));
  // The search itself succeeded; the missing value inside says that nothing matched.
  EXPECT_FALSE(*(*re)->Find("nothing"));
}

// Only the clock bounds a search: long texts that backtrack deeply still
// match, an exponential search that ends early gives its answer, and only a
// search that cannot end in time fails as timed out.
TEST(Regex, SearchIsBoundByTimeNotBySteps) {
  auto alternating = [](size_t n) {
    std::string s(n, 'a');
    for (size_t i = 1; i < n; i += 2) s[i] = 'b';
    return s;
  };
  // The long texts need depth, the short ones many attempts: 23 letters can be cut into runs in
  // 2^22, about 4 million, ways, and (a+)+$ may try them before it gives up.
  struct {
    const char* pattern;
    std::string text;
    bool want;
  } cases[] = {
      {"^(?:a|b)*$", alternating(2'000), true},
      {"^(?:a|b)*$", alternating(100'000), true},
      {"^(?:a|b)*$", alternating(100'000) + "c", false},
      {"(a+)+$", std::string(23, 'a') + "b", false},
      {"^(\\w+\\s?)*$", std::string(18, 'a') + "!", false},
  };
  // Searches that end: a budget no loaded machine or sanitizer build runs
  // out of (the default 1 s is a few times what the slowest takes idle).
  RegexLimits roomy;
  roomy.Timeout = std::chrono::minutes(2);
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.pattern) + " on " + std::to_string(c.text.size()) + " characters");
    auto re = CompileRegex(c.pattern, roomy);
    ASSERT_TRUE(re) << re.error().What();
    auto m = (*re)->Search(c.text);
    ASSERT_TRUE(m) << m.error().What();
    EXPECT_EQ(*m, c.want);
    // Find must reach the same answer as Search under the same limits.
    auto f = (*re)->Find(c.text);
    ASSERT_TRUE(f) << f.error().What();
    EXPECT_EQ(f->has_value(), c.want);
  }
  auto re = CompileRegex("(a+)+$");
  ASSERT_TRUE(re);
  // Sixty letters allow 2^59 ways to cut them, so the default limit has to end this one.
  auto m = (*re)->Search(std::string(60, 'a') + "b");
  ASSERT_FALSE(m);
  EXPECT_TRUE(Is(m.error(), kErrRegexTimeout));
  EXPECT_TRUE(m.error().What().starts_with("regex search timed out: '(a+)+$': ")) << m.error().What();
}

TEST(Regex, RunawaySearchFailsAsTimedOut) {
  RegexLimits tight;
  tight.Timeout = std::chrono::milliseconds(20);
  auto re = CompileRegex("(a+)+$", tight);
  ASSERT_TRUE(re);
  auto m = (*re)->Search(std::string(40, 'a') + "b");
  ASSERT_FALSE(m);
  EXPECT_TRUE(Is(m.error(), kErrRegexTimeout));
  EXPECT_TRUE(m.error().What().starts_with("regex search timed out: '(a+)+$': ")) << m.error().What();
  // Through a condition: the error, not a non-match.
  auto held = Check(json::Value(std::string(40, 'a') + "b"), true, json::Obj{{"regex", "(a+)+$"}},
                    [&](const std::string&) -> Result<std::shared_ptr<const Regex>> { return *re; });
  // The callback hands back the regex compiled with the 20 ms limit, so the condition runs under
  // that limit and not the default.
  ASSERT_FALSE(held);
  EXPECT_TRUE(Is(held.error(), kErrRegexTimeout));
}

}  // namespace
}  // namespace orim::rules
