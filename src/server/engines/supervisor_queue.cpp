// The run queue and the hand-off: runs join and leave the ordered queue, an asking engine is
// handed the first run it may take (or a prepared job, or told to exit), and an undelivered
// hand-off goes back into the queue.
#include <algorithm>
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

// How far `t` is from the nearest of `points` (no limit when there are none).
std::uint64_t nearest(std::uint64_t t, const std::vector<std::uint64_t>& points) {
  std::uint64_t d = UINT64_MAX;
  for (auto p : points) d = std::min(d, t > p ? t - p : p - t);
  return d;
}

}  // namespace

namespace pool_detail {

std::uint32_t staggered_run_limit(std::uint32_t max_runs, std::uint64_t offset, const std::vector<std::uint64_t>& points,
                                  std::size_t places) {
  const std::uint64_t m = std::max<std::uint32_t>(max_runs, 1);
  const std::uint64_t gap = std::max<std::uint64_t>(m / std::max<std::size_t>(places, 1), 1);
  const std::uint64_t lo = offset + gap, hi = offset + m;
  // The latest end at least `gap` from every point: the limit itself, or `gap` before a point.
  std::optional<std::uint64_t> far;
  auto try_far = [&](std::uint64_t t) {
    if (t >= lo && t <= hi && nearest(t, points) >= gap && (!far || t > *far)) far = t;
  };
  try_far(hi);
  for (auto p : points)
    if (p >= gap) try_far(p - gap);
  if (far) return static_cast<std::uint32_t>(*far - offset);
  // None that far: the farthest from its nearest point, among the ends of the span and the
  // middles between two points.
  std::vector<std::uint64_t> sorted = points;
  std::sort(sorted.begin(), sorted.end());
  std::vector<std::uint64_t> cands{lo, hi};
  for (std::size_t i = 1; i < sorted.size(); ++i) {
    const std::uint64_t mid = sorted[i - 1] + (sorted[i] - sorted[i - 1]) / 2;
    if (mid >= lo && mid <= hi) cands.push_back(mid);
  }
  std::uint64_t best = hi, best_d = nearest(hi, points);
  for (auto t : cands)
    if (const auto d = nearest(t, points); d > best_d || (d == best_d && t > best)) {
      best = t;
      best_d = d;
    }
  return static_cast<std::uint32_t>(best - offset);
}

}  // namespace pool_detail

namespace json = tolvane_core::json;

namespace {
using pool_detail::kSecond;
using pool_detail::key_id;
using pool_detail::needs_fit;
using pool_detail::same_worker_kind;
}  // namespace

// --- queue -----------------------------------------------------------------------------------

void Supervisor::push_locked(QueuedRun run) {
  if (inner_.index.contains(run.run_id)) return;
  if (run.joined_at == 0) run.joined_at = wall_now();
  QueueKey k{run.priority == INT64_MIN ? INT64_MAX : -run.priority, run.order_time, run.run_id};
  inner_.index.emplace(run.run_id, k);
  inner_.demand.join(k, run);
  inner_.queue.emplace(k, std::move(run));
}

QueuedRun Supervisor::erase_locked(std::map<QueueKey, QueuedRun>::iterator q) {
  inner_.demand.leave(q->first, q->second);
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
  release_finished(run_id);
  signal_work_ready();
}

void Supervisor::release_finished(std::int64_t run_id) {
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
  std::optional<EngineKey> job_kind;
  bool ask_wakes = false;
  {
    std::lock_guard lk(inner_mu_);
    Engine* eng = asking_engine_locked(id, pid, key, loc, mtime);
    if (!eng) {
      out.kind = WorkKind::Exit;
      return out;
    }
    Asking ask{*eng, id, pid, key, loc, mono_now(), out, successor};
    if (loc.worker)
      serve_worker_engine_locked(ask);
    else
      serve_local_engine_locked(ask, mtime);
    if (out.kind == WorkKind::Job) job_kind = eng->key;
    ask_wakes = ask.wake;
  }
  if (!successor.empty()) start_engines(successor);
  if (ask_wakes) signal_work_ready();
  if (job_kind) keep_job_for_current_code(id, *job_kind, out);
  return out;
}

// A job passes through no claim, so its engine's code is checked here: the fingerprint of the
// kind's folder is read without the inner lock, then compared with the code the engine imported.
// An engine not tied to code yet is tied to it; an engine of other code (or one whose record went
// meanwhile) retires, and the job goes back to the front of the line for an engine of the code the
// folder holds now.
void Supervisor::keep_job_for_current_code(const std::string& id, const EngineKey& kind, WorkDecision& out) {
  const auto code = fingerprints_.get(kind.source_dir, kind.module);
  {
    std::lock_guard lk(inner_mu_);
    auto it = inner_.engines.find(id);
    if (it != inner_.engines.end()) {
      Engine& e = it->second;
      if (!code) return;  // no module file: nothing to compare
      if (!e.code) e.code = code;
      if (*e.code == *code) return;
      remove_engine_locked(id);
    }
    inner_.jobs.push_front({kind, std::move(out.job)});
    out.job = json::Value();
    out.kind = WorkKind::Exit;
  }
  ensure_capacity();
  signal_work_ready();
}

Engine* Supervisor::asking_engine_locked(const std::string& id, std::int64_t pid, const EngineKey& key,
                                         const Location& loc, std::optional<std::int64_t> mtime) {
  auto it = inner_.engines.find(id);
  // A request an engine left waiting when it ended (its connection may be gone with it, or not
  // yet seen closed) takes nothing: a run handed to it would be claimed for no one. The engine
  // is either known to have ended, or a child of ours that has exited and waits to be reaped.
  if (it == inner_.engines.end() ? inner_.ended.contains(id) : it->second.child && it->second.child->exited())
    return nullptr;
  if (it == inner_.engines.end()) {
    Engine e = new_engine(id, key, pid, std::nullopt, true, loc.local() ? mtime : std::nullopt);
    e.location = loc;
    e.slot = free_slot_locked(loc);
    if (loc.local()) e.max_runs = run_limit_locked(e);
    it = inner_.engines.emplace(id, std::move(e)).first;
  }
  return &it->second;
}

// The engine is active and ready, and holds no run any more.
void Supervisor::ready_for_work_locked(Asking& a) {
  Engine& eng = a.eng;
  if (a.loc.local()) inner_.start_backoff.erase(eng.key);
  eng.last_active = a.now;
  // The pid of a process we started is known; a reported one is only kept for engines we did not
  // start.
  if (!eng.child) eng.pid = a.pid;
  eng.ready = true;
  if (eng.ready_at == 0) eng.ready_at = a.now;
  if (eng.current_run) {
    // Asking again while holding a run: the run was not ended through the pool. Its grants go
    // back; an undelivered hand-off returns to the queue, a delivered one is reported to the
    // caller, which decides the run's fate from its state.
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
      a.out.abandoned_run = r;
    }
  }
  eng.current_run.reset();
  eng.run_since.reset();
  eng.draining_since.reset();
}

void Supervisor::retire_asking_locked(Asking& a) {
  remove_engine_locked(a.id);
  a.out.kind = WorkKind::Exit;
}

void Supervisor::hand_off_locked(Asking& a, std::map<QueueKey, QueuedRun>::iterator q,
                                 const std::vector<std::int64_t>& passed) {
  Engine& eng = a.eng;
  inner_.index.erase(q->second.run_id);
  QueuedRun run = erase_locked(q);
  inner_.passed_over.erase(run.run_id);
  for (auto h : passed) ++inner_.passed_over[h];
  resources_.acquire(run.run_id, run.needs);
  inner_.wait_reasons.erase(run.run_id);
  eng.current_run = run.run_id;
  eng.run_since = a.now;
  a.out.kind = WorkKind::Run;
  a.out.run_id = run.run_id;
  inner_.handoffs.insert_or_assign(run.run_id, std::move(run));
  start_successor_locked(a);
}

// Near its limit the engine's successor starts while it runs, so that no run waits for a cold
// engine when it retires; the limit and the retirement stay as they are. Into a free place the
// successor starts as any engine does. In a full pool it starts ahead, beyond the ceiling, while
// the engine serves its last runs of its kind (no other kind first in line, no place promised):
// it imports its flows meanwhile and takes no work until the engine is gone, so no more engines
// run flows than the ceiling; at most a quarter of the ceiling (one at least) start so at once.
void Supervisor::start_successor_locked(Asking& a) {
  Engine& eng = a.eng;
  if (!a.loc.local() || !eng.child || eng.key.isolated || eng.replaced || !successor_due(eng, a.now, eng.max_runs))
    return;
  if (room_for_locked(eng.key) > 0) {
    eng.replaced = true;
    spawn_for_locked(eng.key, a.successor);
    return;
  }
  const std::size_t ahead = std::max<std::size_t>(max_engines_.load() / 4, 1);
  const bool own_kind_next = inner_.queue.empty() || inner_.queue.begin()->second.key == eng.key;
  if (inner_.replacing.size() >= ahead || !inner_.making_way.empty() || !own_kind_next) return;
  eng.replaced = true;
  request_spawn_locked(eng.key, a.successor);
  inner_.replacing.emplace(a.successor.back().first, eng.id);
}

bool Supervisor::waits_for_predecessor_locked(const std::string& id) {
  if (predecessor_of_locked(id)) return true;
  inner_.replacing.erase(id);  // its predecessor is gone (or it never had one)
  return false;
}

const Engine* Supervisor::predecessor_of_locked(const std::string& id) const {
  auto r = inner_.replacing.find(id);
  if (r == inner_.replacing.end()) return nullptr;
  auto p = inner_.engines.find(r->second);
  return p == inner_.engines.end() ? nullptr : &p->second;
}

std::uint64_t Supervisor::runs_left_locked(const Engine& e) const {
  std::uint64_t left = e.max_runs > e.runs_done ? e.max_runs - e.runs_done : 0;
  if (const Engine* p = predecessor_of_locked(e.id)) left += runs_left_locked(*p);
  return left;
}

std::uint32_t Supervisor::run_limit_locked(const Engine& e) const {
  const Engine* predecessor = predecessor_of_locked(e.id);
  const std::uint64_t offset = predecessor ? runs_left_locked(*predecessor) : 0;
  std::vector<std::uint64_t> points;
  for (const auto& [oid, o] : inner_.engines) {
    if (!o.location.local() || !(o.key == e.key) || o.exit_requested || &o == predecessor) continue;
    // An engine replaced ahead is counted through its successor, which serves after it.
    if (o.replaced && successor_of_locked(oid)) continue;
    const std::uint64_t left = runs_left_locked(o);
    points.push_back(left);
    points.push_back(left + engine_max_runs_);
  }
  return pool_detail::staggered_run_limit(engine_max_runs_, offset, points, max_engines_.load());
}

// --- an engine of a remote worker ------------------------------------------------------------

void Supervisor::serve_worker_engine_locked(Asking& a) {
  const std::int64_t w = *a.loc.worker;
  const std::size_t load = worker_load_locked(w);
  auto ws = inner_.workers.find(w);
  if (ws == inner_.workers.end()) {
    a.out.kind = WorkKind::Idle;
    return;
  }
  ready_for_work_locked(a);
  const WorkerSlot& slot = ws->second;
  const Engine& eng = a.eng;
  if (eng.exit_requested || eng.runs_done >= engine_max_runs_ || slot.state != "online" ||
      (load > slot.processors && eng.adopted)) {
    retire_asking_locked(a);
    return;
  }
  offer_worker_run_locked(a, slot);
}

// The first run in line that the worker may take, runs its flows, suits the engine's kind and
// whose needs fit.
void Supervisor::offer_worker_run_locked(Asking& a, const WorkerSlot& slot) {
  const std::int64_t w = *a.loc.worker;
  const std::int64_t now = wall_now();
  std::lock_guard rl(res_mu_);
  std::vector<std::int64_t> held;
  pool_detail::FitMemo fit(resources_);
  a.out.kind = WorkKind::Idle;
  for (auto q = inner_.queue.begin(); q != inner_.queue.end(); ++q) {
    const QueuedRun& r = q->second;
    if (r.not_before && *r.not_before > now) continue;
    if (!r.worker_ok) continue;
    if (!slot.flows.contains(r.flow_id)) continue;
    if (!same_worker_kind(r.key, a.key)) continue;
    if (slot.broken_modules.contains(r.key.module)) continue;
    if (r.pinned_to && r.pinned_to->first != w && now < r.pinned_to->second) continue;
    if (!fit.fits(r.needs)) {
      held.push_back(r.run_id);
      continue;
    }
    hand_off_locked(a, q, held);
    break;
  }
}

// --- a local engine --------------------------------------------------------------------------

void Supervisor::serve_local_engine_locked(Asking& a, std::optional<std::int64_t> mtime) {
  const std::size_t load = local_load_locked();
  ready_for_work_locked(a);
  const Engine& eng = a.eng;
  if ((eng.module_mtime && mtime && *eng.module_mtime != *mtime) || eng.exit_requested ||
      eng.runs_done >= eng.max_runs || (load > max_engines_.load() && eng.adopted)) {
    a.wake = eng.replaced;  // a successor started ahead waits for this record to go
    retire_asking_locked(a);
    return;
  }
  if (waits_for_predecessor_locked(a.id)) {
    a.out.kind = WorkKind::Idle;
    return;
  }
  if (hand_job_locked(a)) return;
  offer_local_run_locked(a);
}

const std::string* Supervisor::successor_of_locked(const std::string& id) const {
  for (const auto& [successor, predecessor] : inner_.replacing)
    if (predecessor == id) return &successor;
  return nullptr;
}

bool Supervisor::ready_successor_locked(const std::string& id) const {
  const std::string* successor = successor_of_locked(id);
  if (!successor) return false;
  auto e = inner_.engines.find(*successor);
  return e != inner_.engines.end() && e->second.ready;
}

// The first prepared job of the engine's kind.
bool Supervisor::hand_job_locked(Asking& a) {
  for (auto j = inner_.jobs.begin(); j != inner_.jobs.end(); ++j) {
    if (!(j->key == a.eng.key)) continue;
    a.out.kind = WorkKind::Job;
    a.out.job = std::move(j->job);
    inner_.jobs.erase(j);
    return true;
  }
  return false;
}

// The first run in line of the engine's kind whose needs fit; or, when a run of another kind
// stands before it with no place on its way, the engine retires to make way for that kind.
void Supervisor::offer_local_run_locked(Asking& a) {
  const Engine& eng = a.eng;
  const std::int64_t now = wall_now();
  std::lock_guard rl(res_mu_);
  std::vector<std::int64_t> held;
  // Free places not promised to any kind (this one's included); each kind waiting ahead in line
  // is left one of them.
  std::size_t room = room_for_locked(eng.key);
  if (auto own = inner_.making_way.find(eng.key); own != inner_.making_way.end())
    room = room > own->second ? room - own->second : 0;
  std::set<std::string> noted;
  // The kinds of idle engines, read when a run of another kind stands first in line.
  std::optional<std::set<std::string>> idle_keys;
  // An engine we started gives up its place to another kind only once it has served for as long
  // as it took to start; until then it goes on with runs of its own kind further down the line.
  // Where kinds alternate in line and the ceiling is below their number, an engine would
  // otherwise be started for nearly every run; this way a start is paid for by as much use, and
  // the other kind waits at most about one start time longer.
  const bool settling = eng.child && eng.ready_at > eng.started && a.now - eng.ready_at < eng.ready_at - eng.started;
  std::optional<EngineKey> yield_to;
  pool_detail::FitMemo fit(resources_);
  a.out.kind = WorkKind::Idle;
  for (auto q = inner_.queue.begin(); q != inner_.queue.end(); ++q) {
    const QueuedRun& r = q->second;
    if (r.not_before && *r.not_before > now) continue;
    if (r.pinned_to && now < r.pinned_to->second) continue;
    if (!fit.fits(r.needs)) {
      held.push_back(r.run_id);
      continue;
    }
    if (r.key == eng.key) {
      hand_off_locked(a, q, held);
      break;
    }
    const std::string rk = key_id(r.key);
    if (noted.contains(rk)) continue;
    if (!idle_keys) idle_keys = idle_key_ids_locked();
    if (place_on_its_way_locked(a, r.key, rk, *idle_keys)) {
      noted.insert(rk);
      continue;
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
    retire_asking_locked(a);
    break;
  }
  // Nothing of its own kind to do: it makes way at once after all.
  if (yield_to && a.out.kind == WorkKind::Idle) {
    ++inner_.making_way[*yield_to];
    retire_asking_locked(a);
  }
}

// Whether a place is already on its way for a kind in line: promised, an engine of it starting,
// or an idle engine of it other than the asking one.
bool Supervisor::place_on_its_way_locked(const Asking& a, const EngineKey& kind, const std::string& kind_id,
                                         const std::set<std::string>& idle_kinds) const {
  if (inner_.making_way.contains(kind) || inner_.starting.contains(kind)) return true;
  if (!idle_kinds.contains(kind_id)) return false;
  for (const auto& [oid, o] : inner_.engines)
    if (oid != a.id && o.key == kind && !o.current_run && !o.exit_requested) return true;
  return false;
}

void Supervisor::start_engines(const SpawnList& list) {
  Started started = spawn_all(list);
  std::lock_guard lk(inner_mu_);
  finish_starting_locked(list);
  register_engines_locked(started);
  for (const auto& [id, _] : list)
    if (!inner_.engines.contains(id)) inner_.replacing.erase(id);  // its start failed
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
