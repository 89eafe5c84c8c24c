// MCP schedule, scheduler, backfill and variable tools.
#include "server/mcp/tool.hpp"

namespace tolvane_server::mcp {

ToolResult tool_create_schedule(const ToolCall&) { return std::unexpected(ToolError::message("not implemented")); }
ToolResult tool_edit_schedule(const ToolCall&) { return std::unexpected(ToolError::message("not implemented")); }
ToolResult tool_delete_schedule(const ToolCall&) { return std::unexpected(ToolError::message("not implemented")); }
ToolResult tool_pause_schedule(const ToolCall&) { return std::unexpected(ToolError::message("not implemented")); }
ToolResult tool_resume_schedule(const ToolCall&) { return std::unexpected(ToolError::message("not implemented")); }
ToolResult tool_pause_scheduler(const ToolCall&) { return std::unexpected(ToolError::message("not implemented")); }
ToolResult tool_resume_scheduler(const ToolCall&) { return std::unexpected(ToolError::message("not implemented")); }
ToolResult tool_backfill(const ToolCall&) { return std::unexpected(ToolError::message("not implemented")); }
ToolResult tool_cancel_backfill(const ToolCall&) { return std::unexpected(ToolError::message("not implemented")); }
ToolResult tool_set_variable(const ToolCall&) { return std::unexpected(ToolError::message("not implemented")); }

}  // namespace tolvane_server::mcp
