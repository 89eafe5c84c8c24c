// Run-event emission: which event a run's current state records ("run.failed", "run.late", ...),
// with its standard payload, the failure streak and the "flow.recovered" announcement, and the
// "flow.registered" announcements of start-up.
//
// Recording itself (storing the event, publishing it on the live stream, handing it to the rules)
// belongs to the shared server state; these functions reach it, and the store reads they need,
// through `EventSink` and plain rows, so the decisions stand on their own.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

namespace tolvane_server::events {

// What emission reads of a run as it now is.
struct RunView {
  // Views into the run that emission reads; the run outlives the call.
  std::int64_t id = 0;
  std::int64_t flow_id = 0;
  std::string_view flow;
  std::string_view project;
  std::string_view name;  // the run's name
  std::optional<std::int64_t> scheduled_time;
  const tolvane_core::json::Object* parameters = nullptr;  // none: no parameters
  std::string_view created_by;
  std::string_view state_type;  // the state type's JSON form: "Scheduled", "Failed", ...
  std::string_view state_name;
  std::optional<std::string_view> message;
  const tolvane_core::json::Object* details = nullptr;  // none: no details
};

// One row of the newest runs of a flow, newest first.
struct RecentRunState {
  std::int64_t id = 0;
  std::string state_type;
};

struct FlowView {
  std::int64_t id = 0;
  std::string name;
  std::string module;
  std::string project;
};

// Records one event; the result is dropped by the callers here.
using EventSink = std::function<void(std::string_view name, std::optional<std::int64_t> run_id,
                                     std::optional<std::int64_t> flow_id, tolvane_core::json::Value payload)>;
// The newest `limit` runs of a flow, or none when the read fails.
using RecentRuns = std::function<std::optional<std::vector<RecentRunState>>(std::int64_t flow_id, int limit)>;

// The event name of a state, or none ("AwaitingRetry", "AwaitingResource", Cancelling).
std::optional<std::string_view> run_event_name(std::string_view state_type, std::string_view state_name);

std::uint64_t failure_streak_before(const RecentRuns& recent, std::int64_t run_id, std::int64_t flow_id);

void emit_run_event(const EventSink& record, const RecentRuns& recent, const RunView& run);

// Announces the flows whose ids are live, in the order given.
void emit_registered_flows(const EventSink& record, std::span<const FlowView> flows,
                           const std::function<bool(std::int64_t)>& is_live);

}  // namespace tolvane_server::events
