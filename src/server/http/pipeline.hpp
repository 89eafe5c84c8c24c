// The request road through the frame, independent of the network code: base path (TCP only),
// host and origin guard, token and sign-in check, then the route with its extractor refusals.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/auth.hpp"
#include "server/guard.hpp"
#include "server/http/router.hpp"
#include "server/http/types.hpp"

namespace tolvane_server::http {

// Everything the router of one server start holds; immutable once built and shared by every
// connection of both listeners.
struct Stack {
  guard::Guard guard;
  auth::Settings auth;
  RouteTable routes;
};

struct HeadStep {
  enum class Kind { Continue, Answer, Authenticate };
  Kind kind = Kind::Continue;
  Response answer;
  std::string credential;
};

// Base path (when `base_path` is not empty), guard and token decision.
HeadStep before_route(const Stack& stack, std::string_view base_path, Request& req);

struct RouteStep {
  enum class Kind { Answer, Handle };
  Kind kind = Kind::Answer;
  Response answer;
  const Route* route = nullptr;
};

// Matches the route and fills the path parameters; answers 405 and parameter refusals itself.
RouteStep select_route(const Stack& stack, Request& req);

// Content type and declared length of the body before it is read (415, 413).
std::optional<Response> check_body_head(const Route& route, const Request& req,
                                        std::optional<std::uint64_t> content_length);
Response body_too_large();

bool is_json_content_type(std::string_view value);

}  // namespace tolvane_server::http
