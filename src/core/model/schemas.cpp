/*
 * Builds the OpenAPI schemas of the core records by hand, as chains of property calls on `Schema`
 * values. A schema names other components by reference only, so each record that has references
 * comes with a companion function listing the names and schemas it needs; the two belong together
 * when registering. The functions share no mutable state and build fresh objects on each call, so
 * their order does not matter. Nothing ties a schema to its C++ struct: a field added to `Run` or
 * `TaskRun` has to be added here too, or the published document falls out of step.
 */
#include "core/model/schemas.hpp"

#include "core/state.hpp"

namespace tolvane_core {

using openapi::i64_ref;
using openapi::id_ref;
using openapi::NamedSchemas;
using openapi::required;
using openapi::Schema;

namespace {

// `nullable` extends the type list, giving `["string", "null"]`. That covers a key sent with a
// null value; whether the key may be left out depends on `prop` getting `required`.
Schema opt_string() { return Schema::nullable(Schema::string()); }
Schema opt_int64() { return Schema::nullable(Schema::int64()); }
Schema opt_number() { return Schema::nullable(Schema::number()); }
// A reference has no type list to extend, so `nullable` wraps it instead: a `oneOf` of the null
// type and the reference.
Schema opt_i64_ref() { return Schema::nullable(i64_ref()); }

// Keeps order and repeated names; reducing them to one entry per name is left to the registry. The
// two arguments must be different lists, since inserting a vector's own range into itself is
// undefined.
void append(NamedSchemas& to, const NamedSchemas& from) { to.insert(to.end(), from.begin(), from.end()); }

}  // namespace

// The enum is taken from `ALL_STATE_TYPES` and keeps its order, so a state type added there is
// published without an edit here.
Schema state_type_schema() {
  std::vector<json::Value> names;
  for (StateType t : ALL_STATE_TYPES) names.emplace_back(as_str(t));
  Schema s = Schema::string();
  s.enum_values(std::move(names));
  return s;
}

// `type` and `timestamp` are references, so this schema needs `state_components()` beside it.
// `message` and `details` may both be left out, but only `message` may be null.
Schema state_schema() {
  Schema s = Schema::object();
  s.prop("type", Schema::ref("StateType"), required)
      .prop("name", Schema::string(), required)
      .prop("message", opt_string())
      .prop("details", Schema::object())
      .prop("timestamp", i64_ref(), required);
  return s;
}

// Covers what `state_schema` refers to, not "State" itself. `run_components` and
// `task_run_components` add "State" first and then append this list.
NamedSchemas state_components() {
  return {{"StateType", state_type_schema()}, {"i64", openapi::i64_schema()}};
}

// No property is required, so `{}` is a valid spec, and each property states a default for when it
// is left out. The defaults mirror the initial values in `UniqueSpec`: null for the optionals, an
// empty `states` and "skip". Change the two together.
Schema unique_spec_schema() {
  Schema s = Schema::object();
  s.describe("`@flow(unique=Unique(...))`: which runs count as the same run.");
  // The setters return `Schema&`, so without `std::move` the by-value parameter of `prop` would
  // copy the temporary. A default of null is not the same as no default: it is written as
  // `"default": null`, while an unset one leaves the key out.
  s.prop("key", std::move(opt_string()
                              .default_value(json::Value())
                              .describe("Template over the parameters, `{day}`; every parameter when absent.")));
  s.prop("period", std::move(opt_number()
                                 .default_value(json::Value())
                                 .describe("Fixed windows of this many seconds bucket the key.")));
  // `UniqueSpec::counting_states` resolves the empty default to the non-terminal names. The items
  // are plain strings rather than references to "StateType", so this schema needs no components of
  // its own.
  s.prop("states", std::move(Schema::array(Schema::string())
                                 .default_value(json::Value::array())
                                 .describe("State types in which an existing run counts; empty means every "
                                           "non-terminal one.")));
  // A plain string without an enum, in line with `UniqueSpec`, which holds the policy as
  // unvalidated text. The four words appear in the description only.
  s.prop("on_conflict",
         std::move(Schema::string()
                       .default_value(json::Value("skip"))
                       .describe("`skip` (answer with the existing run), `replace` (cancel it and create\n"
                                 "anew), `debounce` (move the waiting run along and take the new\n"
                                 "parameters), or `throttle` (keep the first run per sliding `period`).")));
  s.prop("debounce", std::move(opt_number()
                                   .default_value(json::Value())
                                   .describe("`debounce`: seconds a run waits after the last submission "
                                             "before it starts.")));
  s.prop("max_wait", std::move(opt_number()
                                   .default_value(json::Value())
                                   .describe("`debounce`: the longest a run may be pushed back from its "
                                             "creation.")));
  return s;
}

// A component of its own because `event_schema` uses it twice, for the subject and for the items
// of `related`. Only `name` is optional.
Schema resource_schema() {
  Schema s = Schema::object();
  s.describe("What an event is about.");
  s.prop("kind", std::move(Schema::string().describe("`run`, `task_run`, `flow`, `schedule`, `rule`, or `custom`.")),
         required)
      .prop("id", Schema::string(), required)
      .prop("name", Schema::string());
  return s;
}

// `related`, `run_id`, `flow_id` and `payload` may be left out, and of these the two ids may also
// be null.
Schema event_schema() {
  Schema s = Schema::object();
  s.prop("id", Schema::int64(), required)
      .prop("seq", std::move(Schema::int64().describe("Sequence number: the writer assigns ids in commit order.")),
            required)
      .prop("external_id", id_ref(), required)
      .prop("name", Schema::string(), required)
      .prop("occurred", i64_ref(), required)
      .prop("resource", Schema::ref("Resource"), required)
      .prop("related", Schema::array(Schema::ref("Resource")))
      .prop("run_id", opt_int64())
      .prop("flow_id", opt_int64())
      .prop("payload", Schema::object());
  return s;
}

// One entry per name used in `event_schema`. "Resource" has no references itself, so nothing
// further has to be pulled in.
NamedSchemas event_components() {
  return {{"Id", openapi::id_schema()}, {"i64", openapi::i64_schema()}, {"Resource", resource_schema()}};
}

// `options` is an open object here. Its shape is described by `flow_options_schema`, but there is
// no reference to it, so `flow_components` does not list "FlowOptions".
Schema flow_schema() {
  Schema s = Schema::object();
  s.describe("A registered flow. Identity is `(project, name)`.");
  s.prop("id", Schema::int64(), required)
      .prop("external_id", id_ref(), required)
      .prop("project", Schema::string(), required)
      .prop("name", Schema::string(), required)
      .prop("module", Schema::string(), required)
      .prop("source_dir", Schema::string(), required)
      .prop("description", opt_string())
      .prop("tags", Schema::array(Schema::string()))
      .prop("group", std::move(opt_string().describe(
                         "The group the flow is listed under, declared in Python with `group=`.\n"
                         "Null means none was declared and the flow is grouped under its project;\n"
                         "API responses carry the resolved value, so clients never apply that\n"
                         "fallback themselves.")))
      .prop("parameter_schema", Schema::object())
      .prop("options", Schema::object())
      .prop("error", opt_string())
      .prop("created_at", i64_ref(), required)
      .prop("last_seen_at", i64_ref(), required)
      .prop("live", std::move(Schema::boolean().describe(
                        "Whether the running server has this flow registered from code.")));
  return s;
}

// The list has an entry per use, not per name: "i64" appears once for `created_at` and once for
// `last_seen_at`. The repeat is harmless, since storing under a name that exists replaces the
// entry with an equal schema.
NamedSchemas flow_components() {
  return {{"Id", openapi::id_schema()}, {"i64", openapi::i64_schema()}, {"i64", openapi::i64_schema()}};
}

// Only `flow` is required, so `{"flow": "a"}` without a `flows` list is a valid payload.
Schema after_spec_schema() {
  Schema s = Schema::object();
  s.prop("flow", std::move(Schema::string().describe(
                     "The first upstream (kept for 1.0 payloads and the run details link).")),
         required)
      .prop("flows", std::move(Schema::array(Schema::string())
                                   .describe("Every upstream; empty for rows written before fan-in existed.")))
      .prop("key", std::move(opt_string().describe(
                       "Parameter that identifies a batch: the downstream runs once per value.")))
      .prop("parameters", Schema::object());
  return s;
}

// Every property is optional and carries a default, so `{}` stands for a flow that declared no
// options. An option added here should bring its default along to keep that true.
Schema flow_options_schema() {
  // Shared defaults. The lambdas below take the value by copy before moving from it, so one
  // constant can serve many properties.
  const json::Value null;
  const json::Value f(false);
  const json::Value zero(0);
  // Returning the parameter by name moves it out, which yields a `Schema` that `prop` can take
  // directly. Chaining `default_value` in place would yield an lvalue reference and need a
  // `std::move` on each line.
  auto with_default = [](Schema s, json::Value d) {
    s.default_value(std::move(d));
    return s;
  };
  auto described = [](Schema s, json::Value d, std::string_view text) {
    s.default_value(std::move(d));
    s.describe(text);
    return s;
  };
  Schema s = Schema::object();
  s.describe("Flow-level options declared in Python and stored as JSON on the flow row.");
  s.prop("isolated", with_default(Schema::boolean(), f));
  s.prop("log_prints", with_default(Schema::boolean(), f));
  s.prop("priority", with_default(Schema::int64(), zero));
  s.prop("max_concurrent", with_default(opt_int64(), null));
  s.prop("on_overlap", described(Schema::string(), json::Value(""), "`enqueue`, `skip`, or `cancel_new`."));
  s.prop("resources", with_default(Schema::object(), json::Value::object()));
  s.prop("crash_retries", with_default(opt_int64(), null));
  // The options measured in seconds are `number`, so a fraction such as 0.5 is valid; counts such
  // as `crash_retries` and `max_concurrent` are whole.
  s.prop("timeout_seconds", with_default(opt_number(), null));
  s.prop("retries", with_default(Schema::int64(), zero));
  // `nullable` has to come before the default. A bare reference is written with `$ref` and a
  // description only, so the default must sit on the `oneOf` around it to reach the document.
  s.prop("after", with_default(Schema::nullable(Schema::ref("AfterSpec")), null));
  // A fixed-length tuple: `prefix_items` types the three places, and the equal limits of 3 rule
  // out shorter and longer arrays. `[5, null, 600]` fits and `[5, 600]` does not. The null in
  // second place asks for failures in a row; a null for the whole option is separate and comes
  // from the type list `["array", "null"]`. The length limits bind arrays only, so that null
  // passes them.
  s.prop("disable_after",
         described(Schema::nullable(std::move(Schema::array(Schema::any())
                                                  .prefix_items({Schema::int64(), Schema::nullable(Schema::int64()),
                                                                 Schema::int64()})
                                                  .min_items(3)
                                                  .max_items(3))),
                   null,
                   "(count, window_seconds, persist_seconds)\n"
                   "`(count, window_seconds, persist_seconds)`; a window of `None` counts\n"
                   "failures in a row, reset by a Completed run."));
  // Not nullable, unlike `after` or `unique`: having no schedules is expressed as an empty array.
  s.prop("schedules", with_default(Schema::array(Schema::ref("ScheduleDecl")), json::Value::array()));
  s.prop("has_bulk_complete", with_default(Schema::boolean(), f));
  s.prop("has_crash_hooks", with_default(Schema::boolean(), f));
  s.prop("start_deadline",
         described(opt_number(), null,
                   "Seconds a run may wait to start before it is skipped; a schedule's own value wins."));
  s.prop("runs_on",
         described(opt_string(), null, "`any` (the default: the server or any matching worker) or `server`."));
  s.prop("unique", described(Schema::nullable(Schema::ref("UniqueSpec")), null,
                             "At most one run per key at a time; see `UniqueSpec`."));
  s.prop("fresh_within",
         described(opt_number(), null, "Seconds a Completed run may be old before the flow is stale."));
  s.prop("expect_by",
         described(opt_string(), null, "Cron by which a run must have completed, in `expect_by_tz`."));
  s.prop("expect_by_tz", with_default(opt_string(), null));
  s.prop("expected_duration",
         described(opt_number(), null, "Seconds a run is expected to take; longer is overdue."));
  s.prop("overdue_factor", described(opt_number(), null,
                                     "Overdue past this many times the median of the last 20 Completed runs."));
  return s;
}

// Both schemas are built from inline types, so neither brings further components with it.
NamedSchemas flow_options_components() {
  return {{"AfterSpec", after_spec_schema()}, {"UniqueSpec", unique_spec_schema()}};
}

// Has to agree with the reader table and `write_json` of `Run`. The ten properties marked required
// here are the same ten that the table requires, so a property changed from optional to required,
// or back, must change in both. `write_json` passes the optional ones to the writer too, so
// `required` follows what a reader insists on.
Schema run_schema() {
  Schema s = Schema::object();
  s.prop("id", Schema::int64(), required)
      .prop("external_id", id_ref(), required)
      .prop("flow_id", Schema::int64(), required)
      .prop("flow_name", Schema::string(), required)
      .prop("project", Schema::string(), required)
      .prop("group", std::move(Schema::string().describe(
                         "The flow's group, read through the flow: never stored on the run.")))
      .prop("name", Schema::string(), required)
      .prop("parameters", Schema::object())
      .prop("tags", Schema::array(Schema::string()))
      .prop("attributes", std::move(Schema::object().describe(
                              "Searchable key-values the run set on itself with `set_attributes`.")))
      .prop("state", Schema::ref("State"), required)
      .prop("failure_count", Schema::uint32(), required)
      .prop("crash_count", Schema::uint32(), required)
      .prop("created_at", i64_ref(), required)
      .prop("start_time", opt_i64_ref())
      .prop("end_time", opt_i64_ref())
      .prop("total_run_time", opt_i64_ref())
      .prop("engine_pid", opt_int64())
      .prop("engine_id", opt_string())
      .prop("created_by", Schema::string())
      .prop("report_seq", Schema::int64())
      .prop("schedule_id", opt_int64())
      .prop("scheduled_time", opt_i64_ref())
      .prop("priority", Schema::int64())
      .prop("parent_run_id", opt_int64())
      .prop("attempt", Schema::int64())
      .prop("backfill_id", opt_int64())
      .prop("task_counts", std::move(Schema::map_of(Schema::int64())
                                         .describe("Task runs of this run counted by state type; empty until "
                                                   "tasks exist.")))
      .prop("unique_key", std::move(opt_string().describe(
                              "The admission key the run was created under, when the flow is unique\n"
                              "or the request carried an idempotency key.")))
      .prop("host", std::move(opt_string().describe("Where the run executed: `server`, or a worker's name.")))
      .prop("processor", std::move(opt_int64().describe("The processor slot on that host, from 1.")))
      .prop("lease", std::move(Schema::int64().describe(
                         "Incremented on every hand-off to an engine; reports under an older lease are refused.")))
      .prop("source_hash",
            std::move(opt_string().describe("Fingerprint of the module that executed the run.")));
  return s;
}

// "State" comes with its own schema, and `state_components` then adds what that schema refers to,
// which completes the set for a run.
NamedSchemas run_components() {
  NamedSchemas out = {{"Id", openapi::id_schema()}, {"State", state_schema()}};
  // One entry per direct "i64" reference in `run_schema`: `created_at`, `start_time`, `end_time`,
  // `total_run_time` and `scheduled_time`. The appended state list brings a sixth. The count
  // matters only for the per-use convention; the registry ends up with a single "i64".
  for (int i = 0; i < 5; ++i) out.emplace_back("i64", openapi::i64_schema());
  append(out, state_components());
  return out;
}

// Numeric ids such as `run_id` are inline int64, while external ids refer to "Id". `parents` holds
// external ids, so it makes a second use of that component.
Schema task_run_schema() {
  Schema s = Schema::object();
  s.prop("id", Schema::int64(), required)
      .prop("external_id", id_ref(), required)
      .prop("run_id", Schema::int64(), required)
      .prop("name", Schema::string(), required)
      .prop("task_key", Schema::string(), required)
      .prop("dynamic_key", Schema::string(), required)
      .prop("pass", std::move(Schema::int64().describe(
                        "Which execution of the run's body created this task run: 0 for the\n"
                        "first, the next for a resume or an in-process flow retry. Dynamic keys\n"
                        "restart with each pass, so the pass tells repeated calls apart.")))
      .prop("state", Schema::ref("State"), required)
      .prop("failure_count", Schema::uint32(), required)
      .prop("crash_count", Schema::uint32(), required)
      .prop("created_at", i64_ref(), required)
      .prop("start_time", opt_i64_ref())
      .prop("end_time", opt_i64_ref())
      .prop("total_run_time", opt_i64_ref())
      .prop("run_name", Schema::string())
      .prop("flow_id", Schema::int64())
      .prop("flow_name", Schema::string())
      .prop("project", Schema::string())
      .prop("parents", std::move(Schema::array(id_ref()).describe(
                           "External ids of task runs this one waited on (futures and wait_for).")))
      .prop("result_ref", std::move(opt_string().describe(
                              "ResultStore key of the checkpointed result, when the task was checkpointed.")))
      .prop("input_hash", std::move(opt_string().describe("Hash of the bound arguments, compared on replay.")))
      .prop("replays", std::move(Schema::int64().describe(
                           "Later attempts of its run that replayed its result instead of running it again.")));
  return s;
}

NamedSchemas task_run_components() {
  NamedSchemas out = {{"Id", openapi::id_schema()}, {"State", state_schema()}};
  // `created_at`, `start_time`, `end_time` and `total_run_time`. A task run has no
  // `scheduled_time`, hence one fewer than in `run_components`.
  for (int i = 0; i < 4; ++i) out.emplace_back("i64", openapi::i64_schema());
  // The second "Id" is for the items of `parents`; the first is for `external_id`.
  out.emplace_back("Id", openapi::id_schema());
  append(out, state_components());
  return out;
}

// `task_run_id` may be null or left out, which fits a line logged outside any task. `level` is
// int32 to match `Log`.
Schema log_schema() {
  Schema s = Schema::object();
  s.prop("id", Schema::int64(), required)
      .prop("run_id", Schema::int64(), required)
      .prop("task_run_id", opt_int64())
      .prop("level", Schema::int32(), required)
      .prop("logger", Schema::string(), required)
      .prop("timestamp", i64_ref(), required)
      .prop("message", Schema::string(), required);
  return s;
}

// For `timestamp`, the one reference in `log_schema`.
NamedSchemas log_components() { return {{"i64", openapi::i64_schema()}}; }

// `data` is required but untyped, so the key must be present while its value may be anything, null
// included.
Schema artifact_row_schema() {
  Schema s = Schema::object();
  s.describe("A stored artifact attached to a run and optionally a task run.");
  s.prop("id", Schema::int64(), required)
      .prop("external_id", id_ref(), required)
      .prop("run_id", Schema::int64(), required)
      .prop("task_run_id", opt_int64())
      .prop("kind", std::move(Schema::string().describe("`markdown`, `table`, `progress`, `link`, or `image`.")),
            required)
      .prop("key", opt_string())
      .prop("data", Schema::any(), required)  // any JSON value: a markdown artifact's data is a string
      .prop("created_at", i64_ref(), required)
      .prop("updated_at", i64_ref(), required);
  return s;
}

NamedSchemas artifact_row_components() {
  return {{"Id", openapi::id_schema()}, {"i64", openapi::i64_schema()}, {"i64", openapi::i64_schema()}};
}

// `allOf` asks one object to satisfy both parts, so an item is flat: the row's properties with
// `run_name`, `flow_name` and `project` beside them. The row is used by reference, so a property
// added to "ArtifactRow" applies here without an edit.
Schema artifact_list_item_schema() {
  Schema identity = Schema::object();
  identity.prop("run_name", Schema::string(), required)
      .prop("flow_name", Schema::string(), required)
      .prop("project", Schema::string(), required);
  Schema s = Schema::all_of({Schema::ref("ArtifactRow"), std::move(identity)});
  s.describe("One artifact in the cross-run listing, with its run's identity.");
  return s;
}

// The identity part is inline and needs no entry. The row's own list has to follow, since
// "ArtifactRow" alone would leave its "Id" and "i64" references unresolved.
NamedSchemas artifact_list_item_components() {
  NamedSchemas out = {{"ArtifactRow", artifact_row_schema()}};
  append(out, artifact_row_components());
  return out;
}

// `secret` is required so that a client can tell a masked value from an ordinary variable whose
// text happens to be eight asterisks.
Schema variable_row_schema() {
  Schema s = Schema::object();
  s.prop("name", Schema::string(), required)
      .prop("value", std::move(Schema::any().describe(
                         "Plain JSON value, or `\"********\"` for secrets in API responses.")),
            required)
      .prop("tags", Schema::array(Schema::string()))
      .prop("secret", Schema::boolean(), required)
      .prop("created_at", i64_ref(), required)
      .prop("updated_at", i64_ref(), required);
  return s;
}

// One entry each for `created_at` and `updated_at`.
NamedSchemas variable_row_components() {
  return {{"i64", openapi::i64_schema()}, {"i64", openapi::i64_schema()}};
}

// `state` is a worker's own set of three words, not a "StateType", so it is an inline string. The
// limit of `processors` by `cpus` relates two properties and is given in the description only.
Schema worker_schema() {
  Schema s = Schema::object();
  s.describe(
      "Placeholders for later phases; defined now so the schema and API types\n"
      "are stable from the start.\n"
      "A registered remote worker: another machine with its own checkout that adds\n"
      "processors to the server's queue.");
  s.prop("id", Schema::int64(), required)
      .prop("name", Schema::string(), required)
      .prop("version", std::move(Schema::string().describe("The tolvane version the worker runs.")), required)
      .prop("cpus", Schema::int64(), required)
      .prop("processors", std::move(Schema::int64().describe("Engines it may run at once, at most `cpus`.")),
            required)
      .prop("labels", Schema::object())
      .prop("shared_paths", std::move(Schema::array(Schema::string())
                                          .describe("Paths the worker shares with the server (a mounted "
                                                    "volume, for example).")))
      .prop("meta", std::move(Schema::object().describe(
                        "Host metadata the worker reported: hostname, platform, memory, git state.")))
      .prop("state", std::move(Schema::string().describe("`online`, `draining`, or `offline`.")), required)
      .prop("registered_at", i64_ref(), required)
      .prop("last_seen_at", i64_ref(), required);
  return s;
}

// For `registered_at` and `last_seen_at`. A worker has no external id, so "Id" is not needed.
NamedSchemas worker_components() { return {{"i64", openapi::i64_schema()}, {"i64", openapi::i64_schema()}}; }

}  // namespace tolvane_core
