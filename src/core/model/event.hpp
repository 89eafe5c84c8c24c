// `Resource` (what an event is about) and `Event` (a recorded event), with their JSON forms and
// readers. OpenAPI components: core/model/schemas.hpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/id.hpp"
#include "core/json/value.hpp"

namespace tolvane_core {

struct Resource {
  std::string kind;  // "run", "task_run", "flow", "schedule", "rule", "custom", ...
  std::string id;
  std::string name;  // empty when not given

  friend bool operator==(const Resource&, const Resource&) = default;
};

struct Event {
  int64_t id = 0;
  int64_t seq = 0;  // assigned in commit order
  Id external_id;
  std::string name;
  int64_t occurred = 0;  // microseconds since the epoch
  Resource resource;
  std::vector<Resource> related;
  std::optional<int64_t> run_id;
  std::optional<int64_t> flow_id;
  json::Object payload;

  friend bool operator==(const Event&, const Event&) = default;
};

template <class S>
void write_json(S& s, const Resource& r) {
  s.begin_object();
  s.field("kind", r.kind);
  s.field("id", r.id);
  s.field("name", r.name);
  s.end_object();
}

template <class S>
void write_json(S& s, const Event& e) {
  s.begin_object();
  s.field("id", e.id);
  s.field("seq", e.seq);
  s.field("external_id", e.external_id);
  s.field("name", e.name);
  s.field("occurred", e.occurred);
  s.field("resource", e.resource);
  s.field("related", e.related);
  s.field("run_id", e.run_id);
  s.field("flow_id", e.flow_id);
  s.field("payload", e.payload);
  s.end_object();
}

// Object or positional array; `kind` and `id` required.
void read_json(json::Reader& r, Resource& out);
// Object or positional array; id, seq, external_id, name, occurred and resource required.
void read_json(json::Reader& r, Event& out);

}  // namespace tolvane_core
