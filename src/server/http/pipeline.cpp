/*
 * Decides what becomes of a request before its handler runs, without touching the socket. The
 * connection calls before_route, then select_route, then check_body_head, and skips the rest once
 * one yields an answer. What the handler needs, such as the path parameters, is written into the
 * Request, while the returned steps carry the verdict.
 */
#include "server/http/pipeline.hpp"

#include "core/text.hpp"
#include "core/unicode.hpp"
#include "server/base_path.hpp"

namespace text = tolvane_core::text;

namespace tolvane_server::http {

HeadStep before_route(const Stack& stack, std::string_view base_path, Request& req) {
  HeadStep step;
  if (!base_path.empty()) {
    if (auto r = base_path::strip(base_path, req)) {
      step.kind = HeadStep::Kind::Answer;
      step.answer = std::move(*r);
      return step;
    }
  }
  if (auto r = guard::check(stack.guard, req)) {
    step.kind = HeadStep::Kind::Answer;
    step.answer = std::move(*r);
    return step;
  }
  auto d = auth::require_token(stack.auth, req);
  switch (d.kind) {
    case auth::Decision::Kind::Pass:
      req.token_presented = d.token_presented;
      break;
    case auth::Decision::Kind::Reject:
      step.kind = HeadStep::Kind::Answer;
      step.answer = std::move(d.response);
      break;
    // The credential is just handed over; the connection has it checked on the blocking pool
    // before it chooses a route.
    case auth::Decision::Kind::Authenticate:
      step.kind = HeadStep::Kind::Authenticate;
      step.credential = std::move(d.credential);
      break;
  }
  return step;
}

RouteStep select_route(const Stack& stack, Request& req) {
  // A step starts as Answer, so the branches that pick a route must switch it to Handle.
  RouteStep step;
  Match m = stack.routes.match(req.method, req.path);
  switch (m.kind) {
    case Match::Kind::Found:
      step.kind = RouteStep::Kind::Handle;
      step.route = m.route;
      req.params = std::move(m.params);
      req.int_params = std::move(m.int_params);
      return step;
    case Match::Kind::MethodNotAllowed:
      step.answer = Response::empty(405);
      step.answer.headers.set("allow", m.allow);
      return step;
    case Match::Kind::BadParam:
      step.answer = std::move(m.refusal);
      return step;
    case Match::Kind::NotFound:
      break;
  }
  // Reached for an unmatched path alone: a 405 or a bad parameter has returned above, so the
  // fallback can't mask it.
  if (const Route* fb = stack.routes.fallback()) {
    step.kind = RouteStep::Kind::Handle;
    step.route = fb;
    return step;
  }
  step.answer = Response::text(404, "not found");
  return step;
}

bool is_json_content_type(std::string_view value) {
  // Without a ';' the whole value is kept; "application/json; charset=utf-8" loses its parameter
  // before the comparison.
  const std::string_view v = tolvane_core::trim_white_space(value.substr(0, value.find(';')));
  if (text::iequals(v, "application/json")) return true;
  constexpr std::string_view type = "application/", suffix = "+json";
  return v.size() >= type.size() + suffix.size() && text::iequals(v.substr(0, type.size()), type) &&
         text::iequals(v.substr(v.size() - suffix.size()), suffix);
}

Response body_too_large() { return Response::text(413, "Failed to buffer the request body: length limit exceeded"); }

std::optional<Response> check_body_head(const Route& route, const Request& req,
                                        std::optional<std::uint64_t> content_length) {
  const auto& o = route.options;
  if (o.body == BodyKind::None) return std::nullopt;
  if (o.body == BodyKind::Json || o.body == BodyKind::OptionalJson) {
    auto ct = req.headers.get("content-type");
    // OptionalJson passes without a Content-Type, but one that is present must be JSON.
    if (!(o.body == BodyKind::OptionalJson && !ct)) {
      if (!ct || !is_json_content_type(*ct))
        return Response::text(415, "Expected request with `Content-Type: application/json`");
    }
  }
  // A body without a declared length passes here and meets the limit while it is read. A length
  // equal to the limit is accepted.
  if (content_length && *content_length > o.limit) return body_too_large();
  return std::nullopt;
}

}  // namespace tolvane_server::http
