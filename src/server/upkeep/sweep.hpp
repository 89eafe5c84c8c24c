// The overdue sweep: one pass looks at every Running run and records "run.overdue" once for each
// run that has been running longer than its flow's expected duration (health.hpp). The runs
// already flagged are remembered in AppState::overdue_flagged while they stay active.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvane_server {
class AppState;
}

namespace tolvane_server::health {

inline constexpr std::int64_t SWEEP_INTERVAL_MS = 5000;

// One pass at the time `now` (µs since the epoch): at most three store reads, none when nothing
// is Running. Answers the number of "run.overdue" events it recorded.
std::size_t sweep_once(AppState& state, std::int64_t now);

}  // namespace tolvane_server::health
