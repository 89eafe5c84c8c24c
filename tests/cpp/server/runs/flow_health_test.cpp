// The health verdict of a flow summary on a fixed clock: freshness, the expect_by deadline with
// its look-back, overdue runs, and the short duration texts.
#include <gtest/gtest.h>

#include "core/schedule/calendar.hpp"
#include "server/api/flows.hpp"
#include "server/runs/health.hpp"

namespace {

using namespace tolvane_server;
using tolvane_core::Flow;
using tolvane_core::FlowOptions;
using tolvane_core::State;
using tolvane_core::StateType;
using tolvane_store::read::RecentRunState;
using Starts = std::unordered_map<std::int64_t, std::optional<std::int64_t>>;

// One second in microseconds, the unit of the timestamps and stored run durations here; the option
// values such as `fresh_within` are in plain seconds.
constexpr std::int64_t S = 1'000'000;

// Reads the fields as UTC and scales the resulting seconds to microseconds.
std::int64_t at(int year, int month, int day, int hour, int minute = 0) {
  using namespace tolvane_core::schedule;
  return seconds_from_fields({year, month, day, hour, minute, 0}) * S;
}

// 2026-01-10 12:00 UTC.
const std::int64_t kNow = at(2026, 1, 10, 12);

// Carries no start time: a case gives the starts separately, keyed by run id, so that a running
// run with an unknown start can be tested.
ActiveIndex::ActiveRun active(std::int64_t id, StateType t) {
  ActiveIndex::ActiveRun r;
  r.id = id;
  r.state = State::make(t);
  return r;
}

// One row of the verdict table: the inputs, then the expected status, reasons and deadline. The
// last two fields have defaults so that rows may omit them; the default creation time, 100 s
// before the clock, keeps a flow younger than the hour of `fresh_within` used in most freshness
// rows.
struct Case {
  const char* what;
  FlowOptions options;
  std::optional<std::int64_t> last_completed;
  std::vector<ActiveIndex::ActiveRun> active;
  std::vector<RecentRunState> recent;
  Starts starts;
  std::string status;
  std::vector<std::string> reasons;
  std::optional<std::int64_t> deadline = std::nullopt;
  std::int64_t created_at = kNow - 100 * S;
};

FlowOptions opts(auto fill) {
  FlowOptions o;
  fill(o);
  return o;
}

// With the clock at 12:00 on January 10, the daily 09:00 deadline last passed that morning and the
// one before it on January 9. A completion must be later than that earlier deadline: 10:00 on
// January 9 passes, 09:00 sharp does not. An `expect_by` that yields no deadline leaves the
// verdict at PASS instead of failing the flow.
TEST(FlowHealth, Verdicts) {
  const std::string daily = "0 9 * * *";
  auto with_expect = [&](const char* cron) {
    return opts([&](FlowOptions& o) {
      o.expect_by = cron;
      o.expect_by_tz = "UTC";
    });
  };
  auto completed = [](std::int64_t id, std::int64_t secs) {
    return RecentRunState{id, "Completed", "Completed", secs * S};
  };
  // Overdue rows: the median takes completed runs only, so 10, 30 and 20 s give 20 s, doubled by
  // the factor to 40 s, and the failed run's 500 s plays no part. Two durations are too few for a
  // median. Run 8 has no known start and run 9 is only Scheduled, so neither is reported. The
  // February 29 row fires once in the 800 days looked back, in 2024, so it has no earlier deadline
  // to measure from.
  std::vector<Case> cases = {
      {"fresh_within 0 turns the check off", opts([](FlowOptions& o) { o.fresh_within = 0; }), std::nullopt, {}, {},
       {}, "PASS", {}, std::nullopt, kNow - 1000 * 86400 * S},
      {"close to fresh_within", opts([](FlowOptions& o) { o.fresh_within = 3600; }), kNow - 3000 * S, {}, {}, {},
       "WARN", {"last completed 50m ago, close to fresh_within 60m"}},
      {"age equal to fresh_within only warns", opts([](FlowOptions& o) { o.fresh_within = 3600; }), kNow - 3600 * S,
       {}, {}, {}, "WARN", {"last completed 60m ago, close to fresh_within 60m"}},
      {"older than fresh_within", opts([](FlowOptions& o) { o.fresh_within = 3600; }), kNow - 7200 * S, {}, {}, {},
       "FAIL", {"last completed 2.0h ago, more than fresh_within 60m"}},
      {"fresh", opts([](FlowOptions& o) { o.fresh_within = 3600; }), kNow - 60 * S, {}, {}, {}, "PASS", {}},
      {"never completed, young", opts([](FlowOptions& o) { o.fresh_within = 3600; }), std::nullopt, {}, {}, {},
       "PASS", {}},
      {"never completed, old", opts([](FlowOptions& o) { o.fresh_within = 3600; }), std::nullopt, {}, {}, {}, "FAIL",
       {"never completed in fresh_within 60m"}, std::nullopt, kNow - 7200 * S},
      {"completed since the deadline before", with_expect("0 9 * * *"), at(2026, 1, 9, 10), {}, {}, {}, "PASS", {},
       at(2026, 1, 10, 9)},
      {"completion exactly at the deadline before misses", with_expect("0 9 * * *"), at(2026, 1, 9, 9), {}, {}, {},
       "FAIL", {"no completed run since the " + daily + " deadline before this one"}, at(2026, 1, 10, 9)},
      {"missed with a run still active", with_expect("0 9 * * *"), std::nullopt,
       {active(3, StateType::Scheduled)}, {}, {}, "WARN", {"deadline " + daily + " passed with a run still active"},
       at(2026, 1, 10, 9)},
      {"blank expect_by", with_expect("   "), std::nullopt, {}, {}, {}, "PASS", {}},
      {"expect_by the cron kind refuses", with_expect("not a cron"), std::nullopt, {}, {}, {}, "PASS", {}},
      {"unknown zone", opts([](FlowOptions& o) {
         o.expect_by = "0 9 * * *";
         o.expect_by_tz = "Mars/Olympus";
       }),
       std::nullopt, {}, {}, {}, "PASS", {}},
      {"fires less than twice in 800 days", with_expect("0 0 29 2 *"), std::nullopt, {}, {}, {}, "PASS", {}},
      {"overdue against expected_duration", opts([](FlowOptions& o) { o.expected_duration = 60; }), std::nullopt,
       {active(7, StateType::Running), active(8, StateType::Running), active(9, StateType::Scheduled)}, {},
       {{7, kNow - 120 * S}, {8, std::nullopt}, {9, kNow - 999 * S}}, "WARN",
       {"run 7 has been running 2m against 60s expected (expected_duration)"}},
      {"overdue against the median", opts([](FlowOptions& o) { o.overdue_factor = 2; }), std::nullopt,
       {active(7, StateType::Running)},
       {RecentRunState{6, "Running", "Running", std::nullopt}, completed(5, 10), completed(4, 30),
        RecentRunState{3, "Failed", "Failed", 500 * S}, completed(2, 20)},
       {{7, kNow - 50 * S}}, "WARN", {"run 7 has been running 50s against 40s expected (median)"}},
      {"too few durations for a median", opts([](FlowOptions& o) { o.overdue_factor = 2; }), std::nullopt,
       {active(7, StateType::Running)}, {completed(5, 10), completed(4, 30)}, {{7, kNow - 5000 * S}}, "PASS", {}},
      {"an overdue run does not soften a failure", opts([](FlowOptions& o) {
         // The last completion is 600 s old against 60 allowed, which fails the flow. The overdue
         // run would only warn by itself, so the status stays FAIL and its reason is added after
         // the freshness one.
         o.fresh_within = 60;
         o.expected_duration = 1;
       }),
       kNow - 600 * S, {active(7, StateType::Running)}, {}, {{7, kNow - 5 * S}}, "FAIL",
       {"last completed 10m ago, more than fresh_within 60s", "run 7 has been running 5s against 1s expected "
                                                               "(expected_duration)"}},
  };
  for (const auto& c : cases) {
    Flow f;
    f.created_at = c.created_at;
    // The flow's runs as the summaries see them: through the active-run index, Running ones selected.
    ActiveIndex ix;
    // A new index for each case keeps the runs of one row out of the next. They all go under flow
    // 1, the id the activity is looked up by below.
    for (const auto& a : c.active) {
      tolvane_core::Run run;
      run.id = a.id;
      run.flow_id = 1;
      run.state = a.state;
      ix.insert_run(run, {});
    }
    const auto activity = ix.flow_activity({StateType::Running}, 1);
    const ActiveIndex::FlowActivity none;
    // A case without active runs may have no entry for the flow, so an empty activity stands in.
    // The fixed clock is passed in, which makes the ages in the reason texts exact.
    auto h = api::health_verdict(f, c.options, activity.contains(1) ? activity.at(1) : none, c.recent,
                                 c.last_completed, c.starts, kNow);
    ASSERT_TRUE(h) << c.what;
    EXPECT_EQ(h->status, c.status) << c.what;
    EXPECT_EQ(h->reasons, c.reasons) << c.what;
    EXPECT_EQ(h->deadline, c.deadline) << c.what;
    EXPECT_EQ(h->last_completed_at, c.last_completed) << c.what;
  }
  // With no health option set there is no verdict at all, even for a flow that has just completed.
  // That differs from `fresh_within` 0, which still gives a PASS.
  EXPECT_FALSE(api::health_verdict(Flow{}, FlowOptions{}, {}, {}, kNow, {}, kNow));
}

// The list runs from newest to oldest: twenty runs of 10 s, then twenty older ones of 1000 s. Were
// all forty used, the median would fall between the two groups; the newest twenty alone give 10,
// and a factor of 1 leaves that unchanged.
TEST(FlowHealth, MedianDrawsOnTheNewestTwentyCompletedRuns) {
  FlowOptions o;
  o.overdue_factor = 1;
  std::vector<RecentRunState> recent;
  for (int i = 0; i < 20; ++i) recent.push_back({100 - i, "Completed", "Completed", 10 * S});
  for (int i = 0; i < 20; ++i) recent.push_back({50 - i, "Completed", "Completed", 1000 * S});
  auto e = health::expected_duration(o, recent);
  ASSERT_TRUE(e);
  EXPECT_DOUBLE_EQ(e->first, 10);
  EXPECT_EQ(e->second, "median");
  o.expected_duration = 0;  // not above 0: the factor decides
  EXPECT_EQ(health::expected_duration(o, recent)->second, "median");
  // An expected duration above 0 wins over the factor and is taken as it is, in seconds, without
  // multiplying it.
  o.expected_duration = 3;
  EXPECT_EQ(*health::expected_duration(o, recent), (std::pair<double, std::string>{3, "expected_duration"}));
}

// The unit changes at 90 s, 90 minutes and 48 hours, judged on the value before rounding. So 5399
// s still prints as "90m" and 5400 s as "1.5h", and 172799 s gives "48.0h" one second before
// "2.0d". Seconds and minutes are rounded to whole numbers, hours and days keep one decimal, and a
// negative value stays in seconds.
TEST(FlowHealth, HumanDurations) {
  const std::vector<std::pair<double, std::string>> cases = {
      {45, "45s"}, {0, "0s"}, {89.4, "89s"}, {90, "2m"}, {3000, "50m"}, {5399, "90m"},
      {5400, "1.5h"}, {172799, "48.0h"}, {172800, "2.0d"}, {-3, "-3s"}};
  for (const auto& [secs, text] : cases) EXPECT_EQ(health::human(secs), text) << secs;
}

}  // namespace
