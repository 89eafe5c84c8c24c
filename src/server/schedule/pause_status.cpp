/*
 * Builds the answer about the global pause and writes it as JSON. status copies the pause fields
 * from the scheduler's record, then, only while the scheduler reports itself paused, narrows the
 * index's active runs to the held ones with marks read from the store.
 */
#include "server/schedule/pause_status.hpp"

#include "core/json/write.hpp"
#include "server/schedule/scheduler.hpp"
#include "server/state.hpp"
#include "store/read/read.hpp"
#include "store/store.hpp"

namespace tolvane_server::sched {

namespace json = tolvane_core::json;

std::string SchedulerStatus::to_json() const {
  return json::write_to_string([&](json::Writer& w) {
    w.begin_object();
    w.field("paused", paused);
    w.field("since", since);
    w.field("reason", reason);
    w.field("until", until);
    w.field("suppress_rules", suppress_rules);
    w.field("held", held);
    w.end_object();
  });
}

SchedulerStatus status(const std::shared_ptr<AppState>& state) {
  SchedulerStatus out;
  Scheduler* s = scheduler_of(*state);
  if (!s) return out;
  if (auto p = s->pause_record()) {
    out.paused = true;
    out.since = p->since;
    out.reason = p->reason;
    out.until = p->until;
    out.suppress_rules = p->suppress_rules;
  }
  if (!s->is_paused()) return out;
  const std::int64_t now = s->now();
  std::vector<std::int64_t> ids;
  for (const auto& e : state->index.active_runs())
    if (e.state.type == tolvane_core::StateType::Scheduled && !e.engine_pid) ids.push_back(e.id);
  if (ids.empty()) return out;
  auto marks = state->store->run_marks(ids);
  if (!marks) return out;
  for (const auto& [_, m] : *marks) {
    // A run counts from the moment its time comes: with now at 1,000, a scheduled time of 1,000
    // can be held, while 1,001 or no scheduled time is passed over.
    if (!m.scheduled_time || *m.scheduled_time > now) continue;
    if (m.state_details) {
      auto skip = m.state_details->find("skip");
      if (skip != m.state_details->end() && skip->second.is_string() && skip->second.as_string() == "user") continue;
    }
    ++out.held;
  }
  return out;
}

}  // namespace tolvane_server::sched
