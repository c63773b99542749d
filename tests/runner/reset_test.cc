// The night window and the reset moments of limit notices, one table each
// way, with real zones from the system's zone database.
#include <chrono>
#include <string>

#include <date/date.h>
#include <date/tz.h>
#include <gtest/gtest.h>

#include "runner/reset.h"
#include "runner/runner.h"

namespace orim::runner {
namespace {

using namespace std::chrono;

// The moment of a wall-clock time in a zone ("" for UTC).
Time At(const std::string& zone, int y, unsigned mo, unsigned d, int h, int mi, int s = 0, int ms = 0) {
  // The wall-clock time stays in the local type until a zone is applied, so it cannot be taken for
  // UTC by accident.
  const date::local_seconds local =
      date::local_days{date::year{y} / date::month{mo} / date::day{d}} + hours{h} + minutes{mi} + seconds{s};
  // An empty zone takes the wall clock as UTC unchanged. Otherwise locate_zone throws on an
  // unknown name and to_sys throws on a local time that a clock change skips or repeats, so rows
  // with bad zones build their moments from a zone that exists.
  const sys_seconds sys = zone.empty() ? sys_seconds{local.time_since_epoch()}
                                       : date::locate_zone(zone)->to_sys(local);
  // The milliseconds join after the zone conversion, which works in whole seconds.
  return Time(duration_cast<Time::duration>(sys.time_since_epoch() + milliseconds{ms}));
}

// ParseReset answers in seconds since the epoch as a double, so the expected moments are brought
// to that form with their fraction kept.
double Secs(Time t) { return duration<double>(t.time_since_epoch()).count(); }

// A clock time without a date must lie strictly after now: at 17:00 sharp, "5pm" means tomorrow. A
// dated time equal to now is kept, and only an earlier one moves to next year, where Feb 29 may
// not exist and the fallback applies.
TEST(ParseReset, Table) {
  // Berlin is two hours ahead of UTC in June, so a reset computed in the wrong zone misses the
  // expected moment by hours.
  const std::string berlin = "Europe/Berlin";
  const struct {
    // The zone is the owner's. A known zone in the notice's parentheses wins over it, an unknown
    // one there is ignored, and an unknown owner zone falls back to UTC.
    std::string name, text, zone;
    Time now;
    // The expected moment; nullopt: the fallback of now plus an hour.
    std::optional<Time> want;
  } cases[] = {
      {"epoch wins", "limit reached|1767225600 resets 5pm", berlin, At(berlin, 2026, 6, 10, 16, 0),
       Time(seconds{1767225600})},
      {"epoch needs ten digits", "limit reached|17672256001", "", At("", 2026, 6, 10, 16, 0), std::nullopt},
      {"5pm before", "You've hit your usage limit · resets 5pm", berlin, At(berlin, 2026, 6, 10, 16, 0),
       At(berlin, 2026, 6, 10, 17, 0)},
      {"5pm after", "resets 5pm", berlin, At(berlin, 2026, 6, 10, 18, 0), At(berlin, 2026, 6, 11, 17, 0)},
      {"5pm at", "resets 5pm", berlin, At(berlin, 2026, 6, 10, 17, 0), At(berlin, 2026, 6, 11, 17, 0)},
      {"case and at", "RESETS AT 5:30 PM", "", At("", 2026, 6, 10, 1, 0), At("", 2026, 6, 10, 17, 30)},
      {"12am is midnight", "resets 12am", "", At("", 2026, 6, 10, 1, 0), At("", 2026, 6, 11, 0, 0)},
      {"12pm is noon", "resets 12pm", "", At("", 2026, 6, 10, 1, 0), At("", 2026, 6, 10, 12, 0)},
      {"13pm stays 13", "resets 13pm", "", At("", 2026, 6, 10, 1, 0), At("", 2026, 6, 10, 13, 0)},
      {"minute 75", "resets 5:75pm", "", At("", 2026, 6, 10, 1, 0), std::nullopt},
      {"no clock", "usage limit reached", "", At("", 2026, 6, 10, 1, 0, 0, 250), std::nullopt},
      {"month this year", "resets Mar 3, 9:30am", "", At("", 2026, 1, 10, 1, 0), At("", 2026, 3, 3, 9, 30)},
      {"month next year", "resets mar 3 9:30am", "", At("", 2026, 4, 10, 1, 0), At("", 2027, 3, 3, 9, 30)},
      {"month at now", "resets Mar 3, 9:30am", "", At("", 2026, 3, 3, 9, 30), At("", 2026, 3, 3, 9, 30)},
      {"Feb 29 no leap year", "resets Feb 29, 1am", "", At("", 2026, 1, 10, 1, 0), std::nullopt},
      {"Feb 29 leap year ahead", "resets Feb 29, 1am", "", At("", 2028, 1, 10, 1, 0), At("", 2028, 2, 29, 1, 0)},
      {"Feb 29 leap year passed", "resets Feb 29, 1am", "", At("", 2028, 3, 10, 1, 0), std::nullopt},
      {"Dec 31 passed", "resets Dec 31, 1am", "", At("", 2026, 12, 31, 2, 0), At("", 2027, 12, 31, 1, 0)},
      {"unknown month", "resets Foo 3, 5pm", "", At("", 2026, 6, 10, 1, 0), std::nullopt},
      {"day 0", "resets Mar 0, 5pm", "", At("", 2026, 6, 10, 1, 0), std::nullopt},
      {"zone in notice", "resets 5pm (Asia/Tehran)", berlin, At("Asia/Tehran", 2026, 6, 10, 16, 0),
       At("Asia/Tehran", 2026, 6, 10, 17, 0)},
      {"unknown zone in notice", "resets 5pm (Mars/Olympus)", berlin, At(berlin, 2026, 6, 10, 16, 0),
       At(berlin, 2026, 6, 10, 17, 0)},
      {"unknown owner zone", "resets 5pm", "Nowhere/City", At("", 2026, 6, 10, 16, 0), At("", 2026, 6, 10, 17, 0)},
      {"owner zone", "resets 5pm", "Asia/Tehran", At("Asia/Tehran", 2026, 6, 10, 18, 0),
       At("Asia/Tehran", 2026, 6, 11, 17, 0)},
      {"across a clock change", "resets 3am", berlin, At(berlin, 2026, 3, 28, 23, 0), At(berlin, 2026, 3, 29, 3, 0)},
  };
  for (const auto& c : cases) {
    const double got = ParseReset(c.text, c.zone, c.now);
    // The fallback keeps the fraction of now: the "no clock" row at 01:00:00.250 expects
    // 02:00:00.250.
    const double want = c.want ? Secs(*c.want) : Secs(c.now) + 3600;
    // At this size of number the comparison tolerates a difference of less than a microsecond.
    EXPECT_DOUBLE_EQ(got, want) << c.name;
  }
}

// The years cover the whole leap rule: 2028 divides by 4, 2100 by 100 but not by 400, and 2000 by
// 400.
TEST(ParseReset, DaysIn) {
  const struct {
    int month, year, days;
  } cases[] = {{1, 2026, 31}, {2, 2026, 28}, {2, 2028, 29}, {2, 2100, 28}, {2, 2000, 29}, {4, 2026, 30}, {12, 2026, 31}};
  for (const auto& c : cases) EXPECT_EQ(daysIn(c.month, c.year), c.days) << c.month << "/" << c.year;
}

// The start belongs to the window and the end does not: 22:00-06:00 holds 05:59 but not 06:00.
// Equal ends or an empty text make a window that holds nothing.
TEST(InWindow, Table) {
  const struct {
    std::string window, zone;
    Time now;
    // In the last row "9:00" sorts after "17:00" as text, so the window counts as running past
    // midnight and 08:00 falls inside it.
    bool inside;
  } cases[] = {
      {"22:00-06:00", "", At("", 2026, 6, 10, 23, 30), true},
      {"22:00-06:00", "", At("", 2026, 6, 10, 5, 59), true},
      {"22:00-06:00", "", At("", 2026, 6, 10, 6, 0), false},
      {"22:00-06:00", "", At("", 2026, 6, 10, 21, 59), false},
      {"00:00-08:00", "", At("", 2026, 6, 10, 0, 0), true},
      {"00:00-08:00", "", At("", 2026, 6, 10, 8, 0), false},
      {"08:00-08:00", "", At("", 2026, 6, 10, 8, 0), false},
      {"08:00-08:00", "", At("", 2026, 6, 10, 3, 0), false},
      {"", "", At("", 2026, 6, 10, 3, 0), false},
      {"00:00-08:00", "Asia/Tehran", At("Asia/Tehran", 2026, 6, 10, 7, 59), true},
      {"00:00-08:00", "Asia/Tehran", At("Asia/Tehran", 2026, 6, 10, 8, 0), false},
      {"00:00-08:00", "Asia/Tehran", At("", 2026, 6, 10, 7, 0), false},  // 10:30 in Tehran
      {"00:00-08:00", "Nowhere/City", At("", 2026, 6, 10, 7, 0), true},   // unknown: UTC
      {"22:00-06:00", "Europe/Berlin", At("Europe/Berlin", 2026, 1, 10, 22, 0), true},
      // One-digit hours compare as text, which is why the setting admits
      // only two-digit times.
      {"9:00-17:00", "", At("", 2026, 6, 10, 8, 0), true},
  };
  for (const auto& c : cases) {
    // The message shows the moment in UTC, whatever the row's zone: 07:59 in Tehran prints as
    // 04:29.
    EXPECT_EQ(InWindow(c.window, c.zone, c.now), c.inside)
        << c.window << " " << c.zone << " " << date::format("%F %T", floor<seconds>(c.now));
  }
}

}  // namespace
}  // namespace orim::runner
