// The flow check runner behind the check_flows tool.
#include "server/mcp/tool.hpp"

namespace tolvane_server::mcp {

ToolResult tool_check_flows(const ToolCall&) { return std::unexpected(ToolError::message("not implemented")); }

}  // namespace tolvane_server::mcp
