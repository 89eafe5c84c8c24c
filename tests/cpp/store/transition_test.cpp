// The state-transition policy: the decision table over every (current, new) pair, the duplicate
// window, forced moves, counters, times, checkpoints and history rows.
#include <limits>

#include "cmd_helpers.hpp"

namespace store_test {
namespace {

using tolvane_store::Connection;
using tolvane_store::StoreError;

// Checks the state-transition policy both as the pure decision, w::decide, and as the full move,
// w::transition and its store wrappers, which also write the row, its counters and times and its
// history. The constants are the rejection reasons, with null for an accepted move, and kTable
// looks them up by current and new type. The table test puts rows into each current state with a
// raw UPDATE, while most others get there by real moves. Timestamps are in microseconds, so
// 1'000'000 is one second.
constexpr const char* A = nullptr;  // accepted
constexpr const char* INV = "invalid-entry";
constexpr const char* CAN = "cancelling";
constexpr const char* TER = "terminal";

// Rows: no state, then the nine types in order; columns: the nine new types in order.
constexpr const char* kTable[10][9] = {
    /* none       */ {A, A, INV, A, A, INV, A, INV, A},
    /* Scheduled  */ {A, A, A, A, A, A, A, INV, A},
    /* Pending    */ {A, INV, A, A, A, A, A, INV, A},
    /* Running    */ {A, INV, INV, A, A, A, A, A, A},
    /* Completed  */ {TER, TER, TER, TER, TER, TER, TER, TER, TER},
    /* Failed     */ {TER, TER, TER, TER, TER, TER, TER, TER, TER},
    /* Cancelled  */ {TER, TER, TER, TER, TER, TER, TER, TER, TER},
    /* Crashed    */ {TER, TER, TER, TER, TER, TER, TER, TER, TER},
    /* Paused     */ {A, INV, A, A, A, A, A, INV, A},
    /* Cancelling */ {CAN, INV, INV, CAN, CAN, A, CAN, INV, CAN},
};

class TransitionTest : public CmdTest {};

// One run and one task run serve all 90 pairs each. That works because the row is reset before
// every move, whatever state the last pair left it in.
TEST_F(TransitionTest, EveryPairFollowsTheTableOnRunsAndTaskRuns) {
  const int64_t run = new_run();
  auto tr = tolvane_store::create_task_run(*store, w::CreateTaskRun{run, std::nullopt, "t", "t", "t-0", {}, 0});
  ASSERT_TRUE(tr);
  for (w::Target target : {w::Target::Run, w::Target::TaskRun}) {
    const int64_t id = target == w::Target::Run ? run : tr->first;
    // -1 stands for a row with no state, so the table row is from + 1: -1 reads row 0 and
    // Scheduled, type 0, reads row 1.
    for (int from = -1; from < 9; ++from) {
      for (int to = 0; to < 9; ++to) {
        // The new state is ten seconds after the current one, which sits at 0, so the duplicate
        // window never hides the table's answer. Running to Running, for example, gives
        // invalid-entry here and not duplicate.
        const State next = state_at(tolvane_core::ALL_STATE_TYPES[to], 10'000'000);
        auto r = store->write([&](Connection& c) -> std::expected<State, StoreError> {
          // For the no-state case only the type is cleared; the name and timestamp of an earlier
          // pair may remain. The move must therefore judge by the type alone whether there is a
          // current state.
          std::string set = from < 0 ? "state_type = NULL"
                                     : "state_type = '" +
                                           std::string(tolvane_core::as_str(tolvane_core::ALL_STATE_TYPES[from])) +
                                           "', state_name = 'x', state_timestamp = 0";
          std::string table = target == w::Target::Run ? "run" : "task_run";
          std::string q = "UPDATE " + table + " SET " + set + " WHERE id = " + std::to_string(id);
          // This goes past the policy on purpose, since no unforced move leads out of a terminal
          // state. It shares the write with the transition below, so the move sees the row just
          // set.
          sqlite3_exec(c.handle(), q.c_str(), nullptr, nullptr, nullptr);
          return w::transition(c, target, id, next, false);
        });
        const char* want = kTable[from + 1][to];
        SCOPED_TRACE(std::string(target == w::Target::Run ? "run " : "task run ") +
                     (from < 0 ? "none" : std::string(tolvane_core::as_str(tolvane_core::ALL_STATE_TYPES[from]))) +
                     " -> " + std::string(tolvane_core::as_str(next.type)));
        if (!want) {
          ASSERT_TRUE(r) << r.error().message();
          EXPECT_EQ(r->type, next.type);
          continue;
        }
        ASSERT_FALSE(r);
        auto* rej = r.error().get<tolvane_store::error::RejectedWith>();
        ASSERT_NE(rej, nullptr);
        EXPECT_STREQ(rej->reason, want);
        EXPECT_EQ(r.error().message(), std::string("transition rejected: ") + want);
        // A rejection carries the state the row was in, and null when it had none.
        EXPECT_EQ(rej->current != nullptr, from >= 0);
        // The pure decision agrees with what was written.
        std::optional<State> cur;
        // Built to match what the UPDATE above wrote: same type, name x, timestamp 0.
        if (from >= 0) cur = state_at(tolvane_core::ALL_STATE_TYPES[from], 0, "x");
        EXPECT_STREQ(w::decide(cur, next), want);
      }
    }
  }
}

// A move is a duplicate when type and name are equal and the timestamps are less than 1'000'000
// apart, in either direction.
TEST_F(TransitionTest, DuplicateWindowIsUnderOneSecondAndNeverOverflows) {
  constexpr int64_t MAX = std::numeric_limits<int64_t>::max();
  constexpr int64_t MIN = std::numeric_limits<int64_t>::min();
  // At 999'999 apart Running again is a duplicate; at exactly 1'000'000 the table decides and
  // answers invalid-entry. Scheduled to Late is no duplicate even at the same instant, because the
  // name differs. Completed twice answers terminal, so that check comes before the window. From
  // MIN to MAX the distance is 2^64 - 1, which does not fit in int64_t; a wrapped difference would
  // be -1 and look like a duplicate.
  struct Case {
    StateType type;
    std::string cur_name, new_name;
    int64_t cur_ts, new_ts;
    const char* want;
  } cases[] = {
      {StateType::Running, "Running", "Running", 0, 999'999, "duplicate"},
      {StateType::Running, "Running", "Running", 999'999, 0, "duplicate"},
      {StateType::Running, "Running", "Running", 0, 1'000'000, "invalid-entry"},
      {StateType::Scheduled, "Scheduled", "Late", 0, 0, nullptr},
      {StateType::Scheduled, "Scheduled", "Scheduled", 0, 1'000'000, nullptr},
      {StateType::Completed, "Completed", "Completed", 5, 5, "terminal"},
      // Client timestamps at the ends of the range: the distance must not overflow.
      {StateType::Scheduled, "Scheduled", "Scheduled", MIN, MAX, nullptr},
      {StateType::Scheduled, "Scheduled", "Scheduled", MAX, MIN, nullptr},
      {StateType::Scheduled, "Scheduled", "Scheduled", MAX, MAX, "duplicate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cur_name + "@" + std::to_string(c.cur_ts) + " -> " + c.new_name + "@" + std::to_string(c.new_ts));
    std::optional<State> cur = state_at(c.type, c.cur_ts, c.cur_name);
    State next = state_at(c.type, c.new_ts, c.new_name);
    // EXPECT_STREQ takes null as equal only to null, so the cases with a null want really check
    // that the move is accepted.
    EXPECT_STREQ(w::decide(cur, next), c.want);
  }
}

TEST_F(TransitionTest, WritesCountersTimesAndHistory) {
  // Creating the run with a state already writes the first history row, which is why the list at
  // the end of this test starts with Scheduled.
  const int64_t run = new_run(state_at(StateType::Scheduled, 1'000'000));
  auto move = [&](State s, bool force = false) { return tolvane_store::transition_run(*store, run, s, force); };
  ASSERT_TRUE(move(state_at(StateType::Running, 5'000'000)));
  ASSERT_TRUE(move(state_at(StateType::Paused, 6'000'000)));
  ASSERT_TRUE(move(state_at(StateType::Running, 8'000'000)));  // a second start keeps the first
  EXPECT_EQ(one("SELECT start_time FROM run WHERE id = " + std::to_string(run)), "5000000");
  ASSERT_TRUE(move(state_at(StateType::Failed, 9'000'000)));
  // The total is end minus first start, 9'000'000 - 5'000'000 = 4'000'000. The two seconds spent
  // in Paused are counted in it.
  EXPECT_EQ(one("SELECT failure_count || ',' || crash_count || ',' || end_time || ',' || total_run_time FROM run"),
            "1,0,9000000,4000000");
  // A forced move back out of a terminal state clears the end and the total.
  auto forced = move(state_at(StateType::Scheduled, 10'000'000, "AwaitingRetry"), true);
  ASSERT_TRUE(forced);
  // The force is recorded in the details of the state itself, so it shows both in the returned
  // state and in the row's state_details.
  EXPECT_EQ(forced->details.at("forced"), tolvane_core::json::Value(true));
  // failure_count goes from 1 to 2 with this move, although its type is Scheduled and not Failed.
  EXPECT_EQ(one("SELECT failure_count || ',' || (end_time IS NULL) || ',' || (total_run_time IS NULL) || ',' || "
                "state_details FROM run"),
            "2,1,1,{\"forced\":true}");
  ASSERT_TRUE(move(state_at(StateType::Crashed, 11'000'000), true));
  EXPECT_EQ(one("SELECT crash_count FROM run"), "1");
  // Forced moves leave history rows like the others. The inner ORDER BY fixes the order in which
  // group_concat sees the rows.
  EXPECT_EQ(one("SELECT group_concat(type, ',') FROM (SELECT type FROM run_state ORDER BY id)"),
            "Scheduled,Running,Paused,Running,Failed,Scheduled,Crashed");
}

TEST_F(TransitionTest, AMoveThatKeepsTheTypeWritesTheStateEvenWhereTheRowHoldsAnotherType) {
  // The second case: the caller's look at the row says Scheduled, the row itself holds no type.
  for (bool row_differs : {false, true}) {
    SCOPED_TRACE(row_differs);
    const int64_t run = new_run(state_at(StateType::Scheduled, 1'000'000));
    const std::string where = " WHERE id = " + std::to_string(run);
    auto moved = store->write([&](Connection& c) -> std::expected<State, StoreError> {
      // Done inside the same write as the move, so the row changes after the caller's picture of
      // it was formed and nothing can come between the two.
      if (row_differs) sqlite3_exec(c.handle(), ("UPDATE run SET state_type = NULL" + where).c_str(), nullptr, nullptr, nullptr);
      // This overload is handed the current state instead of only an id. If the update left out
      // state_type because the type seems unchanged, the second pass would keep NULL there, and
      // the concatenation checked below would be NULL too.
      w::TransitionRow row;
      row.state = state_at(StateType::Scheduled, 1'000'000);
      bool known = true;
      // Scheduled to Scheduled is accepted by the table, and two seconds apart it is outside the
      // duplicate window, so no force is needed.
      return w::transition(c, w::Target::Run, run, state_at(StateType::Scheduled, 3'000'000, "AwaitingResource"),
                           false, row, known);
    });
    ASSERT_TRUE(moved) << moved.error().message();
    EXPECT_EQ(one("SELECT state_type || ',' || state_name || ',' || state_timestamp FROM run" + where),
              "Scheduled,AwaitingResource,3000000");
    // The type's indexes find the run under its type.
    EXPECT_EQ(one("SELECT count(*) FROM run INDEXED BY run_state_id WHERE state_type = 'Scheduled' AND id = " +
                  std::to_string(run)),
              "1");
    // Compares the indexes with the table as well, so an index entry left behind under the old
    // type would be reported.
    EXPECT_EQ(one("PRAGMA integrity_check"), "ok");
  }
}

TEST_F(TransitionTest, EndTimesBeforeStartOrWithoutStartAndExtremeTimestamps) {
  const int64_t a = new_run(state_at(StateType::Scheduled, 0));
  ASSERT_TRUE(tolvane_store::transition_run(*store, a, state_at(StateType::Running, 5'000'000), false));
  // The end lies before the start: 1'000'000 - 5'000'000 is negative, and the total is held at 0.
  ASSERT_TRUE(tolvane_store::transition_run(*store, a, state_at(StateType::Completed, 1'000'000), false));
  EXPECT_EQ(one("SELECT total_run_time FROM run WHERE id = " + std::to_string(a)), "0");

  const int64_t b = new_run(state_at(StateType::Scheduled, 0));
  // The run is cancelled without ever running, so it has no start. The end time is still written,
  // but the total stays NULL rather than 0.
  ASSERT_TRUE(tolvane_store::transition_run(*store, b, state_at(StateType::Cancelled, 7), false));
  EXPECT_EQ(one("SELECT end_time || ',' || (total_run_time IS NULL) FROM run WHERE id = " + std::to_string(b)), "7,1");

  // Start at the lowest time, end at the highest: the total saturates instead of overflowing.
  const int64_t c = new_run(state_at(StateType::Scheduled, 0));
  ASSERT_TRUE(tolvane_store::transition_run(
      *store, c, state_at(StateType::Running, std::numeric_limits<int64_t>::min()), false));
  ASSERT_TRUE(tolvane_store::transition_run(
      *store, c, state_at(StateType::Completed, std::numeric_limits<int64_t>::max()), false));
  EXPECT_EQ(one("SELECT total_run_time FROM run WHERE id = " + std::to_string(c)),
            std::to_string(std::numeric_limits<int64_t>::max()));
}

TEST_F(TransitionTest, CheckpointColumnsOnlyForTaskRunsWithBothTexts) {
  const int64_t run = new_run();
  // All task runs here share one run and pass 0, so each key must be new or the uniqueness rule
  // refuses the row. The result is dereferenced unchecked, so creation has to succeed.
  auto make = [&](const char* key) {
    return tolvane_store::create_task_run(*store, w::CreateTaskRun{run, std::nullopt, "t", "t", key, {}, 0})->first;
  };
  namespace json = tolvane_core::json;
  // Both texts must sit under "checkpoint" and both must be strings. A missing input_hash, another
  // holder name or the number 3 as the hash leaves both columns NULL, even where result_ref alone
  // would be usable.
  struct Case {
    json::Value checkpoint_holder;
    std::string want;
  } cases[] = {
      {json::Value::object({{"checkpoint", json::Value::object({{"result_ref", "r1"}, {"input_hash", "h1"}})}}),
       "r1,h1"},
      {json::Value::object({{"checkpoint", json::Value::object({{"result_ref", "r1"}})}}), "NULL,NULL"},
      {json::Value::object({{"other", json::Value::object({{"result_ref", "r1"}, {"input_hash", "h1"}})}}),
       "NULL,NULL"},
      {json::Value::object({{"checkpoint", json::Value::object({{"result_ref", "r1"}, {"input_hash", 3}})}}),
       "NULL,NULL"},
  };
  int n = 0;
  for (auto& c : cases) {
    // Each case needs a fresh task run, since Completed is terminal and a second move would be
    // rejected.
    const int64_t t = make(("k" + std::to_string(n++)).c_str());
    State s = state_at(StateType::Completed, 1);
    s.details = c.checkpoint_holder.as_object();
    ASSERT_TRUE(tolvane_store::transition_task_run(*store, t, s, false));
    EXPECT_EQ(one("SELECT coalesce(result_ref, 'NULL') || ',' || coalesce(input_hash, 'NULL') FROM task_run "
                  "WHERE id = " + std::to_string(t)),
              c.want);
  }
  // The same details on a run write nothing extra and succeed.
  State s = state_at(StateType::Completed, 1);
  s.details = cases[0].checkpoint_holder.as_object();
  // The run has had no state so far, and the table accepts a first move straight to Completed.
  EXPECT_TRUE(tolvane_store::transition_run(*store, run, s, false));
}

TEST_F(TransitionTest, MissingRowsAreNotFoundWhateverForceSays) {
  // Force overrides the policy but cannot stand in for a row: both passes must give the same
  // error, worded for the kind of row that was looked up.
  for (bool force : {false, true}) {
    auto r = tolvane_store::transition_run(*store, 999, state_at(StateType::Pending, 1), force);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "run not found");
    auto t = tolvane_store::transition_task_run(*store, 999, state_at(StateType::Pending, 1), force);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "task run not found");
  }
}

}  // namespace
}  // namespace store_test
