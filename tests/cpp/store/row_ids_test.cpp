// Row ids that other rows or peers keep after a delete are never given to a new row.
#include "cmd_helpers.hpp"
#include "store/workers.hpp"

namespace store_test {
namespace {

namespace wk = tolvane_store::workers;

class RowIdsTest : public CmdTest {
 protected:
  int64_t worker(const std::string& name) {
    auto id = wk::register_worker(*store, name, "1.0", 2, 1, {}, {}, {});
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  int64_t schedule() {
    w::ScheduleWrite s;
    s.flow_id = flow;
    s.spec = R"({"kind":"continuous","delay":3600})";
    auto id = tolvane_store::upsert_schedule(*store, s);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  int64_t rule(const std::string& name) {
    w::RuleWrite r;
    r.name = name;
    r.spec = "{}";
    auto id = tolvane_store::upsert_rule(*store, r);
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  int64_t backfill(int64_t flow_id) {
    w::CreateBackfill b;
    b.flow_id = flow_id;
    b.parameter = "day";
    b.start_value = b.end_value = "2024-01-01";
    b.interval_secs = 86400;
    b.concurrency = 1;
    b.total = 1;
    b.extra_parameters = "{}";
    auto id = tolvane_store::create_backfill(*store, b);
    EXPECT_TRUE(id) << id.error().message();
    return id ? id->first : 0;
  }
};

// For each table: two rows, the newer one deleted, then a new row. SQLite alone would give the
// new row the deleted one's id.
TEST_F(RowIdsTest, ADeletedRowsIdIsNotGivenAgain) {
  struct Case {
    const char* table;
    std::function<int64_t(int)> create;  // the n-th row
    std::function<void(int64_t)> remove;
  };
  const std::vector<Case> cases = {
      {"worker", [&](int n) { return worker("w" + std::to_string(n)); },
       [&](int64_t id) { ASSERT_TRUE(wk::delete_worker(*store, id).value_or(false)); }},
      {"schedule", [&](int) { return schedule(); },
       [&](int64_t id) { ASSERT_TRUE(tolvane_store::delete_schedule(*store, id).value_or(false)); }},
      {"rule", [&](int n) { return rule("r" + std::to_string(n)); },
       [&](int64_t id) { ASSERT_TRUE(tolvane_store::delete_rule(*store, id).value_or(false)); }},
      {"flow", [&](int n) { return flow_named("g" + std::to_string(n)); },
       [&](int64_t id) { ASSERT_TRUE(tolvane_store::delete_flow(*store, id).value_or(false)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    const int64_t a = c.create(1), b = c.create(2);
    ASSERT_GT(b, a);
    c.remove(b);
    const int64_t next = c.create(3);
    EXPECT_GT(next, b);
    // Also across a reopen of the store.
    c.remove(next);
    store.reset();
    store = open_ok(dir.path());
    ASSERT_TRUE(store);
    EXPECT_GT(c.create(4), next);
  }
}

TEST_F(RowIdsTest, ABackfillDeletedWithItsFlowLeavesItsIdBehind) {
  const int64_t other = flow_named("other");
  const int64_t first = backfill(other);
  ASSERT_TRUE(tolvane_store::delete_flow(*store, other).value_or(false));
  EXPECT_EQ(one("SELECT COUNT(*) FROM backfill"), "0");
  EXPECT_GT(backfill(flow), first);
  EXPECT_GT(flow_named("other"), other);
}

// A known name keeps its id and does not use up another; a database written before the mark
// existed goes on from its largest id.
TEST_F(RowIdsTest, RegisteringAgainKeepsTheIdAndOldDatabasesGoOnFromTheirLargestId) {
  const int64_t a = worker("a");
  EXPECT_EQ(worker("a"), a);
  EXPECT_EQ(worker("b"), a + 1);
  sql("DELETE FROM kv WHERE key = 'ids.worker'");
  sql("UPDATE worker SET id = 40 WHERE name = 'b'");
  EXPECT_EQ(worker("c"), 41);
}

int64_t task_run(tolvane_store::Store& s, int64_t run_id) {
  w::CreateTaskRun t;
  t.run_id = run_id;
  t.name = t.task_key = t.dynamic_key = "t";
  auto id = tolvane_store::create_task_run(s, t);
  EXPECT_TRUE(id) << id.error().message();
  return id ? id->first : 0;
}

// A task run made by an engine report, which picks the ids of the task runs it holds back itself.
int64_t reported_task_run(tolvane_store::Store& s, int64_t run_id) {
  auto out = tolvane_store::apply_report(
      s, run_id, {w::TaskRunCreated{1, tolvane_core::new_id(), "t", "t", "t", {}, 0}});
  EXPECT_TRUE(out) << out.error().message();
  return out && out->task_runs.size() == 1 ? out->task_runs[0].id : 0;
}

// Every command that deletes runs removes the newest run, with a task run. Neither id is given
// again: not after the store is reopened, and not in the same process after a further deletion.
TEST_F(RowIdsTest, TheIdsOfADeletedRunAndItsTaskRunsAreNotGivenAgain) {
  const int64_t far = tolvane_core::now_micros() + 3'600'000'000LL;
  struct Case {
    const char* path;
    StateType state;  // of the run that goes
    std::function<void(int64_t run, int64_t flow, int64_t schedule)> remove;
  };
  const std::vector<Case> cases = {
      {"delete_run", StateType::Completed,
       [&](int64_t r, int64_t, int64_t) { ASSERT_TRUE(tolvane_store::delete_run(*store, r).value_or(false)); }},
      {"retention", StateType::Failed,
       [&](int64_t, int64_t, int64_t) {
         auto gone = tolvane_store::delete_expired_runs(*store, far, far, 0, 100);
         ASSERT_TRUE(gone && gone->size() == 1);
       }},
      {"schedule pause", StateType::Scheduled,
       [&](int64_t, int64_t, int64_t s) { ASSERT_EQ(tolvane_store::drop_unstarted_runs(*store, s)->size(), 1u); }},
      {"schedule deletion", StateType::Scheduled,
       [&](int64_t, int64_t, int64_t s) { ASSERT_TRUE(tolvane_store::delete_schedule(*store, s).value_or(false)); }},
      {"flow deletion", StateType::Completed,
       [&](int64_t, int64_t f, int64_t) { ASSERT_TRUE(tolvane_store::delete_flow(*store, f).value_or(false)); }},
      {"project deletion", StateType::Completed,
       [&](int64_t, int64_t f, int64_t) { ASSERT_EQ(tolvane_store::delete_flows(*store, {f})->runs, 1); }},
      {"history reset", StateType::Completed,
       [&](int64_t, int64_t, int64_t) { ASSERT_TRUE(tolvane_store::reset(*store, false, {})); }},
      {"everything reset", StateType::Completed,
       [&](int64_t, int64_t, int64_t) { ASSERT_TRUE(tolvane_store::reset(*store, true, {flow})); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    new_run();  // an older run, left in place by all but the resets
    const int64_t victim_flow = flow_named("v" + std::to_string(++n));
    w::ScheduleWrite sw;
    sw.flow_id = victim_flow;
    sw.spec = R"({"kind":"continuous","delay":3600})";
    const int64_t sched = tolvane_store::upsert_schedule(*store, sw).value_or(0);
    w::CreateRun cr;
    cr.flow_id = victim_flow;
    cr.name = "victim";
    cr.schedule_id = sched;
    cr.scheduled_time = far;
    cr.state = state_at(c.state, 1);
    auto made = tolvane_store::create_run_full(*store, cr);
    ASSERT_TRUE(made) << made.error().message();
    const int64_t victim = made->first, victim_task = task_run(*store, victim);
    c.remove(victim, victim_flow, sched);
    ASSERT_EQ(one("SELECT COUNT(*) FROM run WHERE id = " + std::to_string(victim)), "0");

    store.reset();
    store = open_ok(dir.path());
    ASSERT_TRUE(store);
    const int64_t next = new_run(state_at(StateType::Pending, 1));
    EXPECT_GT(next, victim);
    const int64_t next_task = task_run(*store, next);
    EXPECT_GT(next_task, victim_task);

    ASSERT_TRUE(tolvane_store::delete_run(*store, next).value_or(false));
    const int64_t after = new_run(state_at(StateType::Pending, 1));
    EXPECT_GT(after, next);
    EXPECT_GT(reported_task_run(*store, after), next_task);
  }
}

// A database written while run ids could come back, and without a mark: the events, rule firings
// and expectations of the run deleted last still name its id. Once opened, the store goes on above.
TEST_F(RowIdsTest, AnOldDatabaseGoesOnAboveTheRunIdsItsRowsStillName) {
  const int64_t rule_id = rule("r");
  struct Case {
    const char* table;
    std::function<void(int64_t run)> refer;
  };
  const std::vector<Case> cases = {
      {"event",
       [&](int64_t r) {
         w::NewEvent e;
         e.name = "run.failed";
         e.payload = tolvane_core::json::Value::object({});
         e.run_id = r;
         ASSERT_TRUE(tolvane_store::append_event(*store, e));
       }},
      {"rule_firing", [&](int64_t r) { ASSERT_TRUE(tolvane_store::record_firing(*store, rule_id, {}, r, "[]")); }},
      {"expectation",
       [&](int64_t r) {
         w::NewExpectation x;
         x.rule_id = rule_id;
         x.key = "k";
         x.run_id = r;
         ASSERT_TRUE(tolvane_store::arm_expectation(*store, x));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.table);
    const int64_t gone = new_run();
    c.refer(gone);
    sql("DELETE FROM run WHERE id = " + std::to_string(gone));
    sql("DELETE FROM kv WHERE key IN ('ids.run', 'ids.task_run')");
    store.reset();
    store = open_ok(dir.path());
    ASSERT_TRUE(store);
    EXPECT_GT(new_run(), gone);
  }
}

}  // namespace
}  // namespace store_test
