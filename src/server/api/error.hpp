// The handler forms of the endpoint families over ApiError (server/error.hpp), whose HTTP
// status and body server/error_http.hpp gives.
#pragma once

#include <expected>
#include <functional>

#include "server/error_http.hpp"
#include "server/http/types.hpp"

namespace tolvane_server {

// What a built-in handler returns: its answer or an API error.
using ApiResult = std::expected<http::Response, ApiError>;
http::Response to_response(ApiResult r);

namespace api {
// Handlers in the form the endpoint families write them: `immediate` answers on the I/O thread
// (it must not block), `blocking` runs on the blocking pool (store waits, Python calls).
http::Handler immediate(std::function<ApiResult(http::Request&)> fn);
http::Handler blocking(std::function<ApiResult(http::Request&)> fn);
}  // namespace api

}  // namespace tolvane_server
