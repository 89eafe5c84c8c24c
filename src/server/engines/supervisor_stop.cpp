// Stopping the engine of a deleted run. A deleted run has no active-run index entry any more, so
// the cancel flag of heartbeats and the cancel escalation of the supervision pass never reach its
// engine; the engine is told to stop here instead, and the run's grants go back to the pool.
#include <csignal>

#include "core/json/value.hpp"
#include "server/engines/engine_proc.hpp"
#include "server/engines/supervisor.hpp"

namespace tolvane_server {

namespace json = tolvane_core::json;

void Supervisor::stop_deleted_run(std::int64_t run_id, std::optional<std::string> engine_id) {
  const auto held = engine_for_run(run_id);
  if (held) engine_id = held->first;
  const auto worker = engine_id ? Location::of_engine(*engine_id).worker : std::nullopt;
  if (worker) {
    command_worker(*worker, json::Value::object({{"cmd", "cancel"}, {"run_id", run_id}, {"engine_id", *engine_id}}));
  } else if (held) {
    // Only an engine the pool holds a record of is signalled: a process id that the run row
    // recorded may by now belong to an unrelated process.
    (void)signal_run_engine(run_id, std::nullopt, SIGTERM);
  }
  run_finished(run_id);
}

bool Supervisor::signal_own_engine(std::int64_t run_id, int sig) {
  // Signalled under the pool's lock: a child is only reaped under it, so until then its pid
  // cannot belong to another process.
  std::lock_guard lk(inner_mu_);
  for (const auto& [_, e] : inner_.engines) {
    if (e.current_run != run_id || !e.location.local() || !e.child) continue;
    if (inner_.to_reap.contains(*e.child)) return false;
    return signal_child_group(*e.child, sig);
  }
  return false;
}

}  // namespace tolvane_server
