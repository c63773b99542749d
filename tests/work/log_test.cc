// The work log's reader and writer.
#include <gtest/gtest.h>

#include <date/tz.h>

#include "work/work.h"

namespace orim::work {
namespace {

// 2026-03-01 00:00 UTC.
constexpr double kMar1 = 1772323200;
// Days count from 1 and hours are UTC, so At(1, 0, 0) is kMar1 itself and At(2, 9, 0) is kMar1 +
// 86400 + 32400. The arguments are not range-checked.
double At(int day, int h, int m) { return kMar1 + (day - 1) * 86400.0 + h * 3600 + m * 60; }

// Each case compares the whole log, so spacing counts too. An entry joins its day's section after
// the last line that isn't blank, wherever that section stands. A day without a section gets one
// at the end, even when its date is older than the last. Blank lines at the end of the file are
// dropped first.
TEST(WorkLog, Append) {
  struct Case {
    const char* name;
    std::string text, entry;
    double at;
    std::string want;
  } cases[] = {
      {"empty log", "", "x", At(1, 14, 5), "# Log\n\n## 2026-03-01\n- 14:05 x\n"},
      {"same day", "# Log\n\n## 2026-03-01\n- 14:05 x\n\n", "y", At(1, 15, 0),
       "# Log\n\n## 2026-03-01\n- 14:05 x\n- 15:00 y\n"},
      {"next day", "# Log\n\n## 2026-03-01\n- 14:05 x\n", "y", At(2, 9, 0),
       "# Log\n\n## 2026-03-01\n- 14:05 x\n\n## 2026-03-02\n- 09:00 y\n"},
      {"middle day, past a heading without a date",
       "# Log\n\n## 2026-03-01\n- 10:00 a\n### Calls\nnotes\n\n## 2026-03-02\n- 11:00 b\n", "c", At(1, 12, 0),
       "# Log\n\n## 2026-03-01\n- 10:00 a\n### Calls\nnotes\n- 12:00 c\n\n## 2026-03-02\n- 11:00 b\n"},
      {"new day at the end even when older", "# Log\n\n## 2026-03-05\n- 10:00 a\n\n\n", "c", At(1, 12, 0),
       "# Log\n\n## 2026-03-05\n- 10:00 a\n\n## 2026-03-01\n- 12:00 c\n"},
      {"three lines", "", " a\n\nc ", At(1, 8, 7), "# Log\n\n## 2026-03-01\n- 08:07 a\n  \n  c\n"},
      {"empty entry", "", "  ", At(1, 8, 7), "# Log\n\n## 2026-03-01\n- 08:07 -\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(AppendToLog(c.text, c.entry, UTC(), c.at), c.want) << c.name;
  // The owner's zone decides the day and the time.
  EXPECT_EQ(AppendToLog("", "x", date::locate_zone("Asia/Tehran"), At(1, 22, 0)),
            "# Log\n\n## 2026-03-02\n- 01:30 x\n");
}

// Entries come back newest first, and equal times put the later line first, so b2 precedes b. Text
// before the first dated heading or straight after another heading belongs to no entry. The
// malformed date 2026-03-03x opens no new day, so its entry stays on March 2.
TEST(WorkLog, Parse) {
  const std::string text =
      "# Log\n"
      "- 10:00 before any day\n"
      "## 2026-03-02 Sunday\n"
      "- 10:00 b\n"
      "more of b\n"
      "\n"
      "  and more\n"
      "- 10:00 b2\n"
      "* 9:05 b3\n"
      "## 2026-03-03x\n"
      "- 23:00 still the second\n"
      "## 2026-03-01\n"
      "+ no time\n"
      "- 14:05\n"
      "### other heading\n"
      "after heading\n"
      "## 2026-02-30\n"
      "- 10:00 bad day\n"
      "## 2026-03-04\n"
      "- 25:00 bad time\n"
      "- ۱۰:۰۰ persian\n";
  // A limit of 100 is well above the nine entries, so this call shows the full order.
  std::vector<Entry> got = ParseLog(text, 100, UTC());
  std::vector<std::tuple<std::string, std::string, std::optional<std::string>, double>> want = {
      {"persian", "2026-03-04", "۱۰:۰۰", At(4, 10, 0)},
      {"still the second", "2026-03-02", "23:00", At(2, 23, 0)},
      {"b2", "2026-03-02", "10:00", At(2, 10, 0)},
      {"b\nmore of b\nand more", "2026-03-02", "10:00", At(2, 10, 0)},
      {"b3", "2026-03-02", "9:05", At(2, 9, 5)},
      {"14:05", "2026-03-01", std::nullopt, At(1, 0, 0)},
      {"no time", "2026-03-01", std::nullopt, At(1, 0, 0)},
      {"bad time", "2026-03-04", "25:00", 0},
      {"bad day", "2026-02-30", "10:00", 0},
  };
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    auto [text_, day, time, ts] = want[i];
    EXPECT_EQ(got[i].Text, text_) << i;
    EXPECT_EQ(got[i].Day, day) << i;
    // The time is kept as written: 9:05 is not padded, Persian digits stay, and 25:00 survives
    // although its timestamp is 0.
    EXPECT_EQ(got[i].Time, time) << i;
    EXPECT_EQ(static_cast<double>(got[i].TS), ts) << i;
  }
  // The limit cuts after sorting, so 2 gives the two newest entries and not the first two in the
  // file.
  EXPECT_EQ(ParseLog(text, 2, UTC()).size(), 2u);
  EXPECT_EQ(ParseLog(text, 2, UTC())[1].Text, "still the second");
  EXPECT_TRUE(ParseLog(text, 0, UTC()).empty());
  // Entry 5 is the bullet holding only 14:05. With no words after it the time becomes the text, so
  // the JSON has a null time and the day's midnight as timestamp.
  auto j = got[5].ToJSON().MarshalJSON();
  ASSERT_TRUE(j);
  EXPECT_EQ(*j, "{\"ts\":1772323200,\"day\":\"2026-03-01\",\"time\":null,\"text\":\"14:05\"}");
}

// Continuation lines gain an indent when written and lose it when read. Both entries share 09:00,
// so their order rests on the tie rule alone.
TEST(WorkLog, RoundTrip) {
  std::string log = AppendToLog("", "one\ntwo\nthree", UTC(), At(1, 9, 0));
  log = AppendToLog(log, "four", UTC(), At(1, 9, 0));
  std::vector<Entry> got = ParseLog(log, 10, UTC());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Text, "four");
  EXPECT_EQ(got[1].Text, "one\ntwo\nthree");
}

}  // namespace
}  // namespace orim::work
