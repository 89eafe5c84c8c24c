// The flows endpoint family: the flow list with its summaries (recent runs, triggers, upstreams,
// schedules and the health verdict), one flow's summary, and the deletion of a flow that this
// server does not serve itself.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/json/value.hpp"
#include "core/model/flow.hpp"
#include "core/model/flow_options.hpp"
#include "server/runs/index.hpp"
#include "store/error.hpp"
#include "store/read/records.hpp"

namespace tolvane_server {
class AppState;
}

namespace tolvane_server::api {

class Handlers;

// The health verdict of a flow.
struct FlowHealth {
  std::string status = "PASS";  // "PASS", "WARN" or "FAIL"
  std::vector<std::string> reasons;
  std::optional<std::int64_t> last_completed_at;
  std::optional<std::int64_t> deadline;
};

struct FlowSummary {
  tolvane_core::Flow flow;  // decorated: `live` and `group` filled in
  std::vector<tolvane_store::read::RecentRunState> recent_runs;  // at most ten, newest first
  std::vector<std::string> triggers;
  std::optional<std::string> triggered_by;
  std::vector<std::string> upstreams;
  std::optional<std::string> batch_key;
  std::vector<tolvane_core::json::Value> schedules;  // ScheduleRow JSON forms, by schedule id
  std::optional<FlowHealth> health;
};

// The JSON texts: the flow record's fifteen keys, then the seven summary keys.
std::string to_json(const FlowHealth& h);
std::string to_json(const FlowSummary& s);

struct FlowsQuery {
  std::optional<std::string> project;
  std::optional<std::string> group;
};

// (project, upstream flow name) -> names of that project's flows that run after it.
using TriggerMap = std::map<std::pair<std::string, std::string>, std::vector<std::string>>;
TriggerMap triggers_by_upstream(const std::vector<tolvane_core::Flow>& flows);

// The verdict alone (null when the flow sets none of fresh_within, expect_by, expected_duration,
// overdue_factor). `active` is what the active-run index holds of the flow, with its Running runs
// selected. `now` is microseconds since the epoch.
std::optional<FlowHealth> health_verdict(const tolvane_core::Flow& flow, const tolvane_core::FlowOptions& options,
                                         const ActiveIndex::FlowActivity& active,
                                         const std::vector<tolvane_store::read::RecentRunState>& recent,
                                         std::optional<std::int64_t> last_completed,
                                         const std::unordered_map<std::int64_t, std::optional<std::int64_t>>& starts,
                                         std::int64_t now);

// One summary from the gathered inputs; never fails.
FlowSummary summarize(const AppState& state, tolvane_core::Flow flow, const tolvane_core::FlowOptions& options,
                      std::vector<std::string> triggers, const ActiveIndex::FlowActivity& active,
                      std::vector<tolvane_store::read::RecentRunState> recent,
                      std::vector<tolvane_core::json::Value> schedules, std::optional<std::int64_t> last_completed,
                      const std::unordered_map<std::int64_t, std::optional<std::int64_t>>& starts);

// The summaries of the listed flows, in the store's order (project, then name).
std::expected<std::vector<FlowSummary>, tolvane_store::StoreError> flow_summaries(AppState& state,
                                                                                  const FlowsQuery& query);

// GET /api/flows, GET /api/flows/{id}, DELETE /api/flows/{id}; also registers the health,
// server-information and result routes.
void register_flows_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);

}  // namespace tolvane_server::api
