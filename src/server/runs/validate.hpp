// Parameter validation: checks the parameters of a new run against its flow's parameter schema,
// a small subset of JSON Schema (top-level "properties" and "required"; per parameter "anyOf",
// "enum" and "type"). The first violation is reported as one message.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace tolvane_server {

std::optional<std::string> validate_parameters(const tolvane_core::json::Value& schema,
                                               const tolvane_core::json::Value& params);
std::optional<std::string> check(std::string_view name, const tolvane_core::json::Value& value,
                                 const tolvane_core::json::Value& schema);

// Text forms accepted for the types "number" and "integer".
bool is_number_text(std::string_view s);
bool is_integer_text(std::string_view s);

}  // namespace tolvane_server
