// The engine report on the real server state: what a report answers and which events it records.
#include <gtest/gtest.h>

#include "../lifecycle_fixture.hpp"
#include "server/engines/engine_host.hpp"

namespace {

using namespace lifecycle_test;

class EngineReport : public LifecycleTest {
 protected:
  static w::ReportEvent moved(std::int64_t seq, const tolvane_core::Id& task, StateType t) {
    return w::TaskRunTransition{seq, task, State::make(t), false};
  }
};

// A task that ends after its run was cancelled by force: the engine's late moves of the task run
// are dropped as applied, and nothing tells the rules that a report was refused.
TEST_F(EngineReport, TaskMovesRefusedAfterAForcedCancelAreDroppedWithoutAnEvent) {
  const auto f = flow("f");
  const auto r = run(f).id;
  move(r, st(StateType::Running));
  StateEngineHost host(state, nullptr);
  const tolvane_core::Id task = tolvane_core::new_id();
  auto started = host.report(r, 0,
                             {w::TaskRunCreated{1, task, "t", "t", "t-0", {}, 0}, moved(2, task, StateType::Pending),
                              moved(3, task, StateType::Running), moved(4, task, StateType::Cancelled)});
  ASSERT_TRUE(started);
  move(r, st(StateType::Cancelled));

  // Completed, then Completed again, after the task run was cancelled: both refused by the policy.
  auto late = host.report(r, 0, {moved(5, task, StateType::Completed), moved(6, task, StateType::Completed)});
  ASSERT_TRUE(late);
  EXPECT_EQ(late->applied, 2u);
  EXPECT_EQ(late->skipped, 0u);
  EXPECT_EQ(late->last_seq, 6);
  EXPECT_EQ(rows("SELECT COUNT(*) FROM event WHERE kind = 'run.report_rejected'")[0][0], "0");
  EXPECT_EQ(rows("SELECT state_type FROM task_run")[0][0], "Cancelled");
  EXPECT_EQ(rows("SELECT COUNT(*) FROM event WHERE kind = 'task_run.completed'")[0][0], "0");
}

}  // namespace
