// The MCP endpoint's JSON-RPC frame over HTTP POST /mcp: one message per request, one answer per
// response. `Endpoint::accept` runs the steps that need neither the store nor a tool (content
// type, parsing, batches, notifications, `initialize`, the session lookup); what remains is a
// `Call` that `Endpoint::answer` dispatches, on the blocking pool when `blocks` says so.
//
// The HTTP layer (api/mcp.cpp) turns each `Reply::Kind` into its status: Answer 200, Accepted 202,
// NotJson 415, all with JSON bodies except Accepted.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/json/value.hpp"
#include "server/mcp/rpc.hpp"
#include "server/mcp/sessions.hpp"

namespace tolvane_server {
class AppState;
}

namespace tolvane_server::mcp {

inline constexpr std::string_view kProtocolVersion = "2025-06-18";

struct Reply {
  enum class Kind { Answer, Accepted, NotJson };
  Kind kind = Kind::Answer;
  std::string body;                        // JSON text; empty for Accepted
  std::optional<std::string> session_id;   // the new session of an `initialize`
};

// A request message after the frame's own steps.
struct Call {
  json::Value id;
  std::string method;
  json::Value params;
  std::string client;  // the session's client name, "unknown" without a session the table holds
};

// What DELETE /mcp did: removed a live session (204), found none (404), or had no usable header
// (400).
enum class Ended { Removed, Unknown, BadHeader };

class Endpoint {
 public:
  explicit Endpoint(std::function<Sessions::Clock::time_point()> now = {}) : sessions_(std::move(now)) {}

  // The request headers Content-Type and mcp-session-id (none when absent) and the body.
  std::variant<Reply, Call> accept(const AppState& state, std::optional<std::string_view> content_type,
                                   std::optional<std::string_view> session_header, std::string_view body);
  // The method table. May read the store or run a tool; `user` is the signed-in user.
  Reply answer(const std::shared_ptr<AppState>& state, const Call& call, const std::optional<std::string>& user);
  // Methods that read the store or run tools, which must not run on an I/O thread.
  static bool blocks(std::string_view method);

  Ended end_session(std::optional<std::string_view> session_header);

  Sessions& sessions() { return sessions_; }

 private:
  Sessions sessions_;
};

// The body of every GET /mcp answer (405).
std::string_view get_refusal();

// The "tools/call" branch: name and arguments from `rpc.params`, the read-only refusal, the tool
// (its direct writer when it has one, else `call_tool`), and the whole answer text, envelope
// included; an unknown tool is the -32602 failure.
std::expected<std::string, RpcFailure> tools_call(const std::shared_ptr<AppState>& state, const Call& rpc,
                                                  const std::optional<std::string>& user);

}  // namespace tolvane_server::mcp
