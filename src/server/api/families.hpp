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

// The engine protocol: work, heartbeat, report, failed, local-path, resource acquire/release.
void register_engine_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);
// The flow, health, server-information and result endpoints (api/flows, api/server_info,
// api/results).
void register_flows_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);
// Resume, input, messages and receive, attributes and task state of runs (run_extras.hpp).
void register_run_extras_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);
// Run lists, details, graphs, comparison, task runs, logs and the live stream (reads.cpp).
void register_reads_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);
// Run creation and the run commands (runs.cpp).
void register_run_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);
// Variables (variables.cpp); artifacts and active-run counts (artifacts.cpp).
void register_variable_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);
void register_artifact_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);
// The queue page and the scheduler pause (queue.cpp), which also registers the project endpoints
// (projects.cpp).
void register_queue_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);
void register_project_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);

// The schedule endpoints (schedules.cpp).
void register_schedules_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);
// The metrics page and its history (metrics.cpp).
void register_metrics_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);
// Database information, backups and the reset (database.cpp).
void register_database_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);
// Backfill creation, lists, status, prefilter and cancel (backfills.cpp).
void register_backfill_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);
// Remote workers (workers.cpp).
void register_worker_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);
// Events (events.cpp), rules (rules.cpp) and the event and state vocabulary (vocabulary.cpp).
void register_event_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);
void register_rule_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);
void register_vocabulary_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);

// The settings and environment pages and settings edits (settings.cpp).
void register_settings_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);
// The MCP endpoint: POST, GET and DELETE /mcp (mcp.cpp).
void register_mcp_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);
// The embedded web console, the router's fallback (console.cpp).
void register_console_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);

// Every family below, in order.
// GET /api/openapi.json (openapi_doc.cpp).
void register_openapi_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);

void register_families(Handlers& handlers, const std::shared_ptr<AppState>& state);

}  // namespace tolvane_server::api
