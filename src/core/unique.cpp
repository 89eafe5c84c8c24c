#include "core/unique.hpp"

#include "core/time.hpp"

namespace tolvane_core {

std::string unique_key(int64_t flow_id, std::string_view key, std::optional<double> period, int64_t now) {
  std::string out = "flow:";
  out += std::to_string(flow_id);
  out += '|';
  out += key;
  out += '|';
  if (period && *period > 0) {  // false for NaN
    // Saturates at the largest window; a period shorter than a microsecond would truncate to a
    // zero-length window, so it is held at one microsecond.
    int64_t window = secs_to_micros(*period);
    if (window < 1) window = 1;
    out += std::to_string(now / window);
  }
  return out;
}

}  // namespace tolvane_core
