// The run and task-run state-transition policy and the write of an accepted move.
#include <algorithm>
#include <memory>

#include "core/json/parse.hpp"
#include "store/commands/commands.hpp"
#include "store/commands/row_inserts.hpp"
#include "store/commands/util.hpp"

namespace tolvane_store::writer {

namespace json = tolvane_core::json;
using tolvane_core::is_terminal;

std::optional<State> state_from_columns(std::optional<std::string_view> type,
                                        std::optional<std::string_view> name,
                                        std::optional<std::string_view> message,
                                        std::optional<std::string_view> details,
                                        std::optional<int64_t> timestamp) {
  if (!type) return std::nullopt;
  auto t = tolvane_core::parse_state_type(*type);
  if (!t) return std::nullopt;
  State s;
  s.type = *t;
  s.name = name ? std::string(*name) : std::string(tolvane_core::as_str(*t));
  if (message) s.message = std::string(*message);
  if (details) {
    auto v = json::parse(*details);
    if (v && v->is_object()) s.details = std::move(v->as_object());
  }
  s.timestamp = timestamp.value_or(0);
  return s;
}

const char* decide(const std::optional<State>& current, const State& next) {
  const StateType to = next.type;
  if (!current) {
    if (to == StateType::Running || to == StateType::Cancelled || to == StateType::Paused) return "invalid-entry";
    return nullptr;
  }
  const StateType from = current->type;
  if (is_terminal(from)) return "terminal";
  if (from == to && current->name == next.name) {
    // Timestamps come from clients: take the distance in 128 bits.
    __int128 d = static_cast<__int128>(next.timestamp) - static_cast<__int128>(current->timestamp);
    if (d < 0) d = -d;
    if (d < 1'000'000) return "duplicate";
  }
  switch (to) {
    case StateType::Scheduled:
    case StateType::Completed:
    case StateType::Failed:
    case StateType::Crashed:
    case StateType::Cancelling:
      return from == StateType::Cancelling ? "cancelling" : nullptr;
    case StateType::Pending:
      return from == StateType::Scheduled ? nullptr : "invalid-entry";
    case StateType::Running:
      return (from == StateType::Scheduled || from == StateType::Pending || from == StateType::Paused)
                 ? nullptr
                 : "invalid-entry";
    case StateType::Cancelled:
      return nullptr;
    case StateType::Paused:
      return from == StateType::Running ? nullptr : "invalid-entry";
  }
  return "invalid-entry";
}

namespace {

using Current = TransitionRow;

// The texts of a move are bound where they lie: the move's state and details outlive each
// statement's use, which resets it before they go.
sqlite::Unowned unowned(std::string_view text) { return sqlite::Unowned{text}; }
sqlite::Unowned unowned(const std::string& text) { return sqlite::Unowned{text}; }
std::optional<sqlite::Unowned> unowned(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return sqlite::Unowned{*text};
}

std::optional<std::string_view> opt_text(const Statement& st, int col) {
  if (st.column_is_null(col)) return std::nullopt;
  return st.column_text(col);
}

Result<std::optional<Current>> read_current(Connection& c, Target target, int64_t id) {
  TV_LET(auto st, target == Target::Run
                      ? c.cached("SELECT state_type, state_name, state_message, state_details, state_timestamp, "
                                 "failure_count, crash_count, start_time, end_time, total_run_time FROM run WHERE id = ?1")
                      : c.cached("SELECT state_type, state_name, state_message, state_details, state_timestamp, "
                                 "failure_count, crash_count, start_time, end_time, total_run_time FROM task_run "
                                 "WHERE id = ?1"));
  TV_TRY(st.bind(1, id));
  TV_LET(auto row, st.step());
  if (!row) return std::optional<Current>{};
  Current cur;
  // Copy the texts before reading the next column (a later conversion may invalidate them).
  auto type = st.column_opt_text(0);
  auto name = st.column_opt_text(1);
  auto message = st.column_opt_text(2);
  auto details = st.column_opt_text(3);
  cur.state = state_from_columns(type, name, message, details, st.column_opt_int64(4));
  // Counters are carried as unsigned 32-bit values: the low 32 bits of what is stored.
  cur.failure_count = static_cast<uint32_t>(st.column_int64(5));
  cur.crash_count = static_cast<uint32_t>(st.column_int64(6));
  cur.start_time = st.column_opt_int64(7);
  cur.end_time = st.column_opt_int64(8);
  cur.total_run_time = st.column_opt_int64(9);
  (void)opt_text;
  return std::optional<Current>(std::move(cur));
}

}  // namespace

std::optional<TransitionRow> transition_row_of(const tolvane_core::Run& run) {
  if (run.state.timestamp == 0) return std::nullopt;
  TransitionRow row;
  row.state = run.state;
  row.failure_count = run.failure_count;
  row.crash_count = run.crash_count;
  row.start_time = run.start_time;
  row.end_time = run.end_time;
  row.total_run_time = run.total_run_time;
  return row;
}

Result<State> transition(Connection& c, Target target, int64_t id, State next, bool force) {
  TransitionRow row;
  bool known = false;
  return transition(c, target, id, std::move(next), force, row, known);
}

std::optional<std::pair<std::string, std::string>> checkpoint_of(const json::Object& details) {
  auto cp = details.find("checkpoint");
  if (cp == details.end() || !cp->second.is_object()) return std::nullopt;
  const json::Value* rr = cp->second.find("result_ref");
  const json::Value* ih = cp->second.find("input_hash");
  if (!rr || !ih || !rr->is_string() || !ih->is_string()) return std::nullopt;
  return std::pair{rr->as_string(), ih->as_string()};
}

namespace {

// What a move to `next` writes over a row whose columns are `current`, the policy passed.
PlannedMove plan_written(const TransitionRow& current, State next) {
  const TransitionRow* cur = &current;
  const int64_t ts = next.timestamp;
  uint32_t failures = cur->failure_count;
  uint32_t crashes = cur->crash_count;
  // Explicit unsigned wrap of the 32-bit counters.
  if (next.type == StateType::Failed ||
      (next.type == StateType::Scheduled && next.has_name(tolvane_core::StateName::AwaitingRetry))) {
    failures = static_cast<uint32_t>(failures + 1u);
  }
  if (next.type == StateType::Crashed) crashes = static_cast<uint32_t>(crashes + 1u);
  std::optional<int64_t> start = cur->start_time;
  std::optional<int64_t> end;
  std::optional<int64_t> total;
  if (next.type == StateType::Running && !start) start = ts;
  if (is_terminal(next.type)) {
    end = ts;
    if (start) {
      int64_t d = detail::saturating_sub(ts, *start);
      total = d < 0 ? 0 : d;
    } else {
      total = cur->total_run_time;
    }
  }

  PlannedMove out;
  out.details = detail::compact(next.details);
  out.row.failure_count = failures;
  out.row.crash_count = crashes;
  out.row.start_time = start;
  out.row.end_time = end;
  out.row.total_run_time = total;
  out.row.state = next;
  out.state = std::move(next);
  return out;
}

}  // namespace

Result<PlannedMove> plan_transition(const TransitionRow& current, State next, bool force) {
  if (force) {
    next.details.insert_or_assign("forced", json::Value(true));
  } else if (const char* reason = decide(current.state, next)) {
    std::shared_ptr<const State> state;
    if (current.state) state = std::make_shared<const State>(*current.state);
    return std::unexpected(StoreError(error::RejectedWith{reason, std::move(state)}));
  }
  return plan_written(current, std::move(next));
}

namespace {

// Whether a run's move to `run_state` ends its attempt, and with it the task runs not yet ended:
// where task_run_end_for gives an end.
bool ends_attempt(const State& run_state) {
  return is_terminal(run_state.type) ||
         (run_state.type == StateType::Scheduled && run_state.has_name(tolvane_core::StateName::AwaitingRetry));
}

}  // namespace

std::optional<State> task_run_end_for(const State& run_state) {
  if (!ends_attempt(run_state)) return std::nullopt;
  StateType type;
  std::string message;
  switch (run_state.type) {
    case StateType::Crashed:
      type = StateType::Crashed;
      break;
    case StateType::Cancelled:
    case StateType::Completed:
      type = StateType::Cancelled;
      break;
    case StateType::Failed:
      // The crash limit ends a lost run Failed: its task runs were lost with the engine.
      type = run_state.details.contains("crash") ? StateType::Crashed : StateType::Failed;
      break;
    case StateType::Scheduled:  // AwaitingRetry (ends_attempt)
      type = StateType::Failed;
      message = "the run's attempt failed";
      break;
    default:
      return std::nullopt;
  }
  if (message.empty()) message = "the run ended " + run_state.name;
  if (run_state.message && !run_state.message->empty()) message += ": " + *run_state.message;
  State end = State::make(type).with_message(std::move(message));
  end.details["ended_with_run"] = run_state.name;
  end.timestamp = run_state.timestamp;
  return end;
}

namespace {

// Whether the task run's state is the end its run's end gave it: the engine's own later word on
// how the task run ended is taken over it.
bool ended_with_run(const std::optional<State>& s) {
  return s && is_terminal(s->type) && s->details.contains("ended_with_run");
}

}  // namespace

namespace {

// One move as the transitions hand it on: what moves where, and the row's policy columns as the
// caller knows them.
struct Move {
  Target target = Target::Run;
  int64_t id = 0;
  State requested;
  bool force = false;
  // The row's policy columns: read first unless `known` is set; on success, what was written
  // (and `known` is set).
  TransitionRow& row;
  bool& known;
  // A task run's history row goes here instead of being inserted; none: inserted with the move.
  std::vector<TaskRunStateRow>* history = nullptr;
  // With `history`: whether the row update is written now (false: the caller inserts the row
  // later as `row` then stands).
  bool update_row = true;
  // A run's move: the task runs it ends go here (none: they end all the same).
  EndedTaskRuns* ended = nullptr;
};

// Reads the row's policy columns unless the caller knows them.
Result<void> load_row(Connection& c, Move& m) {
  if (m.known) return {};
  TV_LET(auto read, read_current(c, m.target, m.id));
  if (!read) return std::unexpected(StoreError(error::NotFound{m.target == Target::Run ? "run" : "task run"}));
  m.row = std::move(*read);
  m.known = true;
  return {};
}

// The history row of a task run's move, its details taken from `planned`.
TaskRunStateRow history_row(int64_t id, PlannedMove& planned) {
  const State& next = planned.state;
  return TaskRunStateRow{id, std::string(tolvane_core::as_str(next.type)), next.name, next.message,
                         std::move(planned.details), next.timestamp};
}

// One task-run row update: the state, the counters and times, a first state's bound on created_at
// (the row was made when the report arrived, after the engine had created the task run and timed
// its states, so a task run is never created after it started or ended) and the checkpoint
// columns; the history row is left to the caller.
Result<void> update_task_run_row(Connection& c, const Move& m, const PlannedMove& planned) {
  const State& next = planned.state;
  const TransitionRow& to = planned.row;
  const int64_t ts = next.timestamp;
  auto checkpoint = checkpoint_of(next.details);
  std::optional<int64_t> first_ts;
  if (!m.row.state) first_ts = ts;
  std::optional<std::string_view> rr, ih;
  if (checkpoint) {
    rr = checkpoint->first;
    ih = checkpoint->second;
  }
  TV_LET(auto st, c.cached(
      "UPDATE task_run SET state_type = ?1, state_name = ?2, state_message = ?3, state_details = ?4, "
      "state_timestamp = ?5, failure_count = ?6, crash_count = ?7, start_time = ?8, end_time = ?9, "
      "total_run_time = ?10, "
      "created_at = CASE WHEN ?12 IS NOT NULL AND created_at > ?12 THEN ?12 ELSE created_at END, "
      "result_ref = CASE WHEN ?13 IS NULL THEN result_ref ELSE ?13 END, "
      "input_hash = CASE WHEN ?13 IS NULL THEN input_hash ELSE ?14 END WHERE id = ?11"));
  TV_TRY(st.bind_all(tolvane_core::as_str(next.type), next.name, next.message, planned.details, ts,
                      static_cast<int64_t>(to.failure_count), static_cast<int64_t>(to.crash_count), to.start_time,
                      to.end_time, to.total_run_time, m.id, first_ts, rr, ih));
  TV_TRY(st.run());
  return {};
}

// The run's update for a move that sets its state type or keeps it (then only a row that holds it
// is updated), sets its start time or keeps it, and sets its end and total run time or keeps them.
// Parameters are ?1 to ?11 in every text, whether or not the text uses them all.
SqlText run_update(bool same_type, bool same_start, bool same_end) {
  static constexpr SqlText TEXTS[8] = {
      "UPDATE run SET state_type = ?1, state_name = ?2, state_message = ?3, state_details = ?4, "
      "state_timestamp = ?5, failure_count = ?6, crash_count = ?7, start_time = ?8, "
      "end_time = ?9, total_run_time = ?10"
      " WHERE id = ?11",
      "UPDATE run SET state_type = ?1, state_name = ?2, state_message = ?3, state_details = ?4, "
      "state_timestamp = ?5, failure_count = ?6, crash_count = ?7, start_time = ?8"
      " WHERE id = ?11",
      "UPDATE run SET state_type = ?1, state_name = ?2, state_message = ?3, state_details = ?4, "
      "state_timestamp = ?5, failure_count = ?6, crash_count = ?7, end_time = ?9, total_run_time = ?10"
      " WHERE id = ?11",
      "UPDATE run SET state_type = ?1, state_name = ?2, state_message = ?3, state_details = ?4, "
      "state_timestamp = ?5, failure_count = ?6, crash_count = ?7"
      " WHERE id = ?11",
      "UPDATE run SET state_name = ?2, state_message = ?3, state_details = ?4, "
      "state_timestamp = ?5, failure_count = ?6, crash_count = ?7, start_time = ?8, "
      "end_time = ?9, total_run_time = ?10"
      " WHERE id = ?11 AND state_type = ?1",
      "UPDATE run SET state_name = ?2, state_message = ?3, state_details = ?4, "
      "state_timestamp = ?5, failure_count = ?6, crash_count = ?7, start_time = ?8"
      " WHERE id = ?11 AND state_type = ?1",
      "UPDATE run SET state_name = ?2, state_message = ?3, state_details = ?4, "
      "state_timestamp = ?5, failure_count = ?6, crash_count = ?7, end_time = ?9, total_run_time = ?10"
      " WHERE id = ?11 AND state_type = ?1",
      "UPDATE run SET state_name = ?2, state_message = ?3, state_details = ?4, "
      "state_timestamp = ?5, failure_count = ?6, crash_count = ?7"
      " WHERE id = ?11 AND state_type = ?1",
  };
  return TEXTS[(same_type ? 4 : 0) | (same_start ? 2 : 0) | (same_end ? 1 : 0)];
}

// The state columns, counters and times of the run or task run.
Result<void> update_state_columns(Connection& c, const Move& m, const PlannedMove& planned) {
  // Each of the run's state type, start time, end time and total run time is in some of its
  // indexes, which SQLite rewrites for every column the statement sets, whether or not its value
  // changes: a move that keeps one (a queued run's wait keeps the type, every move before the end
  // keeps the end) leaves it out (its parameter then stands unused: the row holds that value
  // already). The type is left out only where the row holds it, as the update's condition checks;
  // a row that does not is updated whole.
  const State& next = planned.state;
  const TransitionRow& to = planned.row;
  const bool same_type = m.row.state && m.row.state->type == next.type;
  const bool same_start = to.start_time == m.row.start_time;
  const bool same_end = to.end_time == m.row.end_time && to.total_run_time == m.row.total_run_time;
  auto update = [&](SqlText sql) -> Result<void> {
    TV_LET(auto st, c.cached(sql));
    TV_TRY(st.bind_all(unowned(tolvane_core::as_str(next.type)), unowned(next.name), unowned(next.message),
                        unowned(planned.details), next.timestamp,
                        static_cast<int64_t>(to.failure_count), static_cast<int64_t>(to.crash_count), to.start_time,
                        to.end_time, to.total_run_time, m.id));
    TV_TRY(st.run());
    return {};
  };
  if (m.target == Target::TaskRun) {
    TV_LET(auto st, c.cached("UPDATE task_run SET state_type = ?1, state_name = ?2, state_message = ?3, "
                             "state_details = ?4, state_timestamp = ?5, failure_count = ?6, crash_count = ?7, "
                             "start_time = ?8, end_time = ?9, total_run_time = ?10 WHERE id = ?11"));
    TV_TRY(st.bind_all(unowned(tolvane_core::as_str(next.type)), unowned(next.name), unowned(next.message),
                        unowned(planned.details), next.timestamp,
                        static_cast<int64_t>(to.failure_count), static_cast<int64_t>(to.crash_count), to.start_time,
                        to.end_time, to.total_run_time, m.id));
    TV_TRY(st.run());
    return {};
  }
  TV_TRY(update(run_update(same_type, same_start, same_end)));
  if (same_type && c.changes() == 0) TV_TRY(update(run_update(false, same_start, same_end)));
  return {};
}

// A task run's first state bounds its creation time (the row was made when the report arrived,
// after the engine had created the task run and timed its states, so that a task run is never
// created after it started or ended), and a checkpoint in the state's details fills the
// checkpoint columns.
Result<void> update_task_run_extras(Connection& c, const Move& m, const PlannedMove& planned) {
  if (!m.row.state) {
    TV_LET(auto st, c.cached("UPDATE task_run SET created_at = ?1 WHERE id = ?2 AND created_at > ?1"));
    TV_TRY(st.bind_all(planned.state.timestamp, m.id));
    TV_TRY(st.run());
  }
  if (auto cp = checkpoint_of(planned.state.details)) {
    TV_LET(auto st, c.cached("UPDATE task_run SET result_ref = ?1, input_hash = ?2 WHERE id = ?3"));
    TV_TRY(st.bind_all(cp->first, cp->second, m.id));
    TV_TRY(st.run());
  }
  return {};
}

// The history row of the move.
Result<void> insert_history(Connection& c, const Move& m, const PlannedMove& planned) {
  const State& next = planned.state;
  TV_LET(auto st, m.target == Target::Run
                      ? c.cached("INSERT INTO run_state (run_id, type, name, message, details, timestamp) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6)")
                      : c.cached("INSERT INTO task_run_state (task_run_id, type, name, message, details, timestamp) "
                                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
  TV_TRY(st.bind_all(m.id, unowned(tolvane_core::as_str(next.type)), unowned(next.name), unowned(next.message),
                      unowned(planned.details),
                      next.timestamp));
  TV_TRY(st.run());
  return {};
}

// A task run of a run that has not ended, with its policy columns.
struct OpenTaskRun {
  int64_t id = 0;
  TransitionRow row;
};

// The run's task runs that have not ended, by id.
Result<std::vector<OpenTaskRun>> open_task_runs(Connection& c, int64_t run_id) {
  std::vector<OpenTaskRun> open;
  // The run's index by state type finds the task runs that have not ended. Every run's end asks
  // this, so the ended types are compared one by one: a list of constants after NOT IN is built
  // into a temporary table at each run of the statement. The rows are put in id order here: the
  // index holds them by state type, and an ORDER BY would open a sorter at every run's end, most
  // of which find no row.
  TV_LET(auto st, c.cached(
      "SELECT id, state_type, state_name, state_message, state_details, state_timestamp, failure_count, "
      "crash_count, start_time, end_time, total_run_time FROM task_run WHERE run_id = ?1 AND "
      "(state_type IS NULL OR (state_type <> 'Completed' AND state_type <> 'Failed' AND "
      "state_type <> 'Cancelled' AND state_type <> 'Crashed'))"));
  TV_TRY(st.bind(1, run_id));
  while (true) {
    TV_LET(auto more, st.step());
    if (!more) break;
    OpenTaskRun o;
    o.id = st.column_int64(0);
    auto type = st.column_opt_text(1);
    auto name = st.column_opt_text(2);
    auto message = st.column_opt_text(3);
    auto details = st.column_opt_text(4);
    o.row.state = state_from_columns(type, name, message, details, st.column_opt_int64(5));
    o.row.failure_count = static_cast<uint32_t>(st.column_int64(6));
    o.row.crash_count = static_cast<uint32_t>(st.column_int64(7));
    o.row.start_time = st.column_opt_int64(8);
    o.row.end_time = st.column_opt_int64(9);
    o.row.total_run_time = st.column_opt_int64(10);
    open.push_back(std::move(o));
  }
  st.reset();
  std::sort(open.begin(), open.end(), [](const OpenTaskRun& a, const OpenTaskRun& b) { return a.id < b.id; });
  return open;
}

// Ends each of `open` with `end` (no policy applies: the run's own move has ended them).
Result<void> end_open_task_runs(Connection& c, std::vector<OpenTaskRun>& open, const State& end,
                                EndedTaskRuns* ended) {
  for (auto& o : open) {
    // A row without a state is counted as Pending.
    std::string before(tolvane_core::as_str(o.row.state ? o.row.state->type : StateType::Pending));
    bool known = true;
    Move m{.target = Target::TaskRun, .id = o.id, .requested = end, .row = o.row, .known = known};
    PlannedMove planned = plan_written(o.row, end);
    TV_TRY(update_state_columns(c, m, planned));
    TV_TRY(update_task_run_extras(c, m, planned));
    TV_TRY(insert_history(c, m, planned));
    if (ended) ended->push_back(EndedTaskRun{o.id, std::move(before), std::move(planned.row)});
  }
  return {};
}

// Applies the policy to the row and writes the move: with a history, the task run's history row
// goes there (and the row is updated in one statement, unless the caller holds it back);
// otherwise the state columns, a task run's extra columns and the history row are written.
Result<State> move(Connection& c, Move& m) {
  TV_TRY(load_row(c, m));
  PlannedMove planned;
  if (m.target == Target::TaskRun && !m.force && ended_with_run(m.row.state) && is_terminal(m.requested.type)) {
    // A task run's end reported by its engine after its run had ended it (the report was on its
    // way when the run crashed or was cancelled) is how the task run really ended.
    planned = plan_written(m.row, std::move(m.requested));
  } else {
    TV_LET(auto p, plan_transition(m.row, std::move(m.requested), m.force));
    planned = std::move(p);
  }
  if (m.history) {
    if (m.update_row) TV_TRY(update_task_run_row(c, m, planned));
    m.history->push_back(history_row(m.id, planned));
  } else {
    TV_TRY(update_state_columns(c, m, planned));
    if (m.target == Target::TaskRun) TV_TRY(update_task_run_extras(c, m, planned));
    TV_TRY(insert_history(c, m, planned));
  }
  if (m.target == Target::Run && ends_attempt(planned.state)) {
    // The end of the task runs is made only for a run that has some still open: most have none.
    TV_LET(auto open, open_task_runs(c, m.id));
    if (!open.empty())
      if (auto end = task_run_end_for(planned.state)) TV_TRY(end_open_task_runs(c, open, *end, m.ended));
  }
  m.row = std::move(planned.row);
  return std::move(planned.state);
}

const detail::RowInserts& task_run_state_inserts() {
  static const detail::RowInserts rows(
      "INSERT INTO task_run_state (task_run_id, type, name, message, details, timestamp) VALUES ", 6);
  return rows;
}

}  // namespace

Result<State> transition(Connection& c, Target target, int64_t id, State next, bool force, TransitionRow& row,
                         bool& known, EndedTaskRuns* ended) {
  Move m{.target = target, .id = id, .requested = std::move(next), .force = force, .row = row, .known = known,
         .ended = ended};
  return move(c, m);
}

Result<void> end_task_runs(Connection& c, int64_t run_id, const State& end, EndedTaskRuns* ended) {
  TV_LET(auto open, open_task_runs(c, run_id));
  return end_open_task_runs(c, open, end, ended);
}

Result<State> transition(Connection& c, int64_t task_run_id, State next, bool force, TransitionRow& row, bool& known,
                         std::vector<TaskRunStateRow>& history, bool update_row) {
  Move m{.target = Target::TaskRun,
         .id = task_run_id,
         .requested = std::move(next),
         .force = force,
         .row = row,
         .known = known,
         .history = &history,
         .update_row = update_row};
  return move(c, m);
}

Result<void> insert_task_run_states(Connection& c, const std::vector<TaskRunStateRow>& rows) {
  return task_run_state_inserts().insert(c, rows.size(), [&](Statement& st, int p, std::size_t i) {
    const TaskRunStateRow& r = rows[i];
    return st.bind_all_from(p, r.task_run_id, r.type, r.name, r.message, r.details, r.timestamp);
  });
}

Result<int64_t> end_task_runs_of_ended_runs(Connection& c) {
  std::vector<std::pair<int64_t, State>> runs;
  {
    // The unfinished task runs are found by the index of task runs by state type: few beside the
    // history.
    TV_LET(auto st, c.prepare(
        "SELECT r.id, r.state_type, r.state_name, r.state_message, r.state_details, r.state_timestamp FROM run r "
        "WHERE r.id IN (SELECT t.run_id FROM task_run t WHERE t.state_type IS NULL OR t.state_type IN "
        "('Scheduled', 'Pending', 'Running', 'Paused', 'Cancelling')) AND (r.state_type IN "
        "('Completed', 'Failed', 'Cancelled', 'Crashed') OR (r.state_type = 'Scheduled' AND "
        "r.state_name = 'AwaitingRetry')) ORDER BY r.id"));
    while (true) {
      TV_LET(auto more, st.step());
      if (!more) break;
      const int64_t id = st.column_int64(0);
      auto type = st.column_opt_text(1);
      auto name = st.column_opt_text(2);
      auto message = st.column_opt_text(3);
      auto details = st.column_opt_text(4);
      if (auto s = state_from_columns(type, name, message, details, st.column_opt_int64(5)))
        runs.emplace_back(id, std::move(*s));
    }
  }
  int64_t n = 0;
  for (const auto& [id, state] : runs) {
    auto end = task_run_end_for(state);
    if (!end) continue;
    EndedTaskRuns ended;
    TV_TRY(end_task_runs(c, id, *end, &ended));
    n += static_cast<int64_t>(ended.size());
  }
  return n;
}

}  // namespace tolvane_store::writer
