// The routes of resuming paused runs, the run input view and run messages (send and the
// engine's receive); the commands themselves are the run room's (server/runs/wait_commands.hpp).
#include <string>
#include <utility>

#include "core/expected.hpp"
#include "core/json/read.hpp"
#include "core/json/write.hpp"
#include "server/api/router.hpp"
#include "server/api/run_extras.hpp"
#include "server/api/run_query.hpp"
#include "server/http/extract.hpp"

namespace tolvane_server::api {

namespace json = tolvane_core::json;
using tolvane_core::Run;

namespace {

// Shared by the two commands that answer with the changed run, resume and send.
http::Response run_response(const Run& run) {
  return http::Response::json(200, json::write_to_string([&](json::Writer& w) { w.value(run); }));
}

// Request bodies.
struct ResumeBody {
  // Held as a generic JSON value, so this layer sets no shape for it; `resume_inner` receives it
  // as sent.
  json::Value input;
};
const json::Record<ResumeBody>& resume_record() {
  // The key is required, so a body of `{}` is refused instead of resuming the run with a default
  // value.
  static const json::Record<ResumeBody> r("ResumeBody", {json::field<&ResumeBody::input>("input", json::required)});
  return r;
}
void read_json(json::Reader& r, ResumeBody& out) { r.read_record(resume_record(), out); }

struct MessageBody {
  json::Value payload;
};
const json::Record<MessageBody>& message_record() {
  static const json::Record<MessageBody> r("MessageBody",
                                           {json::field<&MessageBody::payload>("payload", json::required)});
  return r;
}
void read_json(json::Reader& r, MessageBody& out) { r.read_record(message_record(), out); }

}  // namespace

namespace detail {

void register_run_wait_routes(Handlers& handlers, const std::shared_ptr<AppState>& state) {
  handlers.set("POST", "/api/runs/{id}/resume", api::blocking([state](http::Request& req) -> ApiResult {
    // The body is read before the command runs, so a malformed one is refused without touching the
    // run.
    auto body = http::json_record<ResumeBody>(req);
    if (!body) return std::move(body.error());
    TV_LET(auto run, runs::resume_inner(state, path_id(req), std::move(body->input)));
    return run_response(run);
  }));

  handlers.set("GET", "/api/runs/{id}/input", api::blocking([state](http::Request& req) -> ApiResult {
    auto q = http::query_pairs(req);
    if (!q) return std::move(q.error());
    // Two layers come back: the outer one fails on a malformed number such as `index=abc`, the
    // inner one is empty when `index` is left out. The empty case is allowed here and passed on to
    // `run_input`.
    auto index = query::i64(*q, "index");
    if (!index) return std::move(index.error());
    TV_LET(auto v, runs::run_input(state, path_id(req), *index));
    return http::Response::json(200, json::to_string(v));
  }));

  handlers.set("POST", "/api/runs/{id}/messages/{topic}", api::blocking([state](http::Request& req) -> ApiResult {
    auto body = http::json_record<MessageBody>(req);
    if (!body) return std::move(body.error());
    auto topic = req.param("topic");
    // The payload is moved out, so `body` must not be read after this call. A topic parameter that
    // is not found is passed on as an empty string.
    TV_LET(auto run, runs::send_message(state, path_id(req), topic.value_or(""), std::move(body->payload)));
    return run_response(run);
  }));

  handlers.set("GET", "/api/runs/{id}/receive", api::blocking([state](http::Request& req) -> ApiResult {
    auto q = http::query_pairs(req);
    if (!q) return std::move(q.error());
    auto topic = query::text(*q, "topic");
    // The topic is checked before the index, so a request lacking both is told about `topic`. An
    // empty `topic=` counts as given.
    if (!topic) return query::missing("topic");
    auto index = query::i64(*q, "index");
    if (!index) return std::move(index.error());
    // Unlike the input route, this one needs an index. The test is for presence, not for zero, so
    // `index=0` goes through.
    if (!*index) return query::missing("index");
    // The double dereference relies on both checks above: the parse succeeded and a value was
    // given.
    TV_LET(auto v, runs::receive(state, path_id(req), *topic, **index));
    return http::Response::json(200, json::to_string(v));
  }));
}

}  // namespace detail

}  // namespace tolvane_server::api
