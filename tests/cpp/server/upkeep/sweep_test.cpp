// The overdue sweep on a real store: one "run.overdue" per run that outlasts its flow's expected
// duration (by option or by the median of recent Completed runs), none at or below it, none for
// runs that are not Running, and the memory of flagged runs following the active index.
#include <gtest/gtest.h>

#include "core/json/parse.hpp"
#include "lifecycle_fixture.hpp"
#include "server/upkeep/sweep.hpp"

namespace {

using namespace lifecycle_test;

class Sweep : public LifecycleTest {
 protected:
  static constexpr std::int64_t kStart = 1'700'000'000'000'000;

  // A Running run of the flow that started at kStart.
  std::int64_t running(std::int64_t flow_id) {
    auto r = run(flow_id);
    move(r.id, st(StateType::Pending));
    move(r.id, st(StateType::Running));
    sql("UPDATE run SET start_time = " + std::to_string(kStart) + " WHERE id = " + std::to_string(r.id));
    return r.id;
  }
  // A finished run of the flow with the given duration in seconds (none: NULL).
  void finished(std::int64_t flow_id, StateType type, std::optional<double> secs) {
    auto r = run(flow_id);
    move(r.id, st(type));
    sql("UPDATE run SET total_run_time = " + (secs ? std::to_string(static_cast<std::int64_t>(*secs * 1e6)) : "NULL") +
        " WHERE id = " + std::to_string(r.id));
  }
  std::vector<json::Value> overdue_payloads(std::int64_t run_id) {
    std::vector<json::Value> out;
    for (auto& row : rows("SELECT payload FROM event WHERE kind = 'run.overdue' AND run_id = " + std::to_string(run_id)))
      out.push_back(*json::parse(row[0]));
    return out;
  }
  std::size_t sweep_at(double secs_after_start) {
    return tolvane_server::health::sweep_once(*state, kStart + static_cast<std::int64_t>(secs_after_start * 1e6));
  }
};

TEST_F(Sweep, ExpectedDurationOptionFlagsOnceAfterItIsExceeded) {
  const auto f = flow("etl", R"({"expected_duration": 600})");
  const auto id = running(f);
  EXPECT_EQ(sweep_at(600), 0u);  // equal is not overdue
  EXPECT_TRUE(overdue_payloads(id).empty());
  EXPECT_EQ(sweep_at(601), 1u);
  auto p = overdue_payloads(id);
  ASSERT_EQ(p.size(), 1u);
  const auto& o = p[0].as_object();
  EXPECT_EQ(o.at("basis").as_string(), "expected_duration");
  EXPECT_DOUBLE_EQ(o.at("expected_seconds").as_float(), 600.0);
  EXPECT_NEAR(o.at("elapsed_seconds").as_float(), 601.0, 1e-6);
  EXPECT_EQ(o.at("project").as_string(), "p");
  EXPECT_EQ(o.at("state").as_string(), "Running");

  // Later passes, also after a pause and a resume, record nothing more for the same run.
  EXPECT_EQ(sweep_at(700), 0u);
  move(id, st(StateType::Paused, "Suspended"));
  EXPECT_EQ(sweep_at(800), 0u);
  move(id, st(StateType::Running));
  EXPECT_EQ(sweep_at(900), 0u);
  EXPECT_EQ(overdue_payloads(id).size(), 1u);

  // Once the run has ended it is forgotten.
  move(id, st(StateType::Completed));
  EXPECT_EQ(sweep_at(1000), 0u);
  EXPECT_TRUE(state->overdue_flagged.empty());
}

TEST_F(Sweep, MedianOfRecentCompletedRunsTimesTheFactor) {
  struct Case {
    const char* name;
    std::vector<std::optional<double>> durations;  // Completed runs, oldest first
    std::optional<double> expected;                // none: never overdue
  };
  const std::vector<Case> cases = {
      {"odd", {10, 20, 30}, 40},               // median 20 s times 2
      {"even", {10, 20, 30, 40}, 60},          // the upper middle, 30 s, not 25 s
      {"two", {10, 20}, std::nullopt},         // fewer than three known durations
      {"nulls", {10, std::nullopt, std::nullopt, 20}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto f = flow(c.name, R"({"expected_duration": 0, "overdue_factor": 2})");
    for (const auto& d : c.durations) finished(f, StateType::Completed, d);
    finished(f, StateType::Failed, 1);  // other states never count
    const auto id = running(f);
    sweep_at(1e6);
    auto p = overdue_payloads(id);
    if (!c.expected) {
      EXPECT_TRUE(p.empty()) << c.name;
      continue;
    }
    ASSERT_EQ(p.size(), 1u) << c.name;
    EXPECT_EQ(p[0].as_object().at("basis").as_string(), "median") << c.name;
    EXPECT_DOUBLE_EQ(p[0].as_object().at("expected_seconds").as_float(), *c.expected) << c.name;
    move(id, st(StateType::Completed));
    sweep_at(1e6);
  }
}

TEST_F(Sweep, RunsThatAreNotRunningOrLackAStartOrAFlowArePassedOver) {
  const auto f = flow("etl", R"({"expected_duration": 1})");
  const auto plain = flow("plain");  // neither option: never overdue
  auto pending = run(f);
  move(pending.id, st(StateType::Pending));
  auto paused = run(f);
  move(paused.id, st(StateType::Paused, "Suspended"));
  const auto no_start = running(f);
  sql("UPDATE run SET start_time = NULL WHERE id = " + std::to_string(no_start));
  const auto no_options = running(plain);
  EXPECT_EQ(sweep_at(1e7), 0u);
  for (auto id : {pending.id, paused.id, no_start, no_options}) EXPECT_TRUE(overdue_payloads(id).empty()) << id;
}

}  // namespace
