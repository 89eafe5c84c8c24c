#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "core/schedule/schedule.hpp"
#include "schedule_test_util.hpp"

namespace ts = tolvane_core::schedule;
using schedule_test::iso;
using schedule_test::utc;

namespace {

// The first `n` fire times after `after`, each answer fed back as the next `after`.
std::vector<std::string> fires(const ts::Schedule& s, const std::string& after, int n) {
  auto c = s.compile();
  if (!c) return {"error: " + c.error().message()};
  std::vector<std::string> out;
  ts::UtcDateTime t = utc(after);
  for (int i = 0; i < n; ++i) {
    auto r = c->next_after(t);
    if (!r) {
      out.push_back("error: " + r.error().message());
      break;
    }
    if (!*r) {
      out.push_back("none");
      break;
    }
    out.push_back(iso(**r));
    t = **r;
  }
  return out;
}

ts::Schedule cron(std::string expr, std::string zone) { return {ts::Cron{std::move(expr), std::move(zone), true}}; }

ts::Schedule every(double secs, const std::string& anchor, std::string zone) {
  return {ts::Interval{secs, ts::to_micros(utc(anchor)), std::move(zone)}};
}

ts::Schedule rrule(std::string text, std::string zone) { return {ts::RRule{std::move(text), std::move(zone)}}; }

struct FireCase {
  const char* what;
  ts::Schedule schedule;
  const char* after;
  std::vector<std::string> expected;
};

}  // namespace

// Fire times across daylight-saving changes in Europe/Berlin (clocks go forward at 02:00 on the
// last Sunday of March and back at 03:00 on the last Sunday of October) and Australia/Sydney
// (forward at 02:00 on the first Sunday of October, back at 03:00 on the first Sunday of April).
TEST(ScheduleFire, AcrossDaylightSavingChanges) {
  const std::vector<FireCase> cases = {
      // cron: a fixed hour inside the skipped hour fires once at the end of the gap
      {"cron skipped hour, Berlin", cron("30 2 * * *", "Europe/Berlin"), "2025-03-28T12:00:00Z",
       {"2025-03-29T01:30:00Z", "2025-03-30T01:00:00Z", "2025-03-31T00:30:00Z"}},
      // cron: a fixed hour in the repeated hour fires in the first pass only
      {"cron repeated hour, Berlin", cron("30 2 * * *", "Europe/Berlin"), "2025-10-25T12:00:00Z",
       {"2025-10-26T00:30:00Z", "2025-10-27T01:30:00Z"}},
      // cron: a pattern for every hour keeps firing through both passes and skips the gap
      {"cron every half hour, Berlin autumn", cron("*/30 * * * *", "Europe/Berlin"), "2025-10-26T00:00:00Z",
       {"2025-10-26T00:30:00Z", "2025-10-26T01:00:00Z", "2025-10-26T01:30:00Z", "2025-10-26T02:00:00Z"}},
      {"cron every half hour, Berlin spring", cron("*/30 * * * *", "Europe/Berlin"), "2025-03-30T00:00:00Z",
       {"2025-03-30T00:30:00Z", "2025-03-30T01:00:00Z", "2025-03-30T01:30:00Z"}},
      {"cron skipped hour, Sydney", cron("30 2 * * *", "Australia/Sydney"), "2025-10-03T00:00:00Z",
       {"2025-10-03T16:30:00Z", "2025-10-04T16:00:00Z", "2025-10-05T15:30:00Z"}},
      {"cron repeated hour, Sydney", cron("30 2 * * *", "Australia/Sydney"), "2025-04-04T00:00:00Z",
       {"2025-04-04T15:30:00Z", "2025-04-05T15:30:00Z", "2025-04-06T16:30:00Z"}},
      {"cron hourly, Sydney autumn", cron("0 * * * *", "Australia/Sydney"), "2025-04-05T14:30:00Z",
       {"2025-04-05T15:00:00Z", "2025-04-05T16:00:00Z", "2025-04-05T17:00:00Z"}},
      // cron after 2037: the zone's rules continue (Berlin is on summer time in July 2040)
      {"cron after 2037", cron("0 12 * * *", "Europe/Berlin"), "2040-07-01T00:00:00Z", {"2040-07-01T10:00:00Z"}},
      {"cron skipped hour after 2037", cron("30 2 * * *", "America/New_York"), "2045-03-11T12:00:00Z",
       {"2045-03-12T07:00:00Z", "2045-03-13T06:30:00Z"}},
      // interval below one day: absolute time, the zone plays no part
      {"interval hourly, Berlin spring", every(3600, "2025-03-29T00:00:00Z", "Europe/Berlin"), "2025-03-29T23:30:00Z",
       {"2025-03-30T00:00:00Z", "2025-03-30T01:00:00Z", "2025-03-30T02:00:00Z"}},
      // interval of whole days: the anchor's local time of day
      {"interval daily 09:00, Berlin spring", every(86400, "2025-03-28T08:00:00Z", "Europe/Berlin"),
       "2025-03-28T12:00:00Z", {"2025-03-29T08:00:00Z", "2025-03-30T07:00:00Z", "2025-03-31T07:00:00Z"}},
      {"interval daily 09:00, Berlin autumn", every(86400, "2025-10-24T07:00:00Z", "Europe/Berlin"),
       "2025-10-25T12:00:00Z", {"2025-10-26T08:00:00Z", "2025-10-27T08:00:00Z"}},
      {"interval daily 02:30 into the gap, Berlin", every(86400, "2025-03-28T01:30:00Z", "Europe/Berlin"),
       "2025-03-29T12:00:00Z", {"2025-03-30T01:00:00Z", "2025-03-31T00:30:00Z"}},
      {"interval daily 02:30 repeated, Berlin", every(86400, "2025-10-24T00:30:00Z", "Europe/Berlin"),
       "2025-10-25T12:00:00Z", {"2025-10-26T00:30:00Z", "2025-10-27T01:30:00Z"}},
      {"interval daily 02:30 into the gap, Sydney", every(86400, "2025-10-02T16:30:00Z", "Australia/Sydney"),
       "2025-10-03T20:00:00Z", {"2025-10-04T16:00:00Z", "2025-10-05T15:30:00Z"}},
      {"interval 1.5 days steps two", every(129600, "2025-01-01T09:00:00Z", "UTC"), "2025-01-01T09:00:00Z",
       {"2025-01-03T09:00:00Z", "2025-01-05T09:00:00Z"}},
      // rrule: a local start time that is skipped takes the offset before the gap (02:30 -> 03:30)
      {"rrule daily 02:30, Berlin spring", rrule("DTSTART:20250328T023000\nRRULE:FREQ=DAILY", "Europe/Berlin"),
       "2025-03-28T00:00:00Z", {"2025-03-28T01:30:00Z", "2025-03-29T01:30:00Z", "2025-03-30T01:30:00Z", "2025-03-31T00:30:00Z"}},
      // ... and is found whenever it is asked for: from before the gap and from after it
      {"rrule daily 02:30 asked before the gap, New York",
       rrule("DTSTART:20250308T023000\nRRULE:FREQ=DAILY", "America/New_York"), "2025-03-09T06:30:00Z",
       {"2025-03-09T07:30:00Z", "2025-03-10T06:30:00Z"}},
      {"rrule daily 02:30 asked after the gap, New York",
       rrule("DTSTART:20250308T023000\nRRULE:FREQ=DAILY", "America/New_York"), "2025-03-09T07:29:59Z",
       {"2025-03-09T07:30:00Z", "2025-03-10T06:30:00Z"}},
      {"rrule daily 02:30, Berlin autumn", rrule("DTSTART:20251024T023000\nRRULE:FREQ=DAILY", "Europe/Berlin"),
       "2025-10-25T12:00:00Z", {"2025-10-26T00:30:00Z", "2025-10-27T01:30:00Z"}},
      {"rrule daily 09:00, Sydney spring", rrule("DTSTART:20251001T090000\\nRRULE:FREQ=DAILY", "Australia/Sydney"),
       "2025-10-03T12:00:00Z", {"2025-10-03T23:00:00Z", "2025-10-04T22:00:00Z", "2025-10-05T22:00:00Z"}},
      {"rrule hourly, Sydney autumn",
       rrule("DTSTART;TZID=Australia/Sydney:20250405T000000\nRRULE:FREQ=HOURLY", "UTC"), "2025-04-05T14:30:00Z",
       // 02:00 and 02:30 local occur twice; an hourly rule counts wall-clock hours, so the second
       // 02:00 (16:00Z) is not a separate occurrence.
       {"2025-04-05T15:00:00Z", "2025-04-05T17:00:00Z"}},
      {"rrule count", rrule("DTSTART:20250101T090000Z\nRRULE:FREQ=DAILY;COUNT=3", "UTC"), "2024-12-31T00:00:00Z",
       {"2025-01-01T09:00:00Z", "2025-01-02T09:00:00Z", "2025-01-03T09:00:00Z", "none"}},
      {"rrule after 2037", rrule("DTSTART:20400701T090000\nRRULE:FREQ=DAILY", "Europe/Berlin"), "2040-07-01T00:00:00Z",
       {"2040-07-01T07:00:00Z"}},
      {"interval daily after 2037", every(86400, "2040-03-20T08:00:00Z", "Europe/Berlin"), "2040-03-30T12:00:00Z",
       {"2040-03-31T07:00:00Z"}},
      {"continuous", {ts::Continuous{30}}, "2025-01-01T00:00:00Z", {"none"}},
  };
  for (const FireCase& c : cases) EXPECT_EQ(fires(c.schedule, c.after, static_cast<int>(c.expected.size())), c.expected) << c.what;
}

namespace {

// A wall-clock time (seconds counted as if local time were UTC) as an RFC 5545 local date-time.
std::string local_text(int64_t wall) {
  const ts::CivilFields f = ts::fields_from_seconds(wall);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04lld%02d%02dT%02d%02d%02d", static_cast<long long>(f.year), f.month, f.day, f.hour,
                f.minute, f.second);
  return buf;
}

// Asks `c` for its next fire from every five minutes within six hours of `at`, from the
// transition itself and from each fire and the seconds around it: each answer must be the first
// of the fires found by following the schedule from a day before.
void expect_answer_whenever_asked(const ts::Compiled& c, int64_t at, const std::string& what) {
  std::vector<int64_t> fires;
  for (int64_t t = at - 86400; fires.size() < 2000 && (fires.empty() || fires.back() <= at + 2 * 86400);) {
    auto r = c.next_after({t, 0});
    ASSERT_TRUE(r && *r) << what;
    fires.push_back((*r)->secs);
    t = (*r)->secs;
  }
  std::vector<int64_t> asks = {at - 1, at, at + 1};
  for (int64_t t = at - 6 * 3600; t <= at + 6 * 3600; t += 300) asks.push_back(t);
  for (int64_t f : fires)
    if (f >= at - 6 * 3600 && f <= at + 6 * 3600) asks.insert(asks.end(), {f - 1, f, f + 1});
  for (int64_t a : asks) {
    auto r = c.next_after({a, 0});
    ASSERT_TRUE(r && *r) << what;
    const int64_t want = *std::upper_bound(fires.begin(), fires.end(), a);
    ASSERT_EQ(iso(**r), iso({want, 0})) << what << ", asked from " << iso({a, 0});
  }
}

}  // namespace

// Around the offset changes of zones of every kind (an hour forward and back, half an hour at
// Lord Howe, at midnight in Santiago, a whole day skipped in Apia), every schedule gives the same
// next fire from any moment before it: inside a gap or a repeated hour, just after them or just
// before, for daily times placed before, at the edges of and inside the changed stretch, and for
// hourly and quarter-hour rules.
TEST(ScheduleFire, AnswerNearAGapOrRepeatDoesNotDependOnWhenAsked) {
  const std::pair<const char*, const char*> changes[] = {
      {"America/New_York", "2025-03-01T00:00:00Z"}, {"America/New_York", "2025-10-01T00:00:00Z"},
      {"Europe/Berlin", "2025-03-01T00:00:00Z"},    {"Europe/Berlin", "2025-10-01T00:00:00Z"},
      {"Australia/Sydney", "2025-04-01T00:00:00Z"}, {"Australia/Sydney", "2025-09-01T00:00:00Z"},
      {"Australia/Lord_Howe", "2025-04-01T00:00:00Z"}, {"Australia/Lord_Howe", "2025-09-01T00:00:00Z"},
      {"America/Santiago", "2025-04-01T00:00:00Z"}, {"America/Santiago", "2025-09-01T00:00:00Z"},
      {"Pacific/Apia", "2011-12-20T00:00:00Z"},
  };
  for (const auto& [zone, from] : changes) {
    auto z = ts::load_zone(zone);
    ASSERT_TRUE(z) << zone;
    const auto tr = z->next_transition(utc(from).secs);
    ASSERT_TRUE(tr) << zone;
    // The wall-clock stretch skipped or repeated, and times of day before, on and in it.
    const int64_t lo = tr->at + std::min(tr->off_before, tr->off_after);
    const int64_t hi = tr->at + std::max(tr->off_before, tr->off_after);
    std::vector<std::pair<std::string, ts::Schedule>> schedules;
    for (int64_t wall : {lo - 1800, lo, lo + 900, (lo + hi) / 2, hi - 60, hi, hi + 1800}) {
      const int64_t start = wall - 3 * 86400;
      const ts::CivilFields f = ts::fields_from_seconds(start);
      schedules.emplace_back("daily rrule " + local_text(start),
                             rrule("DTSTART:" + local_text(start) + "\nRRULE:FREQ=DAILY", zone));
      schedules.emplace_back("daily cron " + local_text(start),
                             cron(std::to_string(f.minute) + " " + std::to_string(f.hour) + " * * *", zone));
      schedules.emplace_back("daily interval " + local_text(start),
                             every(86400, iso({z->resolve(start).first, 0}), zone));
    }
    const std::string day = local_text(lo - 3 * 86400).substr(0, 8);
    for (const char* rule : {"FREQ=HOURLY", "FREQ=HOURLY;BYMINUTE=15,45", "FREQ=MINUTELY;INTERVAL=15"})
      schedules.emplace_back(rule, rrule("DTSTART:" + day + "T000000\nRRULE:" + std::string(rule), zone));
    for (const char* expr : {"0 * * * *", "15,45 * * * *", "*/15 * * * *"}) schedules.emplace_back(expr, cron(expr, zone));
    for (const auto& [what, s] : schedules) {
      auto c = s.compile();
      ASSERT_TRUE(c) << what << ": " << c.error().message();
      expect_answer_whenever_asked(*c, tr->at, std::string(zone) + " " + from + ", " + what);
    }
  }
}

TEST(ScheduleFire, CronBasics) {
  const std::vector<FireCase> cases = {
      {"every 15 minutes from a fire", cron("*/15 * * * *", "UTC"), "2025-06-01T10:15:00Z", {"2025-06-01T10:30:00Z"}},
      {"just before a fire", cron("*/15 * * * *", "UTC"), "2025-06-01T10:14:59.999999Z", {"2025-06-01T10:15:00Z"}},
      {"six fields, seconds first", cron("30 0 12 * * *", "UTC"), "2025-06-01T00:00:00Z", {"2025-06-01T12:00:30Z"}},
      {"seven fields with a year", cron("0 0 0 1 1 * 2030", "UTC"), "2025-06-01T00:00:00Z",
       {"2030-01-01T00:00:00Z", "none"}},
      {"names and ranges", cron("0 9 * JAN-MAR MON-FRI", "UTC"), "2025-03-28T10:00:00Z",
       {"2025-03-31T09:00:00Z", "2026-01-01T09:00:00Z"}},
      {"last day of month", cron("0 0 L * *", "UTC"), "2024-02-01T00:00:00Z", {"2024-02-29T00:00:00Z", "2024-03-31T00:00:00Z"}},
      {"days before the last", cron("0 0 L-2 * *", "UTC"), "2025-06-01T00:00:00Z", {"2025-06-28T00:00:00Z"}},
      {"last weekday", cron("0 0 LW * *", "UTC"), "2025-05-01T00:00:00Z", {"2025-05-30T00:00:00Z"}},
      {"question mark", cron("0 0 ? * MON", "UTC"), "2025-06-01T00:00:00Z", {"2025-06-02T00:00:00Z"}},
      {"nearest weekday", cron("0 0 15W * *", "UTC"), "2025-06-01T00:00:00Z", {"2025-06-16T00:00:00Z", "2025-07-15T00:00:00Z"}},
      {"last Friday", cron("0 0 * * 5L", "UTC"), "2025-06-01T00:00:00Z", {"2025-06-27T00:00:00Z"}},
      {"second Tuesday", cron("0 0 * * TUE#2", "UTC"), "2025-06-01T00:00:00Z", {"2025-06-10T00:00:00Z"}},
      {"day of month or weekday", cron("0 0 13 * 5", "UTC"), "2025-06-01T00:00:00Z",
       {"2025-06-06T00:00:00Z", "2025-06-13T00:00:00Z", "2025-06-20T00:00:00Z"}},
      {"day of month and weekday", {ts::Cron{"0 0 13 * 5", std::string("UTC"), false}}, "2025-01-01T00:00:00Z",
       {"2025-06-13T00:00:00Z", "2026-02-13T00:00:00Z"}},
      {"MON-SUN reaches Sunday", cron("0 0 * * MON-SUN", "UTC"), "2025-06-07T12:00:00Z", {"2025-06-08T00:00:00Z"}},
      {"7 is Sunday", cron("0 0 * * 7", "UTC"), "2025-06-01T12:00:00Z", {"2025-06-08T00:00:00Z"}},
      {"nickname in capitals", cron("@DAILY", "UTC"), "2025-06-01T12:00:00Z", {"2025-06-02T00:00:00Z"}},
      {"never matches", cron("0 0 30 2 *", "UTC"), "2025-06-01T12:00:00Z", {"none"}},
      {"leap day", cron("0 0 29 2 *", "Europe/Berlin"), "2025-06-01T12:00:00Z", {"2028-02-28T23:00:00Z"}},
  };
  for (const FireCase& c : cases) EXPECT_EQ(fires(c.schedule, c.after, static_cast<int>(c.expected.size())), c.expected) << c.what;
}

TEST(ScheduleFire, IntervalIsStrictlyLaterDespiteRounding) {
  // 0.1 s: k * 0.1 * 1e6 rounds down onto `after` itself for several k; every answer must still
  // move on, by exactly one step.
  for (double step : {0.1, 0.2, 0.3, 0.7, 1.1, 2.3}) {
    ts::Schedule s{ts::Interval{step, 0, std::string("UTC")}};
    auto c = s.compile();
    ASSERT_TRUE(c);
    ts::UtcDateTime t = ts::from_micros(0);
    int64_t prev = 0;
    for (int i = 1; i <= 200; ++i) {
      auto r = c->next_after(t);
      ASSERT_TRUE(r && *r);
      const int64_t us = ts::to_micros(**r);
      ASSERT_GT(us, prev) << step << " " << i;
      ASSERT_EQ(us, static_cast<int64_t>(std::llround(i * step * 1e6))) << step << " " << i;
      prev = us;
      t = **r;
    }
  }
  // Below one microsecond every microsecond is a fire: the next one is one microsecond on.
  for (double step : {1e-7, 5e-7, 1e-300}) {
    ts::Schedule s{ts::Interval{step, 0, std::string("UTC")}};
    auto r = s.next_after(utc("2025-01-01T00:00:00.000005Z"));
    ASSERT_TRUE(r && *r);
    EXPECT_EQ(iso(**r), "2025-01-01T00:00:00.000006Z");
  }
}

TEST(ScheduleFire, HugeIntervalsAndFarAnchorsDoNotOverflow) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::string range_error = "the next fire time lies beyond the supported calendar range";
  struct Case {
    double step;
    int64_t anchor;
    const char* after;
    std::string expected;
  };
  const int64_t last_us = ts::max_calendar_second() * 1'000'000;
  const std::vector<Case> cases = {
      {1e308, 0, "2025-01-01T00:00:00Z", "error: " + range_error},
      {inf, 0, "2025-01-01T00:00:00Z", "error: " + range_error},
      {1e308, ts::to_micros(utc("2030-01-01T00:00:00Z")), "2025-01-01T00:00:00Z", "2030-01-01T00:00:00Z"},
      {86399.0, last_us - 1'000'000, "2025-01-01T00:00:00Z", "+262142-12-31T23:59:58Z"},
      {60, last_us, "+262142-12-31T23:59:59Z", "error: " + range_error},
      {1e15, 0, "2025-01-01T00:00:00Z", "error: " + range_error},
      {-inf, 0, "2025-01-01T00:00:00Z", "error: interval must be positive"},
      {nan, 0, "2025-01-01T00:00:00Z", "error: interval must be positive"},
      {0, 0, "2025-01-01T00:00:00Z", "error: interval must be positive"},
      {-5, 0, "2025-01-01T00:00:00Z", "error: interval must be positive"},
  };
  for (const Case& c : cases) {
    ts::Schedule s{ts::Interval{c.step, c.anchor, std::string("UTC")}};
    ASSERT_TRUE(s.compile()) << c.step;  // compile does not judge the step
    ts::UtcDateTime after = utc(c.after);
    if (c.after[0] == '+') after = {ts::max_calendar_second(), 0};
    auto r = s.next_after(after);
    std::string got = !r ? "error: " + r.error().message() : !*r ? "none" : iso(**r);
    if (got.rfind("262142", 0) == 0) got = "+" + got;
    EXPECT_EQ(got, c.expected) << c.step;
  }
}

TEST(ScheduleFire, EveryKindAnswersStrictlyLater) {
  std::mt19937_64 rng(3);
  const std::vector<ts::Schedule> schedules = {
      cron("*/7 * * * *", "Europe/Berlin"),
      cron("0 30 1-3 * * *", "Australia/Sydney"),
      cron("15 2 * 3,10 SUN", "Europe/London"),
      every(0.1, "2025-01-01T00:00:00Z", "UTC"),
      every(86400, "2025-01-01T01:30:00Z", "Europe/London"),
      every(90061.5, "2025-01-01T00:00:00.5Z", "America/Santiago"),
      rrule("DTSTART:20250101T023000\nRRULE:FREQ=MINUTELY;INTERVAL=17", "Europe/Berlin"),
      rrule("DTSTART:20250101T023000\nRRULE:FREQ=WEEKLY;BYDAY=SU;BYHOUR=1,2,3", "Australia/Sydney"),
  };
  std::uniform_int_distribution<int64_t> when(ts::to_micros(utc("2025-01-01T00:00:00Z")),
                                             ts::to_micros(utc("2027-01-01T00:00:00Z")));
  for (const auto& s : schedules) {
    auto c = s.compile();
    ASSERT_TRUE(c);
    for (int i = 0; i < 300; ++i) {
      const ts::UtcDateTime after = ts::from_micros(when(rng));
      auto r = c->next_after(after);
      ASSERT_TRUE(r && *r) << s.tag();
      ASSERT_GT(**r, after) << s.tag() << " " << iso(after);
    }
  }
}

TEST(ScheduleFire, CronLatestAtOrBeforeAgreesWithForwardSearch) {
  std::mt19937_64 rng(5);
  const std::vector<ts::Schedule> schedules = {
      cron("0 9 * * MON-FRI", "Europe/Berlin"), cron("*/20 * * * *", "Australia/Sydney"),
      cron("30 2 * * *", "Europe/Berlin"),      cron("0 0 L * *", "America/New_York"),
      cron("0 0 29 2 *", "UTC"),
  };
  std::uniform_int_distribution<int64_t> when(ts::to_micros(utc("2025-01-01T00:00:00Z")),
                                             ts::to_micros(utc("2027-01-01T00:00:00Z")));
  const ts::UtcDateTime floor = utc("2020-01-01T00:00:00Z");
  for (const auto& s : schedules) {
    auto c = s.compile();
    ASSERT_TRUE(c);
    for (int i = 0; i < 200; ++i) {
      const ts::UtcDateTime at = ts::from_micros(when(rng));
      auto prev = c->latest_at_or_before(at, floor);
      ASSERT_TRUE(prev);
      ASSERT_LE(*prev, at);
      // The fire after it lies beyond `at`, and it is itself a fire.
      auto next = c->next_after(*prev);
      ASSERT_TRUE(next && *next);
      ASSERT_GT(**next, at) << iso(at) << " prev " << iso(*prev);
      auto same = c->next_after({prev->secs - 1, 0});
      ASSERT_EQ(**same, *prev) << std::get<ts::Cron>(s.kind).cron << " at " << iso(at) << " prev " << iso(*prev);
    }
    // An exact hit counts.
    auto first = c->next_after(utc("2026-01-01T00:00:00Z"));
    EXPECT_EQ(c->latest_at_or_before(**first, floor), **first);
  }
  auto c = cron("0 0 29 2 *", "UTC").compile();
  EXPECT_FALSE(c->latest_at_or_before(utc("2027-01-01T00:00:00Z"), utc("2024-03-01T00:00:00Z")));
}

TEST(ScheduleFire, RareAndImpossibleRulesAnswerQuickly) {
  const char* texts[] = {
      "DTSTART:20250101T000000Z\nRRULE:FREQ=MINUTELY;BYMONTH=4;BYMONTHDAY=31",
      "DTSTART:20250101T000000Z\nRRULE:FREQ=SECONDLY;BYMONTH=2;BYMONTHDAY=30",
      "DTSTART:20250101T000000Z\nRRULE:FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30",
      "DTSTART:20250101T000000Z\nRRULE:FREQ=YEARLY;BYYEARDAY=366;BYMONTHDAY=1",
      "DTSTART:20250101T000000Z\nRRULE:FREQ=MINUTELY;BYYEARDAY=366;BYMONTHDAY=1;COUNT=3",
      "DTSTART:20250101T000000Z\nRRULE:FREQ=DAILY\nEXRULE:FREQ=DAILY",
  };
  for (const char* t : texts) {
    const auto start = std::chrono::steady_clock::now();
    auto r = rrule(t, "UTC").next_after(utc("2025-06-01T00:00:00Z"));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(r) << t << ": " << r.error().message();
    EXPECT_FALSE(*r) << t;
    // Generous, for a loaded machine under the sanitizers: the bound is on work, not time; this
    // only catches a search without a bound.
    EXPECT_LT(ms.count(), 30000) << t;
  }
  // Rare but possible: Feb 29 on a Monday comes every 28 years or so.
  auto r = rrule("DTSTART:20250101T000000Z\nRRULE:FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=29;BYDAY=MO", "UTC")
               .next_after(utc("2025-01-01T00:00:00Z"));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(iso(**r), "2044-02-29T00:00:00Z");
}

// Cron searches end within their horizon however far the reference time lies from the zone's first
// offset change, and a year field reaches past it without scanning every year up to its last.
TEST(ScheduleFire, CronSearchesStayWithinTheirHorizon) {
  struct Case {
    const char* expr;
    bool day_or;
    const char* zone;
    int64_t year;  // asked from January 1 of this year
    std::string expected;
  };
  const std::vector<Case> cases = {
      // never matches: the nearest weekday to the 15th is never a Sunday
      {"0 * 15W * 0", false, "America/New_York", -262000, "none"},
      {"0 * 15W * 0", false, "America/New_York", -100000, "none"},
      {"0 * 15W * 0", false, "America/New_York", 1800, "none"},
      {"0 * 15W * 0", false, "America/New_York", 2025, "none"},
      {"0 0 0 15W * 0 1-9999", false, "America/New_York", -262000, "none"},
      {"0 0 0 15W * 0 1-9999", false, "America/New_York", 2025, "none"},
      // a year field: Monday February 29 of 2044, from 264,000 years before
      {"0 0 0 29 2 1 2044", false, "America/New_York", -262000, "2044-02-29T05:00:00Z"},
      // 2425 repeats 2025's calendar (no February 29) and is passed over; 2504 has one
      {"0 0 0 29 2 * 2025,2425,2504", true, "UTC", 2025, "2504-02-29T00:00:00Z"},
  };
  for (const Case& c : cases) {
    auto compiled = ts::Schedule{ts::Cron{c.expr, std::string(c.zone), c.day_or}}.compile();
    ASSERT_TRUE(compiled) << c.expr;
    auto r = compiled->next_after({ts::seconds_from_fields({c.year, 1, 1, 0, 0, 0}), 0});
    ASSERT_TRUE(r) << c.expr;
    EXPECT_EQ(*r ? iso(**r) : "none", c.expected) << c.expr << " from " << c.year;
  }
  // Backwards over the whole calendar range.
  const ts::UtcDateTime lowest{ts::min_calendar_second(), 0}, last{ts::max_calendar_second(), 0};
  auto never = ts::Schedule{ts::Cron{"0 * 15W * 0", std::string("America/New_York"), false}}.compile();
  EXPECT_FALSE(never->latest_at_or_before(last, lowest));
  auto leap = ts::Schedule{ts::Cron{"0 0 0 29 2 * 2025,2425,2504", std::string("UTC"), true}}.compile();
  auto prev = leap->latest_at_or_before(last, lowest);
  ASSERT_TRUE(prev);
  EXPECT_EQ(iso(*prev), "2504-02-29T00:00:00Z");
}

// Recurrence sets: rule lines are bounded, every COUNT of a set is counted within one budget that
// leaves each rule its share, and any reference time is answered.
TEST(ScheduleFire, RecurrenceSetsStayWithinTheirBounds) {
  // `n` rules with a COUNT that never completes (February 30), then `tail`.
  auto set = [](std::size_t n, const std::string& tail = "") {
    std::string text = "DTSTART:20250101T090000Z";
    for (std::size_t i = 0; i < n; ++i)
      text += "\nRRULE:FREQ=YEARLY;BYMONTH=2;BYMONTHDAY=30;COUNT=" + std::to_string(100 + i);
    return text + tail;
  };
  const std::size_t limit = ts::RecurrenceSet::kMaxRuleLines;
  const std::string refusal =
      "invalid rrule: RRule validation error: a recurrence set holds at most 100 RRULE and EXRULE lines";
  for (const std::string& text : {set(1000), set(limit + 1), set(limit, "\nEXRULE:FREQ=DAILY;COUNT=1")}) {
    auto v = rrule(text, "UTC").validate();
    ASSERT_FALSE(v) << text.size();
    EXPECT_EQ(v.error().message(), refusal);
  }
  EXPECT_TRUE(rrule(set(limit), "UTC").validate());
  // 99 rules that use up their share, and one whose three occurrences are all counted.
  EXPECT_EQ(fires(rrule(set(limit - 1, "\nRRULE:FREQ=DAILY;COUNT=3"), "UTC"), "2024-12-31T00:00:00Z", 4),
            (std::vector<std::string>{"2025-01-01T09:00:00Z", "2025-01-02T09:00:00Z", "2025-01-03T09:00:00Z", "none"}));
  auto parsed = ts::parse_rrule("DTSTART:20250101T090000\nRRULE:FREQ=DAILY", *ts::load_zone("Pacific/Apia"));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->first_at_or_after(std::numeric_limits<int64_t>::min()), utc("2024-12-31T20:00:00Z").secs);
  EXPECT_FALSE(parsed->first_at_or_after(std::numeric_limits<int64_t>::max()));
}

TEST(ScheduleZone, RulesContinuePast2037AndLinksKeepTheirNames) {
  auto berlin = ts::load_zone("Europe/Berlin");
  ASSERT_TRUE(berlin);
  EXPECT_EQ(berlin->offset_at(utc("2040-07-15T12:00:00Z").secs), 7200);
  EXPECT_EQ(berlin->offset_at(utc("2040-01-15T12:00:00Z").secs), 3600);
  EXPECT_EQ(berlin->offset_at(utc("2400-07-15T12:00:00Z").secs), 7200);
  // 2045-03-12 02:30 does not exist in New York; 2045-11-05 01:30 exists twice.
  auto ny = ts::load_zone("America/New_York");
  ASSERT_TRUE(ny);
  EXPECT_EQ(ny->resolve(utc("2045-03-12T02:30:00Z").secs).kind, ts::TimeZone::Local::Kind::Skipped);
  const auto rep = ny->resolve(utc("2045-11-05T01:30:00Z").secs);
  EXPECT_EQ(rep.kind, ts::TimeZone::Local::Kind::Repeated);
  EXPECT_EQ(iso({rep.first, 0}), "2045-11-05T05:30:00Z");
  EXPECT_EQ(iso({rep.second, 0}), "2045-11-05T06:30:00Z");
  EXPECT_EQ(ts::load_zone("US/Samoa")->name(), "US/Samoa");
  for (const char* bad : {"localtime", "posix/UTC", "right/UTC", "/etc/passwd", "Europe/../Europe/Berlin", "UTC "})
    EXPECT_FALSE(ts::load_zone(bad)) << bad;
}

// The zone library lists rule-based transitions only about 400 years ahead; later ones repeat the
// 400-year Gregorian cycle, as the offsets do, so a fire time past the listing is on the right
// side of each change (New York's noon in July 2488 is 16:00 UTC, its daylight time).
TEST(ScheduleZone, TransitionsGoOnPastFourHundredYears) {
  struct Case {
    const char* zone;
    const char* at;
    const char* next;  // "at off_before off_after", or "none"
    const char* prev;
  };
  const Case cases[] = {
      {"America/New_York", "2437-06-01T00:00:00Z", "2437-11-01T06:00:00Z -14400 -18000",
       "2437-03-08T07:00:00Z -18000 -14400"},
      {"America/New_York", "2437-12-01T00:00:00Z", "2438-03-14T07:00:00Z -18000 -14400",
       "2437-11-01T06:00:00Z -14400 -18000"},
      {"America/New_York", "2488-07-01T00:00:00Z", "2488-11-07T06:00:00Z -14400 -18000",
       "2488-03-14T07:00:00Z -18000 -14400"},
      {"America/New_York", "2488-11-07T06:00:00Z", "2489-03-13T07:00:00Z -18000 -14400",
       "2488-11-07T06:00:00Z -14400 -18000"},
      {"America/New_York", "262088-07-01T00:00:00Z", "262088-11-07T06:00:00Z -14400 -18000",
       "262088-03-14T07:00:00Z -18000 -14400"},
      {"Australia/Lord_Howe", "2488-07-01T00:00:00Z", "2488-10-02T15:30:00Z 37800 39600",
       "2488-04-03T15:00:00Z 39600 37800"},
      {"Europe/Berlin", "2837-06-01T00:00:00Z", "2837-10-25T01:00:00Z 7200 3600", "2837-03-29T01:00:00Z 3600 7200"},
      {"Asia/Kathmandu", "2488-07-01T00:00:00Z", "none", "1985-12-31T18:30:00Z 19800 20700"},
      {"UTC", "2488-07-01T00:00:00Z", "none", "none"},
  };
  const auto text = [](const std::optional<ts::TimeZone::Transition>& tr) {
    if (!tr) return std::string("none");
    return iso({tr->at, 0}) + " " + std::to_string(tr->off_before) + " " + std::to_string(tr->off_after);
  };
  for (const Case& c : cases) {
    auto z = ts::load_zone(c.zone);
    ASSERT_TRUE(z) << c.zone;
    const int64_t at = utc(c.at).secs;
    EXPECT_EQ(text(z->next_transition(at)), c.next) << c.zone << " " << c.at;
    EXPECT_EQ(text(z->prev_transition(at)), c.prev) << c.zone << " " << c.at;
    if (const auto next = z->next_transition(at)) {
      EXPECT_EQ(z->offset_at(at), next->off_before) << c.zone << " " << c.at;
    }
  }
  auto ny = ts::load_zone("America/New_York");
  EXPECT_FALSE(ny->next_transition(std::numeric_limits<int64_t>::max()));
  EXPECT_LE(ny->prev_transition(std::numeric_limits<int64_t>::max())->at, std::numeric_limits<int64_t>::max());
  EXPECT_EQ(fires(cron("0 12 * * *", "America/New_York"), "2488-07-01T00:00:00Z", 1),
            (std::vector<std::string>{"2488-07-01T16:00:00Z"}));
  EXPECT_EQ(fires(cron("0 12 * * *", "America/New_York"), "2488-11-06T00:00:00Z", 2),
            (std::vector<std::string>{"2488-11-06T16:00:00Z", "2488-11-07T17:00:00Z"}));
  EXPECT_EQ(fires(rrule("DTSTART:24880701T120000\nRRULE:FREQ=DAILY", "America/New_York"), "2488-07-01T00:00:00Z", 1),
            (std::vector<std::string>{"2488-07-01T16:00:00Z"}));
}

// In every zone of the system's database, the transitions around an instant name the offsets in
// force on either side, also centuries after the last listed change.
TEST(ScheduleZone, EveryZonesTransitionsAgreeWithItsOffsets) {
  std::ifstream in("/usr/share/zoneinfo/tzdata.zi");
  if (!in) GTEST_SKIP() << "no zone name list";
  std::vector<std::string> names;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::string kind, name;
    words >> kind >> name;
    if (kind == "L") words >> name;
    if (kind == "Z" || kind == "L") names.push_back(name);
  }
  ASSERT_GT(names.size(), 300u);
  for (const std::string& name : names) {
    const auto z = ts::load_zone(name);
    ASSERT_TRUE(z) << name;
    for (const int year : {1900, 2030, 2437, 2438, 2700, 100000}) {
      for (int month = 1; month <= 12; ++month) {
        const int64_t t = ts::seconds_from_fields({year, month, 15, month, 0, 0});
        const int64_t off = z->offset_at(t);
        if (const auto next = z->next_transition(t)) {
          EXPECT_GT(next->at, t) << name;
          EXPECT_EQ(next->off_before, off) << name << " " << year << "-" << month;
          EXPECT_EQ(z->offset_at(next->at), next->off_after) << name << " " << year << "-" << month;
        }
        if (const auto prev = z->prev_transition(t)) {
          EXPECT_LE(prev->at, t) << name;
          EXPECT_EQ(prev->off_after, off) << name << " " << year << "-" << month;
          EXPECT_EQ(z->offset_at(prev->at - 1), prev->off_before) << name << " " << year << "-" << month;
        }
      }
    }
  }
}
