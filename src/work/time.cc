// Times of the work files: the owner's zone, due markers, the ISO 8601
// texts and other forms that a due value may take.
#include <date/date.h>
#include <date/tz.h>
#include <re2/re2.h>

#include <cmath>

#include "base/py.h"
#include "base/strings.h"
#include "registry/registry.h"
#include "work/work.h"

namespace orim::work {

namespace {

using std::chrono::seconds;

// An empty text passes, so the length must be checked apart from this, as DueTS does by asking for
// exactly ten characters.
bool AllASCIIDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Checks neither for digits nor for overflow, so the text must be short and all digits; the
// longest one passed here is the six digits of microseconds. An empty text gives 0.
int Num(std::string_view s) {
  int v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Counts from 1970-01-01, so 1970-01-02 gives 1. The date must exist: both callers compare the day
// with daysIn first.
int64_t DaysFrom(int y, int m, int d) {
  return date::sys_days{date::year{y} / static_cast<unsigned>(m) / static_cast<unsigned>(d)}.time_since_epoch().count();
}

}  // namespace

Zone_t UTC() {
  // The lookup happens on the first call only; later calls return the kept pointer.
  static const date::time_zone* utc = registry::ZoneNamed("UTC");
  return utc;
}

Zone_t Zone(const base::Context& ctx, const registry::Registry* reg) {
  if (reg == nullptr) return UTC();
  auto v = reg->Value(ctx, "owner.timezone");
  if (!v || !v->IsString() || v->Str().empty()) return UTC();
  const date::time_zone* z = registry::ZoneNamed(std::string(v->Str()));
  return z != nullptr ? z : UTC();
}

double LocalToInstant(Zone_t zone, int64_t local_secs) {
  if (zone == nullptr) zone = UTC();
  date::local_seconds local{seconds{local_secs}};
  // In a gap and in an overlap alike, the first offset is the one in force
  // before the change: a skipped time moves forward by the gap, a repeated
  // one takes its earlier instant.
  date::local_info info = zone->get_info(local);
  // The offset is how far local time is ahead of UTC, hence the subtraction: at +1 hour, local
  // second 7200 is instant 3600.
  return static_cast<double>(local_secs - info.first.offset.count());
}

int daysIn(int year, int month) {
  // With 0 for a month out of range, no day from 1 upwards passes a comparison with the result.
  if (month < 1 || month > 12) return 0;
  date::year_month_day_last last{date::year{year}, date::month_day_last{date::month{static_cast<unsigned>(month)}}};
  return static_cast<int>(static_cast<unsigned>(last.day()));
}

// An empty time means 9:00, the same time that DueText leaves out, so both agree on what a bare
// date stands for.
std::optional<int64_t> DueTS(std::string_view date_text, std::string_view time_text, Zone_t zone) {
  std::string_view t = time_text.empty() ? std::string_view("9:00") : time_text;
  size_t colon = t.find(':');
  if (colon == std::string_view::npos || t.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
  std::optional<int64_t> hour = base::PyIntDigits(t.substr(0, colon));
  std::optional<int64_t> minute = base::PyIntDigits(t.substr(colon + 1));
  if (date_text.size() != 10 || date_text[4] != '-' || date_text[7] != '-') return std::nullopt;
  std::string_view ys = date_text.substr(0, 4), ms = date_text.substr(5, 2), ds = date_text.substr(8, 2);
  if (!AllASCIIDigits(ys) || !AllASCIIDigits(ms) || !AllASCIIDigits(ds)) return std::nullopt;
  int y = Num(ys), m = Num(ms), d = Num(ds);
  if (m < 1 || m > 12 || d < 1 || d > daysIn(y, m)) return std::nullopt;
  if (!hour || !minute || *hour > 23 || *minute > 59) return std::nullopt;
  // For 1970-01-02 at 9:00 this is 1 * 86400 + 9 * 3600 = 118800.
  int64_t local = DaysFrom(y, m, d) * 86400 + *hour * 3600 + *minute * 60;
  return static_cast<int64_t>(LocalToInstant(zone, local));
}

namespace {

struct Civil {
  int year = 0;
  unsigned month = 0, day = 0;
  int64_t hour = 0, minute = 0;
};

Civil LocalOf(Zone_t zone, double secs) {
  if (zone == nullptr) zone = UTC();
  // Rounds down because a plain cast rounds towards zero: -0.5 must become -1, which is 23:59 on
  // 1969-12-31 in UTC, and not 0, which is already the next day.
  date::sys_seconds sys{seconds{static_cast<int64_t>(std::floor(secs))}};
  date::local_seconds local = zone->to_local(sys);
  // Rounding down to the day keeps the rest within 0 to 86399 before 1970 too: local second -60
  // gives day -1 and a rest of 86340, so 23:59.
  auto day = date::floor<date::days>(local);
  date::year_month_day ymd{day};
  int64_t rest = (local - day).count();
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
          rest / 3600, (rest % 3600) / 60};
}

std::string DayText(const Civil& c) { return fmt::format("{:04d}-{:02d}-{:02d}", c.year, c.month, c.day); }

}  // namespace

std::string DueText(Zone_t zone, double secs) {
  Civil c = LocalOf(zone, secs);
  // Seconds are not looked at, so 09:00:59 also comes out as the day alone.
  if (c.hour == 9 && c.minute == 0) return DayText(c);
  return fmt::format("{} {:02d}:{:02d}", DayText(c), c.hour, c.minute);
}

// The day and the time of day of an instant, for the log's writer.
std::pair<std::string, std::string> LogStamp(Zone_t zone, double instant) {
  Civil c = LocalOf(zone, instant);
  return {DayText(c), fmt::format("{:02d}:{:02d}", c.hour, c.minute)};
}

std::optional<ISOTime> ParseISO(std::string_view text) {
  // Each dash and colon is optional by itself, minutes need hours and seconds need minutes, and a
  // zone may follow a bare date. A part that is absent leaves its string empty, which the code
  // below reads as 0.
  static const RE2 re(
      R"(^(\d{4})-?(\d{2})-?(\d{2})(?:[T ](\d{2})(?::?(\d{2})(?::?(\d{2})(?:[.,](\d{1,6}))?)?)?)?(Z|[+-]\d{2}(?::?\d{2}(?::?\d{2})?)?)?$)");
  std::string y, mo, d, h, mi, s, frac, zone;
  if (!RE2::FullMatch(text, re, &y, &mo, &d, &h, &mi, &s, &frac, &zone)) return std::nullopt;
  int year = Num(y), month = Num(mo), day = Num(d);
  int hour = h.empty() ? 0 : Num(h), minute = mi.empty() ? 0 : Num(mi), second = s.empty() ? 0 : Num(s);
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month)) return std::nullopt;
  if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
  int micros = 0;
  if (!frac.empty()) {
    // The digits are a fraction, so zeros go on the right: "5" becomes 500000 microseconds. The
    // pattern allows six digits at most, which keeps the count of zeros from going below 0.
    std::string padded = frac + std::string(6 - frac.size(), '0');
    micros = Num(padded);
  }
  int64_t offset = 0;
  bool zoned = !zone.empty();
  // "Z" and a missing zone both leave the offset at 0; only the zoned flag tells them apart.
  // Without its colons "+01:30" reads as 0130, an offset of 5400.
  if (zoned && zone != "Z") {
    int sign = zone[0] == '-' ? -1 : 1;
    std::string digits;
    for (char c : zone.substr(1)) {
      if (c != ':') digits.push_back(c);
    }
    int64_t oh = Num(std::string_view(digits).substr(0, 2));
    int64_t om = digits.size() >= 4 ? Num(std::string_view(digits).substr(2, 2)) : 0;
    int64_t os = digits.size() >= 6 ? Num(std::string_view(digits).substr(4, 2)) : 0;
    offset = sign * (oh * 3600 + om * 60 + os);
  }
  int64_t whole = DaysFrom(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  return ISOTime{static_cast<double>(whole) + micros / 1e6, zoned};
}

// Null and the empty string succeed with no due time, while a string of white space alone is
// refused. Numbers and booleans count as epoch seconds, whatever the zone.
Result<std::optional<double>> ParseDue(const json::Value& value, Zone_t zone) {
  auto bad = []() {
    return Invalid({{"due_at", "epoch seconds or ISO 8601 like 2026-11-02T09:00 (owner's time zone)"}});
  };
  if (value.IsNull()) return std::optional<double>();
  if (const bool* b = value.IfBool()) return std::optional<double>(*b ? 1.0 : 0.0);
  if (const json::Number* n = value.IfNumber()) {
    std::optional<double> v = base::ParseFloat(n->Text);
    if (!v || !std::isfinite(*v)) return bad();
    return std::optional<double>(*v);
  }
  if (const std::string* s = value.IfString()) {
    if (s->empty()) return std::optional<double>();
    std::optional<ISOTime> t = ParseISO(base::TrimPySpace(*s));
    if (!t) return bad();
    // ParseISO has already taken the named offset off, so the owner's zone must not be applied as
    // well.
    if (t->Zoned) return std::optional<double>(t->Instant);
    // The fields are wall-clock time in the owner's zone.
    double whole = std::floor(t->Instant);
    double frac = t->Instant - whole;
    return std::optional<double>(LocalToInstant(zone, static_cast<int64_t>(whole)) + frac);
  }
  return bad();
}

}  // namespace orim::work
