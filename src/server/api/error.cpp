/*
 * Turns the ApiResult bodies of the endpoint families into HTTP handlers. Each wrapper runs the
 * body and passes its result through to_response, so a success and an ApiError both leave as an
 * ordinary response. with_state works one layer further in: it locks the weak state before the
 * body runs, and its result can be given to any of the three wrappers. Only blocking_api also
 * catches exceptions.
 */
#include "server/api/error.hpp"

#include <exception>
#include <string>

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

http::Handler blocking_api(std::function<ApiResult(http::Request&)> fn) {
  return http::blocking([fn = std::move(fn)](http::Request& req) {
    // The try covers to_response as well as the body, so a throw while the answer is being built
    // also becomes a 500.
    try {
      return to_response(fn(req));
    } catch (const std::exception& e) {
      return to_response(std::unexpected(ApiError::internal(e.what())));
    } catch (...) {
      return to_response(std::unexpected(ApiError::internal("the blocking task failed")));
    }
  });
}

std::function<ApiResult(http::Request&)> with_state(std::weak_ptr<AppState> state, StateFn fn,
                                                    std::string_view gone) {
  // The text is copied into a std::string because the closure outlives this call and a string_view
  // might not. The lock inside keeps the state alive until fn returns.
  return [state = std::move(state), fn = std::move(fn), gone = std::string(gone)](http::Request& req) -> ApiResult {
    auto st = state.lock();
    if (!st) return std::unexpected(ApiError::unavailable(gone));
    return fn(st, req);
  };
}

http::Handler blocking_with_state(std::weak_ptr<AppState> state,
                                  ApiResult (*fn)(const std::shared_ptr<AppState>&, http::Request&)) {
  return blocking_api(with_state(std::move(state), fn));
}

}  // namespace api

}  // namespace tolvane_server
