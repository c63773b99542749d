/*
 * Checks the conversion between calendar dates and day counts from 1970-01-01 in both directions,
 * and the parsing of timestamps into seconds and nanoseconds from the same epoch.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "base/civil.h"

namespace orim::base {
namespace {

TEST(Civil, DaysRoundTrip) {
  struct Case {
    int64_t y;
    unsigned m, d;
    int64_t days;
  };
  // Days before the epoch are negative. The 1900 row shows a century year without a leap day: 1
  // March is 59 days after 1 January, while in 2000 the 29th of February has a number of its own.
  const Case cases[] = {
      {1970, 1, 1, 0},       {1969, 12, 31, -1},   {2000, 2, 29, 11016},  {2000, 3, 1, 11017},
      {2024, 1, 1, 19723},   {1600, 3, 1, -135080}, {9999, 12, 31, 2932896}, {1900, 3, 1, -25508},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.y) + "-" + std::to_string(c.m) + "-" + std::to_string(c.d));
    EXPECT_EQ(DaysFromCivil(c.y, c.m, c.d), c.days);
    const CivilDate back = CivilFromDays(c.days);
    EXPECT_EQ(back.year, c.y);
    EXPECT_EQ(back.month, c.m);
    EXPECT_EQ(back.day, c.d);
  }
}

TEST(Civil, ParseStamp) {
  // zoned demands a zone at the end, and without it the text must stop after the time; fraction
  // permits decimals but does not demand them.
  struct Case {
    const char* text;
    bool zoned, fraction;
    std::optional<Stamp> want;
  };
  // The offset is subtracted: 02:30 at +02:30 is midnight UTC, 19723 days * 86400 = 1704067200.
  const Case cases[] = {
      {"2024-01-01T00:00:00Z", true, true, Stamp{1704067200, 0}},
      {"2024-01-01T02:30:00+02:30", true, true, Stamp{1704067200, 0}},
      {"2023-12-31T23:00:00-01:00", true, true, Stamp{1704067200, 0}},
      {"2024-01-01T00:00:00.25Z", true, true, Stamp{1704067200, 250000000}},
      {"2024-01-01T00:00:00.1234567891Z", true, true, Stamp{1704067200, 123456789}},
      {"2024-01-01T00:00:00", false, false, Stamp{1704067200, 0}},
      {"2024-02-29T00:00:00Z", true, false, Stamp{1709164800, 0}},
      {"2023-02-29T00:00:00Z", true, true, std::nullopt},
      {"2024-01-01T00:00:60Z", true, true, std::nullopt},
      {"2024-13-01T00:00:00Z", true, true, std::nullopt},
      {"2024-01-01T00:00:00", true, true, std::nullopt},   // zone required
      {"2024-01-01T00:00:00Z", false, true, std::nullopt},  // nothing may follow
      {"2024-01-01T00:00:00.Z", true, true, std::nullopt},
      {"2024-01-01T00:00:00.5Z", true, false, std::nullopt},
      {"2024-01-01T00:00:00+2:00", true, true, std::nullopt},
      {"2024-01-01 00:00:00Z", true, true, std::nullopt},
      {"", true, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseStamp(c.text, c.zoned, c.fraction);
    // Must stop the test on a mismatch, since c.want is dereferenced below whenever got holds a
    // value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->secs, c.want->secs);
      EXPECT_EQ(got->nanos, c.want->nanos);
    }
  }
}

}  // namespace
}  // namespace orim::base
