#include "server/api/error.hpp"

namespace tolvane_server {

http::Response to_response(ApiResult r) {
  if (r) return std::move(*r);
  return http_response(std::move(r.error()));
}

namespace api {

http::Handler immediate(std::function<ApiResult(http::Request&)> fn) {
  return http::immediate([fn = std::move(fn)](http::Request& req) { return to_response(fn(req)); });
}

http::Handler blocking(std::function<ApiResult(http::Request&)> fn) {
  return http::blocking([fn = std::move(fn)](http::Request& req) { return to_response(fn(req)); });
}

}  // namespace api

}  // namespace tolvane_server
