// The catalogue of the 35 built-in MCP tools: name, description, input schema and the two
// behaviour hints of each, in the order `tools/list` announces them.
#pragma once

#include <initializer_list>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"

namespace tolvane_server::mcp {

namespace json = tolvane_core::json;

// One tool description: {"annotations": {"destructiveHint", "readOnlyHint"}, "description",
// "inputSchema": {"additionalProperties": false, "properties", "required", "type": "object"},
// "name"}. `properties` is used unchanged; `required` keeps the given order.
json::Value tool_with(std::string_view name, std::string_view description, json::Value properties,
                      std::initializer_list<std::string_view> required, bool read_only, bool destructive);

// The 35 built-in tool descriptions in catalogue order (the same list on every call).
std::vector<json::Value> tool_list();

// A built-in tool whose readOnlyHint is not true (what read-only mode refuses).
bool changes_state(std::string_view name);

}  // namespace tolvane_server::mcp
