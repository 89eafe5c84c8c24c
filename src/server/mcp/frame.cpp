/*
 * Turns one HTTP body into one JSON-RPC reply in two stages. The first checks the headers, parses
 * the message and settles at once whatever needs no store or tool: refusals, notifications and the
 * handshake, which opens a session. Anything else becomes a Call carrying the request's id,
 * method, params and client name, which the second stage dispatches by method. Failures of the
 * protocol become error envelopes, while a tool that fails still gives a normal result marked
 * isError. The session table is the state shared between requests.
 */
#include "server/mcp/frame.hpp"

#include <exception>

#include "core/json/parse.hpp"
#include "core/json/write.hpp"
#include "core/text.hpp"
#include "server/mcp/catalogue.hpp"
#include "server/mcp/prompts.hpp"
#include "server/mcp/tool.hpp"
#include "server/mcp/visibility.hpp"
#include "server/state.hpp"

namespace tolvane_server::mcp {

namespace {

using json::Value;

constexpr std::string_view kNotJson = "send the message with Content-Type: application/json";
constexpr std::string_view kNoBatches = "batches are not supported; send one message per request";

// Sent in the handshake answer. The tools named in this text and the read-only one must exist in
// the dispatch table, since nothing checks the prose against it.
constexpr std::string_view kInstructions =
    "tolvane runs Python pipelines on this machine. Use list_flows to see what can run, run_flow to start work, "
    "get_run and run_logs to follow it, and explain_failure when a run fails. Flows run on demand: a flow needs no "
    "schedule, and run_flow is how work usually starts. For work that should recur, list_schedules shows what is "
    "scheduled and the create, edit, delete, pause and resume schedule tools manage it. Writes take effect "
    "immediately.";
constexpr std::string_view kReadOnlyInstructions =
    "tolvane runs Python pipelines on this machine. This server's MCP endpoint is read-only: only tools that change "
    "nothing are listed, and any other tool call is refused. Use list_flows to see what is registered, list_runs, "
    "get_run and run_logs to follow work, explain_failure when a run fails, and server_health for the engines and "
    "queue.";

// Only tabs and printable ASCII.
bool clean_header(std::string_view v) {
  for (unsigned char c : v)
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  return true;
}

// Parameters after the first semicolon are ignored and case does not matter: "Application/JSON;
// charset=utf-8" is cut to its first 16 characters and matches. Without a semicolon find gives
// npos, so substr keeps the whole value.
bool json_content_type(std::optional<std::string_view> value) {
  if (!value || !clean_header(*value)) return false;
  const std::string_view v = tolvane_core::text::trim_ascii_space(value->substr(0, value->find(';')));
  return tolvane_core::text::iequals(v, "application/json");
}

// The session id is left empty; the initialize branch fills it in afterwards.
Reply answer_with(Value envelope, Reply::Kind kind = Reply::Kind::Answer) {
  return Reply{kind, json::to_string(envelope), std::nullopt};
}

}  // namespace

std::variant<Reply, Call> Endpoint::accept(const AppState& state, std::optional<std::string_view> content_type,
                                           std::optional<std::string_view> session_header, std::string_view body) {
  // Checked before the body is parsed, so the error carries a null id, as do the parse and batch
  // errors below.
  if (!json_content_type(content_type)) return answer_with(rpc_error(nullptr, kNotJson), Reply::Kind::NotJson);
  auto parsed = json::parse(body);
  if (!parsed) return answer_with(rpc_error(nullptr, kParseError, "parse error: " + parsed.error().description()));
  Value& msg = *parsed;
  if (msg.is_array()) return answer_with(rpc_error(nullptr, kNoBatches));
  // An unusable session header counts as absent here and the request goes on, whereas end_session
  // answers BadHeader for it.
  if (session_header && !clean_header(*session_header)) session_header.reset();

  Call call;
  bool has_id = false;
  if (msg.is_object()) {
    auto& o = msg.as_object();
    // A method that is missing or not a string stays empty. With an id present the message then
    // ends in the "not supported" error of answer.
    if (auto it = o.find("method"); it != o.end() && it->second.is_string()) call.method = it->second.as_string();
    if (auto it = o.find("params"); it != o.end()) call.params = std::move(it->second);
    if (auto it = o.find("id"); it != o.end()) {
      // Presence decides, not the value: {"id":null,"method":"ping"} is a request and gets an
      // answer. A message that is not an object, such as 5, has no id and is accepted like a
      // notification.
      has_id = true;
      call.id = std::move(it->second);
    }
  }
  // A notification: nothing runs and no session is touched.
  if (!has_id) return Reply{Reply::Kind::Accepted, {}, std::nullopt};

  // Reached only with an id, so an initialize sent as a notification opens no session. A session
  // header sent along is not looked at, and each initialize creates a session of its own.
  if (call.method == "initialize") {
    std::string client = "unknown";
    if (const Value* info = call.params.find("clientInfo"))
      if (const Value* name = info->find("name"); name && name->is_string()) client = name->as_string();
    // This id names the new session and travels in Reply::session_id. The request's own id is
    // call.id, which goes into the envelope.
    std::string id = sessions_.create(std::move(client));
    const bool ro = state.config.mcp_read_only;
    Value result = Value::object(
        {{"capabilities",
          Value::object({{"prompts", Value::object()}, {"resources", Value::object()}, {"tools", Value::object()}})},
         {"instructions", ro ? kReadOnlyInstructions : kInstructions},
         {"protocolVersion", kProtocolVersion},
         {"serverInfo", Value::object({{"name", "tolvane"}, {"version", state.config.version}})}});
    Reply r = answer_with(rpc_result(std::move(call.id), std::move(result)));
    r.session_id = std::move(id);
    return r;
  }

  // A session the table does not hold (never issued, deleted, purged, or from before a restart)
  // is no error: the call runs for the client "unknown", so a connected client keeps working.
  call.client = "unknown";
  if (session_header)
    if (auto client = sessions_.touch(*session_header)) call.client = std::move(*client);
  return call;
}

// Must be kept in step with the branches of answer: a new method that reads the store or runs a
// tool has to be added here, or its caller would take it for one that may run on an I/O thread.
bool Endpoint::blocks(std::string_view method) {
  return method == "tools/list" || method == "tools/call" || method == "resources/read";
}

Reply Endpoint::answer(const std::shared_ptr<AppState>& state, const Call& call,
                       const std::optional<std::string>& user) {
  const std::string& m = call.method;
  // The branches either fill this for the common envelope step at the end, or return early when
  // they have already written the envelope themselves.
  RpcAnswer out;
  if (m == "ping") {
    out = Value::object();
  } else if (m == "tools/list") {
    // Written directly: the envelope's keys in byte order around the list's text.
    std::string body = "{\"id\":";
    json::append_json(body, call.id);
    body += ",\"jsonrpc\":\"2.0\",\"result\":{\"tools\":";
    body += visible_tools_json(*state);
    body += "}}";
    return Reply{Reply::Kind::Answer, std::move(body), std::nullopt};
  } else if (m == "tools/call") {
    // Success is the complete response text, so wrapping it again would nest two envelopes. Only
    // the failure goes through the common path.
    auto body = tools_call(state, call, user);
    if (body) return Reply{Reply::Kind::Answer, std::move(*body), std::nullopt};
    out = std::unexpected(std::move(body.error()));
  } else if (m == "prompts/list") {
    out = prompts_list();
  } else if (m == "prompts/get") {
    out = prompts_get(call.params);
  } else if (m == "resources/list") {
    out = resources_list();
  } else if (m == "resources/templates/list") {
    out = resource_templates_list();
  } else if (m == "resources/read") {
    out = resources_read(*state, call.params);
  } else {
    out = std::unexpected(RpcFailure{kMethodNotFound, "method " + debug_quoted(m) + " is not supported"});
  }
  // The call is const, so its id is copied into the envelope; the result and the message belong to
  // this function and are moved.
  if (!out) return answer_with(rpc_error(call.id, out.error().code, std::move(out.error().message)));
  return answer_with(rpc_result(call.id, std::move(*out)));
}

Ended Endpoint::end_session(std::optional<std::string_view> session_header) {
  // An absent or unclean header is settled without touching the session table.
  if (!session_header || !clean_header(*session_header)) return Ended::BadHeader;
  return sessions_.remove(*session_header) ? Ended::Removed : Ended::Unknown;
}

std::string_view get_refusal() {
  // The view points at a string literal, so it stays valid for the life of the program.
  return R"({"error":"this MCP endpoint answers POST requests with JSON; no server-initiated streams"})";
}

std::expected<std::string, RpcFailure> tools_call(const std::shared_ptr<AppState>& state, const Call& rpc,
                                                  const std::optional<std::string>& user) {
  const Value& params = rpc.params;
  std::string name;
  // A missing or non-string name stays empty and goes through the same lookup as any other name.
  if (const Value* n = params.find("name"); n && n->is_string()) name = n->as_string();
  ToolCall call;
  call.state = state;
  call.client = rpc.client;
  call.user = user;
  // Arguments that are not an object are dropped, and the tool sees call.args in its default
  // state.
  if (const Value* a = params.find("arguments"); a && a->is_object()) call.args = *a;

  // The envelope is written around the answer's text, which goes straight into its string literal:
  // {"id":…,"jsonrpc":"2.0","result":{"content":[{"text":…,"type":"text"}],"isError":…}}.
  std::string body = "{\"id\":";
  json::append_json(body, rpc.id);
  body += ",\"jsonrpc\":\"2.0\",\"result\":{\"content\":[{\"text\":";
  // Marks the spot just before the text's opening quote, so a failure can discard whatever a tool
  // has written by then and start the string again.
  const std::size_t head = body.size();
  // Moves the buffer out, so it must be the last use of body on its path. The explicit move is
  // needed because body is captured by reference and would otherwise be copied.
  auto finish = [&](bool is_error) {
    body += is_error ? "\"type\":\"text\"}],\"isError\":true}}" : "\"type\":\"text\"}],\"isError\":false}}";
    return std::move(body);
  };
  auto failed = [&](std::string_view text) {
    // Cuts back to the mark first. Without this, half a document from a direct writer that failed
    // midway would stay in front of the error text.
    body.resize(head);
    json::append_quoted(body, text);
    body.push_back(',');
    return finish(true);
  };

  // Comes before any lookup, so nothing runs. Every per-flow name is refused by its prefix, even
  // one that matches no flow.
  if (state->config.mcp_read_only && (changes_state(name) || name.starts_with("flow__")))
    return failed("this server's MCP endpoint is read-only (mcp_read_only): " + name +
                  " changes state and is not available");
  try {
    if (ToolWriteFn write = tool_writer(name)) {
      // The opening quote is written by hand because the writer produces only the inside of the
      // string literal; the matching quote and the comma are added after the try block.
      body.push_back('"');
      json::PrettyWriter out(body, json::PrettyWriter::Form::StringBody);
      if (auto r = write(call, out); !r) return failed(r.error().text);
    } else {
      ToolResult r = call_tool(call, name);
      // An unknown tool is the one failure reported as a protocol error; the envelope begun in
      // body is given up. Other tool errors are answers with isError true.
      if (!r && r.error().kind == ToolError::Kind::UnknownTool)
        return std::unexpected(RpcFailure{kInvalidParams, "unknown tool " + debug_quoted(r.error().text)});
      if (!r) return failed(r.error().text);
      body.push_back('"');
      json::PrettyWriter out(body, json::PrettyWriter::Form::StringBody);
      out.value(*r);
    }
  } catch (const std::exception& e) {
    return failed(std::string("the tool failed: ") + e.what());
  } catch (...) {
    return failed("the tool failed");
  }
  body += "\",";
  return finish(false);
}

}  // namespace tolvane_server::mcp
