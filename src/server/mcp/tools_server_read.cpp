// Read-only MCP tools for the server, workers, resources, variables, rules, schedules, backfills and flows.
#include "server/mcp/tool.hpp"

namespace tolvane_server::mcp {

ToolResult tool_server_health(const ToolCall&) { return std::unexpected(ToolError::message("not implemented")); }
ToolResult tool_list_workers(const ToolCall&) { return std::unexpected(ToolError::message("not implemented")); }
ToolResult tool_list_resources(const ToolCall&) { return std::unexpected(ToolError::message("not implemented")); }
ToolResult tool_list_variables(const ToolCall&) { return std::unexpected(ToolError::message("not implemented")); }
ToolResult tool_list_rules(const ToolCall&) { return std::unexpected(ToolError::message("not implemented")); }
ToolResult tool_list_schedules(const ToolCall&) { return std::unexpected(ToolError::message("not implemented")); }
ToolResult tool_list_backfills(const ToolCall&) { return std::unexpected(ToolError::message("not implemented")); }
ToolResult tool_get_backfill(const ToolCall&) { return std::unexpected(ToolError::message("not implemented")); }
ToolResult tool_get_flow_source(const ToolCall&) { return std::unexpected(ToolError::message("not implemented")); }
ToolResult tool_flow_dependencies(const ToolCall&) { return std::unexpected(ToolError::message("not implemented")); }

}  // namespace tolvane_server::mcp
