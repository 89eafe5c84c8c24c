// Run creation with unique-key admission, the lease claim, the small run updates, bulk
// transitions, run deletion, retention and reset.
#include "store/commands/commands.hpp"
#include "store/commands/util.hpp"
#include "store/row.hpp"

#include <algorithm>
#include <limits>
#include <tuple>
#include <unordered_map>

namespace tolvane_store::writer {

namespace json = tolvane_core::json;

std::string id_list(const std::vector<int64_t>& ids) {
  std::string out;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(ids[i]);
  }
  return out;
}

std::string id_array(const std::vector<int64_t>& ids) { return "[" + id_list(ids) + "]"; }

Result<int64_t> count(Connection& c, SqlText sql) {
  TV_LET(auto st, c.prepare(sql));
  TV_LET(auto row, st.step());
  if (!row) return std::unexpected(StoreError(error::SqliteError{0, "query returned no rows"}));
  return st.column_int64(0);
}

namespace {

Result<int64_t> count_bound(Connection& c, SqlText sql, std::string_view arg) {
  TV_LET(auto st, c.prepare(sql));
  TV_TRY(st.bind(1, arg));
  TV_LET(auto row, st.step());
  if (!row) return std::unexpected(StoreError(error::SqliteError{0, "query returned no rows"}));
  return st.column_int64(0);
}

Result<void> run_bound(Connection& c, SqlText sql, std::string_view arg) {
  TV_LET(auto st, c.prepare(sql));
  TV_TRY(st.bind(1, arg));
  TV_TRY(st.run());
  return {};
}

}  // namespace

namespace {

// What create_run wrote beyond the caller's record.
struct Created {
  int64_t row_id = 0;
  Id id;
  int64_t created_at = 0;
  std::optional<PlannedMove> first;  // the first state, when one was given
};

// The new run's top-level parameters in the parameter index (run_param), one row per name that a
// read can ask for (run_param_key: the keys of keyed fan-ins), as the index's definition has them;
// none when no flow has such a key, which is one look-up, without reading the JSON. Written here rather than by a trigger on the run's insert: a
// trigger makes every insert a statement that may need undoing on its own, so SQLite keeps a
// statement journal for it, and letting that go walks the command's whole journal; a command that
// creates many runs (a schedule pass over many schedules, a backfill) grew with their square. A
// read of the names, then one single-row insert each, needs none. (The JSON types are compared
// one by one: a list of constants would be built into a temporary table at every run's read.)
Result<void> index_parameters(Connection& c, int64_t flow_id, int64_t run_id, std::string_view parameters) {
  if (parameters.find(':') == std::string_view::npos) return {};  // no name in it: "{}", not an object
  {
    TV_LET(auto any, c.cached("SELECT EXISTS (SELECT 1 FROM run_param_key)"));
    TV_LET(auto keyed, any.one_int64());
    if (keyed == 0) return {};
  }
  std::vector<std::tuple<std::string, int64_t, std::string>> rows;
  {
    TV_LET(auto st, c.cached(
        "SELECT DISTINCT j.key, "
        "CASE WHEN j.type = 'text' AND instr(lower(?1), '\\ud') = 0 THEN 1 "
        "WHEN j.type = 'integer' AND j.atom BETWEEN -999999999999999999 AND 999999999999999999 THEN 1 "
        "WHEN j.type = 'true' OR j.type = 'false' OR j.type = 'null' THEN 1 ELSE 0 END, "
        "CASE WHEN j.type = 'text' AND instr(lower(?1), '\\ud') = 0 THEN j.atom "
        "WHEN j.type = 'integer' AND j.atom BETWEEN -999999999999999999 AND 999999999999999999 "
        "THEN CAST(j.atom AS TEXT) "
        "WHEN j.type = 'true' OR j.type = 'false' OR j.type = 'null' THEN j.type ELSE '' END "
        "FROM json_each(CASE WHEN json_valid(?1) AND json_type(?1) = 'object' THEN ?1 ELSE '{}' END) AS j "
        "WHERE EXISTS (SELECT 1 FROM run_param_key k WHERE k.key = j.key)"));
    TV_TRY(st.bind_all(parameters));
    while (true) {
      TV_LET(auto more, st.step());
      if (!more) break;
      rows.emplace_back(std::string(st.column_text(0)), st.column_int64(1), std::string(st.column_text(2)));
    }
    st.reset();
  }
  for (const auto& [key, exact, value] : rows) {
    TV_LET(auto st, c.cached("INSERT INTO run_param (flow_id, key, exact, value, run_id) VALUES (?1, ?2, ?3, ?4, ?5)"));
    TV_TRY(st.bind_all(flow_id, key, exact, value, run_id));
    TV_TRY(st.run());
  }
  return {};
}

Result<Created> insert_run(Connection& c, const CreateRun& run) {
  if (run.unique) {
    std::string states = json::write_to_string([&](auto& w) {
      w.begin_array();
      for (const auto& s : run.unique->states) w.string_value(s);
      w.end_array();
    });
    TV_LET(auto st, c.cached("SELECT id FROM run WHERE unique_key = ?1 "
                             "AND (?2 = '[]' OR state_type IN (SELECT value FROM json_each(?2))) "
                             "AND (?3 IS NULL OR created_at >= ?3) ORDER BY id DESC LIMIT 1"));
    TV_TRY(st.bind_all(run.unique->key, states, run.unique->since));
    TV_LET(auto row, st.step());
    if (row) {
      const int64_t existing = st.column_int64(0);
      st.reset();
      return std::unexpected(StoreError(error::UniqueConflict{existing}));
    }
  }
  // The first state goes into the inserted row itself: one pass through the run's indexes
  // instead of an insert and then an update of every state index.
  std::optional<PlannedMove> first;
  std::optional<StoreError> refused;
  if (run.state) {
    auto planned = plan_transition(TransitionRow{}, *run.state, false);
    if (planned) {
      first = std::move(*planned);
    } else {
      refused = std::move(planned.error());
    }
  }
  Created out;
  out.id = tolvane_core::new_id();
  out.created_at = detail::now();
  std::optional<std::string_view> key;
  if (run.unique) key = run.unique->key;
  // Above every id given before, also one whose run has been deleted (see keep_run_ids).
  const std::optional<int64_t> floor = detail::id_floor(c.id_floors().run);
  if (first) {
    TV_LET(auto st, c.cached(
        "INSERT INTO run (external_id, flow_id, name, parameters, tags, created_at, created_by, schedule_id, "
        "scheduled_time, priority, parent_run_id, attempt, backfill_id, unique_key, state_type, state_name, "
        "state_message, state_details, state_timestamp, failure_count, crash_count, start_time, end_time, "
        "total_run_time, id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20, "
        "?21, ?22, ?23, ?24, CASE WHEN ?25 IS NOT NULL THEN (SELECT MAX(COALESCE(MAX(id), 0), ?25) + 1 FROM run) END)"));
    const State& s = first->state;
    const TransitionRow& r = first->row;
    TV_TRY(st.bind_all(detail::blob(out.id), run.flow_id, run.name, run.parameters, run.tags, out.created_at,
                        run.created_by, run.schedule_id, run.scheduled_time, run.priority, run.parent_run_id,
                        run.attempt, run.backfill_id, key, tolvane_core::as_str(s.type), s.name, s.message,
                        first->details, s.timestamp, static_cast<int64_t>(r.failure_count),
                        static_cast<int64_t>(r.crash_count), r.start_time, r.end_time, r.total_run_time, floor));
    TV_TRY(st.run());
  } else {
    TV_LET(auto st, c.cached(
        "INSERT INTO run (external_id, flow_id, name, parameters, tags, created_at, created_by, schedule_id, "
        "scheduled_time, priority, parent_run_id, attempt, backfill_id, unique_key, id) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
        "CASE WHEN ?15 IS NOT NULL THEN (SELECT MAX(COALESCE(MAX(id), 0), ?15) + 1 FROM run) END)"));
    TV_TRY(st.bind_all(detail::blob(out.id), run.flow_id, run.name, run.parameters, run.tags, out.created_at,
                        run.created_by, run.schedule_id, run.scheduled_time, run.priority, run.parent_run_id,
                        run.attempt, run.backfill_id, key, floor));
    TV_TRY(st.run());
  }
  out.row_id = c.last_insert_rowid();
  TV_TRY(index_parameters(c, run.flow_id, out.row_id, run.parameters));
  // A refused first state fails after the insert, so that a run that could not be inserted at all
  // (an unknown flow, a fire already taken) still reports that first.
  if (refused) return std::unexpected(std::move(*refused));
  if (first) {
    const State& s = first->state;
    TV_LET(auto st, c.cached("INSERT INTO run_state (run_id, type, name, message, details, timestamp) "
                             "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
    TV_TRY(st.bind_all(out.row_id, tolvane_core::as_str(s.type), s.name, s.message, first->details, s.timestamp));
    TV_TRY(st.run());
  }
  out.first = std::move(first);
  if (run.parent_run_id) TV_TRY(carry_to_rerun(c, *run.parent_run_id, out.row_id));
  return out;
}

}  // namespace

Result<std::pair<int64_t, Id>> create_run(Connection& c, const CreateRun& run) {
  TV_LET(auto made, insert_run(c, run));
  return std::pair{made.row_id, made.id};
}

Result<tolvane_core::Run> create_run_record(Connection& c, const CreateRun& run, const tolvane_core::Flow& flow) {
  TV_LET(auto made, insert_run(c, run));
  // Mapped as a read of the row would map it: the JSON texts are parsed as stored.
  tolvane_core::Run r;
  r.id = made.row_id;
  r.external_id = made.id;
  r.flow_id = run.flow_id;
  r.flow_name = flow.name;
  r.project = flow.project;
  r.group = flow.group ? *flow.group : flow.project;
  r.name = run.name;
  r.parameters = row::json_map(run.parameters);
  r.tags = row::json_list(run.tags);
  if (made.first) {
    r.state = std::move(made.first->state);
    r.state.details = row::json_map(made.first->details);
    r.failure_count = made.first->row.failure_count;
    r.crash_count = made.first->row.crash_count;
    r.start_time = made.first->row.start_time;
    r.end_time = made.first->row.end_time;
    r.total_run_time = made.first->row.total_run_time;
  } else {
    r.state.type = StateType::Scheduled;
    r.state.name = std::string(tolvane_core::as_str(StateType::Scheduled));
    r.state.timestamp = 0;
  }
  r.created_at = made.created_at;
  r.created_by = run.created_by;
  r.schedule_id = run.schedule_id;
  r.scheduled_time = run.scheduled_time;
  r.priority = run.priority;
  r.parent_run_id = run.parent_run_id;
  r.attempt = run.attempt;
  r.backfill_id = run.backfill_id;
  if (run.unique) r.unique_key = run.unique->key;
  return r;
}

Result<std::vector<std::pair<int64_t, Id>>> create_runs(Connection& c, const std::vector<CreateRun>& runs) {
  std::vector<std::pair<int64_t, Id>> out;
  out.reserve(runs.size());
  for (const auto& r : runs) {
    TV_LET(auto one, create_run(c, r));
    out.push_back(one);
  }
  return out;
}

Result<int64_t> claim_run(Connection& c, int64_t run_id, std::string_view host, std::optional<int64_t> processor,
                          std::optional<std::string_view> source_hash) {
  TV_LET(auto st, c.cached(
      "UPDATE run SET host = ?1, processor = ?2, lease = lease + 1, source_hash = COALESCE(?3, source_hash) "
      "WHERE id = ?4 RETURNING lease"));
  TV_TRY(st.bind_all(host, processor, source_hash, run_id));
  TV_LET(auto row, st.step());
  if (!row) return std::unexpected(StoreError(error::SqliteError{0, "query returned no rows"}));
  // A lease past the integer range reads as REAL in SQLite: answer 0 then.
  int64_t lease = st.column_type(0) == sqlite::ColumnType::Integer ? st.column_int64(0) : 0;
  TV_TRY(st.step());  // finish the statement so that the update completes
  return lease;
}

Result<std::optional<int64_t>> claim_run_for_engine(Connection& c, int64_t run_id, std::optional<int64_t> engine_pid,
                                                    std::optional<std::string_view> engine_id, std::string_view host,
                                                    std::optional<int64_t> processor,
                                                    std::optional<std::string_view> source_hash) {
  TV_LET(auto st, c.cached(
      "UPDATE run SET engine_pid = ?1, engine_id = ?2, host = ?3, processor = ?4, lease = lease + 1, "
      "source_hash = COALESCE(?5, source_hash) WHERE id = ?6 RETURNING lease"));
  TV_TRY(st.bind_all(engine_pid, engine_id, host, processor, source_hash, run_id));
  TV_LET(auto row, st.step());
  if (!row) return std::optional<int64_t>{};
  // As in claim_run: a lease past the integer range answers 0.
  int64_t lease = st.column_type(0) == sqlite::ColumnType::Integer ? st.column_int64(0) : 0;
  TV_TRY(st.step());
  return std::optional<int64_t>(lease);
}

Result<void> set_run_priority(Connection& c, int64_t run_id, int64_t priority) {
  TV_LET(auto st, c.cached("UPDATE run SET priority = ?1 WHERE id = ?2"));
  TV_TRY(st.bind_all(priority, run_id));
  TV_TRY(st.run());
  return {};
}

Result<bool> merge_run_attributes(Connection& c, int64_t run_id, std::string_view patch) {
  TV_LET(auto st, c.cached("UPDATE run SET attributes = json_patch(attributes, ?1) WHERE id = ?2"));
  TV_TRY(st.bind_all(patch, run_id));
  TV_TRY(st.run());
  return c.changes() > 0;
}

Result<void> set_run_engine(Connection& c, int64_t run_id, std::optional<int64_t> engine_pid,
                            std::optional<std::string_view> engine_id) {
  TV_LET(auto st, c.cached("UPDATE run SET engine_pid = ?1, engine_id = ?2 WHERE id = ?3"));
  TV_TRY(st.bind_all(engine_pid, engine_id, run_id));
  TV_TRY(st.run());
  return {};
}

Result<void> release_run_lease(Connection& c, int64_t run_id) {
  TV_LET(auto st, c.cached("UPDATE run SET engine_pid = NULL, engine_id = NULL, lease = lease + 1 WHERE id = ?1"));
  TV_TRY(st.bind_all(run_id));
  TV_TRY(st.run());
  return {};
}

Result<bool> reschedule_run(Connection& c, int64_t run_id, int64_t scheduled_time, std::string_view parameters) {
  TV_LET(auto st, c.cached(
      "UPDATE run SET scheduled_time = ?1, parameters = ?2 WHERE id = ?3 AND state_type = 'Scheduled'"));
  TV_TRY(st.bind_all(scheduled_time, parameters, run_id));
  TV_TRY(st.run());
  return c.changes() > 0;
}

Result<std::vector<int64_t>> transition_runs(Connection& c, const std::vector<int64_t>& run_ids,
                                             const State& state) {
  std::vector<int64_t> moved;
  for (int64_t id : run_ids) {
    auto r = transition(c, Target::Run, id, state, false);
    if (r) {
      moved.push_back(id);
      continue;
    }
    auto k = r.error().kind();
    if (k == error::Kind::Rejected || k == error::Kind::RejectedWith || k == error::Kind::NotFound) continue;
    return std::unexpected(std::move(r.error()));
  }
  return moved;
}

// ---- Deletion ----

namespace {

// Removes the key-value entries tied to the runs in `ids` (a JSON array text): their stored wait
// answers and their checkpoints, which no other run reads.
Result<void> delete_run_entries(Connection& c, const std::string& ids) {
  TV_LET(auto st, c.prepare("DELETE FROM kv WHERE key IN (SELECT 'run.input:' || value FROM json_each(?1) "
                       "UNION ALL SELECT 'run.checkpoints:' || value FROM json_each(?1))"));
  TV_TRY(st.bind(1, ids));
  TV_TRY(st.run());
  return {};
}

}  // namespace

Result<TaskRunStates> task_run_states(Connection& c, int64_t run_id) {
  // A row without a state is Pending (its own row of the answer: grouped by the column, the index
  // gives the groups in order), as the task-run counts took it at its creation.
  TV_LET(auto st, c.cached("SELECT COALESCE(state_type, 'Pending'), COUNT(*) FROM task_run WHERE run_id = ?1 "
                           "GROUP BY state_type"));
  TV_TRY(st.bind(1, run_id));
  return detail::task_run_state_rows(st);
}

Result<std::optional<DeletedRun>> delete_run(Connection& c, int64_t run_id) {
  TV_TRY(keep_run_ids(c));
  TV_LET(auto task_runs, task_run_states(c, run_id));
  // The state as the row holds it at its deletion, inside this command: what the caller read
  // before may have changed since.
  TV_LET(auto st, c.cached("DELETE FROM run WHERE id = ?1 RETURNING flow_id, state_type"));
  TV_TRY(st.bind(1, run_id));
  TV_LET(auto row, st.step());
  if (!row) return std::optional<DeletedRun>{};
  DeletedRun deleted{run_id, st.column_int64(0), st.column_opt_text(1), std::move(task_runs)};
  st.reset();
  TV_LET(auto kv, c.cached("DELETE FROM kv WHERE key = ?1 OR key = ?2"));
  TV_TRY(kv.bind_all(detail::run_key("run.input:", run_id), detail::run_key("run.checkpoints:", run_id)));
  TV_TRY(kv.run());
  return std::optional<DeletedRun>(std::move(deleted));
}

namespace {

// A flow's keep-last boundary: its terminal runs below this id are outside the `keep` newest.
// The newest runs are read by the flow's id index, stopping at the keep-th terminal one; none
// (fewer than `keep` terminal runs) spares every run of the flow.
Result<int64_t> keep_boundary(Connection& c, int64_t flow_id, int64_t keep) {
  TV_LET(auto st, c.cached("SELECT id FROM run WHERE flow_id = ?1 AND +" TV_SQL_RUN_TERMINAL
                           " ORDER BY id DESC LIMIT 1 OFFSET ?2"));
  TV_TRY(st.bind_all(flow_id, keep - 1));
  TV_LET(auto row, st.step());
  return row ? st.column_int64(0) : std::numeric_limits<int64_t>::min();
}

// Whether the backfill is in progress: not cancelled, and one of its runs has a state outside the
// terminal ones. A backfill that does not exist protects nothing.
Result<bool> backfill_in_progress(Connection& c, int64_t backfill_id) {
  TV_LET(auto st, c.cached("SELECT EXISTS (SELECT 1 FROM backfill b WHERE b.id = ?1 AND b.cancelled = 0 AND EXISTS ("
                           "SELECT 1 FROM run o WHERE o.backfill_id = b.id AND o.state_type IS NOT NULL "
                           "AND o.state_type NOT IN ('Completed', 'Failed', 'Cancelled', 'Crashed')))"));
  TV_TRY(st.bind(1, backfill_id));
  TV_LET(auto v, st.one_int64());
  return v != 0;
}

}  // namespace

// The candidates come from the index run_retention, one range per terminal type below that
// type's cutoff, oldest first, so a batch reads about what it deletes and a pass with nothing to
// delete reads only the expired runs that stay (the newest of each flow, those of a backfill in
// progress). Each flow's keep-last boundary and each backfill's progress are read once per
// command, for the flows and backfills that candidates belong to.
Result<std::vector<ExpiredRun>> delete_expired_runs(Connection& c, int64_t cutoff, int64_t failed_cutoff,
                                                    int64_t keep, int64_t limit) {
  if (keep < 0) keep = 0;
  std::vector<ExpiredRun> out;
  std::unordered_map<int64_t, int64_t> boundaries;
  std::unordered_map<int64_t, bool> backfills;
  const auto full = [&] { return limit >= 0 && out.size() >= static_cast<std::size_t>(limit); };
  for (const char* type : {"Completed", "Failed", "Cancelled", "Crashed"}) {
    if (full()) break;
    const std::string_view t(type);
    const int64_t before = (t == "Failed" || t == "Crashed") ? failed_cutoff : cutoff;
    TV_LET(auto st, c.cached("SELECT id, flow_id, backfill_id FROM run WHERE " TV_SQL_RUN_TERMINAL
                             " AND state_type = ?1 AND COALESCE(end_time, state_timestamp, created_at) < ?2 "
                             "ORDER BY COALESCE(end_time, state_timestamp, created_at)"));
    TV_TRY(st.bind_all(t, before));
    while (!full()) {
      TV_LET(auto row, st.step());
      if (!row) break;
      const int64_t id = st.column_int64(0), flow_id = st.column_int64(1);
      const std::optional<int64_t> backfill = st.column_opt_int64(2);
      if (keep > 0) {
        auto b = boundaries.find(flow_id);
        if (b == boundaries.end()) {
          TV_LET(auto below, keep_boundary(c, flow_id, keep));
          b = boundaries.emplace(flow_id, below).first;
        }
        if (id >= b->second) continue;
      }
      if (backfill) {
        auto b = backfills.find(*backfill);
        if (b == backfills.end()) {
          TV_LET(auto busy, backfill_in_progress(c, *backfill));
          b = backfills.emplace(*backfill, busy).first;
        }
        if (b->second) continue;
      }
      out.push_back(ExpiredRun{id, flow_id, std::string(t), {}});
    }
  }
  if (out.empty()) return out;
  std::sort(out.begin(), out.end(), [](const ExpiredRun& a, const ExpiredRun& b) { return a.run_id < b.run_id; });
  std::vector<int64_t> ids;
  ids.reserve(out.size());
  for (auto& r : out) {
    ids.push_back(r.run_id);
    TV_LET(auto task_runs, task_run_states(c, r.run_id));
    r.task_runs = std::move(task_runs);
  }
  const std::string arr = id_array(ids);
  TV_TRY(keep_run_ids(c));
  TV_TRY(delete_run_entries(c, arr));
  TV_TRY(run_bound(c, "DELETE FROM run WHERE id IN (SELECT value FROM json_each(?1))", arr));
  return out;
}

Result<DeletedCounts> reset(Connection& c, bool everything, const std::vector<int64_t>& keep_flows) {
  DeletedCounts d;
  TV_LET(auto runs, count(c, "SELECT COUNT(*) FROM run"));
  TV_LET(auto task_runs, count(c, "SELECT COUNT(*) FROM task_run"));
  TV_LET(auto logs, count(c, "SELECT COUNT(*) FROM log"));
  TV_LET(auto events, count(c, "SELECT COUNT(*) FROM event"));
  TV_LET(auto artifacts, count(c, "SELECT COUNT(*) FROM artifact"));
  TV_LET(auto backfills, count(c, "SELECT COUNT(*) FROM backfill"));
  d.runs = runs, d.task_runs = task_runs, d.logs = logs, d.events = events, d.artifacts = artifacts,
  d.backfills = backfills;
  // The per-run entries (wait answers and checkpoints) and the backfill completion marks go with
  // their rows; the ids of the deleted runs and task runs are not given again.
  TV_TRY(keep_run_ids(c));
  TV_TRY(c.exec(
      "DELETE FROM log; DELETE FROM task_run_state; DELETE FROM artifact; DELETE FROM task_run; "
      "DELETE FROM run_state; DELETE FROM rule_firing; DELETE FROM expectation; DELETE FROM event; "
      "DELETE FROM run; DELETE FROM backfill; "
      "DELETE FROM kv WHERE key LIKE 'run.input:%' OR key LIKE 'run.checkpoints:%' "
      "OR key LIKE 'backfill.completed:%'; "
      "UPDATE rule SET fire_count = 0, last_fired = NULL"));
  if (!everything) return d;
  const std::string keep = id_array(keep_flows);
  TV_LET(auto flows, count_bound(c, "SELECT COUNT(*) FROM flow WHERE id NOT IN (SELECT value FROM json_each(?1))", keep));
  TV_LET(auto schedules, count_bound(c,
                                "SELECT COUNT(*) FROM schedule WHERE source != 'code' "
                                "OR flow_id NOT IN (SELECT value FROM json_each(?1))",
                                keep));
  TV_LET(auto variables, count(c, "SELECT COUNT(*) FROM variable"));
  d.flows = flows, d.schedules = schedules, d.variables = variables;
  TV_TRY(run_bound(c, "DELETE FROM flow WHERE id NOT IN (SELECT value FROM json_each(?1))", keep));
  TV_TRY(c.exec("DELETE FROM schedule WHERE source != 'code'; "
                "DELETE FROM kv WHERE key IN (SELECT 'rules.clock_last:' || id FROM rule WHERE source != 'code')"));
  TV_TRY(c.exec("DELETE FROM rule WHERE source != 'code'"));
  d.rules = c.changes();
  TV_TRY(c.exec("DELETE FROM variable"));
  return d;
}

Result<std::size_t> delete_expired(Connection& c, std::string_view table, int64_t cutoff, int64_t limit) {
  std::expected<Statement, error::SqliteError> st = std::unexpected(error::SqliteError{});
  if (table == "log") {
    st = c.cached("DELETE FROM log WHERE id IN (SELECT id FROM log WHERE timestamp < ?1 ORDER BY timestamp LIMIT ?2)");
  } else if (table == "event") {
    st = c.cached(
        "DELETE FROM event WHERE id IN (SELECT id FROM event WHERE timestamp < ?1 ORDER BY timestamp LIMIT ?2)");
  } else {
    return std::unexpected(StoreError(error::Invalid{"retention does not apply to " + std::string(table)}));
  }
  if (!st) return std::unexpected(StoreError(st.error()));
  TV_TRY(st->bind_all(cutoff, limit));
  TV_TRY(st->run());
  return static_cast<std::size_t>(c.changes());
}

// The task runs that still hold a reference are read by their partial index, a range of runs at
// a time, each with a look at its run: a piece reads about `runs` runs' references however many
// are held in all, so the references that stay (of runs still going or ended since the cutoff)
// are read once per pass, not once per piece.
Result<ClearedRefs> clear_result_refs(Connection& c, int64_t cutoff, int64_t after, int64_t runs) {
  ClearedRefs out;
  TV_LET(auto range, c.cached("SELECT DISTINCT run_id FROM task_run WHERE result_ref IS NOT NULL AND run_id > ?1 "
                              "ORDER BY run_id LIMIT ?2"));
  TV_TRY(range.bind_all(after, runs));
  int64_t seen = 0;
  std::optional<int64_t> last;
  for (;;) {
    TV_LET(auto row, range.step());
    if (!row) break;
    last = range.column_int64(0);
    ++seen;
  }
  range.reset();
  if (!last) return out;
  if (seen >= runs) out.next = *last;
  TV_LET(auto st, c.cached("UPDATE task_run SET result_ref = NULL WHERE result_ref IS NOT NULL AND run_id > ?1 "
                           "AND run_id <= ?2 AND EXISTS (SELECT 1 FROM run r WHERE r.id = task_run.run_id "
                           "AND r.end_time IS NOT NULL AND r.end_time < ?3 "
                           "AND r.state_type IN ('Completed', 'Failed', 'Cancelled', 'Crashed'))"));
  TV_TRY(st.bind_all(after, *last, cutoff));
  TV_TRY(st.run());
  out.cleared = static_cast<std::size_t>(c.changes());
  return out;
}

}  // namespace tolvane_store::writer
