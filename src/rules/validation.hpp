// Rule validation: checks a rule specification before it is stored and names the first problem.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane_core {
struct RuleMatch;
struct RuleSpec;
}  // namespace tolvane_core

namespace tolvane_rules {

// None when the rule spec is valid, else the message of the first problem found.
std::optional<std::string> validate_spec(const tolvane_core::RuleSpec& spec);

// Checks the event and state names of one clause; `label` ("when" or "unless") starts the message.
std::optional<std::string> validate_match(const tolvane_core::RuleMatch& match, std::string_view label);

}  // namespace tolvane_rules
