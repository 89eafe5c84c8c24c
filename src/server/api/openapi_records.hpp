// Component schemas of the request and answer bodies whose records are written by the API
// handlers themselves (run commands, the engine protocol, queue, projects, settings and
// environment, vocabulary, event and rule bodies). Each schema describes exactly what its handler
// writes or reads; the names they refer to are given with them by openapi_components.cpp.
#pragma once

#include "core/openapi.hpp"

namespace tolvane_server::api::openapi_doc::records {

namespace oa = tolvane_core::openapi;

// Run creation and run commands.
oa::Schema run_conflict();
oa::Schema state_body();
oa::Schema retry_body();
oa::Schema retry_response();
oa::Schema create_run_body();
oa::Schema create_run_for_flow_body();
oa::Schema transition_body();
oa::Schema transition_rejected();
oa::Schema bulk_body();
oa::Schema bulk_result();
oa::Schema counts();

// The engine protocol.
oa::Schema work_request();
oa::Schema work_response();
oa::Schema report_request();
oa::Schema report_response();
oa::Schema heartbeat_request();
oa::Schema failed_request();
oa::Schema work_item();
oa::Schema checkpoint();
oa::Schema local_path_body();
oa::Schema acquire_request();
oa::Schema release_request();

// Queue and projects.
oa::Schema queue_view();
oa::Schema processors();
oa::Schema host_totals();
oa::Schema in_line();
oa::Schema joining();
oa::Schema paused_loop();
oa::Schema engine_view();
oa::Schema project_summary();
oa::Schema project_preview();

// Settings and environment.
oa::Schema settings();
oa::Schema settings_patch();
oa::Schema environment();
oa::Schema runtime();
oa::Schema config_entry();
oa::Schema env_variable();
oa::Schema route_spec();

// Vocabulary, event and rule bodies.
oa::Schema vocabulary();
oa::Schema event_entry();
oa::Schema state_entry();
oa::Schema emit_event_body();
oa::Schema rule_body();
oa::Schema rule_patch();

}  // namespace tolvane_server::api::openapi_doc::records
