// MCP run tools: start, cancel, resume, message and rerun runs, and the per-flow tools. Every tool
// goes through the run operations the HTTP endpoints use (run creation, run commands, the wait
// commands); runs made here carry the call's creator ("user:<name>" or "mcp:<client>").
#include <string>
#include <utility>
#include <vector>

#include "core/expected.hpp"
#include "core/json/write.hpp"
#include "core/time.hpp"
#include "core/unicode.hpp"
#include "server/mcp/tool.hpp"
#include "server/rules/runtime.hpp"
#include "store/store.hpp"
#include "server/runs/run_commands.hpp"
#include "server/runs/run_create.hpp"
#include "server/runs/wait_commands.hpp"
#include "server/state.hpp"

namespace tolvane_server::mcp {

namespace {

using tolvane_core::Run;

// The notes tell the assistant what its call led to and which tool to use next. They are part of
// the answer, so a change of wording here changes what the assistant reads.
constexpr const char* kNoteCreated = "created; follow it with get_run";
constexpr const char* kNoteLater = "created for later; it starts at scheduled_time";
constexpr const char* kNoteHeld = "not created: this run already holds the flow's unique key; follow it with get_run";
constexpr const char* kNoteRetry =
    "created as a retry of the original: kept tasks replay from their checkpoints; follow it with get_run";
constexpr const char* kNoteRerun = "created with the original run's parameters; follow it with get_run";

json::Value run_value(const Run& run) {
  return json::build_value([&](json::ValueBuilder& b) { b.value(run); });
}

json::Value string_list(const std::vector<std::string>& items) {
  json::Array out;
  out.reserve(items.size());
  for (const auto& s : items) out.emplace_back(s);
  return json::Value(std::move(out));
}

// An any-value argument: the value unchanged, JSON null when absent.
json::Value any_arg(const json::Value& args, std::string_view name) {
  const json::Value* v = args.find(name);
  return v ? *v : json::Value(nullptr);
}


// Common ending of the cancel, resume and message tools: an API failure becomes the tool's failure
// text, and a run is wrapped as {"run": ...}.
ToolResult run_answer(std::expected<Run, ApiError> r) {
  if (!r) return std::unexpected(from_api(r.error()));
  return json::Value::object({{"run", run_value(*r)}});
}

}  // namespace

// Starts a run of the flow that the id names. The lookup has two layers: the outer result fails
// when the store fails, while an empty inner value means there is no such flow, and each gets its
// own message.
ToolResult call_flow_tool(const ToolCall& call, std::int64_t flow_id) {
  auto flow = call.state->store->get_flow(flow_id);
  if (!flow) return std::unexpected(from_store(flow.error()));
  if (!*flow) return std::unexpected(flow_not_found(flow_id));
  runs::CreateRequest req;
  req.flow = std::move(**flow);
  // Relies on `args` always being an object, which ToolCall promises. Every argument goes through
  // as a parameter, so nothing here can also serve as an option such as a tag or a start time.
  req.parameters = call.args.as_object();
  req.created_by = call.creator();
  auto created = runs::create_run_inner(call.state, std::move(req));
  if (!created) return std::unexpected(from_api(created.error()));
  return json::Value::object({{"note", kNoteCreated}, {"run", run_value(created->run)}});
}

// Finds the flow by name, reads the options, creates the run, then picks a note that fits the
// outcome. All argument failures return before the creation call, so a bad `at` leaves no run
// behind.
ToolResult tool_run_flow(const ToolCall& call) {
  const json::Value& args = call.args;
  TV_LET(auto name, arg_required(args, "flow", "flow is required"));
  auto flow = rules::find_flow(call.state, name, arg_str(args, "project"));
  if (!flow) return std::unexpected(ToolError::message(flow.error()));

  json::Object parameters;
  // Parameters of any other JSON type count as none: [1, 2] gives the run an empty parameter
  // object, just as a missing argument does.
  if (const json::Value* p = args.find("parameters"); p && p->is_object()) parameters = p->as_object();
  std::vector<std::string> tags = arg_str_list(args, "tags").value_or(std::vector<std::string>{});

  std::optional<std::int64_t> at;
  if (auto text = arg_nonblank(args, "at")) {
    TV_LET(auto parsed, parse_instant("at", *text));
    at = parsed;
  }
  // Both ways to ask for a later start, the instant and the delay, are resolved in one place, and
  // a combination it refuses ends the call here.
  auto start = runs::not_before(at, arg_opt_f64(args, "delay_seconds"));
  if (!start) return std::unexpected(from_api(start.error()));

  runs::CreateRequest req;
  req.flow = std::move(*flow);
  req.parameters = std::move(parameters);
  req.name = arg_str(args, "name");
  req.tags = std::move(tags);
  req.created_by = call.creator();
  req.not_before = *start;
  auto created = runs::create_run_checked(call.state, std::move(req));
  if (!created) return std::unexpected(from_api(created.error()));

  const char* note = kNoteCreated;
  // The conflict is tested first because the returned run is then the one already holding the key,
  // and this call's start time says nothing about it. Without a conflict, a start one hour ahead
  // gives the "later" note, while one already past gives the plain "created" note.
  if (created->conflict)
    note = kNoteHeld;
  else if (*start && **start > tolvane_core::now_micros())
    note = kNoteLater;
  return json::Value::object(
      {{"conflict", created->conflict}, {"note", note}, {"run", run_value(created->run)}});
}

// Cancelling needs the loaded run and not just its id, so an unknown id already fails in load_run.
// Resume and send_message pass the bare id on and leave that check to the wait commands.
ToolResult tool_cancel_run(const ToolCall& call) {
  TV_LET(auto id, arg_i64(call.args, "run_id"));
  TV_LET(auto run, load_run(*call.state, id));
  return run_answer(runs::cancel_inner(call.state, run));
}

ToolResult tool_resume_run(const ToolCall& call) {
  TV_LET(auto id, arg_i64(call.args, "run_id"));
  // A missing input arrives as JSON null, so the resumed run cannot tell it from an explicit null.
  return run_answer(waits::resume_inner(call.state, id, any_arg(call.args, "input")));
}

ToolResult tool_send_message(const ToolCall& call) {
  TV_LET(auto id, arg_i64(call.args, "run_id"));
  TV_LET(auto topic, arg_required(call.args, "topic", "topic is required"));
  return run_answer(waits::send_message(call.state, id, topic, any_arg(call.args, "payload")));
}

// Two different operations share this tool. With a nonblank `from` the run is retried from that
// point and the answer lists what was invalidated; otherwise a separate run is created from the
// original's parameters and tags. Both answers carry `rerun_of`, the id the caller gave.
ToolResult tool_rerun_run(const ToolCall& call) {
  TV_LET(auto id, arg_i64(call.args, "run_id"));
  TV_LET(auto run, load_run(*call.state, id));

  if (auto from = arg_nonblank(call.args, "from")) {
    // arg_nonblank only promises that the text is not all white space, so the ends are trimmed
    // here: " load " is passed on as "load".
    auto retried = runs::retry_inner(call.state, run, std::string(tolvane_core::trim_white_space(*from)),
                                     call.creator());
    if (!retried) return std::unexpected(from_api(retried.error()));
    return json::Value::object({{"from", retried->from},
                                {"invalidated", string_list(retried->invalidated)},
                                {"note", kNoteRetry},
                                {"replays", retried->replays},
                                {"rerun_of", id},
                                {"run", run_value(retried->run)}});
  }

  // Reads the flow as it is stored now, not as it was when the original ran. If it no longer
  // exists the rerun fails, even though the old run can still be loaded.
  auto flow = call.state->store->get_flow(run.flow_id);
  if (!flow) return std::unexpected(from_store(flow.error()));
  if (!*flow) return std::unexpected(flow_not_found(run.flow_id));
  runs::CreateRequest req;
  req.flow = std::move(**flow);
  // Only parameters and tags are copied. The original's name is not, and the creator is whoever
  // makes this call.
  req.parameters = run.parameters;
  req.tags = run.tags;
  req.created_by = call.creator();
  auto created = runs::create_run_inner(call.state, std::move(req));
  if (!created) return std::unexpected(from_api(created.error()));
  return json::Value::object({{"note", kNoteRerun}, {"rerun_of", id}, {"run", run_value(created->run)}});
}

}  // namespace tolvane_server::mcp
