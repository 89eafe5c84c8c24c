// The reads of runs in line or joining it, each with its flow: the queue page's
// (row::QUEUERUN_COLUMNS, mapped by row::queue_run_from_row) and a remote worker's timeline
// (row::TIMELINE_COLUMNS, mapped by row::timeline_run_row_from). Both ask the same two questions
// in their own columns.
#include "store/read/exec.hpp"
#include "store/read/query.hpp"
#include "store/row.hpp"
#include "store/store.hpp"
#include "store/workers.hpp"

namespace tolvane_store {

namespace {

using read::detail::list_of;
using sqlite::SqlBuilder;

// The runs with the ids of the JSON array bound as ?1.
constexpr char RUNS_WITH_IDS[] = "r.id IN (SELECT CAST(value AS INTEGER) FROM json_each(?1))";
// Scheduled runs due after ?1 and no later than ?2, by scheduled time then id, at most ?3.
constexpr char SCHEDULED_RUNS_DUE[] =
    "r.state_type = 'Scheduled' AND r.scheduled_time > ?1 AND r.scheduled_time <= ?2 ORDER BY "
    "r.scheduled_time, r.id LIMIT ?3";

// "SELECT" with the given columns from a run and its flow, for the condition that follows. Each
// read builds its text once and keeps it for the process (never destroyed, like every statement
// text of the store's reads).
const SqlBuilder& select_runs(SqlText columns, SqlText condition) {
  auto* b = new SqlBuilder("SELECT ");
  *b += columns;
  *b += " FROM run r JOIN flow f ON f.id = r.flow_id WHERE ";
  *b += condition;
  return *b;
}

// The runs of `run_ids` through `sql` (a select_runs over RUNS_WITH_IDS), none for no ids.
template <class Map>
auto runs_with_ids(Store& s, const SqlBuilder& sql, std::span<const int64_t> run_ids, Map map)
    -> decltype(list_of(s, sql, map, std::string())) {
  if (run_ids.empty()) return {};
  // The ids are bound as one JSON array.
  return list_of(s, sql, map, read::chain_json(run_ids));
}

}  // namespace

Store::Listed<row::QueueRun> Store::queue_runs(std::span<const int64_t> run_ids) {
  static const SqlBuilder& sql = select_runs(row::QUEUERUN_COLUMNS, RUNS_WITH_IDS);
  return runs_with_ids(*this, sql, run_ids, row::queue_run_from_row);
}

Store::Listed<row::QueueRun> Store::scheduled_runs_due(int64_t after, int64_t until, int64_t limit) {
  static const SqlBuilder& sql = select_runs(row::QUEUERUN_COLUMNS, SCHEDULED_RUNS_DUE);
  return list_of(*this, sql, row::queue_run_from_row, after, until, limit);
}

workers::Result<std::vector<TimelineRunRow>> workers::timeline_runs_by_id(Store& s,
                                                                         std::span<const int64_t> run_ids) {
  static const SqlBuilder& sql = select_runs(row::TIMELINE_COLUMNS, RUNS_WITH_IDS);
  return runs_with_ids(s, sql, run_ids, row::timeline_run_row_from);
}

workers::Result<std::vector<TimelineRunRow>> workers::timeline_runs_due(Store& s, int64_t after, int64_t until,
                                                                       int64_t limit) {
  static const SqlBuilder& sql = select_runs(row::TIMELINE_COLUMNS, SCHEDULED_RUNS_DUE);
  return list_of(s, sql, row::timeline_run_row_from, after, until, limit);
}

}  // namespace tolvane_store
