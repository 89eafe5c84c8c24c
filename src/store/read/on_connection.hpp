// Reads on a connection the caller already has: a borrowed reader, or the writer's own
// connection inside a write command that reads back what it has just written (one command
// instead of a write followed by reads on other connections). The Store's query methods of the
// same names borrow a reader and call these.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/model/flow.hpp"
#include "core/model/run.hpp"
#include "store/error.hpp"
#include "store/read/records.hpp"
#include "store/sqlite.hpp"

namespace tolvane_store::read {

std::expected<std::optional<tolvane_core::Run>, StoreError> run_on(Connection& c, int64_t id);
std::expected<std::optional<tolvane_core::Flow>, StoreError> flow_on(Connection& c, int64_t id);
// The index of the first of `names` that no run carries (none: every one is taken), in one
// statement that looks names up in order and stops there.
std::expected<std::optional<std::size_t>, StoreError> first_free_run_name_on(Connection& c,
                                                                            const std::vector<std::string>& names);
std::expected<std::vector<Checkpoint>, StoreError> checkpoints_on(Connection& c, int64_t run_id);
// The same for a caller that has read already whether the run is a crash rerun (a parent, and
// created_by "crash:..."): only then is the chain of its parents walked.
std::expected<std::vector<Checkpoint>, StoreError> checkpoints_on(Connection& c, int64_t run_id, bool crash_rerun);
std::expected<int64_t, StoreError> next_pass_on(Connection& c, int64_t run_id);
// The latest recorded state of a run that ended one of its attempts in failure: Failed, or
// Scheduled "AwaitingRetry" (a failure with a retry left); none when it never failed.
std::expected<std::optional<tolvane_core::State>, StoreError> last_failure_on(Connection& c, int64_t run_id);
// A schedule's skipped fire times, ascending (Store::list_skips).
std::expected<std::vector<int64_t>, StoreError> skips_on(Connection& c, int64_t schedule_id);
// A schedule's Scheduled runs due after `after`, by due time (Store::future_run_marks).
std::expected<std::vector<ScheduleRunMark>, StoreError> future_run_marks_on(Connection& c, int64_t schedule_id,
                                                                            int64_t after);
// How many of a schedule's runs are due by `now` and have not started: Scheduled without an
// engine, and not waiting for a retry (such a run has run already).
std::expected<int64_t, StoreError> unstarted_due_runs_on(Connection& c, int64_t schedule_id, int64_t now);

// Whether a run carries that name (Store::run_name_exists).
std::expected<bool, StoreError> run_name_exists_on(Connection& c, std::string_view name);
// Whether the schedule has a run due at exactly `fire_time`.
std::expected<bool, StoreError> fire_taken_on(Connection& c, int64_t schedule_id, int64_t fire_time);

// ---- Run lifecycle (read/lifecycle.cpp) ----

// What an event about the run is enriched with; none when there is no such run.
std::expected<std::optional<RunEventContext>, StoreError> run_context_on(Connection& c, int64_t run_id);
// Of the flow's newest runs, newest first, at most `limit` (as Store::recent_run_states reads
// them), those a failure-streak walk for run `before` looks at: the ones older than `before`,
// newest first, up to and including the first Completed or Cancelled one. The window's ids come from the flow's index alone, and only the
// walked rows are read, so runs queued after `before` cost nothing.
std::expected<std::vector<RecentRunType>, StoreError> streak_runs_on(Connection& c, int64_t flow_id, int64_t limit,
                                                                     int64_t before);

}  // namespace tolvane_store::read
