// The base path: an optional URL prefix in front of every route of the TCP listener. The layer
// redirects the bare prefix, refuses paths outside it and strips it from the others, so every
// later layer sees paths without it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "server/http/types.hpp"

namespace tolvane_server::base_path {

// The start-up check: empty, or "/segment[/segment...]". Returns the refusal message.
std::optional<std::string> validate(std::string_view base);

// Answers the request itself (307, 404, 400) or rewrites its target and returns none.
std::optional<http::Response> strip(std::string_view base, http::Request& req);

}  // namespace tolvane_server::base_path
