// The MCP prompts (diagnose_run, health_check, plan_backfill) and resources (a run's logs and its
// artifacts as JSON documents behind "tolvane://runs/{id}/logs" and ".../artifacts").
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "server/mcp/rpc.hpp"

namespace tolvane_server {
class AppState;
}

namespace tolvane_server::mcp {

// "prompts/list": {"prompts": [...]}.
json::Value prompts_list();
// "prompts/get": {"description", "messages": [one user message]}; -32602 for an unknown name.
RpcAnswer prompts_get(const json::Value& params);
// "resources/list": {"resources": []}.
json::Value resources_list();
// "resources/templates/list": {"resourceTemplates": [...]}.
json::Value resource_templates_list();
// The document text of a resource URI, or the failure text. Reads the store.
std::expected<std::string, std::string> read_resource(const AppState& state, std::string_view uri);
// "resources/read": {"contents": [{"mimeType", "text", "uri"}]}; -32002 with the failure text.
RpcAnswer resources_read(const AppState& state, const json::Value& params);

}  // namespace tolvane_server::mcp
