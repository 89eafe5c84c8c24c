// Records that only the store's reads produce: checkpoints, task-state rows, run marks, flow
// labels, run counts and the small rows of the run-history, rule and run lifecycle reads.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/json/value.hpp"
#include "core/openapi.hpp"

namespace tolvane_core::json {
class Reader;
}

namespace tolvane_store::read {

// One reusable task result of a run (or of a run it was crash-rerun from).
struct Checkpoint {
  std::string dynamic_key;
  std::string task_key;
  std::string input_hash;
  std::string result_ref;
  int64_t run_id = 0;
  int64_t pass = 0;
  // The external id of the task run whose result it is (a handed-down list may lack it).
  std::optional<std::string> external_id;
  friend bool operator==(const Checkpoint&, const Checkpoint&) = default;
};

template <class S>
void write_json(S& s, const Checkpoint& c) {
  s.begin_object();
  s.field("dynamic_key", c.dynamic_key);
  s.field("task_key", c.task_key);
  s.field("input_hash", c.input_hash);
  s.field("result_ref", c.result_ref);
  s.field("run_id", c.run_id);
  s.field("pass", c.pass);
  if (c.external_id) s.field("external_id", *c.external_id);
  s.end_object();
}
void read_json(tolvane_core::json::Reader& r, Checkpoint& out);
// Compact JSON array text of checkpoints.
std::string checkpoints_to_json(const std::vector<Checkpoint>& list);
// A JSON array of checkpoint objects (the six keys but "external_id" required, repeats refused,
// others ignored).
std::expected<std::vector<Checkpoint>, std::string> checkpoints_from_json(std::string_view text);

// One entry of a run's task state store.
struct TaskStateRow {
  std::string scope;  // the owning task's dynamic key; empty for the flow body
  std::string key;
  tolvane_core::json::Value value;
  int64_t updated_at = 0;
  friend bool operator==(const TaskStateRow&, const TaskStateRow&) = default;
};

template <class S>
void write_json(S& s, const TaskStateRow& t) {
  s.begin_object();
  s.field("scope", t.scope);
  s.field("key", t.key);
  s.field("value", t.value);
  s.field("updated_at", t.updated_at);
  s.end_object();
}
// The rows as a JSON value: an array of objects (their keys in byte order).
tolvane_core::json::Value task_state_rows_to_value(const std::vector<TaskStateRow>& rows);
tolvane_core::openapi::Schema task_state_row_schema();

// A run's fire time and current state details.
struct ScheduleRunMark {
  int64_t id = 0;
  std::optional<int64_t> scheduled_time;
  // run_marks always fills it (an empty object for details that are not an object);
  // future_run_marks leaves it absent for such details.
  std::optional<tolvane_core::json::Object> state_details;
  friend bool operator==(const ScheduleRunMark&, const ScheduleRunMark&) = default;
};

// A flow's identity for labelling metrics.
struct FlowLabel {
  int64_t id = 0;
  std::string project;
  std::string name;
  friend bool operator==(const FlowLabel&, const FlowLabel&) = default;
};

// The newest run of a flow carrying a batch value.
struct LatestRunMark {
  int64_t id = 0;
  std::string state_type;  // "Scheduled" when the run has none
  std::string state_name;  // "Scheduled" when the run has none
  tolvane_core::json::Object state_details;
  friend bool operator==(const LatestRunMark&, const LatestRunMark&) = default;
};

// (run id, state type, state name, total run time), state texts "Scheduled" when NULL.
struct RecentRunState {
  int64_t id = 0;
  std::string state_type;
  std::string state_name;
  std::optional<int64_t> total_run_time;
  friend bool operator==(const RecentRunState&, const RecentRunState&) = default;
};

// One row of run_counts: runs of a flow in one stored state type ("Scheduled" for none). The
// stored NULL type and "Scheduled" give two rows with the same labels.
struct RunCount {
  int64_t flow_id = 0;
  std::string state_type;
  int64_t count = 0;
  friend bool operator==(const RunCount&, const RunCount&) = default;
};
// Merges rows that answer the same flow and state type by summing their counts.
std::map<std::pair<int64_t, std::string>, int64_t> merge_run_counts(const std::vector<RunCount>& rows);

// One armed expectation of a proactive rule. JSON: id, rule_id, key, run_id, flow_id, armed_at,
// deadline, status, in that order.
struct Expectation {
  int64_t id = 0;
  int64_t rule_id = 0;
  std::string key;
  std::optional<int64_t> run_id;
  std::optional<int64_t> flow_id;
  int64_t armed_at = 0;
  int64_t deadline = 0;
  std::string status;  // "open", "met", "lapsed" or "cancelled"
  friend bool operator==(const Expectation&, const Expectation&) = default;
};

template <class S>
void write_json(S& s, const Expectation& e) {
  s.begin_object();
  s.field("id", e.id);
  s.field("rule_id", e.rule_id);
  s.field("key", e.key);
  s.field("run_id", e.run_id);
  s.field("flow_id", e.flow_id);
  s.field("armed_at", e.armed_at);
  s.field("deadline", e.deadline);
  s.field("status", e.status);
  s.end_object();
}

// A run that a rule's cancel action may cancel.
struct CancellableRun {
  int64_t id = 0;
  std::string parameters;  // the stored JSON text, not parsed
  std::optional<int64_t> engine_pid;
  friend bool operator==(const CancellableRun&, const CancellableRun&) = default;
};

// One (state name, number of runs) pair of a backfill.
using StateCount = std::pair<std::string, int64_t>;

// One skipped fire of a schedule, with when and by whom it was skipped.
struct SkipRow {
  int64_t schedule_id = 0;
  int64_t fire_time = 0;
  int64_t created_at = 0;
  std::string created_by;
  friend bool operator==(const SkipRow&, const SkipRow&) = default;
};

// ---- Run lifecycle ----

// What an event about a run is enriched with (run_context_on).
struct RunEventContext {
  std::string external_id;  // raw bytes of the column
  std::string name, project, flow_name;
  std::vector<std::string> tags;
  std::string state;  // state name, else state type, else "Scheduled"
};

// A run of a flow with its stored state type ("Scheduled" when it has none), as the failure
// streak of the run events walks them.
struct RecentRunType {
  int64_t id = 0;
  std::string state_type;
  friend bool operator==(const RecentRunType&, const RecentRunType&) = default;
};

}  // namespace tolvane_store::read
