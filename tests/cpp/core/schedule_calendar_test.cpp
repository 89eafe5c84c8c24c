/*
 * Checks calendar arithmetic by round trips: day counts become civil dates and back, and
 * microsecond counts become seconds plus nanoseconds and back. Each test joins hand-picked edge
 * values with 20,000 random ones from a fixed seed, so a failure repeats. The loops use ASSERT to
 * stop at the first bad value.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <random>

#include "core/schedule/calendar.hpp"

namespace ts = tolvane_core::schedule;

TEST(ScheduleCalendar, CivilRoundTripOverTheWholeRange) {
  // Day counts and dates agree at the ends of the range, around the epoch and at random points.
  std::vector<int64_t> days = {0, -1, 1, 59, 60, -719468, ts::days_from_civil(ts::kMinYear, 1, 1),
                               ts::days_from_civil(ts::kMaxYear, 12, 31)};
  std::mt19937_64 rng(7);
  // Indices 6 and 7 are the first and last supported days, so reordering the list changes the
  // sampled range.
  std::uniform_int_distribution<int64_t> dist(days[6], days[7]);
  for (int i = 0; i < 20000; ++i) days.push_back(dist(rng));
  for (int64_t d : days) {
    const ts::CivilDate c = ts::civil_from_days(d);
    ASSERT_EQ(ts::days_from_civil(c.year, c.month, c.day), d) << d;
    ASSERT_GE(c.day, 1);
    ASSERT_LE(c.day, ts::days_in_month(c.year, c.month));
  }
  EXPECT_EQ(ts::civil_from_days(days[6]).year, ts::kMinYear);
  // 2000 is divisible by 400 and has a February 29, giving 2 days; 1900 is not, giving 1.
  EXPECT_EQ(ts::days_from_civil(2000, 3, 1) - ts::days_from_civil(2000, 2, 28), 2);
  EXPECT_EQ(ts::days_from_civil(1900, 3, 1) - ts::days_from_civil(1900, 2, 28), 1);
  EXPECT_EQ(ts::weekday_from_days(0), 4);  // 1970-01-01 was a Thursday
  EXPECT_EQ(ts::weekday_from_days(-1), 3);
}

TEST(ScheduleCalendar, MicrosConversions) {
  // Rounds towards the past: -1 µs is second -1 plus 999,999 µs, so nanos stays non-negative.
  ts::UtcDateTime dt = ts::from_micros(-1);
  const ts::CivilFields f = ts::fields_from_seconds(dt.secs);
  EXPECT_EQ(f.year, 1969);
  EXPECT_EQ(f.month, 12);
  EXPECT_EQ(f.day, 31);
  EXPECT_EQ(f.hour, 23);
  EXPECT_EQ(f.minute, 59);
  EXPECT_EQ(f.second, 59);
  EXPECT_EQ(dt.nanos, 999999000u);

  // Outside the calendar range: the current time, never an error.
  const ts::UtcDateTime now = ts::from_micros(INT64_MAX);
  EXPECT_GT(now.secs, 1'700'000'000);
  EXPECT_LT(now.secs, 4'000'000'000);
  ts::UtcDateTime out;
  EXPECT_FALSE(ts::utc_from_micros(INT64_MAX, out));
  EXPECT_FALSE(ts::utc_from_micros(INT64_MIN, out));

  // Round trip for counts within the range, the extremes included.
  const int64_t lo = ts::min_calendar_second() * 1'000'000;
  // The last second counts in full, so its final microsecond is still valid and hi + 1 is the
  // first one refused.
  const int64_t hi = ts::max_calendar_second() * 1'000'000 + 999'999;
  std::mt19937_64 rng(11);
  std::uniform_int_distribution<int64_t> dist(lo, hi);
  std::vector<int64_t> counts = {lo, hi, 0, -1, 1, 1'700'000'000'123'456};
  for (int i = 0; i < 20000; ++i) counts.push_back(dist(rng));
  for (int64_t us : counts) {
    ASSERT_TRUE(ts::utc_from_micros(us, out)) << us;
    ASSERT_EQ(ts::to_micros(out), us);
  }
  EXPECT_FALSE(ts::utc_from_micros(lo - 1, out));
  EXPECT_FALSE(ts::utc_from_micros(hi + 1, out));
}
