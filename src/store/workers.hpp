// Remote-worker rows: registration, heartbeats, flow lists, state and processor count on the
// writer thread; reads of workers and of the runs they executed on reader connections.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "core/json/value.hpp"
#include "core/model/artifact.hpp"
#include "store/commands/commands.hpp"
#include "store/row.hpp"
#include "store/store.hpp"

namespace tolvane_store::workers {

using writer::Result;

struct HostFlowCounts {
  std::string flow;
  int64_t completed = 0, failed = 0, crashed = 0, cancelled = 0, running = 0;
  std::optional<int64_t> last_completed_at;
  friend bool operator==(const HostFlowCounts&, const HostFlowCounts&) = default;
};

// (run id, flow name, processor, state type, start time, end time)
using HostRun = std::tuple<int64_t, std::string, std::optional<int64_t>, std::optional<std::string>,
                           std::optional<int64_t>, std::optional<int64_t>>;

// Writes (the time of registration and heartbeat is taken on the calling thread).
Result<int64_t> register_worker(Store& s, std::string_view name, std::string_view version, int64_t cpus,
                                int64_t processors, const tolvane_core::json::Object& labels,
                                const std::vector<std::string>& shared_paths, const tolvane_core::json::Object& meta);
Result<void> touch_worker(Store& s, int64_t worker_id, const tolvane_core::json::Object& meta);
Result<void> set_worker_flows(Store& s, int64_t worker_id, std::vector<std::pair<int64_t, std::string>> flows);
Result<bool> set_worker_state(Store& s, int64_t worker_id, std::string_view state);
Result<bool> set_worker_processors(Store& s, int64_t worker_id, int64_t processors);
Result<bool> delete_worker(Store& s, int64_t worker_id);

// Reads.
Result<std::optional<tolvane_core::Worker>> get_worker(Store& s, int64_t worker_id);
Result<std::vector<tolvane_core::Worker>> list_workers(Store& s);
Result<std::vector<std::pair<int64_t, int64_t>>> worker_flow_counts(Store& s);
// (flow id, source dir, module, module hash) of the worker's flows that still exist.
Result<std::vector<std::tuple<int64_t, std::string, std::string, std::string>>> worker_flow_details(Store& s,
                                                                                                    int64_t worker_id);
Result<std::vector<HostRun>> runs_on_host(Store& s, std::string_view host, int64_t since, int64_t limit);
Result<std::vector<HostFlowCounts>> runs_by_flow_on_host(Store& s, std::string_view host, int64_t since,
                                                         int64_t limit);

// A host's forecast: its candidates (row::TimelineRunRow). The runs with the given ids (any
// state), in no order.
Result<std::vector<TimelineRunRow>> timeline_runs_by_id(Store& s, std::span<const int64_t> run_ids);
// Scheduled runs due after `after` and no later than `until`, by scheduled time then id.
Result<std::vector<TimelineRunRow>> timeline_runs_due(Store& s, int64_t after, int64_t until, int64_t limit);
// The options objects of the given flows (an unreadable options text gives an empty object).
Result<std::vector<std::pair<int64_t, tolvane_core::json::Object>>> flow_options_of(Store& s,
                                                                                   const std::vector<int64_t>& flow_ids);

}  // namespace tolvane_store::workers
