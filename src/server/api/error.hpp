// The handler forms of the endpoint families over ApiError (server/error.hpp), whose HTTP
// status and body server/error_http.hpp gives.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string_view>

#include "server/error_http.hpp"
#include "server/http/types.hpp"

namespace tolvane_server {

class AppState;

// What a built-in handler returns: its answer or an API error.
using ApiResult = std::expected<http::Response, ApiError>;
http::Response to_response(ApiResult r);

namespace api {
// Handlers in the form the endpoint families write them: `immediate` answers on the I/O thread
// (it must not block), `blocking` runs on the blocking pool (store waits, Python calls).
http::Handler immediate(std::function<ApiResult(http::Request&)> fn);
http::Handler blocking(std::function<ApiResult(http::Request&)> fn);
// A handler whose body runs on the blocking pool; a body that throws answers 500 {"error": ...}
// with the failure's text.
http::Handler blocking_api(std::function<ApiResult(http::Request&)> fn);

// The wording of that 503 in the families that say "the server is stopping".
inline constexpr std::string_view kTheServerIsStopping = "the server is stopping";
// A handler body that works on the server state.
using StateFn = std::function<ApiResult(const std::shared_ptr<AppState>&, http::Request&)>;
// The body over a weak reference to the state, for `immediate`, `blocking` or `blocking_api`: once
// the state is gone it answers 503 with `gone` (the families word that text differently).
std::function<ApiResult(http::Request&)> with_state(std::weak_ptr<AppState> state, StateFn fn,
                                                    std::string_view gone = "server is stopping");
// A blocking handler that reaches the server state through a weak reference: 503 "server is
// stopping" once the state is gone.
http::Handler blocking_with_state(std::weak_ptr<AppState> state,
                                  ApiResult (*fn)(const std::shared_ptr<AppState>&, http::Request&));
}  // namespace api

}  // namespace tolvane_server
