// JSON-RPC pieces shared by the MCP frame and its methods: the envelopes, the error codes, a
// method's failure value and the pretty text of answers.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace tolvane_server::mcp {

namespace json = tolvane_core::json;

inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kResourceError = -32002;

// A method's failure: the code and message of the error envelope.
struct RpcFailure {
  int code = kInvalidRequest;
  std::string message;
  friend bool operator==(const RpcFailure&, const RpcFailure&) = default;
};
using RpcAnswer = std::expected<json::Value, RpcFailure>;

// {"id", "jsonrpc": "2.0", "result"}.
json::Value rpc_result(json::Value id, json::Value result);
// {"error": {"code", "message"}, "id", "jsonrpc": "2.0"}; the fixed-text form uses -32600.
json::Value rpc_error(json::Value id, int code, std::string message);
json::Value rpc_error(json::Value id, std::string_view fixed_message);

// Two-space indented JSON text (keys in ascending byte order).
std::string pretty(const json::Value& value);

}  // namespace tolvane_server::mcp
