// The records that cross the wire for remote workers: the registration body and answer, the
// heartbeat body and answer with its statistics, the processor patch, the worker list entry and
// the worker timeline, with their readers, writers and component schemas.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json/read.hpp"
#include "core/json/value.hpp"
#include "core/json/write.hpp"
#include "core/model/artifact.hpp"
#include "core/openapi.hpp"

namespace tolvane_server::workers {

struct WorkerFlow {
  std::string project;
  std::string flow;
  std::string module;
  std::string module_hash;
};

struct RegisterBody {
  std::string name;
  std::string version;
  std::int64_t cpus = 0;
  std::int64_t processors = 1;
  tolvane_core::json::Object labels;
  std::vector<std::string> shared_paths;
  tolvane_core::json::Object meta;
  std::vector<WorkerFlow> flows;
};

struct RegisterResponse {
  std::int64_t worker_id = 0;
  std::uint64_t heartbeat_secs = 5;
  std::string state;
  std::vector<std::string> refused;
  std::vector<std::string> drift;
};

struct HeartbeatBody {
  std::vector<std::string> engines;
  tolvane_core::json::Object meta;
  std::optional<std::vector<WorkerFlow>> flows;  // absent or null: unchanged
};

struct FlowStats {
  std::string flow;
  std::int64_t completed = 0, failed = 0, crashed = 0, cancelled = 0, running = 0;
  std::optional<std::int64_t> last_completed_at;
};

struct EngineStats {
  std::string engine_id;
  std::uint64_t slot = 0;
  std::string module;
  std::string status;
  std::optional<std::int64_t> run_id;
  std::optional<std::string> flow;
  std::uint64_t since_secs = 0;
};

struct HeartbeatStats {
  std::int64_t since = 0;
  std::vector<FlowStats> by_flow;
  std::vector<EngineStats> engines;
};

struct HeartbeatResponse {
  std::vector<tolvane_core::json::Value> commands;
  std::string state;
  std::vector<std::string> drift;
  std::optional<HeartbeatStats> stats;  // left out of the answer when absent
};

struct WorkerView {
  tolvane_core::Worker worker;
  std::uint64_t running = 0;
  std::uint64_t idle = 0;
  std::uint64_t flows = 0;
  std::vector<std::string> drift;
};

struct TimelineRun {
  std::int64_t run_id = 0;
  std::string flow;
  std::optional<std::int64_t> processor;
  std::optional<std::string> state;
  std::optional<std::int64_t> start;
  std::optional<std::int64_t> end;
};

struct Timeline {
  std::string host;
  std::int64_t since = 0;
  std::vector<TimelineRun> runs;
  std::vector<TimelineRun> next;
};

struct WorkerPatch {
  std::int64_t processors = 0;
};

// Readers (object or positional form; unknown keys skipped, a repeated key refused).
void read_json(tolvane_core::json::Reader& r, WorkerFlow& out);
void read_json(tolvane_core::json::Reader& r, RegisterBody& out);
void read_json(tolvane_core::json::Reader& r, HeartbeatBody& out);
void read_json(tolvane_core::json::Reader& r, WorkerPatch& out);

// Writers: keys in field order, nullable keys written as null.
template <class S>
void write_json(S& s, const RegisterResponse& v) {
  s.begin_object();
  s.field("worker_id", v.worker_id);
  s.field("heartbeat_secs", v.heartbeat_secs);
  s.field("state", v.state);
  s.field("refused", v.refused);
  s.field("drift", v.drift);
  s.end_object();
}

template <class S>
void write_json(S& s, const FlowStats& v) {
  s.begin_object();
  s.field("flow", v.flow);
  s.field("completed", v.completed);
  s.field("failed", v.failed);
  s.field("crashed", v.crashed);
  s.field("cancelled", v.cancelled);
  s.field("running", v.running);
  s.field("last_completed_at", v.last_completed_at);
  s.end_object();
}

template <class S>
void write_json(S& s, const EngineStats& v) {
  s.begin_object();
  s.field("engine_id", v.engine_id);
  s.field("slot", v.slot);
  s.field("module", v.module);
  s.field("status", v.status);
  s.field("run_id", v.run_id);
  s.field("flow", v.flow);
  s.field("since_secs", v.since_secs);
  s.end_object();
}

template <class S>
void write_json(S& s, const HeartbeatStats& v) {
  s.begin_object();
  s.field("since", v.since);
  s.field("by_flow", v.by_flow);
  s.field("engines", v.engines);
  s.end_object();
}

template <class S>
void write_json(S& s, const HeartbeatResponse& v) {
  s.begin_object();
  s.field("commands", v.commands);
  s.field("state", v.state);
  s.field("drift", v.drift);
  if (v.stats) s.field("stats", *v.stats);
  s.end_object();
}

template <class S>
void write_json(S& s, const WorkerView& v) {
  s.begin_object();
  tolvane_core::write_worker_fields(s, v.worker);
  s.field("running", v.running);
  s.field("idle", v.idle);
  s.field("flows", v.flows);
  s.field("drift", v.drift);
  s.end_object();
}

template <class S>
void write_json(S& s, const TimelineRun& v) {
  s.begin_object();
  s.field("run_id", v.run_id);
  s.field("flow", v.flow);
  s.field("processor", v.processor);
  s.field("state", v.state);
  s.field("start", v.start);
  s.field("end", v.end);
  s.end_object();
}

template <class S>
void write_json(S& s, const Timeline& v) {
  s.begin_object();
  s.field("host", v.host);
  s.field("since", v.since);
  s.field("runs", v.runs);
  s.field("next", v.next);
  s.end_object();
}

// Compact JSON text of a record or a list of records.
template <class T>
std::string to_json(const T& v) {
  return tolvane_core::json::write_to_string([&](tolvane_core::json::Writer& w) { w.value(v); });
}

// Component schemas: each record first, then the components it refers to.
tolvane_core::openapi::NamedSchemas worker_flow_components();         // "WorkerFlow"
tolvane_core::openapi::NamedSchemas register_body_components();       // "RegisterBody", "WorkerFlow"
tolvane_core::openapi::NamedSchemas register_response_components();   // "RegisterResponse"
tolvane_core::openapi::NamedSchemas heartbeat_body_components();      // "HeartbeatBody", "WorkerFlow"
// "HeartbeatResponse", "HeartbeatStats", "FlowStats", "EngineStats"
tolvane_core::openapi::NamedSchemas heartbeat_response_components();
tolvane_core::openapi::NamedSchemas worker_view_components();   // "WorkerView", "Worker", "i64"
tolvane_core::openapi::NamedSchemas timeline_components();      // "Timeline", "TimelineRun"
tolvane_core::openapi::NamedSchemas worker_patch_components();  // "WorkerPatch"

}  // namespace tolvane_server::workers
