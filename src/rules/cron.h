// Five-field cron schedules, read on the owner's wall clock.
//
// A wall minute is the owner's local date and time with seconds zero, held
// as a UTC time point so that adding minutes and comparing ignore daylight
// saving changes.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace date {
class time_zone;
}

namespace orim::rules {

using WallTime = std::chrono::sys_seconds;

struct Cron {
  std::string Expr;
  uint64_t minute = 0, hour = 0, dom = 0, mon = 0, dow = 0;
  bool domAny = false, dowAny = false;

  bool Match(WallTime t) const;
  // The next matching minute after t within ten years.
  std::optional<WallTime> Next(WallTime t) const;
};

Result<Cron> ParseCron(std::string_view expr);
Result<uint64_t> cronField(std::string_view text, int lowest, int highest);

// The wall minute of an instant (float Unix seconds) in the zone (nullptr:
// UTC).
WallTime WallMinute(const date::time_zone* zone, double seconds);
// The minutes to handle after `last` up to `now`: at most the current one
// and the nine before it; none when now is not after last.
std::vector<WallTime> DueMinutes(WallTime last, bool have_last, WallTime now);
// "2025-03-09T07:05".
std::string MinuteKey(WallTime t);

}  // namespace orim::rules
