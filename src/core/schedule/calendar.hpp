// Calendar arithmetic for schedules: proleptic Gregorian dates over the years -262,143 to 262,142,
// UTC date-times, and the conversions between them and microsecond instants.
#pragma once

#include <compare>
#include <cstdint>

namespace tolvane_core::schedule {

inline constexpr int64_t kMinYear = -262143;
inline constexpr int64_t kMaxYear = 262142;
// Seconds in a day of the calendar (a zone's wall clock counts its days the same way).
inline constexpr int64_t kSecondsPerDay = 86400;

struct CivilDate {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

struct CivilFields {
  int64_t year;
  int month, day, hour, minute, second;
};

// Days since 1970-01-01 of a proleptic Gregorian date (any int64 year whose day count fits).
int64_t days_from_civil(int64_t year, int month, int day);
CivilDate civil_from_days(int64_t days);
// 0 = Sunday .. 6 = Saturday.
int weekday_from_days(int64_t days);
bool is_leap_year(int64_t year);
int days_in_month(int64_t year, int month);

// Floor division and the matching non-negative modulus.
constexpr int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}
constexpr int64_t floor_mod(int64_t a, int64_t b) { return a - floor_div(a, b) * b; }

// Seconds since the epoch (UTC, or a zone's wall clock counted the same way) to fields and back.
CivilFields fields_from_seconds(int64_t secs);
int64_t seconds_from_fields(const CivilFields& f);

// The first and last second of the calendar range, counted from the epoch.
int64_t min_calendar_second();
int64_t max_calendar_second();
inline bool in_calendar(int64_t secs) {
  return secs >= min_calendar_second() && secs <= max_calendar_second();
}

// A UTC date-time: whole seconds since the epoch (within the calendar range) and nanoseconds.
struct UtcDateTime {
  int64_t secs = 0;
  uint32_t nanos = 0;
  friend auto operator<=>(const UtcDateTime&, const UtcDateTime&) = default;
  friend bool operator==(const UtcDateTime&, const UtcDateTime&) = default;
};

// Microseconds to a UTC date-time; a count whose date is outside the calendar range gives the
// current time. Use `utc_from_micros` to learn whether a count is in range.
UtcDateTime from_micros(int64_t us);
bool utc_from_micros(int64_t us, UtcDateTime& out);
// Every date-time of the calendar range fits a signed 64-bit microsecond count.
int64_t to_micros(const UtcDateTime& dt);

}  // namespace tolvane_core::schedule
