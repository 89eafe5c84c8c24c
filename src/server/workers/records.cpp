// Readers and component schemas of the worker wire records.
#include "core/model/schemas.hpp"
#include "server/workers/records.hpp"

namespace tolvane_server::workers {

namespace json = tolvane_core::json;
using tolvane_core::openapi::NamedSchemas;
using tolvane_core::openapi::Schema;

namespace {

// Built on the first call and shared from then on; C++ makes the initialization of a local static
// thread-safe. The required marks are repeated by hand in worker_flow_schema, so a change here
// needs one there too.
const json::Record<WorkerFlow>& worker_flow_record() {
  static const json::Record<WorkerFlow> r("WorkerFlow", {
                                                            json::field<&WorkerFlow::project>("project", json::required),
                                                            json::field<&WorkerFlow::flow>("flow", json::required),
                                                            json::field<&WorkerFlow::module>("module", json::required),
                                                            json::field<&WorkerFlow::module_hash>("module_hash", json::required),
                                                        });
  return r;
}

// Only name, version and cpus must be sent. For the rest, RegisterBody starts with one processor
// and empty lists and objects. The reader sets no ranges: register_worker clamps the numbers and
// check_registration judges the name and version.
const json::Record<RegisterBody>& register_record() {
  static const json::Record<RegisterBody> r("RegisterBody", {
                                                                json::field<&RegisterBody::name>("name", json::required),
                                                                json::field<&RegisterBody::version>("version", json::required),
                                                                json::field<&RegisterBody::cpus>("cpus", json::required),
                                                                json::field<&RegisterBody::processors>("processors"),
                                                                json::field<&RegisterBody::labels>("labels"),
                                                                json::field<&RegisterBody::shared_paths>("shared_paths"),
                                                                json::field<&RegisterBody::meta>("meta"),
                                                                json::field<&RegisterBody::flows>("flows"),
                                                            });
  return r;
}

// No key is required, so `{}` is a valid heartbeat. `flows` lands in an optional because
// heartbeat() tells a missing list, which keeps the stored fingerprints, from an empty one, which
// replaces them.
const json::Record<HeartbeatBody>& heartbeat_record() {
  static const json::Record<HeartbeatBody> r("HeartbeatBody", {
                                                                  json::field<&HeartbeatBody::engines>("engines"),
                                                                  json::field<&HeartbeatBody::meta>("meta"),
                                                                  json::field<&HeartbeatBody::flows>("flows"),
                                                              });
  return r;
}

// Required, since a patch without it would leave the default 0, which patch() refuses as out of
// range. The upper bound depends on the worker and is checked there as well.
const json::Record<WorkerPatch>& patch_record() {
  static const json::Record<WorkerPatch> r("WorkerPatch", {
                                                              json::field<&WorkerPatch::processors>("processors", json::required),
                                                          });
  return r;
}

// Takes the schema by value and hands it back, so that a described schema can be written inside a
// chain of prop calls.
Schema described(Schema s, std::string_view text) {
  s.describe(text);
  return s;
}

Schema strings() { return Schema::array(Schema::string()); }


// The third argument of prop marks a key as required. It is given here for the same four keys that
// worker_flow_record requires.
Schema worker_flow_schema() {
  Schema s = Schema::object();
  s.prop("project", Schema::string(), true)
      .prop("flow", Schema::string(), true)
      .prop("module", Schema::string(), true)
      .prop("module_hash", described(Schema::string(), "The worker's fingerprint of the module (`_core.module_fingerprint`)."),
            true);
  return s;
}

// `last_completed_at` is both required and nullable: the writer puts the key in each time, with
// null for a flow that has not completed a run here.
Schema flow_stats_schema() {
  Schema s = Schema::object();
  s.describe("Runs of one flow that started on a worker since it started.");
  s.prop("flow", Schema::string(), true)
      .prop("completed", Schema::int64(), true)
      .prop("failed", Schema::int64(), true)
      .prop("crashed", Schema::int64(), true)
      .prop("cancelled", Schema::int64(), true)
      .prop("running", Schema::int64(), true)
      .prop("last_completed_at", described(Schema::nullable(Schema::int64()),
                                           "When the latest completed run here ended (microseconds)."));
  return s;
}

Schema engine_stats_schema() {
  Schema s = Schema::object();
  s.describe("One of the worker's engines and the run it is executing.");
  // The minimum of 0 fits the unsigned field in EngineStats, whose default is 0.
  Schema slot = Schema::integer();
  slot.minimum(0).describe("The processor slot, from 1.");
  // Also unsigned: stats() answers 0 rather than a negative time when the start lies after its
  // clock reading.
  Schema since = Schema::int64();
  since.minimum(0).describe("Seconds in the current run, or since the engine started when it has none.");
  // An engine without a run has null in `run_id` and `flow`. A busy one can still have a null
  // `flow`, when stats() finds no name for its run.
  s.prop("engine_id", Schema::string(), true)
      .prop("slot", std::move(slot), true)
      .prop("module", Schema::string(), true)
      .prop("status", described(Schema::string(), "`starting`, `idle`, `running` or `draining`."), true)
      .prop("run_id", Schema::nullable(Schema::int64()))
      .prop("flow", Schema::nullable(Schema::string()))
      .prop("since_secs", std::move(since), true);
  return s;
}

// Refers to FlowStats and EngineStats by name only, so any set of components that includes this
// schema must include those two as well.
Schema heartbeat_stats_schema() {
  Schema s = Schema::object();
  s.describe("Counts the server keeps for a worker: what its status page shows.");
  // stats() takes this from `started_at` in the worker's metadata and falls back to the
  // registration time when that is missing or not a usable integer.
  s.prop("since", described(Schema::int64(), "The worker's start time (microseconds): runs that started before it are not counted."),
         true)
      .prop("by_flow", Schema::array(Schema::ref("FlowStats")), true)
      .prop("engines", Schema::array(Schema::ref("EngineStats")), true);
  return s;
}

// Serves both lists of a timeline. A forecast entry has null for processor, state and end, and its
// start is the scheduled time or, without one, the creation time.
Schema timeline_run_schema() {
  Schema s = Schema::object();
  s.describe("One run on a processor lane.");
  s.prop("run_id", Schema::int64(), true)
      .prop("flow", Schema::string(), true)
      .prop("processor", Schema::nullable(Schema::int64()))
      .prop("state", described(Schema::nullable(Schema::string()), "The run's state type; `null` for a run not started yet."))
      .prop("start", Schema::nullable(Schema::int64()))
      .prop("end", Schema::nullable(Schema::int64()));
  return s;
}

}  // namespace

// The records nest: the flow entries inside a registration or a heartbeat are WorkerFlow records
// too, so their four required keys hold there as well.
void read_json(json::Reader& r, WorkerFlow& out) { r.read_record(worker_flow_record(), out); }
void read_json(json::Reader& r, RegisterBody& out) { r.read_record(register_record(), out); }
void read_json(json::Reader& r, HeartbeatBody& out) { r.read_record(heartbeat_record(), out); }
void read_json(json::Reader& r, WorkerPatch& out) { r.read_record(patch_record(), out); }

NamedSchemas worker_flow_components() { return {{"WorkerFlow", worker_flow_schema()}}; }

NamedSchemas register_body_components() {
  Schema s = Schema::object();
  // No bounds are given for cpus and processors because register_worker adjusts them instead of
  // refusing: 4 cpus with 9 processors become 4 processors.
  s.prop("name", Schema::string(), true)
      .prop("version", Schema::string(), true)
      .prop("cpus", Schema::int64(), true)
      .prop("processors", Schema::int64())
      .prop("labels", Schema::object())
      .prop("shared_paths", strings())
      .prop("meta", Schema::object())
      .prop("flows", Schema::array(Schema::ref("WorkerFlow")));
  return {{"RegisterBody", std::move(s)}, {"WorkerFlow", worker_flow_schema()}};
}

// Each of the five keys is required, since write_json for RegisterResponse writes them all without
// a condition; empty lists go out as empty arrays.
NamedSchemas register_response_components() {
  Schema secs = Schema::int64();
  secs.minimum(0);
  Schema s = Schema::object();
  s.prop("worker_id", Schema::int64(), true)
      .prop("heartbeat_secs", std::move(secs), true)
      .prop("state", described(Schema::string(), "`online` or `draining` (a worker drained before it restarted stays drained)."),
            true)
      .prop("refused", described(strings(), "Flows the worker has that the server does not: they never run there."), true)
      .prop("drift", described(strings(), "Modules whose code differs from the server's: the worker takes no run of them."),
            true);
  return {{"RegisterResponse", std::move(s)}};
}

// `flows` may be null as well as absent, and both mean that nothing changed.
NamedSchemas heartbeat_body_components() {
  Schema s = Schema::object();
  s.prop("engines", described(strings(), "Engine ids the worker runs now."))
      .prop("meta", described(Schema::object(), "Metadata that changes: free memory, busy processors, git state."))
      .prop("flows", described(Schema::nullable(Schema::array(Schema::ref("WorkerFlow"))),
                               "Fingerprints again when the checkout changed."));
  return {{"HeartbeatBody", std::move(s)}, {"WorkerFlow", worker_flow_schema()}};
}

// `stats` is the one key not marked required, because write_json leaves it out when the optional
// is empty. The references go two levels deep, from the response to HeartbeatStats and from there
// to the two lists, so all four schemas are returned together.
NamedSchemas heartbeat_response_components() {
  Schema s = Schema::object();
  s.prop("commands", Schema::array(Schema::object()), true)
      .prop("state", Schema::string(), true)
      .prop("drift", strings(), true)
      .prop("stats", described(Schema::one_of({Schema::of_type("null"), Schema::ref("HeartbeatStats")}),
                               "What ran on the worker since it started, for its status page."));
  return {{"HeartbeatResponse", std::move(s)},
          {"HeartbeatStats", heartbeat_stats_schema()},
          {"FlowStats", flow_stats_schema()},
          {"EngineStats", engine_stats_schema()}};
}

// all_of mirrors the flat object that write_json produces: the stored worker's own fields first,
// then these four keys beside them, not nested under a key of their own.
NamedSchemas worker_view_components() {
  Schema running = Schema::integer();
  running.minimum(0).describe("Engines running a run, and idle or starting.");
  Schema idle = Schema::integer();
  idle.minimum(0);
  Schema flows = Schema::integer();
  // A single number: views() subtracts the count of drifted modules from the count of stored flows
  // and stops at 0.
  flows.minimum(0).describe("Flows it can run (code matches) and modules whose code differs.");
  Schema own = Schema::object();
  own.prop("running", std::move(running), true)
      .prop("idle", std::move(idle), true)
      .prop("flows", std::move(flows), true)
      .prop("drift", strings(), true);
  Schema s = Schema::all_of({Schema::ref("Worker"), std::move(own)});
  s.describe("A worker with what the server knows of it right now.");
  NamedSchemas out{{"WorkerView", std::move(s)}, {"Worker", tolvane_core::worker_schema()}};
  // The Worker schema may refer to components of its own, so they are added after it to keep the
  // set complete.
  for (auto& c : tolvane_core::worker_components()) out.push_back(std::move(c));
  return out;
}

// Both lists share the TimelineRun schema. `next` is short by design: timeline_next stops at 20
// entries.
NamedSchemas timeline_components() {
  Schema s = Schema::object();
  s.prop("host", Schema::string(), true)
      .prop("since", Schema::int64(), true)
      .prop("runs", Schema::array(Schema::ref("TimelineRun")), true)
      .prop("next", described(Schema::array(Schema::ref("TimelineRun")),
                              "A forecast, not an assignment: runs in line or due within the hour that\n"
                              "this host can take, soonest first."),
            true);
  return {{"Timeline", std::move(s)}, {"TimelineRun", timeline_run_schema()}};
}

NamedSchemas worker_patch_components() {
  Schema s = Schema::object();
  // The CPU count differs from worker to worker, so the range can only be described here; patch()
  // enforces it against the stored row.
  s.prop("processors", described(Schema::int64(), "Engines the worker may run at once, 1 up to its CPU count."), true);
  return {{"WorkerPatch", std::move(s)}};
}

}  // namespace tolvane_server::workers
