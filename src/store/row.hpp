// Row mapping: the fixed column lists that the store's reads select and the functions that turn
// one result row into a record, by column position. A list and its mapping change together.
//
// Mappings are strict about column kinds (an integer field needs an INTEGER value, a text field
// valid UTF-8 TEXT, the external id a BLOB; NULL only where the field is optional) and lenient
// about JSON kept in text columns: JSON that does not read takes a fixed fallback, never an error.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/value.hpp"
#include "core/model/artifact.hpp"
#include "core/model/event.hpp"
#include "core/model/flow.hpp"
#include "core/model/rule_spec.hpp"
#include "core/model/run.hpp"
#include "core/model/task_run.hpp"
#include "core/schedule/records.hpp"
#include "core/state.hpp"
#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace tolvane_store::row {

using error::SqliteError;
template <class T>
using RowResult = std::expected<T, SqliteError>;

// ---- Column lists ----

// 37 columns over "run r JOIN flow f ON f.id = r.flow_id".
inline constexpr char RUN_COLUMNS[] =
    "r.id, r.external_id, r.flow_id, f.name, f.project, r.name, r.parameters, r.tags, "
    "r.state_type, r.state_name, r.state_message, r.state_details, r.state_timestamp, "
    "r.failure_count, r.crash_count, r.created_at, r.start_time, r.end_time, r.total_run_time, "
    "r.engine_pid, r.engine_id, r.created_by, r.report_seq, r.schedule_id, r.scheduled_time, "
    "r.priority, r.parent_run_id, r.attempt, r.backfill_id, r.attributes, "
    "(SELECT json_group_object(st, n) FROM (SELECT COALESCE(t.state_type, 'Pending') AS st, "
    "COUNT(*) AS n FROM task_run t WHERE t.run_id = r.id GROUP BY st)) AS task_counts, "
    "COALESCE(f.flow_group, f.project) AS flow_group, r.unique_key, r.host, r.processor, r.lease, "
    "r.source_hash";
inline constexpr char RUN_FROM[] = "run r JOIN flow f ON f.id = r.flow_id";

// 26 columns over TASK_RUN_FROM.
inline constexpr char TASK_RUN_COLUMNS[] =
    "t.id, t.external_id, t.run_id, t.name, t.task_key, t.dynamic_key, t.state_type, t.state_name, "
    "t.state_message, t.state_details, t.state_timestamp, t.failure_count, t.crash_count, "
    "t.created_at, t.start_time, t.end_time, t.total_run_time, r.name, r.flow_id, f.name, "
    "f.project, t.parents, t.pass, t.result_ref, t.input_hash, t.replays";
inline constexpr char TASK_RUN_FROM[] =
    "task_run t JOIN run r ON r.id = t.run_id JOIN flow f ON f.id = r.flow_id";
inline constexpr char FLOW_COLUMNS[] =
    "id, external_id, project, name, module, source_dir, description, tags, parameter_schema, "
    "created_at, last_seen_at, error, options, flow_group";
inline constexpr char RULE_COLUMNS[] =
    "id, external_id, name, enabled, source, module, spec, fire_count, last_fired, created_at, "
    "updated_at";
inline constexpr char EVENT_COLUMNS[] =
    "id, external_id, kind, timestamp, run_id, flow_id, payload, resource_kind, resource_id, "
    "resource_name, related";
inline constexpr char ARTIFACT_COLUMNS[] =
    "id, external_id, run_id, task_run_id, kind, key, data, created_at, updated_at";
// Artifact `a` with its run `r` and flow `f`: the nine artifact columns, then the run's name, the
// flow's name and the project.
inline constexpr char ARTIFACT_LIST_COLUMNS[] =
    "a.id, a.external_id, a.run_id, a.task_run_id, a.kind, a.key, a.data, a.created_at, "
    "a.updated_at, r.name, f.name, f.project";
inline constexpr char BACKFILL_COLUMNS[] =
    "id, external_id, flow_id, parameter, start_value, end_value, interval_secs, concurrency, "
    "total, extra_parameters, cancelled, created_at";
// Refers to its table by the bare name `schedule` (no alias in the FROM clause).
inline constexpr char SCHEDULE_COLUMNS[] =
    "id, external_id, flow_id, spec, catchup, catchup_max, active, paused_reason, paused_until, "
    "source, code_key, persist, created_at, updated_at, catchup_window, jitter, start_deadline, "
    "(SELECT COUNT(*) FROM schedule_skip k WHERE k.schedule_id = schedule.id AND k.fire_time > "
    "CAST(strftime('%s', 'now') AS INTEGER) * 1000000) AS skipped";
inline constexpr char VARIABLE_COLUMNS[] = "name, value, tags, secret, created_at, updated_at";
inline constexpr char EXPECTATION_COLUMNS[] =
    "id, rule_id, key, run_id, flow_id, armed_at, deadline, status";
inline constexpr char LOG_COLUMNS[] = "id, run_id, task_run_id, level, logger, timestamp, message";
// Over "run r JOIN flow f ON f.id = r.flow_id".
inline constexpr char QUEUERUN_COLUMNS[] =
    "r.id, r.name, f.name, f.project, r.state_name, r.state_type, r.created_by, r.backfill_id, "
    "r.schedule_id, r.scheduled_time";
inline constexpr char TIMELINE_COLUMNS[] = "r.id, f.name, r.flow_id, r.scheduled_time, r.created_at";
inline constexpr char FIRING_COLUMNS[] = "id, rule_id, event_id, run_id, timestamp, outcomes";
// A recorded state of a run's history (the run_state table).
inline constexpr char RUN_STATE_COLUMNS[] = "type, name, message, details, timestamp";

// ---- Records read only here ----

// One run as the queue view shows it.
struct QueueRun {
  int64_t id = 0;
  std::string name;
  std::string flow_name;
  std::string project;
  std::string state_name;  // the state name, else the state type, else "Scheduled"
  std::string created_by;
  std::optional<int64_t> backfill_id;
  std::optional<int64_t> schedule_id;
  std::optional<int64_t> scheduled_time;
  friend bool operator==(const QueueRun&, const QueueRun&) = default;
};

// One run of a remote worker's timeline.
struct TimelineRunRow {
  int64_t id = 0;
  std::string flow_name;
  int64_t flow_id = 0;
  std::optional<int64_t> scheduled_time;
  int64_t created_at = 0;
  friend bool operator==(const TimelineRunRow&, const TimelineRunRow&) = default;
};

// ---- JSON column rules ----

// A JSON array of strings; NULL or anything else gives an empty list.
std::vector<std::string> json_list(std::optional<std::string_view> text);
// One JSON object; NULL or anything else gives an empty object.
tolvane_core::json::Object json_map(std::optional<std::string_view> text);
// One JSON object of 64-bit integers; NULL or anything else gives an empty map (never a partial one).
std::map<std::string, int64_t, std::less<>> json_counts(std::optional<std::string_view> text);
// Any JSON value; text that does not parse gives null.
tolvane_core::json::Value json_value(std::string_view text);

// The state of a run or task run from its five columns; none when the type is NULL or not one of
// the nine type names.
std::optional<tolvane_core::State> state_from_columns(std::optional<std::string> state_type,
                                                      std::optional<std::string> state_name,
                                                      std::optional<std::string> state_message,
                                                      std::optional<std::string> state_details,
                                                      std::optional<int64_t> state_timestamp);

// A recorded state from the RUN_STATE_COLUMNS; a type that does not read gives Failed.
RowResult<tolvane_core::State> recorded_state_from_row(const Statement& st);

// ---- Typed column reads (the rules every mapping uses) ----

RowResult<int64_t> get_i64(const Statement& st, int col);
RowResult<std::optional<int64_t>> get_opt_i64(const Statement& st, int col);
RowResult<std::string> get_text(const Statement& st, int col);
RowResult<std::optional<std::string>> get_opt_text(const Statement& st, int col);
RowResult<bool> get_flag(const Statement& st, int col);
// The 16-byte external id; a BLOB of any other length gives a newly generated id.
RowResult<tolvane_core::Id> get_id(const Statement& st, int col);

// ---- Row mappings (each reads its column list by position from the current row) ----

RowResult<tolvane_core::Run> run_from_row(const Statement& st);
RowResult<tolvane_core::TaskRun> task_run_from_row(const Statement& st);
RowResult<tolvane_core::Flow> flow_from_row(const Statement& st);
RowResult<tolvane_core::RuleRow> rule_from_row(const Statement& st);
RowResult<tolvane_core::Event> event_from_row(const Statement& st);
// Reads columns 0 to 8 only, so longer lists that begin with the artifact columns map the same way.
RowResult<tolvane_core::ArtifactRow> artifact_from_row(const Statement& st);
RowResult<tolvane_core::ArtifactListItem> artifact_list_from_row(const Statement& st);
RowResult<tolvane_core::Log> log_from_row(const Statement& st);
// The record (a secret's value masked as "********") and, beside it, the value text as stored.
RowResult<std::pair<tolvane_core::VariableRow, std::string>> variable_from_row(const Statement& st);
RowResult<QueueRun> queue_run_from_row(const Statement& st);
RowResult<TimelineRunRow> timeline_run_row_from(const Statement& st);
RowResult<tolvane_core::RuleFiring> firing_from_row(const Statement& st);
RowResult<tolvane_core::schedule::Backfill> backfill_from_row(const Statement& st);
// A stored specification that does not read gives an interval schedule of 3600 seconds, held
// inactive with the reason in `paused_reason`, so a damaged row can never fire on its own.
RowResult<tolvane_core::schedule::ScheduleRow> schedule_from_row(const Statement& st);

}  // namespace tolvane_store::row

namespace tolvane_store {
using row::QueueRun;
using row::TimelineRunRow;
}  // namespace tolvane_store
