// The queue page's view: the processors of the server and of every worker with their engines,
// the runs in line (at most 500) with the reason each cannot start and what made it, how many more
// stand in line, the runs joining within the hour, and the paused continuous schedules. Read-only:
// the engine pool's snapshots, the scheduler's loaded schedules, the setting sources and three
// bounded run queries.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "server/error.hpp"

namespace tolvane_server {
class AppState;
}

namespace tolvane_server::queue_view {

inline constexpr std::size_t kLineLimit = 500;
inline constexpr std::int64_t kHorizon = 3'600'000'000;  // one hour, µs
inline constexpr std::int64_t kJoiningLimit = 50;

// What made a run: "backfill", "schedule", "rule", "dependency", "crash rerun" or `created_by`.
std::string trigger_of(const std::string& created_by, bool backfill, bool schedule);
// The one-minute load average over the CPU count (taken as 1 when 0); none without one.
std::optional<double> load_per_cpu(std::optional<double> one_minute, unsigned cpus);

// The QueueView as compact JSON.
std::expected<std::string, ApiError> build(const std::shared_ptr<AppState>& state);

}  // namespace tolvane_server::queue_view
