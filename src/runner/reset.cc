/*
 * Turns the reset time in a limit message, such as "resets Jan 5, 3:30pm (Europe/Paris)", into
 * seconds since the epoch. The parser settles the zone, reads the clock text, builds the local
 * time and converts it, moving to the next day or year when that moment has passed. Text it cannot
 * use gives one hour from now. The patterns and the month table are built on first use and then
 * only read.
 */
#include "runner/reset.h"

#include <re2/re2.h>

#include <map>

#include <date/date.h>
#include <date/tz.h>

#include "registry/registry.h"

namespace orim::runner {
namespace {

const std::map<std::string, unsigned>& Months() {
  static const std::map<std::string, unsigned> months{{"jan", 1}, {"feb", 2},  {"mar", 3},  {"apr", 4},
                                                      {"may", 5}, {"jun", 6},  {"jul", 7},  {"aug", 8},
                                                      {"sep", 9}, {"oct", 10}, {"nov", 11}, {"dec", 12}};
  return months;
}

const RE2& ZoneRE() {
  static const RE2 re("\\((\\w+/\\w+)\\)");
  return re;
}

// Month with day, and minutes, are optional and come back as empty strings when absent; am or pm
// is required. "resets 3pm" fills only the hour and the last group.
const RE2& ResetRE() {
  static const RE2 re(
      "(?i)resets\\s+(?:at\\s+)?(?:([A-Z][a-z]{2})\\s+(\\d{1,2}),?\\s+)?(\\d{1,2})(?::(\\d{2}))?\\s*(am|pm)");
  return re;
}

}  // namespace

// The month must be 1 to 12. February gives 29 for 2028 and 28 for 2029.
int daysIn(int month, int year) {
  const date::year_month_day_last last{date::year{year}, date::month_day_last{date::month{static_cast<unsigned>(month)}}};
  return static_cast<int>(static_cast<unsigned>(last.day()));
}

double parseResetClock(std::string_view text, const std::string& zone, Time now) {
  using namespace std::chrono;
  const date::time_zone* tz = registry::ZoneNamed(zone);
  std::string named;
  if (RE2::PartialMatch(text, ZoneRE(), &named)) {
    // A zone named in the text wins over the one passed in, but only if it is known.
    if (const auto* z = registry::ZoneNamed(named)) tz = z;
  }
  if (tz == nullptr) tz = registry::ZoneNamed("UTC");
  const double now_secs = duration<double>(now.time_since_epoch()).count();
  const double fallback = now_secs + 3600;

  std::string month, day, hour, minute, ampm;
  if (!RE2::PartialMatch(text, ResetRE(), &month, &day, &hour, &minute, &ampm)) return fallback;
  const int h = std::stoi(hour);
  const int m = minute.empty() ? 0 : std::stoi(minute);
  if (m > 59) return fallback;
  // The remainder handles twelve o'clock: 12am becomes 0, 12pm becomes 12 and 3pm becomes 15.
  const int h24 = h % 12 + ((ampm[0] == 'p' || ampm[0] == 'P') ? 12 : 0);

  const auto secs = floor<seconds>(now);
  // Local (wall-clock) time in the zone; the UTC stand-in when even "UTC"
  // is unknown to the zone database.
  const auto to_local = [&](sys_seconds t) {
    return tz ? tz->to_local(t) : date::local_seconds{t.time_since_epoch()};
  };
  const auto to_sys = [&](date::local_seconds t) {
    // A clock change can make a local time occur twice; "earliest" takes the first instead of
    // throwing.
    return tz ? tz->to_sys(t, date::choose::earliest) : sys_seconds{t.time_since_epoch()};
  };
  const auto at = [&](date::year_month_day d) {
    return to_sys(date::local_days{d} + hours{h24} + minutes{m});
  };
  const auto whole = [](sys_seconds t) { return static_cast<double>(t.time_since_epoch().count()); };

  const date::year_month_day today{floor<date::days>(to_local(secs))};
  if (month.empty()) {
    const auto cand = at(today);
    if (cand > now) return whole(cand);
    // Steps by calendar day and not by 24 hours, so the clock time holds across a clock change. At
    // 16:00, "resets 3pm" means 15:00 tomorrow.
    return whole(at(date::year_month_day{date::sys_days{today} + date::days{1}}));
  }
  std::string lower;
  for (char c : month) lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  const auto it = Months().find(lower);
  const int d = std::stoi(day);
  const int year = static_cast<int>(today.year());
  if (it == Months().end() || d < 1 || daysIn(static_cast<int>(it->second), year) < d) return fallback;
  const auto ymd = [&](int y) {
    return date::year_month_day{date::year{y}, date::month{it->second}, date::day{static_cast<unsigned>(d)}};
  };
  if (const auto cand = at(ymd(year)); !(cand < now)) return whole(cand);
  // The day may not exist next year: a February 29 already past in 2028 has no match in 2029 and
  // takes the fallback.
  if (daysIn(static_cast<int>(it->second), year + 1) >= d) return whole(at(ymd(year + 1)));
  return fallback;
}

}  // namespace orim::runner
