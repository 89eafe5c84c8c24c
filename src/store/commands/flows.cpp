// Flow registration, flow errors and flow deletion with its counts.
#include "store/commands/commands.hpp"
#include "store/commands/util.hpp"
#include "core/model/flow_options.hpp"
#include "store/row.hpp"

namespace tolvane_store::writer {

namespace json = tolvane_core::json;

std::string to_json(const DeletedCounts& d) {
  // The member names have to match the list in deleted_counts_schema. The per-state task run
  // counts in `d` are not written out.
  return json::write_to_string([&](auto& w) {
    w.begin_object();
    w.field("flows", d.flows);
    w.field("runs", d.runs);
    w.field("task_runs", d.task_runs);
    w.field("logs", d.logs);
    w.field("events", d.events);
    w.field("artifacts", d.artifacts);
    w.field("schedules", d.schedules);
    w.field("backfills", d.backfills);
    w.field("rules", d.rules);
    w.field("variables", d.variables);
    w.end_object();
  });
}

tolvane_core::openapi::Schema deleted_counts_schema() {
  using tolvane_core::openapi::Schema;
  Schema s = Schema::object();
  s.describe("Rows deleted by a project removal or a reset.");
  // Each key is marked required because to_json writes all of them, zero counts included. A count
  // added there needs its name here too.
  for (const char* key :
       {"flows", "runs", "task_runs", "logs", "events", "artifacts", "schedules", "backfills", "rules", "variables"}) {
    s.prop(key, Schema::int64(), tolvane_core::openapi::required);
  }
  return s;
}

namespace {

// The key of the flow's keyed "after" as a name of the parameter index (run_param_key), once: the
// runs stored before then, of every flow, get their rows for it now, so that the fan-in's look-up
// finds them as it finds the runs created later.
Result<void> index_fan_in_key(Connection& c, std::string_view options) {
  auto after = tolvane_core::FlowOptions::from_map(row::json_map(options)).after;
  // Only an "after" that carries a key needs the index; other flows leave the parameter tables
  // untouched.
  if (!after || !after->key) return {};
  {
    // The row in run_param_key marks a key as already filled in, so registering the flow again
    // does not scan the whole run table each time.
    TV_LET(auto known, c.cached("SELECT EXISTS (SELECT 1 FROM run_param_key WHERE key = ?1)"));
    TV_TRY(known.bind(1, *after->key));
    TV_LET(auto is_known, known.one_int64());
    if (is_known != 0) return {};
  }
  {
    // This mark and the fill below have to be committed together: with the mark alone, later calls
    // would return early and the older runs would stay out of the index.
    TV_LET(auto st, c.cached("INSERT INTO run_param_key (key) VALUES (?1)"));
    TV_TRY(st.bind(1, *after->key));
    TV_TRY(st.run());
  }
  TV_LET(auto st, c.cached(
      "INSERT OR IGNORE INTO run_param (flow_id, key, exact, value, run_id) "
      "SELECT DISTINCT r.flow_id, j.key, "
      "CASE WHEN j.type = 'text' AND instr(lower(r.parameters), '\\ud') = 0 THEN 1 "
      "WHEN j.type = 'integer' AND j.atom BETWEEN -999999999999999999 AND 999999999999999999 THEN 1 "
      "WHEN j.type = 'true' OR j.type = 'false' OR j.type = 'null' THEN 1 ELSE 0 END, "
      "CASE WHEN j.type = 'text' AND instr(lower(r.parameters), '\\ud') = 0 THEN j.atom "
      "WHEN j.type = 'integer' AND j.atom BETWEEN -999999999999999999 AND 999999999999999999 "
      "THEN CAST(j.atom AS TEXT) "
      "WHEN j.type = 'true' OR j.type = 'false' OR j.type = 'null' THEN j.type ELSE '' END, r.id "
      "FROM run r, json_each(CASE WHEN json_valid(r.parameters) AND json_type(r.parameters) = 'object' "
      "THEN r.parameters ELSE '{}' END) AS j WHERE j.key = ?1"));
  TV_TRY(st.bind(1, *after->key));
  TV_TRY(st.run());
  return {};
}

}  // namespace

Result<int64_t> upsert_flow(Connection& c, const UpsertFlow& f) {
  const int64_t now = detail::now();
  const Id id = tolvane_core::new_id();
  // A candidate id for a new flow. When the project and name already exist, the insert turns into
  // an update and this id is not used.
  TV_LET(auto row_id, detail::next_row_id(c, detail::kFlowIds));
  {
    // Registering a known flow again keeps its id, external_id and created_at, replaces its
    // definition and clears the error that set_flow_error may have left.
    TV_LET(auto st, c.cached(
        "INSERT INTO flow (external_id, project, name, module, source_dir, description, tags, parameter_schema, "
        "created_at, last_seen_at, options, flow_group, id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9, ?10, ?11, ?12) "
        "ON CONFLICT (project, name) DO UPDATE SET module = excluded.module, source_dir = excluded.source_dir, "
        "description = excluded.description, tags = excluded.tags, parameter_schema = excluded.parameter_schema, "
        "options = excluded.options, flow_group = excluded.flow_group, error = NULL, "
        "last_seen_at = excluded.last_seen_at"));
    // Empty options are stored as an empty JSON object, and index_fan_in_key reads that same text.
    std::string_view options = f.options.empty() ? std::string_view("{}") : std::string_view(f.options);
    TV_TRY(st.bind_all(detail::blob(id), f.project, f.name, f.module, f.source_dir, f.description, f.tags,
                        f.parameter_schema, now, options, f.group, row_id));
    TV_TRY(st.run());
    TV_TRY(index_fan_in_key(c, options));
  }
  // The id is looked up by project and name because after an update it is not row_id. If the flow
  // already has id 5 and the candidate was 9, then 5 is what gets noted and returned.
  TV_LET(auto st, c.cached("SELECT id FROM flow WHERE project = ?1 AND name = ?2"));
  TV_TRY(st.bind_all(f.project, f.name));
  TV_LET(auto id_row, st.one_int64());
  TV_TRY(detail::note_row_id(c, detail::kFlowIds, id_row));
  return id_row;
}

Result<void> set_flow_error(Connection& c, int64_t flow_id, std::optional<std::string_view> error) {
  // An id that matches no flow changes nothing and still counts as success.
  TV_LET(auto st, c.cached("UPDATE flow SET error = ?1 WHERE id = ?2"));
  TV_TRY(st.bind_all(error, flow_id));
  TV_TRY(st.run());
  return {};
}

namespace {

Result<int64_t> count_ids(Connection& c, SqlText sql, const std::string& ids) {
  // `ids` is a JSON array bound as one parameter, which json_each unfolds in the query, so one SQL
  // text serves any number of flows.
  TV_LET(auto st, c.prepare(sql));
  TV_TRY(st.bind(1, ids));
  TV_LET(auto n, st.one_int64());
  return n;
}

Result<void> exec_ids(Connection& c, SqlText sql, const std::string& ids) {
  TV_LET(auto st, c.prepare(sql));
  TV_TRY(st.bind(1, ids));
  TV_TRY(st.run());
  return {};
}

// The key-value entries of the flows' runs: wait answers and checkpoints.
constexpr char kDeleteFlowRunEntries[] =
    "DELETE FROM kv WHERE key IN ("
    "SELECT 'run.input:' || r.id FROM run r WHERE r.flow_id IN (SELECT value FROM json_each(?1)) "
    "UNION ALL SELECT 'run.checkpoints:' || r.id FROM run r WHERE r.flow_id IN (SELECT value FROM json_each(?1)))";

// The task runs of the flows' runs (`ids`, a JSON array) by state type.
Result<TaskRunStates> flows_task_run_states(Connection& c, const std::string& ids) {
  // A task run without a state is labelled 'Pending', but the grouping is on the raw column. NULL
  // and a stored 'Pending' therefore come back as two rows with the same label.
  TV_LET(auto st, c.prepare("SELECT COALESCE(state_type, 'Pending'), COUNT(*) FROM task_run WHERE run_id IN (SELECT id FROM run "
                            "WHERE flow_id IN (SELECT value FROM json_each(?1))) GROUP BY state_type"));
  TV_TRY(st.bind(1, ids));
  return detail::task_run_state_rows(st);
}

}  // namespace

Result<bool> delete_flow(Connection& c, int64_t flow_id, TaskRunStates* task_runs) {
  const std::string ids = id_array({flow_id});
  if (task_runs) {
    // Counted before anything is deleted, since the query reaches the task runs through the flow's
    // run rows.
    TV_LET(auto states, flows_task_run_states(c, ids));
    *task_runs = std::move(states);
  }
  TV_TRY(keep_run_ids(c));
  // The kv keys are built from the ids in the run table, as in 'run.input:' || 7, so these entries
  // have to go while the flow's runs can still be selected.
  TV_TRY(exec_ids(c, kDeleteFlowRunEntries, ids));
  TV_LET(auto st, c.cached("DELETE FROM flow WHERE id = ?1"));
  TV_TRY(st.bind(1, flow_id));
  TV_TRY(st.run());
  // Refers to the flow delete just run. SQLite leaves rows removed by foreign key actions out of
  // this number, so it is 0 only when the flow did not exist.
  return c.changes() > 0;
}

Result<std::size_t> delete_flow_rows(Connection& c, FlowRowKind kind, const std::vector<int64_t>& flow_ids,
                                     int64_t limit) {
  // Deletes one batch of at most `limit` rows. The limit sits in the subquery because plain SQLite
  // builds accept no LIMIT on DELETE itself. Any kind other than Logs selects the event table.
  TV_LET(auto st, kind == FlowRowKind::Logs
                 ? c.prepare("DELETE FROM log WHERE id IN (SELECT l.id FROM log l JOIN run r ON r.id = l.run_id "
                             "WHERE r.flow_id IN (SELECT value FROM json_each(?1)) LIMIT ?2)")
                 : c.prepare("DELETE FROM event WHERE id IN (SELECT id FROM event "
                             "WHERE flow_id IN (SELECT value FROM json_each(?1)) LIMIT ?2)"));
  TV_TRY(st.bind_all(id_array(flow_ids), limit));
  TV_TRY(st.run());
  // A caller can repeat the call until the result falls below the limit: 2500 logs with a limit of
  // 1000 give 1000, 1000 and 500.
  return static_cast<std::size_t>(c.changes());
}

Result<DeletedCounts> delete_flows(Connection& c, const std::vector<int64_t>& flow_ids) {
  const std::string ids = id_array(flow_ids);
  DeletedCounts d;
  // All counts are taken before the first delete, because most of them find their rows through
  // run, and afterwards there would be nothing left to count.
  TV_LET(auto flows, count_ids(c, "SELECT COUNT(*) FROM flow WHERE id IN (SELECT value FROM json_each(?1))", ids));
  TV_LET(auto runs, count_ids(c, "SELECT COUNT(*) FROM run WHERE flow_id IN (SELECT value FROM json_each(?1))", ids));
  TV_LET(auto task_runs, count_ids(c,
                              "SELECT COUNT(*) FROM task_run WHERE run_id IN (SELECT id FROM run "
                              "WHERE flow_id IN (SELECT value FROM json_each(?1)))",
                              ids));
  TV_LET(auto logs, count_ids(c,
                         "SELECT COUNT(*) FROM log WHERE run_id IN (SELECT id FROM run "
                         "WHERE flow_id IN (SELECT value FROM json_each(?1)))",
                         ids));
  TV_LET(auto events,
         count_ids(c, "SELECT COUNT(*) FROM event WHERE flow_id IN (SELECT value FROM json_each(?1))", ids));
  TV_LET(auto artifacts, count_ids(c,
                              "SELECT COUNT(*) FROM artifact WHERE run_id IN (SELECT id FROM run "
                              "WHERE flow_id IN (SELECT value FROM json_each(?1)))",
                              ids));
  TV_LET(auto schedules,
         count_ids(c, "SELECT COUNT(*) FROM schedule WHERE flow_id IN (SELECT value FROM json_each(?1))", ids));
  TV_LET(auto backfills,
         count_ids(c, "SELECT COUNT(*) FROM backfill WHERE flow_id IN (SELECT value FROM json_each(?1))", ids));
  TV_LET(auto task_run_states, flows_task_run_states(c, ids));
  d.task_run_states = std::move(task_run_states);
  // The rules and variables counts are not set here; a caller that removes those has to fill them
  // in itself.
  d.flows = flows, d.runs = runs, d.task_runs = task_runs, d.logs = logs, d.events = events,
  d.artifacts = artifacts, d.schedules = schedules, d.backfills = backfills;
  TV_TRY(keep_run_ids(c));
  // This delete and the one on expectation select through the run table, so both come before the
  // flows are deleted.
  TV_TRY(exec_ids(c, kDeleteFlowRunEntries, ids));
  // An expectation can be tied to a flow directly or through one of its runs, and either link is
  // enough to remove it.
  TV_TRY(exec_ids(c,
                  "DELETE FROM expectation WHERE flow_id IN (SELECT value FROM json_each(?1)) "
                  "OR run_id IN (SELECT id FROM run WHERE flow_id IN (SELECT value FROM json_each(?1)))",
                  ids));
  TV_TRY(exec_ids(c, "DELETE FROM event WHERE flow_id IN (SELECT value FROM json_each(?1))", ids));
  TV_TRY(exec_ids(c, "DELETE FROM flow WHERE id IN (SELECT value FROM json_each(?1))", ids));
  return d;
}

Result<std::variant<DeletedCounts, BusyFlows>> delete_flows_if_idle(Connection& c,
                                                                   const std::vector<int64_t>& flow_ids) {
  // The check and the delete are separate statements, so the idle result holds only if no other
  // writer can start a run in between.
  TV_LET(auto active, count_ids(c,
                           "SELECT COUNT(*) FROM run WHERE flow_id IN (SELECT CAST(value AS INTEGER) FROM "
                           "json_each(?1)) AND " TV_SQL_RUN_IN_PROGRESS,
                           id_array(flow_ids)));
  // The number reported is that of runs in progress, not of flows. A single one blocks the whole
  // list, and nothing has been deleted at this point.
  if (active > 0) return BusyFlows{active};
  TV_LET(auto counts, delete_flows(c, flow_ids));
  return counts;
}

}  // namespace tolvane_store::writer
