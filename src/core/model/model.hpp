// Every core record in one include: State (core/state.hpp), UniqueSpec, Resource, Event, Flow,
// FlowOptions with AfterSpec, Run, TaskRun, Log, ArtifactRow, ArtifactListItem, VariableRow and
// Worker. Their writers are templates over the JSON sinks of core/json/write.hpp.
#pragma once

#include "core/model/artifact.hpp"
#include "core/model/event.hpp"
#include "core/model/flow.hpp"
#include "core/model/flow_options.hpp"
#include "core/model/run.hpp"
#include "core/model/task_run.hpp"
#include "core/model/unique_spec.hpp"
#include "core/state.hpp"
