// Run comparison: what changed from a baseline run (left) to a run in question (right). A pure
// function over two loaded bundles: parameters and attributes key by key, durations, the tasks of
// each run's latest pass matched by dynamic key, the first diverging task, error messages new on
// the right, artifacts matched by key (or by kind and position), and a summary of the counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/value.hpp"
#include "core/openapi.hpp"
#include "core/model/artifact.hpp"
#include "core/model/run.hpp"
#include "core/model/task_run.hpp"
#include "core/state.hpp"

namespace tolvane_server::compare {

namespace json = tolvane_core::json;

// One side of a comparison.
struct RunBundle {
  tolvane_core::Run run;
  std::vector<tolvane_core::TaskRun> task_runs;   // every pass, ascending id
  std::vector<tolvane_core::Log> errors;          // level >= 40, first 500 by id
  std::vector<tolvane_core::ArtifactRow> artifacts;  // ascending id
};

struct ValueDiff {
  std::string key;
  json::Value left;
  json::Value right;
  bool changed = false;
};

struct DurationDiff {
  std::optional<int64_t> left;
  std::optional<int64_t> right;
  std::optional<int64_t> delta;
};

struct TaskSide {
  int64_t id = 0;
  tolvane_core::State state;
  std::optional<int64_t> duration;
};

struct TaskDiff {
  std::string key;
  std::string name;
  std::optional<TaskSide> left;
  std::optional<TaskSide> right;
  bool state_changed = false;
  std::optional<int64_t> delta;
};

struct ArtifactDiff {
  std::optional<std::string> key;
  std::string kind;
  std::optional<int64_t> left;
  std::optional<int64_t> right;
  bool changed = false;
};

struct CompareSummary {
  uint64_t parameters_changed = 0;
  uint64_t attributes_changed = 0;
  uint64_t tasks_state_changed = 0;
  uint64_t tasks_duration_changed = 0;
  uint64_t new_errors = 0;
  uint64_t artifacts_changed = 0;
};

struct RunComparison {
  tolvane_core::Run left;
  tolvane_core::Run right;
  bool same_flow = false;
  std::vector<ValueDiff> parameters;
  std::vector<ValueDiff> attributes;
  DurationDiff duration;
  std::vector<TaskDiff> tasks;
  std::optional<std::string> first_divergence;
  std::vector<std::string> new_errors;
  std::vector<ArtifactDiff> artifacts;
  CompareSummary summary;
};

// At most this many new error messages are listed.
inline constexpr std::size_t kMaxNewErrors = 50;

RunComparison compare(const RunBundle& left, const RunBundle& right);

// Every key of either map in byte order, with both values (null when absent) and whether they
// differ (structural equality: 1 and 1.0 differ).
std::vector<ValueDiff> value_diffs(const json::Object& left, const json::Object& right);

// The task runs of the highest pass, stably ordered by creation time, then id.
std::vector<const tolvane_core::TaskRun*> latest_pass(const std::vector<tolvane_core::TaskRun>& task_runs);

// For each artifact in order: "key:<key>" for a keyed one, "<kind>#<n>" for the n-th keyless one
// of its kind.
std::vector<std::pair<std::string, const tolvane_core::ArtifactRow*>> artifact_ids(
    const std::vector<tolvane_core::ArtifactRow>& artifacts);

// ---- JSON forms (field order with the direct writer, sorted keys with the value builder) ----

template <class S>
void write_json(S& s, const ValueDiff& d) {
  s.begin_object();
  s.field("key", d.key);
  s.field("left", d.left);
  s.field("right", d.right);
  s.field("changed", d.changed);
  s.end_object();
}

template <class S>
void write_json(S& s, const DurationDiff& d) {
  s.begin_object();
  s.field("left", d.left);
  s.field("right", d.right);
  s.field("delta", d.delta);
  s.end_object();
}

template <class S>
void write_json(S& s, const TaskSide& t) {
  s.begin_object();
  s.field("id", t.id);
  s.field("state", t.state);
  s.field("duration", t.duration);
  s.end_object();
}

template <class S>
void write_json(S& s, const TaskDiff& t) {
  s.begin_object();
  s.field("key", t.key);
  s.field("name", t.name);
  s.field("left", t.left);
  s.field("right", t.right);
  s.field("state_changed", t.state_changed);
  s.field("delta", t.delta);
  s.end_object();
}

template <class S>
void write_json(S& s, const ArtifactDiff& a) {
  s.begin_object();
  s.field("key", a.key);
  s.field("kind", a.kind);
  s.field("left", a.left);
  s.field("right", a.right);
  s.field("changed", a.changed);
  s.end_object();
}

template <class S>
void write_json(S& s, const CompareSummary& c) {
  s.begin_object();
  s.field("parameters_changed", c.parameters_changed);
  s.field("attributes_changed", c.attributes_changed);
  s.field("tasks_state_changed", c.tasks_state_changed);
  s.field("tasks_duration_changed", c.tasks_duration_changed);
  s.field("new_errors", c.new_errors);
  s.field("artifacts_changed", c.artifacts_changed);
  s.end_object();
}

template <class S>
void write_json(S& s, const RunComparison& c) {
  s.begin_object();
  s.field("left", c.left);
  s.field("right", c.right);
  s.field("same_flow", c.same_flow);
  s.field("parameters", c.parameters);
  s.field("attributes", c.attributes);
  s.field("duration", c.duration);
  s.field("tasks", c.tasks);
  s.field("first_divergence", c.first_divergence);
  s.field("new_errors", c.new_errors);
  s.field("artifacts", c.artifacts);
  s.field("summary", c.summary);
  s.end_object();
}

// Compact text in field order (the HTTP answer).
std::string to_json(const RunComparison& c);
// A value tree (object keys sorted), for callers that pass the comparison on as JSON.
json::Value to_value(const RunComparison& c);

// ---- OpenAPI components ----

// "RunComparison" and the components it refers to: Run (with its own), ValueDiff, DurationDiff,
// TaskDiff (with TaskSide), ArtifactDiff and CompareSummary.
tolvane_core::openapi::Schema run_comparison_schema();
tolvane_core::openapi::NamedSchemas run_comparison_components();
// "TaskDiff" and what it refers to ("TaskSide" with State).
tolvane_core::openapi::Schema task_diff_schema();
tolvane_core::openapi::NamedSchemas task_diff_components();

}  // namespace tolvane_server::compare
