// The endpoint families that register their handlers on the shared server state. Each family
// lives in its own source file under src/server/api/ and adds its handlers to `Handlers` before
// the router is built; `register_families` calls them all in one place.
#pragma once

#include <memory>

namespace tolvane_server {
class AppState;
}

namespace tolvane_server::api {

class Handlers;

// Run creation and the run commands (runs.cpp).
void register_run_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);

// Every family below, in order.
void register_families(Handlers& handlers, const std::shared_ptr<AppState>& state);

}  // namespace tolvane_server::api
