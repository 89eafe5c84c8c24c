// GET /api/vocabulary: the catalogue of engine-emitted events (name, resource, when, payload
// fields), the reserved event-name prefixes, and every state type and sub-state a rule can name.
#include <string>

#include "core/events.hpp"
#include "core/json/write.hpp"
#include "core/state.hpp"
#include "server/api/error.hpp"
#include "server/api/families.hpp"
#include "server/api/router.hpp"

namespace tolvane_server::api {

namespace json = tolvane_core::json;

namespace {

// Writes one JSON object into a text writer, table by table, and answers it with status 200. The
// tables and their lookup functions come from the core library, so the answer depends on neither
// the request nor the server state. The writer keeps its place between calls: a begin needs its
// matching end, and a key must come right before its value.
ApiResult vocabulary() {
  json::Writer w;
  w.begin_object();
  w.key("events");
  w.begin_array();
  for (auto e : tolvane_core::ALL_EVENT_NAMES) {
    w.begin_object();
    w.field("name", std::string(tolvane_core::as_str(e)));
    w.field("resource", std::string(tolvane_core::resource(e)));
    w.field("when", std::string(tolvane_core::when(e)));
    w.key("payload_fields");
    w.begin_array();
    for (auto f : tolvane_core::payload_fields(e)) w.string_value(f);
    w.end_array();
    w.end_object();
  }
  w.end_array();
  w.key("reserved_prefixes");
  w.begin_array();
  for (auto p : tolvane_core::RESERVED_PREFIXES) w.string_value(p);
  w.end_array();
  w.key("states");
  w.begin_array();
  // State types and sub-states share one array and one shape. A state type names itself as its
  // state_type, so a reader can group entries by that field without a special case.
  for (auto t : tolvane_core::ALL_STATE_TYPES) {
    w.begin_object();
    w.field("name", std::string(tolvane_core::as_str(t)));
    w.field("state_type", std::string(tolvane_core::as_str(t)));
    w.field("is_sub_state", false);
    w.end_object();
  }
  for (auto n : tolvane_core::ALL_STATE_NAMES) {
    w.begin_object();
    w.field("name", std::string(tolvane_core::as_str(n)));
    w.field("state_type", std::string(tolvane_core::as_str(tolvane_core::canonical_type(n))));
    w.field("is_sub_state", true);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return http::Response::json(200, w.take());
}

}  // namespace

void register_vocabulary_routes(Handlers& handlers, const std::shared_ptr<AppState>&) {
  handlers.set("GET", "/api/vocabulary", immediate([](http::Request&) { return vocabulary(); }));
}

}  // namespace tolvane_server::api
