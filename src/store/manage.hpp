// Database upkeep records: backup names (utc_stamp), row counts, projects and file sizes. The
// operations themselves are methods of `Store` (store.hpp), implemented in manage.cpp.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tolvane_store::manage {

// Microseconds since the epoch to the UTC stamp YYYYMMDD-HHMMSS (floor division, so -1 gives
// 19691231-235959). Pure; never fails.
std::string utc_stamp(int64_t micros);

// Row counts for the database page and the reset dialog.
struct TableCounts {
  int64_t runs = 0;
  int64_t task_runs = 0;
  int64_t logs = 0;
  int64_t events = 0;
  int64_t artifacts = 0;
  int64_t variables = 0;
  int64_t ui_rules = 0;      // rules not registered from code
  int64_t ui_schedules = 0;  // schedules not registered from code

  // {"runs":..,"task_runs":..,...} with the keys in declared order, compact.
  std::string to_json() const;
  bool operator==(const TableCounts&) const = default;
};

// One project: its name, its flows' row ids (ascending) and the latest start of any of their runs.
struct ProjectRow {
  std::string name;
  std::vector<int64_t> flow_ids;
  std::optional<int64_t> last_run_at;
  bool operator==(const ProjectRow&) const = default;
};

// Counts of one project before it is removed.
struct ProjectCounts {
  int64_t flows = 0;
  int64_t runs = 0;
  int64_t schedules = 0;
  int64_t backfills = 0;
  int64_t events = 0;
  int64_t active_runs = 0;  // Pending, Running, Paused, Cancelling
  bool operator==(const ProjectCounts&) const = default;
};

// The row counts kept between reads (Store::table_counts, Store::project_counts).
struct CountCache;
std::shared_ptr<CountCache> make_count_cache();

struct FileSizes {
  uint64_t database = 0;
  uint64_t wal = 0;
};

}  // namespace tolvane_store::manage
