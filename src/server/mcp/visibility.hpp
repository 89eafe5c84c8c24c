// What `tools/list` announces: the built-in catalogue, then one tool per live flow that opted in
// with the option `mcp_tool` = true ("flow__<project>__<name>"), and in read-only mode only the
// read-only built-in tools. The per-flow list also serves the calls of per-flow tools.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/value.hpp"
#include "core/model/flow.hpp"

namespace tolvane_server {
class AppState;
}

namespace tolvane_server::mcp {

namespace json = tolvane_core::json;

// Every "-" and "/" replaced by "_"; nothing else changes.
std::string tool_name_part(std::string_view text);

// (tool name, flow) per opted-in live flow, in project-then-name order; the first flow keeps a
// name that several map to. A failed store read gives an empty list.
std::vector<std::pair<std::string, tolvane_core::Flow>> flow_tools(const AppState& state);

// The description of one per-flow tool. The input schema is the flow's parameter schema when it
// is an object schema ({"type": "object", ...}), else the empty object schema.
json::Value flow_tool_description(std::string_view tool_name, const tolvane_core::Flow& flow);

// The `tools/list` answer's list.
std::vector<json::Value> visible_tools(const AppState& state);
// The same list as compact JSON text. The built-in part is written once per process (the
// catalogue is constant); the per-flow part is read afresh on every call.
std::string visible_tools_json(const AppState& state);

}  // namespace tolvane_server::mcp
