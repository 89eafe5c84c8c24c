/*
 * Turns dates into day counts from 1970-01-01 and back with integer arithmetic, and builds
 * seconds, weekdays and microsecond instants on those counts. Both day conversions start the year
 * on 1 March, so a leap day comes last, and work within 400-year eras of 146097 days. Negative
 * values round down, not towards zero, so times before 1970 land on the right day.
 */
#include "core/schedule/calendar.hpp"

#include <chrono>

namespace tolvane_core::schedule {

int64_t days_from_civil(int64_t y, int m, int d) {
  y -= m <= 2;
  const int64_t era = floor_div(y, 400);
  const int64_t yoe = y - era * 400;                                   // [0, 399]
  // Months count from March = 0, and (153 * mp + 2) / 5 is the number of days before month mp:
  // April has mp = 1 and gives 155 / 5 = 31.
  const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;  // [0, 365]
  const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;           // [0, 146096]
  return era * 146097 + doe - 719468;
}

CivilDate civil_from_days(int64_t z) {
  z += 719468;
  const int64_t era = floor_div(z, 146097);
  const int64_t doe = z - era * 146097;
  // Leap days are taken out before dividing: the era's last day gives 146096 - 100 + 4 - 1 =
  // 145999, so year 399, where a plain division by 365 would give 400.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (m <= 2), m, d};
}

int weekday_from_days(int64_t days) { return static_cast<int>(floor_mod(days + 4, 7)); }

bool is_leap_year(int64_t y) { return floor_mod(y, 4) == 0 && (floor_mod(y, 100) != 0 || floor_mod(y, 400) == 0); }

int days_in_month(int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap_year(y) ? 29 : kDays[m - 1];
}

CivilFields fields_from_seconds(int64_t secs) {
  const int64_t days = floor_div(secs, 86400);
  const int64_t sod = secs - days * 86400;
  const CivilDate d = civil_from_days(days);
  return {d.year, d.month, d.day, static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60),
          static_cast<int>(sod % 60)};
}

int64_t seconds_from_fields(const CivilFields& f) {
  return days_from_civil(f.year, f.month, f.day) * 86400 + f.hour * 3600 + f.minute * 60 + f.second;
}

int64_t min_calendar_second() {
  static const int64_t v = days_from_civil(kMinYear, 1, 1) * 86400;
  return v;
}

int64_t max_calendar_second() {
  static const int64_t v = days_from_civil(kMaxYear + 1, 1, 1) * 86400 - 1;
  return v;
}

bool utc_from_micros(int64_t us, UtcDateTime& out) {
  int64_t secs = us / 1'000'000;
  int64_t rem = us % 1'000'000;
  // Division truncates towards zero: -1 us gives secs 0 and rem -1, which becomes second -1 plus
  // 999999 us.
  if (rem < 0) {
    rem += 1'000'000;
    --secs;
  }
  if (!in_calendar(secs)) return false;
  out = {secs, static_cast<uint32_t>(rem * 1000)};
  return true;
}

UtcDateTime from_micros(int64_t us) {
  UtcDateTime dt;
  if (utc_from_micros(us, dt)) return dt;
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t now_us = std::chrono::duration_cast<std::chrono::microseconds>(now).count();
  const int64_t secs = floor_div(now_us, 1'000'000);
  return {secs, static_cast<uint32_t>((now_us - secs * 1'000'000) * 1000)};
}

int64_t to_micros(const UtcDateTime& dt) { return dt.secs * 1'000'000 + dt.nanos / 1000; }

}  // namespace tolvane_core::schedule
