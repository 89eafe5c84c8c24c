/*
 * Fires rules on something that did not happen: an expectation still open when it falls due, or a
 * clock pass whose window held no matching event. Both paths find the RuleHost behind the state's
 * rules and end in its lapse, with a context of run and flow read from the store. clock_tick also
 * keeps the clock going, recording the pass and pushing the next timer event before it judges the
 * window.
 */
#include "server/schedule/rules_clock.hpp"

#include <algorithm>

#include "core/schedule/calendar.hpp"
#include "core/schedule/schedule.hpp"
#include "core/time.hpp"
#include "server/state.hpp"
#include "server/timer.hpp"
#include "store/read/records.hpp"
#include "store/store.hpp"
#include "store/writes.hpp"

namespace tolvane_server::rules_clock {

namespace sc = tolvane_core::schedule;
using tolvane_core::sat_add;
using tolvane_core::sat_sub;

namespace {
constexpr std::int64_t kMinLookBack = 60'000'000;
constexpr std::int64_t kMaxEvents = 10'000;
}  // namespace

std::optional<std::int64_t> ClockMemory::last(std::int64_t rule_id) const {
  std::lock_guard lk(mu_);
  auto it = last_.find(rule_id);
  if (it == last_.end()) return std::nullopt;
  return it->second;
}

void ClockMemory::set(std::int64_t rule_id, std::int64_t at) {
  std::lock_guard lk(mu_);
  last_[rule_id] = at;
}

std::optional<tolvane_core::Flow> RuleHost::flow_named(const StatePtr& state, const std::string& name,
                                                       const std::optional<std::string>& project) {
  return find_flow(state, name, project);
}

// Null when the state has no rules object or one that is no RuleHost. The pointer owns nothing and
// is good only while the rules object lives.
RuleHost* host_of(const AppState& state) { return dynamic_cast<RuleHost*>(state.rules().get()); }

namespace {

// The run of `run_id` with its flow; without that run, the flow of `flow_id`.
tolvane_rules::RunContext context_of(const StatePtr& state, std::optional<std::int64_t> run_id,
                                     std::optional<std::int64_t> flow_id) {
  tolvane_rules::RunContext ctx;
  if (run_id) {
    if (auto r = state->store->get_run(*run_id); r && *r) ctx.run = **r;
  }
  // The run's own flow wins over the `flow_id` passed in, which matters only when no run was given
  // or found.
  if (ctx.run) flow_id = ctx.run->flow_id;
  if (flow_id) {
    if (auto f = state->store->get_flow(*flow_id); f && *f) ctx.flow = **f;
  }
  return ctx;
}

}  // namespace

tolvane_rules::RunContext context_for(const StatePtr& state, const tolvane_core::Event& event) {
  return context_of(state, event.run_id, event.flow_id);
}

std::optional<tolvane_core::Flow> find_flow(const StatePtr& state, const std::string& name,
                                            const std::optional<std::string>& project) {
  auto flows = state->store->flows_by_name(name);
  if (!flows) return std::nullopt;
  std::optional<tolvane_core::Flow> found;
  for (auto& f : *flows) {
    if (project && f.project != *project) continue;
    if (found) return std::nullopt;  // ambiguous
    found = std::move(f);
  }
  return found;
}

std::optional<Expectation> read_expectation(const StatePtr& state, std::int64_t id) {
  auto r = state->store->get_expectation(id);
  if (!r) return std::nullopt;
  return std::move(*r);
}

void expectation_due(const StatePtr& state, std::int64_t expectation_id, std::int64_t) {
  RuleHost* host = host_of(*state);
  if (!host) return;
  auto e = read_expectation(state, expectation_id);
  if (!e || e->status != "open") return;
  auto rule = host->rule(e->rule_id);
  if (!rule || !rule->enabled) {
    best_effort("cancelling an expectation",
                tolvane_store::settle_expectation(*state->store, expectation_id, "cancelled"));
    return;
  }
  // Only the path whose settle still found the expectation open goes on to fire.
  auto settled = tolvane_store::settle_expectation(*state->store, expectation_id, "lapsed");
  if (!settled || !*settled) return;
  // `e` was read before the settle, so lapse receives it with the status "open", not "lapsed".
  host->lapse(state, *rule, context_of(state, e->run_id, e->flow_id), e);
}

// A `within` of 300 seconds starts the window 300,000,000 microseconds before now. Without it, the
// window begins at the last pass. On a first pass the distance to the next firing stands in for
// the period, but never less than a minute: a firing 10 seconds away still looks back 60 seconds.
std::int64_t window_start(std::optional<double> within, std::optional<std::int64_t> last_tick,
                          std::optional<std::int64_t> next_fire, std::int64_t now) {
  if (within && *within > 0) return sat_sub(now, tolvane_core::secs_to_micros(*within));
  if (last_tick) return *last_tick;
  std::int64_t back = kMinLookBack;
  if (next_fire) back = std::max(back, sat_sub(*next_fire, now));
  return sat_sub(now, back);
}

namespace {

// The events of the window whose names the clause names, oldest first. A failed query gives none.
std::vector<tolvane_core::Event> window_events(const StatePtr& state, const tolvane_core::RuleMatch& unless,
                                               std::int64_t start, std::int64_t now) {
  // Exact names, and "prefix%" patterns of names ending in "*".
  std::vector<std::string> exact, prefixes;
  for (const auto& n : unless.events) {
    if (!n.empty() && n.back() == '*')
      prefixes.push_back(n.substr(0, n.size() - 1) + "%");
    else
      exact.push_back(n);
  }
  auto r = state->store->events_between(start, now, exact, prefixes, kMaxEvents);
  if (!r) return {};
  return std::move(*r);
}

}  // namespace

void clock_tick(const StatePtr& state, std::int64_t rule_id, std::int64_t now) {
  RuleHost* host = host_of(*state);
  if (!host) return;
  auto rule = host->rule(rule_id);
  if (!rule || !rule->spec.at) return;
  sc::Schedule clock{sc::Cron{rule->spec.at->cron, rule->spec.at->tz, true}};
  if (!rule->enabled || !rule->spec.unless) return;
  const auto& unless = *rule->spec.unless;

  std::optional<std::int64_t> next;
  if (auto n = clock.next_after(sc::from_micros(now)); n && *n) next = sc::to_micros(**n);
  // The last pass has to be read before it is set below; the other way round, a rule without
  // `within` would get a window that starts at now.
  const std::int64_t start = window_start(rule->spec.within, host->clock_memory().last(rule_id), next, now);

  host->clock_memory().set(rule_id, now);
  best_effort("storing a rule clock's last pass",
              tolvane_store::kv_set(*state->store, "rules.clock_last:" + std::to_string(rule_id), std::to_string(now)));
  if (next) state->timer.push(*next, TimerEvent{TimerKind::RuleClock, rule_id});

  // A window that reaches back before the rule was created cannot show that an event failed to
  // come during the rule's life, so this pass ends without firing.
  if (start < rule->created_at) return;
  // The query narrows by name only; matches then decides on each event with that event's own run
  // and flow, and a single match keeps the rule quiet.
  for (const auto& ev : window_events(state, unless, start, now))
    if (tolvane_rules::matches(unless, ev, context_for(state, ev))) return;

  tolvane_rules::RunContext ctx;
  if (!unless.flows.empty()) ctx.flow = host->flow_named(state, unless.flows.front(), unless.project);
  host->lapse(state, *rule, ctx, std::nullopt);
}

}  // namespace tolvane_server::rules_clock
