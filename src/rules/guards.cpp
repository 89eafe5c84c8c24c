#include "rules/guards.hpp"

#include <algorithm>
#include <string>

namespace tolvane_rules {

namespace {

constexpr std::int64_t MINUTE_MICROS = 60'000'000;
constexpr std::size_t FIRED_RUNS_CAP = 10'000;
constexpr std::size_t FIRED_RUNS_DROP = 5'000;

// now - delta without signed overflow.
std::int64_t minus_saturating(std::int64_t now, std::int64_t delta) {
  std::int64_t out;
  if (__builtin_sub_overflow(now, delta, &out)) return INT64_MIN;
  return out;
}

// The payload's "failures_in_a_row" as a signed 64-bit integer; 0 when missing or not an integer.
std::int64_t failure_streak(const tolvane_core::json::Object* payload) {
  if (!payload) return 0;
  auto it = payload->find("failures_in_a_row");
  if (it == payload->end()) return 0;
  // Only integers count: 3.0 and "3" are no streak; integers above the signed range neither.
  if (const std::int64_t* v = it->second.if_int()) return *v;
  return 0;
}

}  // namespace

std::optional<std::string_view> check_guards(const tolvane_core::RuleRow& rule,
                                             const tolvane_core::json::Object* payload,
                                             const RunContext& context, const GuardState& guard,
                                             std::int64_t now) {
  const auto& spec = rule.spec;
  if (!rule.enabled || rule.spec_error) return "disabled";
  if (context.run && !spec.allow_self && context.run->created_by == "rule:" + std::to_string(rule.id))
    return "self-trigger";
  if (context.run && spec.once == "per_run" &&
      std::find(guard.fired_runs.begin(), guard.fired_runs.end(), context.run->id) != guard.fired_runs.end())
    return "once per run";
  if (spec.cooldown_seconds > 0 && guard.last_fired) {
    // Computed in floating point: a backwards clock gives a negative elapsed time.
    double elapsed = (static_cast<double>(now) - static_cast<double>(*guard.last_fired)) / 1'000'000.0;
    if (spec.cooldown_seconds > elapsed) return "cooldown";
  }
  if (spec.max_per_minute > 0) {
    const std::int64_t horizon = minus_saturating(now, MINUTE_MICROS);
    auto count = std::count_if(guard.recent_firings.begin(), guard.recent_firings.end(),
                               [&](std::int64_t t) { return t > horizon; });
    if (count >= spec.max_per_minute) return "rate cap";
  }
  if (spec.after_consecutive > 0 && failure_streak(payload) < spec.after_consecutive) return "consecutive";
  return std::nullopt;
}

void GuardState::record(GuardState& guard, std::optional<std::int64_t> run, std::int64_t now) {
  guard.last_fired = now;
  guard.recent_firings.push_back(now);
  const std::int64_t horizon = minus_saturating(now, MINUTE_MICROS);
  // Front pops only, so that a storm of firings within one minute costs the same per firing
  // however long the history has grown.
  auto& recent = guard.recent_firings;
  while (!recent.empty() && recent.front() <= horizon) recent.pop_front();
  if (run && std::find(guard.fired_runs.begin(), guard.fired_runs.end(), *run) == guard.fired_runs.end()) {
    const bool full = guard.fired_runs.size() >= FIRED_RUNS_CAP;
    guard.fired_runs.push_back(*run);
    if (full) guard.fired_runs.erase(guard.fired_runs.begin(), guard.fired_runs.begin() + FIRED_RUNS_DROP);
  }
}

}  // namespace tolvane_rules
