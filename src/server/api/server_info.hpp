// The liveness probe GET /api/health and the server-information answer GET /api/server: the
// running server's identity, load, exposure and the scheduler's global pause, read from memory.
#pragma once

#include <memory>
#include <string>

namespace tolvane_server {
class AppState;
}

namespace tolvane_server::api {

class Handlers;

// The ServerInfo object (fifteen keys in a fixed order).
std::string server_info_json(const AppState& state);

// True for 127.0.0.0/8 and ::1 (also written as an IPv4-mapped address).
bool is_loopback(const std::string& ip);

void register_server_info_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);

}  // namespace tolvane_server::api
