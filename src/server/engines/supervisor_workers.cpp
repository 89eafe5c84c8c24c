// The engine pool's side of the worker commands: slot state and processor changes, forgetting a
// worker, handing back undelivered commands and the runs that stand in line.
#include <algorithm>
#include <tuple>

#include "server/engines/supervisor.hpp"
#include "server/engines/supervisor_detail.hpp"

namespace tolvane_server {

namespace json = tolvane_core::json;

namespace {
constexpr MonoTime kWorkerHeartbeat = 5'000'000;  // the interval registration announces
using pool_detail::kWorkerAppearGrace;
}

// The heartbeat interval is at least five million ticks, so the limit is three missed beats of the
// slower interval: with heartbeat_ at 2'000'000 it is 15'000'000, with 10'000'000 it is
// 30'000'000. A small heartbeat_ thus cannot make a worker look silent between two beats it was
// told to send.
MonoTime Supervisor::worker_silence_limit() const { return std::max(heartbeat_, kWorkerHeartbeat) * 3; }

// Returns false for an unknown worker and changes nothing then. Engines that hold a run are left
// alone whatever the new state is.
bool Supervisor::set_worker_slot_state(std::int64_t id, const std::string& state) {
  {
    std::lock_guard lk(inner_mu_);
    auto it = inner_.workers.find(id);
    if (it == inner_.workers.end()) return false;
    WorkerSlot& w = it->second;
    w.state = state;
    if (state != "online") {
      // Spawn commands still waiting for delivery would start engines on a worker that should get
      // no new ones; other commands stay queued.
      std::erase_if(w.commands, [](const json::Value& c) {
        const json::Value* cmd = c.find("cmd");
        return cmd && cmd->is_string() && cmd->as_string() == "spawn";
      });
      // With no run and never ready, these entries have nothing to wind down, so they go at once.
      // location.worker is optional, and an empty one never equals id, so local engines are not
      // touched.
      std::erase_if(inner_.engines, [&](const auto& e) {
        return e.second.location.worker == id && !e.second.current_run && !e.second.ready;
      });
      // Runs after the erase, so only engines that had become ready are left to be asked to exit.
      for (auto& [_, e] : inner_.engines)
        if (e.location.worker == id && !e.current_run) e.exit_requested = true;
    }
  }
  signal_work_ready();
  return true;
}

void Supervisor::set_worker_slot_processors(std::int64_t id, unsigned processors) {
  {
    std::lock_guard lk(inner_mu_);
    if (auto it = inner_.workers.find(id); it != inner_.workers.end()) it->second.processors = processors;
  }
  signal_work_ready();
}

// Returns the runs that were on the worker's engines; their engine entries are gone by then, so
// the caller has to settle these runs.
std::vector<std::int64_t> Supervisor::remove_worker(std::int64_t id) {
  std::vector<std::int64_t> runs;
  {
    std::lock_guard lk(inner_mu_);
    inner_.workers.erase(id);
    // Must come before the erase below, because the engine entry is where the run id is read from.
    for (const auto& [_, e] : inner_.engines)
      if (e.location.worker == id && e.current_run) runs.push_back(*e.current_run);
    std::erase_if(inner_.engines, [&](const auto& e) { return e.second.location.worker == id; });
  }
  return runs;
}

// Puts commands taken by worker_heartbeat back when they were not delivered. If the worker has
// been removed meanwhile, they are dropped.
void Supervisor::return_commands(std::int64_t id, std::vector<json::Value> commands) {
  if (commands.empty()) return;
  std::lock_guard lk(inner_mu_);
  auto it = inner_.workers.find(id);
  if (it == inner_.workers.end()) return;
  auto& pending = it->second.commands;
  // The returned commands are older than those queued since, so they go in front to keep the
  // order: returned a, b and pending c give a, b, c.
  commands.insert(commands.end(), std::make_move_iterator(pending.begin()), std::make_move_iterator(pending.end()));
  pending = std::move(commands);
}

std::vector<std::int64_t> Supervisor::runs_in_line(std::size_t limit) {
  const std::int64_t now = wall_now();
  std::lock_guard lk(inner_mu_);
  std::vector<std::int64_t> out;
  for (const auto& [_, q] : inner_.queue) {
    if (out.size() >= limit) break;
    // A run whose start time is still ahead is skipped without using up the limit.
    if (q.not_before && *q.not_before > now) continue;
    out.push_back(q.run_id);
  }
  return out;
}

std::vector<Engine> Supervisor::worker_engines(std::int64_t id) {
  std::vector<Engine> out;
  {
    std::lock_guard lk(inner_mu_);
    // Leaves out engines asked to exit that hold no run, but keeps an exiting one until its run
    // ends. The entries are copies, so the caller can use them without the lock.
    for (const auto& [_, e] : inner_.engines)
      if (e.location.worker == id && !(e.exit_requested && !e.current_run)) out.push_back(e);
  }
  std::sort(out.begin(), out.end(),
            [](const Engine& a, const Engine& b) { return std::tie(a.slot, a.id) < std::tie(b.slot, b.id); });
  return out;
}


// --- registration and heartbeats -------------------------------------------------------------

void Supervisor::sync_worker(std::int64_t id, std::string name, unsigned processors, std::string state,
                             std::set<std::int64_t> flows) {
  {
    std::lock_guard lk(inner_mu_);
    // Creates the slot on first registration. For a known worker the fields below are overwritten,
    // while its queued commands and broken modules survive.
    WorkerSlot& w = inner_.workers[id];
    w.name = std::move(name);
    w.state = std::move(state);
    w.flows = std::move(flows);
    w.processors = processors == 0 ? 1 : processors;
    w.last_heartbeat = mono_now();
  }
  signal_work_ready();
}

// Takes the ids of the engines the worker says are running, drops idle entries it no longer has
// and hands over the queued commands. An empty optional means the worker is unknown, which differs
// from an empty list, where there is just nothing to do.
std::optional<std::vector<json::Value>> Supervisor::worker_heartbeat(std::int64_t id,
                                                                     const std::vector<std::string>& running) {
  std::vector<json::Value> cmds;
  {
    std::lock_guard lk(inner_mu_);
    auto it = inner_.workers.find(id);
    if (it == inner_.workers.end()) return std::nullopt;
    WorkerSlot& w = it->second;
    const MonoTime now = mono_now();
    w.last_heartbeat = now;
    // Only offline is undone by a heartbeat; any other state stays as it was set.
    if (w.state == "offline") w.state = "online";
    cmds = std::move(w.commands);
    // A moved-from vector has no guaranteed content, so it is emptied explicitly; otherwise
    // commands might be delivered twice.
    w.commands.clear();
    std::set<std::string> seen(running.begin(), running.end());
    std::vector<std::string> gone;
    for (const auto& [eid, e] : inner_.engines) {
      // An engine with a run is kept even when the worker does not report it, so a beat never
      // loses a run here.
      if (e.location.worker != id || e.current_run || seen.contains(eid)) continue;
      // A newly started engine may not have appeared on the worker yet, so it gets a grace period
      // from its start. One that was ready and is now missing is dropped without waiting.
      if (!e.ready && now - e.started <= kWorkerAppearGrace) continue;
      gone.push_back(eid);
    }
    // Erasing inside the loop above would invalidate its iterator, hence the separate list.
    for (const auto& eid : gone) inner_.engines.erase(eid);
  }
  signal_work_ready();
  return cmds;
}

void Supervisor::command_worker(std::int64_t worker_id, json::Value command) {
  std::lock_guard lk(inner_mu_);
  auto it = inner_.workers.find(worker_id);
  if (it != inner_.workers.end()) it->second.commands.push_back(std::move(command));
}

// Harder than set_worker_slot_state: every queued command is discarded, and idle engines are
// removed outright instead of being asked to exit. Engines with a run stay, so the run can still
// be found.
void Supervisor::take_offline_now(std::int64_t id) {
  std::lock_guard lk(inner_mu_);
  if (auto it = inner_.workers.find(id); it != inner_.workers.end()) {
    it->second.state = "offline";
    it->second.commands.clear();
  }
  std::erase_if(inner_.engines, [&](const auto& e) { return e.second.location.worker == id && !e.second.current_run; });
}

void Supervisor::clear_broken(std::int64_t id) {
  std::lock_guard lk(inner_mu_);
  if (auto it = inner_.workers.find(id); it != inner_.workers.end()) it->second.broken_modules.clear();
}

void Supervisor::mark_broken(std::int64_t id, const std::string& module) {
  std::lock_guard lk(inner_mu_);
  if (auto it = inner_.workers.find(id); it != inner_.workers.end()) it->second.broken_modules.insert(module);
}

std::optional<std::string> Supervisor::worker_name(std::int64_t id) {
  std::lock_guard lk(inner_mu_);
  auto it = inner_.workers.find(id);
  if (it == inner_.workers.end()) return std::nullopt;
  return it->second.name;
}

// If two workers share a name, the first one in map order is returned.
std::optional<std::int64_t> Supervisor::worker_by_name(std::string_view name) {
  std::lock_guard lk(inner_mu_);
  for (const auto& [id, w] : inner_.workers)
    if (w.name == name) return id;
  return std::nullopt;
}

std::vector<WorkerRow> Supervisor::workers_snapshot() {
  std::lock_guard lk(inner_mu_);
  std::vector<WorkerRow> out;
  for (const auto& [id, w] : inner_.workers) {
    WorkerRow r{id, w.name, w.state, w.processors, 0, 0};
    // Idle here means without a run, so engines still starting or asked to exit count too, unlike
    // in worker_engines.
    for (const auto& [_, e] : inner_.engines)
      if (e.location.worker == id) (e.current_run ? r.running : r.idle)++;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace tolvane_server
