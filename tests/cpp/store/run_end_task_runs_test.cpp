// A run's end ends its unfinished task runs in the same command: the state each takes by the
// run's end, what is left alone, and reports that reach the run after its end.
#include "cmd_helpers.hpp"

namespace store_test {
namespace {

using tolvane_store::Connection;
using tolvane_store::StoreError;

Id make_id(int n) {
  Id id = tolvane_core::new_id();
  id.bytes[15] = static_cast<uint8_t>(n);
  return id;
}

class RunEndTest : public CmdTest {
 protected:
  void SetUp() override {
    CmdTest::SetUp();
    make_run();
  }

  // A running run with one task run in each of these states (none: a task run without a state).
  void make_run() {
    ids.clear();
    run = new_run(state_at(StateType::Pending, 1));
    ASSERT_TRUE(tolvane_store::transition_run(*store, run, state_at(StateType::Running, 2'000'000), false));
    const std::vector<std::pair<std::string, std::optional<StateType>>> tasks = {
        {"done", StateType::Completed}, {"busy", StateType::Running},  {"queued", StateType::Pending},
        {"fresh", std::nullopt},        {"again", StateType::Scheduled}, {"stopping", StateType::Cancelling}};
    for (const auto& [key, type] : tasks) {
      auto tr = tolvane_store::create_task_run(*store, w::CreateTaskRun{run, std::nullopt, key, key, key, {}, 0});
      ASSERT_TRUE(tr) << tr.error().message();
      if (type) {
        sql("UPDATE task_run SET state_type = '" + std::string(tolvane_core::as_str(*type)) +
            "', state_name = '" + std::string(tolvane_core::as_str(*type)) +
            "', state_timestamp = 1500000, start_time = 1500000 WHERE id = " + std::to_string(tr->first));
      }
      ids[key] = tr->first;
    }
  }

  // The run's move, with the task runs it ended.
  std::expected<w::EndedTaskRuns, StoreError> end_run(State next, bool force = false) {
    return store->write([&](Connection& c) -> std::expected<w::EndedTaskRuns, StoreError> {
      w::EndedTaskRuns ended;
      w::TransitionRow row;
      bool known = false;
      TV_TRY(w::transition(c, w::Target::Run, run, next, force, row, known, &ended));
      return ended;
    });
  }

  // (type, name, message, details, end_time) of a task run.
  std::vector<std::string> task(const std::string& key) {
    auto r = rows("SELECT state_type, state_name, COALESCE(state_message, 'NULL'), state_details, "
                  "COALESCE(end_time, 'NULL') FROM task_run WHERE id = " + std::to_string(ids.at(key)));
    return r.empty() ? std::vector<std::string>{} : r[0];
  }

  int64_t run = 0;
  std::map<std::string, int64_t> ids;
};

State with(State s, std::optional<std::string> message, tolvane_core::json::Object details = {}) {
  s.message = std::move(message);
  s.details = std::move(details);
  return s;
}

TEST_F(RunEndTest, EveryEndOfARunEndsItsUnfinishedTaskRunsAsTheRunEnded) {
  namespace json = tolvane_core::json;
  const int64_t ts = 9'000'000;
  struct Case {
    State run_end;
    std::string task_type;
    std::string message;
  };
  const std::vector<Case> cases = {
      {with(state_at(StateType::Crashed, ts), "engine lost"), "Crashed", "the run ended Crashed: engine lost"},
      {with(state_at(StateType::Cancelled, ts), std::nullopt), "Cancelled", "the run ended Cancelled"},
      {with(state_at(StateType::Completed, ts), std::nullopt), "Cancelled", "the run ended Completed"},
      {with(state_at(StateType::Failed, ts), "boom"), "Failed", "the run ended Failed: boom"},
      {with(state_at(StateType::Failed, ts, "TimedOut"), "timed out after 1 s"), "Failed",
       "the run ended TimedOut: timed out after 1 s"},
      {with(state_at(StateType::Failed, ts), "crash limit reached", {{"crash", json::Value("engine lost")}}),
       "Crashed", "the run ended Failed: crash limit reached"},
      {with(state_at(StateType::Scheduled, ts, "AwaitingRetry"), "boom"), "Failed",
       "the run's attempt failed: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.run_end.name + " " + c.message);
    make_run();
    auto ended = end_run(c.run_end);
    ASSERT_TRUE(ended) << ended.error().message();
    // Every task run that had not ended, whatever its state (none counts as Pending), in id order.
    std::vector<std::string> before;
    for (const auto& e : *ended) before.push_back(e.before);
    EXPECT_EQ(before, (std::vector<std::string>{"Running", "Pending", "Pending", "Scheduled", "Cancelling"}));
    const std::string details = "{\"ended_with_run\":\"" + c.run_end.name + "\"}";
    for (const char* key : {"busy", "queued", "fresh", "again", "stopping"}) {
      SCOPED_TRACE(key);
      EXPECT_EQ(task(key), (std::vector<std::string>{c.task_type, c.task_type, c.message, details,
                                                     std::to_string(ts)}));
    }
    EXPECT_EQ(task("done")[0], "Completed");
    EXPECT_EQ(one("SELECT total_run_time FROM task_run WHERE id = " + std::to_string(ids["busy"])), "7500000");
    EXPECT_EQ(one("SELECT COUNT(*) FROM task_run_state s JOIN task_run t ON t.id = s.task_run_id WHERE t.run_id = " +
                  std::to_string(run) + " AND s.type = '" + c.task_type + "'"),
              "5");
    // The run's task counts read the ended task runs.
    EXPECT_EQ(one("SELECT COUNT(*) FROM task_run WHERE run_id = " + std::to_string(run) +
                  " AND (state_type IS NULL OR state_type NOT IN ('Completed', 'Failed', 'Cancelled', 'Crashed'))"),
              "0");
  }
}

TEST_F(RunEndTest, MovesThatDoNotEndTheAttemptLeaveTheTaskRunsAndForcedEndsEndThem) {
  for (State next : {state_at(StateType::Paused, 3'000'000), state_at(StateType::Scheduled, 4'000'000, "Resuming"),
                     state_at(StateType::Cancelling, 5'000'000)}) {
    auto ended = end_run(next);
    ASSERT_TRUE(ended) << ended.error().message();
    EXPECT_TRUE(ended->empty()) << next.name;
  }
  EXPECT_EQ(task("busy")[0], "Running");
  // A refused end ends nothing; a forced one (out of Cancelling here) ends them as any end does.
  EXPECT_FALSE(end_run(state_at(StateType::Crashed, 6'000'000)));
  EXPECT_EQ(task("busy")[0], "Running");
  auto forced = end_run(state_at(StateType::Crashed, 7'000'000), true);
  ASSERT_TRUE(forced) << forced.error().message();
  EXPECT_EQ(forced->size(), 5u);
  EXPECT_EQ(task("busy")[0], "Crashed");
  // Already ended: a later end of the run (forced again) finds nothing left to end.
  auto again = end_run(state_at(StateType::Failed, 8'000'000), true);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->empty());
  EXPECT_EQ(task("busy")[0], "Crashed");
}

TEST_F(RunEndTest, AReportThatArrivesAfterTheRunEndedLeavesNoTaskRunUnfinished) {
  const Id late = make_id(7);
  const Id busy = make_id(8);
  // The engine's task run, Running when the run crashed.
  auto first = tolvane_store::apply_report(
      *store, run,
      {w::TaskRunCreated{1, busy, "b", "b", "b-0", {}, 0}, w::TaskRunTransition{2, busy, state_at(StateType::Pending, 2'100'000), false},
       w::TaskRunTransition{3, busy, state_at(StateType::Running, 2'200'000), false}});
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(end_run(with(state_at(StateType::Crashed, 9'000'000), "engine lost")));
  const std::string busy_id = one("SELECT id FROM task_run WHERE dynamic_key = 'b-0'");
  ASSERT_EQ(one("SELECT state_type FROM task_run WHERE id = " + busy_id), "Crashed");

  // A report that was on its way: the task run's end as the engine saw it is taken over the
  // crash's; a task run it makes and starts ends as the run's end ended the others; a later
  // start of an ended task run is dropped.
  auto r = tolvane_store::apply_report(
      *store, run,
      {w::TaskRunTransition{4, busy, state_at(StateType::Completed, 8'000'000), false},
       w::TaskRunTransition{5, busy, state_at(StateType::Running, 8'100'000, "Retrying"), false},
       w::TaskRunCreated{6, late, "l", "l", "l-0", {}, 0},
       w::TaskRunTransition{7, late, state_at(StateType::Pending, 8'200'000), false},
       w::TaskRunTransition{8, late, state_at(StateType::Running, 8'300'000), false}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(r->rejected.empty());
  EXPECT_EQ(one("SELECT state_type || '/' || state_name FROM task_run WHERE id = " + busy_id), "Completed/Completed");
  EXPECT_EQ(one("SELECT state_type || ' ' || state_message FROM task_run WHERE dynamic_key = 'l-0'"),
            "Crashed the run ended Crashed: engine lost");
  // The state moves the counts take: busy from Crashed to Completed, late from none to Crashed.
  auto changes = r->state_changes;
  std::sort(changes.begin(), changes.end());
  using Change = std::pair<std::optional<std::string>, std::string>;
  EXPECT_EQ(changes, (std::vector<Change>{{std::nullopt, "Crashed"}, {std::string("Crashed"), "Completed"}}));
  for (const auto& t : r->task_runs) EXPECT_TRUE(tolvane_core::is_terminal(t.state.type)) << t.dynamic_key;
  // The engine's own end is final: the run's end is not taken back over it.
  auto third = tolvane_store::apply_report(*store, run, {w::TaskRunTransition{9, busy, state_at(StateType::Failed, 8'400'000), false}});
  ASSERT_TRUE(third);
  EXPECT_EQ(one("SELECT state_type FROM task_run WHERE id = " + busy_id), "Completed");
  EXPECT_TRUE(third->state_changes.empty());
}

}  // namespace
}  // namespace store_test
