// The template context of a rule firing: {event, flow, parameters, payload, run, state}.
#pragma once

#include "core/json/value.hpp"
#include "core/model/event.hpp"
#include "rules/matching.hpp"

namespace tolvane_rules {

// A new JSON object with the six keys "event", "flow", "parameters", "payload", "run" and "state";
// "run", "flow" and "state" are null without a run or flow, "parameters" is {} without a run.
tolvane_core::json::Value template_context(const tolvane_core::Event& event, const RunContext& context);

}  // namespace tolvane_rules
