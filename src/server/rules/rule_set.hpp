// The rule set in memory: a shared, copy-on-write snapshot of every stored rule, the index that
// narrows the rules an event can concern to those filed under its first name segment, the guard
// bookkeeping of each rule and the last clock tick of each clock-armed rule.
//
// Readers never query the database: they clone the snapshot handle (or copy candidate ids) under
// a short lock and work on the copy without one. A load builds the new index and list first and
// replaces each whole under its own write lock. Guard entries and last clock ticks survive every
// reload.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json/value.hpp"
#include "core/model/rule_spec.hpp"
#include "rules/guards.hpp"
#include "server/schedule/rules_clock.hpp"

namespace tolvane_server::rules {

using RuleList = std::vector<std::shared_ptr<const tolvane_core::RuleRow>>;
// One snapshot of the whole rule set, in ascending rule id. Never changes once published.
using Snapshot = std::shared_ptr<const RuleList>;

// The filing key of an event pattern: the pattern up to its first "." with trailing "*" removed.
std::string filing_key(std::string_view pattern);

struct RuleIndex {
  std::vector<std::int64_t> wildcard;
  std::unordered_map<std::string, std::vector<std::int64_t>> by_segment;

  // Files every row (rows in ascending id): unless patterns, then the when patterns of plain and
  // event-armed rules; clock-armed rules only under their unless patterns.
  static RuleIndex build(const std::vector<tolvane_core::RuleRow>& rows);
  // The wildcard ids followed by those filed under the event name's first segment (unsorted, with
  // the duplicates of multiple patterns).
  std::vector<std::int64_t> candidates(std::string_view event_name) const;
};

class RulesState {
 public:
  RulesState();

  // A deep copy of one loaded rule; none when the id is not loaded.
  std::optional<tolvane_core::RuleRow> get(std::int64_t id) const;
  // The current snapshot itself.
  Snapshot all() const;
  // Candidate ids of an event name, sorted ascending without duplicates.
  std::vector<std::int64_t> candidates(std::string_view event_name) const;
  // The candidate rules whose own event patterns name the event (their `when` patterns, unless
  // clock-armed, or their `unless` patterns), in ascending id: the only rules an event can settle,
  // arm or fire. Kept per event name until the next replacement of the rule set.
  std::shared_ptr<const RuleList> named(std::string_view event_name);

  // Replaces the index, then the list (never both locks at once).
  void replace(RuleIndex index, Snapshot list);
  // Sets one rule's counters in a fresh copy of the snapshot; no change when the rule is not loaded.
  void refresh_counters(std::int64_t id, std::int64_t fire_count, std::optional<std::int64_t> last_fired);

  // Runs `fn(std::unordered_map<id, GuardState>&)` under the guard mutex. No store call inside.
  template <class F>
  auto with_guards(F&& fn) {
    std::lock_guard lk(guards_mu_);
    return fn(guards_);
  }

  // The last clock tick per rule.
  rules_clock::ClockMemory& clocks() { return clocks_; }

 private:
  std::mutex guards_mu_;
  std::unordered_map<std::int64_t, tolvane_rules::GuardState> guards_;
  rules_clock::ClockMemory clocks_;
  mutable std::shared_mutex list_mu_;
  Snapshot list_;
  mutable std::shared_mutex index_mu_;
  RuleIndex index_;
  mutable std::shared_mutex named_mu_;
  std::uint64_t generation_ = 0;  // under named_mu_; raised by every change of the list
  std::unordered_map<std::string, std::shared_ptr<const RuleList>> named_;
};

// Whether a list of event patterns names an event (an empty list names every event).
bool names_event(const std::vector<std::string>& patterns, std::string_view name);

// The JSON array of a snapshot's rules, in list order.
tolvane_core::json::Value rule_list_json(const RuleList& list);

}  // namespace tolvane_server::rules
