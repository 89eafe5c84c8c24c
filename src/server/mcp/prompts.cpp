/*
 * Serves a fixed table of prompt templates and read-only JSON documents about single runs. Listing
 * a prompt and fetching it both go through the same table, and fetching fills the caller's
 * arguments into one user message. A resource read takes the URI apart, asks the store for the
 * run's rows and returns them as indented JSON text, which the method wrapper then places as a
 * string inside its result. Lookup and store failures come back as values that the frame turns
 * into error envelopes.
 */
#include "server/mcp/prompts.hpp"

#include <array>
#include <charconv>

#include "core/json/write.hpp"
#include "core/time.hpp"
#include "server/mcp/tool.hpp"
#include "server/state.hpp"
#include "store/error.hpp"
#include "core/model/artifact.hpp"
#include "core/model/task_run.hpp"
#include "store/read/filter.hpp"
#include "store/read/query.hpp"
#include "store/store.hpp"

namespace tolvane_server::mcp {

namespace {

using json::Value;

struct PromptArg {
  std::string_view name, description;
};
struct Prompt {
  std::string_view name, list_description, get_description;
  std::vector<PromptArg> args;
};

// Built once, on the first call, and shared afterwards, so references into it stay valid. The
// array size must match the rows: a spare row would have an empty name and would match a
// prompts/get that sends no name.
const std::array<Prompt, 3>& prompts() {
  static const std::array<Prompt, 3> table{{
      {"diagnose_run", "Explain why a run failed and what to do about it", "Diagnose a failed run",
       {{"run_id", "The run id"}}},
      {"health_check", "Report what needs attention on this server: engines, queue, failed runs, and schedules",
       "Check the server's health", {}},
      {"plan_backfill", "Plan a backfill as a dry run, review the range and count, then create the runs",
       "Plan a backfill",
       {{"flow", "Flow name, or project/flow"},
        {"parameter", "The date or datetime parameter"},
        {"start", "First value, YYYY-MM-DD or RFC 3339"},
        {"end", "Last value, inclusive"}}},
  }};
  return table;
}

// An argument's text: a string as it stands, any other value as compact JSON, absent as "".
std::string arg_text(const Value& params, std::string_view name) {
  const Value* args = params.find("arguments");
  if (!args || !args->is_object()) return {};
  const Value* v = args->find(name);
  if (!v) return {};
  // Strings are taken out first because the JSON form would put quotes around them: "etl" gives
  // etl, the number 42 gives 42, and an explicit null gives the word null.
  if (v->is_string()) return v->as_string();
  return json::to_string(*v);
}

// Expects a name from the table. Whatever is not one of the first two falls through to the
// backfill text, so a further prompt needs its own branch here as well as its row. The tool names
// and defaults in the prose have to follow the tools themselves.
std::string message_text(std::string_view prompt, const Value& params) {
  if (prompt == "diagnose_run") {
    const std::string id = arg_text(params, "run_id");
    return "Run " + id + " of a tolvane pipeline needs a diagnosis. Call the explain_failure tool with run_id " + id +
           ", read the failed task runs, the error log lines, and the events, then summarise the root cause in two "
           "sentences and suggest one concrete next step (rerun with run_flow, fix the code, or adjust a schedule).";
  }
  if (prompt == "health_check") {
    return "Check this tolvane server. Call server_health for the engines, queue, and resources; call list_runs "
           "with state_type Failed and again with state_type Crashed for recent problems; call list_schedules and "
           "note any schedule that is paused or whose next fire is missing. Report in a few lines what needs "
           "attention, most urgent first, and say when nothing does.";
  }
  return "Plan a backfill of flow " + arg_text(params, "flow") + " over parameter " + arg_text(params, "parameter") +
         " from " + arg_text(params, "start") + " to " + arg_text(params, "end") +
         ". First call the backfill tool with those arguments and dry_run left at its default, which creates "
         "nothing, and review the number of runs and the first and last values it reports. If the range and count "
         "look right, call backfill again with dry_run false to create the runs, then report the backfill id so "
         "progress can be followed with get_backfill. If the count is surprising, stop and ask.";
}

}  // namespace

Value prompts_list() {
  json::Array list;
  for (const auto& p : prompts()) {
    json::Array args;
    for (const auto& a : p.args)
      args.push_back(Value::object({{"name", a.name}, {"description", a.description}, {"required", true}}));
    list.push_back(Value::object({{"name", p.name}, {"description", p.list_description}, {"arguments", Value(std::move(args))}}));
  }
  return Value::object({{"prompts", Value(std::move(list))}});
}

// A missing or non-string name is searched as the empty string and ends in the same invalid-params
// failure as an unknown one.
RpcAnswer prompts_get(const Value& params) {
  const Value* n = params.find("name");
  const std::string name = n && n->is_string() ? n->as_string() : std::string();
  for (const auto& p : prompts()) {
    if (p.name != name) continue;
    Value message = Value::object(
        {{"role", "user"}, {"content", Value::object({{"type", "text"}, {"text", message_text(p.name, params)}})}});
    return Value::object({{"description", p.get_description}, {"messages", Value(json::Array{std::move(message)})}});
  }
  return std::unexpected(RpcFailure{kInvalidParams, "unknown prompt " + debug_quoted(name)});
}

// Nothing is listed because the documents exist per run; clients learn their URIs from the
// templates instead.
Value resources_list() { return Value::object({{"resources", Value::array()}}); }

// The URIs here and the prefix and endings tested in read_resource must change together, or a
// client would be offered addresses that cannot be read.
Value resource_templates_list() {
  auto entry = [](std::string_view uri, std::string_view name, std::string_view description) {
    return Value::object(
        {{"uriTemplate", uri}, {"name", name}, {"description", description}, {"mimeType", "application/json"}});
  };
  return Value::object({{"resourceTemplates",
                         Value(json::Array{entry("tolvane://runs/{id}/logs", "Run logs", "Log lines of a run as JSON"),
                                            entry("tolvane://runs/{id}/artifacts", "Run artifacts",
                                                  "Artifacts of a run as JSON")})}});
}

std::expected<std::string, std::string> read_resource(const AppState& state, std::string_view uri) {
  constexpr std::string_view prefix = "tolvane://runs/";
  auto unknown = [&] { return std::unexpected("unknown resource " + debug_quoted(uri)); };
  if (!uri.starts_with(prefix)) return unknown();
  std::string_view rest = uri.substr(prefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return unknown();
  const auto run_id = decimal_i64(rest.substr(0, slash));
  // The id is checked before the ending, so a URI with both wrong reports the bad run id.
  if (!run_id) return std::unexpected("bad run id in " + debug_quoted(uri));
  const std::string_view tail = rest.substr(slash + 1);
  if (tail == "logs") {
    tolvane_store::read::LogFilter f;
    f.run_id = *run_id;
    // Asks for one page with this limit; the document holds that page's items and no cursor for a
    // further one.
    f.limit = 1000;
    auto page = state.store->logs(f);
    if (!page) return std::unexpected(page.error().message());
    // The time is taken after the store has answered, so as_of is not earlier than the read.
    Value doc = Value::object({{"as_of", tolvane_core::now_micros()},
                               {"logs", json::build_value([&](json::ValueBuilder& b) { b.value(page->items); })},
                               {"run_id", *run_id}});
    return pretty(doc);
  }
  if (tail == "artifacts") {
    auto rows = state.store->artifacts_by_run(*run_id);
    if (!rows) return std::unexpected(rows.error().message());
    Value doc = Value::object(
        {{"artifacts", json::build_value([&](json::ValueBuilder& b) { b.value(*rows); })}, {"run_id", *run_id}});
    return pretty(doc);
  }
  return unknown();
}

// A missing or non-string uri is read as empty, which lacks the prefix and fails as an unknown
// resource. Each failure of the read, a store error included, gets the same code, and only the
// message tells them apart.
RpcAnswer resources_read(const AppState& state, const Value& params) {
  const Value* u = params.find("uri");
  const std::string uri = u && u->is_string() ? u->as_string() : std::string();
  auto text = read_resource(state, uri);
  if (!text) return std::unexpected(RpcFailure{kResourceError, std::move(text.error())});
  // The document goes in as a string, not as nested JSON, so a client parses the text a second
  // time. The uri is echoed exactly as it was received.
  Value content = Value::object({{"uri", uri}, {"mimeType", "application/json"}, {"text", std::move(*text)}});
  return Value::object({{"contents", Value(json::Array{std::move(content)})}});
}

}  // namespace tolvane_server::mcp
