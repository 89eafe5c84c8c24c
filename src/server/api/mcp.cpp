// The MCP endpoint's routes: POST /mcp (the JSON-RPC frame of server/mcp/frame), GET /mcp (405:
// no server-initiated streams) and DELETE /mcp (ends a session). The frame's own steps answer on
// the I/O thread; methods that read the store or run tools go to the blocking pool.
#include <memory>

#include "server/api/error.hpp"
#include "server/api/families.hpp"
#include "server/api/router.hpp"
#include "server/mcp/frame.hpp"
#include "server/state.hpp"

namespace tolvane_server::api {

namespace {

// Accepted returns at once, without a body or session header. The other kinds leave the switch so
// that a session id, if the reply has one, is attached in a single place.
http::Response to_http(mcp::Reply reply) {
  using K = mcp::Reply::Kind;
  http::Response r;
  switch (reply.kind) {
    case K::Accepted: return http::Response::empty(202);
    case K::Answer: r = http::Response::json(200, std::move(reply.body)); break;
    case K::NotJson: r = http::Response::json(415, std::move(reply.body)); break;
  }
  if (reply.session_id) r.headers.set("mcp-session-id", std::move(*reply.session_id));
  return r;
}

http::Response stopping() { return to_response(std::unexpected(ApiError::unavailable("server is stopping"))); }

void handle_post(const std::weak_ptr<AppState>& weak, const std::shared_ptr<mcp::Endpoint>& endpoint,
                 http::RequestPtr req, http::Responder res) {
  auto state = weak.lock();
  if (!state) return res.send(stopping());
  // The step is either a finished reply, sent as it is, or a call that still has to be answered.
  auto step = endpoint->accept(*state, req->headers.get("content-type"), req->headers.get("mcp-session-id"), req->body);
  if (auto* reply = std::get_if<mcp::Reply>(&step)) return res.send(to_http(std::move(*reply)));
  auto call = std::make_shared<mcp::Call>(std::move(std::get<mcp::Call>(step)));
  if (!mcp::Endpoint::blocks(call->method))
    return res.send(to_http(endpoint->answer(state, *call, req->user)));
  // Releases the strong reference before the work is queued, so a waiting job does not keep the
  // state alive. The job locks the weak pointer again and answers that the server is stopping if
  // the state has gone.
  state.reset();
  std::move(res).run_blocking([weak, endpoint, call, req]() {
    auto st = weak.lock();
    if (!st) return stopping();
    return to_http(endpoint->answer(st, *call, req->user));
  });
}

http::Response handle_get() { return http::Response::json(405, std::string(mcp::get_refusal())); }

// An ended session gives 204, an unknown one 404, and a bad session header falls out of the switch
// to 400.
http::Response handle_delete(mcp::Endpoint& endpoint, const http::Request& req) {
  switch (endpoint.end_session(req.headers.get("mcp-session-id"))) {
    case mcp::Ended::Removed: return http::Response::empty(204);
    case mcp::Ended::Unknown: return http::Response::empty(404);
    case mcp::Ended::BadHeader: break;
  }
  return http::Response::empty(400);
}

}  // namespace

void register_mcp_routes(Handlers& handlers, const std::shared_ptr<AppState>& state) {
  std::weak_ptr<AppState> weak = state;
  // One endpoint is shared by the POST and DELETE handlers, so a DELETE acts on the same sessions
  // that POST works with. The handlers own it jointly, and it lives as long as either of them.
  auto endpoint = std::make_shared<mcp::Endpoint>();
  handlers.set("POST", "/mcp", [weak, endpoint](http::RequestPtr req, http::Responder res) {
    handle_post(weak, endpoint, std::move(req), std::move(res));
  });
  handlers.set("GET", "/mcp", http::immediate([](http::Request&) { return handle_get(); }));
  handlers.set("DELETE", "/mcp",
               http::immediate([endpoint](http::Request& req) { return handle_delete(*endpoint, req); }));
}

}  // namespace tolvane_server::api
