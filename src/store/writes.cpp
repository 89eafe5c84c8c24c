// The blocking write methods: one write command each.
#include "store/writes.hpp"

namespace tolvane_store {

namespace w = writer;

// A move refuses (and fails on a missing row) before it writes: only a failing statement can stop
// it part-way, so it needs no savepoint of its own.
constexpr auto NO_SAVEPOINT = w::Placement::NoSavepoint;

// The caller's arguments are packed into a lambda that owns its copies, and Store::write is given
// that lambda to run against a Connection. The writer function of the matching purpose, here
// w::create_run, does the actual work, and its Result comes back unchanged. The methods below
// follow the same pattern, so a change to what a write does belongs in the writer namespace, while
// a change to how arguments travel belongs here. Taking run by value lets a caller move it in
// without a copy.
Result<std::pair<int64_t, tolvane_core::Id>> create_run_full(Store& s, writer::CreateRun run) {
  return s.write([run = std::move(run)](Connection& c) mutable -> Result<std::pair<int64_t, tolvane_core::Id>> { return w::create_run(c, run); });
}

// The whole vector goes to the writer in a single call, so the batch is one write rather than a
// loop over create_run_full. An empty vector is not filtered out here; it still goes through
// write.
Result<std::vector<std::pair<int64_t, tolvane_core::Id>>> create_runs(Store& s, std::vector<writer::CreateRun> runs) {
  return s.write([runs = std::move(runs)](Connection& c) mutable -> Result<std::vector<std::pair<int64_t, tolvane_core::Id>>> { return w::create_runs(c, runs); });
}

// The views are turned into owned strings before the lambda is built, so the closure does not
// depend on the caller's buffers. The processor is an optional integer and can be captured as it
// is.
Result<int64_t> claim_run(Store& s, int64_t run_id, std::string_view host, std::optional<int64_t> processor,
                          std::optional<std::string_view> source_hash) {
  // An optional view needs two conversions: to an optional string for ownership, then back to an
  // optional view for the writer. Absence survives both steps: nullopt stays nullopt, while a
  // present but empty hash stays present. In the capture list the right-hand source_hash is the
  // parameter; inside the body the name means the captured string, which the view handed to the
  // writer points into.
  return s.write([run_id, host = std::string(host), processor, source_hash = source_hash ? std::optional<std::string>(*source_hash) : std::nullopt](Connection& c) mutable -> Result<int64_t> { return w::claim_run(c, run_id, host, processor, source_hash ? std::optional<std::string_view>(*source_hash) : std::nullopt); });
}

// Shares w::transition with transition_task_run; the Target value tells the writer which kind of
// id it has been given. Both ids are plain int64_t, so the compiler cannot catch a run id passed
// with the wrong target.
Result<tolvane_core::State> transition_run(Store& s, int64_t run_id, tolvane_core::State state, bool force) {
  // The body moves state out of the closure, which is why the lambda has to be mutable and why it
  // is good for one run: a second call would hand the writer a moved-from state.
  return s.write([run_id, state = std::move(state), force](Connection& c) mutable -> Result<tolvane_core::State> { return w::transition(c, w::Target::Run, run_id, std::move(state), force); }, NO_SAVEPOINT);
}

// Unlike the single move, this leaves the placement argument at its default. The reasoning behind
// NO_SAVEPOINT covers one move that refuses before it writes, and a batch may already have moved
// earlier runs when a later one fails.
Result<std::vector<int64_t>> transition_runs(Store& s, std::vector<int64_t> run_ids, tolvane_core::State state) {
  return s.write([run_ids = std::move(run_ids), state = std::move(state)](Connection& c) mutable -> Result<std::vector<int64_t>> { return w::transition_runs(c, run_ids, state); });
}

// Takes nothing from the caller, so the lambda has no captures; the writer has to find the
// affected rows by itself.
Result<int64_t> end_task_runs_of_ended_runs(Store& s) {
  return s.write([](Connection& c) -> Result<int64_t> { return w::end_task_runs_of_ended_runs(c); });
}

Result<tolvane_core::State> transition_task_run(Store& s, int64_t task_run_id, tolvane_core::State state, bool force) {
  // The same single-use closure as in transition_run, because state is moved out here too.
  return s.write([task_run_id, state = std::move(state), force](Connection& c) mutable -> Result<tolvane_core::State> { return w::transition(c, w::Target::TaskRun, task_run_id, std::move(state), force); }, NO_SAVEPOINT);
}

Result<void> set_run_priority(Store& s, int64_t run_id, int64_t priority) {
  return s.write([run_id, priority](Connection& c) mutable -> Result<void> { return w::set_run_priority(c, run_id, priority); });
}

Result<bool> merge_run_attributes(Store& s, int64_t run_id, std::string_view patch) {
  // The patch is copied by length, so the view needs no terminating zero and embedded zero bytes
  // are kept.
  return s.write([run_id, patch = std::string(patch)](Connection& c) mutable -> Result<bool> { return w::merge_run_attributes(c, run_id, patch); });
}

// Each optional is forwarded separately, so a caller can pass a pid without an id or the reverse.
// What a nullopt does to the stored value is decided in w::set_run_engine.
Result<void> set_run_engine(Store& s, int64_t run_id, std::optional<int64_t> engine_pid,
                            std::optional<std::string_view> engine_id) {
  return s.write([run_id, engine_pid, engine_id = engine_id ? std::optional<std::string>(*engine_id) : std::nullopt](Connection& c) mutable -> Result<void> { return w::set_run_engine(c, run_id, engine_pid, engine_id ? std::optional<std::string_view>(*engine_id) : std::nullopt); });
}

Result<bool> reschedule_run(Store& s, int64_t run_id, int64_t scheduled_time, std::string_view parameters) {
  return s.write([run_id, scheduled_time, parameters = std::string(parameters)](Connection& c) mutable -> Result<bool> { return w::reschedule_run(c, run_id, scheduled_time, parameters); });
}

// Built on delete_run_returning, so both forms of deletion take the same path. The optional is
// reduced to a bool: a returned DeletedRun gives true, an empty optional gives false.
Result<bool> delete_run(Store& s, int64_t run_id) {
  TV_LET(auto deleted, delete_run_returning(s, run_id));
  return deleted.has_value();
}

// Use this form when the details of the removed run are still needed after the delete; delete_run
// throws them away. An empty optional is a successful Result, distinct from an error.
Result<std::optional<writer::DeletedRun>> delete_run_returning(Store& s, int64_t run_id) {
  return s.write([run_id](Connection& c) mutable -> Result<std::optional<writer::DeletedRun>> {
    return w::delete_run(c, run_id);
  });
}

Result<std::pair<int64_t, tolvane_core::Id>> create_task_run(Store& s, writer::CreateTaskRun t) {
  return s.write([t = std::move(t)](Connection& c) mutable -> Result<std::pair<int64_t, tolvane_core::Id>> { return w::create_task_run(c, t); });
}

Result<std::size_t> append_logs(Store& s, std::vector<writer::NewLog> lines) {
  return s.write([lines = std::move(lines)](Connection& c) mutable -> Result<std::size_t> { return w::append_logs(c, lines); });
}

// The events travel as one vector in their given order, and one ReportOutcome answers for the
// whole report.
Result<writer::ReportOutcome> apply_report(Store& s, int64_t run_id, std::vector<writer::ReportEvent> events) {
  return s.write([run_id, events = std::move(events)](Connection& c) mutable -> Result<writer::ReportOutcome> { return w::apply_report(c, run_id, events); });
}

Result<int64_t> upsert_flow_full(Store& s, writer::UpsertFlow flow) {
  return s.write([flow = std::move(flow)](Connection& c) mutable -> Result<int64_t> { return w::upsert_flow(c, flow); });
}

Result<void> set_flow_error(Store& s, int64_t flow_id, std::optional<std::string_view> error) {
  return s.write([flow_id, error = error ? std::optional<std::string>(*error) : std::nullopt](Connection& c) mutable -> Result<void> { return w::set_flow_error(c, flow_id, error ? std::optional<std::string_view>(*error) : std::nullopt); });
}

// The task_runs pointer is captured as a pointer, not as a copy of what it points to. The object
// behind it belongs to the caller and must stay alive until this call returns. It is the one
// argument in these methods that the closure does not own.
Result<bool> delete_flow(Store& s, int64_t flow_id, writer::TaskRunStates* task_runs) {
  return s.write([flow_id, task_runs](Connection& c) mutable -> Result<bool> { return w::delete_flow(c, flow_id, task_runs); });
}

// The limit is passed on with the ids, and the count comes back, so a caller can work through a
// large set in several smaller writes.
Result<std::size_t> delete_flow_rows(Store& s, writer::FlowRowKind kind, std::vector<int64_t> flow_ids, int64_t limit) {
  return s.write([kind = std::move(kind), flow_ids = std::move(flow_ids), limit](Connection& c) mutable -> Result<std::size_t> { return w::delete_flow_rows(c, kind, flow_ids, limit); });
}

Result<writer::DeletedCounts> delete_flows(Store& s, std::vector<int64_t> flow_ids) {
  return s.write([flow_ids = std::move(flow_ids)](Connection& c) mutable -> Result<writer::DeletedCounts> { return w::delete_flows(c, flow_ids); });
}

// Success has two shapes here: DeletedCounts or BusyFlows. A caller must look at which alternative
// the variant holds, since a successful Result alone does not mean that anything was deleted.
Result<std::variant<writer::DeletedCounts, writer::BusyFlows>> delete_flows_if_idle(Store& s,
                                                                                   std::vector<int64_t> flow_ids) {
  using Outcome = std::variant<w::DeletedCounts, w::BusyFlows>;
  // The idle check and the delete are asked for in one writer call, so the caller needs no
  // separate check before its write. This lambda is not mutable, so the writer receives flow_ids
  // as const.
  return s.write([flow_ids = std::move(flow_ids)](Connection& c) -> Result<Outcome> {
    return w::delete_flows_if_idle(c, flow_ids);
  });
}

Result<std::size_t> delete_expired(Store& s, std::string_view table, int64_t cutoff, int64_t limit) {
  return s.write([table = std::string(table), cutoff, limit](Connection& c) mutable -> Result<std::size_t> { return w::delete_expired(c, table, cutoff, limit); });
}

// Four neighbouring int64_t parameters go through in the same order as the writer takes them.
// Swapping two, such as cutoff and failed_cutoff, would still compile, so check the order at each
// call site.
Result<std::vector<writer::ExpiredRun>> delete_expired_runs(Store& s, int64_t cutoff, int64_t failed_cutoff,
                                                            int64_t keep, int64_t limit) {
  return s.write([cutoff, failed_cutoff, keep, limit](Connection& c) mutable -> Result<std::vector<writer::ExpiredRun>> { return w::delete_expired_runs(c, cutoff, failed_cutoff, keep, limit); });
}

// All three numbers share one type as well, so their order is the only thing that tells them
// apart.
Result<writer::ClearedRefs> clear_result_refs(Store& s, int64_t cutoff, int64_t after, int64_t runs) {
  return s.write([cutoff, after, runs](Connection& c) mutable -> Result<writer::ClearedRefs> { return w::clear_result_refs(c, cutoff, after, runs); });
}

// Both everything and keep_flows reach the writer whatever their combination; no precedence
// between them is settled here.
Result<writer::DeletedCounts> reset(Store& s, bool everything, std::vector<int64_t> keep_flows) {
  return s.write([everything, keep_flows = std::move(keep_flows)](Connection& c) mutable -> Result<writer::DeletedCounts> { return w::reset(c, everything, keep_flows); });
}

Result<std::pair<tolvane_core::Event, tolvane_core::Id>> append_event(Store& s, writer::NewEvent event) {
  return s.write([event = std::move(event)](Connection& c) mutable -> Result<std::pair<tolvane_core::Event, tolvane_core::Id>> { return w::append_event(c, event); });
}

// Returns a vector of pairs, where append_event returns a single pair, and sends the batch through
// one write.
Result<std::vector<std::pair<tolvane_core::Event, tolvane_core::Id>>> append_events(Store& s, std::vector<writer::NewEvent> events) {
  return s.write([events = std::move(events)](Connection& c) mutable -> Result<std::vector<std::pair<tolvane_core::Event, tolvane_core::Id>>> { return w::append_events(c, events); });
}

Result<int64_t> upsert_artifact(Store& s, writer::UpsertArtifact artifact) {
  return s.write([artifact = std::move(artifact)](Connection& c) mutable -> Result<int64_t> { return w::upsert_artifact(c, artifact); });
}

Result<int64_t> upsert_schedule(Store& s, writer::ScheduleWrite schedule) {
  return s.write([schedule = std::move(schedule)](Connection& c) mutable -> Result<int64_t> { return w::upsert_schedule(c, schedule); });
}

Result<bool> patch_schedule(Store& s, int64_t schedule_id, writer::SchedulePatch patch) {
  return s.write([schedule_id, patch = std::move(patch)](Connection& c) mutable -> Result<bool> { return w::patch_schedule(c, schedule_id, patch); });
}

Result<bool> delete_schedule(Store& s, int64_t schedule_id) {
  return s.write([schedule_id](Connection& c) mutable -> Result<bool> { return w::delete_schedule(c, schedule_id); });
}

// The two arguments are taken over differently: the vector is moved into the closure, while
// created_by is a view and has to be copied.
Result<std::size_t> add_skips(Store& s, int64_t schedule_id, std::vector<int64_t> fire_times,
                              std::string_view created_by) {
  return s.write([schedule_id, fire_times = std::move(fire_times), created_by = std::string(created_by)](Connection& c) mutable -> Result<std::size_t> { return w::add_skips(c, schedule_id, fire_times, created_by); });
}

Result<std::size_t> delete_skips(Store& s, int64_t schedule_id, std::vector<int64_t> fire_times) {
  return s.write([schedule_id, fire_times = std::move(fire_times)](Connection& c) mutable -> Result<std::size_t> { return w::delete_skips(c, schedule_id, fire_times); });
}

Result<std::size_t> delete_skips_before(Store& s, int64_t schedule_id, int64_t fire_time) {
  return s.write([schedule_id, fire_time](Connection& c) mutable -> Result<std::size_t> { return w::delete_skips_before(c, schedule_id, fire_time); });
}

Result<std::vector<int64_t>> sync_skip_marks(Store& s, int64_t schedule_id) {
  return s.write([schedule_id](Connection& c) mutable -> Result<std::vector<int64_t>> { return w::sync_skip_marks(c, schedule_id); });
}

Result<std::vector<writer::DeletedRun>> drop_unstarted_runs(Store& s, int64_t schedule_id) {
  return s.write([schedule_id](Connection& c) mutable -> Result<std::vector<writer::DeletedRun>> { return w::drop_unstarted_runs(c, schedule_id); });
}

Result<std::pair<int64_t, tolvane_core::Id>> create_backfill(Store& s, writer::CreateBackfill backfill) {
  return s.write([backfill = std::move(backfill)](Connection& c) mutable -> Result<std::pair<int64_t, tolvane_core::Id>> { return w::create_backfill(c, backfill); });
}

// A separate write from create_backfill, with its own input and result types. Nothing here joins
// the two, so calling both makes two independent writes.
Result<writer::CreatedBackfill> create_backfill_runs(Store& s, writer::CreateBackfillRuns backfill) {
  return s.write([backfill = std::move(backfill)](Connection& c) mutable -> Result<writer::CreatedBackfill> {
    return w::create_backfill_runs(c, backfill);
  });
}

Result<void> cancel_backfill(Store& s, int64_t backfill_id) {
  return s.write([backfill_id](Connection& c) mutable -> Result<void> { return w::cancel_backfill(c, backfill_id); });
}

Result<void> kv_set(Store& s, std::string_view key, std::string_view value) {
  return s.write([key = std::string(key), value = std::string(value)](Connection& c) mutable -> Result<void> { return w::kv_set(c, key, value); });
}

// The bool sits inside the Result: an error means that the write failed, while false is an answer
// from a write that succeeded. Check the Result before reading the value.
Result<bool> kv_delete(Store& s, std::string_view key) {
  return s.write([key = std::string(key)](Connection& c) mutable -> Result<bool> { return w::kv_delete(c, key); });
}

Result<void> set_variable(Store& s, std::string_view name, std::string_view value, std::string_view tags, bool secret) {
  return s.write([name = std::string(name), value = std::string(value), tags = std::string(tags), secret](Connection& c) mutable -> Result<void> { return w::set_variable(c, name, value, tags, secret); });
}

Result<bool> delete_variable(Store& s, std::string_view name) {
  return s.write([name = std::string(name)](Connection& c) mutable -> Result<bool> { return w::delete_variable(c, name); });
}

// Scope, key and value are all string views, so a swapped pair compiles without complaint; keep
// the order the same as in the writer call.
Result<bool> task_state_set(Store& s, int64_t run_id, std::string_view scope, std::string_view key,
                            std::string_view value) {
  return s.write([run_id, scope = std::string(scope), key = std::string(key), value = std::string(value)](Connection& c) mutable -> Result<bool> { return w::task_state_set(c, run_id, scope, key, value); });
}

Result<bool> task_state_delete(Store& s, int64_t run_id, std::string_view scope, std::string_view key) {
  return s.write([run_id, scope = std::string(scope), key = std::string(key)](Connection& c) mutable -> Result<bool> { return w::task_state_delete(c, run_id, scope, key); });
}

Result<void> send_run_message(Store& s, int64_t run_id, std::string_view topic, std::string_view payload) {
  return s.write([run_id, topic = std::string(topic), payload = std::string(payload)](Connection& c) mutable -> Result<void> { return w::send_run_message(c, run_id, topic, payload); });
}

// Goes through write although it hands back a message, because claiming is a writer operation.
// Nullopt and an empty string are different answers: the second is a claimed message with an empty
// payload.
Result<std::optional<std::string>> run_message_claim(Store& s, int64_t run_id, std::string_view topic, int64_t index) {
  return s.write([run_id, topic = std::string(topic), index](Connection& c) mutable -> Result<std::optional<std::string>> { return w::claim_run_message(c, run_id, topic, index); });
}

Result<int64_t> upsert_rule(Store& s, writer::RuleWrite rule) {
  return s.write([rule = std::move(rule)](Connection& c) mutable -> Result<int64_t> { return w::upsert_rule(c, rule); });
}

Result<bool> delete_rule(Store& s, int64_t rule_id) {
  return s.write([rule_id](Connection& c) mutable -> Result<bool> { return w::delete_rule(c, rule_id); });
}

Result<bool> set_rule_enabled(Store& s, int64_t rule_id, bool enabled) {
  return s.write([rule_id, enabled](Connection& c) mutable -> Result<bool> { return w::set_rule_enabled(c, rule_id, enabled); });
}

// The ids are passed on as the ones to keep. An empty list is forwarded like any other and is not
// treated as a request to do nothing.
Result<std::size_t> prune_code_rules(Store& s, std::vector<int64_t> keep_ids) {
  return s.write([keep_ids = std::move(keep_ids)](Connection& c) mutable -> Result<std::size_t> { return w::prune_code_rules(c, keep_ids); });
}

// The event and run ids are independent optionals of the same type, so one or both may be absent,
// and their order matters. Being plain integers inside, they need none of the string conversions
// used for optional views.
Result<int64_t> record_firing(Store& s, int64_t rule_id, std::optional<int64_t> event_id, std::optional<int64_t> run_id,
                              std::string_view outcomes) {
  return s.write([rule_id, event_id, run_id, outcomes = std::string(outcomes)](Connection& c) mutable -> Result<int64_t> { return w::record_firing(c, rule_id, event_id, run_id, outcomes); });
}

Result<void> set_firing_outcomes(Store& s, int64_t firing_id, std::string_view outcomes) {
  return s.write([firing_id, outcomes = std::string(outcomes)](Connection& c) mutable -> Result<void> { return w::set_firing_outcomes(c, firing_id, outcomes); });
}

Result<int64_t> arm_expectation(Store& s, writer::NewExpectation expectation) {
  return s.write([expectation = std::move(expectation)](Connection& c) mutable -> Result<int64_t> { return w::arm_expectation(c, expectation); });
}

// Returns the ids from the writer rather than a count, unlike cancel_rule_expectations, so a
// caller can act on the individual expectations.
Result<std::vector<int64_t>> disarm_expectations(Store& s, int64_t rule_id, std::string_view key, int64_t at) {
  return s.write([rule_id, key = std::string(key), at](Connection& c) mutable -> Result<std::vector<int64_t>> { return w::disarm_expectations(c, rule_id, key, at); });
}

Result<bool> settle_expectation(Store& s, int64_t expectation_id, std::string_view status) {
  return s.write([expectation_id, status = std::string(status)](Connection& c) mutable -> Result<bool> { return w::settle_expectation(c, expectation_id, status); });
}

// Works on one rule's expectations in its own write. The delete_rule wrapper does not call it, so
// a caller that uses both issues two writes.
Result<std::size_t> cancel_rule_expectations(Store& s, int64_t rule_id) {
  return s.write([rule_id](Connection& c) mutable -> Result<std::size_t> { return w::cancel_rule_expectations(c, rule_id); });
}

}  // namespace tolvane_store
