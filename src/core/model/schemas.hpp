// OpenAPI component schemas of the core records, and for each the components it refers to (in
// the order they are registered; the document keeps one entry per name).
#pragma once

#include "core/openapi.hpp"

namespace tolvane_core {

// "Id" and "i64" are openapi::id_schema() and openapi::i64_schema().

openapi::Schema state_type_schema();  // "StateType"
openapi::Schema state_schema();       // "State"
openapi::NamedSchemas state_components();

openapi::Schema unique_spec_schema();  // "UniqueSpec"

openapi::Schema resource_schema();  // "Resource"
openapi::Schema event_schema();     // "Event"
openapi::NamedSchemas event_components();

openapi::Schema flow_schema();  // "Flow"
openapi::NamedSchemas flow_components();

openapi::Schema after_spec_schema();    // "AfterSpec"
openapi::Schema flow_options_schema();  // "FlowOptions"
// AfterSpec and UniqueSpec; "ScheduleDecl", which `schedules` refers to, is registered by the
// schedule module.
openapi::NamedSchemas flow_options_components();

openapi::Schema run_schema();  // "Run"
openapi::NamedSchemas run_components();

openapi::Schema task_run_schema();  // "TaskRun"
openapi::NamedSchemas task_run_components();
openapi::Schema log_schema();  // "Log"
openapi::NamedSchemas log_components();

openapi::Schema artifact_row_schema();        // "ArtifactRow"
openapi::NamedSchemas artifact_row_components();
openapi::Schema artifact_list_item_schema();  // "ArtifactListItem": allOf [ArtifactRow, run identity]
openapi::NamedSchemas artifact_list_item_components();
openapi::Schema variable_row_schema();  // "VariableRow"
openapi::NamedSchemas variable_row_components();
openapi::Schema worker_schema();  // "Worker"
openapi::NamedSchemas worker_components();

}  // namespace tolvane_core
