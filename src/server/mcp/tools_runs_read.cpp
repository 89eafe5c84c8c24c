// Read-only MCP tools for flows, runs, logs, events and artifacts. Each reads its arguments, reads
// the store (the tool bodies already run on the blocking pool) and answers one object.
#include <algorithm>
#include <limits>

#include "core/expected.hpp"
#include "core/model/artifact.hpp"
#include "core/model/event.hpp"
#include "core/model/run.hpp"
#include "core/model/task_run.hpp"
#include "server/mcp/reads.hpp"
#include "server/mcp/tool.hpp"
#include "server/runs/run_bundle.hpp"
#include "server/state.hpp"
#include "store/read/read.hpp"
#include "store/store.hpp"

namespace tolvane_server::mcp {

namespace read = tolvane_store::read;
using tolvane_core::StateType;

namespace {

// Turns a list of records into a JSON array in the same order. The unqualified to_value call is
// resolved for each element type, so a new record type needs its own overload that can be found
// from here.
template <class T>
json::Value array_of(const std::vector<T>& items) {
  json::Array out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(to_value(item));
  return json::Value(std::move(out));
}

// A null cursor in an answer means there is no further page.
json::Value cursor_value(const std::optional<std::int64_t>& cursor) {
  return cursor ? json::Value(*cursor) : json::Value();
}

// The one definition of failure that explain_failure applies both to task runs and to the run
// itself, so the two cannot disagree. A state added here changes the task list and the verdict
// together.
bool failed(StateType t) { return t == StateType::Failed || t == StateType::Crashed; }

// A level filter outside the 32-bit range means "everything" or "nothing" on that side: clamp
// rather than wrap, so 4294967336 filters out every line instead of becoming 40.
std::int32_t clamp_level(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}


// The pending question of a paused run: {"prompt", "topic", "index"} from its state details.
json::Value pending_of(const tolvane_core::State& state) {
  // Runs in any other state have no question to answer, so the value is null and not an object of
  // nulls.
  if (state.type != StateType::Paused) return json::Value();
  const json::Object& d = state.details;
  auto get = [&](const char* key) {
    auto it = d.find(key);
    return it == d.end() ? json::Value() : it->second;
  };
  // A missing topic, or one that is not a string, becomes "input", so an assistant always has a
  // topic to name. A missing index or prompt stays null.
  json::Value topic = get("topic");
  if (!topic.is_string()) topic = "input";
  return json::Value::object({{"index", get("index")}, {"prompt", get("prompt")}, {"topic", std::move(topic)}});
}

}  // namespace

ToolResult tool_list_flows(const ToolCall& call) {
  const auto project = arg_str(call.args, "project");
  const auto group = arg_str(call.args, "group");
  // The string views point into `project` and `group`, so both locals must outlive this call. An
  // empty filter text never reaches the store, because arg_str treats it as absent.
  auto flows = call.state->store->list_flows_filtered(
      project ? std::optional<std::string_view>(*project) : std::nullopt,
      group ? std::optional<std::string_view>(*group) : std::nullopt);
  if (!flows) return std::unexpected(from_store(flows.error()));
  json::Array items;
  items.reserve(flows->size());
  for (const auto& f : *flows) {
    // Converted before the object is built so that it can be moved into the entry.
    json::Value tags = to_value(f.tags);
    items.push_back(json::Value::object({
        {"description", f.description ? json::Value(*f.description) : json::Value()},
        {"error", f.error ? json::Value(*f.error) : json::Value()},
        {"id", f.id},
        {"live", call.state->is_live(f.id)},
        {"name", f.name},
        {"options", json::Value(f.options)},
        {"parameter_schema", f.parameter_schema},
        {"project", f.project},
        {"tags", std::move(tags)},
    }));
  }
  return json::Value::object({{"flows", json::Value(std::move(items))}});
}

namespace {

// Does all the reading for both forms of list_runs. Since every failure happens here, the direct
// writer can fetch its page first and then write without a way to fail halfway.
std::expected<read::RunsPage, ToolError> list_runs_page(const ToolCall& call) {
  const json::Value& a = call.args;
  read::ListRunsFilter f;
  f.flow = arg_str(a, "flow");
  f.project = arg_str(a, "project");
  f.group = arg_str(a, "group");
  f.state_type = arg_str(a, "state_type");
  f.state_name = arg_str(a, "state_name");
  f.name = arg_str(a, "name");
  f.name_literal = true;  // an assistant names a run; "%" and "_" in it are not patterns
  // Takes one text and splits it: "a, b,," becomes the two entries "a" and "b".
  if (auto p = arg_str(a, "params")) f.params = comma_list(*p);
  if (auto p = arg_str(a, "attributes")) f.attributes = comma_list(*p);
  // A missing or negative limit gives 20, 0 is raised to 1, and 500 is cut to 200.
  f.limit = arg_usize(a, 20, 200);
  TV_ASSIGN(f.cursor, arg_cursor(a));
  auto page = call.state->store->list_runs(f);
  if (!page) return std::unexpected(from_store(page.error()));
  return std::move(*page);
}

// {"next_cursor", "runs"}: null when there is no further page.
template <json::Sink S>
void list_runs_answer(S& s, const read::RunsPage& page) {
  // One template serves both the tree builder and the text writer, which keeps the two answers the
  // same. The fields are written in ascending byte order by hand, "next_cursor" before "runs", to
  // match the order a json::Value keeps; a new field must go in its sorted place.
  s.begin_object();
  s.field("next_cursor", page.next_cursor);
  s.field("runs", page.items);
  s.end_object();
}

}  // namespace

ToolResult tool_list_runs(const ToolCall& call) {
  TV_LET(auto page, list_runs_page(call));
  return json::build_value([&](json::ValueBuilder& b) { list_runs_answer(b, page); });
}

std::expected<void, ToolError> write_list_runs(const ToolCall& call, json::PrettyWriter& out) {
  TV_LET(auto page, list_runs_page(call));
  // Nothing has touched `out` before this line, as ToolWriteFn requires. Anything that can fail
  // belongs above it.
  list_runs_answer(out, page);
  return {};
}

// Joins three store reads into one answer. The run is loaded first so that an unknown id is
// reported as not found and does not come back as empty task lists; a failure of any later read
// fails the whole call.
ToolResult tool_get_run(const ToolCall& call) {
  TV_LET(auto id, arg_i64(call.args, "run_id"));
  TV_LET(auto run, load_run(*call.state, id));
  auto& store = *call.state->store;
  auto tasks = store.task_runs_by_run(id, std::nullopt);
  if (!tasks) return std::unexpected(from_store(tasks.error()));
  auto task_state = store.task_state_list(id);
  if (!task_state) return std::unexpected(from_store(task_state.error()));
  return json::Value::object({{"run", to_value(run)},
                              {"task_runs", array_of(*tasks)},
                              {"task_state", read::task_state_rows_to_value(*task_state)}});
}

ToolResult tool_compare_runs(const ToolCall& call) {
  TV_LET(auto left, arg_i64(call.args, "run_id"));
  TV_LET(auto right, arg_i64(call.args, "other_run_id"));
  // Compares the parsed numbers, so 7 and the text "7" count as the same run.
  if (left == right) return std::unexpected(ToolError::message("run_id and other_run_id must differ"));
  auto cmp = compare::compare_stored(call.state, left, right);
  if (!cmp) return std::unexpected(from_api(cmp.error()));
  return compare::to_value(*cmp);
}

// Answers one page of a run's log lines. Unlike the other tools that take a run id as an optional
// filter, this one requires it.
ToolResult tool_run_logs(const ToolCall& call) {
  TV_LET(auto id, arg_i64(call.args, "run_id"));
  read::LogFilter f;
  f.run_id = id;
  // A level that is not a JSON integer is ignored, which leaves the filter unset and does not fail
  // the call. A text such as "40" is ignored too, since arg_opt_i64, unlike arg_i64, does not read
  // digits from strings.
  if (auto level = arg_opt_i64(call.args, "min_level")) f.min_level = clamp_level(*level);
  f.search = arg_str(call.args, "search");
  f.limit = arg_usize(call.args, 200, 1000);
  auto page = call.state->store->logs(f);
  if (!page) return std::unexpected(from_store(page.error()));
  return json::Value::object({{"logs", array_of(page->items)}, {"next_cursor", cursor_value(page->next_cursor)}});
}

// All filters are optional, and ids that are not JSON integers count as absent, so such a call
// lists events across runs.
ToolResult tool_list_events(const ToolCall& call) {
  read::EventFilter f;
  f.name = arg_str(call.args, "name");
  f.run_id = arg_opt_i64(call.args, "run_id");
  f.flow_id = arg_opt_i64(call.args, "flow_id");
  f.limit = arg_usize(call.args, 50, 500);
  // Descending order puts the latest events on the first page when more match than the limit
  // allows.
  f.ascending = false;
  auto page = call.state->store->query_events(f);
  if (!page) return std::unexpected(from_store(page.error()));
  return json::Value::object({{"events", array_of(page->items)}, {"next_cursor", cursor_value(page->next_cursor)}});
}

ToolResult tool_list_artifacts(const ToolCall& call) {
  read::ArtifactFilter f;
  f.kind = arg_str(call.args, "kind");
  f.key = arg_str(call.args, "key");
  f.flow = arg_str(call.args, "flow");
  f.project = arg_str(call.args, "project");
  f.run_id = arg_opt_i64(call.args, "run_id");
  f.limit = arg_usize(call.args, 50, 200);
  auto page = call.state->store->list_artifacts(f);
  if (!page) return std::unexpected(from_store(page.error()));
  return json::Value::object(
      {{"artifacts", array_of(page->items)}, {"next_cursor", cursor_value(page->next_cursor)}});
}

// Gathers what is needed to diagnose a run: its failed task runs, the tail of its higher-level log
// lines, its latest events and a one-line verdict. It also answers for a run that did not fail,
// where the verdict says so. Any store failure ends the call, so there is never a partial
// diagnosis.
ToolResult tool_explain_failure(const ToolCall& call) {
  TV_LET(auto id, arg_i64(call.args, "run_id"));
  TV_LET(auto run, load_run(*call.state, id));
  auto& store = *call.state->store;

  auto tasks = store.task_runs_by_run(id, std::nullopt);
  if (!tasks) return std::unexpected(from_store(tasks.error()));
  std::vector<tolvane_core::TaskRun> failed_tasks;
  // Moves the failed entries out, so `tasks` must not be read after this loop.
  for (auto& t : *tasks)
    if (failed(t.state.type)) failed_tasks.push_back(std::move(t));

  read::LogFilter lf;
  lf.run_id = id;
  lf.min_level = 30;
  lf.limit = 1000;
  auto logs = store.logs(lf);
  if (!logs) return std::unexpected(from_store(logs.error()));
  // A reference into the page, so the erase below shortens the page itself and the answer uses the
  // shortened list.
  std::vector<tolvane_core::Log>& lines = logs->items;
  constexpr std::size_t kLastLines = 50;
  // Drops lines from the front to keep the tail: with 120 lines the first 70 go and 50 remain. The
  // size test is needed because with fewer than 50 lines `end() - kLastLines` would point before
  // the start of the vector.
  if (lines.size() > kLastLines) lines.erase(lines.begin(), lines.end() - kLastLines);

  read::EventFilter ef;
  ef.run_id = id;
  ef.limit = 100;
  ef.ascending = false;
  auto events = store.query_events(ef);
  if (!events) return std::unexpected(from_store(events.error()));

  std::string verdict;
  // The failure message comes from the run's own state, not from its tasks. A failed run without
  // one still gets a text, so `verdict` is never null.
  if (failed(run.state.type))
    verdict = run.state.message ? *run.state.message : "no failure message";
  else
    verdict = "the run is " + std::string(tolvane_core::as_str(run.state.type)) + ", not failed";

  return json::Value::object({{"error_logs", array_of(lines)},
                              {"events", array_of(events->items)},
                              {"failed_task_runs", array_of(failed_tasks)},
                              {"run", to_value(run)},
                              {"verdict", std::move(verdict)}});
}

// Lists paused runs together with the question each one waits on, so that an assistant can answer
// without loading every run.
ToolResult tool_list_waiting_runs(const ToolCall& call) {
  read::ListRunsFilter f;
  // Takes the filter text from the enum's own name, so it cannot drift from the spelling as_str
  // gives.
  f.state_type = std::string(tolvane_core::as_str(StateType::Paused));
  f.flow = arg_str(call.args, "flow");
  f.project = arg_str(call.args, "project");
  f.limit = arg_usize(call.args, 50, 500);
  TV_ASSIGN(f.cursor, arg_cursor(call.args));
  auto page = call.state->store->list_runs(f);
  if (!page) return std::unexpected(ToolError::message(page.error().message()));
  json::Array items;
  items.reserve(page->items.size());
  for (const auto& r : page->items)
    items.push_back(json::Value::object(
        {{"flow_id", r.flow_id}, {"id", r.id}, {"pending", pending_of(r.state)}, {"state", to_value(r.state)}}));
  // Counts the runs on this page, not all waiting runs: with 70 waiting and the default limit of
  // 50, the first page says 50 and carries a cursor. It is taken before `items` is moved into the
  // answer.
  const auto count = static_cast<std::int64_t>(items.size());
  return json::Value::object(
      {{"count", count}, {"next_cursor", cursor_value(page->next_cursor)}, {"runs", json::Value(std::move(items))}});
}

}  // namespace tolvane_server::mcp
