// Run dispatch: queue admission with concurrency limits and overlap policies, superseding,
// resource needs, downstream triggering (plain `after` and fan-in), failure windows, crash
// handling and run timeouts. Everything here is best effort: store failures and refused
// transitions end the work concerned without a message.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/model/flow.hpp"
#include "core/model/flow_options.hpp"
#include "core/model/run.hpp"
#include "server/engines/supervisor_port.hpp"

namespace tolvane_server {
class AppState;
}

namespace tolvane_server::dispatch {

using StatePtr = std::shared_ptr<AppState>;

void enqueue_run(const StatePtr& state, const tolvane_core::Run& run, const tolvane_core::Flow& flow);
void supersede(const StatePtr& state, std::int64_t flow_id, const tolvane_core::Run& run);
Needs run_needs(const StatePtr& state, const tolvane_core::Flow& flow, const tolvane_core::FlowOptions& options,
                const tolvane_core::Run& run);
// The resource pool that bounds a flow's concurrent runs (its max_concurrent): "flow:<project>/<name>".
std::string flow_pool(const tolvane_core::Flow& flow);
// The total of the run's backfill pool: the backfill's concurrency (at least 1), when it has one.
void set_backfill_total(const StatePtr& state, const tolvane_core::Run& run);
// The total of the flow's pool: its concurrency limit (max_concurrent), when it has one.
void set_flow_total(AppState& state, const tolvane_core::Flow& flow, const tolvane_core::FlowOptions& opts);
// The queue priority of a run: its own, raised to the inherited priority of its flow.
std::int64_t effective_priority(const StatePtr& state, const tolvane_core::Run& run);
bool name_is_terminal(std::string_view name);
// A failed run waiting for its retry: Scheduled "AwaitingRetry".
bool awaiting_retry(const tolvane_core::State& s);
// When the retry of a run in `s` (AwaitingRetry) falls due: its "retry_at", else at once.
std::int64_t retry_due(const tolvane_core::State& s);

void trigger_dependents_at(const StatePtr& state, const tolvane_core::Flow& upstream, const tolvane_core::Run& run,
                           unsigned depth);

void disable_window(const StatePtr& state, std::int64_t flow_id, const tolvane_core::FlowOptions& options,
                    std::int64_t run_id);
void crash_run(const StatePtr& state, std::int64_t run_id, const std::string& text);
void flow_timeout(const StatePtr& state, std::int64_t run_id);

}  // namespace tolvane_server::dispatch
