/*
 * Builds the JSON-RPC success and error envelopes as value trees and renders values as text.
 */
#include "server/mcp/rpc.hpp"

#include "core/json/write.hpp"

namespace tolvane_server::mcp {

json::Value rpc_result(json::Value id, json::Value result) {
  return json::Value::object({{"id", std::move(id)}, {"jsonrpc", "2.0"}, {"result", std::move(result)}});
}

json::Value rpc_error(json::Value id, int code, std::string message) {
  return json::Value::object({{"error", json::Value::object({{"code", code}, {"message", std::move(message)}})},
                              {"id", std::move(id)},
                              {"jsonrpc", "2.0"}});
}

json::Value rpc_error(json::Value id, std::string_view fixed_message) {
  return rpc_error(std::move(id), kInvalidRequest, std::string(fixed_message));
}

// If indenting throws, the answer falls back to compact JSON, so callers must not rely on the
// layout. An exception from the compact form still reaches the caller.
std::string pretty(const json::Value& value) {
  try {
    return json::to_pretty_string(value);
  } catch (...) {
    return json::to_string(value);
  }
}

}  // namespace tolvane_server::mcp
