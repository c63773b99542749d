// Proleptic Gregorian calendar arithmetic and the date-time text the
// services answer with ("2024-05-01T12:30:00.25+02:00"), without time zone
// databases: only UTC and fixed offsets.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace orim::base {

// Days since 1970-01-01 of a civil date (negative before it).
int64_t DaysFromCivil(int64_t year, unsigned month, unsigned day);

struct CivilDate {
  int64_t year = 1970;
  unsigned month = 1;
  unsigned day = 1;
};
// The civil date of a day counted from 1970-01-01.
CivilDate CivilFromDays(int64_t days);

// A point in time: Unix seconds and the nanoseconds past them (0..999999999).
struct Stamp {
  int64_t secs = 0;
  int64_t nanos = 0;
  auto operator<=>(const Stamp&) const = default;
};

// ParseStamp reads "YYYY-MM-DDTHH:MM:SS"; then, when fraction, an optional
// "." and one or more digits (nanoseconds kept, further digits ignored);
// then, when zoned, "Z" or "+HH:MM"/"-HH:MM". Nothing may follow. The date
// and time are checked (29 February only in a leap year, no second 60); a
// stamp without a zone reads as UTC.
std::optional<Stamp> ParseStamp(std::string_view s, bool zoned, bool fraction);

}  // namespace orim::base
