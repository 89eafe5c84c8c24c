// Task-run creation, look-ups by external id, the task-run read-back and log appends.
#include <unordered_map>

#include "core/json/parse.hpp"
#include "store/commands/commands.hpp"
#include "store/commands/row_inserts.hpp"
#include "store/commands/util.hpp"

namespace tolvane_store::writer {

namespace json = tolvane_core::json;

namespace {

// Writes the ids as a JSON array of strings, "[]" when there are none; map_task_run parses it
// back. Nothing is escaped, so the text of an id must hold no quote or backslash.
std::string parents_text(const std::vector<Id>& parents) {
  std::string out = "[";
  for (std::size_t i = 0; i < parents.size(); ++i) {
    if (i) out += ',';
    out += '"';
    parents[i].append_to(out);
    out += '"';
  }
  out += ']';
  return out;
}

}  // namespace

// An empty result means that the external id is already stored and nothing was written. The new
// row id is one above the larger of the highest stored id and the floor: with ids up to 35 and a
// floor of 40 it is 41, with ids up to 50 it is 51. Without a floor the CASE gives NULL and SQLite
// picks the id.
Result<std::optional<int64_t>> insert_task_run(Connection& c, const CreateTaskRun& t, const Id& id,
                                               int64_t created_at) {
  // No RETURNING: the insert runs as one plain step, and the row id comes from the connection.
  // The id is above every one given before, also one whose task run has been deleted.
  TV_LET(auto st, c.cached(
      "INSERT INTO task_run (external_id, run_id, name, task_key, dynamic_key, created_at, parents, pass, id, "
      "flow_id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
      "CASE WHEN ?9 IS NOT NULL THEN (SELECT MAX(COALESCE(MAX(id), 0), ?9) + 1 FROM task_run) END, "
      "(SELECT flow_id FROM run WHERE id = ?2)) "
      "ON CONFLICT (external_id) DO NOTHING"));
  TV_TRY(st.bind_all(detail::blob(id), t.run_id, t.name, t.task_key, t.dynamic_key, created_at,
                      parents_text(t.parents), t.pass, detail::id_floor(c.id_floors().task_run)));
  TV_TRY(st.run());
  // This check must come before last_insert_rowid: after a conflict the connection would still
  // answer with the row id of some earlier insert.
  if (c.changes() == 0) return std::optional<int64_t>{};
  return std::optional<int64_t>(c.last_insert_rowid());
}

namespace {

// The text stops at VALUES, and 22 is the number of columns in each row. The column list, this
// number and the values bound in insert_task_run_rows must change together.
const detail::RowInserts& task_run_inserts() {
  static const detail::RowInserts rows(
      "INSERT INTO task_run (id, external_id, run_id, name, task_key, dynamic_key, created_at, parents, pass, "
      "state_type, state_name, state_message, state_details, state_timestamp, failure_count, crash_count, "
      "start_time, end_time, total_run_time, result_ref, input_hash, flow_id) VALUES ",
      22);
  return rows;
}

}  // namespace

// Writes task runs together with the state they have reached: identity, keys and checkpoint
// columns come from the record, state, counters and times from the row. The ids are the records'
// own, and there is no conflict clause, so an external id already stored fails the insert. History
// rows are not written here.
Result<void> insert_task_run_rows(Connection& c, const std::vector<HeldTaskRun>& rows) {
  // The texts bound below must outlive each statement step: made first, for every row.
  std::vector<std::string> parents, details;
  parents.reserve(rows.size());
  details.reserve(rows.size());
  for (const auto& h : rows) {
    parents.push_back(parents_text(h.record->parents));
    // A row without a state stores "{}" as its details, while its type, name, message and
    // timestamp are bound as NULL.
    details.push_back(h.row->state ? detail::compact(h.row->state->details) : std::string("{}"));
  }
  // Each task run carries its run's flow (the rows are mostly of one run: one read each).
  std::unordered_map<int64_t, std::optional<int64_t>> flows;
  for (const auto& h : rows) {
    // Only the first row of each run gets past this, so 100 rows of 2 runs make 2 reads. A run
    // that is not found keeps its empty entry, and its task runs are then stored with a NULL
    // flow_id.
    auto [it, fresh] = flows.try_emplace(h.record->run_id);
    if (!fresh) continue;
    TV_LET(auto st, c.cached("SELECT flow_id FROM run WHERE id = ?1"));
    TV_TRY(st.bind(1, h.record->run_id));
    TV_LET(auto row, st.step());
    if (row) it->second = st.column_int64(0);
  }
  // p is where the parameters of row i begin. The values must stand in the order of the column
  // list in task_run_inserts.
  return task_run_inserts().insert(c, rows.size(), [&](Statement& st, int p, std::size_t i) {
    const tolvane_core::TaskRun& t = *rows[i].record;
    const TransitionRow& row = *rows[i].row;
    std::optional<std::string_view> type, name, message;
    std::optional<int64_t> timestamp;
    if (row.state) {
      type = tolvane_core::as_str(row.state->type);
      name = row.state->name;
      if (row.state->message) message = *row.state->message;
      timestamp = row.state->timestamp;
    }
    return st.bind_all_from(p, t.id, detail::blob(t.external_id), t.run_id, t.name, t.task_key, t.dynamic_key,
                            t.created_at, parents[i], t.pass, type, name, message, details[i], timestamp,
                            static_cast<int64_t>(row.failure_count), static_cast<int64_t>(row.crash_count),
                            row.start_time, row.end_time, row.total_run_time, t.result_ref, t.input_hash,
                            flows.at(t.run_id));
  });
}

// A dynamic key counts as taken only within the same run and the same pass; the same key in
// another pass does not matter.
Result<bool> task_run_key_taken(Connection& c, int64_t run_id, int64_t pass, std::string_view dynamic_key) {
  TV_LET(auto st, c.cached("SELECT 1 FROM task_run WHERE run_id = ?1 AND pass = ?2 AND dynamic_key = ?3"));
  TV_TRY(st.bind_all(run_id, pass, dynamic_key));
  TV_LET(auto row, st.step());
  return row;
}

// Gives the larger of the highest stored id and the floor: with rows up to 12 and a floor of 20 it
// is 20. COALESCE is needed for an empty table, where the inner MAX is NULL and would make the
// outer one NULL too. An aggregate without GROUP BY yields one row even then.
Result<int64_t> max_task_run_id(Connection& c) {
  TV_LET(auto st, c.cached("SELECT MAX(COALESCE(MAX(id), 0), ?1) FROM task_run"));
  TV_TRY(st.bind(1, c.id_floors().task_run));
  TV_LET(auto row, st.step());
  return row ? st.column_int64(0) : 0;
}

// Creating twice under one external id is not an error: the second call answers with the task run
// already there, under that row's own run id, and neither compares nor stores the other fields of
// t. `inserted` is only ever set to true, so it must be false before the call.
Result<std::pair<TaskRunRef, Id>> create_task_run_ref(Connection& c, const CreateTaskRun& t, bool* inserted) {
  const Id id = t.external_id ? *t.external_id : tolvane_core::new_id();
  TV_LET(auto made, insert_task_run(c, t, id, detail::now()));
  if (made) {
    if (inserted) *inserted = true;
    return std::pair{TaskRunRef{*made, t.run_id}, id};
  }
  // The external id exists already: answer that task run. A failed read-back is an error, never
  // a row id of 0 passed off as success.
  TV_LET(auto existing, task_run_by_external(c, id));
  if (!existing) return std::unexpected(StoreError(error::NotFound{"task run"}));
  return std::pair{*existing, id};
}

Result<std::pair<int64_t, Id>> create_task_run(Connection& c, const CreateTaskRun& t) {
  TV_LET(auto r, create_task_run_ref(c, t));
  return std::pair{r.first.id, r.second};
}

// An empty result means that no task run has this external id; a failed read comes back as an
// error, so the two stay apart.
Result<std::optional<TaskRunRef>> task_run_by_external(Connection& c, const Id& id) {
  TV_LET(auto st, c.cached("SELECT id, run_id FROM task_run WHERE external_id = ?1"));
  TV_TRY(st.bind(1, detail::blob(id)));
  TV_LET(auto row, st.step());
  if (!row) return std::optional<TaskRunRef>{};
  return std::optional<TaskRunRef>(TaskRunRef{st.column_int64(0), st.column_int64(1)});
}

Result<std::optional<int64_t>> task_run_id_by_external(Connection& c, const Id& id) {
  TV_LET(auto ref, task_run_by_external(c, id));
  if (!ref) return std::optional<int64_t>{};
  return std::optional<int64_t>(ref->id);
}

namespace {

// The 6 columns must match the values bound in insert_log_rows, in number and order.
const detail::RowInserts& log_inserts() {
  static const detail::RowInserts rows(
      "INSERT INTO log (run_id, task_run_id, level, logger, timestamp, message) VALUES ", 6);
  return rows;
}

}  // namespace

// Each LogRow points to its line and holds no copy, so the lines must stay in place until the
// insert is done.
Result<void> insert_log_rows(Connection& c, const std::vector<LogRow>& rows) {
  return log_inserts().insert(c, rows.size(), [&](Statement& st, int p, std::size_t i) {
    const NewLog& line = *rows[i].line;
    return st.bind_all_from(p, line.run_id, rows[i].task_run_id, static_cast<int64_t>(line.level), line.logger,
                            line.timestamp, line.message);
  });
}

// A line's own row id wins over its external id. A line whose external id is unknown is still
// written, without a task run, and the result is the number of lines given. The cache belongs to
// the calling side and may serve several calls.
Result<std::size_t> append_logs_with_map(Connection& c, const std::vector<NewLog>& lines, TaskRunCache& cache) {
  // The task run of every line first (by row id, or by external id through the cache).
  std::vector<std::optional<int64_t>> task_runs;
  task_runs.reserve(lines.size());
  for (const auto& line : lines) {
    std::optional<int64_t> task_run = line.task_run_id;
    if (!task_run && line.task_run_external_id) {
      auto it = cache.find(*line.task_run_external_id);
      if (it == cache.end()) {
        TV_LET(auto found, task_run_by_external(c, *line.task_run_external_id));
        // A miss is cached too, so later lines with the same unknown id cost no query. A task run
        // created afterwards stays unknown to this cache until its entry is replaced.
        it = cache.emplace(*line.task_run_external_id, found).first;
      }
      if (it->second) task_run = it->second->id;
    }
    task_runs.push_back(task_run);
  }
  std::vector<LogRow> rows;
  rows.reserve(lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) rows.push_back(LogRow{&lines[i], task_runs[i]});
  TV_TRY(insert_log_rows(c, rows));
  return lines.size();
}

Result<std::size_t> append_logs(Connection& c, const std::vector<NewLog>& lines) {
  // The cache lives for this call only: each external id is looked up at most once here, and a
  // miss is not carried into the next call.
  TaskRunCache cache;
  return append_logs_with_map(c, lines, cache);
}

namespace {

// Maps the task-run columns selected in TASK_RUN_SELECT order; `names` supplies the run and flow
// columns when the statement does not select them (it then has 22 columns, else 26).
// `loaded`, when given, also receives the policy columns and the stored state type.
tolvane_core::TaskRun map_task_run(const Statement& st, const TaskRunNames* names, LoadedTaskRun* loaded = nullptr) {
  tolvane_core::TaskRun t;
  t.id = st.column_int64(0);
  // A stored id of another length reads as a fresh id (the row is not refused).
  if (auto id = detail::id_from_blob(st.column_blob(1))) {
    t.external_id = *id;
  } else {
    t.external_id = tolvane_core::new_id();
  }
  t.run_id = st.column_int64(2);
  t.name = std::string(st.column_text(3));
  t.task_key = std::string(st.column_text(4));
  t.dynamic_key = std::string(st.column_text(5));
  // These views point into the statement's current row and end with its next step or reset.
  // state_from_columns copies the texts it keeps.
  auto type = st.column_opt_text(6);
  auto name = st.column_opt_text(7);
  auto message = st.column_opt_text(8);
  auto details = st.column_opt_text(9);
  auto state = state_from_columns(type, name, message, details, st.column_opt_int64(10));
  if (loaded) {
    // The raw type is kept even when state_from_columns does not know it. The state is then empty,
    // and this text is what tells an unknown type from a missing one.
    if (type) loaded->stored_type = std::string(*type);
    // This has to be a copy made here, because the state is moved into the record just below.
    loaded->row.state = state;
  }
  if (state) {
    t.state = std::move(*state);
  } else {
    // The record shows a missing or unknown state as Pending at time 0. The policy row in `loaded`
    // keeps it empty, so decide still treats the next move as a first one.
    t.state = State::make(StateType::Pending);
    t.state.timestamp = 0;
  }
  // Only the low 32 bits are kept: a stored 4294967297 reads as 1.
  t.failure_count = static_cast<uint32_t>(st.column_int64(11));
  t.crash_count = static_cast<uint32_t>(st.column_int64(12));
  t.created_at = st.column_int64(13);
  t.start_time = st.column_opt_int64(14);
  t.end_time = st.column_opt_int64(15);
  t.total_run_time = st.column_opt_int64(16);
  // The first 17 columns are the same in both statements. The joined one has four more here, so
  // the parents are column 17 with `names` and 21 without, and what follows is counted from there.
  int col = 17;
  if (names) {
    t.run_name = names->run_name;
    t.flow_id = names->flow_id;
    t.flow_name = names->flow_name;
    t.project = names->project;
  } else {
    t.run_name = std::string(st.column_text(col++));
    t.flow_id = st.column_int64(col++);
    t.flow_name = std::string(st.column_text(col++));
    t.project = std::string(st.column_text(col++));
  }
  if (!st.column_is_null(col)) {
    // The parents are taken all or none: text that does not parse, or one element that is not a
    // valid id, leaves the record's list empty, and the read still succeeds.
    auto v = json::parse(st.column_text(col));
    if (v && v->is_array()) {
      std::vector<Id> parents;
      bool ok = true;
      for (const auto& e : v->as_array()) {
        auto s = e.if_string();
        auto p = s ? tolvane_core::parse_id(*s) : std::expected<Id, std::string>(std::unexpected(""));
        if (!p) {
          ok = false;
          break;
        }
        parents.push_back(*p);
      }
      if (ok) t.parents = std::move(parents);
    }
  }
  t.pass = st.column_int64(col + 1);
  t.result_ref = st.column_opt_text(col + 2);
  t.input_hash = st.column_opt_text(col + 3);
  t.replays = st.column_int64(col + 4);
  // Together with the state set above, these are the columns read_current would fetch, so a move
  // can be planned without reading the row again.
  if (loaded) {
    loaded->row.failure_count = t.failure_count;
    loaded->row.crash_count = t.crash_count;
    loaded->row.start_time = t.start_time;
    loaded->row.end_time = t.end_time;
    loaded->row.total_run_time = t.total_run_time;
  }
  return t;
}

// map_task_run reads by position, so the column order here is part of its contract. The flow is
// taken from the run, not from the task run's own flow_id, and the inner joins mean that a task
// run without its run or flow row is not found.
constexpr SqlText TASK_RUN_JOINED =
    "SELECT t.id, t.external_id, t.run_id, t.name, t.task_key, t.dynamic_key, t.state_type, t.state_name, "
    "t.state_message, t.state_details, t.state_timestamp, t.failure_count, t.crash_count, t.created_at, "
    "t.start_time, t.end_time, t.total_run_time, r.name, r.flow_id, f.name, f.project, t.parents, t.pass, "
    "t.result_ref, t.input_hash, t.replays "
    "FROM task_run t JOIN run r ON r.id = t.run_id JOIN flow f ON f.id = r.flow_id WHERE t.external_id = ?1";

// The joined columns without the run and flow names. The condition on run_id keeps the names
// honest: a task run of another run gives no row instead of a record under the wrong run and flow.
constexpr SqlText TASK_RUN_OF =
    "SELECT t.id, t.external_id, t.run_id, t.name, t.task_key, t.dynamic_key, t.state_type, t.state_name, "
    "t.state_message, t.state_details, t.state_timestamp, t.failure_count, t.crash_count, t.created_at, "
    "t.start_time, t.end_time, t.total_run_time, t.parents, t.pass, t.result_ref, t.input_hash, "
    "t.replays FROM task_run t WHERE t.id = ?1 AND t.run_id = ?2";

}  // namespace

Result<std::optional<tolvane_core::TaskRun>> read_task_run(Connection& c, const Id& external_id) {
  TV_LET(auto st, c.cached(TASK_RUN_JOINED));
  TV_TRY(st.bind(1, detail::blob(external_id)));
  TV_LET(auto row, st.step());
  if (!row) return std::optional<tolvane_core::TaskRun>{};
  return std::optional<tolvane_core::TaskRun>(map_task_run(st, nullptr));
}

// Like read_task_run, but also hands back the stored type text and the policy columns, where a
// missing state stays empty instead of turning into Pending.
Result<std::optional<LoadedTaskRun>> load_task_run(Connection& c, const Id& external_id) {
  TV_LET(auto st, c.cached(TASK_RUN_JOINED));
  TV_TRY(st.bind(1, detail::blob(external_id)));
  TV_LET(auto row, st.step());
  if (!row) return std::optional<LoadedTaskRun>{};
  LoadedTaskRun out;
  out.record = map_task_run(st, nullptr, &out);
  return std::optional<LoadedTaskRun>(std::move(out));
}

// Looks up by row id and without joins. The run and flow fields of the record are copied from
// `names` as given, so they must describe the run names.run_id.
Result<std::optional<LoadedTaskRun>> load_task_run_of(Connection& c, int64_t id, const TaskRunNames& names) {
  TV_LET(auto st, c.cached(TASK_RUN_OF));
  TV_TRY(st.bind_all(id, names.run_id));
  TV_LET(auto row, st.step());
  if (!row) return std::optional<LoadedTaskRun>{};
  LoadedTaskRun out;
  out.record = map_task_run(st, &names, &out);
  return std::optional<LoadedTaskRun>(std::move(out));
}

}  // namespace tolvane_store::writer
