// The queue page's reads: runs in line or joining it, each with its flow's name and project
// (row::QUEUERUN_COLUMNS, mapped by row::queue_run_from_row).
#include "store/read/exec.hpp"
#include "store/read/query.hpp"
#include "store/row.hpp"
#include "store/store.hpp"

namespace tolvane_store {

namespace {

// "SELECT" with the queue columns from a run and its flow, for the condition that follows.
sqlite::SqlBuilder select_queue_runs(SqlText condition) {
  sqlite::SqlBuilder b("SELECT ");
  b += row::QUEUERUN_COLUMNS;
  b += " FROM run r JOIN flow f ON f.id = r.flow_id WHERE ";
  b += condition;
  return b;
}

}  // namespace

Store::Listed<row::QueueRun> Store::queue_runs(std::span<const int64_t> run_ids) {
  if (run_ids.empty()) return std::vector<row::QueueRun>{};
  static const sqlite::SqlBuilder& sql =
      *new const sqlite::SqlBuilder(select_queue_runs("r.id IN (SELECT CAST(value AS INTEGER) FROM json_each(?1))"));
  // The ids are bound as one JSON array.
  const std::string list = read::chain_json(run_ids);
  return with_reader([&](Connection& c) -> Listed<row::QueueRun> {
    TV_LET(auto st, c.prepare(sql));
    TV_TRY(st.bind(1, list));
    return read::detail::collect(st, row::queue_run_from_row);
  });
}

Store::Listed<row::QueueRun> Store::scheduled_runs_due(int64_t after, int64_t until, int64_t limit) {
  static const sqlite::SqlBuilder& sql = *new const sqlite::SqlBuilder(
      select_queue_runs("r.state_type = 'Scheduled' AND r.scheduled_time > ?1 AND r.scheduled_time <= ?2 ORDER BY "
                        "r.scheduled_time, r.id LIMIT ?3"));
  return with_reader([&](Connection& c) -> Listed<row::QueueRun> {
    TV_LET(auto st, c.prepare(sql));
    TV_TRY(st.bind_all(after, until, limit));
    return read::detail::collect(st, row::queue_run_from_row);
  });
}

}  // namespace tolvane_store
