// The components of the API document: the registered list, the schemas the document composes
// itself, and the lookup of a component (with the components it refers to) by name. Record
// schemas come from the rooms that own the records; the bodies and answers that the API handlers
// write themselves are composed in openapi_records.cpp.
#include <functional>

#include "core/model/rule_action.hpp"
#include "core/model/rule_match.hpp"
#include "core/model/rule_spec.hpp"
#include "core/model/schemas.hpp"
#include "core/schedule/records.hpp"
#include "core/schedule/schedule_json.hpp"
#include "server/api/openapi_doc.hpp"
#include "server/api/openapi_records.hpp"
#include "server/api/reads.hpp"
#include "server/backfill/backfill.hpp"
#include "server/runs/compare.hpp"
#include "server/schedule/schedule_bodies.hpp"
#include "server/upkeep/database.hpp"
#include "server/upkeep/metrics.hpp"
#include "server/workers/records.hpp"
#include "store/commands/commands.hpp"
#include "store/read/query.hpp"
#include "store/read/records.hpp"

namespace tolvane_server::api::openapi_doc {

namespace {

namespace json = tolvane_core::json;
namespace core = tolvane_core;
namespace sc = tolvane_core::schedule;
using oa::NamedSchemas;
using oa::required;
using oa::Schema;

// Takes the left list by value, so the result is built in that copy and neither caller's list
// changes; adding a list to itself works too. Order is kept, the left entries first, and nothing
// is merged: a name present in both lists appears twice in the result.
NamedSchemas operator+(NamedSchemas a, const NamedSchemas& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Wraps a single schema as a one-element list so that it can be joined to others with operator+.
// The name is copied into a std::string, so the view only has to last for the call.
NamedSchemas one(std::string_view name, Schema s) { return {{std::string(name), std::move(s)}}; }

// ---- Schemas the document composes itself ----

Schema state_value_schema() {
  // Both keys are required, so an answer carries `value` even when `found` is false; a reader
  // tells the two cases apart by `found`, not by whether `value` is there.
  return Schema::object().prop("found", Schema::boolean(), required).prop("value", Schema::any(), required);
}

Schema error_body_schema() { return Schema::object().prop("error", Schema::string(), required); }

// Composed as a named local because the description belongs to the object itself. The two times
// use i64_ref(), a reference and not an inline type, which is why the Expectation entry in
// other_table() also lists the `i64` component.
Schema expectation_schema() {
  Schema s = Schema::object();
  s.describe("An armed expectation of a proactive rule.");
  // `run_id` and `flow_id` are optional as well as nullable, so a reader has to accept a missing
  // key and a null alike, whereas `key` is required. The `status` words stand only in the
  // description: the schema itself accepts any string. std::move passes the described temporary on
  // as an rvalue; it lives until the end of the whole statement, so prop() can still take from it.
  s.prop("id", Schema::int64(), required)
      .prop("rule_id", Schema::int64(), required)
      .prop("key", std::move(Schema::string().describe("`run:<id>` or `flow:<id>`.")), required)
      .prop("run_id", Schema::nullable(Schema::int64()))
      .prop("flow_id", Schema::nullable(Schema::int64()))
      .prop("armed_at", oa::i64_ref(), required)
      .prop("deadline", oa::i64_ref(), required)
      .prop("status", std::move(Schema::string().describe("`open`, `met`, `lapsed`, or `cancelled`.")), required);
  return s;
}

Schema resume_body_schema() {
  // The schema places no limit on `input` beyond its presence. A check against the JSON schema of
  // the question cannot be expressed here, since that differs from one question to the next, so it
  // is stated in the text only.
  return Schema::object().prop(
      "input",
      std::move(Schema::any().describe("The answer handed to `wait_for_input` on the resumed attempt (any JSON; where "
                                        "the question gave a JSON schema, JSON that fits it).")),
      required);
}

Schema message_body_schema() {
  // Required means that the key must be there: `{}` does not fit, while `{"payload": null}` does.
  return Schema::object().prop("payload", std::move(Schema::any().describe("The message payload: any JSON value.")),
                               required);
}

// ---- Answers of the server information and flow routes ----

Schema described(Schema s, std::string_view text) {
  // Attaches a text and gives the schema back by value, so a described schema can be written
  // inline as an argument without the std::move that chaining describe() on a temporary calls for.
  s.describe(text);
  return s;
}

Schema pause_schema() {
  Schema s = Schema::object();
  s.describe("The global pause: every schedule held at once, with a reason and an end.");
  // Here `since` is a plain integer, because a Pause object stands for a pause in force; compare
  // scheduler_status_schema(), where it may be null because that answer is also given while
  // running. `until` may be absent or null, and both mean that the pause has no set end.
  s.prop("since", described(Schema::integer(), "When the pause began, microseconds."), required)
      .prop("reason", Schema::nullable(Schema::string()))
      .prop("until", described(Schema::nullable(Schema::integer()),
                               "When the scheduler resumes on its own, microseconds; none means until resumed."))
      .prop("suppress_rules",
            described(Schema::boolean(), "Rules that would fire are recorded as suppressed instead of acting."),
            required);
  return s;
}

Schema server_info_schema() {
  // Only `paused` refers to another component, by name, and the rest is inline. The ServerInfo
  // entry in registered_table() therefore appends Pause; a further Schema::ref added here needs
  // its component appended there as well, or a lookup of ServerInfo alone would return a reference
  // with no target.
  return Schema::object()
      .prop("version", Schema::string(), required)
      .prop("home", Schema::string(), required)
      .prop("pid", Schema::uint32(), required)
      .prop("started_at", Schema::int64(), required)
      .prop("url", described(Schema::string(), "Dialable URL including the base path, with no trailing slash."),
            required)
      .prop("base_path", described(Schema::string(), "URL path every TCP route is served under; empty at the root."),
            required)
      .prop("title", described(Schema::string(), "UI title in effect: `[ui] title` from tolvane.toml, or `tolvane`."),
            required)
      .prop("served_dir", Schema::nullable(Schema::string()))
      .prop("engines", Schema::array(Schema::object()), required)
      .prop("queued", std::move(Schema::integer().minimum(0)), required)
      .prop("stream_seq", Schema::uint64(), required)
      .prop("auth", described(Schema::boolean(), "Whether a token is required."), required)
      .prop("exposed", described(Schema::boolean(), "Bound beyond loopback with no token required."), required)
      .prop("token_file", described(Schema::nullable(Schema::string()),
                                    "The file holding the generated token when the server generated one."))
      .prop("paused",
            described(Schema::nullable(Schema::ref("Pause")), "The global pause while the scheduler is paused."));
}

Schema flow_health_schema() {
  // The three status words are given in the description and not as an enumeration, so the schema
  // does not reject others. The two times are optional and nullable, for a flow that has no
  // completed run or no deadline.
  return Schema::object()
      .prop("status", described(Schema::string(), "`PASS`, `WARN`, or `FAIL`."), required)
      .prop("reasons",
            described(Schema::array(Schema::string()), "Why, one sentence per finding; empty for a passing flow."),
            required)
      .prop("last_completed_at",
            described(Schema::nullable(Schema::int64()), "When the last Completed run ended, microseconds."))
      .prop("deadline", described(Schema::nullable(Schema::int64()), "The `expect_by` deadline in force, microseconds."));
}

// The flow record's keys followed by the summary's own.
Schema flow_summary_schema() {
  // (run id, state type, state name, total run time or null)
  Schema recent = std::move(Schema::array(Schema::any())
                                .prefix_items({Schema::int64(), Schema::string(), Schema::string(),
                                               Schema::nullable(Schema::int64())})
                                .min_items(4)
                                .max_items(4));
  Schema own = Schema::object();
  // Each item of `recent_runs` is the fixed tuple built above: prefix_items types the positions,
  // and the equal minimum and maximum of 4 rule out shorter and longer arrays. A run of two and a
  // half seconds has 2500000 in the last position; a run without a duration still has four items,
  // the last being null.
  own.prop("recent_runs",
           described(Schema::array(std::move(recent)),
                     "Newest first: (run id, state type, state name, duration in microseconds\n"
                     "or null while the run has none) of the last ten runs."),
           required)
      .prop("triggers", described(Schema::array(Schema::string()), "Flows that run after this one."), required)
      .prop("triggered_by",
            described(Schema::nullable(Schema::string()), "The flow this one runs after, if any (the first upstream)."))
      .prop("upstreams",
            described(Schema::array(Schema::string()), "Every upstream of a fan-in flow (empty without `after=`)."))
      .prop("batch_key", described(Schema::nullable(Schema::string()), "The batch key of a keyed fan-in."))
      .prop("schedules", Schema::array(Schema::ref("ScheduleRow")), required)
      .prop("health", described(Schema::nullable(Schema::ref("FlowHealth")),
                                "PASS, WARN or FAIL against the flow's freshness and deadline options; none without "
                                "them."));
  // allOf means that one flat object has to satisfy both parts, so the flow's keys and the
  // summary's stand side by side rather than nested. Flow, ScheduleRow and FlowHealth are only
  // named in this schema; the FlowSummary entry in registered_table() supplies all three.
  return Schema::all_of({Schema::ref("Flow"), std::move(own)});
}

// ---- The global scheduler pause ----

Schema scheduler_status_schema() {
  // `paused`, `suppress_rules` and `held` are always in the answer, while the details of a pause
  // may be null or left out. `held` has a minimum of 0, so it is a count that a reader can use
  // without a null check.
  return Schema::object()
      .prop("paused", Schema::boolean(), required)
      .prop("since", described(Schema::nullable(Schema::int64()), "When the pause began, microseconds; null when running."))
      .prop("reason", Schema::nullable(Schema::string()))
      .prop("until",
            described(Schema::nullable(Schema::int64()), "When the scheduler resumes on its own, microseconds."))
      .prop("suppress_rules", Schema::boolean(), required)
      .prop("held",
            described(std::move(Schema::integer().minimum(0)),
                      "Scheduled runs whose time has passed and that the pause is holding."),
            required);
}

// Sent without a body, the pause holds until resumed and lets rules act.
Schema pause_body_schema() {
  // No key is required, so `{}` fits as well. The defaults are published in the schema for clients
  // to see; the composition here does not apply them to a request, so the handler's own defaults
  // have to agree with them.
  return Schema::object()
      .prop("reason", std::move(described(Schema::nullable(Schema::string()),
                                          "Why, shown in the UI banner and recorded on the event.")
                                    .default_value(json::Value())))
      .prop("until", std::move(described(Schema::nullable(Schema::int64()),
                                         "When to resume on its own, microseconds; absent means until resumed.")
                                   .default_value(json::Value())))
      .prop("suppress_rules",
            std::move(described(Schema::boolean(), "Record rules that would fire as suppressed instead of acting.")
                          .default_value(json::Value(false))));
}

// ---- Bodies and answers of the artifact and variable routes ----

Schema artifact_body_schema() {
  // `task_run_id` and `key` may be missing or null. `data` must be present but may hold any JSON
  // value, null included.
  return Schema::object()
      .prop("run_id", Schema::int64(), required)
      .prop("task_run_id", Schema::nullable(Schema::int64()))
      .prop("kind", Schema::string(), required)
      .prop("key", Schema::nullable(Schema::string()))
      .prop("data", Schema::any(), required);
}

Schema variable_body_schema() {
  // The last three keys are optional but not nullable: a client that has nothing to say about them
  // leaves them out. The patch schema below differs, since it accepts an explicit null for `tags`
  // and `secret`.
  return Schema::object()
      .prop("name", Schema::string(), required)
      .prop("value", Schema::any(), required)
      .prop("tags", Schema::array(Schema::string()))
      .prop("secret", Schema::boolean())
      .prop("overwrite", Schema::boolean());
}

Schema variable_patch_schema() {
  // Nothing is required, so a patch can carry just the key it changes. Because `value` accepts any
  // JSON, a null there fits the schema as a value in its own right, which makes it different from
  // a missing `value`.
  return Schema::object()
      .prop("value", Schema::any())
      .prop("tags", Schema::nullable(Schema::array(Schema::string())))
      .prop("secret", Schema::nullable(Schema::boolean()));
}

// The variable with, on request, the stored ciphertext or the decrypted value.
Schema variable_with_raw_schema() {
  Schema own = Schema::object();
  // Neither key is required, since each depends on a request parameter of its own. A plain read
  // therefore fits this schema with the VariableRow keys alone.
  own.prop("raw", std::move(Schema::nullable(Schema::string())
                                .describe("Ciphertext of a secret, present only when `raw=true` was requested.")))
      .prop("plain", std::move(Schema::any().describe(
                         "A secret's value in the clear, present only when `decrypt=true` was\n"
                         "requested of a server with a token: what a remote worker's engine reads,\n"
                         "since the key never leaves the server.")));
  // VariableRow is included by reference, so the VariableWithRaw entry in registered_table()
  // appends variable_row_with() to bring its schema along.
  return Schema::all_of({Schema::ref("VariableRow"), std::move(own)});
}

// ---- The lookup table ----

using Maker = std::function<NamedSchemas()>;

// One row of a lookup table. The maker runs only when the name is looked up, and its list may hold
// more than the named schema: several rows share one maker. `name` is a view that owns nothing, so
// it has to point at text that lasts as long as the table; the tables below use string literals.
struct Entry {
  std::string_view name;
  Maker make;  // the record, then the components it refers to
};

// Declared ahead because the two depend on each other: the makers that made() returns call
// lookup(), and lookup() searches the tables whose rows are built with made().
NamedSchemas lookup(std::string_view name);

// A record composed by `make`, followed by the named components it refers to (each with its own).
Maker made(std::string_view name, Schema (*make)(), std::vector<std::string_view> refers_to = {}) {
  // The work is put off into a lambda, and this matters for more than cost. Rows are created while
  // the static table is being initialised; calling lookup() at that point would enter
  // registered_table() again before its static is complete, which is undefined behaviour. The
  // captured names are views, so callers must pass text that outlives the table, as literals do.
  return [name, make, refers_to] {
    NamedSchemas out = one(name, make());
    // Each name is resolved through the tables, so references are followed to any depth:
    // WorkResponse gives WorkResponse, WorkItem and then Checkpoint, which WorkItem names in its
    // own row. Two rules follow. A name must match a row exactly, because an unknown one adds
    // nothing and raises no error. And rows must not refer to each other in a circle, because
    // nothing here remembers visited names and the recursion would not end.
    for (auto n : refers_to) out = out + lookup(n);
    return out;
  };
}

// This and the other `_with` functions give a record together with its components as a plain
// function, so that table rows and other composed lists can share it without a lookup by name.
NamedSchemas run_with() { return one("Run", core::run_schema()) + core::run_components(); }
NamedSchemas schedule_row_with() { return one("ScheduleRow", sc::schedule_row_schema()) + sc::schedule_row_components(); }
NamedSchemas schedule_decl_with() {
  return one("ScheduleDecl", sc::schedule_decl_schema()) + sc::schedule_decl_components();
}
NamedSchemas page(std::string_view name, std::string_view item, NamedSchemas item_with) {
  // `item` is the name that the page schema is built around, and `item_with` must contain the
  // schema of that same name; nothing here checks that they agree. For RunsPage the list is
  // RunsPage, then Run, then the components of Run.
  return one(name, tolvane_store::read::page_schema(item)) + item_with;
}
NamedSchemas flow_with() { return one("Flow", core::flow_schema()) + core::flow_components(); }
NamedSchemas task_run_with() { return one("TaskRun", core::task_run_schema()) + core::task_run_components(); }
NamedSchemas log_with() { return one("Log", core::log_schema()) + core::log_components(); }
NamedSchemas event_with() {
  // Resource is appended to what event_components() gives, so a lookup of Event brings it, and so
  // does EventsPage, which is built on this list.
  return one("Event", core::event_schema()) + core::event_components() + one("Resource", core::resource_schema());
}
NamedSchemas rule_spec_with() { return one("RuleSpec", core::rule_spec_schema()) + core::rule_spec_components(); }
NamedSchemas artifact_row_with() {
  return one("ArtifactRow", core::artifact_row_schema()) + core::artifact_row_components();
}
NamedSchemas worker_with() { return one("Worker", core::worker_schema()) + core::worker_components(); }
NamedSchemas variable_row_with() {
  return one("VariableRow", core::variable_row_schema()) + core::variable_row_components();
}
NamedSchemas compare_with() {
  // Shared by RunComparison and by the rows for the parts of a comparison, such as ValueDiff or
  // TaskSide. Looking up one of those returns the whole family with RunComparison first, so a
  // caller has to find its schema by name and not take the first element.
  return one("RunComparison", tolvane_server::compare::run_comparison_schema()) +
         tolvane_server::compare::run_comparison_components() + run_with();
}
NamedSchemas database_with() {
  // Serves several database rows at once, so each of them yields the same full list. DeletedCounts
  // comes from the store's writer and is added here; it also has a row of its own for a direct
  // lookup.
  return database::components() + one("DeletedCounts", tolvane_store::writer::deleted_counts_schema());
}

// The order of the rows matters: registered_components() hands the names out in this order, and
// build() walks them in its first pass. A row added here thus enters the API document even when no
// operation names it, unlike one in other_table(). Names should be unique, because lookup() stops
// at the first match.
const std::vector<Entry>& registered_table() {
  namespace sb = tolvane_server::schedules;
  // Built once on first use, which the language makes safe between threads, and const afterwards,
  // so references to the table and to its rows stay valid. Filling it only stores the makers; no
  // schema is composed until one of them is called.
  static const std::vector<Entry> table = {
      {"ServerInfo", [] { return one("ServerInfo", server_info_schema()) + one("Pause", pause_schema()); }},
      {"Pause", [] { return one("Pause", pause_schema()); }},
      {"SchedulerStatus", [] { return one("SchedulerStatus", scheduler_status_schema()); }},
      {"PauseBody", [] { return one("PauseBody", pause_body_schema()); }},
      {"RunConflict", made("RunConflict", records::run_conflict, {"Run"})},
      {"FlowHealth", [] { return one("FlowHealth", flow_health_schema()); }},
      {"StateValue", [] { return one("StateValue", state_value_schema()); }},
      {"StateBody", made("StateBody", records::state_body)},
      {"TaskStateRow", [] { return one("TaskStateRow", tolvane_store::read::task_state_row_schema()); }},
      {"RetryBody", made("RetryBody", records::retry_body)},
      {"RetryResponse", made("RetryResponse", records::retry_response, {"Run"})},
      {"RunComparison", compare_with},
      {"ValueDiff", compare_with},
      {"DurationDiff", compare_with},
      {"TaskSide", compare_with},
      {"TaskDiff",
       [] {
         // Composed on its own and not through compare_with, so this lookup returns TaskDiff with
         // its own components and leaves out the RunComparison schema.
         return one("TaskDiff", tolvane_server::compare::task_diff_schema()) +
                tolvane_server::compare::task_diff_components();
       }},
      {"ArtifactDiff", compare_with},
      {"CompareSummary", compare_with},
      {"Flow", flow_with},
      {"Run", run_with},
      {"TaskRun", task_run_with},
      {"Log", log_with},
      {"State", [] { return one("State", core::state_schema()) + core::state_components(); }},
      {"StateType", [] { return one("StateType", core::state_type_schema()); }},
      {"RunsPage", [] { return page("RunsPage", "Run", run_with()); }},
      {"TaskRunsPage", [] { return page("TaskRunsPage", "TaskRun", task_run_with()); }},
      {"LogsPage", [] { return page("LogsPage", "Log", log_with()); }},
      {"FlowSummary",
       [] {
         // Supplies the targets of the references in flow_summary_schema(): Flow with its
         // components, ScheduleRow with its components, and FlowHealth. A new reference in that
         // function needs its list added here.
         return one("FlowSummary", flow_summary_schema()) + flow_with() + schedule_row_with() +
                one("FlowHealth", flow_health_schema());
       }},
      {"CreateRunBody", made("CreateRunBody", records::create_run_body)},
      {"CreateRunForFlowBody", made("CreateRunForFlowBody", records::create_run_for_flow_body)},
      {"TransitionBody", made("TransitionBody", records::transition_body, {"StateType"})},
      {"TransitionRejected", made("TransitionRejected", records::transition_rejected, {"State"})},
      {"BulkBody", made("BulkBody", records::bulk_body)},
      {"BulkResult", made("BulkResult", records::bulk_result)},
      {"Counts", made("Counts", records::counts)},
      {"WorkRequest", made("WorkRequest", records::work_request)},
      {"WorkResponse", made("WorkResponse", records::work_response, {"WorkItem"})},
      {"ReportRequest", made("ReportRequest", records::report_request)},
      {"ReportResponse", made("ReportResponse", records::report_response)},
      {"HeartbeatRequest", made("HeartbeatRequest", records::heartbeat_request)},
      {"FailedRequest", made("FailedRequest", records::failed_request)},
      {"WorkItem", made("WorkItem", records::work_item, {"Checkpoint"})},
      {"ErrorBody", [] { return one("ErrorBody", error_body_schema()); }},
      {"RunGraph", [] { return runs::run_graph_components() + core::state_components(); }},
      {"GraphNode", [] { return runs::run_graph_components() + core::state_components(); }},
      {"GraphEdge", [] { return runs::run_graph_components() + core::state_components(); }},
      {"ScheduleRow", schedule_row_with},
      {"Schedule", [] { return one("Schedule", sc::schedule_schema()) + sc::schedule_components(); }},
      {"CatchupPolicy", [] { return one("CatchupPolicy", sc::catchup_schema()); }},
      {"Backfill", [] { return one("Backfill", sc::backfill_schema()) + sc::backfill_components(); }},
      {"Event", event_with},
      {"FlowOptions",
       [] {
         // The record comes last here, after the components it refers to, where most rows put it
         // first. Code that uses the list must go by name and not by position.
         return core::flow_options_components() + schedule_decl_with() +
                one("FlowOptions", core::flow_options_schema());
       }},
      {"AfterSpec", [] { return one("AfterSpec", core::after_spec_schema()); }},
      {"ScheduleDecl", schedule_decl_with},
      {"ScheduleBody", [] { return one("ScheduleBody", sb::schedule_body_schema()) + sb::schedule_body_components(); }},
      {"SchedulePatchBody",
       [] { return one("SchedulePatchBody", sb::schedule_patch_body_schema()) + sb::schedule_patch_body_components(); }},
      {"PreviewBody", [] { return one("PreviewBody", sb::preview_body_schema()) + sb::preview_body_components(); }},
      {"PreviewResponse", [] { return one("PreviewResponse", sb::preview_response_schema()); }},
      {"SkipBody", [] { return one("SkipBody", sb::skip_body_schema()); }},
      {"SkipResponse",
       [] {
         // Besides its own components, the answer brings the full ScheduleRow list and
         // DownstreamSkip, so that one lookup of SkipResponse leaves neither to a separate call.
         return one("SkipResponse", sb::skip_response_schema()) + sb::skip_response_components() +
                schedule_row_with() + one("DownstreamSkip", sb::downstream_skip_schema());
       }},
      {"DownstreamSkip", [] { return one("DownstreamSkip", sb::downstream_skip_schema()); }},
      {"UpcomingItem",
       [] {
         // Brings both UpcomingRun and ProjectedFire, and closes with the Run list, the same one
         // that the UpcomingRun row appends for its own lookup.
         return one("UpcomingItem", sb::upcoming_item_schema()) + sb::upcoming_item_components() +
                one("UpcomingRun", sb::upcoming_run_schema()) + one("ProjectedFire", sb::projected_fire_schema()) +
                run_with();
       }},
      {"UpcomingRun", [] { return one("UpcomingRun", sb::upcoming_run_schema()) + run_with(); }},
      {"ProjectedFire", [] { return one("ProjectedFire", sb::projected_fire_schema()); }},
      {"BackfillBody", [] { return backfill::backfill_body_components(); }},
      {"BackfillStatus", [] { return backfill::backfill_status_components(); }},
      {"PrefilterBody", [] { return backfill::prefilter_body_components(); }},
      {"Settings", made("Settings", records::settings, {"RouteSpec"})},
      {"QueueView", made("QueueView", records::queue_view, {"Processors", "InLine", "Joining", "PausedLoop"})},
      {"Processors", made("Processors", records::processors, {"HostTotals", "EngineView"})},
      {"InLine", made("InLine", records::in_line)},
      {"Joining", made("Joining", records::joining)},
      {"PausedLoop", made("PausedLoop", records::paused_loop)},
      {"HostTotals", made("HostTotals", records::host_totals)},
      {"WorkerFlow", [] { return workers::worker_flow_components(); }},
      {"LocalPathBody", made("LocalPathBody", records::local_path_body)},
      {"RegisterBody", [] { return workers::register_body_components(); }},
      {"RegisterResponse", [] { return workers::register_response_components(); }},
      {"HeartbeatBody", [] { return workers::heartbeat_body_components(); }},
      {"HeartbeatResponse", [] { return workers::heartbeat_response_components(); }},
      {"HeartbeatStats", [] { return workers::heartbeat_response_components(); }},
      {"FlowStats", [] { return workers::heartbeat_response_components(); }},
      {"EngineStats", [] { return workers::heartbeat_response_components(); }},
      {"WorkerView", [] { return workers::worker_view_components(); }},
      {"TimelineRun", [] { return workers::timeline_components(); }},
      {"Timeline", [] { return workers::timeline_components(); }},
      {"WorkerPatch", [] { return workers::worker_patch_components(); }},
      {"Worker", worker_with},
      {"EngineView", made("EngineView", records::engine_view)},
      {"SettingsPatch", made("SettingsPatch", records::settings_patch)},
      {"Environment", made("Environment", records::environment, {"Runtime", "ConfigEntry", "EnvVariable"})},
      {"Runtime", made("Runtime", records::runtime)},
      {"ConfigEntry", made("ConfigEntry", records::config_entry)},
      {"EnvVariable", made("EnvVariable", records::env_variable)},
      {"ProjectSummary", made("ProjectSummary", records::project_summary)},
      {"ProjectPreview", made("ProjectPreview", records::project_preview)},
      {"DatabaseInfo", database_with},
      {"ResetBody", database_with},
      {"ResetResult", database_with},
      {"BackupResult", database_with},
      {"MetricsHistory", [] { return metrics::history_components(); }},
      {"Sample", [] { return metrics::history_components(); }},
      {"DeletedCounts", [] { return one("DeletedCounts", tolvane_store::writer::deleted_counts_schema()); }},
      {"TableCounts", database_with},
      {"Vocabulary", made("Vocabulary", records::vocabulary, {"EventEntry", "StateEntry"})},
      {"EventEntry", made("EventEntry", records::event_entry)},
      {"StateEntry", made("StateEntry", records::state_entry)},
      {"AcquireRequest", made("AcquireRequest", records::acquire_request)},
      {"ReleaseRequest", made("ReleaseRequest", records::release_request)},
      {"Resource", [] { return one("Resource", core::resource_schema()); }},
      {"RuleRow", [] { return one("RuleRow", core::rule_row_schema()) + core::rule_row_components() + rule_spec_with(); }},
      {"RuleSpec", rule_spec_with},
      {"RuleMatch", [] { return one("RuleMatch", core::rule_match_schema()); }},
      {"RuleAction", [] { return one("RuleAction", core::rule_action_schema()); }},
      {"RuleFiring", [] { return one("RuleFiring", core::rule_firing_schema()) + core::rule_firing_components(); }},
      {"ArtifactRow", artifact_row_with},
      {"VariableRow", variable_row_with},
      {"EventsPage", [] { return page("EventsPage", "Event", event_with()); }},
      {"EmitEventBody", made("EmitEventBody", records::emit_event_body, {"Resource"})},
      {"RuleBody", made("RuleBody", records::rule_body, {"RuleSpec"})},
      {"RulePatch", made("RulePatch", records::rule_patch, {"RuleAction"})},
      {"ArtifactBody", [] { return one("ArtifactBody", artifact_body_schema()); }},
      {"VariableBody", [] { return one("VariableBody", variable_body_schema()); }},
      {"VariablePatch", [] { return one("VariablePatch", variable_patch_schema()); }},
      {"VariableWithRaw", [] { return one("VariableWithRaw", variable_with_raw_schema()) + variable_row_with(); }},
      {"RouteSpec", made("RouteSpec", records::route_spec)},
  };
  return table;
}

// Components that only nested lists or operations bring.
const std::vector<Entry>& other_table() {
  // These rows are found by lookup() but are not among registered_components(), so they reach the
  // document only when something asks for them: another row, as WorkItem does for Checkpoint, or
  // an operation whose body or response names them, in the second pass of build().
  static const std::vector<Entry> table = {
      {"Id", [] { return one("Id", oa::id_schema()); }},
      {"i64", [] { return one("i64", oa::i64_schema()); }},
      {"Checkpoint", made("Checkpoint", records::checkpoint)},
      {"RuleClock", [] { return one("RuleClock", core::rule_clock_schema()); }},
      {"UniqueSpec", [] { return one("UniqueSpec", core::unique_spec_schema()); }},
      {"Expectation", [] { return one("Expectation", expectation_schema()) + one("i64", oa::i64_schema()); }},
      {"ArtifactsPage",
       [] {
         // The page, its item and the item's components, followed by the ArtifactRow list. The
         // name passed to page_schema() has to be the one given to the item on the next line.
         return one("ArtifactsPage", tolvane_store::read::page_schema("ArtifactListItem")) +
                one("ArtifactListItem", core::artifact_list_item_schema()) + core::artifact_list_item_components() +
                artifact_row_with();
       }},
      {"ArtifactListItem",
       [] {
         // The same list as for ArtifactsPage without the page itself, so a change to what an
         // artifact list item refers to has to be made in both rows.
         return one("ArtifactListItem", core::artifact_list_item_schema()) + core::artifact_list_item_components() +
                artifact_row_with();
       }},
      {"ResumeBody", [] { return one("ResumeBody", resume_body_schema()); }},
      {"MessageBody", [] { return one("MessageBody", message_body_schema()); }},
  };
  return table;
}

// Finds the row by exact, case-sensitive name and runs its maker. The result is composed anew on
// each call and nothing is cached; build() avoids repeated work by asking only for names it has
// not stored yet.
NamedSchemas lookup(std::string_view name) {
  // The registered table is searched first, so its row would win if both tables held the same
  // name. The scan is linear, which is enough for a document that served() builds once and keeps.
  for (const auto* table : {&registered_table(), &other_table()})
    for (const auto& e : *table)
      if (e.name == name) return e.make();
  // An unknown name is not an error but an empty list. In build() such a name adds no component,
  // so a reference to it would stay without a target and nothing would report it.
  return {};
}

}  // namespace

// The way into lookup() from outside this source, since the tables and makers have internal
// linkage. The caller gets its own copy, with the named schema and whatever its maker adds, and
// must expect an empty list for an unknown name.
oa::NamedSchemas component(std::string_view name) { return lookup(name); }

// The names alone, so that build() can walk the registered list without seeing Entry or the
// makers.
const std::vector<std::string_view>& registered_components() {
  // The lambda is called on the spot to fill the vector as part of initialising the static, so it
  // runs once and the vector can be const from the start.
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> out;
    // Copies views and not text. They stay valid because they point at the string literals in the
    // table rows. The order of the table is carried over unchanged, as the first pass of build()
    // follows it.
    for (const auto& e : registered_table()) out.push_back(e.name);
    return out;
  }();
  return names;
}

}  // namespace tolvane_server::api::openapi_doc
