// The MCP endpoint against a real server: the frame's refusals and error envelopes, notifications,
// initialize and its session header, sessions ended by DELETE or never issued, tools/list with the
// read-only filter and per-flow tools, the tools/call wrapping, prompts and resources.
#include <gtest/gtest.h>

#include "flows_fixture.hpp"
#include "store/commands/commands.hpp"

namespace flows_test {
namespace {

// The default header of post(). A caller that passes its own headers replaces the default and has
// to name this one again.
const std::string kJsonType = "Content-Type: application/json";

// Builds the expected error answer byte for byte, with keys in sorted order. The message is
// escaped as JSON, while the id is inserted as raw JSON text: pass "null" for null, "7" for a
// number and a string id with its quotes.
std::string rpc_error(const std::string& id, int code, const std::string& message) {
  return R"({"error":{"code":)" + std::to_string(code) + R"(,"message":)" + json::to_string(json::Value(message)) +
         R"(},"id":)" + id + R"(,"jsonrpc":"2.0"})";
}

// Adds shorthands for MCP messages to the API fixture. They send through the same call() as the
// other endpoint tests, so serve() has to come first.
class Mcp : public ApiTest {
 protected:
  // `extra` replaces the default content type instead of adding to it, so an empty list sends none
  // at all. The Host header is put in front in every case, and taking the vector by value leaves
  // the caller's copy unchanged.
  testhttp::Reply post(const std::string& body, std::vector<std::string> extra = {kJsonType}) {
    extra.insert(extra.begin(), "Host: 127.0.0.1");
    return call("POST", "/mcp", body, extra);
  }
  // Every request carries id 7, which is why expected answers below contain "id":7. Method and
  // params are pasted in unescaped, so params must already be valid JSON. An empty session sends
  // no session header, which is not the same as sending an empty one.
  testhttp::Reply rpc(const std::string& method, const std::string& params = "null", const std::string& session = "") {
    std::vector<std::string> h = {kJsonType};
    if (!session.empty()) h.push_back("mcp-session-id: " + session);
    return post(R"({"jsonrpc":"2.0","id":7,"method":")" + method + R"(","params":)" + params + "}", h);
  }
  // The "result" of a successful answer.
  json::Value result(const testhttp::Reply& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = parse(r.body);
    // Errors of the protocol also come with status 200, so only the presence of "result" shows
    // that the call succeeded.
    const json::Value* res = v.find("result");
    EXPECT_TRUE(res) << r.body;
    // Returns a copy, as the parsed answer ends with this function. On a miss the failure is
    // already recorded and the caller goes on with an empty value.
    return res ? *res : json::Value();
  }
  // Stores a flow through the upsert itself so that a test can set the description and the
  // parameter schema, both of which shape the flow's tool. Options and schema are given as JSON
  // text.
  std::int64_t tool_flow(const std::string& project, const std::string& name, const std::string& options,
                         std::optional<std::string> description = std::nullopt, std::string schema = "{}") {
    w::UpsertFlow f;
    f.project = project;
    f.name = name;
    f.module = "flows";
    f.source_dir = "/src";
    f.options = options;
    f.description = std::move(description);
    f.parameter_schema = std::move(schema);
    auto id = tolvane_store::upsert_flow_full(*store, f);
    // The text after << is evaluated only when the check fails, so error() is never read from a
    // successful result. The id then falls back to 0 and the test runs on, marked as failed.
    EXPECT_TRUE(id) << id.error().message();
    return id.value_or(0);
  }
  // Keeps the order of the answer, which the tests compare too.
  std::vector<std::string> tool_names(const json::Value& listed) {
    std::vector<std::string> names;
    for (const auto& t : listed.find("tools")->as_array()) names.push_back(t.find("name")->as_string());
    return names;
  }
};

TEST_F(Mcp, FrameRefusalsAndErrorEnvelopes) {
  serve();
  // Both refusals use the same code and a null id, but the HTTP status differs: a wrong content
  // type is 415, a batch is answered with 200.
  const std::string not_json = rpc_error("null", -32600, "send the message with Content-Type: application/json");
  const std::string batch = rpc_error("null", -32600, "batches are not supported; send one message per request");
  // A valid request, so when it is refused below, the header is the only possible reason.
  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // One row per message, roughly in the order the frame judges it: content type, JSON syntax,
  // batch, id, method, then the parameters of that method. A new row needs no code beyond the
  // table.
  struct Case {
    std::string label;
    // Everything sent besides Host. The media type is matched without regard to case and its
    // parameters are ignored, but a related type such as application/json-rpc isn't accepted.
    std::vector<std::string> headers;
    // Sent as it stands, broken JSON included. In "{} x" the stray character is the fourth, which
    // is the column the parse error names.
    std::string body;
    // The HTTP status, not the outcome of the call: errors of the protocol are 200. A message
    // without an id gets 202, and so does a bare number or string. What counts is that the key is
    // there, not its value: with "id":null the ping is answered.
    int status;
    // The whole body, compared as text. Empty means that the server must send no body, and the
    // content type isn't checked then.
    std::string reply;
  };
  // A tool name that is absent or not a string is reported as the unknown tool "". For resources
  // the run id is judged before the tail, so runs/abc/nothing is a bad id although "nothing" is no
  // known tail either. Twenty nines don't fit a 64-bit integer, whose largest value has 19 digits,
  // and count as a bad id too.
  const std::vector<Case> cases = {
      {"no content type", {}, ping, 415, not_json},
      {"text/plain", {"Content-Type: text/plain"}, ping, 415, not_json},
      {"json-rpc type", {"Content-Type: application/json-rpc"}, ping, 415, not_json},
      {"capitals and a charset", {"Content-Type: Application/JSON ; charset=utf-8"}, ping, 200,
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"empty body", {kJsonType}, "", 200, rpc_error("null", -32700, "parse error: EOF while parsing a value at line 1 column 0")},
      {"trailing text", {kJsonType}, "{} x", 200, rpc_error("null", -32700, "parse error: trailing characters at line 1 column 4")},
      {"empty batch", {kJsonType}, "[]", 200, batch},
      {"batch", {kJsonType}, "[" + ping + "]", 200, batch},
      {"empty object", {kJsonType}, "{}", 202, ""},
      {"number", {kJsonType}, "5", 202, ""},
      {"string", {kJsonType}, R"("ping")", 202, ""},
      {"notification", {kJsonType}, R"({"jsonrpc":"2.0","method":"notifications/initialized"})", 202, ""},
      {"initialize without id", {kJsonType}, R"({"method":"initialize","params":{}})", 202, ""},
      {"no method", {kJsonType}, R"({"id":1})", 200, rpc_error("1", -32601, R"(method "" is not supported)")},
      {"case matters", {kJsonType}, R"({"id":"a","method":"Ping"})", 200, rpc_error(R"("a")", -32601, R"(method "Ping" is not supported)")},
      {"debug quotes", {kJsonType}, R"({"id":2,"method":"a\"b\n"})", 200,
       rpc_error("2", -32601, R"(method "a\"b\n" is not supported)")},
      // NUL, a C1 control (NEL), a soft hyphen and an unassigned code point as \u{hex}; a tab as \t and
      // a printable non-ASCII letter as it stands.
      {"debug quotes of controls", {kJsonType}, R"({"id":2,"method":"\u0000a\u0085\u00ad\u0378\t\u00e9\u001f\u007f"})",
       200, rpc_error("2", -32601, R"(method "\u{0}a\u{85}\u{ad}\u{378}\té\u{1f}\u{7f}" is not supported)")},
      {"null id, jsonrpc 1.0", {kJsonType}, R"({"id":null,"jsonrpc":"1.0","method":"ping"})", 200,
       R"({"id":null,"jsonrpc":"2.0","result":{}})"},
      {"id echoed", {kJsonType}, R"({"id":{"k":[1]},"method":"ping"})", 200, R"({"id":{"k":[1]},"jsonrpc":"2.0","result":{}})"},
      {"unknown prompt", {kJsonType}, R"({"id":3,"method":"prompts/get","params":{"name":"Health_check"}})", 200,
       rpc_error("3", -32602, R"(unknown prompt "Health_check")")},
      {"tool call without params", {kJsonType}, R"({"id":4,"method":"tools/call"})", 200,
       rpc_error("4", -32602, R"(unknown tool "")")},
      {"numeric tool name", {kJsonType}, R"({"id":4,"method":"tools/call","params":{"name":5}})", 200,
       rpc_error("4", -32602, R"(unknown tool "")")},
      {"unknown tool", {kJsonType}, R"({"id":4,"method":"tools/call","params":{"name":"list_flow"}})", 200,
       rpc_error("4", -32602, R"(unknown tool "list_flow")")},
      {"unknown per-flow tool", {kJsonType}, R"({"id":4,"method":"tools/call","params":{"name":"flow__shop__daily"}})",
       200, rpc_error("4", -32602, R"(unknown tool "flow__shop__daily")")},
      {"resource without uri", {kJsonType}, R"({"id":5,"method":"resources/read"})", 200,
       rpc_error("5", -32002, R"(unknown resource "")")},
      {"resource trailing slash", {kJsonType}, R"({"id":5,"method":"resources/read","params":{"uri":"tolvane://runs/42/logs/"}})",
       200, rpc_error("5", -32002, R"(unknown resource "tolvane://runs/42/logs/")")},
      {"resource scheme in capitals", {kJsonType},
       R"({"id":5,"method":"resources/read","params":{"uri":"TOLVANE://runs/42/logs"}})", 200,
       rpc_error("5", -32002, R"(unknown resource "TOLVANE://runs/42/logs")")},
      {"resource without tail", {kJsonType}, R"({"id":5,"method":"resources/read","params":{"uri":"tolvane://runs/42"}})",
       200, rpc_error("5", -32002, R"(unknown resource "tolvane://runs/42")")},
      {"bad run id before the tail", {kJsonType},
       R"({"id":5,"method":"resources/read","params":{"uri":"tolvane://runs/abc/nothing"}})", 200,
       rpc_error("5", -32002, R"(bad run id in "tolvane://runs/abc/nothing")")},
      {"run id overflow", {kJsonType},
       R"({"id":5,"method":"resources/read","params":{"uri":"tolvane://runs/99999999999999999999/logs"}})", 200,
       rpc_error("5", -32002, R"(bad run id in "tolvane://runs/99999999999999999999/logs")")},
      {"never issued session", {kJsonType, "mcp-session-id: 0190a000-0000-7000-8000-000000000000"}, ping, 200,
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
      {"unusable session header counts as none", {kJsonType, "mcp-session-id: caf\xc3\xa9"}, ping, 200,
       R"({"id":1,"jsonrpc":"2.0","result":{}})"},
  };
  // Only EXPECT is used in the loop, so one failing row doesn't hide the others; the label says
  // which row it was.
  for (const auto& c : cases) {
    auto r = post(c.body, c.headers);
    EXPECT_EQ(r.status, c.status) << c.label << ": " << r.body;
    EXPECT_EQ(r.body, c.reply) << c.label;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.header("content-type"), "application/json") << c.label;
    }
  }

  // Neither a session header nor asking for an event stream changes the answer to a GET.
  auto get = call("GET", "/mcp", "", {"Host: 127.0.0.1", "mcp-session-id: x", "Accept: text/event-stream"});
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, R"({"error":"this MCP endpoint answers POST requests with JSON; no server-initiated streams"})");
  EXPECT_EQ(get.header("content-type"), "application/json");
  // DELETE needs a header it can read: none, or one with bytes outside ASCII, is 400. A readable
  // value that names no session is 404, and the empty value belongs here. POST is more lenient and
  // treats the unreadable header as if none had been sent.
  for (const auto& [header, status] : std::vector<std::pair<std::string, int>>{
           {"", 400}, {"mcp-session-id: caf\xc3\xa9", 400}, {"mcp-session-id:", 404}, {"mcp-session-id: nope", 404}}) {
    // Goes through call() directly, as DELETE needs no content type here.
    std::vector<std::string> h = {"Host: 127.0.0.1"};
    if (!header.empty()) h.push_back(header);
    auto d = call("DELETE", "/mcp", "", h);
    EXPECT_EQ(d.status, status) << header;
    EXPECT_EQ(d.body, "") << header;
  }
}

TEST_F(Mcp, InitializeOpensASessionThatDeleteEnds) {
  serve();
  // Leaves out "jsonrpc", which the server doesn't insist on. The client asks for protocol
  // 2025-11-25 and is told 2025-06-18 below: the server names the version it speaks instead of
  // echoing the request.
  auto r = post(R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25","clientInfo":{"name":"chat-desktop"}}})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto session = r.header("mcp-session-id");
  // Has to hold before the header is dereferenced in the next lines.
  ASSERT_TRUE(session);
  // 32 hex digits and 4 hyphens make 36 characters. The first two groups with their hyphens fill
  // positions 0 to 13, so position 14 is the version digit.
  EXPECT_EQ(session->size(), 36u);
  EXPECT_EQ((*session)[14], '7');  // a version-7 id
  // The full text is pinned, server version included, so a change to the instructions or to that
  // version has to be made here as well.
  EXPECT_EQ(r.body,
            R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"prompts":{},"resources":{},"tools":{}},"instructions":)"
            R"("tolvane runs Python pipelines on this machine. Use list_flows to see what can run, run_flow to start work, )"
            R"(get_run and run_logs to follow it, and explain_failure when a run fails. Flows run on demand: a flow needs no )"
            R"(schedule, and run_flow is how work usually starts. For work that should recur, list_schedules shows what is )"
            R"(scheduled and the create, edit, delete, pause and resume schedule tools manage it. Writes take effect )"
            R"(immediately.","protocolVersion":"2025-06-18","serverInfo":{"name":"tolvane","version":"3.3.1"}}})");

  // Every initialize opens another session, whatever header it carries.
  auto again = post(R"({"id":2,"method":"initialize"})", {kJsonType, "mcp-session-id: " + *session});
  ASSERT_TRUE(again.header("mcp-session-id"));
  EXPECT_NE(*again.header("mcp-session-id"), *session);

  // The second initialize carried the first session's id and got a new one; the first is still
  // accepted afterwards.
  EXPECT_EQ(result(rpc("ping", "{}", *session)), json::Value::object());
  EXPECT_EQ(call("DELETE", "/mcp", "", {"Host: 127.0.0.1", "mcp-session-id: " + *session}).status, 204);
  // The same request twice: the first DELETE removes the session, so the second finds nothing to
  // end.
  EXPECT_EQ(call("DELETE", "/mcp", "", {"Host: 127.0.0.1", "mcp-session-id: " + *session}).status, 404);
  // A deleted session is no error: the call is answered (for the client "unknown").
  auto gone = rpc("tools/list", "{}", *session);
  EXPECT_EQ(gone.status, 200);
  EXPECT_TRUE(result(gone).find("tools")) << gone.body;
}

TEST_F(Mcp, ReadOnlyModeInstructionsListAndRefusals) {
  // Live and opted in, so it would get a tool of its own in normal mode. That the list below lacks
  // it is due to read-only mode alone.
  const auto live = flow("shop", "daily", R"({"mcp_tool":true})");
  serve([&](ServeConfig& c) {
    c.mcp_read_only = true;
    c.live_flows = {live};
  });
  // Read-only mode has its own instructions, which don't mention run_flow or the tools that change
  // schedules, since a client couldn't use them.
  auto init = result(post(R"({"id":1,"method":"initialize"})"));
  EXPECT_EQ(init.find("instructions")->as_string(),
            "tolvane runs Python pipelines on this machine. This server's MCP endpoint is read-only: only tools that "
            "change nothing are listed, and any other tool call is refused. Use list_flows to see what is registered, "
            "list_runs, get_run and run_logs to follow work, explain_failure when a run fails, and server_health for "
            "the engines and queue.");

  auto names = tool_names(result(rpc("tools/list", "{}")));
  // Twenty of the 35 built-in tools, in catalogue order. A new tool that changes nothing has to be
  // added here at its place.
  EXPECT_EQ(names, (std::vector<std::string>{"list_flows", "list_runs", "get_run", "compare_runs", "run_logs",
                                             "list_events", "list_artifacts", "list_rules", "list_schedules",
                                             "explain_failure", "list_waiting_runs", "list_backfills", "get_backfill",
                                             "get_flow_source", "server_health", "list_variables", "list_workers",
                                             "list_resources", "flow_dependencies", "check_flows"}));

  const std::string refusal = "this server's MCP endpoint is read-only (mcp_read_only): {} changes state and is not available";
  // flow__nothing has no flow behind it and is refused all the same: in this mode the flow__
  // prefix is enough, and the flow isn't looked up first.
  for (const std::string name : {"run_flow", "delete_schedule", "flow__shop__daily", "flow__nothing"}) {
    auto r = rpc("tools/call", R"({"name":")" + name + R"(","arguments":{"flow":"daily"}})");
    std::string text = refusal;
    // Puts the tool's name in place of the two characters {}.
    text.replace(text.find("{}"), 2, name);
    // The refusal is a result marked as an error, not an error of the protocol, so it arrives as
    // the tool's answer.
    EXPECT_EQ(r.body, R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":")" + text +
                          R"(","type":"text"}],"isError":true}})")
        << name;
  }
  // Unknown names are not refusals.
  EXPECT_EQ(rpc("tools/call", R"({"name":"no_such_tool"})").body, rpc_error("7", -32602, R"(unknown tool "no_such_tool")"));
}

TEST_F(Mcp, ToolListHasTheCatalogueThenLiveOptedInFlows) {
  // The hyphen becomes an underscore in the tool's name, flow__etl__daily_load, while the
  // description keeps the flow's real name.
  const auto daily = tool_flow("etl", "daily-load", R"({"mcp_tool":true})", "Loads the day");
  // Projects a-b and a_b both turn into flow__a_b__x. A tool name can be listed only once, so one
  // of the two flows goes without a tool.
  const auto other = tool_flow("a-b", "x", R"({"mcp_tool":true})");
  const auto clash = tool_flow("a_b", "x", R"({"mcp_tool":true})");
  // Only the JSON value true opts a flow in; neither the string "true" here nor the number 1 below
  // does.
  const auto text_opt = tool_flow("etl", "texty", R"({"mcp_tool":"true"})");
  const auto one = tool_flow("etl", "one", R"({"mcp_tool":1})");
  tool_flow("etl", "gone", R"({"mcp_tool":true})");  // not live
  // Valid JSON, but it describes a string, whereas a tool's arguments are an object.
  const auto odd_schema = tool_flow("etl", "scalar", R"({"mcp_tool":true})", std::nullopt, R"({"type":"string"})");
  const auto typed = tool_flow("etl", "typed", R"({"mcp_tool":true})", std::nullopt,
                               R"({"type":"object","properties":{"day":{"type":"string"}},"required":["day"]})");
  // Seven live flows give four tools: one loses its name to the clash and two haven't really opted
  // in, 7 - 3 = 4.
  serve([&](ServeConfig& c) { c.live_flows = {daily, other, clash, text_opt, one, odd_schema, typed}; });

  auto listed = result(rpc("tools/list"));
  const auto& tools = listed.find("tools")->as_array();
  // 35 built-in tools and 4 flows. ASSERT, because the fixed positions below would otherwise read
  // past the end.
  ASSERT_EQ(tools.size(), 35u + 4u) << listed.dump();
  auto names = tool_names(listed);
  EXPECT_EQ(names.front(), "list_flows");
  // The last built-in tool. Flow tools begin at position 35, so a tool added to the catalogue
  // moves all the positions used below.
  EXPECT_EQ(names[34], "rerun_run");
  EXPECT_EQ(std::vector<std::string>(names.begin() + 35, names.end()),
            (std::vector<std::string>{"flow__a_b__x", "flow__etl__daily_load", "flow__etl__scalar", "flow__etl__typed"}));

  // "-" sorts before "_": the flow of project a-b keeps the name both map to.
  EXPECT_TRUE(tools[35].find("description")->as_string().starts_with("Start a run of flow a-b/x. Arguments"));
  // Position 8 is list_schedules and position 2, below, is get_run; both depend on the order of
  // the catalogue.
  EXPECT_EQ(tools[8].find("description")->as_string(),
            "The schedules of one flow or of every flow: the spec, whether it is active, when it next fires, whether "
            "it was declared in the flow's code, created in the interface, or created by an agent, and for a "
            "continuous schedule its loop state (waiting, in_line, running, or paused). Read-only.");
  // A built-in tool as it goes on the wire.
  EXPECT_EQ(tools[2].dump(),
            R"({"annotations":{"destructiveHint":false,"readOnlyHint":true},"description":"One run with its state, )"
            R"(parameters, timing, and task runs. Read-only.","inputSchema":{"additionalProperties":false,"properties":)"
            R"({"run_id":{"type":"integer"}},"required":["run_id"],"type":"object"},"name":"get_run"})");
  // Position 36 is the second flow tool. The flow's own description is worked into the text, and
  // its stored schema "{}" is filled up to an object schema without properties.
  EXPECT_EQ(tools[36].dump(),
            R"({"annotations":{"destructiveHint":false,"readOnlyHint":false},"description":"Start a run of flow )"
            R"(etl/daily-load: Loads the day. Arguments are the flow's parameters. Returns the run; follow it with )"
            R"(get_run.","inputSchema":{"properties":{},"type":"object"},"name":"flow__etl__daily_load"})");
  // A schema that is not an object schema would make clients drop the whole list.
  EXPECT_EQ(tools[37].find("inputSchema")->dump(), R"({"properties":{},"type":"object"})");
  // A proper object schema passes through with its content unchanged; only the keys come out
  // sorted, so "type" moves from first to last.
  EXPECT_EQ(tools[38].find("inputSchema")->dump(),
            R"({"properties":{"day":{"type":"string"}},"required":["day"],"type":"object"})");
}

TEST_F(Mcp, ToolCallWrapsAnswersAndFailuresAndPassesTheSessionsClient) {
  // Not opted in as a tool: the runs below are started through the built-in run_flow, which takes
  // the flow's name as an argument.
  const auto f = flow("shop", "daily");
  serve([&](ServeConfig& c) { c.live_flows = {f}; });
  // An answer is pretty JSON with sorted keys; a failure is a result marked as an error.
  EXPECT_EQ(rpc("tools/call", R"({"name":"list_runs"})").body,
            R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"{\n  \"next_cursor\": null,\n  \"runs\": []\n}",)"
            R"("type":"text"}],"isError":false}})");
  // The arguments are an array, so no run_id can be found in them, and the message is the one for
  // a run_id that isn't an integer. A bad argument is the tool's failure, not an error of the
  // protocol.
  EXPECT_EQ(rpc("tools/call", R"({"name":"get_run","arguments":[42]})").body,
            R"({"id":7,"jsonrpc":"2.0","result":{"content":[{"text":"run_id must be an integer","type":"text"}],)"
            R"("isError":true}})");

  // Runs made through a session carry its client's name; without a session, "unknown".
  auto init = post(R"({"id":1,"method":"initialize","params":{"clientInfo":{"name":"chat-desktop"}}})");
  // Without the header the session would be empty, rpc() would send none, and the first check of
  // the creator below would fail with "mcp:unknown".
  const auto session = init.header("mcp-session-id").value_or("");
  // Starts a run through the given session and returns who the answer says created it. Each call
  // makes another run.
  auto creator = [&](const std::string& sid) {
    auto res = result(rpc("tools/call", R"({"name":"run_flow","arguments":{"flow":"daily"}})", sid));
    EXPECT_FALSE(res.find("isError")->as_bool()) << res.dump();
    // The tool's answer is a JSON document inside a string, so it has to be parsed a second time.
    auto answer = parse(res.find("content")->as_array().at(0).find("text")->as_string());
    // The lambda's deduced return type is a plain string, so the value is copied out before
    // `answer` ends.
    return answer.find("run")->find("created_by")->as_string();
  };
  EXPECT_EQ(creator(session), "mcp:chat-desktop");
  EXPECT_EQ(creator(""), "mcp:unknown");
  // A session the server does not hold (never issued, or deleted) runs as "unknown" too.
  EXPECT_EQ(creator("0190a000-0000-7000-8000-000000000000"), "mcp:unknown");
  ASSERT_EQ(call("DELETE", "/mcp", "", {"Host: 127.0.0.1", "mcp-session-id: " + session}).status, 204);
  // The client's name was kept with the session. The same id that gave "chat-desktop" above is
  // worth nothing once the session is deleted.
  EXPECT_EQ(creator(session), "mcp:unknown");
}

TEST_F(Mcp, PromptsAndResources) {
  const auto f = flow("shop", "daily");
  const auto run_id = run(f);
  std::vector<tolvane_store::writer::NewLog> lines;
  for (int i = 0; i < 3; ++i)
    lines.push_back({.run_id = run_id,
                     .task_run_id = std::nullopt,
                     .task_run_external_id = std::nullopt,
                     .level = 20,
                     .logger = "t",
                     .timestamp = 1000 + i,
                     .message = "line " + std::to_string(i)});
  ASSERT_TRUE(tolvane_store::append_logs(*store, lines));
  serve();

  auto prompts = result(rpc("prompts/list", "{}"));
  std::vector<std::string> names;
  for (const auto& p : prompts.find("prompts")->as_array()) names.push_back(p.find("name")->as_string());
  EXPECT_EQ(names, (std::vector<std::string>{"diagnose_run", "health_check", "plan_backfill"}));
  // The prompt declares its argument with "required":true so that clients can ask for it before
  // they fetch the prompt.
  EXPECT_EQ(prompts.find("prompts")->as_array()[0].dump(),
            R"({"arguments":[{"description":"The run id","name":"run_id","required":true}],"description":"Explain why )"
            R"(a run failed and what to do about it","name":"diagnose_run"})");

  // The id is sent as a JSON number, not a string, and still has to appear as 42 in the text.
  auto got = result(rpc("prompts/get", R"({"name":"diagnose_run","arguments":{"run_id":42}})"));
  EXPECT_EQ(got.find("description")->as_string(), "Diagnose a failed run");
  const auto& msg = got.find("messages")->as_array().at(0);
  EXPECT_EQ(msg.find("role")->as_string(), "user");
  // Only the opening is compared, which leaves the rest of the prompt's wording free to change.
  EXPECT_TRUE(msg.find("content")->find("text")->as_string().starts_with(
      "Run 42 of a tolvane pipeline needs a diagnosis. Call the explain_failure tool with run_id 42, read"));
  auto empty = result(rpc("prompts/get", R"({"name":"plan_backfill","arguments":{"flow":"daily"}})"));
  // The double spaces are meant: parameter, from and to weren't given, and an argument that isn't
  // given becomes empty text instead of an error.
  EXPECT_TRUE(empty.find("messages")->as_array()[0].find("content")->find("text")->as_string().starts_with(
      "Plan a backfill of flow daily over parameter  from  to . First call"));

  // Empty although the store holds a run with logs. Runs are not listed one by one; clients build
  // their URIs from the templates checked next.
  EXPECT_EQ(result(rpc("resources/list")).dump(), R"({"resources":[]})");
  EXPECT_EQ(result(rpc("resources/templates/list")).dump(),
            R"({"resourceTemplates":[{"description":"Log lines of a run as JSON","mimeType":"application/json",)"
            R"("name":"Run logs","uriTemplate":"tolvane://runs/{id}/logs"},{"description":"Artifacts of a run as JSON",)"
            R"("mimeType":"application/json","name":"Run artifacts","uriTemplate":"tolvane://runs/{id}/artifacts"}]})");

  // The logs template with {id} filled in.
  const std::string uri = "tolvane://runs/" + std::to_string(run_id) + "/logs";
  auto read = result(rpc("resources/read", R"({"uri":")" + uri + R"("})"));
  const auto& item = read.find("contents")->as_array().at(0);
  EXPECT_EQ(item.find("uri")->as_string(), uri);
  EXPECT_EQ(item.find("mimeType")->as_string(), "application/json");
  // The log document is a string within the answer, printed with indentation. The value of as_of
  // isn't known beforehand, so only the text before it is compared, and the rest is read after
  // parsing.
  const std::string& text = item.find("text")->as_string();
  EXPECT_TRUE(text.starts_with("{\n  \"as_of\": ")) << text;
  auto doc = parse(text);
  EXPECT_EQ(doc.find("run_id")->as_int(), run_id);
  // ASSERT guards the access to the first line below.
  ASSERT_EQ(doc.find("logs")->size(), 3u);
  EXPECT_EQ(doc.find("logs")->as_array()[0].find("message")->as_string(), "line 0");

  // A signed id reads the same run; the answer keeps the URI as asked.
  const std::string plus = "tolvane://runs/+" + std::to_string(run_id) + "/artifacts";
  // The plus sign is accepted when the id is read, yet the URI returned is not rewritten to the
  // plain form, so a client can match the answer to its request.
  auto arts = result(rpc("resources/read", R"({"uri":")" + plus + R"("})"));
  EXPECT_EQ(arts.find("contents")->as_array()[0].find("uri")->as_string(), plus);
  // Parsing and dumping again removes the indentation, so the document can be compared in compact
  // form. A run without artifacts gives an empty array, not an error.
  EXPECT_EQ(parse(arts.find("contents")->as_array()[0].find("text")->as_string()).dump(),
            R"({"artifacts":[],"run_id":)" + std::to_string(run_id) + "}");
}

}  // namespace
}  // namespace flows_test
