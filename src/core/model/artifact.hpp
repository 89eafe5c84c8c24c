// `ArtifactRow` and `ArtifactListItem` (JSON content a run attached to itself), `VariableRow`
// (a named server-kept value) and `Worker` (a registered remote worker), with their JSON forms.
// All are only written. OpenAPI components: core/model/schemas.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/id.hpp"
#include "core/json/value.hpp"

namespace tolvane_core {

struct ArtifactRow {
  int64_t id = 0;
  Id external_id;
  int64_t run_id = 0;
  std::optional<int64_t> task_run_id;  // absent for an artifact of the run itself
  std::string kind;                    // "markdown", "table", "progress", "link", "image", or any text
  std::optional<std::string> key;
  json::Value data;
  int64_t created_at = 0;
  int64_t updated_at = 0;

  friend bool operator==(const ArtifactRow&, const ArtifactRow&) = default;
};

// An artifact with its run's identity, for listings across runs.
struct ArtifactListItem {
  ArtifactRow artifact;
  std::string run_name;
  std::string flow_name;
  std::string project;

  friend bool operator==(const ArtifactListItem&, const ArtifactListItem&) = default;
};

struct VariableRow {
  std::string name;
  json::Value value;  // the store puts "********" here for a secret variable
  std::vector<std::string> tags;
  bool secret = false;
  int64_t created_at = 0;
  int64_t updated_at = 0;

  friend bool operator==(const VariableRow&, const VariableRow&) = default;
};

struct Worker {
  int64_t id = 0;
  std::string name;
  std::string version;
  int64_t cpus = 0;
  int64_t processors = 0;  // engines it may run at once, at most `cpus`
  json::Object labels;
  std::vector<std::string> shared_paths;
  json::Object meta;
  std::string state;  // "online", "draining" or "offline"
  int64_t registered_at = 0;
  int64_t last_seen_at = 0;

  friend bool operator==(const Worker&, const Worker&) = default;
};

// The nine artifact keys, without the object braces (shared by the row and the list item).
template <class S>
void write_artifact_fields(S& s, const ArtifactRow& a) {
  s.field("id", a.id);
  s.field("external_id", a.external_id);
  s.field("run_id", a.run_id);
  s.field("task_run_id", a.task_run_id);
  s.field("kind", a.kind);
  s.field("key", a.key);
  s.field("data", a.data);
  s.field("created_at", a.created_at);
  s.field("updated_at", a.updated_at);
}

template <class S>
void write_json(S& s, const ArtifactRow& a) {
  s.begin_object();
  write_artifact_fields(s, a);
  s.end_object();
}

template <class S>
void write_json(S& s, const ArtifactListItem& item) {
  s.begin_object();
  write_artifact_fields(s, item.artifact);
  s.field("run_name", item.run_name);
  s.field("flow_name", item.flow_name);
  s.field("project", item.project);
  s.end_object();
}

template <class S>
void write_json(S& s, const VariableRow& v) {
  s.begin_object();
  s.field("name", v.name);
  s.field("value", v.value);
  s.field("tags", v.tags);
  s.field("secret", v.secret);
  s.field("created_at", v.created_at);
  s.field("updated_at", v.updated_at);
  s.end_object();
}

// The worker's eleven keys, without the object braces: the worker view writes them first and
// then its own keys.
template <class S>
void write_worker_fields(S& s, const Worker& w) {
  s.field("id", w.id);
  s.field("name", w.name);
  s.field("version", w.version);
  s.field("cpus", w.cpus);
  s.field("processors", w.processors);
  s.field("labels", w.labels);
  s.field("shared_paths", w.shared_paths);
  s.field("meta", w.meta);
  s.field("state", w.state);
  s.field("registered_at", w.registered_at);
  s.field("last_seen_at", w.last_seen_at);
}

}  // namespace tolvane_core
