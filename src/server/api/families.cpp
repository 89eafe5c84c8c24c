// Calls the registration function of every endpoint family. A family adds one declaration and
// one call here.
#include "server/api/families.hpp"

#include "server/api/router.hpp"
#include "server/state.hpp"

namespace tolvane_server::api {

// A null state registers nothing and leaves the handlers as they were. All calls add to the same
// Handlers object, so this has to run before the router is built from it.
void register_families(Handlers& handlers, const std::shared_ptr<AppState>& state) {
  if (!state) return;
  // Passing the state picks the two-argument overload, not the one in engine.hpp that takes a
  // supervisor and a host.
  register_engine_routes(handlers, state);
  register_flows_routes(handlers, state);
  register_run_extras_routes(handlers, state);
  register_reads_routes(handlers, state);
  register_run_routes(handlers, state);
  register_schedules_routes(handlers, state);
  register_metrics_routes(handlers, state);
  register_database_routes(handlers, state);
  register_backfill_routes(handlers, state);
  register_worker_routes(handlers, state);
  register_variable_routes(handlers, state);
  register_artifact_routes(handlers, state);
  // The project endpoints come in through this call, which is why register_project_routes has no
  // line of its own here.
  register_queue_routes(handlers, state);
  register_event_routes(handlers, state);
  register_rule_routes(handlers, state);
  register_vocabulary_routes(handlers, state);
  register_settings_routes(handlers, state);
  register_mcp_routes(handlers, state);
  register_console_routes(handlers, state);
  register_openapi_routes(handlers, state);
}

}  // namespace tolvane_server::api
