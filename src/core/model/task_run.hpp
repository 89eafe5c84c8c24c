// `TaskRun` (one task call inside a run) and `Log` (one logged line), with their JSON forms.
// Both are only written. OpenAPI components: core/model/schemas.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/id.hpp"
#include "core/state.hpp"

namespace tolvane_core {

struct TaskRun {
  int64_t id = 0;
  Id external_id;
  int64_t run_id = 0;
  std::string name;
  std::string task_key;
  std::string dynamic_key;  // e.g. "transform-0"; numbered from zero in every pass
  int64_t pass = 0;         // which execution of the run's body created it
  State state;
  uint32_t failure_count = 0;
  uint32_t crash_count = 0;
  int64_t created_at = 0;
  std::optional<int64_t> start_time;
  std::optional<int64_t> end_time;
  std::optional<int64_t> total_run_time;
  std::string run_name;
  int64_t flow_id = 0;
  std::string flow_name;
  std::string project;
  std::vector<Id> parents;  // task runs this one waited on
  std::optional<std::string> result_ref;
  std::optional<std::string> input_hash;
  // Later attempts of its own run that replayed its result instead of running it again.
  int64_t replays = 0;

  friend bool operator==(const TaskRun&, const TaskRun&) = default;
};

struct Log {
  int64_t id = 0;
  int64_t run_id = 0;
  std::optional<int64_t> task_run_id;  // absent for a line logged outside any task
  int32_t level = 0;                   // Python logging scale
  std::string logger;
  int64_t timestamp = 0;
  std::string message;

  friend bool operator==(const Log&, const Log&) = default;
};

template <class S>
void write_json(S& s, const TaskRun& t) {
  s.begin_object();
  s.field("id", t.id);
  s.field("external_id", t.external_id);
  s.field("run_id", t.run_id);
  s.field("name", t.name);
  s.field("task_key", t.task_key);
  s.field("dynamic_key", t.dynamic_key);
  s.field("pass", t.pass);
  s.field("state", t.state);
  s.field("failure_count", t.failure_count);
  s.field("crash_count", t.crash_count);
  s.field("created_at", t.created_at);
  s.field("start_time", t.start_time);
  s.field("end_time", t.end_time);
  s.field("total_run_time", t.total_run_time);
  s.field("run_name", t.run_name);
  s.field("flow_id", t.flow_id);
  s.field("flow_name", t.flow_name);
  s.field("project", t.project);
  s.field("parents", t.parents);
  s.field("result_ref", t.result_ref);
  s.field("input_hash", t.input_hash);
  s.field("replays", t.replays);
  s.end_object();
}

template <class S>
void write_json(S& s, const Log& l) {
  s.begin_object();
  s.field("id", l.id);
  s.field("run_id", l.run_id);
  s.field("task_run_id", l.task_run_id);
  s.field("level", l.level);
  s.field("logger", l.logger);
  s.field("timestamp", l.timestamp);
  s.field("message", l.message);
  s.end_object();
}

}  // namespace tolvane_core
