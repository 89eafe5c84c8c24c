// Unique keys of run admission: the admission key with its time bucket, and (with the JSON
// core) the rendering of key templates from a run's parameters.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane_core {

// "flow:<flow_id>|<key>|<bucket>". The bucket is `now` divided by the period in whole
// microseconds (truncated toward zero) when the period is present and positive, else empty. A
// positive period below one microsecond counts as a one-microsecond window.
std::string unique_key(int64_t flow_id, std::string_view key, std::optional<double> period, int64_t now);

}  // namespace tolvane_core
