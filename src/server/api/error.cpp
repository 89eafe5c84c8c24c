#include "server/api/error.hpp"

#include <cstdio>

#include "core/json/write.hpp"
#include "server/http/text.hpp"

namespace json = tolvane_core::json;

namespace tolvane_server {

ApiError ApiError::conflict(json::Value v) {
  ApiError e(Kind::Conflict, {});
  e.payload_ = std::move(v);
  return e;
}

ApiError ApiError::from_store(StoreErrorKind kind, std::string detail) {
  switch (kind) {
    case StoreErrorKind::NotFound: return not_found(detail + " not found");
    case StoreErrorKind::Invalid: return bad_request(std::move(detail));
    default: return internal(std::move(detail));
  }
}

int ApiError::status() const {
  switch (kind_) {
    case Kind::NotFound: return 404;
    case Kind::BadRequest: return 400;
    case Kind::Unprocessable: return 422;
    case Kind::Conflict: return 409;
    case Kind::Forbidden: return 403;
    case Kind::Internal: return 500;
    case Kind::Unavailable: return 503;
  }
  return 500;
}

http::Response ApiError::response() && {
  if (kind_ == Kind::Conflict) return http::Response::json(409, json::to_string(payload_));
  if (kind_ == Kind::Internal) std::fprintf(stderr, "tolvane api error: %s\n", message_.c_str());
  std::string body = "{\"error\":";
  json::append_quoted(body, message_);
  body += '}';
  return http::Response::json(status(), std::move(body));
}

std::string ApiError::debug() const {
  static constexpr const char* names[] = {"NotFound", "BadRequest", "Unprocessable", "Conflict",
                                          "Forbidden", "Internal", "Unavailable"};
  std::string out = names[static_cast<int>(kind_)];
  out += '(';
  out += kind_ == Kind::Conflict ? debug_value(payload_) : text::debug_quote(message_);
  out += ')';
  return out;
}

http::Response to_response(ApiResult r) {
  if (r) return std::move(*r);
  return std::move(r.error()).response();
}

namespace api {

http::Handler immediate(std::function<ApiResult(http::Request&)> fn) {
  return http::immediate([fn = std::move(fn)](http::Request& req) { return to_response(fn(req)); });
}

http::Handler blocking(std::function<ApiResult(http::Request&)> fn) {
  return http::blocking([fn = std::move(fn)](http::Request& req) { return to_response(fn(req)); });
}

}  // namespace api

std::string debug_value(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::Null: return "Null";
    case json::Kind::Bool: return v.as_bool() ? "Bool(true)" : "Bool(false)";
    case json::Kind::Int:
    case json::Kind::UInt:
    case json::Kind::Float: return "Number(" + json::to_string(v) + ")";
    case json::Kind::String: return "String(" + text::debug_quote(v.as_string()) + ")";
    case json::Kind::Array: {
      std::string out = "Array [";
      bool first = true;
      for (const auto& e : v.as_array()) {
        if (!first) out += ", ";
        first = false;
        out += debug_value(e);
      }
      return out + "]";
    }
    case json::Kind::Object: {
      std::string out = "Object {";
      bool first = true;
      for (const auto& [k, e] : v.as_object()) {
        if (!first) out += ", ";
        first = false;
        out += text::debug_quote(k) + ": " + debug_value(e);
      }
      return out + "}";
    }
  }
  return "Null";
}

}  // namespace tolvane_server
