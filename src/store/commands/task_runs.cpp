// Task-run creation, look-ups by external id, the task-run read-back and log appends.
#include "core/json/parse.hpp"
#include "store/commands/commands.hpp"
#include "store/commands/util.hpp"

namespace tolvane_store::writer {

namespace json = tolvane_core::json;

Result<std::pair<TaskRunRef, Id>> create_task_run_ref(Connection& c, const CreateTaskRun& t, bool* inserted) {
  const Id id = t.external_id ? *t.external_id : tolvane_core::new_id();
  const int64_t created_at = detail::now();
  std::string parents = "[";
  for (std::size_t i = 0; i < t.parents.size(); ++i) {
    if (i) parents += ',';
    parents += '"';
    t.parents[i].append_to(parents);
    parents += '"';
  }
  parents += ']';
  {
    auto st = c.cached(
        "INSERT INTO task_run (external_id, run_id, name, task_key, dynamic_key, created_at, parents, pass) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) ON CONFLICT (external_id) DO NOTHING RETURNING id");
    if (!st) return std::unexpected(StoreError(st.error()));
    TV_TRY(st->bind_all(detail::blob(id), t.run_id, t.name, t.task_key, t.dynamic_key, created_at, parents,
                        t.pass));
    TV_LET(row, st->step());
    if (row) {
      int64_t new_id = st->column_int64(0);
      TV_TRY(st->step());
      if (inserted) *inserted = true;
      return std::pair{TaskRunRef{new_id, t.run_id}, id};
    }
  }
  // The external id exists already: answer that task run. A failed read-back is an error, never
  // a row id of 0 passed off as success.
  TV_LET(existing, task_run_by_external(c, id));
  if (!existing) return std::unexpected(StoreError(error::NotFound{"task run"}));
  return std::pair{*existing, id};
}

Result<std::pair<int64_t, Id>> create_task_run(Connection& c, const CreateTaskRun& t) {
  TV_LET(r, create_task_run_ref(c, t));
  return std::pair{r.first.id, r.second};
}

Result<std::optional<TaskRunRef>> task_run_by_external(Connection& c, const Id& id) {
  auto st = c.cached("SELECT id, run_id FROM task_run WHERE external_id = ?1");
  if (!st) return std::unexpected(StoreError(st.error()));
  TV_TRY(st->bind(1, detail::blob(id)));
  TV_LET(row, st->step());
  if (!row) return std::optional<TaskRunRef>{};
  return std::optional<TaskRunRef>(TaskRunRef{st->column_int64(0), st->column_int64(1)});
}

Result<std::optional<int64_t>> task_run_id_by_external(Connection& c, const Id& id) {
  TV_LET(ref, task_run_by_external(c, id));
  if (!ref) return std::optional<int64_t>{};
  return std::optional<int64_t>(ref->id);
}

namespace {

// Log lines go in as multi-row inserts of this many lines (the rest one by one): one statement
// step per chunk instead of one per line.
constexpr std::size_t LOG_CHUNK = 64;
constexpr int LOG_COLUMNS = 6;

const sqlite::SqlBuilder& log_chunk_insert() {
  static const sqlite::SqlBuilder sql = [] {
    sqlite::SqlBuilder b("INSERT INTO log (run_id, task_run_id, level, logger, timestamp, message) VALUES ");
    int n = 1;
    for (std::size_t row = 0; row < LOG_CHUNK; ++row) {
      b += row == 0 ? sqlite::SqlText("(") : sqlite::SqlText(", (");
      for (int col = 0; col < LOG_COLUMNS; ++col) {
        if (col > 0) b += ", ";
        b.param(n++);
      }
      b += ")";
    }
    return b;
  }();
  return sql;
}

}  // namespace

Result<std::size_t> append_logs_with_map(Connection& c, const std::vector<NewLog>& lines, TaskRunCache& cache) {
  // The task run of every line first (by row id, or by external id through the cache).
  std::vector<std::optional<int64_t>> task_runs;
  task_runs.reserve(lines.size());
  for (const auto& line : lines) {
    std::optional<int64_t> task_run = line.task_run_id;
    if (!task_run && line.task_run_external_id) {
      auto it = cache.find(*line.task_run_external_id);
      if (it == cache.end()) {
        TV_LET(found, task_run_by_external(c, *line.task_run_external_id));
        it = cache.emplace(*line.task_run_external_id, found).first;
      }
      if (it->second) task_run = it->second->id;
    }
    task_runs.push_back(task_run);
  }
  std::size_t i = 0;
  if (lines.size() >= LOG_CHUNK) {
    auto st = c.cached(log_chunk_insert());
    if (!st) return std::unexpected(StoreError(st.error()));
    for (; i + LOG_CHUNK <= lines.size(); i += LOG_CHUNK) {
      for (std::size_t k = 0; k < LOG_CHUNK; ++k) {
        const NewLog& line = lines[i + k];
        const int base = static_cast<int>(k) * LOG_COLUMNS;
        TV_TRY(st->bind(base + 1, line.run_id));
        TV_TRY(st->bind(base + 2, task_runs[i + k]));
        TV_TRY(st->bind(base + 3, static_cast<int64_t>(line.level)));
        TV_TRY(st->bind(base + 4, line.logger));
        TV_TRY(st->bind(base + 5, line.timestamp));
        TV_TRY(st->bind(base + 6, line.message));
      }
      TV_TRY(st->run());
      st->reset();
    }
  }
  if (i < lines.size()) {
    auto st = c.cached(
        "INSERT INTO log (run_id, task_run_id, level, logger, timestamp, message) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    if (!st) return std::unexpected(StoreError(st.error()));
    for (; i < lines.size(); ++i) {
      const NewLog& line = lines[i];
      TV_TRY(st->bind_all(line.run_id, task_runs[i], static_cast<int64_t>(line.level), line.logger, line.timestamp,
                          line.message));
      TV_TRY(st->run());
      st->reset();
    }
  }
  return lines.size();
}

Result<std::size_t> append_logs(Connection& c, const std::vector<NewLog>& lines) {
  TaskRunCache cache;
  return append_logs_with_map(c, lines, cache);
}

namespace {

// Maps the task-run columns selected in TASK_RUN_SELECT order; `names` supplies the run and flow
// columns when the statement does not select them (it then has 21 columns, else 25).
tolvane_core::TaskRun map_task_run(const Statement& st, const TaskRunNames* names) {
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
  auto type = st.column_opt_text(6);
  auto name = st.column_opt_text(7);
  auto message = st.column_opt_text(8);
  auto details = st.column_opt_text(9);
  auto state = state_from_columns(type, name, message, details, st.column_opt_int64(10));
  if (state) {
    t.state = std::move(*state);
  } else {
    t.state = State::make(StateType::Pending);
    t.state.timestamp = 0;
  }
  t.failure_count = static_cast<uint32_t>(st.column_int64(11));
  t.crash_count = static_cast<uint32_t>(st.column_int64(12));
  t.created_at = st.column_int64(13);
  t.start_time = st.column_opt_int64(14);
  t.end_time = st.column_opt_int64(15);
  t.total_run_time = st.column_opt_int64(16);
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
  return t;
}

}  // namespace

Result<std::optional<tolvane_core::TaskRun>> read_task_run(Connection& c, const Id& external_id) {
  auto st = c.cached(
      "SELECT t.id, t.external_id, t.run_id, t.name, t.task_key, t.dynamic_key, t.state_type, t.state_name, "
      "t.state_message, t.state_details, t.state_timestamp, t.failure_count, t.crash_count, t.created_at, "
      "t.start_time, t.end_time, t.total_run_time, r.name, r.flow_id, f.name, f.project, t.parents, t.pass, "
      "t.result_ref, t.input_hash "
      "FROM task_run t JOIN run r ON r.id = t.run_id JOIN flow f ON f.id = r.flow_id WHERE t.external_id = ?1");
  if (!st) return std::unexpected(StoreError(st.error()));
  TV_TRY(st->bind(1, detail::blob(external_id)));
  TV_LET(row, st->step());
  if (!row) return std::optional<tolvane_core::TaskRun>{};
  return std::optional<tolvane_core::TaskRun>(map_task_run(*st, nullptr));
}

Result<std::optional<tolvane_core::TaskRun>> read_task_run_of(Connection& c, int64_t id, const TaskRunNames& names) {
  auto st = c.cached(
      "SELECT t.id, t.external_id, t.run_id, t.name, t.task_key, t.dynamic_key, t.state_type, t.state_name, "
      "t.state_message, t.state_details, t.state_timestamp, t.failure_count, t.crash_count, t.created_at, "
      "t.start_time, t.end_time, t.total_run_time, t.parents, t.pass, t.result_ref, t.input_hash "
      "FROM task_run t WHERE t.id = ?1 AND t.run_id = ?2");
  if (!st) return std::unexpected(StoreError(st.error()));
  TV_TRY(st->bind_all(id, names.run_id));
  TV_LET(row, st->step());
  if (!row) return std::optional<tolvane_core::TaskRun>{};
  return std::optional<tolvane_core::TaskRun>(map_task_run(*st, &names));
}

}  // namespace tolvane_store::writer
