// The query plans of the store's hot paths on a store of realistic size (10,000 schedules,
// 100,000 runs with their task runs, states, logs and events). Every statement that the hot-path
// calls below prepare is recorded from the store's own connections and explained on the fixture:
// none may read a large table whole, and the future-run read must go by the schedule.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/id.hpp"
#include "core/state.hpp"
#include "read_fixture.hpp"
#include "store/read/on_connection.hpp"
#include "store/schedule_passes.hpp"
#include "store/writes.hpp"

namespace {

using namespace store_test;
using tolvane_store::Connection;
using tolvane_store::StoreError;
namespace w = tolvane_store::writer;
using tolvane_core::State;
using tolvane_core::StateType;

struct Recorded {
  std::mutex mu;
  std::set<std::string> sql;
};

int record(unsigned, void* ctx, void* stmt, void*) {
  const char* text = sqlite3_sql(static_cast<sqlite3_stmt*>(stmt));
  if (!text) return 0;
  auto* r = static_cast<Recorded*>(ctx);
  std::lock_guard lk(r->mu);
  r->sql.insert(text);
  return 0;
}

class QueryPlans : public ReadFixture {
 protected:
  void fill() {
    // 200 flows, 50 schedules each; every schedule has 8 finished runs in the past and 2
    // Scheduled ones in the future.
    insert(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 200) "
        "INSERT INTO flow (external_id, project, name, module, source_dir, created_at, last_seen_at) "
        "SELECT randomblob(16), 'p', 'flow' || i, 'mod', '/src', 1, 1 FROM n");
    insert(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
        "INSERT INTO schedule (external_id, flow_id, spec, created_at, updated_at) "
        "SELECT randomblob(16), 1 + (i - 1) % 200, '{\"cron\":\"* * * * *\"}', 1, 1 FROM n");
    insert(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
        "INSERT INTO run (external_id, flow_id, name, created_at, state_type, state_name, "
        "state_timestamp, schedule_id, scheduled_time, start_time, end_time) "
        "SELECT randomblob(16), 1 + (i / 10) % 200, 'run-' || i, 1000 + i, "
        "CASE WHEN i % 10 < 8 THEN 'Completed' ELSE 'Scheduled' END, "
        "CASE WHEN i % 10 < 8 THEN 'Completed' ELSE 'Scheduled' END, 1000 + i, 1 + i / 10, "
        "CASE WHEN i % 10 < 8 THEN 1000000 + (i % 10) * 60000000 ELSE 9000000000000 + (i % 10) * 60000000 END, "
        "CASE WHEN i % 10 < 8 THEN 1000 + i END, CASE WHEN i % 10 < 8 THEN 2000 + i END FROM n");
    insert(
        "INSERT INTO run_state (run_id, type, name, timestamp) SELECT id, state_type, state_name, "
        "state_timestamp FROM run");
    insert(
        "INSERT INTO task_run (external_id, run_id, name, task_key, dynamic_key, created_at, state_type, "
        "state_name, state_timestamp, result_ref, input_hash) SELECT randomblob(16), id, 'task', 'tk', 'tk-0', "
        "1, 'Completed', 'Completed', 1, 'ref', 'hash' FROM run WHERE state_type = 'Completed'");
    insert(
        "INSERT INTO log (run_id, task_run_id, level, logger, timestamp, message) SELECT run_id, id, 20, "
        "'t', 1, 'line' FROM task_run");
    insert(
        "INSERT INTO event (external_id, kind, timestamp, run_id, flow_id) SELECT randomblob(16), "
        "'run.completed', id, id, flow_id FROM run");
  }

  // Records the SQL of every statement run on the store's connections from now on.
  void start_recording() {
    std::vector<tolvane_store::Store::ConnGuard> held;
    for (std::size_t i = 0; i < tolvane_store::Store::IDLE_READERS; ++i) {
      auto g = store->borrow_reader();
      ASSERT_TRUE(g);
      sqlite3_trace_v2(g->conn().handle(), SQLITE_TRACE_STMT, record, &recorded);
      held.push_back(std::move(*g));
    }
    held.clear();
    auto r = store->write([this](Connection& c) -> std::expected<void, StoreError> {
      sqlite3_trace_v2(c.handle(), SQLITE_TRACE_STMT, record, &recorded);
      return {};
    });
    ASSERT_TRUE(r);
  }
  void stop_recording() {
    std::vector<tolvane_store::Store::ConnGuard> held;
    for (std::size_t i = 0; i < tolvane_store::Store::IDLE_READERS; ++i) {
      auto g = store->borrow_reader();
      ASSERT_TRUE(g);
      sqlite3_trace_v2(g->conn().handle(), 0, nullptr, nullptr);
      held.push_back(std::move(*g));
    }
    held.clear();
    (void)store->write([](Connection& c) -> std::expected<void, StoreError> {
      sqlite3_trace_v2(c.handle(), 0, nullptr, nullptr);
      return {};
    });
  }

  std::vector<std::string> plan(sqlite3* db, const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    std::string text = "EXPLAIN QUERY PLAN " + sql;
    if (sqlite3_prepare_v2(db, text.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << "cannot explain " << sql << ": " << sqlite3_errmsg(db);
      return out;
    }
    while (sqlite3_step(st) == SQLITE_ROW) out.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 3)));
    sqlite3_finalize(st);
    return out;
  }

  Recorded recorded;
};

bool data_statement(const std::string& sql) {
  for (const char* head : {"SELECT", "INSERT", "UPDATE", "DELETE", "WITH"})
    if (sql.starts_with(head)) return true;
  return false;
}

// "SCAN r" or "SCAN run USING INDEX ..." on a table that grows with the runs (a covering or
// plain index scan still reads every entry).
bool scans_large_table(const std::string& detail) {
  static const std::vector<std::string> large = {"run", "task_run", "run_state", "task_run_state", "log",
                                                 "event", "schedule"};
  if (!detail.starts_with("SCAN ")) return false;
  std::string rest = detail.substr(5);
  std::string name = rest.substr(0, rest.find(' '));
  // Aliases of the large tables in the store's SQL.
  static const std::map<std::string, std::string> alias = {{"r", "run"}, {"t", "task_run"}, {"e", "event"},
                                                           {"l", "log"}, {"s", "schedule"}, {"c", "run"},
                                                           {"r2", "run"}};
  if (auto a = alias.find(name); a != alias.end()) name = a->second;
  for (const auto& l : large)
    if (name == l) return true;
  return false;
}

TEST_F(QueryPlans, HotPathStatementsReadOnlyWhatTheyNeed) {
  fill();
  start_recording();

  // The scheduler's reads and writes of one schedule.
  const int64_t schedule = 5000, run_of_schedule = 49990, flow = 1 + (49990 / 10) % 200;
  ASSERT_TRUE(store->get_schedule(schedule));
  auto marks = store->future_run_marks(schedule, 5000000);
  ASSERT_TRUE(marks);
  EXPECT_EQ(marks->size(), 2u);
  ASSERT_TRUE(store->active_runs_of_schedule(schedule));
  ASSERT_TRUE(store->list_skips(schedule));
  ASSERT_TRUE(store->run_name_exists("run-49990"));
  ASSERT_TRUE(tolvane_store::sync_skip_marks(*store, schedule));
  // A materialisation pass reads and writes on the writer's connection.
  std::vector<tolvane_store::SchedulePass> passes;
  passes.push_back({schedule, [&](Connection& c) -> std::expected<tolvane_store::PassEnd, StoreError> {
                      if (auto s = tolvane_store::read::skips_on(c, schedule); !s) return std::unexpected(s.error());
                      if (auto d = w::delete_skips_before(c, schedule, 5000000); !d) return std::unexpected(d.error());
                      auto m = tolvane_store::read::future_run_marks_on(c, schedule, 5000000);
                      if (!m) return std::unexpected(m.error());
                      EXPECT_EQ(m->size(), 2u);
                      if (auto f = tolvane_store::read::flow_on(c, flow); !f) return std::unexpected(f.error());
                      return {};
                    }});
  auto pass = tolvane_store::write_schedule_passes(*store, std::move(passes));
  ASSERT_TRUE(pass && pass->size() == 1 && !(*pass)[0]);
  std::vector<int64_t> ids{run_of_schedule, run_of_schedule + 1};
  ASSERT_TRUE(store->run_marks(ids));
  w::CreateRun cr;
  cr.flow_id = flow;
  cr.name = "new-run";
  cr.schedule_id = schedule;
  cr.scheduled_time = 9500000000000;
  cr.state = State::make(StateType::Scheduled);
  auto created = tolvane_store::create_runs(*store, {cr});
  ASSERT_TRUE(created) << created.error().message();
  const int64_t fresh = (*created)[0].first;

  // The hand-off and the run's life.
  ASSERT_TRUE(store->get_run(fresh));
  ASSERT_TRUE(store->get_flow(flow));
  ASSERT_TRUE(tolvane_store::set_run_engine(*store, fresh, 4242, "engine-1"));
  ASSERT_TRUE(tolvane_store::claim_run(*store, fresh, "server", 0, std::nullopt));
  ASSERT_TRUE(store->next_pass(fresh));
  ASSERT_TRUE(store->checkpoints(fresh));
  ASSERT_TRUE(tolvane_store::transition_run(*store, fresh, State::make(StateType::Pending), false));
  ASSERT_TRUE(tolvane_store::transition_run(*store, fresh, State::make(StateType::Running), false));
  tolvane_core::Id task = tolvane_core::new_id();
  std::vector<w::ReportEvent> report;
  report.push_back(w::TaskRunCreated{1, task, "task", "tk", "tk-0", {}, 0});
  report.push_back(w::TaskRunTransition{2, task, State::make(StateType::Pending), false});
  report.push_back(w::TaskRunTransition{3, task, State::make(StateType::Running), false});
  report.push_back(w::Logs{4, {w::NewLog{fresh, std::nullopt, task, 20, "t", 1, "hello"}}});
  report.push_back(w::TaskRunTransition{5, task, State::make(StateType::Completed), false});
  auto applied = tolvane_store::apply_report(*store, fresh, report);
  ASSERT_TRUE(applied) << applied.error().message();
  EXPECT_EQ(applied->applied, 5u);
  ASSERT_TRUE(store->task_runs_by_run(fresh, std::nullopt));
  ASSERT_TRUE(tolvane_store::transition_run(*store, fresh, State::make(StateType::Completed), false));
  w::NewEvent ev;
  ev.name = "run.completed";
  ev.resource = tolvane_core::Resource{"run", "x", "new-run"};
  ev.run_id = fresh;
  ev.flow_id = flow;
  ASSERT_TRUE(tolvane_store::append_event(*store, ev));
  ASSERT_TRUE(tolvane_store::kv_delete(*store, "run.input:" + std::to_string(fresh)));
  ASSERT_TRUE(store->recent_run_states(flow, 10));
  ASSERT_TRUE(store->latest_run_with_param(flow, "day", "1"));
  ASSERT_TRUE(tolvane_store::drop_unstarted_runs(*store, schedule));

  stop_recording();
  ASSERT_TRUE(store->flush());

  RawDb raw(home.path() / "db.sqlite");
  std::size_t explained = 0;
  bool future_checked = false;
  for (const auto& sql : recorded.sql) {
    if (!data_statement(sql)) continue;
    ++explained;
    auto rows = plan(raw.db, sql);
    for (const auto& d : rows) EXPECT_FALSE(scans_large_table(d)) << d << "\n  in: " << sql;
    if (sql.find("r.schedule_id = ?1 AND r.scheduled_time > ?2") != std::string::npos) {
      future_checked = true;
      bool by_schedule = false;
      for (const auto& d : rows)
        if (d.find("USING INDEX run_schedule") != std::string::npos) by_schedule = true;
      EXPECT_TRUE(by_schedule) << "the future-run read does not go by the schedule:\n  " << sql << "\n  "
                               << (rows.empty() ? "" : rows[0]);
    }
  }
  EXPECT_TRUE(future_checked);
  EXPECT_GT(explained, 20u);
}

// Retention's statements search by age, and sort nothing: the finished runs past their cutoff by
// run_retention (one range per state type), each candidate's flow boundary by the flow's newest runs, log lines
// and events by their time, and the stored result references by the index of the task runs that
// still hold one, a range of runs at a time. The plans do
// not depend on the size of the tables (no statistics are gathered), so a few rows show them.
TEST_F(QueryPlans, RetentionStatementsSearchByAge) {
  const int64_t flow = insert(
      "INSERT INTO flow (external_id, project, name, module, source_dir, created_at, last_seen_at) "
      "VALUES (randomblob(16), 'p', 'f', 'm', '/s', 1, 1)");
  insert("INSERT INTO backfill (id, external_id, flow_id, parameter, start_value, end_value, interval_secs, "
         "concurrency, total, created_at) VALUES (1, randomblob(16), " + std::to_string(flow) +
         ", 'd', 'a', 'b', 1, 1, 1, 0)");
  insert("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 40) "
         "INSERT INTO run (external_id, flow_id, name, created_at, state_type, end_time, backfill_id) "
         "SELECT randomblob(16), " + std::to_string(flow) + ", 'r', i, CASE WHEN i % 4 = 0 THEN 'Failed' "
         "ELSE 'Completed' END, i, CASE WHEN i % 5 = 0 THEN 1 END FROM n");
  insert("INSERT INTO task_run (external_id, run_id, name, task_key, dynamic_key, created_at, result_ref) "
         "SELECT randomblob(16), id, 't', 't', 't-0', 1, 'ckpt-' || id FROM run");
  insert("INSERT INTO log (run_id, level, logger, timestamp, message) SELECT id, 20, 'l', id, 'm' FROM run");
  insert("INSERT INTO event (external_id, kind, timestamp) SELECT randomblob(16), 'x', id FROM run");
  start_recording();
  ASSERT_TRUE(tolvane_store::clear_result_refs(*store, 30, 0, 10));
  ASSERT_TRUE(tolvane_store::delete_expired(*store, "log", 30, 5000));
  ASSERT_TRUE(tolvane_store::delete_expired(*store, "event", 30, 5000));
  auto gone = tolvane_store::delete_expired_runs(*store, 30, 20, 3, 500);
  ASSERT_TRUE(gone) << gone.error().message();
  EXPECT_FALSE(gone->empty());
  stop_recording();

  RawDb raw(home.path() / "db.sqlite");
  std::set<std::string> used;
  for (const auto& sql : recorded.sql) {
    if (!data_statement(sql)) continue;
    for (const auto& d : plan(raw.db, sql)) {
      for (const char* index : {"run_retention", "run_flow_id", "log_time", "event_time", "task_run_result_ref"})
        if ((d + " ").find(std::string("INDEX ") + index + " ") != std::string::npos) used.insert(index);
      // A sort, or a search of run_retention by the state type alone, reads every finished run.
      EXPECT_EQ(d.find("USE TEMP B-TREE"), std::string::npos) << d << "\n  in: " << sql;
      if (d.find("INDEX run_retention") != std::string::npos)
        EXPECT_NE(d.find("(state_type=? AND <expr><?)"), std::string::npos) << d << "\n  in: " << sql;
      EXPECT_FALSE(scans_large_table(d)) << d << "\n  in: " << sql;
    }
  }
  EXPECT_EQ(used, (std::set<std::string>{"run_retention", "run_flow_id", "log_time", "event_time", "task_run_result_ref"}));
}

}  // namespace
