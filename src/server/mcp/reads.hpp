// What the read-only MCP tools share beyond the argument readers: the sorted-key JSON value of any
// record, and the views that serve several tools (the worker list, the local engine pool's
// processors, a flow's source file).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/write.hpp"
#include "core/model/flow.hpp"
#include "server/mcp/tool.hpp"

namespace tolvane_server {
struct EngineView;
}

namespace tolvane_server::mcp {

// A record as a value tree (object keys in ascending byte order).
template <class T>
json::Value to_value(const T& record) {
  return json::build_value([&](json::ValueBuilder& b) { b.value(record); });
}

// One item per stored remote worker (by name), its status and engine counts taken from its slot
// in the engine pool when it has one.
std::expected<json::Value, ToolError> workers_summary(const AppState& state);

// The local engine pool: {count, cap, source, running, idle, draining}. `engines` are the engine
// views of the queue snapshot; only this server's own engines count, "starting" ones as idle.
json::Value processors_value(const std::vector<EngineView>& engines, unsigned count, unsigned cap,
                             std::string_view source);
json::Value processors(const AppState& state);

// Largest part of a module file a source answer carries.
inline constexpr std::size_t kMaxSourceBytes = 65'536;

// The flow's module file, which must lie inside its source directory once every link is resolved:
// {flow, project, module, path, bytes, truncated, source}.
std::expected<json::Value, ToolError> flow_source(const tolvane_core::Flow& flow);

}  // namespace tolvane_server::mcp
