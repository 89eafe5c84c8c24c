// The engine pool's views for the queue page: the engines as EngineView records, the runs in line
// with the reason each one cannot start, and the runs about to join the line.
#include <algorithm>

#include "server/engines/supervisor.hpp"
#include "server/engines/supervisor_detail.hpp"

namespace tolvane_server {

namespace {

constexpr double kSlack = 1e-9;
using pool_detail::kSecond;

std::string reason_of_pool(const std::string& name) {
  if (name.starts_with("flow:")) return "max_concurrent";
  if (name.starts_with("backfill:")) return "backfill concurrency";
  return "resource:" + name;
}

}  // namespace

QueueSnapshot Supervisor::queue_snapshot(std::size_t limit) {
  const MonoTime mono = mono_now();
  const std::int64_t wall = wall_now();
  QueueSnapshot out;
  std::lock_guard lk(inner_mu_);
  std::lock_guard rl(res_mu_);

  for (const auto& [id, e] : inner_.engines) {  // std::map: ascending byte order of the id
    if (e.exit_requested && !e.current_run) continue;  // on its way out: nothing left to show
    EngineView v;
    v.id = id;
    if (e.location.local()) {
      v.host = "server";
    } else if (auto w = inner_.workers.find(*e.location.worker); w != inner_.workers.end()) {
      v.host = w->second.name;
    } else {
      v.host = "worker " + std::to_string(*e.location.worker);
    }
    v.slot = e.slot;
    v.status = e.status();
    v.module = e.key.module;
    v.run_id = e.current_run;
    const MonoTime from = e.current_run && e.run_since ? *e.run_since : e.started;
    v.since_secs = mono > from ? (mono - from) / kSecond : 0;
    out.engines.push_back(std::move(v));
  }

  const bool local_room = local_load_locked() < max_engines_.load();
  for (const auto& [_, q] : inner_.queue) {
    if (q.not_before && *q.not_before > wall) continue;  // not in line yet
    ++out.in_line;
    if (out.line.size() >= limit) continue;  // counted, not listed
    LineEntry entry;
    entry.module = q.key.module;
    entry.run_id = q.run_id;
    entry.priority = q.priority;
    entry.position = out.in_line;
    // A run with a start time joins the line at that time.
    entry.joined_at = std::max(q.joined_at, q.not_before.value_or(0));
    if (auto it = inner_.passed_over.find(q.run_id); it != inner_.passed_over.end()) entry.overtaken = it->second;

    for (const auto& [name, amount] : q.needs) {
      if (amount > resources_.free(name) + kSlack) {
        entry.reason = reason_of_pool(name);
        break;
      }
    }
    if (!entry.reason && !local_room) {
      bool idle_of_kind = false;
      for (const auto& [__, e] : inner_.engines)
        if (!e.current_run && !e.exit_requested && e.key == q.key) idle_of_kind = true;
      if (!idle_of_kind) {
        bool offered = false;
        for (const auto& [___, w] : inner_.workers)
          if (w.flows.contains(q.flow_id)) offered = true;
        const bool may_go_remote = q.worker_ok && !inner_.workers.empty();
        entry.reason = may_go_remote && !offered ? "no processor with matching code" : "no processor";
      }
    }
    entry.can_start = !entry.reason;
    out.line.push_back(std::move(entry));
  }
  return out;
}

std::vector<std::pair<std::int64_t, std::int64_t>> Supervisor::joining(std::int64_t now, std::int64_t horizon,
                                                                        std::size_t limit) {
  std::vector<std::pair<std::int64_t, std::int64_t>> out;  // (time, run id) while sorting
  {
    std::lock_guard lk(inner_mu_);
    for (const auto& [_, q] : inner_.queue)
      if (q.not_before && *q.not_before > now && *q.not_before <= horizon) out.emplace_back(*q.not_before, q.run_id);
  }
  std::sort(out.begin(), out.end());
  if (out.size() > limit) out.resize(limit);
  for (auto& [t, id] : out) std::swap(t, id);
  return out;
}

}  // namespace tolvane_server
