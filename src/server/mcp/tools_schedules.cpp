// MCP schedule, scheduler, backfill and variable tools. Each calls the operation the matching HTTP
// endpoint uses (schedule operations, the scheduler's global pause, backfills, variables) and
// answers one JSON object.
#include <array>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/expected.hpp"
#include "core/json/parse.hpp"
#include "core/json/read.hpp"
#include "core/schedule/records.hpp"
#include "server/backfill/backfill.hpp"
#include "server/backfill/plan.hpp"
#include "server/mcp/tool.hpp"
#include "server/rules/runtime.hpp"
#include "server/schedule/schedule_ops.hpp"
#include "server/schedule/scheduler.hpp"
#include "server/state.hpp"
#include "server/variables/variables.hpp"
#include "store/store.hpp"

namespace tolvane_server::mcp {

namespace {

namespace ops = tolvane_server::schedules;
namespace bf = tolvane_server::backfill;
namespace sc = tolvane_core::schedule;

// The arguments create_schedule copies into the schedule body.
constexpr std::array<std::string_view, 13> kScheduleBodyKeys = {
    "kind",    "cron",     "interval", "anchor",      "rrule",          "delay",         "timezone",
    "day_or",  "catchup",  "catchup_max", "catchup_window", "jitter", "start_deadline"};

// Shown after an edit of a code-declared schedule, because the change is accepted but does not
// last.
constexpr const char* kCodeEditNote =
    "This schedule is declared in the flow's code. The change lasts until the server restarts; then the flow's "
    "declaration applies again.";

ToolError schedule_not_found(std::int64_t id) {
  return ToolError::message("schedule " + std::to_string(id) + " not found");
}

// A boolean argument: true only for the JSON value true.
bool arg_flag(const json::Value& args, std::string_view name) {
  // A missing argument, the text "true" and the number 1 all count as false, so an option is
  // switched on only by an unmistakable value.
  const json::Value* v = args.find(name);
  return v && v->is_bool() && v->as_bool();
}

// Writes an absent optional as JSON null, so the key stays in the answer and the caller sees that
// it is unset.
json::Value opt_value(const std::optional<std::string>& s) { return s ? json::Value(*s) : json::Value(nullptr); }
json::Value opt_value(const std::optional<std::int64_t>& i) { return i ? json::Value(*i) : json::Value(nullptr); }

// The next three fires of a schedule; empty when they cannot be computed.
json::Value next_fires(const ToolCall& call, const sc::Schedule& schedule) {
  // A failed preview gives an empty list and no error. The callers ask for it after the schedule
  // is already created or changed, and an error then would wrongly suggest that nothing had
  // happened.
  json::Array out;
  if (auto fires = sched::preview(call.state, schedule, 3))
    for (std::int64_t f : *fires) out.emplace_back(f);
  return json::Value(std::move(out));
}

// The stored schedule of `schedule_id` ("schedule {} not found" when there is none).
std::expected<sc::ScheduleRow, ToolError> stored_schedule(const ToolCall& call, std::int64_t schedule_id) {
  auto row = call.state->store->get_schedule(schedule_id);
  if (!row) return std::unexpected(from_store(row.error()));
  if (!*row) return std::unexpected(schedule_not_found(schedule_id));
  return std::move(**row);
}

// Common first step of the edit, delete, pause and resume tools. It gives them the stored row, so
// an unknown id fails with the same message in each before anything is changed.
std::expected<sc::ScheduleRow, ToolError> schedule_arg(const ToolCall& call) {
  TV_LET(auto id, arg_i64(call.args, "schedule_id"));
  return stored_schedule(call, id);
}

// A backfill's status as a JSON value (its own JSON text read back).
json::Value status_value(const bf::BackfillStatus& status) {
  // Text that does not parse becomes null and not a failure, because the backfill has already been
  // created or cancelled by the time this is called.
  auto v = json::parse(bf::to_json(status));
  return v ? std::move(*v) : json::Value(nullptr);
}

// Pause and resume differ only in the operation they call. A schedule missing at the first read is
// an error, while one that vanishes between that read and the operation is answered with a null
// schedule.
ToolResult schedule_pause_answer(const ToolCall& call, bool pause) {
  TV_LET(auto row, schedule_arg(call));
  auto done = pause ? ops::pause_schedule_inner(call.state, row.id) : ops::resume_schedule_inner(call.state, row.id);
  if (!done) {
    // Deleted meanwhile: the schedule is gone, which is no failure of the pause.
    if (done.error().kind() == ApiError::Kind::NotFound) return json::Value::object({{"schedule", nullptr}});
    return std::unexpected(from_api(done.error()));
  }
  return json::Value::object({{"schedule", sc::to_value(*done)}});
}

}  // namespace

// Creates a schedule for a flow found by name. Up to the insert, each failure returns an error and
// nothing is stored; after it, problems are put in `note` beside the result.
ToolResult tool_create_schedule(const ToolCall& call) {
  const json::Value& args = call.args;
  TV_LET(auto name, arg_required(args, "flow", "flow is required"));
  auto flow = rules::find_flow(call.state, name, arg_str(args, "project"));
  if (!flow) return std::unexpected(ToolError::message(flow.error()));

  // Only the listed keys are copied, so "flow", "project" and unknown arguments never reach the
  // body reader: {"flow": "etl", "cron": "0 5 * * *"} becomes {"cron": "0 5 * * *"}. A new
  // schedule option must be added to kScheduleBodyKeys or it is silently dropped.
  json::Object fields;
  for (std::string_view key : kScheduleBodyKeys)
    if (const json::Value* v = args.find(key)) fields.emplace(std::string(key), *v);
  json::ReadOptions opts;
  opts.track_path = true;
  auto body = json::read_value<ops::ScheduleBody>(json::Value(std::move(fields)), opts);
  if (!body) return std::unexpected(ToolError::message("schedule is not valid: " + body.error().to_string()));

  auto id = ops::insert_schedule_inner(call.state, flow->id, *body, "mcp");
  if (!id) return std::unexpected(from_api(id.error()));

  // From here on the schedule exists: every later failure still answers its id, so that a retry
  // does not create a second one.
  auto row = call.state->store->get_schedule(*id);
  // Covers two cases, a store failure and a row that is not there. The first test must come first,
  // since `*row` may only be read when the store call succeeded. Both answer as a success with the
  // id and a warning against creating it again.
  if (!row || !*row) {
    std::string why = row ? "it was not found" : api_error_message(ApiError::from(row.error()));
    return json::Value::object(
        {{"next_fires", json::Value::array()},
         {"note", "schedule " + std::to_string(*id) + " was created, but reading it back failed (" + why +
                      "); it is stored, so do not create it again: see it with list_schedules"},
         {"schedule", nullptr},
         {"schedule_id", *id}});
  }
  // The row is decorated before it is shown; `*row` is moved from here and must not be used
  // afterwards.
  sc::ScheduleRow created = ops::decorate(*call.state, std::move(**row));
  json::Value out = json::Value::object(
      {{"next_fires", next_fires(call, created.schedule)}, {"schedule", sc::to_value(created)}});

  auto all = call.state->store->list_schedules(flow->id);
  // A failed check only adds a note. Returning an error would hide the schedule that was just
  // stored and invite a second attempt.
  if (!all) {
    out.as_object().emplace("note", "could not check whether " + flow->name +
                                        " also has a schedule declared in its code: " +
                                        api_error_message(ApiError::from(all.error())));
  } else {
    for (const auto& s : *all)
      if (s.source == "code") {
        // The first code-declared schedule settles the question, so the loop stops there and one
        // note is added however many there are.
        out.as_object().emplace("note",
                                flow->name + " already has a schedule declared in its code; it now has more than one.");
        break;
      }
  }
  return out;
}

// Applies a partial change to a stored schedule and answers the result with its next fires. The
// row is loaded first, both to reject an unknown id and to learn where the schedule was declared.
ToolResult tool_edit_schedule(const ToolCall& call) {
  TV_LET(auto row, schedule_arg(call));
  json::ReadOptions opts;
  opts.track_path = true;
  // The whole arguments object is read as the patch, so it still contains "schedule_id" and the
  // patch reader has to accept that key. Create works differently and filters its keys first.
  auto patch = json::read_value<ops::SchedulePatchBody>(call.args, opts);
  if (!patch) return std::unexpected(ToolError::message("patch is not valid: " + patch.error().to_string()));
  auto changed = ops::patch_schedule_inner(call.state, row.id, *patch);
  if (!changed) return std::unexpected(from_api(changed.error()));
  json::Value out = json::Value::object(
      {{"next_fires", next_fires(call, changed->schedule)}, {"schedule", sc::to_value(*changed)}});
  // Uses the row read before the patch. The edit is allowed for code-declared schedules, unlike a
  // delete, and the note warns that it will not last.
  if (row.source == "code") out.as_object().emplace("note", kCodeEditNote);
  return out;
}

ToolResult tool_delete_schedule(const ToolCall& call) {
  TV_LET(auto row, schedule_arg(call));
  const std::int64_t id = row.id;
  // Checked before anything is removed. Deleting would seem to work and then be undone at the next
  // restart, so the call is refused and points to a lasting alternative.
  if (row.source == "code")
    return std::unexpected(ToolError::message(
        "schedule " + std::to_string(id) +
        " is declared in the flow's code and would be recreated at the next restart; use pause_schedule to stop "
        "it, or remove the declaration from the flow"));
  bool deleted = true;
  if (auto d = ops::delete_schedule_inner(call.state, id); !d) {
    // Removed by someone else meanwhile: nothing was deleted here. Any other failure left the
    // schedule in place and is reported as such.
    if (d.error().kind() != ApiError::Kind::NotFound) return std::unexpected(from_api(d.error()));
    // Still a success for the caller, since the schedule is gone either way; the false tells it
    // that this call was not the one that removed it.
    deleted = false;
  }
  return json::Value::object({{"deleted", deleted}, {"schedule_id", id}});
}

ToolResult tool_pause_schedule(const ToolCall& call) { return schedule_pause_answer(call, true); }
ToolResult tool_resume_schedule(const ToolCall& call) { return schedule_pause_answer(call, false); }

// Pauses all scheduling, with an optional reason and end. An `until` that cannot be parsed fails
// before the pause, so a typing error does not lead to a pause without an end.
ToolResult tool_pause_scheduler(const ToolCall& call) {
  const json::Value& args = call.args;
  std::optional<std::int64_t> until;
  if (auto text = arg_nonblank(args, "until")) {
    TV_LET(auto at, parse_instant("until", *text));
    until = at;
  }
  // The answer below is built from the returned Pause and not from the arguments, so it shows the
  // pause as the scheduler recorded it.
  Pause p = sched::pause_all(call.state, arg_nonblank(args, "reason"), until, arg_flag(args, "suppress_rules"));
  return json::Value::object({{"paused", true},
                              {"reason", opt_value(p.reason)},
                              {"since", p.since},
                              {"suppress_rules", p.suppress_rules},
                              {"until", opt_value(p.until)}});
}

ToolResult tool_resume_scheduler(const ToolCall& call) {
  auto r = sched::resume_all(call.state);
  // Resuming when nothing is paused is no error, so the call can be repeated. This answer has
  // `already` in place of the `held` and `schedules` fields.
  if (!r) return json::Value::object({{"already", "the scheduler was not paused"}, {"paused", false}});
  return json::Value::object({{"held", r->held}, {"paused", false}, {"schedules", r->schedules}});
}

// Plans or creates a series of runs over a range or a list of values. Both branches take the same
// flow and body, so a caller can look at the plan and then repeat the call with only `dry_run`
// changed.
ToolResult tool_backfill(const ToolCall& call) {
  const json::Value& args = call.args;
  TV_LET(auto name, arg_required(args, "flow", "flow is required"));
  auto flow = rules::find_flow(call.state, name, arg_str(args, "project"));
  if (!flow) return std::unexpected(ToolError::message(flow.error()));

  bf::BackfillBody body;
  // Missing texts become empty strings here without an error, which leaves it to the plan and
  // create operations to decide which fields a request needs.
  body.parameter = arg_str(args, "parameter").value_or("");
  body.start = arg_str(args, "start").value_or("");
  body.end = arg_str(args, "end").value_or("");
  // Passed on as raw JSON of whatever type was sent, so no type check happens at this point.
  if (const json::Value* v = args.find("interval")) body.interval = *v;
  body.values = arg_str_list(args, "values").value_or(std::vector<std::string>{});
  body.concurrency = arg_opt_i64(args, "concurrency");
  if (const json::Value* v = args.find("extra_parameters"); v && v->is_object()) body.extra_parameters = v->as_object();
  body.missing_only = arg_flag(args, "missing_only");
  body.force = arg_flag(args, "force");
  body.reverse = arg_flag(args, "reverse");

  // Only an explicit false creates runs: a backfill can make thousands of them.
  const json::Value* dry = args.find("dry_run");
  // A missing `dry_run`, null, 0 and the text "false" all lead to the plan.
  const bool real = dry && dry->is_bool() && !dry->as_bool();
  if (real) {
    auto status = bf::create_backfill_inner(call.state, *flow, body);
    if (!status) return std::unexpected(from_api(status.error()));
    return json::Value::object({{"backfill", status_value(*status)}, {"dry_run", false}});
  }
  // Works from the store alone and is not given the server state, unlike the creating branch
  // above.
  auto plan = bf::plan_backfill_with(*call.state->store, *flow, body);
  if (!plan) return std::unexpected(from_api(plan.error()));
  const auto& values = plan->values;
  // The empty checks matter because front() and back() on an empty vector are undefined. An
  // interval that is not finite becomes null, since JSON has no form for infinity or NaN. A plan
  // with the values a, b and c answers first a, last c and runs 3.
  return json::Value::object({
      {"dry_run", true},
      {"first", values.empty() ? json::Value(nullptr) : json::Value(values.front())},
      {"flow", flow->name},
      {"interval_seconds", std::isfinite(plan->interval_secs) ? json::Value(plan->interval_secs) : json::Value(nullptr)},
      {"last", values.empty() ? json::Value(nullptr) : json::Value(values.back())},
      {"note", "nothing was created; call again with dry_run false to create these runs"},
      {"parameter", body.parameter},
      {"runs", static_cast<std::int64_t>(values.size())},
  });
}

// Cancels by id without loading the backfill first, so an unknown id is reported by the cancel
// operation itself.
ToolResult tool_cancel_backfill(const ToolCall& call) {
  TV_LET(auto id, arg_i64(call.args, "backfill_id"));
  auto status = bf::cancel_backfill_inner(call.state, id);
  if (!status) return std::unexpected(from_api(status.error()));
  return json::Value::object({{"backfill", status_value(*status)},
                              {"note", "cancelled; queued runs are cancelled and running ones asked to stop"}});
}

ToolResult tool_set_variable(const ToolCall& call) {
  TV_LET(auto name, arg_required(call.args, "name", "name is required"));
  const json::Value* v = call.args.find("value");
  // A missing value is treated as an explicit null, so leaving it out sets the variable to null
  // and does not keep an earlier value.
  const json::Value value = v ? *v : json::Value(nullptr);
  // Missing tags become an empty list, so the operation is not told whether the caller left them
  // out or sent none.
  auto tags = arg_str_list(call.args, "tags").value_or(std::vector<std::string>{});
  auto row = variables::set_variable_inner(*call.state, name, value, tags, arg_flag(call.args, "secret"));
  if (!row) return std::unexpected(from_api(row.error()));
  return json::Value::object({{"variable", variables::row_value(*row)}});
}

}  // namespace tolvane_server::mcp
