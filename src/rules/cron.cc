/*
 * Turns cron expressions into bit sets and tests wall minutes against them. ParseCron splits the
 * text and has cronField build one set per field, in which bit v stands for the value v; Match and
 * Next then test the parts of a time taken apart by Split. WallMinute, DueMinutes and MinuteKey
 * serve the engine's ticking. Only WallMinute deals with time zones, the rest being plain calendar
 * arithmetic.
 */
#include "rules/cron.h"

#include <date/tz.h>

#include <cmath>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/utf8.h"
#include "rules/cond.h"

namespace orim::rules {

namespace {

using std::chrono::days;
using std::chrono::floor;
using std::chrono::hours;
using std::chrono::minutes;

// Splits at runs of Python white space.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // A start of npos means the scan is between words. The pieces are views into s, and an
  // undecodable byte counts as part of a word.
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    base::Decoded d = base::DecodeRune(s, i);
    bool space = d.valid && base::IsPySpace(d.cp);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += d.size;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// The bound comes first because shifting a 64-bit value by 64 or more is undefined.
bool Has(uint64_t set, unsigned v) { return v < 64 && (set >> v) & 1; }

struct Civil {
  std::chrono::year_month_day ymd;
  unsigned weekday;  // 0 = Sunday
  unsigned hour, minute;
};

Civil Split(WallTime t) {
  auto day = floor<days>(t);
  std::chrono::hh_mm_ss hms(floor<minutes>(t - day));
  return Civil{std::chrono::year_month_day(day), std::chrono::weekday(day).c_encoding(),
               static_cast<unsigned>(hms.hours().count()), static_cast<unsigned>(hms.minutes().count())};
}

bool DayOK(const Cron& c, const Civil& v) {
  bool d = Has(c.dom, static_cast<unsigned>(v.ymd.day()));
  bool w = Has(c.dow, v.weekday);
  // With a "*" on one side the other decides, since the star's set is full. With both restricted
  // either is enough: "0 9 1 * 1" matches on the first of the month and also on Mondays.
  if (c.domAny || c.dowAny) return d && w;
  return d || w;
}

}  // namespace

// Comma-separated parts are merged into one set. For minutes, "10-20/5" gives 10, 15 and 20, and
// "5/20" runs to the top of the range and gives 5, 25 and 45.
Result<uint64_t> cronField(std::string_view text, int lowest, int highest) {
  uint64_t set = 0;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string_view part = text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string_view base = part, step_text;
    bool has_step = false;
    if (size_t slash = part.find('/'); slash != std::string_view::npos) {
      base = part.substr(0, slash);
      step_text = part.substr(slash + 1);
      has_step = !step_text.empty();
    }
    int64_t step = 1;
    if (has_step) {
      step = TRY(intLiteral(step_text));
      if (step <= 0) return CondError("bad step in " + base::PyReprExact(text));
    }
    int64_t lo = 0, hi = 0;
    if (base == "*") {
      lo = lowest;
      hi = highest;
    } else if (size_t dash = base.find('-'); dash == std::string_view::npos) {
      lo = TRY(intLiteral(base));
      hi = has_step ? highest : lo;
    } else {
      lo = TRY(intLiteral(base.substr(0, dash)));
      hi = TRY(intLiteral(base.substr(dash + 1)));
    }
    // This also rejects a reversed range such as 20-10. With the limits ParseCron passes, it keeps
    // the shift below within 64 bits.
    if (!(lowest <= lo && lo <= hi && hi <= highest)) {
      return CondError(fmt::format("{} out of range {}-{}", base::PyReprExact(part), lowest, highest));
    }
    for (int64_t v = lo; v <= hi; v += step) {
      set |= uint64_t{1} << v;
      // Leaving before the increment keeps a huge step from overflowing v.
      if (step > hi - v) break;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return set;
}

Result<Cron> ParseCron(std::string_view expr) {
  std::vector<std::string_view> f = Fields(expr);
  if (f.size() != 5) return CondError("cron needs 5 fields: " + base::PyReprExact(expr));
  Cron c;
  c.minute = TRY(cronField(f[0], 0, 59));
  c.hour = TRY(cronField(f[1], 0, 23));
  c.dom = TRY(cronField(f[2], 1, 31));
  c.mon = TRY(cronField(f[3], 1, 12));
  c.dow = TRY(cronField(f[4], 0, 7));
  // Both 0 and 7 mean Sunday, but Split yields only 0 to 6, so bit 7 moves to bit 0: "5-7" becomes
  // 5, 6 and 0.
  if (Has(c.dow, 7)) {
    c.dow &= ~(uint64_t{1} << 7);
    c.dow |= 1;
  }
  c.domAny = f[2] == "*";
  c.dowAny = f[4] == "*";
  c.Expr = std::string(expr);
  return c;
}

bool Cron::Match(WallTime t) const {
  Civil v = Split(t);
  if (!Has(minute, v.minute) || !Has(hour, v.hour) || !Has(mon, static_cast<unsigned>(v.ymd.month()))) {
    return false;
  }
  return DayOK(*this, v);
}

// Each mismatch jumps to the start of the next month, day, hour or minute, coarsest first, so no
// candidate is passed over. For "0 9 * * *" and 09:00 the search starts at 09:01 and ends at 09:00
// the next day.
std::optional<WallTime> Cron::Next(WallTime t) const {
  WallTime cand = floor<minutes>(t) + minutes(1);
  std::chrono::year_month_day start(floor<days>(cand));
  // The limit ends the search for dates that do not exist, such as 30 February.
  WallTime horizon =
      std::chrono::sys_days(start.year() / start.month() / start.day() + std::chrono::years(10)) +
      (cand - floor<days>(cand));
  while (cand < horizon) {
    Civil v = Split(cand);
    if (!Has(mon, static_cast<unsigned>(v.ymd.month()))) {
      auto first = v.ymd.year() / v.ymd.month() / 1;
      cand = std::chrono::sys_days(first + std::chrono::months(1));
      continue;
    }
    if (!DayOK(*this, v)) {
      cand = floor<days>(cand) + days(1);
      continue;
    }
    if (!Has(hour, v.hour)) {
      cand = floor<hours>(cand) + hours(1);
      continue;
    }
    if (!Has(minute, v.minute)) {
      cand += minutes(1);
      continue;
    }
    return cand;
  }
  return std::nullopt;
}

WallTime WallMinute(const date::time_zone* zone, double seconds) {
  double whole = std::trunc(seconds);
  double frac = seconds - whole;
  int64_t s = static_cast<int64_t>(whole);
  int64_t us = static_cast<int64_t>(std::nearbyint(frac * 1e6));  // ties to even
  // Rounding can reach a full second: 59.9999997 gives 59 and 1000000 microseconds, which must
  // carry to 60 and so to the next minute.
  if (us >= 1'000'000) {
    s += 1;
    us -= 1'000'000;
  } else if (us <= -1'000'000) {
    s -= 1;
    us += 1'000'000;
  }
  std::chrono::sys_time<std::chrono::microseconds> inst{std::chrono::seconds(s) + std::chrono::microseconds(us)};
  if (zone == nullptr) return floor<minutes>(inst);
  auto local = zone->to_local(inst);
  return WallTime(floor<minutes>(local.time_since_epoch()));
}

// After 10:00, a call at 10:03 yields 10:01 to 10:03; one at 11:00 yields only 10:51 to 11:00.
std::vector<WallTime> DueMinutes(WallTime last, bool have_last, WallTime now) {
  WallTime first = have_last ? last + minutes(1) : now;
  if (first < now - minutes(9)) first = now - minutes(9);
  std::vector<WallTime> out;
  for (WallTime t = first; t <= now; t += minutes(1)) out.push_back(t);
  return out;
}

std::string MinuteKey(WallTime t) {
  Civil v = Split(t);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}", static_cast<int>(v.ymd.year()),
                     static_cast<unsigned>(v.ymd.month()), static_cast<unsigned>(v.ymd.day()), v.hour,
                     v.minute);
}

}  // namespace orim::rules
