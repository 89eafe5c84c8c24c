/*
 * Builds the OpenAPI schemas for the JSON bodies of the server's API: runs, the engine protocol,
 * the queue, settings, and events and rules. Each public function returns a fresh Schema by value,
 * so calls are independent and may come in any order. Records point at one another through
 * Schema::ref with a component name, so renaming a component means changing every string that
 * names it. A property is optional unless it is passed `required`, and nullability is a separate
 * choice. Small local helpers supply the repeated shapes, and the settings patch takes its
 * properties from the settings key table instead of a fixed list.
 */
#include "server/api/openapi_records.hpp"

#include <string_view>
#include <utility>

#include "server/settings/keys.hpp"

namespace tolvane_server::api::openapi_doc::records {

namespace {

using oa::required;
using oa::Schema;

// Takes the schema by value, so the text lands on a private copy and the caller's schema is
// untouched. This lets a description be added inside a `prop` argument without a named variable.
Schema described(Schema s, std::string_view text) {
  s.describe(text);
  return s;
}

// Nullable only means that null is an accepted value. Whether the key may be left out is decided
// by `required` at the `prop` call, so an optional nullable property can be absent, null or set.
Schema nullable_string() { return Schema::nullable(Schema::string()); }
Schema nullable_int64() { return Schema::nullable(Schema::int64()); }
Schema nullable_number() { return Schema::nullable(Schema::number()); }
Schema count() { return Schema::integer(); }  // an unsigned count: no format
// Unlike `count`, this writes the lower bound into the schema, so a validator can reject -1. The
// move lets the returned Schema be built from the chained result without a copy, before the
// temporary is destroyed.
Schema non_negative() { return std::move(Schema::integer().minimum(0)); }
Schema strings() { return Schema::array(Schema::string()); }
// Describes an object with free-form keys whose values are all int64. It suits maps keyed by data,
// such as state types, where property names cannot be listed ahead of time.
Schema int_map() { return std::move(Schema::object().additional_properties(Schema::int64())); }

// Shared by both run creation bodies so their wording stays the same. The unit is microseconds:
// 1,700,000,000 seconds since the epoch is sent as 1700000000000000.
constexpr std::string_view kStartAt = "Start at this time (microseconds since the epoch) instead of now.";
// Seconds here, unlike the microseconds of `scheduled_time`, and typed as a number, so 0.5 is
// valid. The schemas state the exclusion with `scheduled_time` in this text only; no constraint
// expresses it.
constexpr std::string_view kDelay = "Start this many seconds from now instead of now; not with `scheduled_time`.";
// The key is scoped to one flow: two flows may use the same key without sharing a run.
constexpr std::string_view kIdemKey =
    "The same key for this flow within `idempotency_ttl` answers with the run first created.";
// The default of 86400 seconds is 24 hours (24 * 3600).
constexpr std::string_view kIdemTtl = "Seconds the idempotency key stays valid (default 86400).";

}  // namespace

// ---- Run creation and run commands ----

Schema run_conflict() {
  // Both properties are required, so a client can tell this answer from a plain run by the
  // presence of `conflict` and still read the existing run from `run`.
  Schema s = Schema::object();
  s.describe("The run that holds a unique key already, answered instead of a new one.");
  s.prop("conflict", Schema::boolean(), required).prop("run", Schema::ref("Run"), required);
  return s;
}

Schema state_body() {
  // Only `key` is required. `value` accepts any JSON, null included, so removal has its own
  // `delete` flag instead of being signalled by a null value.
  return Schema::object()
      .prop("scope", Schema::string())
      .prop("key", Schema::string(), required)
      .prop("value", Schema::any())
      .prop("delete", described(Schema::boolean(), "Remove the entry instead of setting it."));
}

Schema retry_body() {
  // The one property is optional and nullable, so an empty object is a valid body and means a
  // retry from `failure`.
  return Schema::object().prop(
      "from", described(nullable_string(), "`failure` (default), `start`, or a dynamic key such as `transform-0`."));
}

Schema retry_response() {
  // `replays` is a count while `invalidated` lists the keys themselves, so a client can show which
  // tasks run again but only how many are reused.
  return Schema::object()
      .prop("run", Schema::ref("Run"), required)
      .prop("retry_of", Schema::int64(), required)
      .prop("from", Schema::string(), required)
      .prop("replays", described(non_negative(), "Checkpoints the new run replays."), required)
      .prop("invalidated", described(strings(), "Dynamic keys that will execute again."), required);
}

Schema create_run_body() {
  Schema s = Schema::object();
  // The description is attached to the object itself, so it documents the whole body and not one
  // property.
  s.describe(
      "Create a run by flow key, registering the flow when the server does not\n"
      "know it yet (offline handoff from another project).");
  // Only `project` and `flow` are required, so a caller can start a flow the server already knows
  // with those two keys. The fields from `module` to `flow_group` describe the flow for the case
  // where it must be registered; those from `parameters` on describe the run.
  s.prop("project", Schema::string(), required)
      .prop("flow", Schema::string(), required)
      .prop("module", nullable_string())
      .prop("source_dir", nullable_string())
      .prop("description", nullable_string())
      .prop("parameter_schema", Schema::any())
      .prop("options", Schema::nullable(Schema::object()))
      .prop("flow_tags", strings())
      .prop("flow_group",
            described(nullable_string(), "The flow's declared group; absent leaves the registered group as it is."))
      .prop("parameters", Schema::object())
      .prop("name", nullable_string())
      .prop("tags", strings())
      .prop("created_by", nullable_string())
      .prop("scheduled_time", described(nullable_int64(), kStartAt))
      .prop("delay", described(nullable_number(), kDelay))
      .prop("idempotency_key", described(nullable_string(), kIdemKey))
      .prop("idempotency_ttl", described(nullable_number(), kIdemTtl));
  return s;
}

Schema create_run_for_flow_body() {
  // Has no `project` or `flow` and no required property, so `{}` is valid. The run fields repeat
  // those of `create_run_body`, apart from `created_by`; a new run option that should work in both
  // requests has to be added to both.
  return Schema::object()
      .prop("parameters", Schema::object())
      .prop("name", nullable_string())
      .prop("tags", strings())
      .prop("scheduled_time", described(nullable_int64(), kStartAt))
      .prop("delay", described(nullable_number(), kDelay))
      .prop("idempotency_key", described(nullable_string(), kIdemKey))
      .prop("idempotency_ttl", described(nullable_number(), kIdemTtl));
}

Schema transition_body() {
  // `type` refers to the shared StateType component, so the accepted state types are defined in
  // one place. `name` is free text here and is not tied to that list.
  return Schema::object()
      .prop("type", Schema::ref("StateType"), required)
      .prop("name", nullable_string())
      .prop("message", nullable_string())
      .prop("details", Schema::object())
      .prop("force", Schema::boolean());
}

Schema transition_rejected() {
  // `current` may be null or absent, so a client must not rely on it to explain the refusal;
  // `error` and `reason` are the required parts.
  return Schema::object()
      .prop("error", Schema::string(), required)
      .prop("reason", Schema::string(), required)
      .prop("current", Schema::nullable(Schema::ref("State")));
}

Schema bulk_body() {
  // Two defaults matter together: an empty filter matches every run, and `dry_run` defaults to
  // true. So `{"action": "delete"}` only counts, and a caller must send `dry_run` as false to
  // change anything.
  return Schema::object()
      .prop("filter",
            described(Schema::object(), "The same filters as `GET /api/runs`, as an object; empty matches every run."))
      .prop("action", described(Schema::string(), "`cancel`, `rerun`, `retry` (from failure), or `delete`."), required)
      .prop("dry_run", described(Schema::nullable(Schema::boolean()), "Count only; defaults to true."));
}

Schema bulk_result() {
  // `affected` can be lower than `matched`. With 10 matches of which 4 are terminal, delete
  // affects 10, cancel affects 6 and rerun affects 4. A `matched` of 10,000 may mean that the cap
  // was reached, so it is not an exact total.
  return Schema::object()
      .prop("action", Schema::string(), required)
      .prop("dry_run", Schema::boolean(), required)
      .prop("matched", described(non_negative(), "Runs the filter matched, capped at 10,000."), required)
      .prop("affected",
            described(non_negative(),
                      "Runs the action applied to: every match for delete, non-terminal ones for cancel, terminal "
                      "ones for rerun."),
            required);
}

Schema counts() {
  // `flows` nests one map in another: flow id, then state type, then count, as in `{"12":
  // {"Failed": 3}}`. The ids are strings there because JSON object keys must be. `active` covers
  // runs held in memory and is not a sum of the maps.
  return Schema::object()
      .prop("runs", described(int_map(), "Run counts by state type."), required)
      .prop("flows",
            described(std::move(Schema::object().additional_properties(int_map())),
                      "Run counts by flow id and state type."),
            required)
      .prop("task_runs", described(int_map(), "Task run counts by state type."), required)
      .prop("active", described(Schema::int64(), "Number of non-terminal runs held in memory."), required);
}

// ---- The engine protocol ----

Schema work_request() {
  // The 30000 ms limit on `wait_ms` (30 seconds) is given in the description only, not as a schema
  // maximum. The property is optional, as are `isolated` and `nice`.
  return Schema::object()
      .prop("engine_id", Schema::string(), required)
      .prop("pid", Schema::int32(), required)
      .prop("source_dir", Schema::string(), required)
      .prop("module", Schema::string(), required)
      .prop("isolated", Schema::boolean())
      .prop("nice", Schema::int32())
      .prop("wait_ms", described(Schema::int64(), "Long-poll wait in milliseconds (max 30000)."));
}

Schema work_response() {
  // Neither key is required and `run` may also be null, so an engine has to treat an absent `run`
  // and a null one alike: no work was handed out.
  return Schema::object().prop("run", Schema::nullable(Schema::ref("WorkItem"))).prop("exit", Schema::boolean());
}

Schema report_request() {
  // Events are typed as plain objects, so the schema checks that `events` is a list of objects and
  // nothing about their fields. A change to an event's layout will not show up in this contract.
  return Schema::object()
      .prop("engine_id", Schema::string(), required)
      .prop("run_id", Schema::int64(), required)
      .prop("events", Schema::array(Schema::object()), required);
}

Schema report_response() {
  // `skipped` and `last_seq` belong with the sequence rule described under `report_seq` in
  // `work_item`: events at or below the run's recorded sequence count as redeliveries and are not
  // applied again. `cancel` lets the reply carry a cancel signal back to the engine.
  return Schema::object()
      .prop("applied", Schema::integer(), required)
      .prop("skipped", Schema::integer(), required)
      .prop("last_seq", Schema::integer(), required)
      .prop("cancel", Schema::boolean(), required);
}

Schema heartbeat_request() {
  // The lease is not part of this body. As `work_item` describes, the engine sends it in the
  // `X-Tolvane-Lease` header, for reports and transitions too.
  return Schema::object().prop("engine_id", Schema::string(), required).prop("run_id", Schema::int64(), required);
}

Schema failed_request() {
  // Repeats the fields that `work_request` uses to describe an engine, without `pid` and
  // `wait_ms`, and adds the traceback. There is no `run_id`, so the failure is tied to an engine
  // and its module and not to a run.
  return Schema::object()
      .prop("engine_id", Schema::string(), required)
      .prop("source_dir", Schema::string(), required)
      .prop("module", Schema::string(), required)
      .prop("isolated", Schema::boolean())
      .prop("nice", Schema::int32())
      .prop("traceback", Schema::string(), required);
}

// Every key is always written; `payload` is null for a run and the job's data for the job kinds.
Schema work_item() {
  Schema s = Schema::object();
  s.describe("Work handed to an engine.");
  // `report_seq` and `lease` guard a hand-off in different ways. If the store recorded 40, an
  // engine that counts again from zero has its events up to 40 skipped, so it must continue at 41.
  // The lease instead refuses an engine whose hand-off has been superseded, even when its sequence
  // numbers are new.
  s.prop("kind", described(Schema::string(), "`run`, `hooks`, or `bulk_complete`."), required)
      .prop("run_id", Schema::integer(), required)
      .prop("run_name", Schema::string(), required)
      .prop("external_id", Schema::string(), required)
      .prop("project", Schema::string(), required)
      .prop("flow", Schema::string(), required)
      .prop("parameters", Schema::object(), required)
      .prop("options", Schema::object(), required)
      .prop("cancel_requested", Schema::boolean(), required)
      .prop("pass", described(Schema::integer(),
                              "Which execution of the run's body this is: 0 the first time, the next\n"
                              "after a resume. The engine counts its own retries up from here and\n"
                              "reports it with every task run it creates."))
      .prop("checkpoints", described(Schema::array(Schema::ref("Checkpoint")),
                                     "Checkpoints a new attempt may replay: the run's earlier passes and, for a\n"
                                     "crash rerun, the chain of crashed runs before it."))
      .prop("force", described(Schema::boolean(),
                               "A forced (restated) run: the engine ignores targets, caches and checkpoints."))
      .prop("report_seq",
            described(Schema::integer(),
                      "The last report sequence the store recorded for this run. A fresh engine\n"
                      "process buffers from zero, and the store skips any event at or below the\n"
                      "run's sequence as a redelivery, so an engine picking up a run someone\n"
                      "else already reported on has to continue that count rather than restart\n"
                      "it. Without this a resumed run's whole report was silently dropped."))
      .prop("payload", Schema::nullable(Schema::object()))
      .prop("lease", described(Schema::integer(),
                               "The hand-off this execution belongs to. The engine sends it back as\n"
                               "`X-Tolvane-Lease` on reports, heartbeats and transitions; an older lease\n"
                               "is refused, so a run rerun elsewhere is not also finished here."));
  return s;
}

Schema checkpoint() {
  Schema s = Schema::object();
  s.describe("A completed task run's stored result, keyed for replay.");
  // `run_id` and `pass` say where the result was produced, which need not be the run being
  // executed: after a crash, a work item can carry checkpoints from earlier runs in the chain.
  s.prop("dynamic_key", Schema::string(), required)
      .prop("task_key", Schema::string(), required)
      .prop("input_hash", Schema::string(), required)
      .prop("result_ref", Schema::string(), required)
      .prop("run_id", Schema::integer(), required)
      .prop("pass", Schema::integer(), required)
      .prop("external_id", described(Schema::string(), "The task run whose result it is."));
  return s;
}

Schema local_path_body() {
  // The path is meaningful on the worker's file system, so it must not be assumed to exist on the
  // server's host.
  return Schema::object()
      .prop("run_id", Schema::int64(), required)
      .prop("path", described(Schema::string(), "The resolved path of the `LocalTarget`, on the worker."), required);
}

Schema acquire_request() {
  // `resources` is an open object keyed by resource name, with no value type stated, and `wait_ms`
  // is unsigned, so a negative wait is outside the contract.
  return Schema::object()
      .prop("run_id", Schema::int64(), required)
      .prop("resources", Schema::object(), required)
      .prop("wait_ms", Schema::uint64());
}

Schema release_request() {
  // Both ids are required here, and the lease travels in the body instead of in a header.
  return Schema::object().prop("run_id", Schema::int64(), required).prop("lease", Schema::uint64(), required);
}

// ---- Queue and projects ----

Schema queue_view() {
  // `in_line` may be only the head of the line, so its total is the list length plus `more`: 50
  // listed runs with `more` at 7 means 57. Paused loops need their own list because they have no
  // run waiting and so would appear in neither `in_line` nor `joining`.
  return Schema::object()
      .prop("processors", Schema::ref("Processors"), required)
      .prop("in_line", Schema::array(Schema::ref("InLine")), required)
      .prop("more", described(count(), "Runs in line past the listed ones."), required)
      .prop("joining", Schema::array(Schema::ref("Joining")), required)
      .prop("paused_loops",
            described(Schema::array(Schema::ref("PausedLoop")),
                      "Continuous schedules that are paused, so the page can resume them."),
            required);
}

Schema processors() {
  // `count` is the limit in force and `cap` the highest value it may take. `load` is already
  // divided by the CPU count, so a load average of 6 on 8 CPUs is sent as 0.75. Clients must treat
  // a missing `load` as unknown, not as zero.
  return Schema::object()
      .prop("count", described(count(), "Engines that may run at once."), required)
      .prop("cap", described(count(), "The most `count` may be: this machine's CPU count."), required)
      .prop("source", described(Schema::string(), "Where `count` came from: `flag`, `toml`, `settings`, or `default`."),
            required)
      .prop("hosts",
            described(Schema::array(Schema::ref("HostTotals")), "Processors per host: the server first, then each worker."),
            required)
      .prop("load", described(nullable_number(),
                              "The one-minute load average over the CPU count (1.0 is every CPU busy);\n"
                              "absent where the platform does not report one."))
      .prop("items", Schema::array(Schema::ref("EngineView")), required);
}

Schema host_totals() {
  // `busy` is to be read against `count` for the same host. The server shares this record with the
  // workers, which is why it has a `state` although its own is always `online`.
  return Schema::object()
      .prop("host", Schema::string(), required)
      .prop("count", described(count(), "Processors the host may run at once."), required)
      .prop("busy", count(), required)
      .prop("state", described(Schema::string(), "`online`, `draining`, or `offline`; the server is always `online`."),
            required);
}

Schema in_line() {
  // `waited_us` is a duration, so 2000000 means two seconds, not a point in time. `position`
  // starts at 1, not 0. `reason` is optional because it only applies when `can_start` is false,
  // and `overtaken_by` shows how often later runs went ahead meanwhile.
  return Schema::object()
      .prop("run_id", Schema::int64(), required)
      .prop("run_name", Schema::string(), required)
      .prop("flow", Schema::string(), required)
      .prop("project", Schema::string(), required)
      .prop("module", Schema::string(), required)
      .prop("trigger",
            described(Schema::string(),
                      "What made the run: `schedule`, `backfill`, `rule`, `dependency`, `crash rerun`,\n"
                      "or the run's `created_by`."),
            required)
      .prop("priority", Schema::int64(), required)
      .prop("position", described(count(), "1 for the first run in line."), required)
      .prop("waited_us", described(Schema::int64(), "Microseconds since the run joined the line."), required)
      .prop("can_start", Schema::boolean(), required)
      .prop("reason", described(nullable_string(),
                                "Why it cannot start: `resource:<name>`, `max_concurrent`,\n"
                                "`backfill concurrency`, or `no processor`."))
      .prop("overtaken_by", described(Schema::int32(), "Later runs dispatched while this one could not start."),
            required);
}

Schema joining() {
  // These runs are not in line yet, so there is no position or waiting time. `at` is a point in
  // time since the epoch, unlike the duration in `in_line`. `schedule_id` stays empty for runs
  // that no schedule made.
  return Schema::object()
      .prop("run_id", Schema::int64(), required)
      .prop("run_name", Schema::string(), required)
      .prop("flow", Schema::string(), required)
      .prop("project", Schema::string(), required)
      .prop("kind", described(Schema::string(), "`retry`, `continuous`, `schedule`, or `delayed`."), required)
      .prop("schedule_id", described(nullable_int64(), "The schedule that made the run, when one did."))
      .prop("at", described(Schema::int64(), "When it joins the line, microseconds since the epoch."), required);
}

Schema paused_loop() {
  Schema s = Schema::object();
  s.describe("A continuous schedule that is paused: its loop has no run waiting.");
  // `until` applies to loops with reason `disabled`, which resume on their own at that time. A
  // loop paused by a person has no such time and waits to be resumed.
  s.prop("schedule_id", Schema::int64(), required)
      .prop("flow", Schema::string(), required)
      .prop("project", Schema::string(), required)
      .prop("reason", described(nullable_string(), "`paused` by a person, or `disabled` by the flow's `disable_after`."))
      .prop("until", described(nullable_int64(),
                               "When a `disabled` loop resumes on its own, microseconds since the epoch."));
  return s;
}

Schema engine_view() {
  Schema s = Schema::object();
  s.describe("One engine as the Queue page shows it.");
  // Slots are numbered per host, so slot 1 can occur on several hosts and only host and slot
  // together identify a processor. `since_secs` changes meaning with `run_id`: 90 with a run means
  // 90 seconds in that run; 90 with a null `run_id` means the engine started 90 seconds ago.
  s.prop("id", Schema::string(), required)
      .prop("host", described(Schema::string(), "`server`, or the worker's name."), required)
      .prop("slot", described(Schema::integer(), "The processor slot on that host, from 1."), required)
      .prop("status", described(Schema::string(), "`starting`, `idle`, `running` or `draining`."), required)
      .prop("module", described(Schema::string(), "The module the engine has loaded."), required)
      .prop("run_id", Schema::nullable(Schema::integer()))
      .prop("since_secs",
            described(Schema::integer(), "Seconds in the current run, or since the engine started when it has none."),
            required);
  return s;
}

Schema project_summary() {
  // `served` follows from the live flows: with 5 flows of which 2 are live it is true, and the
  // project cannot be removed. `last_run_at` is optional because a project may have no run yet.
  return Schema::object()
      .prop("name", Schema::string(), required)
      .prop("flows", count(), required)
      .prop("live_flows", described(count(), "Flows this server registered from code."), required)
      .prop("runs", Schema::int64(), required)
      .prop("last_run_at", described(nullable_int64(), "Start time of the project's latest run."))
      .prop("served", described(Schema::boolean(), "True when any of its flows is live, so it cannot be removed."),
            required);
}

Schema project_preview() {
  // Counts what belongs to a project before it is removed. `matching_rules` differs from the other
  // counts, since those rules are kept. `active_runs` covers four state types, so paused and
  // cancelling runs count as active too.
  return Schema::object()
      .prop("name", Schema::string(), required)
      .prop("flows", Schema::int64(), required)
      .prop("runs", Schema::int64(), required)
      .prop("schedules", Schema::int64(), required)
      .prop("backfills", Schema::int64(), required)
      .prop("events", Schema::int64(), required)
      .prop("matching_rules", described(count(), "Rules whose match names the project; they are kept."), required)
      .prop("served", Schema::boolean(), required)
      .prop("active_runs", described(Schema::int64(), "Runs that are Pending, Running, Paused or Cancelling."),
            required);
}

// ---- Settings and environment ----

Schema settings() {
  // The retention values depend on each other. With `retain_runs_days` 30 and
  // `retain_failed_runs_days` 0, a Failed run is kept 30 days; with both 0, it is kept without
  // limit. `keep_last_runs_per_flow` holds back runs that age would otherwise delete. Email and
  // secret key settings are reported as booleans only, so their values do not appear here.
  return Schema::object()
      .prop("host", Schema::string(), required)
      .prop("port", Schema::uint32(), required)
      .prop("pid", Schema::uint32(), required)
      .prop("version", Schema::string(), required)
      .prop("title", described(Schema::string(), "UI title in effect: `[ui] title` from tolvane.toml, or `tolvane`."),
            required)
      .prop("home", Schema::string(), required)
      .prop("served_dir", nullable_string())
      .prop("database_path", Schema::string(), required)
      .prop("database_bytes", Schema::uint64(), required)
      .prop("wal_bytes", Schema::uint64(), required)
      .prop("resources", Schema::any(), required)
      .prop("max_engines", described(Schema::uint32(), "Engines (processors) that may run at once."), required)
      .prop("max_engines_source",
            described(Schema::string(), "Where `max_engines` came from: `flag`, `toml`, `settings`, or `default`."),
            required)
      .prop("cpu_cap", described(Schema::uint32(), "The most `max_engines` may be: this machine's CPU count."), required)
      .prop("engine_max_runs", Schema::uint32(), required)
      .prop("crash_retries_default", Schema::int64(), required)
      .prop("catchup_default", Schema::string(), required)
      .prop("retain_days", Schema::int64(), required)
      .prop("retain_runs_days", described(Schema::int64(), "Days to keep terminal runs; 0 keeps them."), required)
      .prop("retain_failed_runs_days",
            described(Schema::int64(), "Days to keep Failed and Crashed runs; 0 means `retain_runs_days`."), required)
      .prop("keep_last_runs_per_flow", described(Schema::int64(), "Runs per flow retention never deletes."), required)
      .prop("backup_every", described(Schema::int64(), "Hours between scheduled backups; 0 is off."), required)
      .prop("backup_keep", described(Schema::int64(), "Scheduled copies kept."), required)
      .prop("retain_checkpoints_days",
            described(Schema::int64(), "Days task checkpoints are kept after a run ends; 0 keeps them."), required)
      .prop("last_backup_at",
            described(nullable_int64(), "Microseconds since the epoch of the last backup, scheduled or on demand."))
      .prop("last_backup_path", nullable_string())
      .prop("backups", described(Schema::uint32(), "`db-*.sqlite` copies under the backup directory."), required)
      .prop("email_configured", Schema::boolean(), required)
      .prop("secret_key_present", Schema::boolean(), required)
      .prop("secret_key_missing", Schema::boolean(), required)
      .prop("custom_routes", Schema::array(Schema::ref("RouteSpec")), required)
      .prop("engine_saturation_risk", Schema::boolean(), required)
      .prop("saturation_flows", strings(), required)
      .prop("saturation_reason", nullable_string());
}

Schema settings_patch() {
  Schema s = Schema::object();
  // `resources` is added by hand because it is a map of names to numbers, which the loop below
  // cannot express: it only produces integers and strings.
  s.prop("resources", std::move(Schema::object().additional_properties(Schema::number())));
  // Properties come from the settings table, so a key added to the edited keys appears in this
  // body with no change here. None is marked required, so a patch may send any subset.
  for (const settings::SettingKey* k : settings::edited_keys()) {
    // Only Integer keys become int64; every other setting type is documented as a string. A new
    // setting type that needs another JSON form has to be handled here.
    Schema t = k->type == settings::SettingType::Integer ? Schema::int64() : Schema::string();
    // An empty description is not attached at all, which keeps blank text out of the document.
    // Only one branch of the conditional runs, so `t` is moved from once; it must not be read
    // after this line.
    s.prop(k->key, k->edit_description.empty() ? std::move(t) : described(std::move(t), k->edit_description));
  }
  return s;
}

Schema environment() {
  // `tolvane_unset` complements `variables`: a known variable is listed there when it is not set,
  // so a reader can tell an unset variable from one whose value is hidden.
  return Schema::object()
      .prop("runtime", Schema::ref("Runtime"), required)
      .prop("configuration", Schema::array(Schema::ref("ConfigEntry")), required)
      .prop("tolvane_toml", described(nullable_string(), "The served directory's `tolvane.toml` with its secrets hidden."))
      .prop("variables",
            described(Schema::array(Schema::ref("EnvVariable")), "The server process environment, `TOLVANE_*` first."),
            required)
      .prop("tolvane_unset", described(strings(), "Known `TOLVANE_*` variables that are not set."), required);
}

Schema runtime() {
  // Only `python` is required. The version and platform may be null or missing, so a page showing
  // them needs a fallback.
  return Schema::object()
      .prop("python", described(Schema::string(), "Python interpreter engines run with."), required)
      .prop("python_version", nullable_string())
      .prop("platform", nullable_string())
      .prop("config_file", described(nullable_string(), "The served directory's `tolvane.toml`, when it has one."));
}

Schema config_entry() {
  // Read `value` together with `secret`, because null has two meanings: null with `secret` false
  // means that nothing sets the key, and null with `secret` true means that it is set but hidden.
  // `value` is required yet typed as any JSON, so the key is present even when it is null.
  return Schema::object()
      .prop("table", Schema::string(), required)
      .prop("key", Schema::string(), required)
      .prop("value", described(Schema::any(), "The value in effect; null when nothing sets it or it is secret."),
            required)
      .prop("source", described(Schema::string(), "`flag`, `env`, `app`, `toml`, `settings`, or `default`."), required)
      .prop("source_name",
            described(nullable_string(), "The flag, variable, `app.serve()` argument, or table and key."))
      .prop("secret", described(Schema::boolean(), "True when the value is set and hidden."), required);
}

Schema env_variable() {
  // `hidden` is required so that a null `value` can be explained. An empty string is a real value
  // and differs from null.
  return Schema::object()
      .prop("name", Schema::string(), required)
      .prop("value", described(nullable_string(), "Null when hidden."))
      .prop("hidden", Schema::boolean(), required);
}

Schema route_spec() {
  // `source` is for display and may be null, so a route should be identified by its `id`, or by
  // method and path.
  return Schema::object()
      .prop("id", Schema::integer(), required)
      .prop("method", Schema::string(), required)
      .prop("path", Schema::string(), required)
      .prop("source",
            described(nullable_string(), "Where the handler is defined (module and function), for the settings page."));
}

// ---- Vocabulary, event and rule bodies ----

Schema vocabulary() {
  // The lists carry what is needed to check a rule. A name under a reserved prefix but not in
  // `events` is a mistake, while a name outside those prefixes is a custom event and passes
  // unchecked. In `states`, types come before sub-states, so a client that keeps the order can
  // show them in two groups.
  return Schema::object()
      .prop("events",
            described(Schema::array(Schema::ref("EventEntry")), "Every engine-emitted event, in catalogue order."),
            required)
      .prop("reserved_prefixes",
            described(strings(),
                      "Prefixes the engine owns. A name under one of these must be an entry in\n"
                      "`events`; any other name is a custom event and is never checked."),
            required)
      .prop("states",
            described(Schema::array(Schema::ref("StateEntry")),
                      "Every value a rule's `states` accepts: the types then the sub-states. A\n"
                      "rule naming a type also matches that type's sub-states."),
            required);
}

Schema event_entry() {
  // `payload_fields` holds only key names, with no types, so it tells a rule author which keys can
  // be matched but not what kind of value to expect.
  return Schema::object()
      .prop("name", described(Schema::string(), "The name a rule matches on, e.g. `run.failed`."), required)
      .prop("resource", described(Schema::string(), "The resource kind the event hangs off."), required)
      .prop("when", described(Schema::string(), "One sentence on when the engine records it."), required)
      .prop("payload_fields", described(strings(), "The payload keys the emit site sets."), required);
}

Schema state_entry() {
  // Types and sub-states share one record. For a type, `state_type` equals `name` and
  // `is_sub_state` is false, so grouping by `state_type` places a type together with its own
  // sub-states without a special case.
  return Schema::object()
      .prop("name", Schema::string(), required)
      .prop("state_type",
            described(Schema::string(), "For a sub-state, the type it belongs to; for a type, itself."), required)
      .prop("is_sub_state", Schema::boolean(), required);
}

Schema emit_event_body() {
  // Only `name` is required. The run, flow and resource links are each optional and nullable, so
  // an event can be sent without being tied to anything.
  return Schema::object()
      .prop("name", Schema::string(), required)
      .prop("payload", Schema::object())
      .prop("run_id", nullable_int64())
      .prop("flow_id", nullable_int64())
      .prop("resource", Schema::nullable(Schema::ref("Resource")));
}

Schema rule_body() {
  // Holds only what the request adds to a rule's clauses: a required name and an optional enabled
  // flag.
  Schema own = Schema::object();
  own.prop("name", Schema::string(), required).prop("enabled", Schema::boolean());
  // With all_of, a body must satisfy both parts at once, so the clauses stay defined in RuleSpec
  // and a change there reaches this body as well.
  return Schema::all_of({Schema::ref("RuleSpec"), std::move(own)});
}

// `unless` and `at` take null to drop the clause, so they admit it.
Schema rule_patch() {
  // Nothing is required, so a patch may carry a single key. `when` is the one property that does
  // not admit null: it can be replaced but not cleared. The clauses are spelled out here instead
  // of taken from RuleSpec, so a clause added there must also be added here before a patch can
  // document it.
  return Schema::object()
      .prop("name", nullable_string())
      .prop("enabled", Schema::nullable(Schema::boolean()))
      .prop("when", Schema::object())
      .prop("do", Schema::nullable(Schema::array(Schema::ref("RuleAction"))))
      .prop("once", nullable_string())
      .prop("cooldown_seconds", nullable_number())
      .prop("max_per_minute", nullable_int64())
      .prop("allow_self", Schema::nullable(Schema::boolean()))
      .prop("unless", Schema::nullable(Schema::object()))
      .prop("within", nullable_number())
      .prop("at", Schema::nullable(Schema::object()));
}

}  // namespace tolvane_server::api::openapi_doc::records
