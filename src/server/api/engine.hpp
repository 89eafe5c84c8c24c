// The engine protocol endpoints: the work long poll, heartbeats, reports, an engine's start
// failure and a run's local path on a worker, and the resource acquire/release pair, with the
// lease fence on "x-tolvane-lease".
//
// The parts that live in the store and the run lifecycle (claiming a run, building its work
// item, the active-run index, applying a report) are reached through `EngineHost`
// (engines/engine_port.hpp), which the engine room implements on the server state.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "server/http/types.hpp"
#include "server/engines/engine_port.hpp"

namespace tolvane_server {
class AppState;
class Supervisor;
struct EngineKey;
}

namespace tolvane_server::api {

class Handlers;

void register_engine_routes(Handlers& handlers, std::shared_ptr<Supervisor> supervisor,
                            std::shared_ptr<EngineHost> host);

// The value of "x-tolvane-lease" (first occurrence) as a signed 64-bit decimal; none when absent
// or not such a number.
std::optional<std::int64_t> parse_lease(const http::Headers& headers);

// The 409 answer of a stale lease (`tolvane_server::stale_lease`).
http::Response stale_lease(std::int64_t given, std::int64_t run_id, std::int64_t stored);
// The same on the real server state (its engine pool and `StateEngineHost`); nothing without a pool.
void register_engine_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);

}  // namespace tolvane_server::api
