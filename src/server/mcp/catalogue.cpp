// The built-in tool catalogue. Texts are the tools' own and are shown to assistants as they stand.
#include "server/mcp/catalogue.hpp"

#include <string>
#include <set>
#include <utility>

namespace tolvane_server::mcp {

namespace {

using json::Value;
using Props = std::initializer_list<std::pair<std::string_view, Value>>;

// A property schema of a JSON type, with an optional description.
Value typed(std::string_view type, std::string_view description = {}) {
  // Starts from an empty object so that "type" is always there and other keys are added only when
  // wanted. typed("integer") gives {"type": "integer"}.
  Value v = Value::object();
  v["type"] = Value(type);
  // An empty description leaves the key out instead of writing an empty text, which is why the
  // helpers below can default it to {}.
  if (!description.empty()) v["description"] = Value(description);
  return v;
}
// These five fix the JSON type and pass the description through. Each returns a plain Value, so
// with() can add further keywords such as a default or a minimum.
Value str(std::string_view description = {}) { return typed("string", description); }
Value integer(std::string_view description = {}) { return typed("integer", description); }
Value number(std::string_view description = {}) { return typed("number", description); }
Value boolean(std::string_view description = {}) { return typed("boolean", description); }
// The inner object is left open: it names no properties and does not forbid extra ones, unlike the
// top-level schema that tool_with closes. Flow parameters need this, since their names differ from
// flow to flow.
Value object(std::string_view description = {}) { return typed("object", description); }
// An array of texts.
Value texts(std::string_view description = {}) {
  Value v = typed("array", description);
  // Restricts the elements, as "type": "array" alone would accept a list of anything.
  v["items"] = Value::object({{"type", "string"}});
  return v;
}
// Any JSON value: no "type" key.
Value any(std::string_view description) { return Value::object({{"description", description}}); }

// Adds one keyword to a finished property schema. It works on its own copy and returns it, so
// calls can be nested inside a props list: with(integer(), "default", 1) gives {"type": "integer",
// "default": 1}.
Value with(Value v, std::string_view key, Value x) {
  v[key] = std::move(x);
  return v;
}
// A string property limited to the listed values, kept in the order given. choice({}, {"skip",
// "latest", "all"}) has no description and gives {"type": "string", "enum": ["skip", "latest",
// "all"]}.
Value choice(std::string_view description, std::initializer_list<std::string_view> values) {
  json::Array list;
  for (auto s : values) list.emplace_back(s);
  return with(str(description), "enum", Value(std::move(list)));
}
// The page size of a list tool.
Value limit(std::int64_t maximum, std::int64_t fallback) {
  // The smallest page is always 1; the largest and the default differ by tool. limit(200, 20)
  // announces 1 to 200, and 20 when the argument is left out. Nothing here compares the two
  // numbers, so keep the fallback between 1 and the maximum when changing either.
  return Value::object({{"type", "integer"}, {"minimum", 1}, {"maximum", maximum}, {"default", fallback}});
}
// Gives nested braces at the call sites a parameter type to convert to, which lets a tool's
// arguments be written as a table. props({}) is an empty object, used for tools that take no
// arguments.
Value props(Props entries) { return Value::object(entries); }
// Where a list tool's next page starts: the next_cursor its page before answered.
Value cursor() { return integer("The next_cursor of the page before: the list goes on after it"); }

// Kept in one place so that the tools using flow_selector() describe the project/flow form in the
// same words.
constexpr std::string_view kFlowSelector = "Flow name, or project/flow when the name exists in several projects";
Value flow_selector() { return str(kFlowSelector); }
// Declares the property only. Whether it is mandatory is decided by the separate required list, so
// callers also pass {"run_id"} to tool_with.
Value run_id_only() { return props({{"run_id", integer()}}); }
Value schedule_id_only() { return props({{"schedule_id", integer()}}); }

// The last two parameters of tool_with are both bool, so swapping them would still compile. The
// named constants make the order visible: RO or CH comes first, then DESTRUCTIVE or SAFE.
constexpr bool RO = true, CH = false;  // readOnlyHint
// In the table below DESTRUCTIVE appears only together with CH. CH with SAFE marks a tool that
// changes state but mainly adds to it or can be undone, such as run_flow or pause_schedule.
constexpr bool DESTRUCTIVE = true, SAFE = false;

}  // namespace

// Wraps a property table into a complete tool description. The names in required are not compared
// with properties, so they must match by hand: because the schema is closed, a required name that
// is not a declared property could be met by no argument object.
Value tool_with(std::string_view name, std::string_view description, Value properties,
                std::initializer_list<std::string_view> required, bool read_only, bool destructive) {
  // An empty list still produces "required": [], so the key is present for every tool.
  json::Array req;
  for (auto r : required) req.emplace_back(r);
  // With additionalProperties false, a misspelt or unknown argument does not fit the schema
  // instead of passing unnoticed. A new argument must therefore be added to the tool's props
  // before a client that follows the schema can send it.
  Value schema = Value::object({{"type", "object"},
                                {"properties", std::move(properties)},
                                {"required", Value(std::move(req))},
                                {"additionalProperties", false}});
  // changes_state reads "name" and "annotations"/"readOnlyHint" back from this object, so renaming
  // those keys here means renaming them there too.
  return Value::object({{"name", name},
                        {"description", description},
                        {"inputSchema", std::move(schema)},
                        {"annotations", Value::object({{"readOnlyHint", read_only}, {"destructiveHint", destructive}})}});
}

// Builds the whole list afresh on each call and hands it to the caller, who may alter it without
// affecting anyone else. The order of the push_back calls is the order of the catalogue.
std::vector<Value> tool_list() {
  std::vector<Value> t;
  // Only a capacity, matching the number of entries below, so the vector does not reallocate while
  // it fills. It does not limit the list, but the count is also stated in the header and should
  // move with it.
  t.reserve(35);
  t.push_back(tool_with(
      "list_flows",
      "List the registered flows with their project, parameters schema, tags, and any registration error. Read-only.",
      props({{"project", str("Only flows of this project")},
             {"group", str("Only flows of this group: the one a flow declared, else its project")}}),
      {}, RO, SAFE));
  // The params and attributes filters are single strings of key=value pairs, not objects, so the
  // schema cannot describe their form and the descriptions have to. With no limit given a page
  // holds 20 runs, and 200 at most.
  t.push_back(tool_with(
      "list_runs",
      "List runs, newest first, with optional filters. A page holds at most limit runs; while its next_cursor is "
      "not null, pass it as cursor, with the same filters, for the next page. Read-only.",
      props({{"flow", str()},
             {"project", str()},
             {"group", str("Only runs of flows in this group: the one a flow declared, else its project")},
             {"state_type", str("Scheduled, Pending, Running, Completed, Failed, Cancelled, Crashed, Paused, Cancelling")},
             {"state_name", str("A named sub-state such as Late or AwaitingRetry")},
             {"name", str("Exact run name")},
             {"params", str("Comma-separated key=value pairs the run's parameters must match, e.g. day=2026-09-01; "
                            "searches the last 30 days unless start bounds are given")},
             {"attributes", str("Comma-separated key=value pairs the run's attributes (set_attributes) must match")},
             {"limit", limit(200, 20)},
             {"cursor", cursor()}}),
      {}, RO, SAFE));
  t.push_back(tool_with("get_run", "One run with its state, parameters, timing, and task runs. Read-only.",
                        run_id_only(), {"run_id"}, RO, SAFE));
  // Both arguments are integers, so swapped ids still fit the schema and merely turn the
  // comparison round. The two descriptions are what tells a caller which run is the baseline.
  t.push_back(tool_with(
      "compare_runs",
      "What changed between two runs: parameters and attributes, duration, each task's state and duration, the "
      "first task that diverged, error lines and the failure message new on the second run, and artifact "
      "differences. The first run is the baseline. Read-only.",
      props({{"run_id", integer("The baseline, usually the last good run")},
             {"other_run_id", integer("The run in question")}}),
      {"run_id", "other_run_id"}, RO, SAFE));
  // min_level is a plain integer without an enum, so the description carries the scale: 30 keeps
  // warnings and errors and drops debug and info lines. There is a limit but no cursor here,
  // unlike list_runs.
  t.push_back(tool_with(
      "run_logs",
      "Log lines of a run, oldest first. Filter by minimum level (10 debug, 20 info, 30 warning, 40 error) or a "
      "search string. Read-only.",
      props({{"run_id", integer()}, {"min_level", integer()}, {"search", str()}, {"limit", limit(1000, 200)}}),
      {"run_id"}, RO, SAFE));
  t.push_back(tool_with(
      "list_events",
      "Recent events (run and task transitions, schedule changes, rule firings, custom events), newest first. "
      "Read-only.",
      props({{"name", str("Exact name or a prefix ending in * such as run.*")},
             {"run_id", integer()},
             {"flow_id", integer()},
             {"limit", limit(500, 50)}}),
      {}, RO, SAFE));
  t.push_back(tool_with("list_artifacts",
                        "Artifacts across runs, newest first, with their run, flow, and project. Read-only.",
                        props({{"kind", str()},
                               {"key", str()},
                               {"flow", str()},
                               {"project", str()},
                               {"run_id", integer()},
                               {"limit", limit(200, 50)}}),
                        {}, RO, SAFE));
  // No properties and a closed schema together mean that only an empty argument object fits.
  t.push_back(tool_with(
      "list_rules",
      "The rules (reactive and proactive) with their match, actions, guards, and fire counts. Read-only.",
      props({}), {}, RO, SAFE));
  t.push_back(tool_with(
      "list_schedules",
      "The schedules of one flow or of every flow: the spec, whether it is active, when it next fires, whether it "
      "was declared in the flow's code, created in the interface, or created by an agent, and for a continuous "
      "schedule its loop state (waiting, in_line, running, or paused). Read-only.",
      props({{"flow", flow_selector()}, {"project", str("Only schedules of this project")}}), {}, RO, SAFE));
  t.push_back(tool_with(
      "explain_failure",
      "Everything needed to diagnose a run in one call: the run, its failed or crashed task runs, the last "
      "warning-or-above log lines, and the run's events. Read-only.",
      run_id_only(), {"run_id"}, RO, SAFE));
  // Only flow is required. That `at` and `delay_seconds` exclude each other is said in the text
  // and not in the schema. The minimum of 0 permits an immediate start and rules out a negative
  // delay.
  t.push_back(tool_with(
      "run_flow",
      "Start a run of a flow now, or at a later time with `at` or `delay_seconds`. Creates the run immediately and "
      "returns without waiting; follow it with get_run. Parameters are validated against the flow's schema.",
      props({{"flow", flow_selector()},
             {"parameters", object("Flow parameters as JSON")},
             {"name", str("Optional run name")},
             {"tags", texts()},
             {"at", str("Start at this time, ISO 8601, instead of now")},
             {"delay_seconds", with(number("Start this many seconds from now; not with at"), "minimum", 0)}}),
      {"flow"}, CH, SAFE));
  t.push_back(tool_with(
      "cancel_run",
      "Cancel a run. A queued run is cancelled at once; a running run is asked to stop and killed after the grace "
      "period.",
      run_id_only(), {"run_id"}, CH, DESTRUCTIVE));
  // `input` has no type, so null, false or an empty text are all valid answers. Being required
  // only means that the key must be present: {"run_id": 7, "input": null} fits this schema.
  t.push_back(tool_with(
      "resume_run",
      "Answer a Paused run's wait_for_input question and schedule its next attempt. The answer can be any JSON; "
      "where the question gave a JSON schema, an answer that does not fit it is refused.",
      props({{"run_id", integer()}, {"input", any("The answer, any JSON")}}), {"run_id", "input"}, CH, SAFE));
  t.push_back(tool_with(
      "list_waiting_runs",
      "Runs that are Paused waiting for input or a message, with their prompt, topic, and the flow they belong to, "
      "newest first. count is the number of runs in this page, not of all that wait: while next_cursor is not null, "
      "pass it as cursor, with the same filters, for the next page. Read-only.",
      props({{"flow", flow_selector()}, {"project", str()}, {"limit", limit(500, 50)}, {"cursor", cursor()}}), {}, RO,
      SAFE));
  t.push_back(tool_with(
      "send_message",
      "Send a message to a Paused run on a topic. Resumes the run immediately if it is waiting for this topic, or "
      "queues the message for the next receive() call.",
      props({{"run_id", integer()}, {"topic", str()}, {"payload", any("The message payload, any JSON")}}),
      {"run_id", "topic", "payload"}, CH, SAFE));
  // start and end are not required because `values` can take the place of the range. The tool is
  // marked CH although it defaults to a dry run, since the hint belongs to the tool and not to a
  // call, and so has to cover dry_run false.
  t.push_back(tool_with(
      "backfill",
      "Create one run per value of a date or datetime parameter between start and end. Defaults to a dry run that "
      "only reports how many runs would be created; pass dry_run false to create them. Can create thousands of "
      "runs.",
      props({{"flow", flow_selector()},
             {"parameter", str()},
             {"start", str("YYYY-MM-DD or RFC 3339; not needed with values")},
             {"end", str()},
             {"interval", str("Seconds or a duration such as 1d or 12h (default 1d)")},
             {"concurrency", with(integer(), "default", 1)},
             {"extra_parameters", object()},
             {"reverse", boolean()},
             {"values", texts("Explicit parameter values instead of a range")},
             {"missing_only", boolean("Leave out values whose latest run completed")},
             {"force", boolean("Restate: the runs ignore targets, caches, checkpoints and bulk_complete")},
             {"dry_run", with(boolean(), "default", true)}}),
      {"flow", "parameter"}, CH, SAFE));
  // Which further field is needed depends on kind, for instance cron for kind cron or delay for
  // kind continuous. The schema requires only flow and kind and leaves that pairing to the
  // descriptions.
  t.push_back(tool_with(
      "create_schedule",
      "Make a flow run repeatedly. To run a flow once, now, use run_flow instead: a flow needs no schedule, and "
      "running on demand is the normal case. Kind continuous runs the flow again `delay` seconds after each run "
      "ends, one run at a time, and takes no catch-up options. Returns the schedule and the next few times it will "
      "fire (none for a continuous schedule).",
      props({{"flow", flow_selector()},
             {"project", str()},
             {"kind", choice("Which kind of schedule", {"cron", "interval", "rrule", "continuous"})},
             {"cron", str("Five-field cron expression, for kind cron")},
             {"interval", number("Seconds between fires, for kind interval")},
             {"anchor", integer("Microseconds UTC the interval counts from; defaults to now")},
             {"rrule", str("RFC 5545 RRULE, for kind rrule")},
             {"delay", number("Seconds from the end of one run to the next joining the line, for kind continuous")},
             {"timezone", str("IANA name such as Europe/Istanbul; UTC when unset")},
             {"day_or", boolean("For cron, OR day-of-month with day-of-week (default true)")},
             {"catchup", with(choice({}, {"skip", "latest", "all"}), "default", "skip")},
             {"catchup_max", with(integer(), "default", 100)},
             {"catchup_window", integer("Seconds; missed fires older than this are not caught up (0 is off)")},
             {"jitter", integer("Seconds; each run is due up to this long after its fire time, deterministically "
                                "(0 is off)")},
             {"start_deadline", integer("Seconds; a run not started this long after it was due is skipped (0 is off)")}}),
      {"flow", "kind"}, CH, SAFE));
  // Unlike create_schedule, no field announces a default. A default of "skip" or 100 here would
  // suggest that leaving a field out resets it. There is also no kind argument, and the closed
  // schema does not accept one.
  t.push_back(tool_with(
      "edit_schedule",
      "Retime an existing schedule. Editing one that was declared in the flow's code lasts until the server "
      "restarts, when the declaration in the Python source applies again, and the result says so. Returns the "
      "schedule and the next few times it will fire.",
      props({{"schedule_id", integer()},
             {"cron", str()},
             {"interval", number()},
             {"anchor", integer()},
             {"rrule", str()},
             {"timezone", str()},
             {"day_or", boolean()},
             {"delay", number("Seconds a continuous schedule waits after each run ends")},
             {"catchup", choice({}, {"skip", "latest", "all"})},
             {"catchup_max", integer()},
             {"catchup_window", integer("Seconds; 0 turns it off")},
             {"jitter", integer("Seconds; 0 turns it off")},
             {"start_deadline", integer("Seconds; 0 turns it off")}}),
      {"schedule_id"}, CH, SAFE));
  // Marked DESTRUCTIVE because the schedule is gone afterwards, while pause_schedule below is SAFE
  // because resume_schedule undoes it.
  t.push_back(tool_with(
      "delete_schedule",
      "Remove a schedule that was created in the interface or by an agent. A schedule declared in the flow's code "
      "cannot be removed this way, because the next restart recreates it from the declaration; pause_schedule "
      "stops that one durably.",
      schedule_id_only(), {"schedule_id"}, CH, DESTRUCTIVE));
  t.push_back(tool_with("pause_schedule", "Pause a schedule so it stops creating runs until resumed.",
                        schedule_id_only(), {"schedule_id"}, CH, SAFE));
  t.push_back(tool_with("resume_schedule", "Resume a paused schedule.", schedule_id_only(), {"schedule_id"}, CH,
                        SAFE));
  // Acts on all schedules, so it takes no schedule_id, unlike the similarly named pause_schedule.
  // Nothing is required: an empty call pauses with no end time and leaves rules acting, as
  // suppress_rules defaults to false.
  t.push_back(tool_with(
      "pause_scheduler",
      "Pause every schedule at once, for maintenance or an incident. Nothing scheduled starts until "
      "resume_scheduler or `until`; running runs, manual runs and backfills continue. With suppress_rules, rules "
      "that would fire are recorded as suppressed instead of acting.",
      props({{"reason", str("Shown in the UI banner and recorded on the scheduler.paused event")},
             {"until", str("When to resume on its own, ISO 8601; omit to hold until resume_scheduler")},
             {"suppress_rules", with(boolean(), "default", false)}}),
      {}, CH, SAFE));
  t.push_back(tool_with(
      "resume_scheduler",
      "End the global pause: held runs start and each schedule catches up the fires it missed under its own policy.",
      props({}), {}, CH, SAFE));
  // Marked DESTRUCTIVE because setting an existing name replaces its value. The value has no type,
  // so any JSON, null included, fits.
  t.push_back(tool_with(
      "set_variable",
      "Create or overwrite a variable. Secrets are encrypted at rest and never returned in plain text.",
      props({{"name", str()}, {"value", any("Any JSON")}, {"tags", texts()}, {"secret", with(boolean(), "default", false)}}),
      {"name", "value"}, CH, DESTRUCTIVE));
  t.push_back(tool_with("list_backfills", "Backfills, newest first, each with its counts of runs by state. Read-only.",
                        props({{"flow", flow_selector()}, {"project", str()}}), {}, RO, SAFE));
  t.push_back(tool_with("get_backfill", "One backfill with its counts of runs by state. Read-only.",
                        props({{"backfill_id", integer()}}), {"backfill_id"}, RO, SAFE));
  t.push_back(tool_with(
      "cancel_backfill",
      "Cancel a backfill: its queued runs are cancelled at once and its running runs are asked to stop.",
      props({{"backfill_id", integer()}}), {"backfill_id"}, CH, DESTRUCTIVE));
  t.push_back(tool_with(
      "get_flow_source",
      "The Python source of the module that registered a flow, read from the flow's own source directory and cut at "
      "64 KB. Read-only.",
      props({{"flow", flow_selector()}, {"project", str()}}), {"flow"}, RO, SAFE));
  t.push_back(tool_with(
      "server_health",
      "The server's state in one call: engines and what they are running, processors (the engine pool size, its "
      "CPU cap, and how many engines run, idle or drain), remote workers, queue length, resource usage, schedule "
      "count, whether the scheduler is paused, and whether a token is required or the server is exposed. Read-only.",
      props({}), {}, RO, SAFE));
  t.push_back(tool_with(
      "list_variables",
      "Every variable's name, tags, and timestamps; the value only when it is not a secret. Read-only.", props({}),
      {}, RO, SAFE));
  t.push_back(tool_with(
      "list_workers",
      "The remote workers registered with this server: each one's name, status (online, draining, offline), "
      "processors, labels, tolvane version, the modules whose code differs from the server's, and when it was last "
      "heard from. Read-only; draining, resizing and forgetting workers is done in the UI or the HTTP API.",
      props({}), {}, RO, SAFE));
  t.push_back(tool_with("list_resources", "Resource totals from [resources] and what is in use. Read-only.",
                        props({}), {}, RO, SAFE));
  t.push_back(tool_with(
      "flow_dependencies",
      "What a flow runs after (its upstreams and batch key) and which flows run after it. Read-only.",
      props({{"flow", flow_selector()}, {"project", str()}}), {"flow"}, RO, SAFE));
  // There is no directory argument: tool_check_flows takes the path from the server's own
  // configuration. Only one check runs at a time, and a call made meanwhile gets an error at once
  // instead of waiting.
  t.push_back(tool_with(
      "check_flows",
      "Run `tolvane check --json` on the served directory in a child process and return its report: import "
      "failures, unknown upstreams, invalid schedules with previews, unlisted resources, and route conflicts. Takes "
      "a few seconds. Read-only.",
      props({}), {}, RO, SAFE));
  // `from` is a free string and not a choice, because besides failure and start it accepts task
  // keys, which differ from flow to flow. Leaving it out is meaningful too and asks for a fresh
  // run.
  t.push_back(tool_with(
      "rerun_run",
      "Start a new run of the same flow with the original run's parameters and tags. With `from`, the new run is a "
      "retry linked to the original that replays its completed tasks from their checkpoints and executes from the "
      "failure, from the start, or from the named task and everything after it. Returns the new run; follow it with "
      "get_run.",
      props({{"run_id", integer()},
             {"from", str("failure, start, or a task's dynamic key such as transform-0; omit for a fresh run")}}),
      {"run_id"}, CH, SAFE));
  return t;
}

// Derives its answer from the catalogue's own hints, so a new tool needs no second list. A name
// that is not in the catalogue gives false, so false alone does not show that a tool exists or
// that it is read-only.
bool changes_state(std::string_view name) {
  // Filled once, on the first call, and thread-safe as the initialisation of a local static; later
  // calls only look up. std::less<> lets find() take the string_view directly, without building a
  // std::string each time.
  static const std::set<std::string, std::less<>> changing = [] {
    std::set<std::string, std::less<>> out;
    for (const auto& tool : tool_list()) {
      // The result of the first find is used without a null check, which holds because tool_with
      // puts "annotations" into every entry. An entry built any other way would have to keep that
      // rule.
      const Value* hint = tool.find("annotations")->find("readOnlyHint");
      // Errs on the side of changing: a hint that is absent or not a boolean counts the same as
      // false. list_flows has true and is left out, while run_flow has false and goes into the
      // set.
      if (!(hint && hint->is_bool() && hint->as_bool())) out.insert(tool.find("name")->as_string());
    }
    return out;
  }();
  return changing.find(name) != changing.end();
}

}  // namespace tolvane_server::mcp
