// The store's write commands: the records they carry and the operations the writer thread runs
// for them on its connection. Each operation runs inside the savepoint of its command, or with none
// where it refuses and fails before it writes (see writer::Placement in store/writer.hpp): when it
// answers an error, no change it made is kept.
//
// The blocking face used by the rest of the system (one command per call, reply after the
// commit) is in store/writes.hpp. The engine report reader is in store/commands/report_read.hpp.
//
// Every statement is constant text; every value is bound. Lists of ids reach SQLite as one JSON
// array bound to a parameter and opened with json_each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/id.hpp"
#include "core/json/value.hpp"
#include "core/openapi.hpp"
#include "core/model/event.hpp"
#include "core/model/flow.hpp"
#include "core/model/run.hpp"
#include "core/model/task_run.hpp"
#include "core/state.hpp"
#include "store/error.hpp"
#include "store/sqlite.hpp"

namespace tolvane_store::writer {

using tolvane_core::Id;
using tolvane_core::State;
using tolvane_core::StateType;

template <class T>
using Result = std::expected<T, StoreError>;

// ---- Transition policy ----

enum class Target : uint8_t { Run, TaskRun };

// The policy's decision for a move from `current` (none: the row has no state yet) to `next`,
// without force: nullptr when accepted, else the reason ("terminal", "duplicate",
// "invalid-entry", "cancelling").
const char* decide(const std::optional<State>& current, const State& next);

// Applies the policy to the run or task run with row id `id` and writes the move (row, checkpoint
// columns of a task run, history row). Answers the state as written; NotFound("run"/"task run");
// RejectedWith{reason, current} when refused (nothing written).
Result<State> transition(Connection& c, Target target, int64_t id, State next, bool force);

// The columns the policy reads and writes, for callers that already know them: a report applier
// that created or moved the row itself in the same command need not read it again.
struct TransitionRow {
  std::optional<State> state;
  uint32_t failure_count = 0;
  uint32_t crash_count = 0;
  std::optional<int64_t> start_time, end_time, total_run_time;
};
// The columns of a run as read with the whole row in the same command; none when the row has no
// stored state (the record's fall-back state has no time), which only the policy's own read tells.
std::optional<TransitionRow> transition_row_of(const tolvane_core::Run& run);
// The task runs that ended with their run: a run's move that ends its attempt (a terminal state,
// or Scheduled "AwaitingRetry") ends every task run of the run that had not ended, in the same
// command. Each as the task-run counts take it: its row id, the state type it left (a task run
// without a state counts as Pending) and the state it ended in.
struct EndedTaskRun {
  int64_t id = 0;
  std::string before;
  TransitionRow row;  // as written: the state (`row.state`), counters and times
};
using EndedTaskRuns = std::vector<EndedTaskRun>;
// The state an unfinished task run ends in when its run moves to `run_state`: Crashed for a
// crashed run (and for a run failed at its crash limit), Cancelled for a cancelled run and for a
// run that completed without it, Failed for a failed run and for a failed attempt that waits for
// its retry; none when the move does not end the run's attempt. Its details name the run's state
// under "ended_with_run".
std::optional<State> task_run_end_for(const State& run_state);
// Ends every task run of the run that has not ended with `end` (no policy applies: the run's own
// move has ended them), appending each to `ended` when given.
Result<void> end_task_runs(Connection& c, int64_t run_id, const State& end, EndedTaskRuns* ended);
// Ends the task runs that runs which have ended left unfinished (a database written before a
// run's end ended its task runs), each as its run's end ends them now. Answers how many ended.
Result<int64_t> end_task_runs_of_ended_runs(Connection& c);
// As above; when `known` is set, `row` holds the row's current columns and is not read. On success
// `row` holds what was written and `known` is set. The task runs a run's move ends go to `ended`.
Result<State> transition(Connection& c, Target target, int64_t id, State next, bool force, TransitionRow& row,
                         bool& known, EndedTaskRuns* ended = nullptr);

// A task-run state-history row held back by the caller and written later with others in one
// multi-row insert (`insert_task_run_states`), in the order the moves were made.
struct TaskRunStateRow {
  int64_t task_run_id = 0;
  std::string type;
  std::string name;
  std::optional<std::string> message;
  std::string details;
  int64_t timestamp = 0;
};
// As above for a task run, with the history row appended to `history` instead of inserted. The
// move's other task-run columns (a first state's bound on created_at, the checkpoint columns) are
// written in the same row update. With `update_row` false the row is not written at all: the
// caller holds it back and inserts it later as `row` then stands.
Result<State> transition(Connection& c, int64_t task_run_id, State next, bool force, TransitionRow& row, bool& known,
                         std::vector<TaskRunStateRow>& history, bool update_row = true);
Result<void> insert_task_run_states(Connection& c, const std::vector<TaskRunStateRow>& rows);
// The checkpoint a task-run state's details carry: "checkpoint": {"result_ref": "...",
// "input_hash": "..."} (both texts), else none.
std::optional<std::pair<std::string, std::string>> checkpoint_of(const tolvane_core::json::Object& details);
// What an accepted move writes: the state as stored (a forced move carries "forced" in its
// details), its details as the stored JSON text, and the row's new policy columns.
struct PlannedMove {
  State state;
  std::string details;
  TransitionRow row;
};
// Applies the transition policy to a row whose columns are `current`, writing nothing.
// RejectedWith{reason, current state} when the move is refused.
Result<PlannedMove> plan_transition(const TransitionRow& current, State next, bool force);

// The state read from the five state columns: none when the type is NULL or no type name.
std::optional<State> state_from_columns(std::optional<std::string_view> type,
                                        std::optional<std::string_view> name,
                                        std::optional<std::string_view> message,
                                        std::optional<std::string_view> details,
                                        std::optional<int64_t> timestamp);

// ---- Runs ----

struct UniqueCheck {
  std::string key;
  std::vector<std::string> states;  // empty: every run with the key holds it
  std::optional<int64_t> since;     // only runs created at or after it hold the key
};

struct CreateRun {
  int64_t flow_id = 0;
  std::string name;
  std::string parameters = "{}";  // JSON text
  std::string tags = "[]";        // JSON array text
  std::string created_by = "script";
  std::optional<int64_t> schedule_id;
  std::optional<int64_t> scheduled_time;
  int64_t priority = 0;
  std::optional<int64_t> parent_run_id;
  int64_t attempt = 0;
  std::optional<int64_t> backfill_id;
  std::optional<UniqueCheck> unique;
  std::optional<State> state;  // the first state
};

// Creates the run; with a first state, the state is written with the row (and its history row
// added), as a transition from no state would write it. A first state the policy refuses fails the
// command with RejectedWith.
Result<std::pair<int64_t, Id>> create_run(Connection& c, const CreateRun& run);
// A rerun of `parent` (a crash rerun, a retry) starts with what the parent was given: its stored
// wait answers (the messages its receives took among them) and the messages still queued for it,
// in their order. The parent is marked as having had its rerun, a mark that outlives the rerun.
// Part of the rerun's insert (create_run with a parent_run_id), so one commit holds both.
Result<void> carry_to_rerun(Connection& c, int64_t parent, int64_t rerun);
// As create_run, answering the run as it is now stored, built from what was written (nothing is
// read back). `flow` is the run's flow as stored.
Result<tolvane_core::Run> create_run_record(Connection& c, const CreateRun& run, const tolvane_core::Flow& flow);
Result<std::vector<std::pair<int64_t, Id>>> create_runs(Connection& c, const std::vector<CreateRun>& runs);
// Hands a run to an engine: sets host, processor and (when given) source hash, raises the lease by
// one and answers the new lease. A missing run fails (Sqlite "query returned no rows").
Result<int64_t> claim_run(Connection& c, int64_t run_id, std::string_view host,
                          std::optional<int64_t> processor, std::optional<std::string_view> source_hash);
Result<void> set_run_priority(Connection& c, int64_t run_id, int64_t priority);
Result<bool> merge_run_attributes(Connection& c, int64_t run_id, std::string_view patch);
Result<void> set_run_engine(Connection& c, int64_t run_id, std::optional<int64_t> engine_pid,
                            std::optional<std::string_view> engine_id);
// The run's engine lets it go for good: engine id and process id cleared and the lease raised by
// one, so that whatever that engine still sends under its old lease is refused as stale.
Result<void> release_run_lease(Connection& c, int64_t run_id);
// set_run_engine and then claim_run, as one update of the row; none (nothing written) when there
// is no such run.
Result<std::optional<int64_t>> claim_run_for_engine(Connection& c, int64_t run_id, std::optional<int64_t> engine_pid,
                                                    std::optional<std::string_view> engine_id, std::string_view host,
                                                    std::optional<int64_t> processor,
                                                    std::optional<std::string_view> source_hash);
Result<bool> reschedule_run(Connection& c, int64_t run_id, int64_t scheduled_time,
                            std::string_view parameters);
// Moves each run (force off); refused and missing runs are skipped. Answers the ids that moved.
Result<std::vector<int64_t>> transition_runs(Connection& c, const std::vector<int64_t>& run_ids,
                                             const State& state);

// ---- Flows ----

struct UpsertFlow {
  std::string project;
  std::string name;
  std::string module;
  std::string source_dir;
  std::optional<std::string> description;
  std::string tags = "[]";
  std::string parameter_schema = "{}";
  std::string options;  // empty stands for "{}"
  std::optional<std::string> group;
};

// Rows removed by a project removal or a reset.
// Task runs by state type ("Pending" for one without a state), as a deleting command found them:
// what the server's counts of task runs lose with them.
using TaskRunStates = std::vector<std::pair<std::string, int64_t>>;

struct DeletedCounts {
  int64_t flows = 0, runs = 0, task_runs = 0, logs = 0, events = 0, artifacts = 0, schedules = 0,
          backfills = 0, rules = 0, variables = 0;
  // The deleted task runs by state type (not part of the answer's JSON).
  TaskRunStates task_run_states;
  friend bool operator==(const DeletedCounts&, const DeletedCounts&) = default;
};
// {"flows":..,"runs":..,...,"variables":..} in that key order.
std::string to_json(const DeletedCounts& d);
// Its OpenAPI schema (an object of ten required 64-bit integers).
tolvane_core::openapi::Schema deleted_counts_schema();

enum class FlowRowKind : uint8_t { Logs, Events };

Result<int64_t> upsert_flow(Connection& c, const UpsertFlow& f);
Result<void> set_flow_error(Connection& c, int64_t flow_id, std::optional<std::string_view> error);
// Deletes the flow row (cascading to its runs, schedules and backfills) and the key-value entries
// of its runs; `task_runs`, when given, receives the task runs deleted with them by state type.
Result<bool> delete_flow(Connection& c, int64_t flow_id, TaskRunStates* task_runs = nullptr);
Result<std::size_t> delete_flow_rows(Connection& c, FlowRowKind kind, const std::vector<int64_t>& flow_ids,
                                     int64_t limit);
Result<DeletedCounts> delete_flows(Connection& c, const std::vector<int64_t>& flow_ids);

// A run in progress: Pending, Running, Paused or Cancelling. The condition over the run table's
// state_type that both the deletion of idle flows and a project's preview count with; a macro so
// that each of their statements stays one constant text.
#define TV_SQL_RUN_IN_PROGRESS "state_type IN ('Pending', 'Running', 'Paused', 'Cancelling')"
// A finished run: Completed, Failed, Cancelled or Crashed. Retention's candidates name it in these
// words, which are those of the partial index run_retention, so that the index serves them (each
// type in its own comparison: a run's insert and moves evaluate the index's condition, and a list
// of constants would be built into a temporary table each time).
#define TV_SQL_RUN_TERMINAL \
  "(state_type = 'Completed' OR state_type = 'Failed' OR state_type = 'Cancelled' OR state_type = 'Crashed')"

// What kept delete_flows_if_idle from deleting: the number of the flows' runs in progress
// (TV_SQL_RUN_IN_PROGRESS).
struct BusyFlows {
  int64_t active_runs = 0;
  friend bool operator==(const BusyFlows&, const BusyFlows&) = default;
};
// delete_flows, unless a run of the flows is in progress: then nothing is deleted and the runs in
// progress are counted. Both in one command, so no run can start between the count and the delete.
Result<std::variant<DeletedCounts, BusyFlows>> delete_flows_if_idle(Connection& c,
                                                                   const std::vector<int64_t>& flow_ids);

// ---- Run and task-run ids ----

// Run and task-run ids are never given twice. SQLite gives a new row one above the largest id of
// its table, so the id of a run deleted at the end of the table would come back, and the new run
// would show the events, rule firings and bookmarks of the deleted one. Every command that
// deletes runs (and with them their task runs) first calls keep_run_ids: it raises the key-value
// marks "ids.run" and "ids.task_run" to the largest ids of the two tables, and the connection's
// id floors with them. Creating a run or a task run writes nothing for this: while the floor is 0
// the insert leaves the id to SQLite, else it takes one above the floor and the table's largest.
Result<void> keep_run_ids(Connection& c);
// Raised by keep_run_ids, so by every command of this process that deletes runs: what a reader
// learnt of the runs that exist (the run names in use) holds while it stays the same.
std::uint64_t run_deletions();
// Sets the connection's id floors from the marks, when the store opens. A database that has no
// run mark yet (written by an earlier version) gets one when its events, rule firings or
// expectations name a run id above the largest run.
Result<void> load_run_ids(Connection& c);

// ---- Run deletion, retention, reset ----

// A run as a deleting command removed it: its id, its flow and the state type it was in (none
// for a run without a state).
struct DeletedRun {
  int64_t id = 0;
  int64_t flow_id = 0;
  std::optional<std::string> state_type;
  TaskRunStates task_runs;  // its task runs, deleted with it
};
// Deletes the run and what it owns, with its "run.input:" and "run.checkpoints:" entries; answers
// the run it removed, none when no run had the id.
Result<std::optional<DeletedRun>> delete_run(Connection& c, int64_t run_id);
// The run's task runs by state type, read by the deleting command before it deletes the run.
Result<TaskRunStates> task_run_states(Connection& c, int64_t run_id);
struct ExpiredRun {
  int64_t run_id = 0;
  int64_t flow_id = 0;
  std::string state_type;
  TaskRunStates task_runs;  // its task runs, deleted with it
  friend bool operator==(const ExpiredRun&, const ExpiredRun&) = default;
};
// At most `limit` (none when negative) finished runs past their cutoff (`failed_cutoff` for Failed
// and Crashed runs, judged by their end, else state, else creation time), outside the `keep`
// newest finished runs of their flow and outside backfills in progress, with their entries; the
// oldest go first, and the answer is in ascending run id.
Result<std::vector<ExpiredRun>> delete_expired_runs(Connection& c, int64_t cutoff, int64_t failed_cutoff,
                                                    int64_t keep, int64_t limit);
Result<DeletedCounts> reset(Connection& c, bool everything, const std::vector<int64_t>& keep_flows);
// Deletes at most `limit` rows of "log" or "event" older than the cutoff, oldest first.
Result<std::size_t> delete_expired(Connection& c, std::string_view table, int64_t cutoff, int64_t limit);
// One piece of the clearing of stored result references: of the task runs that hold one, those of
// the next `runs` runs by id above `after` are looked at, and the references of those whose run
// is finished (Completed, Failed, Cancelled or Crashed) and ended before the cutoff are cleared.
// `next` is the last run looked at when `runs` were (more may follow), none at the end.
struct ClearedRefs {
  std::size_t cleared = 0;
  std::optional<int64_t> next;
};
Result<ClearedRefs> clear_result_refs(Connection& c, int64_t cutoff, int64_t after, int64_t runs);

// ---- Task runs and logs ----

struct CreateTaskRun {
  int64_t run_id = 0;
  std::optional<Id> external_id;
  std::string name;
  std::string task_key;
  std::string dynamic_key;
  std::vector<Id> parents;
  int64_t pass = 0;
};

struct NewLog {
  int64_t run_id = 0;
  std::optional<int64_t> task_run_id;
  std::optional<Id> task_run_external_id;
  int32_t level = 0;
  std::string logger;
  int64_t timestamp = 0;
  std::string message;
  friend bool operator==(const NewLog&, const NewLog&) = default;
};

// A task run as the report applier knows it: its row id and the run it belongs to.
struct TaskRunRef {
  int64_t id = 0;
  int64_t run_id = 0;
};
// External id -> the task run, or none when it was looked up and not found.
using TaskRunCache = std::unordered_map<Id, std::optional<TaskRunRef>>;

Result<std::pair<int64_t, Id>> create_task_run(Connection& c, const CreateTaskRun& t);
// The same, answering the task run with the run it belongs to (an existing external id may
// belong to another run).
Result<std::pair<TaskRunRef, Id>> create_task_run_ref(Connection& c, const CreateTaskRun& t,
                                                      bool* inserted = nullptr);
// Inserts the task run under `id` unless that external id exists: the new row id, or none.
Result<std::optional<int64_t>> insert_task_run(Connection& c, const CreateTaskRun& t, const Id& id,
                                               int64_t created_at);
Result<std::optional<int64_t>> task_run_id_by_external(Connection& c, const Id& id);
Result<std::optional<TaskRunRef>> task_run_by_external(Connection& c, const Id& id);
Result<std::size_t> append_logs_with_map(Connection& c, const std::vector<NewLog>& lines, TaskRunCache& cache);
Result<std::size_t> append_logs(Connection& c, const std::vector<NewLog>& lines);
// A task run held back by its creator and inserted whole later (`insert_task_run_rows`) under
// the row id the creator gave it: `record` as it then stands, `row` its state (none: no state).
struct HeldTaskRun {
  const tolvane_core::TaskRun* record = nullptr;
  const TransitionRow* row = nullptr;
};
Result<void> insert_task_run_rows(Connection& c, const std::vector<HeldTaskRun>& rows);
// Whether a task run of that run, pass and dynamic key exists.
Result<bool> task_run_key_taken(Connection& c, int64_t run_id, int64_t pass, std::string_view dynamic_key);
// The largest task-run row id that may have been given (0 when there is none): the largest in the
// table, or above it one whose task run has been deleted (see keep_run_ids).
Result<int64_t> max_task_run_id(Connection& c);
// A log line with its task run resolved (by row id or external id), for `insert_log_rows`.
struct LogRow {
  const NewLog* line = nullptr;
  std::optional<int64_t> task_run_id;
};
// Inserts the lines in order, many per statement.
Result<void> insert_log_rows(Connection& c, const std::vector<LogRow>& rows);
// The task run with that external id with its run and flow names; none when there is no row.
Result<std::optional<tolvane_core::TaskRun>> read_task_run(Connection& c, const Id& external_id);
// The run and flow columns of a task run, known to the caller.
struct TaskRunNames {
  int64_t run_id = 0;
  std::string run_name;
  int64_t flow_id = 0;
  std::string flow_name;
  std::string project;
};
// A task run read whole: its record, its policy columns and its state type as stored.
struct LoadedTaskRun {
  tolvane_core::TaskRun record;
  TransitionRow row;
  std::optional<std::string> stored_type;
};
// By external id, of any run, with its run and flow names.
Result<std::optional<LoadedTaskRun>> load_task_run(Connection& c, const Id& external_id);
// By row id when it belongs to `names.run_id`, with those names.
Result<std::optional<LoadedTaskRun>> load_task_run_of(Connection& c, int64_t id, const TaskRunNames& names);

// ---- Events ----

struct NewEvent {
  std::string name;
  tolvane_core::json::Value payload;
  tolvane_core::Resource resource;
  std::vector<tolvane_core::Resource> related;
  std::optional<int64_t> run_id;
  std::optional<int64_t> flow_id;
};

Result<std::pair<tolvane_core::Event, Id>> append_event(Connection& c, const NewEvent& e);
// The same for an event the caller no longer needs: the record given back takes its payload.
Result<std::pair<tolvane_core::Event, Id>> append_event(Connection& c, NewEvent&& e);
Result<std::vector<std::pair<tolvane_core::Event, Id>>> append_events(Connection& c,
                                                                      const std::vector<NewEvent>& events);

// ---- Artifacts ----

struct UpsertArtifact {
  int64_t run_id = 0;
  std::optional<int64_t> task_run_id;
  std::string kind;
  std::optional<std::string> key;
  std::string data;
  std::optional<Id> external_id;
};

Result<int64_t> upsert_artifact(Connection& c, const UpsertArtifact& a);

// ---- Engine reports ----

struct TaskRunCreated {
  int64_t seq = 0;
  Id external_id;
  std::string name;
  std::string task_key;
  std::string dynamic_key;
  std::vector<Id> parents;
  int64_t pass = 0;
};
struct TaskRunTransition {
  int64_t seq = 0;
  Id external_id;
  State state;
  bool force = false;
};
// A later attempt of the run handed back this task run's result instead of running it again:
// its count of replays goes up, and no task run is made for the call.
struct TaskRunReplayed {
  int64_t seq = 0;
  Id external_id;
  int64_t pass = 0;  // the pass that replayed it
};
struct Logs {
  int64_t seq = 0;
  std::vector<NewLog> logs;
};
struct Custom {
  int64_t seq = 0;
  std::string name;
  tolvane_core::json::Value payload;
  std::optional<Id> task_run_external_id;
};
struct Artifact {
  int64_t seq = 0;
  Id external_id;
  std::optional<Id> task_run_external_id;
  std::string artifact_kind;
  std::optional<std::string> key;
  tolvane_core::json::Value data;
};
using ReportEvent = std::variant<TaskRunCreated, TaskRunTransition, Logs, Custom, Artifact, TaskRunReplayed>;

int64_t seq_of(const ReportEvent& e);
// "task_run_created", "task_run_transition", "logs", "custom", "artifact", "task_run_replayed".
std::string_view kind_of(const ReportEvent& e);

struct RejectedEvent {
  int64_t seq = 0;
  std::string kind;
  std::string reason;
  friend bool operator==(const RejectedEvent&, const RejectedEvent&) = default;
};

struct ReportOutcome {
  uint64_t applied = 0;
  uint64_t skipped = 0;
  int64_t last_seq = 0;
  uint64_t logs_appended = 0;
  std::optional<int64_t> last_log_id;
  std::vector<tolvane_core::TaskRun> task_runs;
  std::vector<std::pair<std::optional<std::string>, std::string>> state_changes;
  std::vector<std::pair<Id, State>> transitions;
  std::vector<int64_t> event_seqs;
  std::vector<int64_t> artifact_ids;
  std::vector<RejectedEvent> rejected;
};

// Applies one engine report to run `run_id`, each event at most once by its seq.
Result<ReportOutcome> apply_report(Connection& c, int64_t run_id, const std::vector<ReportEvent>& events);

// ---- Schedules ----

struct ScheduleWrite {
  std::optional<int64_t> id;
  int64_t flow_id = 0;
  std::string spec;
  std::string catchup = "skip";
  int64_t catchup_max = 100;
  bool active = true;
  std::string source = "ui";
  std::optional<std::string> code_key;
  bool persist = false;
  std::optional<int64_t> catchup_window;
  int64_t jitter = 0;
  std::optional<int64_t> start_deadline;
};

// A clearable field: absent (unchanged), present but empty (NULL) or a value.
template <class T>
using Clearable = std::optional<std::optional<T>>;

struct SchedulePatch {
  std::optional<std::string> spec;
  std::optional<std::string> catchup;
  std::optional<int64_t> catchup_max;
  std::optional<bool> active;
  std::optional<int64_t> jitter;
  Clearable<int64_t> catchup_window;
  Clearable<int64_t> start_deadline;
  Clearable<std::string> paused_reason;
  Clearable<int64_t> paused_until;
  std::optional<bool> persist;
};

// Rewriting an id that names no schedule fails with NotFound("schedule").
Result<int64_t> upsert_schedule(Connection& c, const ScheduleWrite& s);
Result<bool> patch_schedule(Connection& c, int64_t schedule_id, const SchedulePatch& p);
Result<bool> delete_schedule(Connection& c, int64_t schedule_id);
Result<std::size_t> add_skips(Connection& c, int64_t schedule_id, const std::vector<int64_t>& fire_times,
                              std::string_view created_by);
Result<std::size_t> delete_skips(Connection& c, int64_t schedule_id, const std::vector<int64_t>& fire_times);
Result<std::size_t> delete_skips_before(Connection& c, int64_t schedule_id, int64_t fire_time);
Result<std::vector<int64_t>> sync_skip_marks(Connection& c, int64_t schedule_id);
// Deletes the schedule's runs that have not started (Scheduled without an engine, not waiting for
// a retry); answers them as deleted.
Result<std::vector<DeletedRun>> drop_unstarted_runs(Connection& c, int64_t schedule_id);

// ---- Backfills ----

struct CreateBackfill {
  int64_t flow_id = 0;
  std::string parameter;
  std::string start_value;
  std::string end_value;
  double interval_secs = 0;
  int64_t concurrency = 0;
  int64_t total = 0;
  std::string extra_parameters = "{}";
};

Result<std::pair<int64_t, Id>> create_backfill(Connection& c, const CreateBackfill& b);
Result<void> cancel_backfill(Connection& c, int64_t backfill_id);

// A backfill row and all its runs in one command, so that a failed run insert leaves no backfill
// row behind. Each run gets the new backfill id, created_by "backfill:<id>" and the tag list
// `tags` followed by "backfill:<id>" (and "tolvane:force" when `force`).
struct CreateBackfillRuns {
  CreateBackfill backfill;
  std::vector<std::string> tags;
  bool force = false;
  std::vector<CreateRun> runs;
};
struct CreatedBackfill {
  int64_t backfill_id = 0;
  std::vector<std::pair<int64_t, Id>> runs;
};
Result<CreatedBackfill> create_backfill_runs(Connection& c, CreateBackfillRuns& b);

// ---- Key-value rows, variables, task state, run messages ----

Result<void> kv_set(Connection& c, std::string_view key, std::string_view value);
Result<bool> kv_delete(Connection& c, std::string_view key);
Result<void> set_variable(Connection& c, std::string_view name, std::string_view value, std::string_view tags,
                          bool secret);
Result<bool> delete_variable(Connection& c, std::string_view name);
Result<bool> task_state_set(Connection& c, int64_t run_id, std::string_view scope, std::string_view key,
                            std::string_view value);
Result<bool> task_state_delete(Connection& c, int64_t run_id, std::string_view scope, std::string_view key);
Result<void> send_run_message(Connection& c, int64_t run_id, std::string_view topic, std::string_view payload);
Result<std::optional<std::string>> claim_run_message(Connection& c, int64_t run_id, std::string_view topic,
                                                     int64_t index);

// ---- Rules, firings, expectations ----

struct RuleWrite {
  std::optional<int64_t> id;
  std::string name;
  bool enabled = true;
  std::string source = "ui";
  std::optional<std::string> module;
  std::string spec;  // the RuleSpec as JSON text
};

struct NewExpectation {
  int64_t rule_id = 0;
  std::string key;
  std::optional<int64_t> run_id;
  std::optional<int64_t> flow_id;
  int64_t armed_at = 0;
  int64_t deadline = 0;
};

// Rewriting an id that names no rule fails with NotFound("rule").
Result<int64_t> upsert_rule(Connection& c, const RuleWrite& r);
Result<bool> delete_rule(Connection& c, int64_t rule_id);
// Changes only the enabled flag (and updated_at), leaving the stored spec untouched; false when no
// rule has that id.
Result<bool> set_rule_enabled(Connection& c, int64_t rule_id, bool enabled);
Result<std::size_t> prune_code_rules(Connection& c, const std::vector<int64_t>& keep_ids);
Result<int64_t> record_firing(Connection& c, int64_t rule_id, std::optional<int64_t> event_id,
                              std::optional<int64_t> run_id, std::string_view outcomes);
Result<void> set_firing_outcomes(Connection& c, int64_t firing_id, std::string_view outcomes);
Result<int64_t> arm_expectation(Connection& c, const NewExpectation& e);
Result<std::vector<int64_t>> disarm_expectations(Connection& c, int64_t rule_id, std::string_view key, int64_t at);
Result<bool> settle_expectation(Connection& c, int64_t expectation_id, std::string_view status);
Result<std::size_t> cancel_rule_expectations(Connection& c, int64_t rule_id);

// ---- Helpers shared by the command bodies ----

// Ids as decimal texts joined by ",".
std::string id_list(const std::vector<int64_t>& ids);
// Ids as a JSON array text, for "IN (SELECT value FROM json_each(?))".
std::string id_array(const std::vector<int64_t>& ids);
// Runs a SELECT without parameters that yields one integer.
Result<int64_t> count(Connection& c, SqlText sql);

}  // namespace tolvane_store::writer
