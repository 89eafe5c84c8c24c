// The event endpoints: POST /api/events (a custom event, with its resource when given), GET
// /api/events (a filtered page) and GET /api/events/{id}.
#include <string>

#include "core/events.hpp"
#include "core/json/read.hpp"
#include "core/json/write.hpp"
#include "core/model/event.hpp"
#include "core/unicode.hpp"
#include "server/api/error.hpp"
#include "server/api/families.hpp"
#include "server/api/router.hpp"
#include "server/http/extract.hpp"
#include "server/state.hpp"
#include "store/read/filter.hpp"
#include "store/read/query.hpp"
#include "store/read/records.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace tolvane_server::api {

namespace json = tolvane_core::json;
using http::Response;
using StatePtr = std::shared_ptr<AppState>;

namespace event_endpoints {
namespace {

// The decoded POST body. Only the name is required; an absent resource is what sends emit_event
// down its plain path.
struct EmitEventBody {
  std::string name;
  json::Object payload;
  std::optional<std::int64_t> run_id;
  std::optional<std::int64_t> flow_id;
  std::optional<tolvane_core::Resource> resource;
};

// The field table is a function-local static, built on the first call and shared by every later
// request; C++ makes that first construction thread-safe.
const json::Record<EmitEventBody>& emit_record() {
  using B = EmitEventBody;
  static const json::Record<B> r("EmitEventBody", {
                                                      json::field<&B::name>("name", json::required),
                                                      json::field<&B::payload>("payload"),
                                                      json::field<&B::run_id>("run_id"),
                                                      json::field<&B::flow_id>("flow_id"),
                                                      json::field<&B::resource>("resource"),
                                                  });
  return r;
}

// Ties the body type to its field table, so the reader fills an EmitEventBody by the rules in
// emit_record.
void read_json(json::Reader& r, EmitEventBody& out) { r.read_record(emit_record(), out); }

template <class T>
std::string compact(const T& v) {
  return json::write_to_string([&](json::Writer& w) { w.value(v); });
}


// Decodes and checks the body, stores the event by one of two paths, then reads it back by id and
// answers 201 with the stored record. Both paths must set id before the read.
ApiResult emit_event(const StatePtr& state, const http::Request& req) {
  auto body = http::json_record<EmitEventBody>(req);
  if (!body) return std::move(body.error());
  // The checks look at the name without surrounding white space (Unicode's, such as a no-break
  // space); the name is stored as sent.
  const std::string_view trimmed = tolvane_core::trim_white_space(body->name);
  // Tested before check_event_name so that a blank name gets its own message: a name of three
  // spaces trims to nothing and is refused here. trimmed is a view into body->name, so the name
  // must not be moved or changed while the view is in use.
  if (trimmed.empty()) return std::unexpected(ApiError::unprocessable("event name is required"));
  if (auto ok = tolvane_core::check_event_name(trimmed); !ok)
    return std::unexpected(ApiError::unprocessable(ok.error().message));

  std::int64_t id = 0;
  // Without a resource, record_event on the state does the whole job. With one, the event is
  // appended to the store directly, and after_event must then be called here by hand.
  if (!body->resource) {
    // The payload is moved out, so body->payload must not be read after this point; the name and
    // the ids stay usable.
    auto r = state->record_event(body->name, body->run_id, body->flow_id, json::Value(std::move(body->payload)));
    if (!r) return std::unexpected(ApiError::from(r.error()));
    id = *r;
  } else {
    tolvane_store::writer::NewEvent ev;
    ev.name = body->name;
    ev.payload = json::Value(std::move(body->payload));
    ev.resource = std::move(*body->resource);
    ev.run_id = body->run_id;
    ev.flow_id = body->flow_id;
    auto r = tolvane_store::append_event(*state->store, std::move(ev));
    if (!r) return std::unexpected(ApiError::from(r.error()));
    // The id is copied out before the event is moved into after_event, since the read below still
    // needs it.
    id = r->first.id;
    state->after_event(std::move(r->first));
  }
  // The result has two layers: the outer one fails when the read fails, and the inner one is empty
  // when there is no such event. An empty one is a 500 here, because the event was stored just
  // above, whereas get_event answers 404 for it.
  auto got = state->store->get_event(id);
  if (!got) return std::unexpected(ApiError::from(got.error()));
  if (!*got) return std::unexpected(ApiError::internal("event vanished"));
  return Response::json(201, compact(**got));
}

ApiResult list_events(const StatePtr& state, const http::Request& req) {
  // A request without a query string is parsed as an empty one, so both take the same path. A
  // filter that does not parse is refused before the store is queried.
  auto filter = tolvane_store::read::event_filter_from_query(req.query.value_or(""));
  if (!filter) return http::refuse_query(filter.error());
  auto page = state->store->query_events(*filter);
  if (!page) return std::unexpected(ApiError::from(page.error()));
  return Response::json(200, compact(*page));
}

ApiResult get_event(const StatePtr& state, const http::Request& req) {
  auto got = state->store->get_event(path_id(req));
  if (!got) return std::unexpected(ApiError::from(got.error()));
  if (!*got) return std::unexpected(ApiError::not_found("event not found"));
  return Response::json(200, compact(**got));
}


}  // namespace
}  // namespace event_endpoints

void register_event_routes(Handlers& handlers, const std::shared_ptr<AppState>& state) {
  using namespace event_endpoints;
  std::weak_ptr<AppState> weak = state;
  // Handlers hold the state weakly: the state owns the router that owns them.
  auto with = [weak](StateFn fn) { return with_state(weak, std::move(fn), kTheServerIsStopping); };
  // Creating and listing run on the blocking pool, where a throw becomes a 500. The single read
  // below is immediate: it runs on the I/O thread, so get_event must stay quick, and immediate
  // adds no catch of its own.
  handlers.set("POST", "/api/events", blocking_api(with(emit_event)));
  handlers.set("GET", "/api/events", blocking_api(with(list_events)));
  handlers.set("GET", "/api/events/{id}", immediate(with(get_event)));
}

}  // namespace tolvane_server::api
