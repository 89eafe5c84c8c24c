// The two timer-driven rule firings: the deadline of an armed expectation (the awaited event did
// not come in time) and the tick of a clock rule (fires at each tick of its cron clock unless
// matching events happened in its look-back window). Both end in the rules runtime's `lapse`.
//
// The rules runtime owns these decisions and the clock memory; it reaches them through
// `RuleHost`, which its event sink implements. Until a runtime that implements it is installed,
// both events do nothing.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/model/event.hpp"
#include "core/model/flow.hpp"
#include "core/model/rule_spec.hpp"
#include "rules/matching.hpp"
#include "store/read/records.hpp"

namespace tolvane_server {
class AppState;
}

namespace tolvane_server::rules_clock {

using StatePtr = std::shared_ptr<AppState>;

// An armed expectation as stored.
using Expectation = tolvane_store::read::Expectation;

// The last tick of each clock rule, in memory.
class ClockMemory {
 public:
  std::optional<std::int64_t> last(std::int64_t rule_id) const;
  void set(std::int64_t rule_id, std::int64_t at);

 private:
  mutable std::mutex mu_;
  std::map<std::int64_t, std::int64_t> last_;
};

// What the clock logic needs of the rules runtime.
class RuleHost {
 public:
  virtual ~RuleHost() = default;
  // A copy of one loaded rule.
  virtual std::optional<tolvane_core::RuleRow> rule(std::int64_t rule_id) = 0;
  virtual ClockMemory& clock_memory() = 0;
  // Records, guards and hands the rule's actions to a rules thread; returns at once.
  virtual void lapse(const StatePtr& state, const tolvane_core::RuleRow& rule, const tolvane_rules::RunContext& context,
                     const std::optional<Expectation>& expectation) = 0;
  // The flow a clock rule names, none on any error. The default is `find_flow` below.
  virtual std::optional<tolvane_core::Flow> flow_named(const StatePtr& state, const std::string& name,
                                                       const std::optional<std::string>& project);
};

// The installed rules runtime's host, or none.
RuleHost* host_of(const AppState& state);

// The run and flow an event concerns, read from the store.
tolvane_rules::RunContext context_for(const StatePtr& state, const tolvane_core::Event& event);
// A flow by name, within `project` when given; none when unknown or ambiguous.
std::optional<tolvane_core::Flow> find_flow(const StatePtr& state, const std::string& name,
                                            const std::optional<std::string>& project);

// Reads one expectation; none when missing or on a store error.
std::optional<Expectation> read_expectation(const StatePtr& state, std::int64_t id);

// The ExpectationDue timer event.
void expectation_due(const StatePtr& state, std::int64_t expectation_id, std::int64_t now);
// The RuleClock timer event.
void clock_tick(const StatePtr& state, std::int64_t rule_id, std::int64_t now);

// The start of a tick's look-back window (`next_fire` is the clock's next fire after now).
std::int64_t window_start(std::optional<double> within, std::optional<std::int64_t> last_tick,
                          std::optional<std::int64_t> next_fire, std::int64_t now);

}  // namespace tolvane_server::rules_clock
