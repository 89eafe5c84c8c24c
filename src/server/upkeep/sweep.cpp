/*
 * Finds runs in the Running state that have lasted longer than expected and records a
 * "run.overdue" event for them. A pass first trims the shared set of flagged runs against the
 * active index, then reads flows, recent run states and start times in bulk, and finally judges
 * each run from those results. The flagged set carries over between passes and keeps a run from
 * being reported again while it stays flagged.
 */
#include "server/upkeep/sweep.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <string>

#include "core/json/value.hpp"
#include "core/model/flow_options.hpp"
#include "core/state.hpp"
#include "core/time.hpp"
#include "server/runs/health.hpp"
#include "server/state.hpp"
#include "store/read/records.hpp"
#include "store/store.hpp"

namespace tolvane_server::health {

namespace json = tolvane_core::json;

namespace {
// JSON has no notation for NaN or infinity.
json::Value number_or_null(double v) { return std::isfinite(v) ? json::Value(v) : json::Value(); }
}  // namespace

std::size_t sweep_once(AppState& state, std::int64_t now) {
  {
    // The flagged runs that have ended are forgotten; looked up one by one, since the flagged
    // are few and the index may hold many runs waiting for their time.
    std::set<std::int64_t> still;
    for (const std::int64_t id : state.overdue_flagged.marked())
      if (state.index.holds(id)) still.insert(id);
    state.overdue_flagged.keep_only(still);
  }
  const auto active = state.index.active_runs_in({tolvane_core::StateType::Running});
  std::vector<const index::ActiveRun*> running;
  // The pointers refer into `active`, which must outlive them and stay unmodified.
  for (const auto& r : active) running.push_back(&r);
  if (running.empty()) return 0;

  std::vector<std::int64_t> flow_ids, run_ids;
  for (const auto* r : running) {
    flow_ids.push_back(r->flow_id);
    run_ids.push_back(r->id);
  }
  std::sort(flow_ids.begin(), flow_ids.end());
  // `unique` drops only adjacent duplicates, hence the sort: flows 7, 3, 7 become 3, 7.
  flow_ids.erase(std::unique(flow_ids.begin(), flow_ids.end()), flow_ids.end());

  // A failed read counts as empty: the runs concerned wait for the next pass.
  auto flows = state.store->flows_by_ids(flow_ids);
  auto recent = state.store->recent_run_states_many(flow_ids);
  auto starts = state.store->run_start_times(run_ids);
  if (!flows) return 0;

  std::size_t recorded = 0;
  for (const auto* r : running) {
    auto f = flows->find(r->flow_id);
    if (f == flows->end()) continue;
    const auto options = tolvane_core::FlowOptions::from_map(f->second.options);
    static const std::vector<tolvane_store::read::RecentRunState> none;
    const std::vector<tolvane_store::read::RecentRunState>* history = &none;
    if (recent) {
      if (auto it = recent->find(r->flow_id); it != recent->end()) history = &it->second;
    }
    auto expected = expected_duration(options, *history);
    if (!expected) continue;
    if (!starts) continue;
    auto s = starts->find(r->id);
    if (s == starts->end() || !s->second) continue;
    // Microseconds to seconds: a start 90,000,000 before `now` gives 90.0.
    const double elapsed = static_cast<double>(tolvane_core::sat_sub(now, *s->second)) / 1'000'000.0;
    // An elapsed time equal to the expected one is not overdue, and the negated form also skips a
    // NaN.
    if (!(elapsed > expected->first)) continue;
    // Comes after every other check, so a run skipped above stays unflagged and is judged again
    // next pass.
    if (!state.overdue_flagged.insert(r->id)) continue;
    auto payload = json::Value::object({{"expected_seconds", number_or_null(expected->first)},
                                        {"elapsed_seconds", number_or_null(elapsed)},
                                        {"basis", json::Value(expected->second)}});
    best_effort("recording run.overdue", state.record_event("run.overdue", r->id, r->flow_id, std::move(payload)));
    ++recorded;
  }
  return recorded;
}

}  // namespace tolvane_server::health
