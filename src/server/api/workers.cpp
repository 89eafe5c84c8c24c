// The remote-worker endpoints: registration, heartbeat and leave (the worker's own calls), the
// worker list, drain, resume, processor patch, forget and the per-host timeline.
#include <limits>
#include <string>
#include <string_view>

#include "core/expected.hpp"
#include "server/api/error.hpp"
#include "server/api/families.hpp"
#include "server/api/reads.hpp"
#include "server/api/router.hpp"
#include "server/http/extract.hpp"
#include "server/state.hpp"
#include "server/workers/records.hpp"
#include "server/workers/workers.hpp"

namespace tolvane_server::api {

namespace wk = tolvane_server::workers;

namespace {

// Turns worker requests into calls on the workers module, and the results into HTTP answers. A
// handler takes what it needs from the body, query or path id, passes it on with the server state,
// and hands the result to json_answer or no_content. Each route is registered through this
// wrapper, which binds the state and gives the handler to blocking_api.
http::Handler with_state(const std::shared_ptr<AppState>& state, StateFn fn) {
  return blocking_api(api::with_state(state, std::move(fn), kTheServerIsStopping));
}


template <class T>
ApiResult json_answer(wk::Result<T> r) {
  // The result is taken by value so that its error can be moved out unchanged.
  if (!r) return std::unexpected(std::move(r.error()));
  return http::Response::json(200, wk::to_json(*r));
}

// For calls with nothing to return: success is 204 with an empty body, and an error travels as in
// json_answer.
ApiResult no_content(wk::Result<void> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return http::Response::empty(204);
}

ApiResult register_worker(const std::shared_ptr<AppState>& state, http::Request& req) {
  auto body = http::json_record<wk::RegisterBody>(req);
  // The extractor's error is returned without std::unexpected because it is already a finished
  // answer, unlike the errors of the wk calls.
  if (!body) return std::move(body.error());
  // The check needs the whole body, so it must stay before the call below, which moves the body
  // away.
  TV_TRY(wk::check_registration(*state, *body));
  auto address = wk::forwarded_address(req.headers.get("x-forwarded-for"), req.headers.get("x-real-ip"));
  return json_answer(wk::register_worker(*state, std::move(*body), std::move(address)));
}

ApiResult heartbeat(const std::shared_ptr<AppState>& state, http::Request& req) {
  auto body = http::json_record<wk::HeartbeatBody>(req);
  if (!body) return std::move(body.error());
  return json_answer(wk::heartbeat(*state, path_id(req), std::move(*body)));
}

ApiResult patch_worker(const std::shared_ptr<AppState>& state, http::Request& req) {
  auto body = http::json_record<wk::WorkerPatch>(req);
  if (!body) return std::move(body.error());
  return json_answer(wk::patch(*state, path_id(req), *body));
}

ApiResult timeline(const std::shared_ptr<AppState>& state, http::Request& req) {
  static constexpr std::string_view keys[] = {"hours"};
  auto q = declared_query(req, keys);
  if (!q) return std::move(q.error());
  std::optional<std::uint32_t> hours;
  // The values stand in the order of the keys, so index 0 is hours. When the query leaves it out,
  // an empty value is passed on and no default is chosen here.
  if ((*q)[0]) {
    auto n = query_u64("hours", *(*q)[0]);
    if (!n) return std::move(n.error());
    // The number is parsed as 64 bits, so its range is checked before the cast: 4294967295 passes,
    // while 4294967296 would be cut to 0.
    if (*n > std::numeric_limits<std::uint32_t>::max())
      return http::refuse_query("hours: invalid value: integer `" + *(*q)[0] + "`, expected u32");
    hours = static_cast<std::uint32_t>(*n);
  }
  return json_answer(wk::timeline(*state, path_id(req), hours));
}

}  // namespace

void register_worker_routes(Handlers& handlers, const std::shared_ptr<AppState>& state) {
  handlers.set("POST", "/api/workers/register", with_state(state, register_worker));
  handlers.set("POST", "/api/workers/{id}/heartbeat", with_state(state, heartbeat));
  handlers.set("GET", "/api/workers", with_state(state, [](const auto& st, http::Request&) -> ApiResult {
                 return json_answer(wk::views(*st));
               }));
  handlers.set("POST", "/api/workers/{id}/drain", with_state(state, [](const auto& st, http::Request& req) -> ApiResult {
                 return json_answer(wk::set_state(*st, path_id(req), "draining"));
               }));
  handlers.set("POST", "/api/workers/{id}/resume", with_state(state, [](const auto& st, http::Request& req) -> ApiResult {
                 return json_answer(wk::set_state(*st, path_id(req), "online"));
               }));
  handlers.set("POST", "/api/workers/{id}/leave", with_state(state, [](const auto& st, http::Request& req) -> ApiResult {
                 return no_content(wk::leave(*st, path_id(req)));
               }));
  handlers.set("DELETE", "/api/workers/{id}", with_state(state, [](const auto& st, http::Request& req) -> ApiResult {
                 // This call takes the shared pointer itself, where the other routes pass a
                 // reference to the state.
                 return no_content(wk::forget(st, path_id(req)));
               }));
  handlers.set("PATCH", "/api/workers/{id}", with_state(state, patch_worker));
  handlers.set("GET", "/api/workers/{id}/timeline", with_state(state, timeline));
}

}  // namespace tolvane_server::api
