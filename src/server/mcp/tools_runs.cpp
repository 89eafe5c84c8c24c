// MCP run tools: start, cancel, resume, message and rerun runs, and the per-flow tools.
#include "server/mcp/tool.hpp"

namespace tolvane_server::mcp {

ToolResult tool_run_flow(const ToolCall&) { return std::unexpected(ToolError::message("not implemented")); }
ToolResult tool_cancel_run(const ToolCall&) { return std::unexpected(ToolError::message("not implemented")); }
ToolResult tool_resume_run(const ToolCall&) { return std::unexpected(ToolError::message("not implemented")); }
ToolResult tool_send_message(const ToolCall&) { return std::unexpected(ToolError::message("not implemented")); }
ToolResult tool_rerun_run(const ToolCall&) { return std::unexpected(ToolError::message("not implemented")); }
ToolResult call_flow_tool(const ToolCall&, std::int64_t) { return std::unexpected(ToolError::message("not implemented")); }

}  // namespace tolvane_server::mcp
