// Event matching: whether a rule's match clause accepts a recorded event, given what is known of the
// run and flow the event concerns. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"
#include "core/model/event.hpp"
#include "core/model/flow.hpp"
#include "core/model/rule_match.hpp"
#include "core/model/run.hpp"

namespace tolvane_rules {

// The run and flow that an event concerns, each optional.
struct RunContext {
  std::optional<tolvane_core::Run> run;
  std::optional<tolvane_core::Flow> flow;
};

// True when every non-empty criterion of the clause accepts the event.
bool matches(const tolvane_core::RuleMatch& match, const tolvane_core::Event& event,
             const RunContext& context);

// The top-level member `member` of the payload when it is a JSON string.
std::optional<std::string> payload_str(const tolvane_core::json::Object& payload, std::string_view member);

}  // namespace tolvane_rules
