// The end times of flows' last completed runs, for the flow summaries' freshness check.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <unordered_map>

#include "store/error.hpp"

namespace tolvane_store {
class Store;
}

namespace tolvane_store::read {

// On one pooled reader, one indexed look-up per flow: the newest run (highest id) of the flow
// whose state type is "Completed" or unset. A flow whose such run has an end time gets it; a flow
// without such a run, or whose newest one has no end time, has no entry (an older completed run
// is not looked for). An empty list gives an empty map without borrowing a reader.
std::expected<std::unordered_map<int64_t, int64_t>, StoreError> last_completed_end_times(
    Store& store, std::span<const int64_t> flow_ids);

}  // namespace tolvane_store::read
