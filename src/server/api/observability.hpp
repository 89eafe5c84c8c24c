// The event, rule and vocabulary endpoints (observability.cpp): the OpenAPI component schemas of
// their bodies and answers, for the API document.
#pragma once

#include "core/openapi.hpp"

namespace tolvane_server::api::observability {

// "EmitEventBody" (with "Resource"), "RuleBody" (with "RuleSpec" and the components it refers
// to), "RulePatch" (with "RuleAction") and "Vocabulary" (with "EventEntry" and "StateEntry").
tolvane_core::openapi::NamedSchemas components();

}  // namespace tolvane_server::api::observability
