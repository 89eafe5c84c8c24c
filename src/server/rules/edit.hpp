// Rule changes made through the API: creation, change and deletion of UI rules, and switching any
// rule (code rules included) on and off. Each change is stored, the rule set reloaded and the new
// row published as "rule.updated" before the answer, so the answer shows what the runtime acts on.
// Refusals are ApiErrors: NotFound when no rule has the id, Unprocessable for a specification that
// does not validate or asks for a call action, Conflict for a change that a code rule does not
// allow.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model/rule_action.hpp"
#include "core/model/rule_spec.hpp"
#include "server/error.hpp"

namespace tolvane_server {
class AppState;
}  // namespace tolvane_server

namespace tolvane_server::rules {

// A new rule as the caller gives it.
struct NewRule {
  std::string name;
  bool enabled = true;
  tolvane_core::RuleSpec spec;
};

// A change: every member optional; for `unless`, `within` and `at` an empty inner value removes
// the part (absent, removed and a new value kept apart).
struct RulePatch {
  std::optional<std::string> name;
  std::optional<bool> enabled;
  std::optional<tolvane_core::RuleMatch> when;
  std::optional<std::vector<tolvane_core::RuleAction>> actions;
  std::optional<std::string> once;
  std::optional<double> cooldown;
  std::optional<std::int64_t> per_minute;
  std::optional<bool> allow_self;
  std::optional<std::optional<tolvane_core::RuleMatch>> unless;
  std::optional<std::optional<double>> within;
  std::optional<std::optional<tolvane_core::RuleClock>> at;

  // True when anything other than `enabled` is given.
  bool changes_more_than_enabled() const;
};

// Stores a new UI rule and answers its loaded row.
std::expected<tolvane_core::RuleRow, ApiError> create_rule(const std::shared_ptr<AppState>& state, NewRule rule);

// Applies a change to rule `id` and answers the loaded row. A change of `enabled` alone rewrites
// only the flag, so a rule whose stored specification no longer validates can still be switched
// off; code rules accept nothing else. Switching a rule off cancels its open expectations and
// drops its clock.
std::expected<tolvane_core::RuleRow, ApiError> patch_rule(const std::shared_ptr<AppState>& state, std::int64_t id,
                                                          RulePatch patch);

// Deletes UI rule `id` with its open expectations and clock, and publishes the deletion.
std::expected<void, ApiError> delete_rule(const std::shared_ptr<AppState>& state, std::int64_t id);

}  // namespace tolvane_server::rules
