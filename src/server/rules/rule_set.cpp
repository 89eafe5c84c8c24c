/*
 * Holds the loaded rules in memory and picks the ones to consider for an event name. The index
 * files rules under the first segment of their patterns; `named` takes its candidates, tests the
 * full patterns and caches the result per event name. Index, list and cache have separate locks
 * and are not switched in one step, so a generation counter, raised whenever the rows change,
 * keeps lists computed from older rows out of the cache. Published lists are never altered, which
 * lets readers use a snapshot without holding a lock.
 */
#include "server/rules/rule_set.hpp"

#include <algorithm>

namespace tolvane_server::rules {

using tolvane_core::RuleRow;

// Cuts at the first dot and drops trailing stars: "run.failed" and "run.*" both give "run", and
// "*" gives an empty key, which file() puts in the wildcard list.
std::string filing_key(std::string_view pattern) {
  std::string_view key = pattern.substr(0, pattern.find('.'));
  while (!key.empty() && key.back() == '*') key.remove_suffix(1);
  return std::string(key);
}

namespace {

void file(RuleIndex& ix, const std::string& pattern, std::int64_t id) {
  std::string key = filing_key(pattern);
  if (key.empty()) ix.wildcard.push_back(id);
  else ix.by_segment[key].push_back(id);
}

}  // namespace

RuleIndex RuleIndex::build(const std::vector<RuleRow>& rows) {
  RuleIndex ix;
  for (const auto& r : rows) {
    // The `unless` patterns are filed as well, because the rule also has to see the events that
    // call it off.
    if (r.spec.unless)
      for (const auto& p : r.spec.unless->events) file(ix, p, r.id);
    // With both `unless` and `at` the `when` patterns are left out; `named` applies the same
    // condition, and the two must stay in step.
    if (r.spec.unless && r.spec.at) continue;
    // No patterns means that any event name will do, so the rule belongs with the wildcards.
    if (r.spec.when.events.empty()) ix.wildcard.push_back(r.id);
    else
      for (const auto& p : r.spec.when.events) file(ix, p, r.id);
  }
  return ix;
}

// The ids are unsorted and may repeat, since a rule is filed once per pattern;
// RulesState::candidates puts that right.
std::vector<std::int64_t> RuleIndex::candidates(std::string_view event_name) const {
  std::vector<std::int64_t> out = wildcard;
  auto it = by_segment.find(std::string(event_name.substr(0, event_name.find('.'))));
  if (it != by_segment.end()) out.insert(out.end(), it->second.begin(), it->second.end());
  return out;
}

// Starts with an empty list and not a null pointer, so readers can dereference a snapshot before
// the first replace().
RulesState::RulesState() : list_(std::make_shared<const RuleList>()) {}

std::optional<RuleRow> RulesState::get(std::int64_t id) const {
  Snapshot s = all();
  for (const auto& r : *s)
    if (r->id == id) return *r;
  return std::nullopt;
}

Snapshot RulesState::all() const {
  std::shared_lock lk(list_mu_);
  return list_;
}

std::vector<std::int64_t> RulesState::candidates(std::string_view event_name) const {
  std::vector<std::int64_t> ids;
  {
    std::shared_lock lk(index_mu_);
    ids = index_.candidates(event_name);
  }
  // Sorted for two reasons: unique() removes only neighbouring duplicates, and `named` searches
  // the result with binary_search.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

void RulesState::replace(RuleIndex index, Snapshot list) {
  {
    std::unique_lock lk(index_mu_);
    std::swap(index_, index);
  }
  {
    std::unique_lock lk(list_mu_);
    std::swap(list_, list);
  }
  // The cache goes last. Cleared before the swaps, it could take in a list computed from the old
  // rows under the new generation.
  std::unordered_map<std::string, std::shared_ptr<const RuleList>> old;
  {
    std::unique_lock lk(named_mu_);
    ++generation_;
    old.swap(named_);
  }
  // The old index, list and cache are released after the locks, by the locals' destructors.
}

// An empty pattern list matches any name. A star counts only at the end, as a prefix test: "run.*"
// compares four characters and so matches "run.failed" but not "run".
bool names_event(const std::vector<std::string>& patterns, std::string_view name) {
  if (patterns.empty()) return true;
  for (const auto& p : patterns) {
    if (!p.empty() && p.back() == '*') {
      if (name.substr(0, p.size() - 1) == std::string_view(p).substr(0, p.size() - 1)) return true;
    } else if (p == name) {
      return true;
    }
  }
  return false;
}

std::shared_ptr<const RuleList> RulesState::named(std::string_view event_name) {
  std::uint64_t gen;
  {
    std::shared_lock lk(named_mu_);
    auto it = named_.find(std::string(event_name));
    if (it != named_.end()) return it->second;
    // Read under the same lock as the failed lookup, so any replacement finished after that shows
    // as a different number below.
    gen = generation_;
  }
  auto ids = candidates(event_name);
  Snapshot snap = all();
  auto out = std::make_shared<RuleList>();
  for (const auto& r : *snap) {
    if (!std::binary_search(ids.begin(), ids.end(), r->id)) continue;
    const auto& spec = r->spec;
    bool when = !(spec.unless && spec.at) && names_event(spec.when.events, event_name);
    bool unless = spec.unless && names_event(spec.unless->events, event_name);
    if (when || unless) out->push_back(r);
  }
  std::unique_lock lk(named_mu_);
  // Kept only when no replacement came in between; the map is bounded by clearing it when full.
  if (gen == generation_) {
    if (named_.size() >= 4096) named_.clear();
    named_.emplace(std::string(event_name), out);
  }
  return out;
}

// An unknown id changes nothing, as the rule may have been removed since it fired.
void RulesState::refresh_counters(std::int64_t id, std::int64_t fire_count, std::optional<std::int64_t> last_fired) {
  std::unique_lock lk(list_mu_);
  auto at = std::find_if(list_->begin(), list_->end(), [&](const auto& r) { return r->id == id; });
  if (at == list_->end()) return;
  // Copy on write: holders of the old snapshot keep it unchanged.
  auto next = std::make_shared<RuleList>(*list_);
  auto row = std::make_shared<RuleRow>(**at);
  row->fire_count = fire_count;
  row->last_fired = last_fired;
  (*next)[static_cast<std::size_t>(at - list_->begin())] = std::move(row);
  Snapshot old = std::move(list_);
  list_ = std::move(next);
  // Released before the cache lock is taken, so this method never holds two locks at once.
  lk.unlock();
  std::unordered_map<std::string, std::shared_ptr<const RuleList>> stale;
  std::unique_lock nl(named_mu_);
  // Cached lists still point to the row with the old counters, so they are dropped, and lists
  // being computed right now are kept out.
  ++generation_;
  stale.swap(named_);
}

tolvane_core::json::Value rule_list_json(const RuleList& list) {
  tolvane_core::json::Array out;
  out.reserve(list.size());
  for (const auto& r : list) out.push_back(tolvane_core::rule_row_to_value(*r));
  return tolvane_core::json::Value(std::move(out));
}

}  // namespace tolvane_server::rules
