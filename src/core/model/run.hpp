// `Run`: one execution of a flow, with its JSON forms and its reader (the rule check's run).
// OpenAPI component: core/model/schemas.hpp.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/id.hpp"
#include "core/json/error.hpp"
#include "core/json/value.hpp"
#include "core/state.hpp"

namespace tolvane_core {

struct Run {
  int64_t id = 0;
  Id external_id;
  int64_t flow_id = 0;
  std::string flow_name;
  std::string project;
  std::string group;  // the flow's group, or its project when it declares none; never stored
  std::string name;
  json::Object parameters;
  std::vector<std::string> tags;
  json::Object attributes;
  State state;
  uint32_t failure_count = 0;
  uint32_t crash_count = 0;
  int64_t created_at = 0;
  std::optional<int64_t> start_time;
  std::optional<int64_t> end_time;
  std::optional<int64_t> total_run_time;  // microseconds
  std::optional<int64_t> engine_pid;
  std::optional<std::string> engine_id;
  std::string created_by;
  int64_t report_seq = 0;
  std::optional<int64_t> schedule_id;
  std::optional<int64_t> scheduled_time;
  int64_t priority = 0;
  std::optional<int64_t> parent_run_id;
  int64_t attempt = 0;
  std::optional<int64_t> backfill_id;
  std::map<std::string, int64_t, std::less<>> task_counts;  // by state type name
  std::optional<std::string> unique_key;
  std::optional<std::string> host;
  std::optional<int64_t> processor;
  int64_t lease = 0;
  std::optional<std::string> source_hash;

  friend bool operator==(const Run&, const Run&) = default;
};

template <class S>
void write_json(S& s, const Run& r) {
  s.begin_object();
  s.field("id", r.id);
  s.field("external_id", r.external_id);
  s.field("flow_id", r.flow_id);
  s.field("flow_name", r.flow_name);
  s.field("project", r.project);
  s.field("group", r.group);
  s.field("name", r.name);
  s.field("parameters", r.parameters);
  s.field("tags", r.tags);
  s.field("attributes", r.attributes);
  s.field("state", r.state);
  s.field("failure_count", r.failure_count);
  s.field("crash_count", r.crash_count);
  s.field("created_at", r.created_at);
  s.field("start_time", r.start_time);
  s.field("end_time", r.end_time);
  s.field("total_run_time", r.total_run_time);
  s.field("engine_pid", r.engine_pid);
  s.field("engine_id", r.engine_id);
  s.field("created_by", r.created_by);
  s.field("report_seq", r.report_seq);
  s.field("schedule_id", r.schedule_id);
  s.field("scheduled_time", r.scheduled_time);
  s.field("priority", r.priority);
  s.field("parent_run_id", r.parent_run_id);
  s.field("attempt", r.attempt);
  s.field("backfill_id", r.backfill_id);
  s.field("task_counts", r.task_counts);
  s.field("unique_key", r.unique_key);
  s.field("host", r.host);
  s.field("processor", r.processor);
  s.field("lease", r.lease);
  s.field("source_hash", r.source_hash);
  s.end_object();
}

// Object or positional array (at least the 14 fields through `created_at`).
void read_json(json::Reader& r, Run& out);

// Reads one run from JSON text (white space around it allowed; anything after it fails
// "trailing characters").
std::expected<Run, json::Error> read_run(std::string_view text);

}  // namespace tolvane_core
