// Custom routes: HTTP endpoints that the Python host declares in the configuration and answers
// through its dispatcher. `check_conflicts` refuses malformed, repeated or shadowing
// specifications before the server starts (the caller names the built-in paths, which the API's
// router owns); `attach` adds the routes to the route table.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/config.hpp"
#include "server/http/router.hpp"

namespace tolvane_server {

struct DispatchRequest {
  std::uint64_t route = 0;
  std::string method;
  std::string path;  // the declared template
  std::vector<std::pair<std::string, std::string>> params;
  std::string query;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

struct DispatchResponse {
  std::uint16_t status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

// Answers custom-route requests; implemented by the Python bridge and always called on the
// blocking pool. Failures inside the implementation are answer records; an exception that
// escapes is answered 500 by the frame.
class RouteDispatcher {
 public:
  virtual ~RouteDispatcher() = default;
  virtual DispatchResponse dispatch(DispatchRequest request) = 0;
};

}  // namespace tolvane_server

namespace tolvane_server::custom {

std::string normalize(std::string_view path);
// The first refusal message, or none when the specifications are accepted. A custom route may not
// take a path of `builtin_paths` (compared by normalized form).
std::optional<std::string> check_conflicts(const std::vector<RouteSpec>& specs,
                                           std::span<const std::string_view> builtin_paths);
void attach(http::RouteTable& table, const std::vector<RouteSpec>& specs,
            std::shared_ptr<RouteDispatcher> dispatcher);

// Pieces of the handler, exposed for tests.
DispatchRequest make_request(const http::Request& req, std::uint64_t id,
                             const std::vector<RouteSpec>& specs);
http::Response make_response(DispatchResponse d);

}  // namespace tolvane_server::custom
