// Remote workers: the code-drift verdict of a worker's flows, registration, heartbeats with the
// commands queued for the worker, run statistics, the state commands (drain, resume, leave,
// forget, processors), the worker list and the per-host timeline with its forecast.
//
// A worker's state lives in its stored row and in its slot of the engine pool. `state_lock()`
// serialises the changes of that state (heartbeat, drain, resume, leave); it is always taken
// before the engine pool's lock. Every operation here may block on the store: the endpoint layer
// runs them on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/error.hpp"
#include "server/workers/records.hpp"

namespace tolvane_server {
class AppState;
}

namespace tolvane_server::workers {

template <class T>
using Result = std::expected<T, ApiError>;
using StatePtr = std::shared_ptr<AppState>;

// The heartbeat interval registration announces, whatever the server's own setting.
inline constexpr std::uint64_t kHeartbeatSecs = 5;

std::mutex& state_lock();

struct Verdict {
  std::vector<std::pair<std::int64_t, std::string>> module_hashes;
  std::vector<std::string> drift;
  std::vector<std::string> refused;
  std::set<std::int64_t> runnable;
};
struct StoredVerdict {
  std::set<std::int64_t> runnable;
  std::vector<std::string> drift;
};

// Judges a flow list the worker sent against the registered flows and the server's fingerprints.
Result<Verdict> evaluate(AppState& state, const std::vector<WorkerFlow>& flows);
// Judges the flow list stored for the worker.
Result<StoredVerdict> evaluate_stored(AppState& state, std::int64_t worker_id);

// The address shown for a worker, from the forwarding headers (display only): "x-forwarded-for"
// when present, else "x-real-ip"; the first entry, trimmed; none when unusable or empty.
std::optional<std::string> forwarded_address(std::optional<std::string_view> forwarded_for,
                                             std::optional<std::string_view> real_ip);

// The checks made before anything is written: token (403), major version (409), name (422).
Result<void> check_registration(const AppState& state, const RegisterBody& body);
// Writes the worker and its flows, refreshes its pool slot, records and announces it.
Result<RegisterResponse> register_worker(AppState& state, RegisterBody body, std::optional<std::string> address);

Result<HeartbeatResponse> heartbeat(AppState& state, std::int64_t worker_id, HeartbeatBody body);
Result<HeartbeatStats> stats(AppState& state, const tolvane_core::Worker& worker);

Result<std::vector<WorkerView>> views(AppState& state);
// Drain ("draining") and resume ("online").
Result<std::vector<WorkerView>> set_state(AppState& state, std::int64_t worker_id, const std::string& new_state);
Result<void> leave(AppState& state, std::int64_t worker_id);
// Removes an offline worker; runs its engines still held are handled as lost.
Result<void> forget(const StatePtr& state, std::int64_t worker_id);
Result<std::vector<WorkerView>> patch(AppState& state, std::int64_t worker_id, const WorkerPatch& body);

// Id 0 is the server's own processors; `hours` defaults to 6 and counts at most 48.
Result<Timeline> timeline(AppState& state, std::int64_t id, std::optional<std::uint32_t> hours);
// The forecast for a host allowed the flows in `runnable` (none: the server, allowed everything).
Result<std::vector<TimelineRun>> timeline_next(AppState& state, const std::optional<std::set<std::int64_t>>& runnable);

}  // namespace tolvane_server::workers
