// Schedule writes, skipped fire times and skip marks, and the schedule's unstarted runs.
#include "store/commands/commands.hpp"
#include "store/commands/util.hpp"

namespace tolvane_store::writer {

// With an id, the row under it is rewritten and the same id returned; without one, a new row gets
// a fresh external id and its row id is returned. The rewrite does not set flow_id, so a schedule
// stays with the flow it was made for, and it leaves paused_reason and paused_until as they are.
Result<int64_t> upsert_schedule(Connection& c, const ScheduleWrite& s) {
  const int64_t now = detail::now();
  if (s.id) {
    // The parameter numbers do not follow the order of the text: ?9 is the id in the WHERE clause,
    // and the last three columns take ?10 to ?12. The values below go by number, so a new column
    // needs ?13 and a place at the end of the list.
    TV_LET(auto st, c.cached(
        "UPDATE schedule SET spec = ?1, catchup = ?2, catchup_max = ?3, active = ?4, source = ?5, code_key = ?6, "
        "persist = ?7, updated_at = ?8, catchup_window = ?10, jitter = ?11, start_deadline = ?12 WHERE id = ?9"));
    TV_TRY(st.bind_all(s.spec, s.catchup, s.catchup_max, s.active, s.source, s.code_key, s.persist, now, *s.id,
                        s.catchup_window, s.jitter, s.start_deadline));
    TV_TRY(st.run());
    // Rewriting a schedule that does not exist changed nothing: say so.
    if (c.changes() == 0) return std::unexpected(StoreError(error::NotFound{"schedule"}));
    return *s.id;
  }
  const Id id = tolvane_core::new_id();
  TV_LET(auto row_id, detail::next_row_id(c, detail::kScheduleIds));
  // ?10 stands twice, so created_at and updated_at start out equal and 15 columns take 14 values.
  TV_LET(auto st, c.cached(
      "INSERT INTO schedule (external_id, flow_id, spec, catchup, catchup_max, active, source, code_key, persist, "
      "created_at, updated_at, catchup_window, jitter, start_deadline, id) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?10, ?11, ?12, ?13, ?14)"));
  TV_TRY(st.bind_all(detail::blob(id), s.flow_id, s.spec, s.catchup, s.catchup_max, s.active, s.source, s.code_key,
                      s.persist, now, s.catchup_window, s.jitter, s.start_deadline, row_id));
  TV_TRY(st.run());
  // Reached only once the insert has succeeded: a failed insert returns before its row id is
  // noted.
  TV_TRY(detail::note_row_id(c, detail::kScheduleIds, row_id));
  return row_id;
}

// Writes only the fields present in the patch. updated_at is set every time, so the SET list is
// never empty and a patch without fields still touches the row. False means that no schedule has
// this id.
Result<bool> patch_schedule(Connection& c, int64_t schedule_id, const SchedulePatch& p) {
  sqlite::SqlBuilder sql("UPDATE schedule SET ");
  int n = 0;
  // n is the number of the last parameter handed out, and a comma goes before every column but the
  // first. A patch of spec and active numbers spec 1, active 2, updated_at 3 and the id 4.
  auto assign = [&](SqlText column) {
    if (n) sql += ", ";
    sql += column;
    sql.param(++n);
  };
  if (p.spec) assign("spec = ");
  if (p.catchup) assign("catchup = ");
  if (p.catchup_max) assign("catchup_max = ");
  if (p.active) assign("active = ");
  if (p.jitter) assign("jitter = ");
  if (p.catchup_window) assign("catchup_window = ");
  if (p.start_deadline) assign("start_deadline = ");
  if (p.paused_reason) assign("paused_reason = ");
  if (p.paused_until) assign("paused_until = ");
  if (p.persist) assign("persist = ");
  assign("updated_at = ");
  sql += " WHERE id = ";
  sql.param(n + 1);
  // The text varies with the fields present, so it is prepared for this call, not fetched through
  // cached() like the fixed texts.
  TV_LET(auto st, c.prepare(sql));
  int i = 0;
  // The binds must test the same fields in the same order as the assign calls above. A field added
  // to one list only, or at another place, would shift every later value into the wrong column.
  if (p.spec) TV_TRY(st.bind(++i, *p.spec));
  if (p.catchup) TV_TRY(st.bind(++i, *p.catchup));
  if (p.catchup_max) TV_TRY(st.bind(++i, *p.catchup_max));
  if (p.active) TV_TRY(st.bind(++i, *p.active));
  if (p.jitter) TV_TRY(st.bind(++i, *p.jitter));
  if (p.catchup_window) TV_TRY(st.bind(++i, *p.catchup_window));
  if (p.start_deadline) TV_TRY(st.bind(++i, *p.start_deadline));
  if (p.paused_reason) TV_TRY(st.bind(++i, *p.paused_reason));
  if (p.paused_until) TV_TRY(st.bind(++i, *p.paused_until));
  if (p.persist) TV_TRY(st.bind(++i, *p.persist));
  TV_TRY(st.bind(++i, detail::now()));
  TV_TRY(st.bind(++i, schedule_id));
  TV_TRY(st.run());
  return c.changes() > 0;
}

// A schedule's runs that have not started: Scheduled without an engine. A run waiting for its
// retry has no engine either, but it has run: it stays, with its history.
#define TV_UNSTARTED_RUNS                                                                         \
  " FROM run WHERE schedule_id = ?1 AND state_type = 'Scheduled' AND engine_pid IS NULL AND " \
  "state_name IS NOT 'AwaitingRetry'"
// Both texts share one condition, so drop_unstarted_runs lists the runs that delete_schedule would
// remove. IS NOT also takes in a run whose state_name is NULL, which a plain <> would pass over.
constexpr char SQL_DELETE_UNSTARTED[] = "DELETE" TV_UNSTARTED_RUNS;
constexpr char SQL_SELECT_UNSTARTED[] = "SELECT id" TV_UNSTARTED_RUNS;
#undef TV_UNSTARTED_RUNS

// The unstarted runs go first, then the schedule row. A failure of keep_run_ids stops the whole
// deletion, one in removing the runs does not, so true says only that the schedule row was
// deleted.
Result<bool> delete_schedule(Connection& c, int64_t schedule_id) {
  TV_TRY(keep_run_ids(c));
  {
    auto st = c.cached(SQL_DELETE_UNSTARTED);
    // An error here does not stop the deletion.
    if (st && st->bind(1, schedule_id)) best_effort("deleting a schedule's unstarted runs", st->run());
  }
  TV_LET(auto st, c.cached("DELETE FROM schedule WHERE id = ?1"));
  TV_TRY(st.bind(1, schedule_id));
  TV_TRY(st.run());
  return c.changes() > 0;
}

// Returns how many skips are new: a row the insert ignores changes nothing and is not counted, so
// three times with one ignored give 2. Runs are not touched here; sync_skip_marks carries the
// skips over to them.
Result<std::size_t> add_skips(Connection& c, int64_t schedule_id, const std::vector<int64_t>& fire_times,
                              std::string_view created_by) {
  const int64_t now = detail::now();
  std::size_t added = 0;
  for (int64_t t : fire_times) {
    TV_LET(auto st, c.cached(
        "INSERT OR IGNORE INTO schedule_skip (schedule_id, fire_time, created_at, created_by) VALUES (?1, ?2, ?3, ?4)"));
    TV_TRY(st.bind_all(schedule_id, t, now, created_by));
    TV_TRY(st.run());
    added += static_cast<std::size_t>(c.changes());
  }
  return added;
}

// Counts the rows really deleted: a time that has no skip, or that stands in the list a second
// time, adds nothing. An empty list runs no statement and gives 0.
Result<std::size_t> delete_skips(Connection& c, int64_t schedule_id, const std::vector<int64_t>& fire_times) {
  std::size_t removed = 0;
  for (int64_t t : fire_times) {
    TV_LET(auto st, c.cached("DELETE FROM schedule_skip WHERE schedule_id = ?1 AND fire_time = ?2"));
    TV_TRY(st.bind_all(schedule_id, t));
    TV_TRY(st.run());
    removed += static_cast<std::size_t>(c.changes());
  }
  return removed;
}

// The bound itself is included: with fire_time 100, skips at 99 and 100 go and one at 101 stays.
Result<std::size_t> delete_skips_before(Connection& c, int64_t schedule_id, int64_t fire_time) {
  TV_LET(auto st, c.cached("DELETE FROM schedule_skip WHERE schedule_id = ?1 AND fire_time <= ?2"));
  TV_TRY(st.bind_all(schedule_id, fire_time));
  TV_TRY(st.run());
  return static_cast<std::size_t>(c.changes());
}

namespace {

// Steps the statement to its end, which also completes an UPDATE with RETURNING. The id must be
// the first column. Ids are appended, so two statements can fill one list.
Result<void> collect_ids(Statement& st, std::vector<int64_t>& out) {
  for (;;) {
    TV_LET(auto row, st.step());
    if (!row) return {};
    out.push_back(st.column_int64(0));
  }
}

}  // namespace

// Brings the skip marks of the Scheduled runs in line with schedule_skip and returns the ids of
// the runs changed either way. With one skip at 100, an unmarked run at 100 gains the mark, a
// marked run at 200 loses it, and both ids come back.
Result<std::vector<int64_t>> sync_skip_marks(Connection& c, int64_t schedule_id) {
  std::vector<int64_t> ids;
  {
    // json_type gives SQL NULL for a missing key and the text 'null' for a JSON null; both count
    // as unmarked. A run already marked, with whatever value, is neither rewritten nor reported
    // again. Only runs without an engine gain a mark.
    TV_LET(auto st, c.cached(
        "UPDATE run SET state_details = json_set(state_details, '$.skip', 'user') "
        "WHERE schedule_id = ?1 AND state_type = 'Scheduled' AND engine_pid IS NULL "
        "AND (json_type(state_details, '$.skip') IS NULL OR json_type(state_details, '$.skip') = 'null') "
        "AND scheduled_time IN (SELECT fire_time FROM schedule_skip WHERE schedule_id = ?1) RETURNING id"));
    TV_TRY(st.bind(1, schedule_id));
    TV_TRY(collect_ids(st, ids));
  }
  {
    // Removes a mark of any value, also from a Scheduled run that has an engine. A run without a
    // scheduled_time needs its own test, because NULL NOT IN a filled list is NULL and would leave
    // the mark in place.
    TV_LET(auto st, c.cached(
        "UPDATE run SET state_details = json_remove(state_details, '$.skip') "
        "WHERE schedule_id = ?1 AND state_type = 'Scheduled' "
        "AND json_type(state_details, '$.skip') IS NOT NULL AND json_type(state_details, '$.skip') != 'null' "
        "AND (scheduled_time IS NULL OR scheduled_time NOT IN "
        "(SELECT fire_time FROM schedule_skip WHERE schedule_id = ?1)) RETURNING id"));
    TV_TRY(st.bind(1, schedule_id));
    TV_TRY(collect_ids(st, ids));
  }
  return ids;
}

// Lists the ids first and then deletes run by run, so that each deleted run can be reported with
// its flow, its state and the states of its task runs.
Result<std::vector<DeletedRun>> drop_unstarted_runs(Connection& c, int64_t schedule_id) {
  std::vector<int64_t> ids;
  {
    TV_LET(auto st, c.cached(SQL_SELECT_UNSTARTED));
    TV_TRY(st.bind(1, schedule_id));
    TV_TRY(collect_ids(st, ids));
  }
  if (!ids.empty()) TV_TRY(keep_run_ids(c));
  std::vector<DeletedRun> dropped;
  dropped.reserve(ids.size());
  for (int64_t id : ids) {
    // The run as its deletion found it: the caller's picture of it may lag behind the store.
    TV_LET(auto task_runs, task_run_states(c, id));
    TV_LET(auto st, c.cached("DELETE FROM run WHERE id = ?1 RETURNING flow_id, state_type"));
    TV_TRY(st.bind(1, id));
    TV_LET(auto row, st.step());
    // A run that is gone by now is left out of the result, not treated as an error.
    if (!row) continue;
    dropped.push_back(DeletedRun{id, st.column_int64(0), st.column_opt_text(1), std::move(task_runs)});
    // One step leaves the statement on its row, not at its end. The reset finishes it before the
    // next run uses the same text, and it must follow the column reads, whose texts it
    // invalidates.
    st.reset();
  }
  return dropped;
}

Result<std::pair<int64_t, Id>> create_backfill(Connection& c, const CreateBackfill& b) {
  const Id id = tolvane_core::new_id();
  TV_LET(auto row_id, detail::next_row_id(c, detail::kBackfillIds));
  TV_LET(auto st, c.cached(
      "INSERT INTO backfill (external_id, flow_id, parameter, start_value, end_value, interval_secs, concurrency, "
      "total, extra_parameters, created_at, id) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11)"));
  TV_TRY(st.bind_all(detail::blob(id), b.flow_id, b.parameter, b.start_value, b.end_value, b.interval_secs,
                      b.concurrency, b.total, b.extra_parameters, detail::now(), row_id));
  TV_TRY(st.run());
  TV_TRY(detail::note_row_id(c, detail::kBackfillIds, row_id));
  return std::pair{row_id, id};
}

// The backfill row comes first because its id goes into every run. The runs in b are changed in
// place: their backfill_id, created_by and tags are overwritten. The first run that fails ends the
// call with its error, and no transaction is opened here.
Result<CreatedBackfill> create_backfill_runs(Connection& c, CreateBackfillRuns& b) {
  TV_LET(auto row, create_backfill(c, b.backfill));
  CreatedBackfill out;
  out.backfill_id = row.first;
  const std::string tag = "backfill:" + std::to_string(row.first);
  // One text serves all the runs. For backfill 7 with the tag "a" and force set it is
  // ["a","backfill:7","tolvane:force"].
  std::string tags = tolvane_core::json::write_to_string([&](auto& w) {
    w.begin_array();
    for (const auto& t : b.tags) w.string_value(t);
    w.string_value(tag);
    if (b.force) w.string_value("tolvane:force");
    w.end_array();
  });
  out.runs.reserve(b.runs.size());
  for (auto& r : b.runs) {
    r.backfill_id = row.first;
    r.created_by = tag;
    r.tags = tags;
    TV_LET(auto one, create_run(c, r));
    out.runs.push_back(one);
  }
  return out;
}

// Sets the flag and nothing else: the backfill's runs are not touched here. An unknown id, or a
// second call, succeeds as well, since the change count is not looked at.
Result<void> cancel_backfill(Connection& c, int64_t backfill_id) {
  TV_LET(auto st, c.cached("UPDATE backfill SET cancelled = 1 WHERE id = ?1"));
  TV_TRY(st.bind(1, backfill_id));
  TV_TRY(st.run());
  return {};
}

}  // namespace tolvane_store::writer
