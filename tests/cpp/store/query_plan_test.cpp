// The query plans of the store's hot paths on a store of realistic size (10,000 schedules,
// 100,000 runs with their task runs, states, logs and events). Every statement that the hot-path
// calls below prepare is recorded from the store's own connections and explained on the fixture:
// none may read a large table whole, and the future-run read must go by the schedule.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/id.hpp"
#include "core/json/json.hpp"
#include "core/state.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "read_fixture.hpp"
#include "store/row.hpp"
#include "store/schema.hpp"
#include "store/read/completions.hpp"
#include "store/read/on_connection.hpp"
#include "store/schedule_passes.hpp"
#include "store/workers.hpp"
#include "store/writes.hpp"

namespace {

using namespace store_test;
using tolvane_store::Connection;
using tolvane_store::StoreError;
namespace w = tolvane_store::writer;
using tolvane_core::State;
using tolvane_core::StateType;
using tolvane_store::read::ListRunsFilter;
using tolvane_store::read::ListTaskRunsFilter;
using Ids = std::vector<int64_t>;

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
                      if (auto d = tolvane_store::read::unstarted_due_runs_on(c, schedule, 5000000); !d)
                        return std::unexpected(d.error());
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
  bool future_checked = false, due_checked = false;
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
    // The count of a schedule's due runs reads that schedule's open runs: the index of every
    // schedule's due runs grew with them in a pass over many schedules (each counted them all).
    if (sql.starts_with("SELECT COUNT(*) FROM run") && sql.find("'AwaitingRetry'") != std::string::npos) {
      due_checked = true;
      ASSERT_FALSE(rows.empty()) << sql;
      EXPECT_NE(rows[0].find("run_schedule_open (schedule_id=?)"), std::string::npos) << rows[0] << "\n  in: " << sql;
    }
  }
  EXPECT_TRUE(future_checked);
  EXPECT_TRUE(due_checked);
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

// ---- The lists: every shape is a search, and the answers are those of one plain statement ----

// A small history for the lists' plans: the plans do not depend on the number of rows (the store
// keeps no statistics), only the shapes need rows to take their paths (two flows of one name make
// a list of two parts).
class ListPlans : public QueryPlans {
 protected:
  void SetUp() override {
    QueryPlans::SetUp();
    insert("INSERT INTO flow (id, external_id, project, name, module, source_dir, created_at, last_seen_at) VALUES "
           "(1, randomblob(16), 'p1', 'etl', 'm', '/s', 1, 1), (2, randomblob(16), 'p2', 'etl', 'm', '/s', 1, 1), "
           "(3, randomblob(16), 'p1', 'solo', 'm', '/s', 1, 1)");
    // A flow keyed by "day" was stored: that name is in the parameter index.
    insert("INSERT INTO run_param_key (key) VALUES ('day')");
    insert("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
           "INSERT INTO run (id, external_id, flow_id, name, parameters, state_type, state_name, created_at, "
           "start_time, end_time, total_run_time, scheduled_time, backfill_id) "
           "SELECT i, randomblob(16), 1 + i % 3, 'run-' || i, '{\"day\":\"d' || (i % 9) || '\"}', "
           "CASE i % 4 WHEN 0 THEN 'Completed' WHEN 1 THEN 'Failed' WHEN 2 THEN 'Scheduled' ELSE 'Running' END, "
           "CASE i % 8 WHEN 1 THEN 'TimedOut' WHEN 2 THEN 'Late' ELSE CASE i % 4 WHEN 0 THEN 'Completed' WHEN 1 "
           "THEN 'Failed' WHEN 2 THEN 'Scheduled' ELSE 'Running' END END, " + now + " - (3000 - i) * 60000000, "
           + now + " - (3000 - i) * 60000000 + 1000, " + now + " - (3000 - i) * 60000000 + 5000, i % 17, " + now +
           " + i, CASE WHEN i % 10 = 0 THEN 1 END FROM n");
    insert("INSERT INTO task_run (external_id, run_id, flow_id, name, task_key, dynamic_key, created_at, state_type, "
           "state_name) SELECT randomblob(16), id, flow_id, 't', 'tk', 'tk-0', created_at, state_type, state_name "
           "FROM run");
    insert("INSERT INTO event (external_id, kind, timestamp, run_id, flow_id) SELECT randomblob(16), "
           "'run.completed', created_at, id, flow_id FROM run");
    insert("INSERT INTO event (external_id, kind, timestamp, run_id, flow_id) SELECT randomblob(16), "
           "CASE WHEN id % 2 = 0 THEN 'task_run.running' ELSE 'task_run.completed' END, created_at, id, flow_id "
           "FROM run");
    insert("UPDATE run SET host = CASE WHEN id % 2 = 0 THEN 'worker-a' ELSE 'server' END, schedule_id = 1 + id % 2");
    // The oldest run started only two days later.
    insert("UPDATE run SET start_time = " + now + " - 48 * 3600000000 + 60000000 WHERE id = 1");
  }

  // The plans of the data statements the call prepares (the flow lookup and the edge of the ids
  // read tables of a few rows, or one index entry, and are left out).
  std::vector<std::pair<std::string, std::vector<std::string>>> plans_of(const std::function<void()>& call) {
    recorded.sql.clear();
    start_recording();
    call();
    stop_recording();
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    RawDb raw(home.path() / "db.sqlite");
    for (const auto& sql : recorded.sql) {
      if (!data_statement(sql) || sql.starts_with("SELECT id FROM flow WHERE name") ||
          sql == "SELECT COALESCE(MAX(id), 0) + 1 FROM run" || sql == "SELECT COALESCE(MIN(id), 1) - 1 FROM run")
        continue;
      out.emplace_back(sql, plan(raw.db, sql));
    }
    return out;
  }

  const std::string now = std::to_string(tolvane_core::now_micros());
};

template <class F>
ListRunsFilter runs_where(F set) {
  ListRunsFilter f;
  set(f);
  return f;
}

// Each list the console sends, and each shape of the run and task-run lists that a long history
// made slow, is a search: no statement reads a large table whole (a scan that delivers the list's
// own order and stops at the page is the page), and none sorts what it found, but where the sorted
// set is bounded by what the list asks for (the rows of a time window beyond its first chunk, one
// flow's Scheduled runs, one run's task runs).
TEST_F(ListPlans, EveryListIsASearch) {
  const int64_t day = 86'400'000'000;
  const int64_t t = tolvane_core::now_micros();
  struct Case {
    const char* what;
    std::function<void()> call;
    std::vector<std::string> uses;  // what the plans must hold
    bool ordered_scan = false;      // a scan in the list's order is the page
    const char* sorted = nullptr;   // the bounded set a statement may sort
    const char* scan_of = nullptr;  // a partial index of few rows that a statement may read whole
  };
  auto runs = [&](ListRunsFilter f) {
    return [this, f] { ASSERT_TRUE(store->list_runs(f)); };
  };
  auto tasks = [&](ListTaskRunsFilter f) {
    return [this, f] { ASSERT_TRUE(store->list_task_runs(f)); };
  };
  const Case cases[] = {
      // The console's run list and its filters, the flow page and the run comparison.
      {"first page", runs(runs_where([](auto& f) { f.limit = 100; })), {"SCAN r"}, true},
      {"next page", runs(runs_where([](auto& f) { f.limit = 100; f.cursor = 150; })),
       {"SEARCH r USING INTEGER PRIMARY KEY (rowid<?)"}},
      {"flow=NAME", runs(runs_where([](auto& f) { f.flow = "solo"; f.limit = 100; })),
       {"USING INDEX run_flow_id (flow_id=?)"}},
      {"flow=NAME of two flows", runs(runs_where([](auto& f) { f.flow = "etl"; f.limit = 100; f.cursor = 200; })),
       {"MERGE (UNION ALL)", "USING INDEX run_flow_id (flow_id=? AND id<?)"}},
      {"flow=NAME&state_type", runs(runs_where([](auto& f) { f.flow = "etl"; f.state_type = "Failed"; })),
       {"MERGE (UNION ALL)", "run_flow_state (flow_id=? AND state_type=?)"}},
      {"state_type", runs(runs_where([](auto& f) { f.state_type = "Failed"; f.limit = 100; })),
       {"USING INDEX run_state_id (state_type=?)"}},
      {"flow_id", runs(runs_where([](auto& f) { f.flow_id = 1; f.limit = 20; })), {"run_flow_id (flow_id=?)"}},
      {"flow_id&state_type (the flow's last completed run)",
       runs(runs_where([](auto& f) { f.flow_id = 1; f.state_type = "Completed"; f.limit = 1; })),
       {"run_flow_state (flow_id=? AND state_type=?)"}},
      {"the flow's upcoming runs",
       runs(runs_where([&](auto& f) {
         f.flow_id = 1; f.state_type = "Scheduled"; f.scheduled_after = t; f.sort = "scheduled_asc"; f.limit = 10;
       })),
       {"run_flow_state (flow_id=? AND state_type=?)"}, false, "the flow's Scheduled runs"},
      {"a backfill's runs", runs(runs_where([](auto& f) { f.backfill_id = 1; f.sort = "created_asc"; })),
       {"run_backfill (backfill_id=?)"}},
      // The other orders, over every run and within one flow.
      // By duration: the runs with one by the flows' duration index, a part per flow, those
      // without by state type (the few that ended without one by their own index), merged; the
      // page's rows then by their ids.
      {"sort=duration_desc", runs(runs_where([](auto& f) { f.sort = "duration_desc"; })),
       {"MERGE (UNION ALL)", "run_flow_total_time (flow_id=? AND total_run_time>?)", "run_state_id (state_type=?)",
        "INDEX run_untimed_end"}, false, "the page's rows, by their ids", "run_untimed_end"},
      {"sort=duration_asc", runs(runs_where([](auto& f) { f.sort = "duration_asc"; })),
       {"MERGE (UNION ALL)", "run_flow_total_time (flow_id=? AND total_run_time>?)", "run_state_id (state_type=?)"},
       false, "the runs of one duration, by id", "run_untimed_end"},
      {"flow=NAME&sort=duration_desc", runs(runs_where([](auto& f) { f.flow = "etl"; f.sort = "duration_desc"; })),
       {"MERGE (UNION ALL)", "run_flow_total_time (flow_id=? AND total_run_time>?)",
        "run_flow_state (flow_id=? AND state_type=?)", "run_flow_untimed_end (flow_id=?)"}},
      {"sort=start_desc", runs(runs_where([](auto& f) { f.sort = "start_desc"; })),
       {"SCAN r USING INDEX run_start_or_created"}, true},
      {"sort=start_asc", runs(runs_where([](auto& f) { f.sort = "start_asc"; })),
       {"SCAN r USING INDEX run_start_or_created"}, true},
      {"flow_id&sort=start_desc", runs(runs_where([](auto& f) { f.flow_id = 2; f.sort = "start_desc"; })),
       {"run_flow_start_or_created (flow_id=?)"}},
      // Time windows: a chunk next to the cursor in id order, the window's extent in ids from the
      // index of start and creation times, then the ids between in order (or, when runs made long
      // before they started spread it out, the window's own rows by start time).
      {"start_after/start_before",
       runs(runs_where([&](auto& f) { f.start_after = t - 48 * 3'600'000'000; f.start_before = t - 40 * 3'600'000'000; })),
       {"SEARCH r USING INTEGER PRIMARY KEY (rowid>? AND rowid<?)",
        "COVERING INDEX run_start_or_created (<expr>>? AND <expr><?)"}},
      {"flow=NAME in a window",
       runs(runs_where([&](auto& f) { f.flow = "solo"; f.start_after = t - 2 * day; f.start_before = t - 40 * 3'600'000'000; })),
       {"run_flow_id (flow_id=? AND id>? AND id<?)", "COVERING INDEX run_start_or_created (<expr>>? AND <expr><?)"}},
      {"a window spread by a run made long before it started",
       runs(runs_where([&](auto& f) { f.start_after = t - 48 * 3'600'000'000; f.start_before = t - 47 * 3'600'000'000 - 40LL * 60'000'000; })),
       {"run_start_or_created (<expr>>? AND <expr><?)"}, false, "the window's rows beyond the chunk"},
      {"flow=NAME in a spread window",
       runs(runs_where([&](auto& f) { f.flow = "etl"; f.start_after = t - 48 * 3'600'000'000; f.start_before = t - 47 * 3'600'000'000 - 40LL * 60'000'000; })),
       {"MERGE (UNION ALL)", "run_flow_start_or_created (flow_id=? AND <expr>>? AND <expr><?)"}, false,
       "the window's rows beyond the chunk"},
      {"params (30-day bound)", runs(runs_where([](auto& f) { f.params = {"day=none"}; })),
       {"SEARCH r USING INTEGER PRIMARY KEY (rowid>? AND rowid<?)", "COVERING INDEX run_start_or_created (<expr>>? AND <expr><?)"}},
      {"flow_id&params", runs(runs_where([](auto& f) { f.flow_id = 3; f.params = {"day=none"}; })),
       {"run_flow_id (flow_id=? AND id>? AND id<?)", "COVERING INDEX run_start_or_created (<expr>>? AND <expr><?)"}},
      {"params, oldest first", runs(runs_where([](auto& f) { f.params = {"day=none"}; f.sort = "created_asc"; })),
       {"SEARCH r USING INTEGER PRIMARY KEY (rowid>? AND rowid<?)", "COVERING INDEX run_start_or_created (<expr>>? AND <expr><?)"}},
      // State names: a sub-state by its index, a type's own text in two parts.
      {"state_name", runs(runs_where([](auto& f) { f.state_name = "Late"; })), {"run_state_name (state_name=?)"}},
      {"state_name of a type's text", runs(runs_where([](auto& f) { f.state_name = "Failed"; })),
       {"MERGE (UNION ALL)", "run_state_id (state_type=?)", "run_state_name (state_name=?)"}},
      {"flow_id&state_name", runs(runs_where([](auto& f) { f.flow_id = 1; f.state_name = "TimedOut"; })),
       {"run_flow_state_name (flow_id=? AND state_name=?)"}},
      {"state_type&state_name",
       runs(runs_where([](auto& f) { f.state_type = "Failed"; f.state_name = "TimedOut"; })),
       {"run_state_name (state_name=?)"}},
      // The task-run list.
      {"task runs: first page", tasks({}), {"SCAN t"}, true},
      {"task runs: flow=NAME", tasks([] { ListTaskRunsFilter f; f.flow = "solo"; return f; }()),
       {"task_run_flow_id (flow_id=?)"}},
      {"task runs: flow=NAME of two flows",
       tasks([] { ListTaskRunsFilter f; f.flow = "etl"; f.cursor = 100; return f; }()),
       {"MERGE (UNION ALL)", "task_run_flow_id (flow_id=? AND id<?)"}},
      {"task runs: one run's", tasks([] { ListTaskRunsFilter f; f.run_id = 7; return f; }()), {"(run_id=?)"}, false,
       "one run's task runs"},
      // What the console polls: the flows' last completed runs (a flow that never completes too),
      // a host's timeline, a name prefix of the events.
      {"the flows' last completed runs",
       [this] {
         const std::vector<int64_t> flows{1, 2, 3};
         ASSERT_TRUE(tolvane_store::read::last_completed_end_times(*store, flows));
       },
       {"run_flow_state (flow_id=? AND state_type=?)"}},
      {"a host's timeline",
       [&] { ASSERT_TRUE(tolvane_store::workers::runs_on_host(*store, "worker-a", t - day, 2000)); },
       {"run_host_end (host=? AND end_time>?)", "run_host_end (host=? AND end_time=?)"}, false,
       "the host's runs that ended in the window or have not ended"},
      {"an event-name prefix",
       [this] {
         tolvane_store::read::EventFilter f;
         f.name = "run.*";
         f.limit = 100;
         ASSERT_TRUE(store->query_events(f));
       },
       {"event_kind (kind>?)", "event_kind (kind=?)"}},
      {"an event-name prefix of two names",
       [this] {
         tolvane_store::read::EventFilter f;
         f.name = "task_run.*";
         ASSERT_TRUE(store->query_events(f));
       },
       {"MERGE (UNION ALL)", "event_kind (kind=?)"}},
      // A continuous schedule's reads, the keyed fan-in's look-up and a rule's cancel_runs read
      // the runs they need, not every run of the schedule or flow.
      {"a schedule's runs that are not over", [this] { ASSERT_TRUE(store->active_runs_of_schedule(2)); },
       {"run_schedule_open (schedule_id=?)"}},
      {"the runs of several schedules that are not over",
       [this] {
         const std::vector<int64_t> ids{1, 2};
         ASSERT_TRUE(store->active_runs_of_schedules(ids));
       },
       {"run_schedule_open (schedule_id=?)"}, false, "those schedules' runs that are not over"},
      {"a schedule's last end", [this] { ASSERT_TRUE(store->schedule_last_end_time(2)); },
       {"COVERING INDEX run_schedule_end (schedule_id=? AND end_time>?)"}},
      {"the newest run with a batch value", [this] { ASSERT_TRUE(store->latest_run_with_param_text(1, "day", "d4")); },
       {"MERGE (UNION ALL)", "SEARCH run_param USING PRIMARY KEY (flow_id=? AND key=? AND exact=? AND value=?)"}},
      {"the newest run with a value of a name no fan-in keys",
       [this] { ASSERT_TRUE(store->latest_run_with_param_text(1, "other", "d4")); },
       {"SEARCH run_param_key USING PRIMARY KEY (key=?)", "COVERING INDEX run_flow_id (flow_id=?)"}},
      {"cancel_runs within a flow", [this] { ASSERT_TRUE(store->cancellable_runs(1, {})); },
       {"run_flow_state (flow_id=? AND state_type=?)"}, false, "the flow's runs that are not over"},
      {"cancel_runs without a flow", [this] { ASSERT_TRUE(store->cancellable_runs(std::nullopt, {})); },
       {"run_state_id (state_type=?)"}, false, "the runs that are not over"},
      // The console's event lists.
      {"events", [this] { tolvane_store::read::EventFilter f; f.limit = 100; ASSERT_TRUE(store->query_events(f)); },
       {"SCAN event"}, true},
      {"a run's events",
       [this] { tolvane_store::read::EventFilter f; f.run_id = 7; f.limit = 100; ASSERT_TRUE(store->query_events(f)); },
       {"event_run_id (run_id=?)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto plans = plans_of(c.call);
    ASSERT_FALSE(plans.empty());
    std::string all;
    for (const auto& [sql, rows] : plans) {
      for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& d = rows[i];
        all += d + "\n";
        // A scan in the list's order may only be the outer loop of the statement.
        const bool few = c.scan_of && d.find(std::string("USING INDEX ") + c.scan_of) != std::string::npos;
        if (scans_large_table(d) && !few) EXPECT_TRUE(c.ordered_scan && i == 0) << d << "\n  in: " << sql;
        // (A run's task counts are grouped per run: bounded by its task runs.)
        if (d.find("TEMP B-TREE FOR") != std::string::npos && d.find("ORDER BY") != std::string::npos) {
          // The window's ids beyond its chunk, and the page's rows read by those ids.
          const bool window_rest = sql.find("+r.id") != std::string::npos ||
                                   sql.find("r.id IN (SELECT value FROM json_each(") != std::string::npos;
          EXPECT_TRUE(c.sorted && (window_rest || !std::string(c.sorted).starts_with("the window's rows")))
              << d << "\n  in: " << sql;
        }
      }
    }
    for (const auto& u : c.uses) EXPECT_NE(all.find(u), std::string::npos) << "no " << u << " in\n" << all;
  }
}

// The answers of the lists are those of one plain statement over the run and its flow (the form
// the lists had before they were split into parts and windows): items and cursors of every page,
// walked to the end, on a history of every kind of run.
class ListAnswers : public ReadFixture {
 protected:
  void SetUp() override {
    ReadFixture::SetUp();
    now = tolvane_core::now_micros();
    insert("INSERT INTO flow (id, external_id, project, name, module, source_dir, created_at, last_seen_at, "
           "flow_group) VALUES (1, randomblob(16), 'p1', 'etl', 'm', '/s', 1, 1, 'g'), "
           "(2, randomblob(16), 'p2', 'etl', 'm', '/s', 1, 1, NULL), (3, randomblob(16), 'p3', 'etl', 'm', '/s', "
           "1, 1, 'g'), (4, randomblob(16), 'p1', 'load', 'm', '/s', 1, 1, NULL), (5, randomblob(16), 'p2', 'solo', "
           "'m', '/s', 1, 1, NULL)");
    // 3000 runs over the last 60 days, a few every hour; every kind of state (none, every type, sub-states,
    // a name that is another type's text, a caller's name), runs that never started, runs made long before
    // they started, runs of every state with and without a duration, ties in every order.
    const std::string t0 = std::to_string(now - 60 * DAY + 3'600'000'000 / 2);
    insert("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
           "INSERT INTO run (id, external_id, flow_id, name, parameters, attributes, tags, state_type, state_name, "
           "created_at, start_time, total_run_time, schedule_id, scheduled_time, backfill_id) "
           "SELECT i, randomblob(16), CASE WHEN i % 11 = 0 THEN 5 ELSE 1 + i % 4 END, 'run-' || (i % 50), "
           "'{\"day\":\"d' || (i % 40) || '\",\"n\":' || (i % 7) || '}', '{\"team\":\"' || "
           "CASE WHEN i % 3 = 0 THEN 'a' ELSE 'b' END || '\"}', CASE i % 3 WHEN 0 THEN '[\"x\"]' WHEN 1 THEN "
           "'[\"x\",\"y\"]' ELSE '[]' END, "
           "CASE i % 12 WHEN 0 THEN NULL WHEN 1 THEN 'Scheduled' WHEN 2 THEN 'Pending' WHEN 3 THEN 'Running' "
           "WHEN 4 THEN 'Failed' WHEN 5 THEN 'Crashed' WHEN 6 THEN 'Cancelled' WHEN 7 THEN 'Paused' WHEN 8 THEN "
           "'Cancelling' ELSE 'Completed' END, "
           "CASE i % 12 WHEN 0 THEN NULL WHEN 1 THEN CASE WHEN i % 24 = 1 THEN 'Late' ELSE 'Scheduled' END "
           "WHEN 2 THEN 'Pending' WHEN 3 THEN 'Running' WHEN 4 THEN CASE WHEN i % 48 = 4 THEN 'Completed' WHEN "
           "i % 48 = 16 THEN 'TimedOut' ELSE 'Failed' END WHEN 5 THEN 'Crashed' WHEN 6 THEN 'Cancelled' WHEN 7 THEN "
           "'AwaitingEvent' WHEN 8 THEN 'Cancelling' WHEN 9 THEN 'Cached' WHEN 10 THEN 'Mine' ELSE 'Completed' END, "
           + t0 + " + i * 1728000000, CASE WHEN i % 12 IN (0, 1, 2) OR i % 13 = 6 THEN NULL WHEN i % 97 = 5 THEN " +
           t0 + " + i * 1728000000 + 20 * 86400000000 ELSE " + t0 + " + i * 1728000000 + (i % 5) * 1000000 END, "
           "CASE WHEN i % 12 IN (0, 1, 2, 3) OR i % 17 = 3 THEN NULL ELSE (i % 13) * 1000000 END, CASE WHEN i % 6 = 0 THEN NULL "
           "ELSE i % 6 END, CASE WHEN i % 5 = 0 THEN NULL ELSE " + t0 + " + (i % 1000) * 1000 END, "
           "CASE WHEN i % 25 = 0 THEN 1 END FROM n");
    insert("INSERT INTO task_run (external_id, run_id, flow_id, name, task_key, dynamic_key, created_at, start_time, "
           "state_type, state_name) SELECT randomblob(16), id, flow_id, 'task-' || (id % 3), 'tk', 'tk-' || k.j, "
           "created_at, start_time, CASE WHEN k.j = 1 THEN 'Failed' ELSE state_type END, state_name FROM run, "
           "(SELECT 0 AS j UNION ALL SELECT 1) AS k WHERE run.id % 2 = 0");
  }

  // The same list as one statement: every condition the filter gives, ORDER BY the sort, page size + 1 rows.
  std::pair<Ids, std::optional<int64_t>> plain_runs(const ListRunsFilter& f) {
    std::vector<std::string> conds;
    std::vector<std::string> texts;
    auto text = [&](const std::string& v) {
      texts.push_back(v);
      return "?" + std::to_string(texts.size());
    };
    if (f.project) conds.push_back("f.project = " + text(*f.project));
    if (f.group) conds.push_back("COALESCE(f.flow_group, f.project) = " + text(*f.group));
    if (f.flow) conds.push_back("f.name = " + text(*f.flow));
    if (f.flow_id) conds.push_back("r.flow_id = " + std::to_string(*f.flow_id));
    if (f.state_type) conds.push_back("r.state_type = " + text(*f.state_type));
    if (f.state_name) conds.push_back("r.state_name = " + text(*f.state_name));
    if (f.name) conds.push_back("r.name LIKE " + text("%" + *f.name + "%"));
    for (const auto& tag : f.tags) conds.push_back("r.tags LIKE " + text("%\"" + tag + "\"%"));
    int pairs = 0;
    for (auto [column, items] : {std::pair{"parameters", &f.params}, std::pair{"attributes", &f.attributes}})
      for (const auto& item : *items) {
        auto eq = item.find('=');
        if (eq == std::string::npos) continue;
        std::string key(tolvane_core::trim_white_space(std::string_view(item).substr(0, eq)));
        std::string value(tolvane_core::trim_white_space(std::string_view(item).substr(eq + 1)));
        ++pairs;
        conds.push_back(std::string("CAST(json_extract(r.") + column + ", '$." + key + "') AS TEXT) = " + text(value));
      }
    const std::string start = "COALESCE(r.start_time, r.created_at)";
    if (f.start_after)
      conds.push_back(start + " >= " + std::to_string(*f.start_after));
    else if (pairs > 0)
      conds.push_back(start + " >= " + std::to_string(tolvane_core::now_micros() - 30 * DAY));
    if (f.start_before) conds.push_back(start + " <= " + std::to_string(*f.start_before));
    if (f.schedule_id) conds.push_back("r.schedule_id = " + std::to_string(*f.schedule_id));
    if (f.backfill_id) conds.push_back("r.backfill_id = " + std::to_string(*f.backfill_id));
    if (f.scheduled_after) conds.push_back("r.scheduled_time >= " + std::to_string(*f.scheduled_after));
    const std::string s = f.sort.value_or("created_desc");
    const std::map<std::string, std::pair<std::string, std::string>> sorts = {
        {"created_asc", {"r.id ASC", ">"}},
        {"start_desc", {start + " DESC, r.id DESC", ""}},
        {"start_asc", {start + " ASC, r.id ASC", ""}},
        {"duration_desc", {"r.total_run_time DESC, r.id DESC", ""}},
        {"duration_asc", {"r.total_run_time ASC, r.id DESC", ""}},
        {"name_asc", {"r.name ASC, r.id DESC", ""}},
        {"scheduled_asc", {"r.scheduled_time ASC, r.id ASC", ""}}};
    auto sort = sorts.contains(s) ? sorts.at(s) : std::pair<std::string, std::string>{"r.id DESC", "<"};
    if (f.cursor && !sort.second.empty()) conds.push_back("r.id " + sort.second + " " + std::to_string(*f.cursor));
    const int64_t limit = tolvane_store::read::page_size(f.limit, 50, 500);
    std::string sql = "SELECT r.id FROM run r JOIN flow f ON f.id = r.flow_id";
    for (std::size_t i = 0; i < conds.size(); ++i) sql += (i ? " AND " : " WHERE ") + conds[i];
    sql += " ORDER BY " + sort.first + " LIMIT " + std::to_string(limit + 1);
    return cut(sql, texts, limit, !sort.second.empty());
  }

  std::pair<Ids, std::optional<int64_t>> plain_task_runs(const ListTaskRunsFilter& f) {
    std::vector<std::string> conds, texts;
    auto text = [&](const std::string& v) {
      texts.push_back(v);
      return "?" + std::to_string(texts.size());
    };
    if (f.project) conds.push_back("f.project = " + text(*f.project));
    if (f.group) conds.push_back("COALESCE(f.flow_group, f.project) = " + text(*f.group));
    if (f.flow) conds.push_back("f.name = " + text(*f.flow));
    if (f.state_type) conds.push_back("t.state_type = " + text(*f.state_type));
    if (f.cursor) conds.push_back("t.id < " + std::to_string(*f.cursor));
    const int64_t limit = tolvane_store::read::page_size(f.limit, 50, 500);
    std::string sql = "SELECT t.id FROM task_run t JOIN run r ON r.id = t.run_id JOIN flow f ON f.id = r.flow_id";
    for (std::size_t i = 0; i < conds.size(); ++i) sql += (i ? " AND " : " WHERE ") + conds[i];
    sql += " ORDER BY t.id DESC LIMIT " + std::to_string(limit + 1);
    return cut(sql, texts, limit, true);
  }

  std::pair<Ids, std::optional<int64_t>> cut(const std::string& sql, const std::vector<std::string>& texts,
                                             int64_t limit, bool cursor) {
    RawDb raw(home.path() / "db.sqlite");
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(raw.db, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    for (std::size_t i = 0; i < texts.size(); ++i)
      sqlite3_bind_text(st, static_cast<int>(i + 1), texts[i].c_str(), -1, SQLITE_TRANSIENT);
    Ids ids;
    while (sqlite3_step(st) == SQLITE_ROW) ids.push_back(sqlite3_column_int64(st, 0));
    sqlite3_finalize(st);
    std::optional<int64_t> next;
    if (static_cast<int64_t>(ids.size()) > limit) {
      ids.resize(static_cast<std::size_t>(limit));
      if (cursor) next = ids.back();
    }
    return {ids, next};
  }

  static constexpr int64_t DAY = 86'400'000'000;
  int64_t now = 0;
};

TEST_F(ListAnswers, RunPagesAreThoseOfOnePlainStatement) {
  const int64_t mid = now - 30 * DAY;
  const std::vector<std::pair<const char*, ListRunsFilter>> filters = {
      {"everything", {}},
      {"flow name of three flows", runs_where([](auto& f) { f.flow = "etl"; })},
      {"flow name in a project", runs_where([](auto& f) { f.flow = "etl"; f.project = "p2"; })},
      {"flow name in a group", runs_where([](auto& f) { f.flow = "etl"; f.group = "g"; })},
      {"flow name in a group by its project", runs_where([](auto& f) { f.flow = "etl"; f.group = "p2"; })},
      {"no such flow", runs_where([](auto& f) { f.flow = "nope"; })},
      {"flow name and flow id", runs_where([](auto& f) { f.flow = "etl"; f.flow_id = 2; })},
      {"project", runs_where([](auto& f) { f.project = "p1"; })},
      {"state type", runs_where([](auto& f) { f.state_type = "Failed"; })},
      {"sub-state", runs_where([](auto& f) { f.state_name = "Late"; })},
      {"a type's own text", runs_where([](auto& f) { f.state_name = "Completed"; })},
      {"a type's own text and a type", runs_where([](auto& f) { f.state_name = "Completed"; f.state_type = "Failed"; })},
      {"a caller's name", runs_where([](auto& f) { f.state_name = "Mine"; })},
      {"flow name and a sub-state", runs_where([](auto& f) { f.flow = "etl"; f.state_name = "Cached"; })},
      {"flow name and a type's text", runs_where([](auto& f) { f.flow = "etl"; f.state_name = "Failed"; })},
      {"params (30-day bound)", runs_where([](auto& f) { f.params = {"day=d7"}; })},
      {"params, all time", runs_where([](auto& f) { f.params = {"n=3"}; f.start_after = 0; })},
      {"attributes", runs_where([](auto& f) { f.attributes = {"team=a"}; })},
      {"params matching nothing", runs_where([](auto& f) { f.params = {"day=none"}; })},
      {"one day in the middle",
       runs_where([&](auto& f) { f.start_after = mid; f.start_before = mid + DAY; })},
      {"since a day in the middle", runs_where([&](auto& f) { f.start_after = mid; })},
      {"before a day in the middle", runs_where([&](auto& f) { f.start_before = mid; })},
      {"flow name in a window", runs_where([&](auto& f) { f.flow = "etl"; f.start_after = mid - 5 * DAY; f.start_before = mid; })},
      {"flow name, state and params", runs_where([](auto& f) { f.flow = "etl"; f.state_type = "Completed"; f.params = {"n=2"}; })},
      {"tags and name", runs_where([](auto& f) { f.tags = {"y"}; f.name = "run-1"; })},
      {"schedule", runs_where([](auto& f) { f.schedule_id = 2; })},
      {"backfill", runs_where([](auto& f) { f.backfill_id = 1; })},
      {"scheduled after", runs_where([&](auto& f) { f.scheduled_after = now - 60 * DAY + 100'000; })},
  };
  const char* sorts[] = {nullptr, "created_asc", "start_desc", "start_asc", "duration_desc", "duration_asc",
                         "name_asc", "scheduled_asc"};
  for (const auto& [what, base] : filters) {
    for (const char* sort : sorts) {
      for (uint64_t limit : {uint64_t{50}, uint64_t{500}}) {
        ListRunsFilter f = base;
        if (sort) f.sort = sort;
        f.limit = limit;
        SCOPED_TRACE(std::string(what) + ", sort " + (sort ? sort : "default") + ", limit " + std::to_string(limit));
        for (int page = 0; page < 200; ++page) {
          auto got = store->list_runs(f);
          ASSERT_TRUE(got) << got.error().message();
          Ids ids;
          for (const auto& r : got->items) ids.push_back(r.id);
          auto want = plain_runs(f);
          ASSERT_EQ(ids, want.first) << "page " << page;
          ASSERT_EQ(got->next_cursor, want.second) << "page " << page;
          if (!got->next_cursor) break;
          f.cursor = got->next_cursor;
        }
      }
    }
  }
}

// A list by duration over more flows than one statement reads (each flow a part of its own):
// the statements' pages merge into the page of the plain statement.
TEST_F(ListAnswers, DurationPagesOverManyFlowsAreThoseOfOnePlainStatement) {
  insert("WITH RECURSIVE n(i) AS (SELECT 6 UNION ALL SELECT i + 1 FROM n WHERE i < 605) "
         "INSERT INTO flow (id, external_id, project, name, module, source_dir, created_at, last_seen_at) "
         "SELECT i, randomblob(16), CASE WHEN i % 2 = 0 THEN 'p1' ELSE 'p4' END, 'f' || i, 'm', '/s', 1, 1 FROM n");
  // Runs of the new flows, some with a duration the older runs also have (ties across flows).
  insert("WITH RECURSIVE n(i) AS (SELECT 3001 UNION ALL SELECT i + 1 FROM n WHERE i < 4800) "
         "INSERT INTO run (id, external_id, flow_id, name, state_type, state_name, created_at, total_run_time) "
         "SELECT i, randomblob(16), 6 + i % 600, 'many-' || i, CASE WHEN i % 7 = 0 THEN 'Running' ELSE 'Completed' END, "
         "CASE WHEN i % 7 = 0 THEN 'Running' ELSE 'Completed' END, " + std::to_string(now) + " - i, "
         "CASE WHEN i % 7 = 0 OR i % 11 = 0 THEN NULL ELSE (i % 17) * 1000000 END FROM n");
  for (const char* sort : {"duration_desc", "duration_asc"})
    for (uint64_t limit : {uint64_t{1}, uint64_t{50}, uint64_t{500}})
      for (const char* project : {"", "p1", "p4"}) {
        ListRunsFilter f;
        f.sort = sort;
        f.limit = limit;
        if (*project) f.project = project;
        SCOPED_TRACE(std::string(sort) + ", limit " + std::to_string(limit) + ", project " + project);
        auto got = store->list_runs(f);
        ASSERT_TRUE(got) << got.error().message();
        Ids ids;
        for (const auto& r : got->items) ids.push_back(r.id);
        EXPECT_EQ(ids, plain_runs(f).first);
      }
}

TEST_F(ListAnswers, TaskRunPagesAreThoseOfOnePlainStatement) {
  auto with = [](auto set) {
    ListTaskRunsFilter f;
    set(f);
    return f;
  };
  const std::vector<std::pair<const char*, ListTaskRunsFilter>> filters = {
      {"everything", {}},
      {"flow name of three flows", with([](auto& f) { f.flow = "etl"; })},
      {"flow name in a project", with([](auto& f) { f.flow = "etl"; f.project = "p3"; })},
      {"flow name in a group", with([](auto& f) { f.flow = "etl"; f.group = "g"; })},
      {"no such flow", with([](auto& f) { f.flow = "nope"; })},
      {"flow name and a state", with([](auto& f) { f.flow = "etl"; f.state_type = "Failed"; })},
      {"project", with([](auto& f) { f.project = "p2"; })},
  };
  for (const auto& [what, base] : filters) {
    ListTaskRunsFilter f = base;
    f.limit = 100;
    SCOPED_TRACE(what);
    for (int page = 0; page < 100; ++page) {
      auto got = store->list_task_runs(f);
      ASSERT_TRUE(got) << got.error().message();
      Ids ids;
      for (const auto& t : got->items) ids.push_back(t.id);
      auto want = plain_task_runs(f);
      ASSERT_EQ(ids, want.first) << "page " << page;
      ASSERT_EQ(got->next_cursor, want.second) << "page " << page;
      if (!got->next_cursor) break;
      f.cursor = got->next_cursor;
    }
  }
}

// The row counts of the database page and of a project's preview are exact after every kind of
// change, and once counted, a table is not read whole again until rows of it are deleted: the
// next counts read only the rows added since.
TEST_F(ListPlans, RowCountsStayExactAndCountOnlyWhatIsNew) {
  RawDb raw(home.path() / "db.sqlite");
  auto exact = [&] {
    tolvane_store::manage::TableCounts t;
    t.runs = std::stoll(raw.one("SELECT COUNT(*) FROM run"));
    t.task_runs = std::stoll(raw.one("SELECT COUNT(*) FROM task_run"));
    t.logs = std::stoll(raw.one("SELECT COUNT(*) FROM log"));
    t.events = std::stoll(raw.one("SELECT COUNT(*) FROM event"));
    t.artifacts = std::stoll(raw.one("SELECT COUNT(*) FROM artifact"));
    t.variables = std::stoll(raw.one("SELECT COUNT(*) FROM variable"));
    t.ui_rules = std::stoll(raw.one("SELECT COUNT(*) FROM rule WHERE source != 'code'"));
    t.ui_schedules = std::stoll(raw.one("SELECT COUNT(*) FROM schedule WHERE source != 'code'"));
    return t;
  };
  auto exact_project = [&](const std::string& p) {
    const std::string of = " WHERE flow_id IN (SELECT id FROM flow WHERE project = '" + p + "')";
    tolvane_store::manage::ProjectCounts c;
    c.flows = std::stoll(raw.one("SELECT COUNT(*) FROM flow WHERE project = '" + p + "'"));
    c.runs = std::stoll(raw.one("SELECT COUNT(*) FROM run" + of));
    c.schedules = std::stoll(raw.one("SELECT COUNT(*) FROM schedule" + of));
    c.backfills = std::stoll(raw.one("SELECT COUNT(*) FROM backfill" + of));
    c.events = std::stoll(raw.one("SELECT COUNT(*) FROM event" + of));
    c.active_runs = std::stoll(raw.one("SELECT COUNT(*) FROM run" + of +
                                       " AND state_type IN ('Pending', 'Running', 'Paused', 'Cancelling')"));
    return c;
  };
  const std::string new_run =
      "INSERT INTO run (external_id, flow_id, name, created_at) VALUES (randomblob(16), 1, 'new', 1);";
  const std::string new_rows =
      new_run +
      "INSERT INTO task_run (external_id, run_id, flow_id, name, task_key, dynamic_key, created_at) "
      "VALUES (randomblob(16), last_insert_rowid(), 1, 't', 'tk', 'tk-0', 1);"
      "INSERT INTO log (run_id, level, logger, timestamp, message) VALUES ((SELECT MAX(id) FROM run), 20, 'l', 1, "
      "'m');"
      "INSERT INTO event (external_id, kind, timestamp, run_id, flow_id) VALUES (randomblob(16), 'x', 1, NULL, 2);"
      "INSERT INTO artifact (external_id, run_id, kind, data, created_at, updated_at) VALUES (randomblob(16), "
      "(SELECT MAX(id) FROM run), 'k', 'd', 1, 1);";
  struct Step {
    const char* what;
    std::string sql;          // through the writer's connection, as raw SQL
    bool counted_again;       // a table is read whole again
  };
  const Step steps[] = {
      {"first counts", "", true},
      {"nothing changed", "", false},
      {"rows added", new_rows, false},
      {"a run and its rows deleted", "DELETE FROM run WHERE id = (SELECT MAX(id) FROM run)", true},
      {"rows added again", new_rows + new_rows, false},
      {"events deleted", "DELETE FROM event WHERE kind = 'x'", true},
      {"a flow and all its rows deleted", "DELETE FROM flow WHERE id = 3", true},
      {"runs added after the deletions", new_run + new_run, false},
      {"every log line deleted", "DELETE FROM log", true},
      {"a variable and a rule added", "INSERT INTO variable (name, value, created_at, updated_at) VALUES ('v', 'x', 1, "
       "1); INSERT INTO rule (external_id, name, spec, created_at, updated_at) VALUES (randomblob(16), 'r', '{}', 1, "
       "1)", false},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (!step.sql.empty()) ASSERT_TRUE(write_sql(*store, step.sql));
    recorded.sql.clear();
    start_recording();
    auto counts = store->table_counts();
    auto p1 = store->project_counts("p1");
    auto p2 = store->project_counts("p2");
    stop_recording();
    ASSERT_TRUE(counts && p1 && p2);
    EXPECT_EQ(*counts, exact());
    EXPECT_EQ(*p1, exact_project("p1"));
    EXPECT_EQ(*p2, exact_project("p2"));
    bool whole = false;
    for (const auto& sql : recorded.sql)
      for (const char* t : {"SELECT COUNT(*) FROM run", "SELECT COUNT(*) FROM task_run", "SELECT COUNT(*) FROM log",
                            "SELECT COUNT(*) FROM event", "SELECT COUNT(*) FROM artifact"})
        if (sql == t || (sql.starts_with(t) && sql.find(" AND id > ") == std::string::npos &&
                         sql.find(" WHERE id > ") == std::string::npos && sql.find("state_type IN") == std::string::npos))
          whole = true;
    EXPECT_EQ(whole, step.counted_again);
  }
}

// An event-name prefix finds the events the prefix matches as LIKE matches it (ASCII letters in
// either case, "%" and "_" as themselves), pages in both directions, with other conditions, and
// under a prefix of more names than are read one by one.
TEST_F(ListAnswers, EventPrefixPagesAreThoseOfTheLikeMatch) {
  const char* kinds[] = {"backfill.completed", "Backfill.Done", "BACKFILL.x", "backfilL.y", "back_fill.z",
                         "backfillx", "backfill", "run.completed", "run.failed", "RUN.crashed", "r", "ru", "runx",
                         "\xc3\x84rger.x", "\xc3\xa4rger.y", "task_run.running", "taskXrun.odd", "z.last"};
  std::string sql;
  for (int i = 0; i < 1200; ++i) {
    const std::string kind = i % 7 == 6 ? "many." + std::to_string(i % 40) : kinds[(i * 7) % std::size(kinds)];
    sql += "INSERT INTO event (external_id, kind, timestamp, run_id, flow_id) VALUES (randomblob(16), '" + kind +
           "', " + std::to_string(i) + ", " + std::to_string(1 + i % 5) + ", NULL);";
  }
  insert(sql);
  const char* names[] = {"backfill.*", "BACKFILL.*", "back_fill.*", "backfill*", "run.*", "RUN.*", "r*", "ru*", "*",
                         "\xc3\x84*", "\xc3\xa4rger.*", "zzz.*", "run.**", "task_run.*", "many.*", "Z*", "run.completed",
                         "back%.*"};
  RawDb raw(home.path() / "db.sqlite");
  for (const char* name : names) {
    for (bool ascending : {false, true}) {
      for (std::optional<int64_t> run : {std::optional<int64_t>{}, std::optional<int64_t>{3}}) {
        SCOPED_TRACE(std::string(name) + (ascending ? " ascending" : " descending") + (run ? " of a run" : ""));
        tolvane_store::read::EventFilter f;
        f.name = name;
        f.ascending = ascending;
        f.run_id = run;
        f.limit = 37;
        std::string n = name;
        std::string cond;
        if (n.back() == '*') {
          std::string pattern;
          for (char ch : n.substr(0, n.size() - 1)) {
            if (ch == '%' || ch == '_' || ch == '\\') pattern += '\\';
            pattern += ch;
          }
          cond = "kind LIKE '" + pattern + "%' ESCAPE '\\'";
        } else {
          cond = "kind = '" + n + "'";
        }
        if (run) cond += " AND run_id = " + std::to_string(*run);
        for (int page = 0; page < 100; ++page) {
          auto got = store->query_events(f);
          ASSERT_TRUE(got) << got.error().message();
          std::string where = cond;
          if (f.cursor) where += std::string(ascending ? " AND id > " : " AND id < ") + std::to_string(*f.cursor);
          auto rows = raw.rows("SELECT id FROM event WHERE " + where + " ORDER BY id " + (ascending ? "ASC" : "DESC") +
                               " LIMIT 38");
          Ids want, ids;
          for (const auto& r : rows) want.push_back(std::stoll(r[0]));
          std::optional<int64_t> next;
          if (want.size() > 37) {
            want.resize(37);
            next = want.back();
          }
          for (const auto& e : got->items) ids.push_back(e.id);
          ASSERT_EQ(ids, want) << "page " << page;
          ASSERT_EQ(got->next_cursor, next) << "page " << page;
          if (!next) break;
          f.cursor = next;
        }
      }
    }
  }
}

// The keyed fan-in's newest run of a flow whose parameter has a value's text form is the one a
// walk over the flow's runs, newest first, finds: for every kind of value (strings, escaped ones,
// numbers, booleans, null, objects, arrays, a string and a number of one text, a key twice, text
// that is no JSON), after parameters change and runs go, and for runs stored before the parameter
// index was made.
TEST(FanInLookup, NewestRunWithAValueIsTheOneAWalkFinds) {
  TempDir home;
  // Runs stored by the schema before the parameter index; the store opened on them migrates.
  {
    fs::create_directories(home.path());
    RawDb raw(home.path() / "db.sqlite");
    raw.exec("PRAGMA journal_mode=WAL");
    for (int i = 0; i < 35; ++i) raw.exec(std::string(tolvane_store::schema::MIGRATIONS[i].view()));
    raw.exec("PRAGMA user_version = 35");
    raw.exec("INSERT INTO flow (id, external_id, project, name, module, source_dir, created_at, last_seen_at) VALUES "
             "(1, randomblob(16), 'p', 'a', 'm', '/s', 1, 1), (2, randomblob(16), 'p', 'b', 'm', '/s', 1, 1)");
    // Flow b runs after a, keyed by "day": the migration keeps that name's rows.
    raw.exec("UPDATE flow SET options = '{\"after\":{\"flow\":\"a\",\"key\":\"day\"}}' WHERE id = 2");
  }
  const char* values[] = {
      R"({"day":"2026-09-01"})", R"({"day":"2026-09-02","n":1})", R"({"day":5})", R"({"day":"5"})",
      R"({"day":5.0})", R"({"day":-7})", R"({"day":12345678901234567890})", R"({"day":true})", R"({"day":false})",
      R"({"day":null})", R"({"day":{"b":1,"a":[1,2]}})", R"({"day":[1,"x"]})", R"({"day":"tab\there"})",
      R"({"day":"\u00e9t\u00e9"})", R"({"day":"\ud83d\ude00"})", R"({"day":"\ud800"})", R"({"day":"a\"b"})",
      R"({"day":"x","day":"y"})", R"({"other":"2026-09-01"})", R"({})", R"(not json)", R"([1,2])",
      R"({"day":"2026-09-01"})", R"({"Day":"2026-09-01"})"};
  auto insert_runs = [&](RawDb& raw, int from, int count) {
    for (int i = from; i < from + count; ++i) {
      std::string v = values[i % std::size(values)];
      std::string quoted;
      for (char ch : v) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
      raw.exec("INSERT INTO run (id, external_id, flow_id, name, parameters, created_at) VALUES (" +
               std::to_string(i) + ", randomblob(16), " + std::to_string(1 + i % 2) + ", 'r', '" + quoted + "', 1)");
    }
  };
  {
    RawDb raw(home.path() / "db.sqlite");
    insert_runs(raw, 1, 120);
  }
  EnvVar skip("TOLVANE_NO_MIGRATION_BACKUP", "1");
  auto store = open_ok(home.path());
  ASSERT_TRUE(store);
  // The walk: the flow's runs newest first, the first whose member has that text form.
  auto walk = [&](int64_t flow, const std::string& key, const std::string& text) -> std::optional<int64_t> {
    RawDb raw(home.path() / "db.sqlite");
    for (const auto& r : raw.rows("SELECT id, parameters FROM run WHERE flow_id = " + std::to_string(flow) +
                                  " ORDER BY id DESC")) {
      auto params = tolvane_store::row::json_map(r[1]);
      auto it = params.find(key);
      if (it != params.end() && tolvane_store::read::param_text(it->second) == text) return std::stoll(r[0]);
    }
    return std::nullopt;
  };
  // Every value's text form, and some that none has.
  std::set<std::string> texts = {"nothing", "", "1.0", "5.0", "true ", "y"};
  for (const char* v : values) {
    auto params = tolvane_store::row::json_map(v);
    for (const auto& [k, val] : params) texts.insert(tolvane_store::read::param_text(val));
  }
  auto compare = [&](const char* when) {
    SCOPED_TRACE(when);
    for (int64_t flow : {1, 2})
      for (const char* key : {"day", "Day", "other", "n", "missing"})
        for (const auto& text : texts) {
          auto got = store->latest_run_with_param_text(flow, key, text);
          ASSERT_TRUE(got) << got.error().message();
          std::optional<int64_t> id;
          if (*got) id = (*got)->id;
          EXPECT_EQ(id, walk(flow, key, text)) << "flow " << flow << ", " << key << " = " << text;
        }
  };
  compare("migrated");
  // The index holds the fan-in's key alone; the other names are read from the runs.
  {
    RawDb raw(home.path() / "db.sqlite");
    EXPECT_NE(raw.one("SELECT COUNT(*) FROM run_param WHERE key = 'day'"), "0");
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM run_param WHERE key IN ('Day', 'other', 'n')"), "0");
  }
  // A flow keyed by "n" is stored: the runs before it get their rows for that name.
  w::UpsertFlow keyed;
  keyed.project = "p";
  keyed.name = "c";
  keyed.module = "m";
  keyed.source_dir = "/s";
  keyed.options = R"({"after":{"flow":"a","key":"n"}})";
  ASSERT_TRUE(tolvane_store::upsert_flow_full(*store, keyed));
  {
    RawDb raw(home.path() / "db.sqlite");
    EXPECT_NE(raw.one("SELECT COUNT(*) FROM run_param WHERE key = 'n'"), "0");
  }
  compare("a new key");
  // New runs through the store's command of a run's creation, every kind of value again.
  std::vector<w::CreateRun> fresh;
  for (int i = 0; i < static_cast<int>(std::size(values)) + 2; ++i) {
    w::CreateRun cr;
    cr.flow_id = 1 + i % 2;
    cr.name = "new-" + std::to_string(i);
    cr.parameters = values[i % std::size(values)];
    fresh.push_back(std::move(cr));
  }
  auto made = tolvane_store::create_runs(*store, fresh);
  ASSERT_TRUE(made) << made.error().message();
  compare("new runs");
  {
    RawDb raw(home.path() / "db.sqlite");
    EXPECT_EQ(raw.one("SELECT COUNT(*) FROM run_param WHERE key IN ('Day', 'other')"), "0");
  }
  // A run's parameters change (a debounced run takes the new ones), runs go.
  const std::string first_new = std::to_string((*made)[0].first), second_new = std::to_string((*made)[1].first);
  ASSERT_TRUE(write_sql(*store, "UPDATE run SET parameters = '{\"day\":\"2026-09-09\"}' WHERE id = " + first_new));
  ASSERT_TRUE(write_sql(*store, "UPDATE run SET parameters = 'not json' WHERE id = " + second_new));
  ASSERT_TRUE(write_sql(*store, "DELETE FROM run WHERE id IN (1, 2, 23, 119)"));
  ASSERT_TRUE(write_sql(*store, "DELETE FROM flow WHERE id = 2"));
  compare("changed and deleted");
  RawDb raw(home.path() / "db.sqlite");
  EXPECT_EQ(raw.one("SELECT COUNT(*) FROM run_param WHERE run_id NOT IN (SELECT id FROM run)"), "0");
}

}  // namespace
