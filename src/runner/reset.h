// When the engine's usage-limit notice says the limit resets: the clock
// forms ("resets 5pm", "resets at Mar 3, 9:30am"), read in the zone the
// notice names in parentheses, else the owner's, else UTC.
#pragma once

#include <string>
#include <string_view>

#include "runner/seams.h"

namespace orim::runner {

// The reset moment of the notice's clock form in Unix seconds; an hour
// from now when the notice has none or names an impossible moment.
double parseResetClock(std::string_view text, const std::string& zone, Time now);
// The number of days of the month (1-12) in the year.
int daysIn(int month, int year);

}  // namespace orim::runner
