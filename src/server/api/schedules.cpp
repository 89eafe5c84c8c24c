// The schedule endpoints: a flow's schedules (list, create), one schedule (change, delete, pause,
// resume, fire now, skips and their removal), a flow's pause and resume, the preview of a
// schedule's fire times and a flow's upcoming runs. The work is the schedule room's
// (server/schedule/schedule_ops.hpp); this file reads the requests and writes the answers.
#include <array>
#include <string_view>

#include "core/expected.hpp"
#include "core/json/write.hpp"
#include "core/schedule/records.hpp"
#include "server/api/error.hpp"
#include "server/api/families.hpp"
#include "server/api/reads.hpp"
#include "server/api/router.hpp"
#include "server/http/extract.hpp"
#include "server/schedule/schedule_ops.hpp"
#include "server/state.hpp"

namespace tolvane_server::api {

namespace schedules {
using tolvane_server::schedules::PreviewBody;
using tolvane_server::schedules::ScheduleBody;
using tolvane_server::schedules::SchedulePatchBody;
using tolvane_server::schedules::SkipBody;
}  // namespace schedules

namespace {

namespace ops = tolvane_server::schedules;
using StatePtr = std::shared_ptr<AppState>;

http::Response row_answer(int status, const ops::Row& row) {
  return http::Response::json(status, tolvane_core::schedule::to_json(row));
}

// Shared ending of the operations that give back one schedule row. The caller picks the success
// status, and a failure passes through unchanged as the ApiError. The result is taken by value so
// that its error can be moved out.
ApiResult answer(int status, ops::Result<ops::Row> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return row_answer(status, *r);
}

// A path parameter that yields no integer becomes id 0 and is not refused here, so the operation
// that receives it decides what 0 means.
std::int64_t id_of(const http::Request& req, std::string_view name) { return req.int_param(name).value_or(0); }

// GET /api/flows/{id}/schedules
ApiResult list_schedules(const StatePtr& state, http::Request& req) {
  // TV_LET leaves the handler with the operation's error, so the line after it runs only with rows
  // in hand.
  TV_LET(auto rows, ops::list_schedules_inner(state, id_of(req, "id")));
  return http::Response::json(200, ops::to_json(rows));
}

// POST /api/flows/{id}/schedules
ApiResult create_schedule(const StatePtr& state, http::Request& req) {
  auto body = http::json_record<ops::ScheduleBody>(req);
  // A refused body comes as a ready Response and is returned as the handler's value. The operation
  // is not called in that case, so nothing is created from a body that did not parse.
  if (!body) return std::move(body.error());
  // Schedules created through this route carry the fixed last argument "ui". The status is 201
  // because a new row is made, while the other row answers use 200.
  return answer(201, ops::create_schedule_inner(state, id_of(req, "id"), *body, "ui"));
}

// PATCH /api/schedules/{sid}
ApiResult patch_schedule(const StatePtr& state, http::Request& req) {
  // The body is read before the operation is called, so a malformed patch is answered without
  // touching the schedule.
  auto body = http::json_record<ops::SchedulePatchBody>(req);
  if (!body) return std::move(body.error());
  return answer(200, ops::patch_schedule_inner(state, id_of(req, "sid"), *body));
}

// DELETE /api/schedules/{sid}
ApiResult delete_schedule(const StatePtr& state, http::Request& req) {
  // The operation's success value is not used, so only its error matters here. Success is answered
  // with 204 and no body.
  TV_TRY(ops::delete_schedule_inner(state, id_of(req, "sid")));
  return http::Response::empty(204);
}

ApiResult pause_schedule(const StatePtr& state, http::Request& req) {
  return answer(200, ops::pause_schedule_inner(state, id_of(req, "sid")));
}

ApiResult resume_schedule(const StatePtr& state, http::Request& req) {
  return answer(200, ops::resume_schedule_inner(state, id_of(req, "sid")));
}

// Fires through ops::fire_now and answers with the row it returns, with status 200 and not 201.
ApiResult join_now(const StatePtr& state, http::Request& req) {
  return answer(200, ops::fire_now(state, id_of(req, "sid")));
}

ApiResult add_skips(const StatePtr& state, http::Request& req) {
  auto body = http::json_record<ops::SkipBody>(req);
  if (!body) return std::move(body.error());
  // The result is not handled as a single row, so it is unwrapped and serialised here and does not
  // go through answer().
  TV_LET(auto r, ops::add_skips_inner(state, id_of(req, "sid"), *body));
  return http::Response::json(200, ops::to_json(r));
}

// Both ids come from the path: `sid` names the schedule and `fire` the skip to remove. Unlike
// delete_schedule, it answers 200 with a row.
ApiResult delete_skip(const StatePtr& state, http::Request& req) {
  return answer(200, ops::delete_skip_inner(state, id_of(req, "sid"), id_of(req, "fire")));
}

ApiResult pause_flow(const StatePtr& state, http::Request& req) {
  TV_LET(auto n, ops::pause_flow_inner(state, id_of(req, "id")));
  // The body can be joined by hand because a number needs no JSON escaping: a result of 3 gives
  // {"paused":3}.
  return http::Response::json(200, "{\"paused\":" + std::to_string(n) + "}");
}

// Mirror of pause_flow, with the number under "resumed".
ApiResult resume_flow(const StatePtr& state, http::Request& req) {
  TV_LET(auto n, ops::resume_flow_inner(state, id_of(req, "id")));
  return http::Response::json(200, "{\"resumed\":" + std::to_string(n) + "}");
}

// Works from the body alone: no schedule or flow id is read from the path.
ApiResult preview_schedule(const StatePtr& state, http::Request& req) {
  auto body = http::json_record<ops::PreviewBody>(req);
  if (!body) return std::move(body.error());
  TV_LET(auto r, ops::preview_inner(state, *body));
  return http::Response::json(200, ops::to_json(r));
}

ApiResult upcoming_runs(const StatePtr& state, http::Request& req) {
  static constexpr std::array<std::string_view, 1> kKeys{"projected"};
  auto q = declared_query(req, kKeys);
  if (!q) return std::move(q.error());
  // Zero is what the operation receives when `projected` is absent. A value that query_u64 refuses
  // ends the request with that refusal and does not fall back to zero.
  std::uint64_t projected = 0;
  if (const auto& v = (*q)[0]) {
    auto n = query_u64("projected", *v);
    if (!n) return std::move(n.error());
    projected = *n;
  }
  TV_LET(auto items, ops::upcoming_inner(state, id_of(req, "id"), projected));
  return http::Response::json(200, ops::to_json(items));
}

}  // namespace

void register_schedules_routes(Handlers& handlers, const std::shared_ptr<AppState>& state) {
  std::weak_ptr<AppState> weak = state;
  // Takes a plain function pointer, so each handler registered here must have exactly this
  // signature. The lambda captures by reference, which holds because it is called only inside this
  // function. The state is passed on as a weak pointer, since a strong one would let the router
  // keep its own owner alive.
  auto route = [&](std::string_view method, std::string_view path, ApiResult (*fn)(const StatePtr&, http::Request&)) {
    handlers.set(method, path, blocking_with_state(weak, fn));
  };
  route("GET", "/api/flows/{id}/schedules", list_schedules);
  route("POST", "/api/flows/{id}/schedules", create_schedule);
  route("PATCH", "/api/schedules/{sid}", patch_schedule);
  route("DELETE", "/api/schedules/{sid}", delete_schedule);
  route("POST", "/api/schedules/{sid}/pause", pause_schedule);
  route("POST", "/api/schedules/{sid}/resume", resume_schedule);
  route("POST", "/api/schedules/{sid}/now", join_now);
  route("POST", "/api/schedules/{sid}/skips", add_skips);
  route("DELETE", "/api/schedules/{sid}/skips/{fire}", delete_skip);
  route("POST", "/api/flows/{id}/pause", pause_flow);
  route("POST", "/api/flows/{id}/resume", resume_flow);
  route("GET", "/api/flows/{id}/upcoming", upcoming_runs);
  // On the blocking pool too: resolving a zone may read the zone files.
  route("POST", "/api/schedules/preview", preview_schedule);
}

}  // namespace tolvane_server::api
