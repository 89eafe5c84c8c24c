// Read-only views of the scheduler's loaded schedules for the queue page.
#include <algorithm>

#include "server/schedule/scheduler.hpp"

namespace tolvane_server {

std::vector<Scheduler::Row> Scheduler::paused_loops() const {
  std::vector<Row> out;
  {
    std::shared_lock lk(mu_);
    for (const auto& [_, r] : rows_)
      if (!r.active && std::holds_alternative<tolvane_core::schedule::Continuous>(r.schedule.kind)) out.push_back(r);
  }
  std::sort(out.begin(), out.end(), [](const Row& a, const Row& b) { return a.id < b.id; });
  return out;
}

}  // namespace tolvane_server
