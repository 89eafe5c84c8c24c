// Serving the embedded console: every request that no route matches gets a console file or the
// index page, rewritten with the base path and the console title.
#pragma once

#include <string>
#include <string_view>

#include "server/http/types.hpp"

namespace tolvane_server {
class AppState;
}

namespace tolvane_server::ui {

// The answer for an unmatched request path (after the base path is stripped; not decoded).
http::Response serve(const AppState& state, std::string_view path);
// The index page with the base element and the escaped title in effect.
http::Response index(const AppState& state);
// The index page's text for a base path and a title (the rewrite itself).
std::string rewrite_index(std::string_view page, std::string_view base_path, std::string_view title);

}  // namespace tolvane_server::ui
