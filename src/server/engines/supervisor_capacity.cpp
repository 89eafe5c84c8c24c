// Capacity: how many engines of each kind the queue asks for, starting local engines up to the
// ceiling, making way with idle engines of other kinds, spilling demand onto remote workers, and
// changing the ceiling.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <iterator>
#include <optional>

#include "server/engines/supervisor.hpp"
#include "server/engines/supervisor_detail.hpp"

namespace tolvane_server {

namespace json = tolvane_core::json;

namespace {
using pool_detail::key_id;
using pool_detail::same_worker_kind;
}  // namespace

// --- the local pool's rules -----------------------------------------------------------------
//
// What holds for the local engines at every moment, whoever plans (`ensure_capacity`), hands
// off (`take_work`) or changes the ceiling:
//
// 1. Never more live engine processes than the ceiling. The load counts every process of ours
//    that lives: engines still starting (requested or registered but silent), idle and busy
//    ones, ones told to exit that have not ended yet, and ended children not reaped yet. A new
//    engine is requested only while the load is below the ceiling; a retirement frees its place
//    when the process has ended, not when it is marked. The one exception is a successor started
//    ahead of an engine near its run limit (supervisor_queue.cpp): it is counted in the load, and
//    takes no work until that engine is gone, so engines holding work never exceed the ceiling.
// 2. Only an engine that has asked for work and holds none is retired to make way for another
//    kind, and only when its own kind has more usable engines than its queued work asks for.
//    An engine still starting is never retired: it is about to take the work it was started for.
// 3. A retirement made for a kind promises that kind the place (`making_way`). While the
//    promise stands, other kinds plan without that place, so the room it frees is not taken
//    back by the kind that gave it up, nor by a third one; the promised kind's next engine uses
//    it up. A kind that holds a promise retires no further engine for that place.
// 4. A promise lasts only as long as its kind still lacks engines for its work: it is cut back
//    to what the kind's queued runs and jobs still need, and dropped for a kind that backs off
//    after failed starts.

// --- load and engine starts ------------------------------------------------------------------

std::size_t Supervisor::usable_local_locked(const EngineKey& key) const {
  std::size_t n = 0;
  for (const auto& [_, e] : inner_.engines)
    if (e.location.local() && e.key == key && !e.current_run && !e.exit_requested) ++n;
  if (auto it = inner_.starting.find(key); it != inner_.starting.end()) n += it->second;
  return n;
}

std::size_t Supervisor::local_load_locked() const {
  // Every process of ours that lives counts: an engine still starting, one told to exit that has
  // not ended yet, and a child whose record is gone but that was not reaped. Otherwise a slow
  // start or a slow exit lets the pool start more processes than its ceiling.
  std::size_t n = 0;
  for (const auto& [_, e] : inner_.engines)
    if (e.location.local() && (e.child || !e.exit_requested || e.current_run)) ++n;
  for (const auto& [_, c] : inner_.starting) n += c;
  n += inner_.to_reap.size();
  return n;
}

std::size_t Supervisor::room_for_locked(const EngineKey& key) const {
  std::size_t promised = 0;
  for (const auto& [k, n] : inner_.making_way)
    if (!(k == key)) promised += n;
  const std::size_t used = local_load_locked() + promised;
  const std::size_t ceiling = max_engines_.load();
  return used < ceiling ? ceiling - used : 0;
}

void Supervisor::spawn_for_locked(const EngineKey& key, SpawnList& list) {
  request_spawn_locked(key, list);
  if (auto it = inner_.making_way.find(key); it != inner_.making_way.end() && --it->second == 0)
    inner_.making_way.erase(it);
}

bool Supervisor::make_way_locked(const EngineKey& key,
                                 const std::function<std::size_t(const EngineKey&)>& demand) {
  for (auto& [_, e] : inner_.engines) {
    if (!e.location.local() || !e.ready || e.current_run || e.exit_requested || e.key == key) continue;
    if (usable_local_locked(e.key) <= demand(e.key)) continue;  // its own kind still needs it
    e.exit_requested = true;
    ++inner_.making_way[key];
    return true;
  }
  return false;
}

bool Supervisor::work_waiting() {
  std::lock_guard lk(inner_mu_);
  return !inner_.queue.empty() || !inner_.jobs.empty();
}

bool Supervisor::backing_off_locked(const EngineKey& key) const {
  auto it = inner_.start_backoff.find(key);
  return it != inner_.start_backoff.end() && mono_now() < it->second.second;
}

std::size_t Supervisor::worker_load_locked(std::int64_t worker) const {
  std::size_t n = 0;
  for (const auto& [_, e] : inner_.engines)
    if (e.location.worker == worker && (!e.exit_requested || e.current_run)) ++n;
  return n;
}

std::set<std::string> Supervisor::idle_key_ids_locked() const {
  std::set<std::string> keys;
  for (const auto& [_, e] : inner_.engines)
    if (!e.current_run && !e.exit_requested) keys.insert(key_id(e.key));
  return keys;
}

void Supervisor::request_spawn_locked(const EngineKey& key, SpawnList& list) {
  // An engine adopted from an earlier server of this same process (a host that restarts its
  // server) holds an id of this form already; a new engine never takes it, nor an ended one's.
  std::string id;
  do {
    id = "engine-" + std::to_string(::getpid()) + "-" + std::to_string(inner_.next_engine++);
  } while (inner_.engines.contains(id) || inner_.ended.contains(id));
  ++inner_.starting[key];
  list.emplace_back(std::move(id), key);
}

Supervisor::Started Supervisor::spawn_all(const SpawnList& list) {
  Started out;
  for (const auto& [id, key] : list) {
    // Taken before the process starts: the engine imports this code or newer, so a change in
    // between makes its first hand-off retire it rather than hand it a run of older code.
    auto code = fingerprints_.get(key.source_dir, key.module);
    auto pid = spawn_engine(launch_, id, key);
    if (!pid) {
      std::fprintf(stderr, "tolvane: failed to start engine: %s\n", pid.error().c_str());
      continue;
    }
    out.emplace_back(id, key, *pid, std::move(code));
  }
  return out;
}

void Supervisor::finish_starting_locked(const SpawnList& list) {
  for (const auto& [_, key] : list) {
    auto it = inner_.starting.find(key);
    if (it == inner_.starting.end()) continue;
    if (--it->second == 0) inner_.starting.erase(it);
  }
}

void Supervisor::register_engines_locked(const Started& started) {
  for (const auto& [id, key, pid, code] : started) {
    Engine e = new_engine(id, key, pid.pid(), pid, false, module_mtime(key));
    e.code = code;
    e.slot = free_slot_locked(e.location);
    e.max_runs = run_limit_locked(e);
    inner_.engines.emplace(id, std::move(e));
  }
}

bool Supervisor::make_worker_engine_locked(std::int64_t worker, const EngineKey& key) {
  auto w = inner_.workers.find(worker);
  if (w == inner_.workers.end()) return false;
  Location loc{worker};
  const unsigned slot = free_slot_locked(loc);
  // Engines adopted after a restart keep their ids, which the new counter may reach again.
  std::string id;
  do {
    id = "w" + std::to_string(worker) + "-" + std::to_string(++w->second.spawn_count);
  } while (inner_.engines.contains(id));
  w->second.commands.push_back(json::Value::object({{"cmd", "spawn"},
                                                    {"engine_id", id},
                                                    {"isolated", key.isolated},
                                                    {"module", key.module},
                                                    {"nice", static_cast<std::int64_t>(key.nice)}}));
  Engine e = new_engine(id, key, std::nullopt, std::nullopt, false, std::nullopt);
  e.location = loc;
  e.slot = slot;
  inner_.engines.emplace(id, std::move(e));
  return true;
}

// --- capacity --------------------------------------------------------------------------------

unsigned Supervisor::max_engines() const { return max_engines_.load(); }

void Supervisor::ensure_capacity() { ensure_capacity_owing_wake(false); }

void Supervisor::enqueue_and_ensure_capacity(QueuedRun run) {
  {
    std::lock_guard lk(inner_mu_);
    push_locked(std::move(run));
  }
  ensure_capacity_owing_wake(true);
}

void Supervisor::run_finished_and_ensure_capacity(std::int64_t run_id) {
  release_finished(run_id);
  ensure_capacity_owing_wake(true);
}

// `owed`: a run was queued (or one let go of its engine) and the engines waiting for work not yet
// woken. The wake at the end serves it, unless engines are to be started first (each start takes
// milliseconds): then the waiting engines are woken before the starts.
void Supervisor::ensure_capacity_owing_wake(bool owed) {
  const std::int64_t now = wall_now();
  DemandTally demand;
  SpawnList spawn;
  std::vector<Spill> spills;
  {
    std::lock_guard lk(inner_mu_);
    demand = tally_demand_locked(now);
    reap_pending_locked();
    trim_promises_locked(demand);
    plan_local_engines_locked(demand, spawn, spills);
  }
  if (owed && !spawn.empty()) {
    signal_work_ready();
    owed = false;
  }
  Started started = spawn_all(spawn);
  SpawnList second;
  {
    std::lock_guard lk(inner_mu_);
    finish_starting_locked(spawn);
    register_engines_locked(started);
    spill_to_workers_locked(spills);
    start_pinned_locked(demand.pinned);
    use_freed_room_locked(demand, second);
  }
  if (!second.empty()) {
    if (owed) signal_work_ready();
    start_engines(second);
  }
  signal_work_ready();
}

DemandTally Supervisor::tally_demand_locked(std::int64_t now) {
  DemandTally demand = [&] {
    std::lock_guard rl(res_mu_);
    return inner_.demand.count(inner_.queue, resources_, now);
  }();
  demand.line_up();
  for (const auto& j : inner_.jobs) demand.count_job(j.key);
  return demand;
}

std::size_t Supervisor::lacking_locked(const DemandTally& demand, const EngineKey& key) const {
  const std::size_t have = usable_local_locked(key), want = demand.wanted(key);
  return want > have ? want - have : 0;
}

// Promises last while their kind still lacks engines (rule 4), and together they never promise
// more places than are free or being freed: the places of the engines that keep theirs are not
// to be had. A promise outlives the retirement that made it when its kind could not start an
// engine at once; without this bound, promises to more kinds than the pool has places would
// each keep the others' kinds from starting, with no engine left to make way.
void Supervisor::trim_promises_locked(const DemandTally& demand) {
  for (auto it = inner_.making_way.begin(); it != inner_.making_way.end();) {
    const std::size_t cap = backing_off_locked(it->first) ? 0 : lacking_locked(demand, it->first);
    it->second = std::min(it->second, cap);
    it = it->second == 0 ? inner_.making_way.erase(it) : std::next(it);
  }
  if (inner_.making_way.empty()) return;
  std::size_t leaving = inner_.to_reap.size();
  for (const auto& [_, e] : inner_.engines)
    if (e.location.local() && e.exit_requested && (e.child || e.current_run)) ++leaving;
  const std::size_t load = local_load_locked(), ceiling = max_engines_.load();
  const std::size_t kept = load > leaving ? load - leaving : 0;
  std::size_t left = ceiling > kept ? ceiling - kept : 0;
  // The kinds first in line keep theirs. Every promise left is to a kind that still lacks
  // engines, so to one of the kinds in line.
  for (const auto& k : demand.order) {
    auto it = inner_.making_way.find(k);
    if (it == inner_.making_way.end()) continue;
    it->second = std::min(it->second, left);
    left -= it->second;
    if (it->second == 0) inner_.making_way.erase(it);
  }
}

// Kind by kind in line: local engines into the free places, idle engines of other kinds made to
// make way when the pool is full, and what is still lacking left to the workers.
void Supervisor::plan_local_engines_locked(const DemandTally& demand, SpawnList& spawn, std::vector<Spill>& spills) {
  auto wanted = [&](const EngineKey& k) -> std::size_t { return demand.wanted(k); };
  for (const auto& k : demand.order) {
    const KindDemand& d = demand.kinds.at(k);
    if (backing_off_locked(k)) continue;
    std::size_t want = lacking_locked(demand, k);
    while (want > 0 && room_for_locked(k) > 0) {
      spawn_for_locked(k, spawn);
      --want;
    }
    if (want == 0) continue;
    // The pool is full for this kind: idle engines of kinds that have more than they need make
    // way, as many as the places not already promised to it (rules 2 and 3).
    for (;;) {
      auto p = inner_.making_way.find(k);
      const std::size_t promised = p == inner_.making_way.end() ? 0 : p->second;
      if (promised >= want || !make_way_locked(k, wanted)) break;
    }
    if (!d.flows.empty()) spills.push_back({k, want, d.flows});
  }
}

namespace {

// Whether a worker may take runs of the spill's kind: online, the module not broken there, and
// one of the runs' flows among its own.
bool worker_takes(const WorkerSlot& w, const EngineKey& k, const std::vector<std::int64_t>& flows) {
  if (w.state != "online" || w.broken_modules.contains(k.module)) return false;
  return std::any_of(flows.begin(), flows.end(), [&](std::int64_t f) { return w.flows.contains(f); });
}

}  // namespace

// What local engines cannot take goes to remote workers, one engine at a time on the worker with
// the most free processors.
void Supervisor::spill_to_workers_locked(const std::vector<Spill>& spills) {
  for (const auto& s : spills) {
    const std::size_t have = idle_worker_engines_locked(s);
    std::size_t want = s.want > have ? s.want - have : 0;
    while (want > 0) {
      if (const auto best = roomiest_worker_locked(s)) {
        make_worker_engine_locked(*best, s.key);
        --want;
        continue;
      }
      // Every matching worker is full: an idle engine of another kind there makes way, as a
      // local one does, instead of holding the processor until its idle limit.
      if (!retire_worker_spare_locked(s)) break;
    }
  }
}

// Idle engines of the spill's kind on workers that may take its runs.
std::size_t Supervisor::idle_worker_engines_locked(const Spill& s) const {
  std::size_t have = 0;
  for (const auto& [_, e] : inner_.engines) {
    if (!e.location.worker || e.current_run || e.exit_requested || !same_worker_kind(e.key, s.key)) continue;
    auto w = inner_.workers.find(*e.location.worker);
    if (w != inner_.workers.end() && worker_takes(w->second, s.key, s.flows)) ++have;
  }
  return have;
}

// The worker that may take the spill's runs with the most free processors; none when every one
// is full.
std::optional<std::int64_t> Supervisor::roomiest_worker_locked(const Spill& s) const {
  std::optional<std::int64_t> best;
  std::int64_t best_free = 0;
  for (const auto& [wid, w] : inner_.workers) {
    if (!worker_takes(w, s.key, s.flows)) continue;
    const std::int64_t free =
        static_cast<std::int64_t>(w.processors) - static_cast<std::int64_t>(worker_load_locked(wid));
    if (free > 0 && (!best || free > best_free)) {
      best = wid;
      best_free = free;
    }
  }
  return best;
}

// Asks an idle engine of another kind on a worker that may take the spill's runs to exit; false
// when there is none.
bool Supervisor::retire_worker_spare_locked(const Spill& s) {
  for (auto& [_, e] : inner_.engines) {
    if (!e.location.worker || e.current_run || e.exit_requested || !e.ready || same_worker_kind(e.key, s.key))
      continue;
    auto w = inner_.workers.find(*e.location.worker);
    if (w != inner_.workers.end() && worker_takes(w->second, s.key, s.flows)) {
      e.exit_requested = true;
      return true;
    }
  }
  return false;
}

// A run pinned to a worker gets an engine of its kind there, unless one is idle there already or
// the worker is full, offline or cannot import the module.
void Supervisor::start_pinned_locked(const std::vector<std::pair<EngineKey, std::int64_t>>& pinned) {
  for (const auto& [k, wid] : pinned) {
    bool have = false;
    for (const auto& [_, e] : inner_.engines)
      if (e.location.worker == wid && same_worker_kind(e.key, k) && !e.current_run && !e.exit_requested) have = true;
    if (have) continue;
    auto w = inner_.workers.find(wid);
    if (w == inner_.workers.end() || w->second.state != "online" || w->second.broken_modules.contains(k.module))
      continue;
    if (worker_load_locked(wid) < w->second.processors) make_worker_engine_locked(wid, k);
  }
}

// Room that came free while the processes started (an engine ended meanwhile) is used now.
void Supervisor::use_freed_room_locked(const DemandTally& demand, SpawnList& list) {
  for (const auto& k : demand.order)
    if (!backing_off_locked(k) && usable_local_locked(k) < demand.kinds.at(k).count && room_for_locked(k) > 0)
      spawn_for_locked(k, list);
}

void Supervisor::set_max_engines(unsigned n) {
  const unsigned ceiling = n == 0 ? 1 : std::min(n, cpu_cap_);
  max_engines_ = ceiling;
  {
    std::lock_guard lk(inner_mu_);
    std::size_t kept = 0;
    for (const auto& [_, e] : inner_.engines)
      if (e.location.local() && !e.exit_requested) ++kept;
    while (kept < ceiling) {
      Engine* best = nullptr;
      for (auto& [_, e] : inner_.engines)
        if (e.location.local() && e.current_run && e.draining_since &&
            (!best || *e.draining_since > *best->draining_since))
          best = &e;
      if (!best) break;
      best->draining_since.reset();
      best->exit_requested = false;
      ++kept;
    }
    if (kept > ceiling) {
      std::vector<Engine*> cands;
      for (auto& [_, e] : inner_.engines)
        if (e.location.local() && !e.exit_requested) cands.push_back(&e);
      std::stable_sort(cands.begin(), cands.end(), [](const Engine* a, const Engine* b) {
        const bool ra = a->current_run.has_value(), rb = b->current_run.has_value();
        if (ra != rb) return !ra;
        const MonoTime sa = a->run_since.value_or(a->started), sb = b->run_since.value_or(b->started);
        return sa < sb;
      });
      const MonoTime now = mono_now();
      for (std::size_t i = 0; i < kept - ceiling && i < cands.size(); ++i) {
        cands[i]->exit_requested = true;
        if (cands[i]->current_run) cands[i]->draining_since = now;
      }
    }
  }
  signal_work_ready();
}

}  // namespace tolvane_server
