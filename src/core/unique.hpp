// Unique keys of run admission: key templates rendered from a run's parameters, the admission
// key with its time bucket, and the brace templates that also name templated resources.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace tolvane_core {

// An absent or blank template gives the compact JSON of all parameters (keys sorted). Otherwise
// the trimmed template with every "{name}" replaced by that parameter: a string as its raw text,
// any other value as compact JSON, a missing name as nothing. An unclosed "{" is copied as is.
std::string render_key(const std::optional<std::string>& tmpl, const json::Object& parameters);

// Rewrites "{{ name }}" to "{name}" and renders the result with render_key; a template without
// any "{" is returned unchanged.
std::string render_template(std::string_view tmpl, const json::Object& parameters);

// "flow:<flow_id>|<key>|<bucket>". The bucket is `now` divided by the period in whole
// microseconds (truncated toward zero) when the period is present and positive, else empty. A
// positive period below one microsecond counts as a one-microsecond window.
std::string unique_key(int64_t flow_id, std::string_view key, std::optional<double> period, int64_t now);

}  // namespace tolvane_core
