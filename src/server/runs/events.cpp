/*
 * Turns a run's state, or a list of flows, into named events and hands each to a sink that the
 * caller supplies. For a run, the state's type and name first choose the event name, and a state
 * without one records nothing. The payload is then built around that name, with extra members for
 * failures, late runs, skips and retries. Failure and recovery events also look back over the
 * flow's recent runs through a second callback, so nothing here keeps state between calls.
 */
#include "server/runs/events.hpp"

#include "core/state.hpp"

namespace json = tolvane_core::json;

namespace tolvane_server::events {

// Names are tested before types because they are more specific: a Scheduled run named Late gives
// "run.late", not "run.scheduled".
std::optional<std::string_view> run_event_name(std::string_view type, std::string_view name) {
  using tolvane_core::as_str;
  using tolvane_core::StateName;
  using tolvane_core::StateType;
  if (name == as_str(StateName::Late)) return "run.late";
  if (name == as_str(StateName::Skipped)) return "run.skipped";
  if (name == as_str(StateName::Retrying)) return "run.retrying";
  if (type == as_str(StateType::Paused)) return "run.paused";
  // AwaitingRetry is a Scheduled state, so without this test, ahead of the type tests, a run
  // waiting for its retry would be announced as "run.scheduled".
  if (name == as_str(StateName::AwaitingResource) || name == as_str(StateName::AwaitingRetry)) return std::nullopt;
  if (type == as_str(StateType::Scheduled)) return name == "Resuming" ? "run.resumed" : "run.scheduled";
  if (type == as_str(StateType::Pending)) return "run.pending";
  if (type == as_str(StateType::Running)) return "run.running";
  if (type == as_str(StateType::Completed)) return "run.completed";
  if (type == as_str(StateType::Failed)) return "run.failed";
  if (type == as_str(StateType::Crashed)) return "run.crashed";
  if (type == as_str(StateType::Cancelled)) return "run.cancelled";
  // Reached by types without an event of their own, such as Cancelling.
  return std::nullopt;
}

// Counts Failed and Crashed runs from the front of the list until a Completed or Cancelled one, so
// the rows must come newest first. Other states neither count nor end the streak. With run 12
// given and 11 Crashed, 10 Failed, 9 Completed, the answer is 2.
std::uint64_t failure_streak_before(const RecentRuns& recent, std::int64_t run_id, std::int64_t flow_id) {
  auto rows = recent(flow_id, 50);
  // A failed lookup reads as no streak: a failure then reports 1 in a row, and a completion
  // records no recovery.
  if (!rows) return 0;
  std::uint64_t count = 0;
  for (const auto& r : *rows) {
    // Leaves out the run itself, whose own Completed state would otherwise end the walk at once,
    // and any newer runs.
    if (r.id >= run_id) continue;
    if (r.state_type == "Completed" || r.state_type == "Cancelled") break;
    if (r.state_type == "Failed" || r.state_type == "Crashed") ++count;
  }
  return count;
}

void emit_run_event(const EventSink& record, const RecentRuns& recent, const RunView& run) {
  auto name = run_event_name(run.state_type, run.state_name);
  if (!name) return;
  // The payload is built member by member, so that each value is made once in place (a list of
  // pairs would be copied into the object whole, the parameters' tree included).
  json::Object payload;
  payload.emplace("state", json::Value(run.state_name));
  payload.emplace("state_type", json::Value(run.state_type));
  payload.emplace("message", run.message ? json::Value(*run.message) : json::Value());
  payload.emplace("flow", json::Value(run.flow));
  payload.emplace("project", json::Value(run.project));
  payload.emplace("parameters", json::Value(run.parameters ? *run.parameters : json::Object{}));
  payload.emplace("created_by", json::Value(run.created_by));
  // The streak excludes this run, hence the 1 added for it.
  if (*name == "run.failed" || *name == "run.crashed")
    payload["failures_in_a_row"] = json::Value(failure_streak_before(recent, run.id, run.flow_id) + 1);
  const json::Value scheduled = run.scheduled_time ? json::Value(*run.scheduled_time) : json::Value();
  if (*name == "run.late") {
    payload["scheduled_time"] = scheduled;
    payload["name"] = json::Value(run.name);
  }
  if (*name == "run.skipped" && run.details) {
    if (auto reason = run.details->find("reason"); reason != run.details->end()) {
      payload["reason"] = reason->second;
      // A missed start deadline says when the run was due.
      if (reason->second == json::Value("missed_start_deadline")) payload["scheduled_time"] = scheduled;
    }
  }
  // A retry attempt starts with the failure it retries: its message above, its details (the
  // traceback, which retry of how many) here, so each failed attempt stays in the run's events.
  if (*name == "run.retrying") payload["details"] = run.details ? json::Value(*run.details) : json::Value();
  record(*name, run.id, run.flow_id, json::Value(std::move(payload)));
  // Recorded after "run.completed", and only when the completion ends a streak of at least one
  // failure.
  if (*name == "run.completed") {
    std::uint64_t streak = failure_streak_before(recent, run.id, run.flow_id);
    if (streak > 0)
      record("flow.recovered", run.id, run.flow_id,
             json::Value::object({{"flow", json::Value(run.flow)},
                                  {"project", json::Value(run.project)},
                                  {"failures", json::Value(streak)},
                                  {"run_id", json::Value(run.id)}}));
  }
}

void emit_registered_flows(const EventSink& record, std::span<const FlowView> flows,
                           const std::function<bool(std::int64_t)>& is_live) {
  // These events belong to a flow alone, so they carry no run id; flows that `is_live` rejects are
  // passed over.
  for (const auto& f : flows) {
    if (!is_live(f.id)) continue;
    record("flow.registered", std::nullopt, f.id,
           json::Value::object({{"flow", json::Value(f.name)},
                                {"module", json::Value(f.module)},
                                {"project", json::Value(f.project)}}));
  }
}

}  // namespace tolvane_server::events
