// Who may be signalled: only a local engine this server started, by its spawn handle. Any other
// engine is asked through the engine protocol (heartbeat and report answers, the work answer's
// exit) and, when it does not stop, given up. Also the stop of a deleted run's engine: a deleted
// run has no active-run index entry any more, so the cancel flag of heartbeats and the cancel
// escalation of the supervision pass never reach its engine; the engine is told to stop here
// instead, and the run's grants go back to the pool.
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
    // Only an engine this server started is signalled: a process id that the run row or the
    // engine itself reported may belong to any process. Another engine learns from its next
    // heartbeat that the run is gone.
    (void)signal_own_engine(run_id, SIGTERM);
  }
  run_finished(run_id);
}

std::optional<ChildProcess> Supervisor::own_engine(std::int64_t run_id) {
  std::lock_guard lk(inner_mu_);
  for (const auto& [_, e] : inner_.engines)
    if (e.current_run == run_id && e.location.local()) return e.child;
  return std::nullopt;
}

bool Supervisor::signal_own_engine(std::int64_t run_id, int sig) {
  const auto child = own_engine(run_id);
  return child && child->signal(sig);
}

void Supervisor::give_up_engine(const std::string& engine_id) {
  std::lock_guard lk(inner_mu_);
  auto it = inner_.engines.find(engine_id);
  // A child of ours is signalled instead, and leaves through its reap.
  if (it == inner_.engines.end() || !it->second.location.local() || it->second.child) return;
  note_ended_locked(engine_id);
  remove_engine_locked(engine_id);
}

}  // namespace tolvane_server
