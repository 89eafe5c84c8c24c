// The supervision pass: reaps ended engines and loses their runs, loses runs that went silent,
// notes why queued runs wait (and moves them to AwaitingResource), escalates cancels, takes
// silent workers offline and tops up capacity.
#include <signal.h>

#include <algorithm>

#include "core/state.hpp"
#include "server/engines/supervisor.hpp"
#include "server/engines/supervisor_detail.hpp"

namespace tolvane_server {

namespace json = tolvane_core::json;
using tolvane_core::StateType;

namespace {
using pool_detail::kSecond;
using pool_detail::kWorkerIdleLimit;
using pool_detail::kWorkerStartLimit;
using pool_detail::key_id;
}  // namespace

// --- supervision -----------------------------------------------------------------------------

namespace {

// A run whose engine is gone, or went silent, is lost: Cancelled when its cancel was asked for,
// else crashed.
void lose_run(SupervisionHost& host, const ActiveRunView& r) {
  if (r.cancel_requested)
    host.cancel_run(r.run_id, "cancelled");
  else
    host.crash_run(r.run_id, "engine process exited unexpectedly");
}

// The runs of ended engines. One the engine never started (it ended between the hand-off and
// Running, say with a request still waiting) goes back to the queue instead of crashing.
void settle_orphaned_runs(SupervisionHost& host, const std::vector<std::int64_t>& orphaned) {
  for (const std::int64_t run_id : orphaned) {
    auto r = host.active_run(run_id);
    if (!r || tolvane_core::is_terminal(r->type)) continue;
    if (!r->cancel_requested && (r->type == StateType::Scheduled || r->type == StateType::Pending))
      host.requeue_run(run_id);
    else
      lose_run(host, *r);
  }
}

// The noted runs still queued move to Scheduled/AwaitingResource, "resource.exhausted" recorded
// for those that wait for a resource. The moves go to the store a group at a time, so that a long
// queue's waits share their commits instead of taking one write each.
void move_to_awaiting_resource(SupervisionHost& host, const std::vector<std::pair<std::int64_t, std::string>>& noted) {
  constexpr std::size_t kWaitGroup = 16;
  std::vector<SupervisionHost::ResourceWait> waits;
  auto move_waits = [&] {
    const auto applied = host.await_resources(waits);
    for (std::size_t i = 0; i < waits.size() && i < applied.size(); ++i)
      if (applied[i] && waits[i].reason != "no engine slot")
        host.resource_exhausted(waits[i].run_id, waits[i].flow_id, waits[i].reason);
    waits.clear();
  };
  for (const auto& [id, reason] : noted) {
    auto r = host.active_run(id);
    if (!r || !may_await_resource(r->type, r->state_name, r->engine_id.has_value())) continue;
    const bool slot = reason == "no engine slot";
    waits.push_back({id, r->flow_id, slot ? reason : "waiting for " + reason, reason});
    if (waits.size() == kWaitGroup) move_waits();
  }
  if (!waits.empty()) move_waits();
}

}  // namespace

void Supervisor::supervise_once(SupervisionHost& host) {
  std::lock_guard pass(pass_mu_);
  const MonoTime now = mono_now();
  settle_orphaned_runs(host, reap_ended_engines(now));
  hand_over_idle_places(now);
  const auto runs = host.active_runs();
  lose_silent_runs(host, runs, now);
  move_to_awaiting_resource(host, note_wait_reasons());
  escalate_cancels(host, runs, now);
  take_silent_workers_offline(host, now);
  // Capacity, for queued runs and for jobs waiting for an engine of their kind (a job may be all
  // that waits, its kind's place freed only now that a retired engine has ended).
  if (work_waiting()) ensure_capacity();
}

// Removes the records of engines that ended (our children reaped, other local engines whose pid
// is gone, worker engines that never appeared or sat idle too long) and answers the runs they held.
Supervisor::Orphans Supervisor::reap_ended_engines(MonoTime now) {
  Orphans orphaned;
  std::lock_guard lk(inner_mu_);
  reap_pending_locked();
  std::vector<std::string> dead;
  for (auto& [id, e] : inner_.engines) {
    bool is_dead = false;
    if (e.location.worker) {
      if (!e.ready && now - e.started > kWorkerStartLimit) is_dead = true;
      else if (e.ready && !e.current_run && now - e.last_active > kWorkerIdleLimit) is_dead = true;
    } else if (e.child) {
      if (e.child->try_reap()) {
        e.child.reset();  // reaped: nothing left to wait for
        is_dead = true;
        if (!e.ready) {
          // It ended without ever asking for work: wait before starting the next one of its
          // kind, longer each time (1 s doubling to 30 s), instead of replacing it at once.
          auto& [count, until] = inner_.start_backoff[e.key];
          count = std::min(count + 1, 6u);
          until = now + std::min<MonoTime>(kSecond << (count - 1), 30 * kSecond);
        }
      }
    } else {
      // Not started by us: only the existence test of the pid it reported, which sends nothing.
      is_dead = !e.pid || !pid_alive(*e.pid);
    }
    if (is_dead) {
      dead.push_back(id);
      if (e.current_run) orphaned.push_back(*e.current_run);
    }
  }
  for (const auto& id : dead) {
    if (inner_.engines.at(id).location.local()) note_ended_locked(id);
    remove_engine_locked(id);
  }
  return orphaned;
}

// An engine whose successor, started ahead, waits ready for its place, and that has had nothing
// to do for a second, retires now: the successor takes the place, and no process stays beyond the
// ceiling while the work has stopped short of the engine's limit.
void Supervisor::hand_over_idle_places(MonoTime now) {
  bool handed = false;
  {
    std::lock_guard lk(inner_mu_);
    for (auto& [id, e] : inner_.engines)
      if (e.replaced && !e.current_run && !e.exit_requested && now - e.last_active >= kSecond &&
          ready_successor_locked(id)) {
        e.exit_requested = true;
        handed = true;
      }
  }
  if (handed) signal_work_ready();
}

// Running and Cancelling runs whose engine stopped reporting are lost.
void Supervisor::lose_silent_runs(SupervisionHost& host, const std::vector<ActiveRunView>& runs, MonoTime now) {
  const MonoTime lost = heartbeat_ * 3;
  for (const auto& r : runs) {
    if ((r.type != StateType::Running && r.type != StateType::Cancelling) || !r.engine_pid) continue;
    // Engines report an idle run every 5 seconds whatever the server's heartbeat setting, so a
    // worker's run is only lost after the workers' silence limit.
    const bool on_worker = r.engine_id && Location::of_engine(*r.engine_id).worker;
    if (now - r.last_seen <= (on_worker ? worker_silence_limit() : lost)) continue;
    if (on_worker) {
      forget_engine(*r.engine_id);
      lose_run(host, r);
    } else if (!own_child_holds(r.run_id)) {
      lose_run(host, r);
    }
  }
}

// Whether a local engine we started, and that lives, holds the run. A process we started is
// tracked by its child handle (the reaping step removed those that exited), so it is trusted while
// it lives. Any other pid is only a number that may have been reused since (after a restart,
// say); a run whose engine is not our child and that stopped reporting is lost instead of being
// kept Running forever.
bool Supervisor::own_child_holds(std::int64_t run_id) {
  std::lock_guard lk(inner_mu_);
  for (const auto& [_, e] : inner_.engines)
    if (e.current_run == run_id && e.location.local() && e.child) return true;
  return false;
}

// Why each queued run that may start now cannot: the resource that is short, or "no engine slot"
// when the pool is full and no engine of its kind is idle. Answers the runs whose reason is new or
// changed, and keeps the reasons for the queue page.
std::vector<std::pair<std::int64_t, std::string>> Supervisor::note_wait_reasons() {
  std::vector<std::pair<std::int64_t, std::string>> noted;
  const std::int64_t wall = wall_now();
  std::lock_guard lk(inner_mu_);
  std::lock_guard rl(res_mu_);
  bool no_slot = local_load_locked() >= max_engines_.load();
  if (no_slot)
    for (const auto& [_, e] : inner_.engines)
      if (!e.current_run && !e.exit_requested) no_slot = false;
  const auto idle = idle_key_ids_locked();
  pool_detail::FitMemo fit(resources_);
  for (const auto& [_, q] : inner_.queue) {
    if (q.not_before && *q.not_before > wall) continue;
    std::optional<std::string> reason = fit.short_of(q.needs);
    if (!reason && no_slot && !idle.contains(key_id(q.key))) reason = "no engine slot";
    if (!reason) continue;
    auto it = inner_.wait_reasons.find(q.run_id);
    if (it == inner_.wait_reasons.end() || it->second != *reason) noted.emplace_back(q.run_id, *reason);
  }
  for (const auto& [id, reason] : noted) inner_.wait_reasons[id] = reason;
  return noted;
}

// Cancelling runs whose engine has not stopped them: asked to stop after the grace time, killed
// (or given up) after twice that.
void Supervisor::escalate_cancels(SupervisionHost& host, const std::vector<ActiveRunView>& runs, MonoTime now) {
  const MonoTime grace = cancel_grace_;
  const MonoTime kill = cancel_grace_ * 2;
  for (const auto& r : runs) {
    if (r.type != StateType::Cancelling || !r.cancel_requested_at) continue;
    const MonoTime elapsed = now - *r.cancel_requested_at;
    if (!r.engine_pid) {
      host.cancel_run(r.run_id, std::nullopt);
      continue;
    }
    const auto worker = r.engine_id ? Location::of_engine(*r.engine_id).worker : std::nullopt;
    if (worker) {
      if (elapsed > kill) {
        host.cancel_run(r.run_id, "the worker did not stop the run in time");
      } else if (elapsed > grace && !r.stop_sent_at) {
        command_worker(*worker, json::Value::object({{"cmd", "cancel"},
                                                     {"run_id", r.run_id},
                                                     {"engine_id", *r.engine_id}}));
        host.mark_stop_sent(r.run_id, now);
      }
    } else if (const auto child = own_engine(r.run_id)) {
      // An engine this server started: signalled by its spawn handle.
      if (elapsed > kill) {
        (void)child->signal(SIGKILL);
        host.cancel_run(r.run_id, "killed");
      } else if (elapsed > grace && !r.stop_sent_at) {
        (void)child->signal(SIGTERM);
        host.mark_stop_sent(r.run_id, now);
      }
    } else if (elapsed > kill) {
      // Any other local engine (adopted after a restart, started by hand) is never signalled:
      // the cancel reaches it through its heartbeat and report answers. One that did not stop
      // the run in time is given up (its next work request is told to exit) and the run is
      // lost: Cancelled, as a lost run whose cancel was asked for.
      if (r.engine_id) give_up_engine(*r.engine_id);
      else if (const auto held = engine_for_run(r.run_id)) give_up_engine(held->first);
      host.cancel_run(r.run_id, "cancelled");
    }
  }
}

// Workers silent for longer than their limit go offline, and the server records it.
void Supervisor::take_silent_workers_offline(SupervisionHost& host, MonoTime now) {
  std::vector<std::pair<std::int64_t, std::string>> offline;
  {
    std::lock_guard lk(inner_mu_);
    for (auto& [id, w] : inner_.workers)
      if (w.state != "offline" && now - w.last_heartbeat > worker_silence_limit()) offline.emplace_back(id, w.name);
  }
  for (const auto& [id, name] : offline) {
    take_offline_now(id);
    host.worker_offline(id, name);
  }
}

}  // namespace tolvane_server
