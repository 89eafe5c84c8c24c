/*
 * Assembles the tool list for MCP clients in two forms, as values and as ready JSON text. The
 * built-in tools come from the catalogue, filtered by their read-only hint; flow_tools selects and
 * names the flows, and flow_tool_description turns each into an entry. Both forms append the flows
 * after the built-in tools and leave them out in read-only mode, so a change to one has to be made
 * in the other.
 */
#include "server/mcp/visibility.hpp"

#include <algorithm>

#include "core/json/write.hpp"
#include "server/mcp/catalogue.hpp"
#include "server/state.hpp"
#include "store/store.hpp"

namespace tolvane_server::mcp {

// "my-app/etl" becomes "my_app_etl". The mapping loses information: "a-b" and "a_b" both give
// "a_b", which is why flow_tools checks for duplicates.
std::string tool_name_part(std::string_view text) {
  std::string out(text);
  std::replace_if(out.begin(), out.end(), [](char c) { return c == '-' || c == '/'; }, '_');
  return out;
}

std::vector<std::pair<std::string, tolvane_core::Flow>> flow_tools(const AppState& state) {
  std::vector<std::pair<std::string, tolvane_core::Flow>> out;
  auto flows = state.store->list_flows_filtered(std::nullopt, std::nullopt);
  if (!flows) return out;
  for (auto& flow : *flows) {
    auto opt = flow.options.find("mcp_tool");
    // Only the boolean true opts in; the string "true" or the number 1 does not.
    if (opt == flow.options.end() || !opt->second.is_bool() || !opt->second.as_bool()) continue;
    if (!state.is_live(flow.id)) continue;
    std::string name = "flow__" + tool_name_part(flow.project) + "__" + tool_name_part(flow.name);
    // Runs before the move, so a flow whose name is taken gets no tool at all and cannot be called
    // under the name of another.
    if (std::any_of(out.begin(), out.end(), [&](const auto& e) { return e.first == name; })) continue;
    out.emplace_back(std::move(name), std::move(flow));
  }
  return out;
}

json::Value flow_tool_description(std::string_view tool_name, const tolvane_core::Flow& flow) {
  std::string text = "Start a run of flow " + flow.project + "/" + flow.name;
  if (flow.description) text += ": " + *flow.description;
  text += ". Arguments are the flow's parameters. Returns the run; follow it with get_run.";
  // MCP clients refuse a whole tool list when one input schema is not an object schema, so a flow
  // whose parameter schema is anything else is announced with the empty object schema.
  const json::Value* type = flow.parameter_schema.find("type");
  // A type given as a list, such as ["object", "null"], is not a string and also falls back to the
  // empty schema.
  const bool object_schema = type && type->is_string() && type->as_string() == "object";
  json::Value schema = object_schema
                           ? flow.parameter_schema
                           : json::Value::object({{"type", "object"}, {"properties", json::Value::object()}});
  return json::Value::object({{"name", tool_name},
                              {"description", text},
                              {"inputSchema", std::move(schema)},
                              {"annotations", json::Value::object({{"readOnlyHint", false}, {"destructiveHint", false}})}});
}

namespace {

std::vector<json::Value> builtin_tools(bool read_only) {
  std::vector<json::Value> tools = tool_list();
  if (read_only) {
    // A tool stays only with an explicit readOnlyHint of true; a missing hint counts as changing
    // state. The catalogue has to give every tool "annotations", because that lookup is
    // dereferenced directly.
    std::erase_if(tools, [](const json::Value& t) {
      const json::Value* hint = t.find("annotations")->find("readOnlyHint");
      return !(hint && hint->is_bool() && hint->as_bool());
    });
  }
  return tools;
}

// The elements of the built-in list as JSON text, without the brackets.
std::string builtin_json(bool read_only) {
  std::string out;
  for (const auto& t : builtin_tools(read_only)) {
    if (!out.empty()) out += ',';
    json::append_json(out, t);
  }
  return out;
}

}  // namespace

std::vector<json::Value> visible_tools(const AppState& state) {
  std::vector<json::Value> tools = builtin_tools(state.config.mcp_read_only);
  if (state.config.mcp_read_only) return tools;  // per-flow tools change state: none is announced
  for (const auto& [name, flow] : flow_tools(state)) tools.push_back(flow_tool_description(name, flow));
  return tools;
}

std::string visible_tools_json(const AppState& state) {
  // Both texts are built on the first call, whichever mode asks, and the language makes this
  // initialisation thread-safe.
  static const std::string all = builtin_json(false);
  static const std::string read_only = builtin_json(true);
  std::string out = "[";
  if (state.config.mcp_read_only) {
    out += read_only;
  } else {
    out += all;
    for (const auto& [name, flow] : flow_tools(state)) {
      // The unconditional comma relies on the built-in text before it not being empty.
      out += ',';
      json::append_json(out, flow_tool_description(name, flow));
    }
  }
  out += ']';
  return out;
}

}  // namespace tolvane_server::mcp
