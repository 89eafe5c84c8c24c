// Tool dispatch: per-flow tools by the "flow__" prefix, built-in tools by exact name.
#include <algorithm>
#include <array>
#include <utility>

#include "server/mcp/tool.hpp"
#include "server/mcp/visibility.hpp"

namespace tolvane_server::mcp {

namespace {

// One row of the built-in table. The fn handler answers with a value, while write puts its answer
// straight into a caller's buffer and is null for a tool that has no such form.
struct Builtin {
  std::string_view name;
  ToolFn fn;
  ToolWriteFn write = nullptr;
};

// Sorted by name for the lookup.
constexpr auto kBuiltins = [] {
  // The size must equal the number of rows. A larger one would compile and leave a row with an
  // empty name and a null fn, which sorts first and would match a call whose name is empty.
  std::array<Builtin, 35> t{{
      {"list_flows", tool_list_flows},
      {"list_runs", tool_list_runs, write_list_runs},
      {"get_run", tool_get_run},
      {"compare_runs", tool_compare_runs},
      {"run_logs", tool_run_logs},
      {"list_events", tool_list_events},
      {"list_artifacts", tool_list_artifacts},
      {"list_rules", tool_list_rules},
      {"list_schedules", tool_list_schedules},
      {"explain_failure", tool_explain_failure},
      {"run_flow", tool_run_flow},
      {"cancel_run", tool_cancel_run},
      {"resume_run", tool_resume_run},
      {"list_waiting_runs", tool_list_waiting_runs},
      {"send_message", tool_send_message},
      {"backfill", tool_backfill},
      {"create_schedule", tool_create_schedule},
      {"edit_schedule", tool_edit_schedule},
      {"delete_schedule", tool_delete_schedule},
      {"pause_schedule", tool_pause_schedule},
      {"resume_schedule", tool_resume_schedule},
      {"pause_scheduler", tool_pause_scheduler},
      {"resume_scheduler", tool_resume_scheduler},
      {"set_variable", tool_set_variable},
      {"list_backfills", tool_list_backfills},
      {"get_backfill", tool_get_backfill},
      {"cancel_backfill", tool_cancel_backfill},
      {"get_flow_source", tool_get_flow_source},
      {"server_health", tool_server_health},
      {"list_variables", tool_list_variables},
      {"list_workers", tool_list_workers},
      {"list_resources", tool_list_resources},
      {"flow_dependencies", tool_flow_dependencies},
      {"check_flows", tool_check_flows},
      {"rerun_run", tool_rerun_run},
  }};
  // Rows can be added in any order, because the table is sorted here during constant evaluation.
  std::sort(t.begin(), t.end(), [](const Builtin& a, const Builtin& b) { return a.name < b.name; });
  return t;
}();

// The binary search yields the first row not less than the name, so equality still has to be
// tested: "get_run" finds its own row, while "get_runs" lands on "list_artifacts" and gives null.
const Builtin* find_builtin(std::string_view name) {
  auto it = std::lower_bound(kBuiltins.begin(), kBuiltins.end(), name,
                             [](const Builtin& b, std::string_view n) { return b.name < n; });
  return it == kBuiltins.end() || it->name != name ? nullptr : &*it;
}

}  // namespace

// Null covers both an unknown name and a tool without a direct writer, so the caller goes on to
// call_tool, which tells the two apart.
ToolWriteFn tool_writer(std::string_view name) {
  const Builtin* b = find_builtin(name);
  return b ? b->write : nullptr;
}

ToolResult call_tool(const ToolCall& call, std::string_view name) {
  // A name with this prefix is settled here and never reaches the built-in table. The built-in
  // "flow_dependencies" has a single underscore and passes by.
  if (name.size() > 5 && name.starts_with("flow__")) {
    for (const auto& [tool, flow] : flow_tools(*call.state))
      if (tool == name) return call_flow_tool(call, flow.id);
    return std::unexpected(ToolError::unknown_tool(std::string(name)));
  }
  const Builtin* b = find_builtin(name);
  if (!b) return std::unexpected(ToolError::unknown_tool(std::string(name)));
  return b->fn(call);
}

}  // namespace tolvane_server::mcp
