// A long history in the shapes the server writes, written straight into a database that the store
// has made: flows in a few projects with their schedules, runs one after another at a steady pace
// (each with its state rows, task runs with theirs, log lines and the run and task-run events the
// server records), crash reruns, hand-offs to the server and to two workers, a backfill, a flow
// that never completes, a keyed fan-in over two upstream flows and a continuous schedule.
//
// The pace is fixed (one run every `step_us` over all flows), so a history of a tenth of the runs
// covers a tenth of the time and a window of one day holds the same runs in both. The newest runs
// are still going: some Running, the rest Scheduled ahead of now.
//
// Use: Store::open(home) once and close it (it makes the schema), then history::fill(home, shape),
// then open the store again. Schedules are written paused, so a server started on the history
// makes no runs of its own.
#pragma once

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "store/schema.hpp"

namespace bench::history {

struct Shape {
  std::int64_t runs = 300'000;
  std::int64_t flows = 40;       // regular flows, besides the five special ones below
  std::int64_t tasks_per_run = 3;
  std::int64_t logs_per_run = 4;
  std::int64_t step_us = 30'000'000;  // one run every 30 s: about a million a year
};

// What the history holds, for the benchmarks to ask about.
struct History {
  Shape shape;
  std::int64_t now = 0;            // the fill's clock: the newest runs were created then
  std::int64_t first_created = 0;  // the oldest run's creation time
  std::int64_t flow_count = 0;     // every flow
  std::int64_t busy_flow = 1;      // "flow-1" of "proj-1": one of the regular flows
  std::string busy_flow_name = "flow-1";
  std::int64_t never_completes = 0;  // every run of it failed
  std::int64_t upstream_a = 0, upstream_b = 0, fan_in = 0;  // fan_in runs after both, keyed by "day"
  std::int64_t loop_flow = 0, loop_schedule = 0;             // a continuous schedule
  std::int64_t busy_schedule = 0;                            // the interval schedule of busy_flow
  std::int64_t backfill = 0;
  std::vector<std::string> hosts{"server", "worker-a", "worker-b"};
  std::int64_t worker_a = 0;  // the worker row of "worker-a"
  std::int64_t runs = 0, task_runs = 0, logs = 0, events = 0;
};

namespace detail {

inline std::int64_t count(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  must(sqlite3_prepare_v2(db, sql, -1, &st, nullptr), db, sql);
  must(sqlite3_step(st), db, sql);
  std::int64_t n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  return n;
}

inline bool has_column(sqlite3* db, const char* table, const char* column) {
  std::string sql = std::string("SELECT COUNT(*) FROM pragma_table_info('") + table + "') WHERE name = '" + column + "'";
  return count(db, sql.c_str()) > 0;
}

// The state of run i: most complete, some with a sub-state, some fail, crash or are cancelled.
struct RunState {
  const char* type;
  const char* name;
};
inline RunState state_of(std::int64_t i, bool never_completes) {
  const std::int64_t h = (i * 7919) % 1000;
  if (never_completes) return h < 900 ? RunState{"Failed", "Failed"} : RunState{"Crashed", "Crashed"};
  if (h < 880) return {"Completed", "Completed"};
  if (h < 900) return {"Completed", "Cached"};
  if (h < 940) return {"Failed", "Failed"};
  if (h < 950) return {"Failed", "TimedOut"};
  if (h < 960) return {"Crashed", "Crashed"};
  if (h < 990) return {"Cancelled", "Cancelled"};
  return {"Completed", "Skipped"};
}

}  // namespace detail

// Fills the database of `home` (made by Store::open, closed again) with the history of `shape`.
inline History fill(const std::filesystem::path& home, const Shape& shape) {
  History h;
  h.shape = shape;
  h.now = std::chrono::duration_cast<std::chrono::microseconds>(
              std::chrono::system_clock::now().time_since_epoch()).count();
  h.first_created = h.now - shape.runs * shape.step_us;
  sqlite3* db = nullptr;
  const std::string path = (home / "db.sqlite").string();
  must(sqlite3_open(path.c_str(), &db), db, "open");
  exec(db, "PRAGMA synchronous = OFF; PRAGMA cache_size = -524288; PRAGMA foreign_keys = OFF; BEGIN");

  // Flows: the regular ones in four projects, then the special five.
  const std::int64_t regular = shape.flows;
  exec(db, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(regular) +
               ") INSERT INTO flow (id, external_id, project, name, module, source_dir, description, tags, "
               "parameter_schema, created_at, last_seen_at, options) SELECT i, randomblob(16), 'proj-' || (i % 4), "
               "'flow-' || i, 'flows.f' || i, '/srv/flows', 'flow number ' || i, '[\"nightly\"]', "
               "'{\"properties\":{\"day\":{\"type\":\"string\"}},\"type\":\"object\"}', " +
               std::to_string(h.first_created) + ", " + std::to_string(h.now) +
               ", '{\"fresh_within\":86400.0,\"expected_duration\":60.0}' FROM n");
  h.never_completes = regular + 1;
  h.upstream_a = regular + 2;
  h.upstream_b = regular + 3;
  h.fan_in = regular + 4;
  h.loop_flow = regular + 5;
  h.flow_count = regular + 5;
  const std::string created = std::to_string(h.first_created), seen = std::to_string(h.now);
  auto special = [&](std::int64_t id, const char* project, const char* name, const char* options) {
    exec(db, "INSERT INTO flow (id, external_id, project, name, module, source_dir, created_at, last_seen_at, "
             "options) VALUES (" + std::to_string(id) + ", randomblob(16), '" + project + "', '" + name +
                 "', 'flows.special', '/srv/flows', " + created + ", " + seen + ", '" + options + "')");
  };
  special(h.never_completes, "proj-0", "never-completes", "{\"fresh_within\":3600.0}");
  special(h.upstream_a, "proj-fan", "upstream-a", "{}");
  special(h.upstream_b, "proj-fan", "upstream-b", "{}");
  special(h.fan_in, "proj-fan", "fan-in",
          "{\"after\":{\"flow\":\"upstream-a\",\"flows\":[\"upstream-a\",\"upstream-b\"],\"key\":\"day\"}}");
  special(h.loop_flow, "proj-loop", "loop", "{}");

  // One schedule per flow (the loop's continuous), all paused.
  exec(db, "INSERT INTO schedule (id, external_id, flow_id, spec, active, paused_reason, source, created_at, "
           "updated_at) SELECT id, randomblob(16), id, CASE WHEN id = " + std::to_string(h.loop_flow) +
               " THEN '{\"kind\":\"continuous\",\"delay\":0.0}' ELSE "
               "'{\"kind\":\"interval\",\"interval\":60.0,\"anchor\":null,\"timezone\":null}' END, 0, 'bench', "
               "CASE WHEN id % 3 = 0 THEN 'ui' ELSE 'code' END, " + created + ", " + created + " FROM flow");
  h.busy_schedule = h.busy_flow;
  h.loop_schedule = h.loop_flow;

  exec(db, "INSERT INTO worker (id, name, version, cpus, processors, registered_at, last_seen_at) VALUES "
           "(1, 'worker-a', '3.3.1', 8, 4, " + created + ", " + seen + "), (2, 'worker-b', '3.3.1', 8, 4, " +
               created + ", " + seen + ")");
  h.worker_a = 1;
  const std::int64_t backfill_runs = std::min<std::int64_t>(200, shape.runs / 20);
  exec(db, "INSERT INTO backfill (id, external_id, flow_id, parameter, start_value, end_value, interval_secs, "
           "concurrency, total, created_at) VALUES (1, randomblob(16), " + std::to_string(h.busy_flow) +
               ", 'day', '2020-01-01', '2020-07-19', 86400.0, 4, " + std::to_string(backfill_runs) + ", " + created +
               ")");
  h.backfill = 1;

  // Runs, one every step over all flows; the newest are still going.
  sqlite3_stmt* st = nullptr;
  must(sqlite3_prepare_v2(
           db,
           "INSERT INTO run (id, external_id, flow_id, name, parameters, tags, state_type, state_name, state_details, "
           "state_timestamp, failure_count, crash_count, created_at, start_time, end_time, total_run_time, engine_id, "
           "exit_code, report_seq, created_by, schedule_id, scheduled_time, attempt, backfill_id, host, processor, "
           "lease) VALUES (?1, randomblob(16), ?2, ?3, ?4, '[\"nightly\"]', ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
           "?14, ?15, ?16, ?17, ?18, ?19, ?20, 0, ?21, ?22, ?23, 1)",
           -1, &st, nullptr),
       db, "prepare run");
  const std::int64_t flows_all = h.flow_count;
  const std::int64_t going = 3 * flows_all;  // the newest runs: a third Running, the rest Scheduled ahead
  for (std::int64_t i = 0; i < shape.runs; ++i) {
    const std::int64_t id = i + 1;
    const std::int64_t flow = 1 + i % flows_all;
    const std::int64_t made = h.first_created + i * shape.step_us;
    const bool is_backfill = flow == h.busy_flow && i / flows_all < backfill_runs;
    const std::int64_t scheduled = made + 60'000'000;
    const std::int64_t age = shape.runs - i;
    const std::int64_t start = scheduled + (i % 7) * 100'000;
    const std::int64_t duration = 1'000'000 + (i * 7919 % 60'000) * 1'000;
    auto state = detail::state_of(i, flow == h.never_completes);
    bool started = true, ended = true;
    std::int64_t sched = scheduled;
    if (age <= going) {
      ended = false;
      if (age > going / 3) {
        state = {"Running", "Running"};
      } else {
        state = {"Scheduled", "Scheduled"};
        started = false;
        sched = h.now + (going / 3 - age + 1) * 60'000'000;
      }
    } else if (std::string(state.type) == "Cancelled" && i % 2 == 0) {
      started = false;  // cancelled before it started
    }
    // The day the run is for, from its scheduled time.
    const std::int64_t day_number = (is_backfill ? i / flows_all : sched / 86'400'000'000);
    char day[32];
    const std::time_t secs = static_cast<std::time_t>(is_backfill ? 1'577'836'800 + day_number * 86'400 : sched / 1'000'000);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    std::strftime(day, sizeof day, "%Y-%m-%d", &tm);
    const std::string params = std::string("{\"day\":\"") + day + "\"}";
    const std::string name = "run-" + std::to_string(id);
    const std::string details =
        std::string(state.name) == "Skipped" ? "{\"reason\":\"overlap\"}" : std::string("{}");
    const std::string host = h.hosts[static_cast<std::size_t>(i % 5 == 0 ? 1 : i % 5 == 1 ? 2 : 0)];
    int k = 0;
    sqlite3_bind_int64(st, ++k, id);
    sqlite3_bind_int64(st, ++k, flow);
    sqlite3_bind_text(st, ++k, name.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, ++k, params.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(st, ++k, state.type, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, ++k, state.name, -1, SQLITE_STATIC);
    sqlite3_bind_text(st, ++k, details.c_str(), -1, SQLITE_TRANSIENT);
    const std::int64_t end = started ? start + duration : made + 120'000'000;
    sqlite3_bind_int64(st, ++k, ended ? end : started ? start : made);
    sqlite3_bind_int64(st, ++k, std::string(state.type) == "Failed" ? 1 : 0);
    sqlite3_bind_int64(st, ++k, std::string(state.type) == "Crashed" ? 1 : 0);
    sqlite3_bind_int64(st, ++k, made);
    if (started) sqlite3_bind_int64(st, ++k, start); else sqlite3_bind_null(st, ++k);
    if (ended) sqlite3_bind_int64(st, ++k, end); else sqlite3_bind_null(st, ++k);
    if (ended && started) sqlite3_bind_int64(st, ++k, duration); else sqlite3_bind_null(st, ++k);
    if (started) sqlite3_bind_text(st, ++k, "engine-1", -1, SQLITE_STATIC); else sqlite3_bind_null(st, ++k);
    if (ended && started) sqlite3_bind_int64(st, ++k, std::string(state.type) == "Completed" ? 0 : 1); else sqlite3_bind_null(st, ++k);
    sqlite3_bind_int64(st, ++k, started ? 2 + 2 * shape.tasks_per_run : 0);
    sqlite3_bind_text(st, ++k, is_backfill ? "backfill" : "schedule", -1, SQLITE_STATIC);
    if (is_backfill) sqlite3_bind_null(st, ++k); else sqlite3_bind_int64(st, ++k, flow);
    if (is_backfill) sqlite3_bind_null(st, ++k); else sqlite3_bind_int64(st, ++k, sched);
    if (is_backfill) sqlite3_bind_int64(st, ++k, h.backfill); else sqlite3_bind_null(st, ++k);
    if (started) sqlite3_bind_text(st, ++k, host.c_str(), -1, SQLITE_TRANSIENT); else sqlite3_bind_null(st, ++k);
    if (started) sqlite3_bind_int64(st, ++k, i % 4); else sqlite3_bind_null(st, ++k);
    must(sqlite3_step(st), db, "run");
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  // A crashed run is followed by a rerun: the flow's next run stands for it.
  exec(db, "UPDATE run SET parent_run_id = id - " + std::to_string(flows_all) + ", created_by = 'crash:' || (id - " +
               std::to_string(flows_all) + ") WHERE id - " + std::to_string(flows_all) +
               " IN (SELECT id FROM run WHERE state_type = 'Crashed')");

  // Each run's state rows: Scheduled when made, Pending and Running when it started, its end.
  exec(db, "INSERT INTO run_state (run_id, type, name, details, timestamp) "
           "SELECT id, 'Scheduled', 'Scheduled', '{}', created_at FROM run UNION ALL "
           "SELECT id, 'Pending', 'Pending', '{}', start_time - 50000 FROM run WHERE start_time IS NOT NULL UNION ALL "
           "SELECT id, 'Running', 'Running', '{}', start_time FROM run WHERE start_time IS NOT NULL UNION ALL "
           "SELECT id, state_type, state_name, state_details, end_time FROM run WHERE end_time IS NOT NULL "
           "ORDER BY 1, 5");

  // Task runs of every started run, one after another inside it; the last of a failed run failed.
  const std::string tasks = std::to_string(shape.tasks_per_run);
  const bool task_flow = detail::has_column(db, "task_run", "flow_id");
  exec(db, std::string("WITH RECURSIVE k(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM k WHERE j + 1 < ") + tasks +
               ") INSERT INTO task_run (id, external_id, run_id, name, task_key, dynamic_key, pass, state_type, "
               "state_name, state_details, state_timestamp, created_at, start_time, end_time, total_run_time, parents, "
               "result_ref, input_hash" + (task_flow ? ", flow_id" : "") +
               ") SELECT r.id * " + tasks + " + k.j, randomblob(16), r.id, 'step_' || k.j, 'flows.step_' || k.j, "
               "'step_' || k.j || '-0', 0, CASE WHEN r.end_time IS NULL AND k.j + 1 = " + tasks +
               " THEN 'Running' WHEN r.state_type = 'Failed' AND k.j + 1 = " + tasks +
               " THEN 'Failed' ELSE 'Completed' END, CASE WHEN r.end_time IS NULL AND k.j + 1 = " + tasks +
               " THEN 'Running' WHEN r.state_type = 'Failed' AND k.j + 1 = " + tasks +
               " THEN 'Failed' WHEN k.j = 0 AND r.id % 10 = 0 THEN 'Cached' ELSE 'Completed' END, '{}', "
               "r.start_time + (k.j + 1) * 300000, r.start_time + k.j * 300000, r.start_time + k.j * 300000, "
               "CASE WHEN r.end_time IS NULL AND k.j + 1 = " + tasks + " THEN NULL ELSE r.start_time + (k.j + 1) * "
               "300000 END, CASE WHEN r.end_time IS NULL AND k.j + 1 = " + tasks + " THEN NULL ELSE 300000 END, "
               "CASE WHEN k.j = 0 THEN '[]' ELSE '[\"' || lower(hex(randomblob(16))) || '\"]' END, "
               "'results/' || r.id || '/' || k.j, lower(hex(randomblob(8)))" + (task_flow ? ", r.flow_id" : "") +
               " FROM run r, k WHERE r.start_time IS NOT NULL ORDER BY 1");
  exec(db, "INSERT INTO task_run_state (task_run_id, type, name, details, timestamp) "
           "SELECT id, 'Pending', 'Pending', '{}', created_at FROM task_run UNION ALL "
           "SELECT id, 'Running', 'Running', '{}', start_time FROM task_run UNION ALL "
           "SELECT id, state_type, state_name, '{}', end_time FROM task_run WHERE end_time IS NOT NULL ORDER BY 1, 5");

  // Log lines of the tasks, in the order they were written.
  exec(db, "WITH RECURSIVE k(j) AS (SELECT 0 UNION ALL SELECT j + 1 FROM k WHERE j + 1 < " +
               std::to_string(shape.logs_per_run) +
               ") INSERT INTO log (run_id, task_run_id, level, logger, timestamp, message) "
               "SELECT r.id, r.id * " + tasks + " + k.j % " + tasks + ", CASE WHEN k.j = 1 THEN 30 ELSE 20 END, "
               "'tolvane.flow', r.start_time + k.j * 100000, 'step ' || k.j || ' of ' || r.name || "
               "' read 1024 rows from the source and wrote them to the warehouse' "
               "FROM run r, k WHERE r.start_time IS NOT NULL ORDER BY r.id, k.j");

  // The events the server records: one per state of a run, two per task run, in time order.
  exec(db, "INSERT INTO event (external_id, kind, timestamp, run_id, flow_id, payload, resource_kind, resource_id, "
           "resource_name, related) SELECT randomblob(16), kind, ts, run_id, flow_id, payload, rk, lower(hex(x)), rn, "
           "related FROM ("
           "SELECT CASE s.type WHEN 'Scheduled' THEN 'run.scheduled' WHEN 'Pending' THEN 'run.pending' "
           "WHEN 'Running' THEN 'run.running' WHEN 'Completed' THEN CASE s.name WHEN 'Skipped' THEN 'run.skipped' "
           "ELSE 'run.completed' END WHEN 'Failed' THEN 'run.failed' WHEN 'Crashed' THEN 'run.crashed' "
           "ELSE 'run.cancelled' END AS kind, s.timestamp AS ts, r.id AS run_id, r.flow_id AS flow_id, "
           "json_object('created_by', r.created_by, 'flow', f.name, 'message', NULL, 'parameters', "
           "json(r.parameters), 'project', f.project, 'state', s.name, 'state_type', s.type) AS payload, "
           "'run' AS rk, r.external_id AS x, r.name AS rn, "
           "json_array(json_object('id', f.project || '/' || f.name, 'kind', 'flow', 'name', f.name), "
           "json_object('id', 'nightly', 'kind', 'tag', 'name', 'nightly')) AS related "
           "FROM run_state s JOIN run r ON r.id = s.run_id JOIN flow f ON f.id = r.flow_id UNION ALL "
           "SELECT CASE ts.type WHEN 'Running' THEN 'task_run.running' WHEN 'Failed' THEN 'task_run.failed' "
           "ELSE CASE ts.name WHEN 'Cached' THEN 'task_run.cached' ELSE 'task_run.completed' END END, ts.timestamp, "
           "r.id, r.flow_id, json_object('dynamic_key', t.dynamic_key, 'flow', f.name, 'message', NULL, 'project', "
           "f.project, 'state', ts.name, 'task', t.name), 'task_run', t.external_id, t.name, "
           "json_array(json_object('id', lower(hex(r.external_id)), 'kind', 'run', 'name', r.name)) "
           "FROM task_run_state ts JOIN task_run t ON t.id = ts.task_run_id JOIN run r ON r.id = t.run_id "
           "JOIN flow f ON f.id = r.flow_id WHERE ts.type != 'Pending') ORDER BY ts, run_id");
  // The backfill's end.
  exec(db, "INSERT INTO event (external_id, kind, timestamp, run_id, flow_id, payload, resource_kind, resource_id, "
           "resource_name) SELECT randomblob(16), 'backfill.completed', MAX(end_time), NULL, flow_id, "
           "'{\"backfill_id\":1,\"total\":" + std::to_string(backfill_runs) + "}', 'backfill', '1', 'day' FROM run "
           "WHERE backfill_id = 1");
  // The parameter index, which the store's run insert writes (a history of a schema before it has
  // none; its migration fills it): every run's one parameter is a day's text.
  if (detail::count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'run_param'") > 0 &&
      detail::count(db, "SELECT COUNT(*) FROM run_param") == 0)
    exec(db, "INSERT INTO run_param (flow_id, key, exact, value, run_id) "
             "SELECT flow_id, 'day', 1, json_extract(parameters, '$.day'), id FROM run");
  // The fan-in's key is a name of that index (the flow's registration enters it).
  if (detail::count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'run_param_key'") > 0)
    exec(db, "INSERT OR IGNORE INTO run_param_key (key) VALUES ('day')");
  exec(db, "COMMIT");
  h.runs = detail::count(db, "SELECT COUNT(*) FROM run");
  h.task_runs = detail::count(db, "SELECT COUNT(*) FROM task_run");
  h.logs = detail::count(db, "SELECT COUNT(*) FROM log");
  h.events = detail::count(db, "SELECT COUNT(*) FROM event");
  sqlite3_close(db);
  return h;
}

// A new home whose database is at schema 23, the last before the long history's indexes, holding a
// history of `runs` runs: the first start of this build on it runs the migrations since, with the
// copy the store writes before it migrates.
inline std::filesystem::path at_schema_23(std::int64_t runs) {
  const std::filesystem::path home = bench::make_dir();
  sqlite3* db = nullptr;
  bench::must(sqlite3_open((home / "db.sqlite").c_str(), &db), db, "open");
  bench::exec(db, "PRAGMA journal_mode = WAL; PRAGMA auto_vacuum = INCREMENTAL");
  for (int i = 0; i < 23; ++i) bench::exec(db, std::string(tolvane_store::schema::MIGRATIONS[i].view()));
  bench::exec(db, "PRAGMA user_version = 23");
  sqlite3_close(db);
  Shape shape;
  shape.runs = runs;
  fill(home, shape);
  return home;
}

}  // namespace bench::history
