// `Flow`: a registered flow with its JSON forms. Its `options` object is kept exactly as stored
// and read through `FlowOptions::from_map` (core/model/flow_options.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/id.hpp"
#include "core/json/value.hpp"

namespace tolvane_core {

struct Flow {
  int64_t id = 0;
  Id external_id;
  std::string project;  // (project, name) identifies a flow
  std::string name;
  std::string module;
  std::string source_dir;
  std::optional<std::string> description;
  std::vector<std::string> tags;
  std::optional<std::string> group;  // absent when none was declared
  json::Value parameter_schema;      // as declared in Python, kept whole
  json::Object options;              // as declared, kept whole
  std::optional<std::string> error;  // the last error reported for the flow
  int64_t created_at = 0;
  int64_t last_seen_at = 0;
  bool live = false;  // registered from code by the running server

  friend bool operator==(const Flow&, const Flow&) = default;
};

template <class S>
void write_json(S& s, const Flow& f) {
  s.begin_object();
  s.field("id", f.id);
  s.field("external_id", f.external_id);
  s.field("project", f.project);
  s.field("name", f.name);
  s.field("module", f.module);
  s.field("source_dir", f.source_dir);
  s.field("description", f.description);
  s.field("tags", f.tags);
  s.field("group", f.group);
  s.field("parameter_schema", f.parameter_schema);
  s.field("options", f.options);
  s.field("error", f.error);
  s.field("created_at", f.created_at);
  s.field("last_seen_at", f.last_seen_at);
  s.field("live", f.live);
  s.end_object();
}

}  // namespace tolvane_core
