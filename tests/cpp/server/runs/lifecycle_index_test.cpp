#include <gtest/gtest.h>

#include <algorithm>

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

// The readers that take part of the index: per flow, of one flow, a test over one flow's entries,
// one run. Runs waiting for their time are counted but copied only where asked for.
TEST(LifecycleIndex, PartialReadsCopyOnlyWhatTheyReturn) {
  ActiveIndex ix;
  for (std::int64_t id = 1; id <= 50; ++id) ix.insert_run(run_in(id, 7, StateType::Scheduled), {});
  ix.insert_run(run_in(51, 7, StateType::Running), {});
  ix.insert_run(run_in(52, 8, StateType::Running), {});
  ix.insert_run(run_in(53, 8, StateType::Cancelling), {});
  ix.insert_run(run_in(54, 9, StateType::Completed), {});  // counted, no entry

  auto all = ix.flow_activity({StateType::Running});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at(7).active, 51u);
  ASSERT_EQ(all.at(7).selected.size(), 1u);
  EXPECT_EQ(all.at(7).selected[0].id, 51);
  EXPECT_EQ(all.at(8).active, 2u);
  EXPECT_EQ(all.at(8).selected.size(), 1u);
  auto one = ix.flow_activity({StateType::Running, StateType::Cancelling}, 8);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one.at(8).selected.size(), 2u);
  EXPECT_TRUE(ix.flow_activity({}, 9).empty());

  EXPECT_EQ(ix.active_runs_of(7).size(), 51u);
  EXPECT_EQ(ix.active_runs_of(8).size(), 2u);
  EXPECT_TRUE(ix.active_runs_of(9).empty());

  auto cancelling = [](const ActiveIndex::ActiveRun& e) { return e.state.type == StateType::Cancelling; };
  EXPECT_TRUE(ix.any_active(8, cancelling));
  EXPECT_FALSE(ix.any_active(7, cancelling));
  EXPECT_FALSE(ix.any_active(9, [](const auto&) { return true; }));

  EXPECT_TRUE(ix.holds(1));
  EXPECT_TRUE(ix.holds(53));
  EXPECT_FALSE(ix.holds(54));
}

// Running and Cancelling entries are found without a walk over the others; every change of an
// entry's state or presence keeps that in step with the entries themselves.
TEST(LifecycleIndex, RunningAndCancellingEntriesFollowEveryChange) {
  ActiveIndex ix;
  auto ids_in = [&](std::vector<StateType> types) {
    std::vector<std::int64_t> out;
    for (const auto& e : ix.active_runs_in(types)) out.push_back(e.id);
    std::sort(out.begin(), out.end());
    return out;
  };
  using Ids = std::vector<std::int64_t>;
  for (std::int64_t id = 1; id <= 20; ++id) ix.insert_run(run_in(id, 1, StateType::Scheduled), {});
  ix.insert_run(run_in(21, 1, StateType::Running), {});
  ix.insert_run(run_in(22, 2, StateType::Cancelling), {});
  ix.adopt_run(run_in(23, 2, StateType::Running), {});
  EXPECT_EQ(ids_in({StateType::Running}), (Ids{21, 23}));
  EXPECT_EQ(ids_in({StateType::Running, StateType::Cancelling}), (Ids{21, 22, 23}));
  EXPECT_EQ(ids_in({StateType::Scheduled}).size(), 20u);

  ix.with_write([](ActiveIndex::Inner& in) {
    ActiveIndex::set_state(in, in.runs.at(21), State::make(StateType::Scheduled));
    ActiveIndex::set_state(in, in.runs.at(5), State::make(StateType::Running));
  });
  EXPECT_EQ(ids_in({StateType::Running}), (Ids{5, 23}));
  ix.insert_run(run_in(5, 1, StateType::Scheduled), {});  // the entry made again, in its new state
  EXPECT_EQ(ids_in({StateType::Running}), (Ids{23}));

  ix.remove_run(23, State::make(StateType::Running), 2);
  EXPECT_EQ(ids_in({StateType::Running, StateType::Cancelling}), (Ids{22}));
  ix.remove_flow(2);
  EXPECT_TRUE(ids_in({StateType::Running, StateType::Cancelling}).empty());
  ix.insert_run(run_in(30, 1, StateType::Running), {});
  ix.with_write([](ActiveIndex::Inner& in) { ActiveIndex::erase_entry(in, 30); });
  EXPECT_TRUE(ids_in({StateType::Running}).empty());
  EXPECT_FALSE(ix.get(30));
  // The per-flow counts the flows' pages and GET /api/counts read follow the same changes.
  ix.insert_run(run_in(40, 3, StateType::Scheduled), {});
  ix.insert_run(run_in(40, 4, StateType::Scheduled), {});  // made again, under another flow
  EXPECT_EQ(ix.flow_activity({StateType::Running}).count(3), 0u);
  EXPECT_EQ(ix.flow_activity({StateType::Running}, 4).at(4).active, 1u);
  EXPECT_EQ(ix.flow_activity({StateType::Running}, 1).at(1).active, 21u);  // runs 1 to 21
  EXPECT_EQ(ix.counts(std::nullopt).active, 22);
  ix.insert_run(run_in(31, 1, StateType::Cancelling), {});
  ix.forget_runs();
  EXPECT_TRUE(ix.flow_activity({StateType::Running}).empty());
  EXPECT_EQ(ix.counts(std::nullopt).active, 0);
  EXPECT_TRUE(ids_in({StateType::Cancelling}).empty());
  EXPECT_FALSE(ix.holds(40));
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
