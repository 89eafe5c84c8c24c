// Flow health helpers shared by the flow summaries and the overdue checks: the expected run
// duration of a flow and the short human form of a number of seconds.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/model/flow_options.hpp"
#include "store/read/records.hpp"

namespace tolvane_server::health {

// The expected run duration in seconds with its basis: `expected_duration` when above 0
// ("expected_duration"); else, with `overdue_factor` above 0, the factor times the median of the
// known durations of the first 20 Completed runs among `recent` (newest first), basis "median";
// fewer than 3 such durations give none.
std::optional<std::pair<double, std::string>> expected_duration(
    const tolvane_core::FlowOptions& options, const std::vector<tolvane_store::read::RecentRunState>& recent);

// Rounded: "45s" below 90 s, "12m" below 5400 s, "3.5h" below 172800 s, else "2.5d".
std::string human(double seconds);

}  // namespace tolvane_server::health
