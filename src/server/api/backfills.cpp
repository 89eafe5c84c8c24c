// The backfill endpoints: create a backfill of a flow, list a flow's backfills, read one, take
// the engine's prefilter answer, and cancel.
#include <string>
#include <vector>

#include "core/expected.hpp"
#include "core/json/read.hpp"
#include "server/api/error.hpp"
#include "server/api/families.hpp"
#include "server/api/router.hpp"
#include "server/backfill/backfill.hpp"
#include "server/http/extract.hpp"
#include "server/state.hpp"
#include "store/store.hpp"

namespace tolvane_server::api {

namespace json = tolvane_core::json;
namespace bf = tolvane_server::backfill;

namespace {

struct PrefilterBody {
  // Required by the record below, so a body without skip is refused; an empty list is a different
  // thing and is passed on.
  std::vector<std::string> skip;
};
const json::Record<PrefilterBody>& prefilter_record() {
  static const json::Record<PrefilterBody> r("PrefilterBody", {
                                                                  json::field<&PrefilterBody::skip>("skip", json::required),
                                                              });
  return r;
}
void read_json(json::Reader& r, PrefilterBody& out) { r.read_record(prefilter_record(), out); }

// Turns a backfill status, or its error, into the answer. The caller picks the success status: 201
// for a creation, 200 for a read or a cancel.
ApiResult status_answer(int status, std::expected<bf::BackfillStatus, ApiError> s) {
  if (!s) return std::unexpected(std::move(s.error()));
  return http::Response::json(status, bf::to_json(*s));
}

// The api:: qualifier is needed, because inside this function the plain name finds the
// two-argument function itself. The wrapper puts every backfill route on the blocking pool with
// the same text for a stopping server.
http::Handler with_state(const std::shared_ptr<AppState>& state, StateFn fn) {
  return blocking(api::with_state(state, std::move(fn), kTheServerIsStopping));
}

// The body is read before the flow is looked up, so a malformed body is refused as such even when
// the flow does not exist.
ApiResult create_backfill(const std::shared_ptr<AppState>& state, http::Request& req) {
  auto body = http::json_record<bf::BackfillBody>(req);
  if (!body) return std::move(body.error());
  auto flow = state->store->get_flow(path_id(req));
  if (!flow) return std::unexpected(ApiError::from(flow.error()));
  // The outer layer holds a store error, the inner one is empty when there is no such flow; only
  // the latter is a 404.
  if (!*flow) return std::unexpected(ApiError::not_found("flow not found"));
  // A backfill is not started while the reset flag is set. The caller gets an answer that invites
  // a retry, since the state is temporary.
  if (state->resetting.load())
    return std::unexpected(ApiError::unavailable("the database is being reset; try again in a moment"));
  return status_answer(201, bf::create_backfill_inner(state, **flow, *body));
}

ApiResult list_backfills(const std::shared_ptr<AppState>& state, http::Request& req) {
  // The id in the path is a flow's here and in create_backfill; the handlers below take a
  // backfill's id.
  TV_LET(auto list, bf::list_statuses(*state, path_id(req)));
  return http::Response::json(200, bf::to_json(list));
}

ApiResult get_backfill(const std::shared_ptr<AppState>& state, http::Request& req) {
  return status_answer(200, bf::status_of(*state, path_id(req)));
}

ApiResult prefilter_backfill(const std::shared_ptr<AppState>& state, http::Request& req) {
  auto body = http::json_record<PrefilterBody>(req);
  if (!body) return std::move(body.error());
  TV_LET(auto n, bf::prefilter(state, path_id(req), body->skip));
  // Written by hand since the body is one number that needs no escaping: a count of 3 gives
  // {"skipped":3}.
  return http::Response::json(200, "{\"skipped\":" + std::to_string(n) + "}");
}

ApiResult cancel_backfill(const std::shared_ptr<AppState>& state, http::Request& req) {
  return status_answer(200, bf::cancel_backfill_inner(state, path_id(req)));
}

}  // namespace

void register_backfill_routes(Handlers& handlers, const std::shared_ptr<AppState>& state) {
  handlers.set("POST", "/api/flows/{id}/backfill", with_state(state, create_backfill));
  handlers.set("GET", "/api/flows/{id}/backfills", with_state(state, list_backfills));
  handlers.set("GET", "/api/backfills/{id}", with_state(state, get_backfill));
  handlers.set("POST", "/api/backfills/{id}/prefilter", with_state(state, prefilter_backfill));
  handlers.set("POST", "/api/backfills/{id}/cancel", with_state(state, cancel_backfill));
}

}  // namespace tolvane_server::api
