// The store's blocking write methods: each sends one write command to the writer thread and
// returns its reply, which comes after the commit of the batch that held it (so a successful
// return is visible to every later read). WriterGone when the writer has stopped.
//
// Callers that write many rows in one step use the list forms (create_runs, append_events,
// append_logs), which commit or fail as a whole.
#pragma once

#include "store/commands/commands.hpp"
#include "store/store.hpp"

namespace tolvane_store {

using writer::Result;

// Runs and task runs
Result<std::pair<int64_t, tolvane_core::Id>> create_run_full(Store& s, writer::CreateRun run);
Result<std::vector<std::pair<int64_t, tolvane_core::Id>>> create_runs(Store& s, std::vector<writer::CreateRun> runs);
Result<int64_t> claim_run(Store& s, int64_t run_id, std::string_view host, std::optional<int64_t> processor,
                          std::optional<std::string_view> source_hash);
Result<tolvane_core::State> transition_run(Store& s, int64_t run_id, tolvane_core::State state, bool force);
Result<std::vector<int64_t>> transition_runs(Store& s, std::vector<int64_t> run_ids, tolvane_core::State state);
// Ends the task runs that ended runs left unfinished; how many (writer::end_task_runs_of_ended_runs).
Result<int64_t> end_task_runs_of_ended_runs(Store& s);
Result<tolvane_core::State> transition_task_run(Store& s, int64_t task_run_id, tolvane_core::State state, bool force);
Result<void> set_run_priority(Store& s, int64_t run_id, int64_t priority);
Result<bool> merge_run_attributes(Store& s, int64_t run_id, std::string_view patch);
Result<void> set_run_engine(Store& s, int64_t run_id, std::optional<int64_t> engine_pid,
                            std::optional<std::string_view> engine_id);
Result<bool> reschedule_run(Store& s, int64_t run_id, int64_t scheduled_time, std::string_view parameters);
Result<bool> delete_run(Store& s, int64_t run_id);
// delete_run answering the run it removed: its flow and the state it was deleted in.
Result<std::optional<writer::DeletedRun>> delete_run_returning(Store& s, int64_t run_id);
Result<std::pair<int64_t, tolvane_core::Id>> create_task_run(Store& s, writer::CreateTaskRun t);
Result<std::size_t> append_logs(Store& s, std::vector<writer::NewLog> lines);
Result<writer::ReportOutcome> apply_report(Store& s, int64_t run_id, std::vector<writer::ReportEvent> events);

// Flows
Result<int64_t> upsert_flow_full(Store& s, writer::UpsertFlow flow);
Result<void> set_flow_error(Store& s, int64_t flow_id, std::optional<std::string_view> error);
// `task_runs`, when given, receives the task runs deleted with the flow's runs by state type.
Result<bool> delete_flow(Store& s, int64_t flow_id, writer::TaskRunStates* task_runs = nullptr);
Result<std::size_t> delete_flow_rows(Store& s, writer::FlowRowKind kind, std::vector<int64_t> flow_ids, int64_t limit);
Result<writer::DeletedCounts> delete_flows(Store& s, std::vector<int64_t> flow_ids);
Result<std::variant<writer::DeletedCounts, writer::BusyFlows>> delete_flows_if_idle(Store& s,
                                                                                   std::vector<int64_t> flow_ids);

// Retention and reset
// Each is one short command; retention sends its batches as several of them, so that other writes
// are served in between.
Result<std::size_t> delete_expired(Store& s, std::string_view table, int64_t cutoff, int64_t limit);
Result<std::vector<writer::ExpiredRun>> delete_expired_runs(Store& s, int64_t cutoff, int64_t failed_cutoff,
                                                            int64_t keep, int64_t limit);
Result<writer::ClearedRefs> clear_result_refs(Store& s, int64_t cutoff, int64_t after, int64_t runs);
Result<writer::DeletedCounts> reset(Store& s, bool everything, std::vector<int64_t> keep_flows);

// Events and artifacts
Result<std::pair<tolvane_core::Event, tolvane_core::Id>> append_event(Store& s, writer::NewEvent event);
Result<std::vector<std::pair<tolvane_core::Event, tolvane_core::Id>>> append_events(Store& s,
                                                                                    std::vector<writer::NewEvent> events);
Result<int64_t> upsert_artifact(Store& s, writer::UpsertArtifact artifact);

// Schedules and backfills
Result<int64_t> upsert_schedule(Store& s, writer::ScheduleWrite schedule);
Result<bool> patch_schedule(Store& s, int64_t schedule_id, writer::SchedulePatch patch);
Result<bool> delete_schedule(Store& s, int64_t schedule_id);
Result<std::size_t> add_skips(Store& s, int64_t schedule_id, std::vector<int64_t> fire_times,
                              std::string_view created_by);
Result<std::size_t> delete_skips(Store& s, int64_t schedule_id, std::vector<int64_t> fire_times);
Result<std::size_t> delete_skips_before(Store& s, int64_t schedule_id, int64_t fire_time);
Result<std::vector<int64_t>> sync_skip_marks(Store& s, int64_t schedule_id);
Result<std::vector<writer::DeletedRun>> drop_unstarted_runs(Store& s, int64_t schedule_id);
Result<std::pair<int64_t, tolvane_core::Id>> create_backfill(Store& s, writer::CreateBackfill backfill);
Result<void> cancel_backfill(Store& s, int64_t backfill_id);
Result<writer::CreatedBackfill> create_backfill_runs(Store& s, writer::CreateBackfillRuns backfill);

// Key-value rows, variables, task state, run messages
Result<void> kv_set(Store& s, std::string_view key, std::string_view value);
Result<bool> kv_delete(Store& s, std::string_view key);
Result<void> set_variable(Store& s, std::string_view name, std::string_view value, std::string_view tags, bool secret);
Result<bool> delete_variable(Store& s, std::string_view name);
Result<bool> task_state_set(Store& s, int64_t run_id, std::string_view scope, std::string_view key,
                            std::string_view value);
Result<bool> task_state_delete(Store& s, int64_t run_id, std::string_view scope, std::string_view key);
Result<void> send_run_message(Store& s, int64_t run_id, std::string_view topic, std::string_view payload);
Result<std::optional<std::string>> run_message_claim(Store& s, int64_t run_id, std::string_view topic, int64_t index);

// Rules, firings, expectations
Result<int64_t> upsert_rule(Store& s, writer::RuleWrite rule);
Result<bool> delete_rule(Store& s, int64_t rule_id);
// Changes only the rule's enabled flag; false when no rule has that id.
Result<bool> set_rule_enabled(Store& s, int64_t rule_id, bool enabled);
Result<std::size_t> prune_code_rules(Store& s, std::vector<int64_t> keep_ids);
Result<int64_t> record_firing(Store& s, int64_t rule_id, std::optional<int64_t> event_id, std::optional<int64_t> run_id,
                              std::string_view outcomes);
Result<void> set_firing_outcomes(Store& s, int64_t firing_id, std::string_view outcomes);
Result<int64_t> arm_expectation(Store& s, writer::NewExpectation expectation);
Result<std::vector<int64_t>> disarm_expectations(Store& s, int64_t rule_id, std::string_view key, int64_t at);
Result<bool> settle_expectation(Store& s, int64_t expectation_id, std::string_view status);
Result<std::size_t> cancel_rule_expectations(Store& s, int64_t rule_id);

}  // namespace tolvane_store
