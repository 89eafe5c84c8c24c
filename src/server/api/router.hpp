// The server's routing tree: the built-in API routes, the custom routes, the console fallback and
// the layers in front of them (body limit, token and sign-in check, host and origin guard).
//
// Endpoint families register their handlers in a `Handlers` set before the router is built; a
// built-in route without a registered handler answers 501 until its family is wired.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/auth.hpp"
#include "server/config.hpp"
#include "server/custom.hpp"
#include "server/http/pipeline.hpp"

namespace tolvane_server::api {

struct BuiltinRoute {
  std::string_view method;
  std::string_view path;
  http::BodyKind body;
};

// The 107 built-in method routes in registration order.
std::span<const BuiltinRoute> builtin_routes();
// The 86 distinct built-in paths, in order of first appearance.
const std::vector<std::string_view>& builtin_paths();

class Handlers {
 public:
  // Registers the handler of a built-in route; returns false for a pair that is not built in.
  bool set(std::string_view method, std::string_view path, http::Handler handler);
  void set_fallback(http::Handler handler) { fallback_ = std::move(handler); }
  const http::Handler* find(std::string_view method, std::string_view path) const;
  const http::Handler* fallback() const { return fallback_ ? &fallback_ : nullptr; }

 private:
  std::map<std::string, http::Handler, std::less<>> by_route_;
  http::Handler fallback_;
};

// The health answer: {"ok":true}.
http::Response health();

struct RouterInput {
  const ServeConfig* config = nullptr;  // final configuration (token filled in by start-up)
  std::shared_ptr<Authenticator> authenticator;
  std::shared_ptr<RouteDispatcher> dispatcher;
};

std::shared_ptr<const http::Stack> router(const RouterInput& in, Handlers handlers);

}  // namespace tolvane_server::api
