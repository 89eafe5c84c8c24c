// The overdue sweep: one pass looks at every Running run and records "run.overdue" once for each
// run that has been running longer than its flow's expected duration (health.hpp). The runs
// already flagged are remembered in AppState::overdue_flagged while they stay active.
#pragma once

#include <cstdint>
#include <expected>
#include <unordered_map>
#include <vector>

#include "core/model/flow.hpp"
#include "store/error.hpp"

namespace tolvane_store {
class Store;
}

namespace tolvane_server {
class AppState;
}

namespace tolvane_server::health {

inline constexpr std::int64_t SWEEP_INTERVAL_MS = 5000;

// One pass at the time `now` (µs since the epoch): at most three store reads, none when nothing
// is Running. Answers the number of "run.overdue" events it recorded.
std::size_t sweep_once(AppState& state, std::int64_t now);

// The flows with these row ids, in one query; ids without a row are missing from the map.
std::expected<std::unordered_map<std::int64_t, tolvane_core::Flow>, tolvane_store::StoreError> flows_by_ids(
    tolvane_store::Store& store, const std::vector<std::int64_t>& ids);

}  // namespace tolvane_server::health
