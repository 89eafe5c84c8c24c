// Firing guards: whether a matched rule may fire now, and the in-memory firing history they consult.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <vector>

#include "core/json/value.hpp"
#include "core/model/rule_spec.hpp"
#include "rules/matching.hpp"

namespace tolvane_rules {

// The firing history of one rule. Kept by the rules runtime, never stored.
struct GuardState {
  std::optional<std::int64_t> last_fired;
  // Oldest first; the leading entries older than 60 s are dropped at each record (only the leading
  // ones: an entry booked before the clock went back waits for its turn, and counts for nothing).
  std::deque<std::int64_t> recent_firings;
  std::vector<std::int64_t> fired_runs;      // oldest first, no duplicates

  // Books one firing at `now` (microseconds), for `run` when the firing concerns one.
  static void record(GuardState& guard, std::optional<std::int64_t> run, std::int64_t now);
};

// The reason of the first guard that refuses ("disabled", "self-trigger", "once per run", "cooldown",
// "rate cap", "consecutive"), or none when the rule may fire. Changes nothing.
std::optional<std::string_view> check_guards(const tolvane_core::RuleRow& rule,
                                             const tolvane_core::json::Object* payload,
                                             const RunContext& context, const GuardState& guard,
                                             std::int64_t now);

}  // namespace tolvane_rules
