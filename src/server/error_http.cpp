/*
 * Turns an ApiError into a status code and a JSON response; http_response takes the status from
 * http_status except for conflicts, which it answers directly.
 */
#include "server/error_http.hpp"

#include <cstdio>

#include "core/json/write.hpp"

namespace json = tolvane_core::json;

namespace tolvane_server {

int http_status(const ApiError& e) {
  switch (e.kind()) {
    case ApiError::Kind::NotFound: return 404;
    case ApiError::Kind::BadRequest: return 400;
    case ApiError::Kind::Unprocessable: return 422;
    case ApiError::Kind::Conflict: return 409;
    case ApiError::Kind::Forbidden: return 403;
    case ApiError::Kind::Internal: return 500;
    case ApiError::Kind::Unavailable: return 503;
  }
  return 500;
}

http::Response http_response(ApiError e) {
  // Conflicts leave first because their content is in the payload; the path below would send their
  // empty message instead.
  if (e.kind() == ApiError::Kind::Conflict) return http::Response::json(409, json::to_string(e.payload()));
  if (e.kind() == ApiError::Kind::Internal) std::fprintf(stderr, "tolvane api error: %s\n", e.message().c_str());
  std::string body = "{\"error\":";
  // Quoting through the JSON writer keeps the body valid when the message contains quotes.
  json::append_quoted(body, e.message());
  body += '}';
  return http::Response::json(http_status(e), std::move(body));
}

}  // namespace tolvane_server
