// The MCP endpoint's tool call: what one call receives, its failure value, the argument readers
// every tool uses, the error texts shared by the tools, and the built-in tool bodies. The JSON-RPC
// frame (mcp/frame) decodes "tools/call", refuses changing tools in read-only mode, then calls
// `call_tool` (mcp/dispatch) on the blocking pool; each tool reads its arguments with the readers
// below and answers a JSON object (keys in ascending byte order, as json::Value keeps them).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/decimal.hpp"
#include "core/json/value.hpp"
#include "core/model/run.hpp"
#include "server/error.hpp"

namespace tolvane_core::json {
class PrettyWriter;
}

namespace tolvane_store::error {
class StoreError;
}

namespace tolvane_server {
class AppState;
}

namespace tolvane_server::mcp {

namespace json = tolvane_core::json;

// The failure of one call: no tool of that name (the frame answers a JSON-RPC error), or the
// tool ran and failed (the frame answers a result with "isError": true and this text).
struct ToolError {
  enum class Kind { UnknownTool, Message };
  Kind kind = Kind::Message;
  std::string text;  // the called name, or the whole message shown to the assistant

  static ToolError unknown_tool(std::string name) { return {Kind::UnknownTool, std::move(name)}; }
  static ToolError message(std::string text) { return {Kind::Message, std::move(text)}; }
  friend bool operator==(const ToolError&, const ToolError&) = default;
};

using ToolResult = std::expected<json::Value, ToolError>;

// One call as a tool sees it. Tools run on the blocking pool and may block on the store.
struct ToolCall {
  std::shared_ptr<AppState> state;
  std::string client = "unknown";      // the session's client name
  std::optional<std::string> user;     // the signed-in user, when the request carried one
  json::Value args = json::Value::object();  // always an object

  // "user:<name>" for a signed-in user, "mcp:<client>" otherwise: the created_by of new runs.
  std::string creator() const;
};

// The tool body's form; the dispatch table maps each built-in name to one.
using ToolFn = ToolResult (*)(const ToolCall&);

// A tool body that writes its answer object straight into the answer's text instead of returning a
// tree; it reads everything it needs before writing, so a failure leaves `out` untouched. A tool with
// such a writer keeps its ToolFn, which gives the same answer as a tree.
using ToolWriteFn = std::expected<void, ToolError> (*)(const ToolCall&, json::PrettyWriter& out);

// ---- Argument readers (none changes the arguments) ----

// Decimal digits with at most one leading "+" or "-", within int64; absent otherwise.
using tolvane_core::decimal_i64;

// A JSON string of at least one byte; absent for everything else.
std::optional<std::string> arg_str(const json::Value& args, std::string_view name);
// arg_str, and absent when the text is only white space.
std::optional<std::string> arg_nonblank(const json::Value& args, std::string_view name);
// A JSON integer in the signed 64-bit range, or a text of decimal digits (one optional leading
// sign) in that range; "<name> must be an integer" otherwise.
std::expected<std::int64_t, ToolError> arg_i64(const json::Value& args, std::string_view name);
// A JSON integer in the signed 64-bit range; absent otherwise (never fails).
std::optional<std::int64_t> arg_opt_i64(const json::Value& args, std::string_view name);
// Any JSON number as a double; absent otherwise.
std::optional<double> arg_opt_f64(const json::Value& args, std::string_view name);
// "cursor" of a list tool: absent when missing or null; otherwise read as arg_i64 reads it, and a
// value that is no integer fails ("cursor must be an integer") rather than counting as absent,
// which would start the list again from its first page.
std::expected<std::optional<std::int64_t>, ToolError> arg_cursor(const json::Value& args);
// "limit": a non-negative JSON integer, else `fallback`; then clamped to 1..maximum.
std::size_t arg_usize(const json::Value& args, std::size_t fallback, std::size_t maximum);
// The string elements of a JSON array in order (others skipped); absent for any other value.
std::optional<std::vector<std::string>> arg_str_list(const json::Value& args, std::string_view name);
// A text split at ",", each piece trimmed, empty pieces dropped.
std::vector<std::string> comma_list(std::string_view text);
// arg_str or `message` when absent ("flow is required", "name is required", "topic is required").
std::expected<std::string, ToolError> arg_required(const json::Value& args, std::string_view name,
                                                   std::string_view message);
// RFC 3339 with an offset, else "%Y-%m-%dT%H:%M:%S" or "%Y-%m-%dT%H:%M" as UTC, after trimming;
// microseconds since the epoch, or `<name>: cannot parse "<text>" as ISO 8601`.
std::expected<std::int64_t, ToolError> parse_instant(std::string_view name, std::string_view text);
// The text in double quotes with debug escapes: \" \\ \n \r \t, and \u{<hex>} for every other character
// that does not print (NUL is \u{0}, NEL \u{85}).
std::string debug_quoted(std::string_view text);

// ---- Shared failure texts ----
ToolError run_not_found(std::int64_t id);   // "run {id} not found"
ToolError flow_not_found(std::int64_t id);  // "flow {id} not found"
// Conflict: its "error" string, else the compact JSON; Internal: "internal error: {}"; other
// kinds: their text.
std::string api_error_message(const ApiError& e);
ToolError from_api(const ApiError& e);
// A store failure as the API maps it.
ToolError from_store(const tolvane_store::StoreError& e);
// The run of `id`, or "run {id} not found", or the store's failure.
std::expected<tolvane_core::Run, ToolError> load_run(const AppState& state, std::int64_t id);

// ---- Dispatch (mcp/dispatch.cpp) ----
// A "flow__" name goes to the per-flow tools, anything else to the built-in table; an unknown
// name is UnknownTool(name).
ToolResult call_tool(const ToolCall& call, std::string_view name);
// The direct writer of a built-in tool; nullptr when it has none (per-flow tools have none).
ToolWriteFn tool_writer(std::string_view name);

// ---- Built-in tool bodies, one per catalogue entry ----
// Read-only tools for flows, runs, logs, events and artifacts (mcp/tools_runs_read.cpp).
ToolResult tool_list_flows(const ToolCall&);
ToolResult tool_list_runs(const ToolCall&);
std::expected<void, ToolError> write_list_runs(const ToolCall&, json::PrettyWriter& out);
ToolResult tool_get_run(const ToolCall&);
ToolResult tool_compare_runs(const ToolCall&);
ToolResult tool_run_logs(const ToolCall&);
ToolResult tool_list_events(const ToolCall&);
ToolResult tool_list_artifacts(const ToolCall&);
ToolResult tool_explain_failure(const ToolCall&);
ToolResult tool_list_waiting_runs(const ToolCall&);
// Read-only tools for the server, workers, resources, variables, rules, schedules, backfills and
// flows (mcp/tools_server_read.cpp).
ToolResult tool_server_health(const ToolCall&);
ToolResult tool_list_workers(const ToolCall&);
ToolResult tool_list_resources(const ToolCall&);
ToolResult tool_list_variables(const ToolCall&);
ToolResult tool_list_rules(const ToolCall&);
ToolResult tool_list_schedules(const ToolCall&);
ToolResult tool_list_backfills(const ToolCall&);
ToolResult tool_get_backfill(const ToolCall&);
ToolResult tool_get_flow_source(const ToolCall&);
ToolResult tool_flow_dependencies(const ToolCall&);
// The flow check runner (mcp/check_flows.cpp).
ToolResult tool_check_flows(const ToolCall&);
// Run tools (mcp/tools_runs.cpp).
ToolResult tool_run_flow(const ToolCall&);
ToolResult tool_cancel_run(const ToolCall&);
ToolResult tool_resume_run(const ToolCall&);
ToolResult tool_send_message(const ToolCall&);
ToolResult tool_rerun_run(const ToolCall&);
// A per-flow tool: the whole arguments object becomes the new run's parameters.
ToolResult call_flow_tool(const ToolCall& call, std::int64_t flow_id);
// Schedule, scheduler, backfill and variable tools (mcp/tools_schedules.cpp).
ToolResult tool_create_schedule(const ToolCall&);
ToolResult tool_edit_schedule(const ToolCall&);
ToolResult tool_delete_schedule(const ToolCall&);
ToolResult tool_pause_schedule(const ToolCall&);
ToolResult tool_resume_schedule(const ToolCall&);
ToolResult tool_pause_scheduler(const ToolCall&);
ToolResult tool_resume_scheduler(const ToolCall&);
ToolResult tool_backfill(const ToolCall&);
ToolResult tool_cancel_backfill(const ToolCall&);
ToolResult tool_set_variable(const ToolCall&);

}  // namespace tolvane_server::mcp
