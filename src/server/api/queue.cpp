// The queue page and the global scheduler pause: GET /api/queue, GET /api/scheduler,
// POST /api/scheduler/pause (optional body) and POST /api/scheduler/resume.
#include "core/expected.hpp"
#include "core/json/read.hpp"
#include "core/unicode.hpp"
#include "server/api/error.hpp"
#include "server/api/families.hpp"
#include "server/api/reads.hpp"
#include "server/api/router.hpp"
#include "server/engines/queue_view.hpp"
#include "server/http/extract.hpp"
#include "server/schedule/pause_status.hpp"
#include "server/schedule/scheduler.hpp"
#include "server/state.hpp"

namespace tolvane_server::api {

namespace json = tolvane_core::json;

// The defaults are also the meaning of a request without a body: no reason, no end time, rules not
// suppressed.
struct PauseBody {
  std::optional<std::string> reason;
  std::optional<std::int64_t> until;
  bool suppress_rules = false;
};

// The record is static, so the field table is built on the first call and shared by the later
// ones.
void read_json(json::Reader& r, PauseBody& out) {
  using B = PauseBody;
  static const json::Record<B> rec("PauseBody", {
                                                    json::field<&B::reason>("reason"),
                                                    json::field<&B::until>("until"),
                                                    json::field<&B::suppress_rules>("suppress_rules"),
                                                });
  r.read_record(rec, out);
}

namespace {

using StatePtr = std::shared_ptr<AppState>;

// Reads the status at the moment of the call. Pause and resume call it after their change, so
// their answer already shows the new state.
http::Response status_answer(const StatePtr& state) {
  return http::Response::json(200, sched::status(state).to_json());
}

ApiResult get_queue(const StatePtr& state, http::Request&) {
  TV_LET(auto view, queue_view::build(state));
  return http::Response::json(200, std::move(view));
}

ApiResult get_scheduler(const StatePtr& state, http::Request&) { return status_answer(state); }

// Everything is checked before pause_all runs, so a refused request leaves the scheduler as it
// was.
ApiResult pause_scheduler(const StatePtr& state, http::Request& req) {
  PauseBody body;
  // The body is optional: without one the defaults of PauseBody stand. A body that is present must
  // parse, and its error is the answer.
  if (!http::no_body(req)) {
    auto read = http::json_record<PauseBody>(req);
    if (!read) return std::move(read.error());
    body = std::move(*read);
  }
  // Zero and negative times get the unprocessable answer. The value is not compared with the clock
  // here, so a positive time in the past goes on to pause_all.
  if (body.until && *body.until <= 0)
    return std::unexpected(ApiError::unprocessable("until must be a time in microseconds"));
  // The trimmed text is a view into body.reason, so it is copied into a string of its own. A
  // reason of white space only, such as "   ", counts as none.
  std::optional<std::string> reason;
  if (body.reason) {
    const std::string_view t = tolvane_core::trim_white_space(*body.reason);
    if (!t.empty()) reason = std::string(t);
  }
  (void)sched::pause_all(state, std::move(reason), body.until, body.suppress_rules);
  return status_answer(state);
}

ApiResult resume_scheduler(const StatePtr& state, http::Request&) {
  (void)sched::resume_all(state);
  return status_answer(state);
}

}  // namespace

// Registers the project routes too, so a caller that also registered those itself would only set
// the same handlers again. The weak pointer keeps the handlers from holding the state alive
// between requests.
void register_queue_routes(Handlers& handlers, const std::shared_ptr<AppState>& state) {
  std::weak_ptr<AppState> weak = state;
  auto route = [&](std::string_view method, std::string_view path, ApiResult (*fn)(const StatePtr&, http::Request&)) {
    handlers.set(method, path, blocking_with_state(weak, fn));
  };
  route("GET", "/api/queue", get_queue);
  route("GET", "/api/scheduler", get_scheduler);
  route("POST", "/api/scheduler/pause", pause_scheduler);
  route("POST", "/api/scheduler/resume", resume_scheduler);
  register_project_routes(handlers, state);
}

}  // namespace tolvane_server::api
