// The run queue and the hand-off: runs join and leave the ordered queue, an asking engine is
// handed the first run it may take (or a prepared job, or told to exit), and an undelivered
// hand-off goes back into the queue.
#include <algorithm>
#include <bit>
#include <unordered_set>

#include "server/engines/supervisor.hpp"
#include "server/engines/supervisor_detail.hpp"

namespace tolvane_server {


namespace {

// Whether an engine handed a run now should have its successor started: at its last run before
// the limit, or earlier when the runs it has left, at the pace it has kept so far, would be done
// sooner than a new engine takes to start (as long as this one took). Short runs would otherwise
// see the successor still starting when the engine retires.
bool successor_due(const Engine& eng, MonoTime now, std::uint32_t max_runs) {
  const std::uint64_t done = static_cast<std::uint64_t>(eng.runs_done) + 1;  // with the run handed now
  if (done >= max_runs) return true;
  if (eng.runs_done == 0 || eng.ready_at <= eng.started || now <= eng.ready_at) return false;
  const MonoTime start_cost = eng.ready_at - eng.started;
  const MonoTime per_run = std::max<MonoTime>((now - eng.ready_at) / eng.runs_done, 1);
  return max_runs - done <= static_cast<std::uint64_t>(start_cost / per_run);
}

}  // namespace

namespace json = tolvane_core::json;

namespace {
using pool_detail::kSecond;
using pool_detail::key_id;
using pool_detail::needs_fit;
using pool_detail::same_worker_kind;
}  // namespace

// --- queue -----------------------------------------------------------------------------------

void Supervisor::tally_locked(const QueueKey& k, const QueuedRun& run, bool in) {
  if (run.not_before || run.pinned_to) {
    if (in) inner_.timed.insert(k);
    else inner_.timed.erase(k);
    return;
  }
  std::string group = key_id(run.key);
  for (const auto& [pool, amount] : run.needs) {
    group += '\x01';
    group += pool;
    group += '\x02';
    group += std::to_string(std::bit_cast<std::uint64_t>(amount));
  }
  if (in) {
    auto [g, fresh] = inner_.demand.try_emplace(std::move(group));
    if (fresh) {
      g->second.key = run.key;
      g->second.needs = run.needs;
    }
    g->second.members.insert(k);
    if (run.worker_ok) ++g->second.worker_flows[run.flow_id];
    return;
  }
  auto g = inner_.demand.find(group);
  if (g == inner_.demand.end()) return;
  g->second.members.erase(k);
  if (run.worker_ok) {
    auto f = g->second.worker_flows.find(run.flow_id);
    if (f != g->second.worker_flows.end() && --f->second == 0) g->second.worker_flows.erase(f);
  }
  if (g->second.members.empty()) inner_.demand.erase(g);
}

void Supervisor::push_locked(QueuedRun run) {
  if (inner_.index.contains(run.run_id)) return;
  QueueKey k{run.priority == INT64_MIN ? INT64_MAX : -run.priority, run.order_time, run.run_id};
  inner_.index.emplace(run.run_id, k);
  tally_locked(k, run, true);
  inner_.queue.emplace(k, std::move(run));
}

QueuedRun Supervisor::erase_locked(std::map<QueueKey, QueuedRun>::iterator q) {
  tally_locked(q->first, q->second, false);
  QueuedRun r = std::move(q->second);
  inner_.queue.erase(q);
  return r;
}

std::optional<QueuedRun> Supervisor::remove_locked(std::int64_t run_id) {
  inner_.passed_over.erase(run_id);
  auto it = inner_.index.find(run_id);
  if (it == inner_.index.end()) return std::nullopt;
  auto q = inner_.queue.find(it->second);
  inner_.index.erase(it);
  if (q == inner_.queue.end()) return std::nullopt;
  return erase_locked(q);
}

void Supervisor::enqueue(QueuedRun run) {
  {
    std::lock_guard lk(inner_mu_);
    push_locked(std::move(run));
  }
  signal_work_ready();
}

void Supervisor::enqueue_many(std::vector<QueuedRun> runs) {
  {
    std::lock_guard lk(inner_mu_);
    for (auto& r : runs) push_locked(std::move(r));
  }
  signal_work_ready();
}

bool Supervisor::dequeue_run(std::int64_t run_id) {
  std::lock_guard lk(inner_mu_);
  inner_.wait_reasons.erase(run_id);
  return remove_locked(run_id).has_value();
}

void Supervisor::dequeue_many(const std::vector<std::int64_t>& ids) {
  std::unordered_set<std::int64_t> set(ids.begin(), ids.end());
  std::lock_guard lk(inner_mu_);
  for (auto id : set) {
    remove_locked(id);
    inner_.wait_reasons.erase(id);
  }
}

bool Supervisor::queued(std::int64_t run_id) {
  std::lock_guard lk(inner_mu_);
  return inner_.index.contains(run_id);
}

std::size_t Supervisor::queue_len() {
  std::lock_guard lk(inner_mu_);
  return inner_.queue.size();
}

std::vector<std::int64_t> Supervisor::queue_order() {
  std::lock_guard lk(inner_mu_);
  std::vector<std::int64_t> out;
  for (const auto& [_, q] : inner_.queue) out.push_back(q.run_id);
  return out;
}

std::optional<std::string> Supervisor::wait_reason(std::int64_t run_id) {
  std::lock_guard lk(inner_mu_);
  auto it = inner_.wait_reasons.find(run_id);
  if (it == inner_.wait_reasons.end()) return std::nullopt;
  return it->second;
}

std::uint32_t Supervisor::passed_over(std::int64_t run_id) {
  std::lock_guard lk(inner_mu_);
  auto it = inner_.passed_over.find(run_id);
  return it == inner_.passed_over.end() ? 0 : it->second;
}

void Supervisor::enqueue_job(EngineKey key, json::Value job) {
  {
    std::lock_guard lk(inner_mu_);
    inner_.jobs.push_back({std::move(key), std::move(job)});
  }
  signal_work_ready();
}

void Supervisor::run_finished(std::int64_t run_id) {
  {
    std::lock_guard lk(inner_mu_);
    inner_.handoffs.erase(run_id);
    for (auto& [_, e] : inner_.engines) {
      if (e.current_run != run_id) continue;
      e.current_run.reset();
      ++e.runs_done;
      if (e.key.isolated) e.exit_requested = true;
    }
    remove_locked(run_id);
    inner_.wait_reasons.erase(run_id);
  }
  {
    std::lock_guard lk(res_mu_);
    resources_.release_all(run_id);
  }
  signal_work_ready();
}

std::vector<std::int64_t> Supervisor::take_queued_for_key(const EngineKey& key) {
  std::lock_guard lk(inner_mu_);
  std::vector<std::int64_t> ids;
  for (const auto& [_, q] : inner_.queue)
    if (q.key == key) ids.push_back(q.run_id);
  for (auto id : ids) {
    remove_locked(id);
    inner_.wait_reasons.erase(id);
  }
  return ids;
}

std::vector<std::int64_t> Supervisor::take_queued_and_forget(const EngineKey& key, const std::string& engine_id) {
  std::vector<std::int64_t> ids;
  {
    std::lock_guard lk(inner_mu_);
    for (const auto& [_, q] : inner_.queue)
      if (q.key == key) ids.push_back(q.run_id);
    for (auto id : ids) {
      remove_locked(id);
      inner_.wait_reasons.erase(id);
    }
    remove_engine_locked(engine_id);
  }
  return ids;
}

// --- hand-off --------------------------------------------------------------------------------

std::optional<std::int64_t> Supervisor::module_time(const EngineKey& key) {
  const MonoTime now = mono_now();
  {
    std::lock_guard lk(mtime_mu_);
    if (auto it = mtime_cache_.find(key); it != mtime_cache_.end()) {
      const MonoTime age = now - it->second.first;
      if (age < kSecond) return it->second.second;
    }
  }
  auto t = module_mtime(key);
  std::lock_guard lk(mtime_mu_);
  mtime_cache_[key] = {now, t};
  return t;
}

WorkDecision Supervisor::take_work(const std::string& id, std::int64_t pid, const EngineKey& key) {
  const Location loc = Location::of_engine(id);
  std::optional<std::int64_t> mtime;
  if (loc.local()) mtime = module_time(key);

  WorkDecision out;
  SpawnList successor;
  {
    std::lock_guard lk(inner_mu_);
    auto it = inner_.engines.find(id);
    // A request an engine left waiting when it ended (its connection may be gone with it, or not
    // yet seen closed) takes nothing: a run handed to it would be claimed for no one. The engine
    // is either known to have ended, or a child of ours that has exited and waits to be reaped.
    if (it == inner_.engines.end() ? inner_.ended.contains(id) : it->second.child && it->second.child->exited()) {
      out.kind = WorkKind::Exit;
      return out;
    }
    if (it == inner_.engines.end()) {
      Engine e = new_engine(id, key, pid, std::nullopt, true, loc.local() ? mtime : std::nullopt);
      e.location = loc;
      e.slot = free_slot_locked(loc);
      it = inner_.engines.emplace(id, std::move(e)).first;
    }
    Engine& eng = it->second;
    const MonoTime now_mono = mono_now();

    auto refresh = [&] {
      if (loc.local()) inner_.start_backoff.erase(eng.key);
      eng.last_active = now_mono;
      // The pid of a process we started is known; a reported one is only kept for engines we
      // did not start.
      if (!eng.child) eng.pid = pid;
      eng.ready = true;
      if (eng.ready_at == 0) eng.ready_at = now_mono;
      if (eng.current_run) {
        // Asking again while holding a run: the run was not ended through the pool. Its grants
        // go back; an undelivered hand-off returns to the queue, a delivered one is reported to
        // the caller, which decides the run's fate from its state.
        const std::int64_t r = *eng.current_run;
        {
          std::lock_guard rl(res_mu_);
          resources_.release_all(r);
        }
        if (auto h = inner_.handoffs.find(r); h != inner_.handoffs.end()) {
          QueuedRun back = std::move(h->second);
          inner_.handoffs.erase(h);
          push_locked(std::move(back));
        } else {
          out.abandoned_run = r;
        }
      }
      eng.current_run.reset();
      eng.run_since.reset();
      eng.draining_since.reset();
    };
    auto exit_now = [&] {
      remove_engine_locked(id);
      out.kind = WorkKind::Exit;
    };

    // Hand-off of run r under the inner and resources locks.
    auto hand_off = [&](std::map<QueueKey, QueuedRun>::iterator q, const std::vector<std::int64_t>& held) {
      inner_.index.erase(q->second.run_id);
      QueuedRun run = erase_locked(q);
      inner_.passed_over.erase(run.run_id);
      for (auto h : held) ++inner_.passed_over[h];
      resources_.acquire(run.run_id, run.needs);
      inner_.wait_reasons.erase(run.run_id);
      eng.current_run = run.run_id;
      eng.run_since = now_mono;
      out.kind = WorkKind::Run;
      out.run_id = run.run_id;
      inner_.handoffs.insert_or_assign(run.run_id, std::move(run));
      // Near engine_max_runs the engine's successor starts while it runs, so that no run waits
      // for a cold engine when it retires; the limit and the retirement stay as they are. The
      // successor is a live process as well, so it starts only into a free place: in a full
      // pool it is started in the place the engine gives up, once it has ended.
      if (loc.local() && eng.child && !eng.key.isolated && !eng.replaced &&
          successor_due(eng, now_mono, engine_max_runs_) && room_for_locked(eng.key) > 0) {
        eng.replaced = true;
        spawn_for_locked(eng.key, successor);
      }
    };

    if (loc.worker) {
      const std::int64_t w = *loc.worker;
      const std::size_t load = worker_load_locked(w);
      auto ws = inner_.workers.find(w);
      if (ws == inner_.workers.end()) {
        out.kind = WorkKind::Idle;
      } else {
        refresh();
        const WorkerSlot& slot = ws->second;
        if (eng.exit_requested || eng.runs_done >= engine_max_runs_ || slot.state != "online" ||
            (load > slot.processors && eng.adopted)) {
          exit_now();
        } else {
          const std::int64_t now = wall_now();
          std::lock_guard rl(res_mu_);
          std::vector<std::int64_t> held;
          out.kind = WorkKind::Idle;
          for (auto q = inner_.queue.begin(); q != inner_.queue.end(); ++q) {
            const QueuedRun& r = q->second;
            if (r.not_before && *r.not_before > now) continue;
            if (!r.worker_ok) continue;
            if (!slot.flows.contains(r.flow_id)) continue;
            if (!same_worker_kind(r.key, key)) continue;
            if (slot.broken_modules.contains(r.key.module)) continue;
            if (r.pinned_to && r.pinned_to->first != w && now < r.pinned_to->second) continue;
            if (!needs_fit(resources_, r.needs)) {
              held.push_back(r.run_id);
              continue;
            }
            hand_off(q, held);
            break;
          }
        }
      }
    } else {
      std::size_t load = local_load_locked();
      refresh();
      if ((eng.module_mtime && mtime && *eng.module_mtime != *mtime) || eng.exit_requested ||
          eng.runs_done >= engine_max_runs_ || (load > max_engines_.load() && eng.adopted)) {
        exit_now();
      } else {
        bool job_taken = false;
        for (auto j = inner_.jobs.begin(); j != inner_.jobs.end(); ++j) {
          if (j->key == eng.key) {
            out.kind = WorkKind::Job;
            out.job = std::move(j->job);
            inner_.jobs.erase(j);
            job_taken = true;
            break;
          }
        }
        if (!job_taken) {
          const std::int64_t now = wall_now();
          std::lock_guard rl(res_mu_);
          std::vector<std::int64_t> held;
          // Free places not promised to any kind (this one's included); each kind waiting ahead
          // in line is left one of them.
          std::size_t room = room_for_locked(eng.key);
          if (auto own = inner_.making_way.find(eng.key); own != inner_.making_way.end())
            room = room > own->second ? room - own->second : 0;
          std::set<std::string> noted;
          const auto idle_keys = idle_key_ids_locked();
          const std::string mine = key_id(eng.key);
          // An engine we started gives up its place to another kind only once it has served for
          // as long as it took to start; until then it goes on with runs of its own kind further
          // down the line. Where kinds alternate in line and the ceiling is below their number,
          // an engine would otherwise be started for nearly every run; this way a start is paid
          // for by as much use, and the other kind waits at most about one start time longer.
          const bool settling =
              eng.child && eng.ready_at > eng.started && now_mono - eng.ready_at < eng.ready_at - eng.started;
          std::optional<EngineKey> yield_to;
          out.kind = WorkKind::Idle;
          for (auto q = inner_.queue.begin(); q != inner_.queue.end(); ++q) {
            const QueuedRun& r = q->second;
            if (r.not_before && *r.not_before > now) continue;
            if (r.pinned_to && now < r.pinned_to->second) continue;
            if (!needs_fit(resources_, r.needs)) {
              held.push_back(r.run_id);
              continue;
            }
            const std::string rk = key_id(r.key);
            if (rk == mine) {
              hand_off(q, held);
              break;
            }
            if (noted.contains(rk)) continue;
            // A place is already on its way for that kind (promised, or an engine starting).
            if (inner_.making_way.contains(r.key) || inner_.starting.contains(r.key)) {
              noted.insert(rk);
              continue;
            }
            if (idle_keys.contains(rk)) {
              bool other = false;
              for (const auto& [oid, o] : inner_.engines)
                if (oid != id && o.key == r.key && !o.current_run && !o.exit_requested) other = true;
              if (other) {
                noted.insert(rk);
                continue;
              }
            }
            if (room > 0) {
              noted.insert(rk);
              --room;
              continue;
            }
            if (settling) {
              if (!yield_to) yield_to = r.key;
              noted.insert(rk);
              continue;
            }
            // The asking engine makes way; the place it frees is promised to the waiting kind.
            ++inner_.making_way[r.key];
            exit_now();
            break;
          }
          // Nothing of its own kind to do: it makes way at once after all.
          if (yield_to && out.kind == WorkKind::Idle) {
            ++inner_.making_way[*yield_to];
            exit_now();
          }
        }
      }
    }
  }
  if (!successor.empty()) {
    Started started = spawn_all(successor);
    std::lock_guard lk(inner_mu_);
    finish_starting_locked(successor);
    register_engines_locked(started);
  }
  return out;
}

void Supervisor::handoff_done(std::int64_t run_id) {
  std::lock_guard lk(inner_mu_);
  inner_.handoffs.erase(run_id);
}

std::optional<ClaimHolder> Supervisor::claim_holder(std::int64_t run_id, const std::optional<std::string>& code) {
  std::lock_guard lk(inner_mu_);
  for (auto& [_, e] : inner_.engines) {
    if (e.current_run != run_id) continue;
    ClaimHolder h;
    h.slot = e.slot;
    h.worker = e.location.worker;
    if (h.worker)
      if (auto w = inner_.workers.find(*h.worker); w != inner_.workers.end()) h.worker_name = w->second.name;
    if (code) {
      if (!e.code) {
        e.code = code;
      } else if (*e.code != *code) {
        // It imported its module before the change: it retires the way engines past their
        // limits do, and an engine of the new code takes the run.
        e.exit_requested = true;
        h.stale = true;
      }
    }
    return h;
  }
  return std::nullopt;
}

bool Supervisor::in_handoff(std::int64_t run_id) {
  std::lock_guard lk(inner_mu_);
  return inner_.handoffs.contains(run_id);
}

void Supervisor::undo_handoff(std::int64_t run_id) {
  {
    std::lock_guard lk(inner_mu_);
    auto h = inner_.handoffs.find(run_id);
    if (h == inner_.handoffs.end()) return;
    QueuedRun run = std::move(h->second);
    inner_.handoffs.erase(h);
    for (auto& [_, e] : inner_.engines)
      if (e.current_run == run_id) {
        e.current_run.reset();
        e.run_since.reset();
      }
    push_locked(std::move(run));
  }
  {
    std::lock_guard lk(res_mu_);
    resources_.release_all(run_id);
  }
  signal_work_ready();
}

}  // namespace tolvane_server
