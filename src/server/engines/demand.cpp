/*
 * Folds the run queue into groups as runs join and leave, then turns the groups into a tally per
 * engine kind when asked. `join` and `leave` choose the same set or group from the run's own
 * fields, so both need the same run contents. `count` changes nothing in the groups: it builds a
 * fresh tally, which the caller may then order with `line_up` before adding jobs.
 */
#include "server/engines/demand.hpp"

#include "core/time.hpp"

#include <algorithm>
#include <bit>

#include "server/engines/supervisor_detail.hpp"

namespace tolvane_server {

namespace {

using pool_detail::key_id;
using pool_detail::needs_fit;

// How far ahead of now a run with a start time counts: an engine takes about that long to start.
constexpr std::int64_t kHorizon = 5'000'000;

// A run with a start time or a worker pin is looked at on its own at each count.
bool counted_alone(const QueuedRun& run) { return run.not_before || run.pinned_to; }

// Amounts go in by bit pattern, so runs share a group only when their amounts are exactly equal,
// with no rounding through decimal text.
std::string group_of(const QueuedRun& run) {
  std::string group = key_id(run.key);
  for (const auto& [pool, amount] : run.needs) {
    group += '\x01';
    group += pool;
    group += '\x02';
    group += std::to_string(std::bit_cast<std::uint64_t>(amount));
  }
  return group;
}

KindDemand& of_at(DemandTally& t, const EngineKey& key, const QueueKey& at) {
  KindDemand& d = t.of(key);
  if (!d.first || at < *d.first) d.first = at;
  return d;
}

}  // namespace

std::size_t DemandTally::wanted(const EngineKey& key) const {
  auto it = kinds.find(key);
  return it == kinds.end() ? 0 : it->second.count;
}

// Reads `first` unchecked, and a kind made by `count_job` has none, so jobs must be counted after
// this.
void DemandTally::line_up() {
  std::sort(order.begin(), order.end(),
            [&](const EngineKey& a, const EngineKey& b) { return *kinds.at(a).first < *kinds.at(b).first; });
}

void DemandTally::count_job(const EngineKey& key) { ++of(key).count; }

KindDemand& DemandTally::of(const EngineKey& key) {
  auto [it, fresh] = kinds.try_emplace(key);
  if (fresh) {
    it->second.key = key;
    order.push_back(key);
  }
  return it->second;
}

void QueueDemand::join(const QueueKey& at, const QueuedRun& run) {
  if (counted_alone(run)) {
    timed_.insert(at);
    return;
  }
  auto [g, fresh] = groups_.try_emplace(group_of(run));
  if (fresh) {
    g->second.key = run.key;
    g->second.needs = run.needs;
  }
  g->second.members.insert(at);
  if (run.worker_ok) ++g->second.worker_flows[run.flow_id];
}

void QueueDemand::leave(const QueueKey& at, const QueuedRun& run) {
  if (counted_alone(run)) {
    timed_.erase(at);
    return;
  }
  auto g = groups_.find(group_of(run));
  if (g == groups_.end()) return;
  g->second.members.erase(at);
  if (run.worker_ok) {
    auto f = g->second.worker_flows.find(run.flow_id);
    // With two worker runs of flow 7 the count goes 2, 1, then the flow is dropped, so `count`
    // lists no flow without runs.
    if (f != g->second.worker_flows.end() && --f->second == 0) g->second.worker_flows.erase(f);
  }
  if (g->second.members.empty()) groups_.erase(g);
}

DemandTally QueueDemand::count(const std::map<QueueKey, QueuedRun>& queue, const Resources& res,
                               std::int64_t now) const {
  const std::int64_t horizon = tolvane_core::sat_add(std::max<std::int64_t>(now, 0), kHorizon);
  DemandTally t;
  for (const auto& [_, g] : groups_) {
    if (!needs_fit(res, g.needs)) continue;
    // The set is sorted, so its first member is first in line; `leave` erases emptied groups, so
    // there is one.
    KindDemand& d = of_at(t, g.key, *g.members.begin());
    d.count += g.members.size();
    for (const auto& [flow, _n] : g.worker_flows) d.flows.push_back(flow);
  }
  for (const auto& at : timed_) {
    const QueuedRun& r = queue.at(at);
    if (r.not_before && *r.not_before > horizon) continue;
    if (!needs_fit(res, r.needs)) continue;
    // A pin that ends exactly at `now` no longer holds, and the run counts as an ordinary one.
    if (r.pinned_to && now < r.pinned_to->second) {
      t.pinned.emplace_back(r.key, r.pinned_to->first);
      continue;
    }
    KindDemand& d = of_at(t, r.key, at);
    ++d.count;
    if (r.worker_ok) d.flows.push_back(r.flow_id);
  }
  return t;
}

}  // namespace tolvane_server
