// The operation table of the API document: one entry per documented built-in route, grouped by
// family. The document frame (openapi_doc.cpp) looks every route of the router up here.
#include "server/api/openapi_doc.hpp"

#include "store/read/filter.hpp"

namespace tolvane_server::api::openapi_doc {

namespace {

namespace json = tolvane_core::json;
using oa::Schema;

// Puts just a reference by component name into the operation. The record behind it comes from
// component(), which answers empty for a name it does not know, so a misspelt name still compiles
// here.
Schema ref(std::string_view name) { return Schema::ref(name); }
Schema arr(std::string_view name) { return Schema::array(Schema::ref(name)); }
Schema str() { return Schema::string(); }
Schema i64() { return Schema::int64(); }
Schema opt_str() { return Schema::nullable(Schema::string()); }
// Carries no lower bound. A parameter that must not be negative adds one at the call, as `since`
// and `offset` do with minimum(0).
Schema opt_i64() { return Schema::nullable(Schema::int64()); }
Schema opt_bool() { return Schema::nullable(Schema::boolean()); }
// integer or null, no format, minimum 0
Schema opt_count() { return std::move(Schema::nullable(Schema::integer()).minimum(0)); }
// The result store's raw bytes: binary content, not a JSON array of numbers.
Schema bytes() { return std::move(Schema::string().content_media_type("application/octet-stream")); }

// The default media type of body() and the fixed one of json(). Other types, such as text/plain or
// application/octet-stream, are passed explicitly.
constexpr std::string_view kJson = "application/json";

// Chained builder for one Operation. The setters return *this by reference, so a chain can start
// on a temporary Op, which lives until the end of the full expression. It has to end in take()
// within that same expression, as take() is what moves the finished Operation out before the
// temporary is gone.
class Op {
 public:
  // The views are copied into the operation's own strings, so the arguments need not outlive the
  // call. Method and path are what ties an entry to its route and have to be spelled as the router
  // spells them; otherwise the route counts as missing and the entry as an orphan.
  Op(std::string_view method, std::string_view path, std::string_view id, std::string_view tag) {
    o_.method = method;
    o_.path = path;
    o_.operation_id = id;
    // An empty tag is skipped instead of stored, so the tag list stays empty rather than holding
    // one empty string. The health and server entries rely on this.
    if (!tag.empty()) o_.tags.emplace_back(tag);
  }
  // The comma operator assigns first and then yields *this, which keeps the chain going.
  Op& summary(std::string_view s) { return o_.summary = s, *this; }
  Op& description(std::string_view s) { return o_.description = s, *this; }
  // The name has to equal the segment in braces in the operation's path, as `sid` does for
  // /api/schedules/{sid}. Path parameters are always marked required, since a URL without that
  // segment would be another path.
  Op& path(std::string_view name, Schema s, std::string_view desc = {}) {
    // Positional initialization: the values follow the field order of Parameter (name, in,
    // description, required, schema). Reordering the two adjacent strings there would swap
    // meanings here without a compile error.
    o_.parameters.push_back({std::string(name), "path", std::string(desc), true, std::move(s)});
    return *this;
  }
  // Shorthand for the {id} segment as an int64. Paths whose segment has another name, such as
  // {sid}, {key} or {name}, have to call path() themselves.
  Op& id(std::string_view desc = {}) { return path("id", i64(), desc); }
  // Required and nullable are separate things: `ascending` has a plain boolean schema and may
  // still be left out, because required is false unless the last argument says otherwise. A
  // required parameter without a description passes {} to reach that argument, as `topic` does.
  Op& query(std::string_view name, Schema s, std::string_view desc = {}, bool required = false) {
    o_.parameters.push_back({std::string(name), "query", std::string(desc), required, std::move(s)});
    return *this;
  }
  // Parameters given as value trees (the store's filter lists).
  Op& queries(const std::vector<json::Value>& params) {
    // Entries are appended in list order after any parameters already added, so the store's order
    // carries over to the operation.
    for (const auto& v : params) {
      Parameter p;
      // `name` and `in` are read without a check, so each tree must have both members as strings.
      // The members read below are tested first, as they may be absent.
      p.name = std::string(v.find("name")->as_string());
      p.in = std::string(v.find("in")->as_string());
      // When a member is absent the Parameter keeps its defaults: an empty description, required
      // false and no schema at all.
      if (const auto* d = v.find("description")) p.description = std::string(d->as_string());
      if (const auto* r = v.find("required")) p.required = r->as_bool();
      if (const auto* s = v.find("schema")) p.schema = schema_of(*s);
      o_.parameters.push_back(std::move(p));
    }
    return *this;
  }
  // Marks the body as required. A second call replaces the whole request body, the earlier media
  // type included, rather than adding another one.
  Op& body(Schema s, std::string_view media = kJson) {
    RequestBody b;
    // The media text is stored twice on purpose: as the map key and as MediaType::type. Both have
    // to stay equal.
    b.content.emplace(std::string(media), MediaType{std::string(media), std::move(s)});
    b.required = true;
    o_.request_body = std::move(b);
    return *this;
  }
  // A body the server also accepts when it is left out.
  Op& optional_body(Schema s) {
    // body() has to run first: it creates the request body that the next line reaches into, and it
    // sets required to true, which would undo the change if it came later. The result is an
    // explicit false, not an unset value.
    body(std::move(s));
    o_.request_body->required = false;
    return *this;
  }
  // A response with a description and no content, for answers without a body as well as for those
  // whose shape is told in prose.
  Op& none(std::string_view status, std::string_view desc = {}) {
    // One entry per status: a second call with the same status replaces the first, with its
    // content. The map sorts by status text, so the order of calls does not matter;
    // create_run_for_flow adds 201 before 200, and the map holds 200 first.
    o_.responses.insert_or_assign(std::string(status), Response{std::string(desc), {}});
    return *this;
  }
  // Shares its name with the json namespace alias. That does not disturb `json::Value` in this
  // class, because name lookup before `::` ignores functions.
  Op& json(std::string_view status, Schema s, std::string_view desc = {}) {
    return media(status, kJson, std::move(s), desc);
  }
  // The schema is optional: std::nullopt names the media type and says nothing about its
  // structure, as the metrics route does for its text/plain answer.
  Op& media(std::string_view status, std::string_view type, std::optional<Schema> s, std::string_view desc = {}) {
    Response r{std::string(desc), {}};
    // The Response is built anew in each call, so its content holds exactly this one media type.
    // Two calls for one status do not add up; the later one wins.
    r.content.push_back({std::string(type), std::move(s)});
    o_.responses.insert_or_assign(std::string(status), std::move(r));
    return *this;
  }
  // Moves the operation out and leaves the builder's own copy in a moved-from state, so it has to
  // be the last call on an Op.
  Operation take() { return std::move(o_); }

 private:
  // A parameter schema of the filter lists: a type or a type list, a format and a minimum.
  static Schema schema_of(const json::Value& v) {
    // Without a `type` member this default schema is what comes back. A format is then dropped,
    // while a minimum is still applied.
    Schema s;
    std::vector<std::string> types;
    // `type` may be one string or an array of strings. Either way the names end up in `types` in
    // their given order, so the code below handles both forms alike.
    if (const auto* t = v.find("type")) {
      if (t->is_string())
        types.emplace_back(t->as_string());
      else if (t->is_array())
        for (const auto& e : t->as_array()) types.emplace_back(e.as_string());
    }
    std::string format;
    if (const auto* f = v.find("format")) format = std::string(f->as_string());
    // The first name is taken as the value's type, so a list has to put the real type before
    // \"null\". With type [\"integer\", \"null\"], format \"int64\" and minimum 0 this gives an
    // int64 integer, the next line makes it nullable, and the bound 0 is added last.
    if (!types.empty()) s = Schema::of_type(types.front(), format);
    // A list of more than one name is read as \"this type or null\". The further names are not
    // looked at, so a union of two real types cannot be expressed this way.
    if (types.size() > 1) s = Schema::nullable(std::move(s));
    // Set after the nullable wrapping, in the same order as opt_count() does it, so the bound goes
    // onto the schema that is returned.
    if (const auto* m = v.find("minimum")) {
      double d = 0;
      // get_f64 writes the number through its argument and reports whether it could. If it reports
      // false, no bound is set, and the initial 0 is never used as one.
      if (m->get_f64(d)) s.minimum(d);
    }
    return s;
  }
  // The operation being assembled. The constructor and the setters fill it, and take() empties it.
  Operation o_;
};

// Shared by the flow list and the artifact list, so the `group` filter reads the same in both.
constexpr std::string_view kGroup = "The resolved group: the one the flow declared, else its project.";
constexpr std::string_view kPass =
    "One execution of the run's body: 0 the first time, the next after a\nresume or an in-process flow retry.";
// Describes the 200 answer of both routes that create a run. There 201 carries the new Run and 200
// a RunConflict, so a client has to look at the status before it reads the body.
constexpr std::string_view kConflict = "A run already holds the unique or idempotency key";

// Like the other family functions, appends to `out` and leaves what is there alone. The order of
// the calls in operations() together with the order in here is the order of the table.
void health_and_flows(std::vector<Operation>& out) {
  out.push_back(Op("GET", "/api/health", "health", "").none("200", "Server is up").take());
  out.push_back(Op("GET", "/api/server", "server_info", "").json("200", ref("ServerInfo")).take());
  // Both filters are optional and nullable, so a plain GET without a query string is a valid
  // request.
  out.push_back(Op("GET", "/api/flows", "list_flows", "flows")
                    .query("project", opt_str())
                    .query("group", opt_str(), kGroup)
                    .json("200", arr("FlowSummary"))
                    .take());
  out.push_back(Op("GET", "/api/flows/{id}", "get_flow", "flows").id().json("200", ref("FlowSummary")).none("404").take());
  out.push_back(Op("DELETE", "/api/flows/{id}", "delete_flow", "flows")
                    .id()
                    .none("204")
                    .none("404")
                    .none("409", "Flow is live")
                    .take());
  out.push_back(Op("POST", "/api/flows/{id}/runs", "create_run_for_flow", "flows")
                    .id()
                    .body(ref("CreateRunForFlowBody"))
                    .json("201", ref("Run"))
                    .json("200", ref("RunConflict"), kConflict)
                    .none("422", "Invalid parameters")
                    .take());
}

void runs(std::vector<Operation>& out) {
  // The parameters come from the store's own filter list instead of being repeated here, so a
  // filter added there shows up in the document without a change to this table.
  out.push_back(Op("GET", "/api/runs", "list_runs", "runs")
                    .queries(tolvane_store::read::list_runs_parameters())
                    .json("200", ref("RunsPage"))
                    .take());
  // Unlike create_run_for_flow, the path names no flow, so the flow comes from the body. That is
  // why 404 is possible here and is tied to giving no module.
  out.push_back(Op("POST", "/api/runs", "create_run", "runs")
                    .body(ref("CreateRunBody"))
                    .json("200", ref("RunConflict"), kConflict)
                    .json("201", ref("Run"))
                    .none("404", "Unknown flow and no module given")
                    .none("422")
                    .take());
  out.push_back(Op("GET", "/api/runs/{id}", "get_run", "runs").id().json("200", ref("Run")).none("404").take());
  out.push_back(Op("DELETE", "/api/runs/{id}", "delete_run", "runs").id().none("204").none("404").take());
  // The POST form is named in the summary instead of having its own entry, since undocumented()
  // leaves that route out. The body is an inline object schema, not a named component.
  out.push_back(Op("PATCH", "/api/runs/{id}/attributes", "patch_attributes", "runs")
                    .summary("Also served on POST, which is what the engine client speaks.")
                    .id()
                    .body(Schema::object())
                    .json("200", ref("Run"))
                    .none("404")
                    .none("422")
                    .take());
  out.push_back(Op("POST", "/api/runs/bulk", "bulk_runs", "runs")
                    .body(ref("BulkBody"))
                    .json("200", ref("BulkResult"))
                    .none("422")
                    .take());
  // Both ids travel in one string, hence a string schema and not an array. The order matters:
  // `ids=12,15` takes run 12 as the baseline and looks at run 15 against it.
  out.push_back(Op("GET", "/api/runs/compare", "compare_runs", "runs")
                    .query("ids", str(), "Two run ids, comma separated: the baseline first, the run in question second.",
                           true)
                    .json("200", ref("RunComparison"))
                    .none("404")
                    .none("422")
                    .take());
  // A request without any body is accepted. optional_body() writes this out as required false,
  // where the other run routes with a body have true.
  out.push_back(Op("POST", "/api/runs/{id}/retry", "retry_run", "runs")
                    .id()
                    .optional_body(ref("RetryBody"))
                    .json("201", ref("RetryResponse"))
                    .none("404")
                    .none("409")
                    .none("422")
                    .take());
  // A response holds a single schema, so the list form is the one declared and the single
  // StateValue is told in the description. An empty `scope` is meaningful: it selects the flow
  // body, which is not the same as leaving the parameter out.
  out.push_back(Op("GET", "/api/runs/{id}/state", "run_state", "runs")
                    .id()
                    .query("scope", opt_str(),
                           "The task's dynamic key, or empty for the flow body; with `key`, reads one value.")
                    .query("key", opt_str())
                    .json("200", arr("TaskStateRow"), "Every entry, or with scope and key one StateValue")
                    .none("404")
                    .take());
  out.push_back(Op("POST", "/api/runs/{id}/state", "set_run_state", "runs")
                    .id()
                    .body(ref("StateBody"))
                    .none("200", "ok")
                    .none("404")
                    .none("422")
                    .take());
  out.push_back(Op("GET", "/api/runs/{id}/tasks", "run_tasks", "runs")
                    .id()
                    .query("pass", opt_i64(), kPass)
                    .json("200", arr("TaskRun"))
                    .take());
  out.push_back(Op("GET", "/api/runs/{id}/graph", "run_graph", "runs")
                    .id()
                    .query("pass", opt_i64(), kPass)
                    .json("200", ref("RunGraph"))
                    .take());
  // The 409 has a JSON body, TransitionRejected. The other 409 answers in this table are declared
  // without content.
  out.push_back(Op("POST", "/api/runs/{id}/transition", "transition_run", "runs")
                    .id()
                    .body(ref("TransitionBody"))
                    .json("200", ref("Run"))
                    .none("404")
                    .json("409", ref("TransitionRejected"))
                    .take());
  out.push_back(Op("POST", "/api/runs/{id}/cancel", "cancel_run", "runs").id().json("200", ref("Run")).none("404").take());
}

void task_runs_logs_metrics(std::vector<Operation>& out) {
  // As with the run list, the filters are the store's own, passed through queries().
  out.push_back(Op("GET", "/api/task-runs", "list_task_runs", "task_runs")
                    .queries(tolvane_store::read::list_task_runs_parameters())
                    .json("200", ref("TaskRunsPage"))
                    .take());
  out.push_back(
      Op("GET", "/api/task-runs/{id}", "get_task_run", "task_runs").id().json("200", ref("TaskRun")).none("404").take());
  // Both log routes take the same filters and answer with the same page type, so one chain serves
  // both and they cannot drift apart. The first pair spells out its type because the element type
  // of the braced list is deduced from it; the second converts to it.
  for (auto [path, id] : {std::pair<std::string_view, std::string_view>{"/api/runs/{id}/logs", "run_logs"},
                          {"/api/task-runs/{id}/logs", "task_run_logs"}}) {
    // The variable `id` is the operation id of the current pair. It has nothing to do with the
    // id() call in the chain, which adds the path parameter.
    out.push_back(Op("GET", path, id, "logs")
                      .id()
                      .query("after", opt_i64(), "Return rows with id greater than this (keyset cursor).")
                      .query("level", opt_str(),
                             "Minimum level: a Python numeric level or DEBUG, INFO, WARNING, ERROR, CRITICAL.")
                      .query("search", opt_str())
                      .query("limit", opt_count())
                      .json("200", ref("LogsPage"))
                      .take());
  }
  out.push_back(Op("GET", "/api/counts", "counts", "counts").query("project", opt_str()).json("200", ref("Counts")).take());
  // Plain text instead of JSON. With no schema given, the media type stands alone and the
  // description names the format.
  out.push_back(Op("GET", "/api/metrics", "metrics", "metrics")
                    .media("200", "text/plain", std::nullopt, "Prometheus text exposition format, version 0.0.4")
                    .take());
  out.push_back(Op("GET", "/api/metrics/history", "history", "metrics").json("200", ref("MetricsHistory")).take());
  // The 200 answer has no media type entry; the event stream and its event names are told in the
  // description. That list is hand-written text, so a new event name has to be added to it by
  // hand. The std::move around the bounded schema lets it be moved into the by-value parameter
  // instead of copied.
  out.push_back(Op("GET", "/api/stream", "stream", "stream")
                    .query("since", std::move(opt_i64().minimum(0)), "Last sequence number the client has seen.")
                    .none("200",
                          "text/event-stream of hello, run.updated, task_run.updated, log.appended, event.created, "
                          "flow.registered, rule.updated, variable.updated, artifact.updated, schedule.updated, "
                          "backfill.created, backfill.updated, expectation.armed, expectation.met, expectation.lapsed, "
                          "and resync")
                    .take());
}

void engine(std::vector<Operation>& out) {
  out.push_back(Op("POST", "/api/engine/work", "work", "engine")
                    .body(ref("WorkRequest"))
                    .json("200", ref("WorkResponse"))
                    .take());
  out.push_back(Op("POST", "/api/engine/report", "report", "engine")
                    .body(ref("ReportRequest"))
                    .json("200", ref("ReportResponse"))
                    .none("404")
                    .take());
  // The answer does have members, but no component exists for it in this entry: its shape is given
  // in words through none(). The same is done for the answer of acquire below.
  out.push_back(Op("POST", "/api/engine/heartbeat", "heartbeat", "engine")
                    .body(ref("HeartbeatRequest"))
                    .none("200", "{cancel: bool, active: bool}")
                    .take());
  out.push_back(Op("POST", "/api/engine/failed", "failed", "engine")
                    .body(ref("FailedRequest"))
                    .none("200", "Queued runs of the module failed")
                    .take());
  out.push_back(Op("POST", "/api/engine/local-path", "local_path", "engine")
                    .summary("A run on a worker used a `LocalTarget` outside the worker's shared paths.")
                    .body(ref("LocalPathBody"))
                    .none("204")
                    .take());
  // Having to wait is not an error status: the 200 covers both a granted lease and a wait, and the
  // caller tells them apart by which member is present. Tagged `engine` although its path is not
  // under /api/engine.
  out.push_back(Op("POST", "/api/resources/acquire", "acquire", "engine")
                    .body(ref("AcquireRequest"))
                    .none("200", "{lease: id} or {waiting: name}")
                    .none("404", "No such run")
                    .none("409", "The run has ended")
                    .take());
  out.push_back(
      Op("POST", "/api/resources/release", "release", "engine").body(ref("ReleaseRequest")).none("200").take());
}

void schedules(std::vector<Operation>& out) {
  // Adds the {sid} segment, which id() cannot do because it always names its parameter \"id\". It
  // takes Op&, which does not bind to a temporary, so the entries using it need a named Op first.
  // Each sits in its own braces so that the name `o` can be used again.
  auto sid = [](Op& o) -> Op& { return o.path("sid", i64()); };
  // The {id} here is the flow's, while the routes on a single schedule use {sid}.
  out.push_back(
      Op("GET", "/api/flows/{id}/schedules", "list_schedules", "schedules").id().json("200", arr("ScheduleRow")).take());
  out.push_back(Op("POST", "/api/flows/{id}/schedules", "create_schedule", "schedules")
                    .id()
                    .body(ref("ScheduleBody"))
                    .json("201", ref("ScheduleRow"))
                    .none("422")
                    .take());
  {
    Op o("PATCH", "/api/schedules/{sid}", "patch_schedule", "schedules");
    // take() empties the named `o`, which is harmless because the block ends right after it.
    out.push_back(sid(o).body(ref("SchedulePatchBody")).json("200", ref("ScheduleRow")).none("422").take());
  }
  {
    Op o("DELETE", "/api/schedules/{sid}", "delete_schedule", "schedules");
    out.push_back(sid(o).none("204").none("404").take());
  }
  {
    Op o("POST", "/api/schedules/{sid}/pause", "pause_schedule", "schedules");
    out.push_back(sid(o).json("200", ref("ScheduleRow")).take());
  }
  {
    Op o("POST", "/api/schedules/{sid}/resume", "resume_schedule", "schedules");
    out.push_back(sid(o).json("200", ref("ScheduleRow")).take());
  }
  {
    Op o("POST", "/api/schedules/{sid}/now", "join_now", "schedules");
    // Set in its own statement before the chain. It changes the same Op that sid(o) returns, so
    // the result equals a call within the chain.
    o.summary(
        "Start a continuous schedule's waiting run now: it joins the line at once\ninstead of after the rest of its "
        "delay.");
    out.push_back(sid(o)
                      .json("200", ref("ScheduleRow"))
                      .none("404")
                      .none("409", "Not continuous, paused, or no run is waiting")
                      .take());
  }
  {
    Op o("POST", "/api/schedules/{sid}/skips", "add_skips", "schedules");
    out.push_back(sid(o)
                      .body(ref("SkipBody"))
                      .json("200", ref("SkipResponse"))
                      .none("404")
                      .none("409", "The schedule is continuous and has no fire times")
                      .none("422")
                      .take());
  }
  {
    // Two path parameters, added in the order of their segments. `fire` is the time itself and not
    // a row id; in microseconds one second is 1,000,000, so a value in seconds would name a
    // different fire.
    Op o("DELETE", "/api/schedules/{sid}/skips/{fire}", "delete_skip", "schedules");
    out.push_back(sid(o)
                      .path("fire", i64(), "The skipped fire time, in microseconds")
                      .json("200", ref("ScheduleRow"))
                      .none("404")
                      .none("422")
                      .take());
  }
  // The schema gives just the lower bound 0. The limit of 100 is in the description, so a client
  // generated from the schema does not enforce it.
  out.push_back(Op("GET", "/api/flows/{id}/upcoming", "upcoming_runs", "schedules")
                    .id()
                    .query("projected", opt_count(),
                           "Also list this many fires of each active schedule past its\nmaterialized runs, computed "
                           "without creating runs (at most 100).")
                    .json("200", arr("UpcomingItem"))
                    .take());
  out.push_back(
      Op("POST", "/api/flows/{id}/pause", "pause_flow", "schedules").id().none("200", "All schedules paused").take());
  out.push_back(
      Op("POST", "/api/flows/{id}/resume", "resume_flow", "schedules").id().none("200", "All schedules resumed").take());
  // The path has no schedule or flow id, so all the preview works from has to be in the body.
  out.push_back(Op("POST", "/api/schedules/preview", "preview_schedule", "schedules")
                    .body(ref("PreviewBody"))
                    .json("200", ref("PreviewResponse"))
                    .none("422")
                    .take());
}

void pause_and_backfills(std::vector<Operation>& out) {
  out.push_back(Op("GET", "/api/scheduler", "get_scheduler", "pause").json("200", ref("SchedulerStatus")).take());
  // Can be called with no body at all, unlike the other routes of this family that declare one.
  out.push_back(Op("POST", "/api/scheduler/pause", "pause_scheduler", "pause")
                    .optional_body(ref("PauseBody"))
                    .json("200", ref("SchedulerStatus"))
                    .none("422")
                    .take());
  out.push_back(
      Op("POST", "/api/scheduler/resume", "resume_scheduler", "pause").json("200", ref("SchedulerStatus")).take());
  // Creating uses the singular `backfill` and listing the plural `backfills`. These are two
  // different paths, and each has to stay as the router spells it for the lookup to match.
  out.push_back(Op("POST", "/api/flows/{id}/backfill", "create_backfill", "backfills")
                    .id()
                    .body(ref("BackfillBody"))
                    .json("201", ref("BackfillStatus"))
                    .none("422")
                    .take());
  out.push_back(Op("GET", "/api/backfills/{id}", "get_backfill", "backfills")
                    .id()
                    .json("200", ref("BackfillStatus"))
                    .none("404")
                    .take());
  out.push_back(Op("GET", "/api/flows/{id}/backfills", "list_backfills", "backfills")
                    .id()
                    .json("200", arr("BackfillStatus"))
                    .take());
  out.push_back(Op("POST", "/api/backfills/{id}/prefilter", "prefilter_backfill", "backfills")
                    .id()
                    .body(ref("PrefilterBody"))
                    .none("200")
                    .take());
  out.push_back(Op("POST", "/api/backfills/{id}/cancel", "cancel_backfill", "backfills")
                    .id()
                    .json("200", ref("BackfillStatus"))
                    .take());
}

// Grouping by function is a matter of this source alone: the PATCH of /api/settings is in
// results_admin and still belongs with the GET here, through its tag and its path.
void settings_queue_workers(std::vector<Operation>& out) {
  out.push_back(Op("GET", "/api/settings", "get_settings", "settings").json("200", ref("Settings")).take());
  out.push_back(Op("GET", "/api/queue", "get_queue", "queue").json("200", ref("QueueView")).take());
  out.push_back(Op("POST", "/api/workers/register", "register", "workers")
                    .body(ref("RegisterBody"))
                    .json("200", ref("RegisterResponse"))
                    .none("403", "The server has no token")
                    .none("409", "Another major version")
                    .take());
  // The engine protocol's heartbeat holds the id "heartbeat"; ids are unique across the document.
  out.push_back(Op("POST", "/api/workers/{id}/heartbeat", "worker_heartbeat", "workers")
                    .id()
                    .body(ref("HeartbeatBody"))
                    .json("200", ref("HeartbeatResponse"))
                    .none("409", "Unknown to this server: register again")
                    .take());
  out.push_back(Op("GET", "/api/workers", "list", "workers").json("200", arr("WorkerView")).take());
  // Here 0 is a valid id and means the server itself. For `hours`, the default of 6 and the upper
  // limit of 48 are in the text, while the schema carries just the minimum 0.
  out.push_back(Op("GET", "/api/workers/{id}/timeline", "timeline", "workers")
                    .id("A worker id, or 0 for the server")
                    .query("hours", std::move(Schema::nullable(Schema::int32()).minimum(0)),
                           "Hours back from now (default 6, at most 48).")
                    .json("200", ref("Timeline"))
                    .none("404")
                    .take());
  // Answers with an array of WorkerView, the type the worker list also gives, not with the one
  // changed worker. Drain and resume below do the same.
  out.push_back(Op("PATCH", "/api/workers/{id}", "patch", "workers")
                    .id()
                    .body(ref("WorkerPatch"))
                    .json("200", arr("WorkerView"))
                    .none("404")
                    .none("422")
                    .take());
  // Draining and resuming differ in path and operation id alone, so one chain documents both. A
  // status added here applies to the two of them.
  for (auto [path, id] : {std::pair<std::string_view, std::string_view>{"/api/workers/{id}/drain", "drain"},
                          {"/api/workers/{id}/resume", "resume"}})
    out.push_back(Op("POST", path, id, "workers").id().json("200", arr("WorkerView")).none("404").none("409").take());
  out.push_back(Op("POST", "/api/workers/{id}/leave", "leave", "workers")
                    .summary("The worker is stopping cleanly: it turns offline now. Its own shutdown\ndrain is not left "
                             "behind, so it registers online when it comes back; a\ndrain an operator set before the "
                             "shutdown is kept by the worker not\ncalling this.")
                    .id()
                    .none("204")
                    .none("404")
                    .take());
  // Per the 409, a worker has to be offline before it can be removed.
  out.push_back(Op("DELETE", "/api/workers/{id}", "forget", "workers")
                    .id()
                    .none("204")
                    .none("404")
                    .none("409", "The worker is not offline")
                    .take());
}

void results_admin(std::vector<Operation>& out) {
  // A result is uploaded in chunks, one request each. For 10 bytes in chunks of 4, the requests
  // have part 0, 1 and 2 with offset 0, 4 and 8, and `last` is true on part 2 alone, which makes
  // the result visible. Sending part 0 again starts over, while repeating part 1 with offset 4
  // writes to the same place.
  out.push_back(Op("PUT", "/api/results/{key}", "put", "results")
                    .path("key", str())
                    .query("part", std::move(Schema::int32().minimum(0)),
                           "The chunk number, from 0. Part 0 starts the upload over.")
                    .query("last", Schema::boolean(),
                           "Whether this is the last chunk: the result becomes visible when it lands.")
                    .query("upload", opt_str(),
                           "Names this upload, so two uploads of one key (two workers saving the\nsame cache entry) "
                           "write separate temporary files.")
                    .query("offset", std::move(opt_i64().minimum(0)),
                           "Where this chunk starts in the result. A retried chunk lands at the same\nplace instead of "
                           "being appended a second time.")
                    .body(bytes(), "application/octet-stream")
                    .none("204")
                    .none("400")
                    .none("413", "Over the size bound")
                    .take());
  // Uses the same binary schema as the upload, so what is put and what is got are described alike.
  // The key is a string, hence path() and not id().
  out.push_back(Op("GET", "/api/results/{key}", "get", "results")
                    .path("key", str())
                    .media("200", "application/octet-stream", bytes())
                    .none("404")
                    .take());
  // Changes settings through a partial body and answers with the Settings component, the same one
  // the GET returns.
  out.push_back(Op("PATCH", "/api/settings", "patch_settings", "settings")
                    .body(ref("SettingsPatch"))
                    .json("200", ref("Settings"))
                    .take());
  out.push_back(
      Op("GET", "/api/settings/environment", "get_environment", "environment").json("200", ref("Environment")).take());
  out.push_back(Op("GET", "/api/projects", "list_projects", "projects").json("200", arr("ProjectSummary")).take());
  out.push_back(Op("GET", "/api/projects/{name}", "get_project", "projects")
                    .path("name", str())
                    .json("200", ref("ProjectPreview"))
                    .none("404")
                    .take());
  // Answers 200 with the counts of what was deleted, where the other DELETE entries answer 204 or
  // the changed row.
  out.push_back(Op("DELETE", "/api/projects/{name}", "delete_project", "projects")
                    .path("name", str())
                    .json("200", ref("DeletedCounts"))
                    .none("404")
                    .none("409", "The project is served, or a run of it is in progress")
                    .none("503", "The database is being reset")
                    .take());
  out.push_back(Op("GET", "/api/database", "get_database", "database").json("200", ref("DatabaseInfo")).take());
  // A body is required because the scope has no default: a missing one is a 422. The text of the
  // 500 implies an order, copy first and delete afterwards, so a failed copy leaves the data in
  // place.
  out.push_back(Op("POST", "/api/database/reset", "reset_database", "database")
                    .body(ref("ResetBody"))
                    .json("200", ref("ResetResult"))
                    .none("409", "A reset is already running")
                    .none("422", "Missing or unknown scope")
                    .none("500", "The copy failed; nothing was deleted")
                    .take());
  out.push_back(Op("POST", "/api/database/backup", "backup_database", "database")
                    .json("200", ref("BackupResult"))
                    .none("500")
                    .take());
  out.push_back(Op("GET", "/api/vocabulary", "get_vocabulary", "vocabulary").json("200", ref("Vocabulary")).take());
}

void events_rules(std::vector<Operation>& out) {
  // The tag shared by events, rules, artifacts and variables. artifacts_variables has a constant
  // of the same name and value, and two smaller families write the text out; they have to agree
  // for the entries to share one group.
  constexpr std::string_view kObs = "observability";
  // Paging goes by event id: the id of the last event of one page is the `cursor` of the next. If
  // a page ends with event 41, the next request passes cursor=41 and keeps the same filters and
  // direction.
  out.push_back(Op("GET", "/api/events", "list_events", kObs)
                    .query("name", opt_str(), "Exact name, or a prefix ending in `*` (e.g. `run.*`).")
                    .query("resource_kind", opt_str())
                    .query("resource_id", opt_str())
                    .query("run_id", opt_i64())
                    .query("flow_id", opt_i64())
                    .query("after", opt_i64())
                    .query("before", opt_i64())
                    .query("limit", opt_count())
                    .query("cursor", opt_i64(), "Keyset cursor: the id of the last event of the previous page.")
                    .query("ascending", Schema::boolean(), "Ascending order when true (defaults to newest first).")
                    .json("200", ref("EventsPage"))
                    .take());
  out.push_back(Op("GET", "/api/events/{id}", "get_event", kObs).id().json("200", ref("Event")).none("404").take());
  out.push_back(Op("POST", "/api/events", "emit_event", kObs).body(ref("EmitEventBody")).json("201", ref("Event")).take());
  out.push_back(Op("GET", "/api/rules", "list_rules", kObs).json("200", arr("RuleRow")).take());
  out.push_back(
      Op("POST", "/api/rules", "create_rule", kObs).body(ref("RuleBody")).json("201", ref("RuleRow")).none("422").take());
  out.push_back(Op("GET", "/api/rules/{id}", "get_rule", kObs).id().json("200", ref("RuleRow")).none("404").take());
  out.push_back(Op("PATCH", "/api/rules/{id}", "patch_rule", kObs)
                    .id()
                    .body(ref("RulePatch"))
                    .json("200", ref("RuleRow"))
                    .none("404")
                    .none("422")
                    .take());
  out.push_back(Op("DELETE", "/api/rules/{id}", "delete_rule", kObs).id().none("204").none("404").none("409").take());
  out.push_back(Op("GET", "/api/rules/{id}/firings", "rule_firings", kObs).id().json("200", arr("RuleFiring")).take());
  // Leaving `open` out is not the same as asking for everything: the default is true, so closed
  // expectations need an explicit false.
  out.push_back(Op("GET", "/api/rules/{id}/expectations", "rule_expectations", kObs)
                    .id()
                    .query("open", opt_bool(), "Only open (armed) expectations; default true.")
                    .query("limit", opt_count())
                    .json("200", arr("Expectation"))
                    .none("404")
                    .take());
}

void artifacts_list(std::vector<Operation>& out) {
  // Paged by id like the event list, but the cursor parameter is called `after` here. The `group`
  // filter uses the shared text of the flow list.
  out.push_back(Op("GET", "/api/artifacts", "list_artifacts", "observability")
                    .query("kind", opt_str())
                    .query("key", opt_str())
                    .query("flow", opt_str())
                    .query("project", opt_str())
                    .query("group", opt_str(), kGroup)
                    .query("run_id", opt_i64())
                    .query("task_run_id", opt_i64())
                    .query("limit", opt_count())
                    .query("after", opt_i64(), "Keyset cursor: the id of the last artifact of the previous page.")
                    .json("200", ref("ArtifactsPage"))
                    .take());
}

void run_input(std::vector<Operation>& out) {
  // Oversized input is a 422 here, not the 413 that the result upload uses. The 422 has an
  // ErrorBody, unlike the other 422 answers of this table, because the caller needs the path and
  // keyword to correct the answer. The run stays paused, so a corrected answer can be sent again.
  out.push_back(Op("POST", "/api/runs/{id}/resume", "resume_run", "runs")
                    .id()
                    .body(ref("ResumeBody"))
                    .json("200", ref("Run"))
                    .none("404")
                    .none("409")
                    .json("422", ref("ErrorBody"),
                          "The answer does not fit the JSON schema (draft 2020-12) its question gave: `error`\n"
                          "names the path (`input`, `input.tags[1]`) and the keyword (`type`, `enum`,\n"
                          "`required`, `pattern`, ...), or says why the schema itself is no valid schema. The\n"
                          "run stays Paused on its question. Also `input` over 1 MB (the same body), or a body\n"
                          "without `input` (a text answer).")
                    .take());
  // The presence of `index` decides the shape of the answer, which is why the shapes are told in
  // prose. 0 means the first question and is not the same as leaving the parameter out.
  out.push_back(Op("GET", "/api/runs/{id}/input", "run_input", "runs")
                    .id()
                    .query("index", opt_i64(), "Which question: 0 is the first `wait_for_input` call of the body.")
                    .none("200",
                          "With index: {answer: {prompt, input}} or {answer: null}. Without: the pending question "
                          "({index, prompt, schema, fields}: `fields` names the schema's properties in the order "
                          "the flow gave them, as the schema's own keys are served sorted), every answer given, "
                          "and {input} for the first")
                    .none("404")
                    .take());
  // Both query parameters are required. The {} for `topic` is an empty description, passed to
  // reach the required flag behind it.
  out.push_back(Op("GET", "/api/runs/{id}/receive", "run_receive", "runs")
                    .summary("Atomically check the answer store and pending messages for a `receive(topic)`\ncall. "
                             "Used by the engine during replay so a message that arrives between\npasses is found "
                             "without pausing again.")
                    .id()
                    .query("topic", str(), {}, true)
                    .query("index", i64(), "The question ordinal this receive call expects.", true)
                    .none("200", "{claimed: bool, answer: {...} or null}")
                    .none("404")
                    .take());
  // Has a summary and a longer description, the one entry here that uses description(). The same
  // request can either resume the run or just queue the message, depending on what the run is
  // waiting for.
  out.push_back(Op("POST", "/api/runs/{id}/messages/{topic}", "send_message", "runs")
                    .summary("Send a message to a run on `topic`.")
                    .description("If the run is Paused waiting for this topic, the message is stored as the\nanswer "
                                 "and the run is resumed. Otherwise the message is queued for the next\n"
                                 "`receive(topic)` call.")
                    .id()
                    .path("topic", str())
                    .body(ref("MessageBody"))
                    .json("200", ref("Run"))
                    .none("404")
                    .none("409")
                    .take());
}

void rule_test(std::vector<Operation>& out) {
  // No body is declared: the rule comes from the path and the event it is tried on is the latest
  // matching one.
  out.push_back(Op("POST", "/api/rules/{id}/test", "test_rule", "observability")
                    .id()
                    .none("200", "Rendered actions against the latest matching event")
                    .take());
}

void artifacts_variables(std::vector<Operation>& out) {
  constexpr std::string_view kObs = "observability";
  out.push_back(Op("GET", "/api/runs/{id}/artifacts", "run_artifacts", kObs).id().json("200", arr("ArtifactRow")).take());
  out.push_back(
      Op("GET", "/api/task-runs/{id}/artifacts", "task_run_artifacts", kObs).id().json("200", arr("ArtifactRow")).take());
  out.push_back(Op("POST", "/api/artifacts", "create_artifact", kObs)
                    .body(ref("ArtifactBody"))
                    .json("201", ref("ArtifactRow"))
                    .none("422")
                    .take());
  out.push_back(Op("GET", "/api/variables", "list_variables", kObs).json("200", arr("VariableRow")).take());
  out.push_back(Op("POST", "/api/variables", "create_variable", kObs)
                    .body(ref("VariableBody"))
                    .json("201", ref("VariableRow"))
                    .none("409")
                    .none("422")
                    .take());
  // Two different ways to read a secret: `raw` gives the stored ciphertext, for a client that can
  // decrypt it, and `decrypt` gives the plain value, which the 403 guards. The answer is
  // VariableWithRaw, while the list, create and patch entries use VariableRow.
  out.push_back(Op("GET", "/api/variables/{name}", "get_variable", kObs)
                    .path("name", str())
                    .query("raw", opt_bool(), "Return the stored ciphertext of a secret so a local client can decrypt it.")
                    .query("decrypt", opt_bool(),
                           "Return a secret decrypted, for a remote worker's engine. Refused unless\nthe server has a "
                           "token.")
                    .json("200", ref("VariableWithRaw"))
                    .none("403", "A secret decrypted without the API token")
                    .none("404")
                    .take());
  // The 403 covers turning a secret into a plain variable, which would otherwise reveal its value
  // by another way than `decrypt`.
  out.push_back(Op("PATCH", "/api/variables/{name}", "patch_variable", kObs)
                    .path("name", str())
                    .body(ref("VariablePatch"))
                    .json("200", ref("VariableRow"))
                    .none("403", "A secret made plain without the API token")
                    .none("404")
                    .take());
  out.push_back(
      Op("DELETE", "/api/variables/{name}", "delete_variable", kObs).path("name", str()).none("204").none("404").take());
}

}  // namespace

// Returns a reference to one table that lives until the program ends, so callers may keep
// references to its entries.
const std::vector<Operation>& operations() {
  // Built by the first call, once, even when threads call at the same time, as the language
  // guarantees for local statics. Building this late also means the store's filter lists are not
  // called during static initialization.
  static const std::vector<Operation> ops = [] {
    std::vector<Operation> out;
    // The number of entries the families add: 6 + 14 + 8 + 7 + 13 + 8 + 11 + 11 + 10 + 1 + 4 + 1 +
    // 8 = 102, in the order of the calls below. It only saves reallocations; the vector still
    // grows if an entry is added without changing it.
    out.reserve(102);
    // These calls fix the order of the table. A new family has to be called here as well, or its
    // routes end up in the document's `missing` list.
    health_and_flows(out);
    runs(out);
    task_runs_logs_metrics(out);
    engine(out);
    schedules(out);
    pause_and_backfills(out);
    settings_queue_workers(out);
    results_admin(out);
    events_rules(out);
    artifacts_list(out);
    run_input(out);
    rule_test(out);
    artifacts_variables(out);
    return out;
  }();
  return ops;
}

}  // namespace tolvane_server::api::openapi_doc
