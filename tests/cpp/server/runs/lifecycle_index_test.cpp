#include <gtest/gtest.h>

#include "server/runs/index.hpp"

namespace {

using tolvane_core::Run;
using tolvane_core::State;
using tolvane_core::StateType;
using tolvane_server::ActiveIndex;
using tolvane_server::EngineKey;

Run run_in(std::int64_t id, std::int64_t flow, StateType t, std::string name = {}) {
  Run r;
  r.id = id;
  r.flow_id = flow;
  r.state = State::make(t);
  if (!name.empty()) r.state.name = name;
  return r;
}

TEST(LifecycleIndex, InsertCountsTerminalRunsWithoutEntry) {
  ActiveIndex ix;
  ix.insert_run(run_in(1, 7, StateType::Completed), {});
  ix.insert_run(run_in(2, 7, StateType::Scheduled), {});
  ix.insert_run(run_in(2, 7, StateType::Scheduled), {});  // counted twice, one entry
  auto c = ix.counts(std::nullopt);
  EXPECT_EQ(c.runs["Completed"], 1);
  EXPECT_EQ(c.runs["Scheduled"], 2);
  EXPECT_EQ(c.active, 1);
  EXPECT_FALSE(ix.get(1));
  ASSERT_TRUE(ix.get(2));
  EXPECT_FALSE(ix.get(2)->adopted);

  ix.adopt_run(run_in(3, 7, StateType::Running), {});
  EXPECT_TRUE(ix.get(3)->adopted);
  EXPECT_EQ(ix.counts(std::nullopt).runs.count("Running"), 0u);  // adoption leaves counts alone
}

TEST(LifecycleIndex, WaitingSetFollowsAwaitingEvent) {
  ActiveIndex ix;
  ix.insert_run(run_in(1, 1, StateType::Paused, "AwaitingEvent"), {});
  ix.insert_run(run_in(2, 1, StateType::Paused, "Sleeping"), {});
  EXPECT_TRUE(ix.has_waiting());
  EXPECT_EQ(ix.waiting(), std::vector<std::int64_t>{1});
  ix.remove_run(1, run_in(1, 1, StateType::Paused).state, 1);
  EXPECT_FALSE(ix.has_waiting());
  EXPECT_EQ(ix.counts(std::nullopt).runs["Paused"], 1);
}

TEST(LifecycleIndex, HeartbeatAndCancelMark) {
  ActiveIndex ix;
  EXPECT_FALSE(ix.heartbeat(9));
  ix.insert_run(run_in(9, 1, StateType::Cancelling), {});
  EXPECT_EQ(ix.heartbeat(9), std::optional<bool>(true));
  EXPECT_TRUE(ix.get(9)->cancel_requested_at);
  EXPECT_EQ(ix.active_runs_in({StateType::Cancelling}).size(), 1u);
  EXPECT_TRUE(ix.active_runs_in({StateType::Running}).empty());
}

TEST(LifecycleIndex, CountsByProjectAndRemoveFlow) {
  ActiveIndex ix;
  ix.insert_run(run_in(1, 1, StateType::Scheduled), {});
  ix.insert_run(run_in(2, 2, StateType::Running), {});
  ix.set_flow_project(1, std::make_shared<const std::string>("a"));
  ix.set_flow_project(2, std::make_shared<const std::string>("b"));
  ix.with_write([](ActiveIndex::Inner& in) { in.task_runs[StateType::Completed] = 4; });
  auto a = ix.counts(std::string("a"));
  EXPECT_EQ(a.active, 1);
  EXPECT_EQ(a.flows.size(), 1u);
  EXPECT_EQ(a.task_runs["Completed"], 4);
  auto none = ix.counts(std::string("zzz"));
  EXPECT_TRUE(none.runs.empty());
  EXPECT_EQ(none.active, 0);
  EXPECT_EQ(none.task_runs["Completed"], 4);
  EXPECT_EQ(a.to_json(), R"({"runs":{"Scheduled":1},"flows":{"1":{"Scheduled":1}},"task_runs":{"Completed":4},"active":1})");
  ix.remove_flow(1);
  EXPECT_FALSE(ix.get(1));
  EXPECT_EQ(ix.counts(std::nullopt).flows.count("1"), 0u);
}

TEST(LifecycleIndex, HistogramBuckets) {
  tolvane_server::index::Histogram h;
  h.observe(60);
  h.observe(4000);
  h.observe(-3);
  auto b = h.buckets();
  EXPECT_EQ(b, (std::array<std::uint64_t, 7>{1, 1, 1, 2, 2, 2, 2}));
  EXPECT_EQ(h.count(), 3u);
  EXPECT_EQ(h.sum_micros(), 4060u * 1'000'000u);
}

}  // namespace

// Two engine reports of one task run (its creation, then its end) commit in order but may reach
// the index the other way round, as may a deletion's lowering and a late report: the counts end
// as the stored task runs are, never with a task run left counted in a state it has left.
TEST(LifecycleIndex, TaskRunMovesThatArriveOutOfOrderLeaveExactCounts) {
  ActiveIndex ix;
  ix.move_task_runs({{std::string("Pending"), "Completed"}});  // the second report first
  EXPECT_EQ(ix.counts(std::nullopt).task_runs["Pending"], 0);  // served as at least 0 meanwhile
  ix.move_task_runs({{std::nullopt, "Pending"}});
  auto c = ix.counts(std::nullopt);
  EXPECT_EQ(c.task_runs["Pending"], 0);
  EXPECT_EQ(c.task_runs["Completed"], 1);

  ix.remove_task_runs({{"Completed", 2}});  // a deletion that counted a task run not yet moved here
  ix.move_task_runs({{std::string("Running"), "Completed"}, {std::nullopt, "Running"}});
  c = ix.counts(std::nullopt);
  EXPECT_EQ(c.task_runs["Completed"], 0);
  EXPECT_EQ(c.task_runs["Running"], 0);
}
