/*
 * Works out how long a run of a flow should take, from a set value or from the median of its
 * completed runs, and prints seconds in a short unit.
 */
#include "server/runs/health.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tolvane_server::health {

std::optional<std::pair<double, std::string>> expected_duration(
    const tolvane_core::FlowOptions& options, const std::vector<tolvane_store::read::RecentRunState>& recent) {
  if (options.expected_duration && *options.expected_duration > 0)
    return std::pair{*options.expected_duration, std::string("expected_duration")};
  // Negating the comparison turns a NaN factor away along with 0 and negative ones.
  if (!options.overdue_factor || !(*options.overdue_factor > 0)) return std::nullopt;
  std::vector<std::int64_t> durations;
  for (const auto& r : recent) {
    if (durations.size() == 20) break;
    if (r.state_type == "Completed" && r.total_run_time) durations.push_back(*r.total_run_time);
  }
  if (durations.size() < 3) return std::nullopt;
  std::sort(durations.begin(), durations.end());
  // The run times are divided from microseconds into seconds. An even number of durations takes
  // the upper middle one: of 4, index 2, the third.
  const double median = static_cast<double>(durations[durations.size() / 2]) / 1'000'000.0;
  return std::pair{*options.overdue_factor * median, std::string("median")};
}

std::string human(double seconds) {
  char buf[64];
  if (!std::isfinite(seconds)) {
    std::snprintf(buf, sizeof buf, "%gs", seconds);
  } else if (seconds < 90) {
    // Adding 0.0 turns a negative zero into plain zero, so -0.3 prints "0s" and not "-0s".
    std::snprintf(buf, sizeof buf, "%.0fs", std::round(seconds) + 0.0);
  } else if (seconds < 5400) {
    std::snprintf(buf, sizeof buf, "%.0fm", std::round(seconds / 60) + 0.0);
  } else if (seconds < 172800) {
    std::snprintf(buf, sizeof buf, "%.1fh", seconds / 3600);
  } else {
    std::snprintf(buf, sizeof buf, "%.1fd", seconds / 86400);
  }
  return buf;
}

}  // namespace tolvane_server::health
