// Read-only MCP tools for flows, runs, logs, events and artifacts.
#include "server/mcp/tool.hpp"

namespace tolvane_server::mcp {

ToolResult tool_list_flows(const ToolCall&) { return std::unexpected(ToolError::message("not implemented")); }
ToolResult tool_list_runs(const ToolCall&) { return std::unexpected(ToolError::message("not implemented")); }
ToolResult tool_get_run(const ToolCall&) { return std::unexpected(ToolError::message("not implemented")); }
ToolResult tool_compare_runs(const ToolCall&) { return std::unexpected(ToolError::message("not implemented")); }
ToolResult tool_run_logs(const ToolCall&) { return std::unexpected(ToolError::message("not implemented")); }
ToolResult tool_list_events(const ToolCall&) { return std::unexpected(ToolError::message("not implemented")); }
ToolResult tool_list_artifacts(const ToolCall&) { return std::unexpected(ToolError::message("not implemented")); }
ToolResult tool_explain_failure(const ToolCall&) { return std::unexpected(ToolError::message("not implemented")); }
ToolResult tool_list_waiting_runs(const ToolCall&) { return std::unexpected(ToolError::message("not implemented")); }

}  // namespace tolvane_server::mcp
