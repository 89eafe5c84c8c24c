#include "server/engines/supervisor.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <unordered_set>

#include "core/time.hpp"

namespace tolvane_server {

namespace json = tolvane_core::json;
using tolvane_core::StateType;

namespace {

constexpr double kEps = 1e-9;
constexpr MonoTime kSecond = 1'000'000;
constexpr MonoTime kWorkerStartLimit = 60 * kSecond;
constexpr MonoTime kWorkerIdleLimit = 90 * kSecond;
constexpr MonoTime kWorkerAppearGrace = 15 * kSecond;

MonoTime steady_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

MonoTime secs_to_micros(double s) {
  if (!(s >= 1.0)) s = 1.0;
  if (s > 1e9) s = 1e9;
  return static_cast<MonoTime>(s * 1e6);
}

bool same_worker_kind(const EngineKey& a, const EngineKey& b) {
  return a.module == b.module && a.isolated == b.isolated && a.nice == b.nice;
}

bool needs_fit(const Resources& res, const Needs& needs) { return !res.can_acquire(needs).has_value(); }

std::string key_id(const EngineKey& k) {
  std::string s = k.source_dir;
  s += '\0';
  s += k.module;
  s += '\0';
  s += k.isolated ? '1' : '0';
  s += std::to_string(k.nice);
  return s;
}

}  // namespace

std::size_t EngineKeyHash::operator()(const EngineKey& k) const noexcept {
  std::size_t h = std::hash<std::string>{}(k.source_dir);
  h ^= std::hash<std::string>{}(k.module) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= static_cast<std::size_t>(k.nice) * 31 + (k.isolated ? 17 : 0);
  return h;
}

Location Location::of_engine(std::string_view id) {
  if (id.size() < 3 || id[0] != 'w') return {};
  const auto dash = id.find('-', 1);
  if (dash == std::string_view::npos) return {};
  std::string_view num = id.substr(1, dash - 1);
  if (!num.empty() && num[0] == '+') num.remove_prefix(1);
  else if (num.size() > 1 && num[0] == '-' && num[1] == '+') return {};
  if (num.empty() || (num[0] == '-' && num.size() == 1)) return {};
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec != std::errc{} || p != num.data() + num.size()) return {};
  return Location{v};
}

std::string Engine::status() const {
  if (!current_run) return ready ? "idle" : "starting";
  return draining_since ? "draining" : "running";
}

std::optional<std::int64_t> module_mtime(const EngineKey& key) {
  std::string rel = key.module;
  std::replace(rel.begin(), rel.end(), '.', '/');
  struct stat st {};
  std::string path = key.source_dir + "/" + rel + ".py";
  if (::stat(path.c_str(), &st) != 0) {
    path = key.source_dir + "/" + rel + "/__init__.py";
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  }
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

// ---------------------------------------------------------------------------------------------

Supervisor::Supervisor(SupervisorConfig c)
    : launch_{c.python.empty() ? std::string("python3") : c.python, c.home, c.token},
      cancel_grace_(secs_to_micros(c.cancel_grace_secs)),
      heartbeat_(secs_to_micros(c.heartbeat_secs)),
      engine_max_runs_(std::max<std::uint32_t>(c.engine_max_runs, 1)),
      mono_clock_(c.mono_clock),
      wall_clock_(c.wall_clock) {
  if (c.cpu_cap > 0) {
    cpu_cap_ = c.cpu_cap;
  } else {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    cpu_cap_ = n > 0 ? static_cast<unsigned>(n) : 1;
  }
  unsigned m = c.max_engines == 0 ? 1 : c.max_engines;
  if (m > cpu_cap_) {
    std::fprintf(stderr, "tolvane: max_engines %u is above this machine's %u CPUs; using %u\n", m, cpu_cap_,
                 cpu_cap_);
    m = cpu_cap_;
  }
  max_engines_ = m;
  for (const auto& [name, total] : c.resources) resources_.insert_total(name, total);
}

Supervisor::~Supervisor() {
  // Engines outlive the pool object only as orphans; reap what has already exited.
  std::lock_guard lk(inner_mu_);
  for (auto& [id, e] : inner_.engines)
    if (e.child) inner_.to_reap.insert(*e.child);
  reap_pending_locked();
}

MonoTime Supervisor::mono_now() const { return mono_clock_ ? mono_clock_() : steady_micros(); }
std::int64_t Supervisor::wall_now() const { return wall_clock_ ? wall_clock_() : tolvane_core::now_micros(); }

// --- notification ----------------------------------------------------------------------------

std::uint64_t Supervisor::work_generation() const {
  std::lock_guard lk(wake_mu_);
  return generation_;
}

bool Supervisor::wait_for_work(std::uint64_t seen, MonoTime deadline) {
  std::unique_lock lk(wake_mu_);
  for (;;) {
    if (generation_ != seen) return true;
    const MonoTime now = steady_micros();
    if (now >= deadline) return false;
    wake_cv_.wait_for(lk, std::chrono::microseconds(deadline - now));
  }
}

std::uint64_t Supervisor::add_waiter(std::function<void()> wake) {
  std::lock_guard lk(wake_mu_);
  const auto t = ++next_waiter_;
  waiters_.emplace(t, std::move(wake));
  return t;
}

void Supervisor::remove_waiter(std::uint64_t token) {
  std::lock_guard lk(wake_mu_);
  waiters_.erase(token);
}

void Supervisor::signal_work_ready() {
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lk(wake_mu_);
    ++generation_;
    calls.reserve(waiters_.size());
    for (auto& [_, w] : waiters_) calls.push_back(w);
  }
  wake_cv_.notify_all();
  for (auto& w : calls) w();
}

// --- queue -----------------------------------------------------------------------------------

void Supervisor::push_locked(QueuedRun run) {
  if (inner_.index.contains(run.run_id)) return;
  QueueKey k{run.priority == INT64_MIN ? INT64_MAX : -run.priority, run.order_time, run.run_id};
  inner_.index.emplace(run.run_id, k);
  inner_.queue.emplace(k, std::move(run));
}

std::optional<QueuedRun> Supervisor::remove_locked(std::int64_t run_id) {
  inner_.passed_over.erase(run_id);
  auto it = inner_.index.find(run_id);
  if (it == inner_.index.end()) return std::nullopt;
  auto q = inner_.queue.find(it->second);
  inner_.index.erase(it);
  if (q == inner_.queue.end()) return std::nullopt;
  QueuedRun r = std::move(q->second);
  inner_.queue.erase(q);
  return r;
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

std::optional<std::pair<std::string, std::optional<std::int64_t>>> Supervisor::engine_for_run(
    std::int64_t run_id) {
  std::lock_guard lk(inner_mu_);
  for (const auto& [id, e] : inner_.engines)
    if (e.current_run == run_id) return std::pair{id, e.pid};
  return std::nullopt;
}

void Supervisor::remove_engine_locked(const std::string& id) {
  auto it = inner_.engines.find(id);
  if (it == inner_.engines.end()) return;
  // A child told to exit (or forgotten) is still ours to reap once it ends.
  if (it->second.child) inner_.to_reap.insert(*it->second.child);
  inner_.engines.erase(it);
}

void Supervisor::forget_engine(const std::string& engine_id) {
  std::lock_guard lk(inner_mu_);
  remove_engine_locked(engine_id);
}

void Supervisor::forget_engines_with_pid(std::int64_t pid) {
  std::lock_guard lk(inner_mu_);
  std::vector<std::string> ids;
  for (const auto& [id, e] : inner_.engines)
    if (e.pid == pid) ids.push_back(id);
  for (const auto& id : ids) remove_engine_locked(id);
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

std::size_t Supervisor::record_failure(std::int64_t flow_id, std::int64_t now, std::int64_t window) {
  std::lock_guard lk(inner_mu_);
  auto& list = inner_.failures[flow_id];
  list.push_back(now);
  const std::int64_t floor = window > 0 && now > INT64_MIN + window ? now - window : INT64_MIN;
  std::erase_if(list, [&](std::int64_t t) { return t < floor; });
  return list.size();
}

void Supervisor::clear_failures(std::int64_t flow_id) {
  std::lock_guard lk(inner_mu_);
  inner_.failures.erase(flow_id);
}

// --- resources -------------------------------------------------------------------------------

void Supervisor::set_total(const std::string& pool, double total) {
  std::lock_guard lk(res_mu_);
  resources_.insert_total(pool, total);
}

void Supervisor::set_totals(const std::map<std::string, double>& totals) {
  {
    std::lock_guard lk(res_mu_);
    for (const auto& [n, t] : totals) resources_.insert_total(n, t);
  }
  signal_work_ready();
}

std::map<std::string, double> Supervisor::resource_totals() {
  std::lock_guard lk(res_mu_);
  return {resources_.totals().begin(), resources_.totals().end()};
}

double Supervisor::free_units(const std::string& pool) {
  std::lock_guard lk(res_mu_);
  return resources_.free(pool);
}

bool Supervisor::pool_counts(const std::string& pool) {
  std::lock_guard lk(res_mu_);
  return resources_.counts(pool);
}

std::vector<ResourceRow> Supervisor::resource_rows() {
  std::lock_guard lk(res_mu_);
  return resources_.rows();
}

json::Value Supervisor::resources_snapshot() {
  json::Object out;
  for (auto& r : resource_rows()) {
    json::Object o{{"total", json::Value(r.total)}, {"used", json::Value(r.used)}};
    if (r.pattern) o.emplace("pattern", json::Value(*r.pattern));
    out.emplace(r.name, json::Value(std::move(o)));
  }
  return json::Value(std::move(out));
}

std::expected<std::uint64_t, std::string> Supervisor::try_acquire(std::int64_t run_id, const Needs& needs) {
  std::lock_guard lk(res_mu_);
  if (auto short_pool = resources_.can_acquire(needs)) return std::unexpected(*short_pool);
  return resources_.acquire(run_id, needs);
}

void Supervisor::release_grant(std::int64_t run_id, std::uint64_t grant_id) {
  {
    std::lock_guard lk(res_mu_);
    resources_.release_grant(run_id, grant_id);
  }
  signal_work_ready();
}

// --- engines ---------------------------------------------------------------------------------

Engine Supervisor::new_engine(std::string id, const EngineKey& key, std::optional<std::int64_t> pid,
                              std::optional<pid_t> child, bool adopted,
                              std::optional<std::int64_t> mtime) const {
  Engine e;
  e.id = std::move(id);
  e.key = key;
  e.pid = pid;
  e.child = child;
  e.adopted = adopted;
  e.started = e.last_active = mono_now();
  e.module_mtime = mtime;
  return e;
}

unsigned Supervisor::free_slot_locked(const Location& loc) const {
  std::set<unsigned> used;
  for (const auto& [_, e] : inner_.engines)
    if (e.location == loc) used.insert(e.slot);
  unsigned s = 1;
  while (used.contains(s)) ++s;
  return s;
}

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
  std::string id = "engine-" + std::to_string(::getpid()) + "-" + std::to_string(inner_.next_engine++);
  ++inner_.starting[key];
  list.emplace_back(std::move(id), key);
}

Supervisor::Started Supervisor::spawn_all(const SpawnList& list) {
  Started out;
  for (const auto& [id, key] : list) {
    auto pid = spawn_engine(launch_, id, key);
    if (!pid) {
      std::fprintf(stderr, "tolvane: failed to start engine: %s\n", pid.error().c_str());
      continue;
    }
    out.emplace_back(id, key, *pid);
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
  for (const auto& [id, key, pid] : started) {
    Engine e = new_engine(id, key, pid, pid, false, module_mtime(key));
    e.slot = free_slot_locked(e.location);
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

void Supervisor::adopt_engine(AdoptedEngine a) {
  {
    std::lock_guard lk(inner_mu_);
    if (inner_.engines.contains(a.id)) {
      inner_.engines.at(a.id).current_run = a.run_id;
    } else {
      Engine e = new_engine(a.id, a.key, a.pid, std::nullopt, true, module_mtime(a.key));
      e.location = Location::of_engine(a.id);
      e.slot = a.slot && *a.slot >= 1 ? static_cast<unsigned>(*a.slot) : free_slot_locked(e.location);
      e.current_run = a.run_id;
      e.run_since = mono_now();
      e.ready = true;
      inner_.engines.emplace(a.id, std::move(e));
    }
  }
  std::lock_guard lk(res_mu_);
  if (!a.needs.empty()) resources_.acquire(a.run_id, a.needs);
}

std::vector<Engine> Supervisor::engines_snapshot() {
  std::lock_guard lk(inner_mu_);
  std::vector<Engine> out;
  for (const auto& [_, e] : inner_.engines) out.push_back(e);
  return out;
}

std::vector<json::Value> Supervisor::engines_json() {
  const MonoTime now = mono_now();
  std::vector<json::Value> out;
  for (const Engine& e : engines_snapshot()) {
    if (!e.location.local()) continue;
    const MonoTime up = now > e.started ? now - e.started : 0;
    out.push_back(json::Value::object({
        {"adopted", e.adopted},
        {"current_run", e.current_run ? json::Value(*e.current_run) : json::Value()},
        {"exit_requested", e.exit_requested},
        {"id", e.id},
        {"isolated", e.key.isolated},
        {"module", e.key.module},
        {"nice", e.key.nice},
        {"pid", e.pid ? json::Value(*e.pid) : json::Value()},
        {"runs_done", e.runs_done},
        {"source_dir", e.key.source_dir},
        {"uptime_secs", up / kSecond},
    }));
  }
  return out;
}

std::optional<Engine> Supervisor::engine(const std::string& id) {
  std::lock_guard lk(inner_mu_);
  auto it = inner_.engines.find(id);
  if (it == inner_.engines.end()) return std::nullopt;
  return it->second;
}

std::size_t Supervisor::unreaped_children() {
  std::lock_guard lk(inner_mu_);
  reap_pending_locked();
  return inner_.to_reap.size();
}

void Supervisor::reap_pending_locked() {
  for (auto it = inner_.to_reap.begin(); it != inner_.to_reap.end();) {
    if (reap_child(*it))
      it = inner_.to_reap.erase(it);
    else
      ++it;
  }
}

bool Supervisor::signal_run_engine(std::int64_t run_id, std::optional<std::int64_t> reported_pid, int sig) {
  std::optional<pid_t> child;
  std::optional<std::int64_t> adopted_pid;
  {
    std::lock_guard lk(inner_mu_);
    for (const auto& [_, e] : inner_.engines) {
      if (e.current_run != run_id || !e.location.local()) continue;
      if (e.child) child = e.child;
      else adopted_pid = e.pid;
      break;
    }
    if (!child && !adopted_pid && reported_pid) {
      // No record holds the run: only signal the pid when it is not one of our own children
      // that has since ended (its number may already be reused).
      for (const auto& [_, e] : inner_.engines)
        if (e.child && *e.child == *reported_pid) child = e.child;
      if (!child && !inner_.to_reap.contains(static_cast<pid_t>(*reported_pid))) adopted_pid = reported_pid;
    }
  }
  if (child) return signal_child_group(*child, sig);
  if (adopted_pid) return signal_pid(*adopted_pid, sig);
  return false;
}

void Supervisor::stop_idle_engines() {
  std::vector<pid_t> idle;
  {
    std::lock_guard lk(inner_mu_);
    for (const auto& [_, e] : inner_.engines)
      if (e.location.local() && e.child && !e.current_run) idle.push_back(*e.child);
  }
  for (auto p : idle) signal_child_group(p, SIGTERM);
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
      QueuedRun run = std::move(q->second);
      inner_.index.erase(run.run_id);
      inner_.queue.erase(q);
      inner_.passed_over.erase(run.run_id);
      for (auto h : held) ++inner_.passed_over[h];
      resources_.acquire(run.run_id, run.needs);
      inner_.wait_reasons.erase(run.run_id);
      eng.current_run = run.run_id;
      eng.run_since = now_mono;
      out.kind = WorkKind::Run;
      out.run_id = run.run_id;
      inner_.handoffs.insert_or_assign(run.run_id, std::move(run));
      // The engine's last run before engine_max_runs: its successor starts now, while it runs,
      // so that no run waits for a cold engine when it retires. The successor takes the place
      // the retiring engine gives up; the limit and the retirement stay as they are.
      if (loc.local() && eng.child && !eng.key.isolated && !eng.replaced &&
          eng.runs_done + 1 >= engine_max_runs_) {
        eng.replaced = true;
        request_spawn_locked(eng.key, successor);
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
          bool room = local_load_locked() < max_engines_.load();
          std::set<std::string> noted;
          const auto idle_keys = idle_key_ids_locked();
          const std::string mine = key_id(eng.key);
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
            if (idle_keys.contains(rk)) {
              bool other = false;
              for (const auto& [oid, o] : inner_.engines)
                if (oid != id && o.key == r.key && !o.current_run && !o.exit_requested) other = true;
              if (other) {
                noted.insert(rk);
                continue;
              }
            }
            if (room) {
              noted.insert(rk);
              room = false;
              continue;
            }
            exit_now();
            break;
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

// --- capacity --------------------------------------------------------------------------------

unsigned Supervisor::max_engines() const { return max_engines_.load(); }

void Supervisor::ensure_capacity() {
  struct Demand {
    EngineKey key;
    std::size_t count = 0;
    std::vector<std::int64_t> flows;
  };
  std::unordered_map<EngineKey, Demand, EngineKeyHash> demand;
  std::vector<EngineKey> order;  // demand keys in the order first seen
  std::vector<std::pair<EngineKey, std::int64_t>> pinned;
  auto bump = [&](const EngineKey& k) -> Demand& {
    auto [it, fresh] = demand.try_emplace(k);
    if (fresh) {
      it->second.key = k;
      order.push_back(k);
    }
    return it->second;
  };

  const std::int64_t now = wall_now();
  const std::int64_t horizon = now > INT64_MAX - 5'000'000 ? INT64_MAX : std::max<std::int64_t>(now, 0) + 5'000'000;
  SpawnList spawn;
  struct Spill {
    EngineKey key;
    std::size_t want;
    std::vector<std::int64_t> flows;
  };
  std::vector<Spill> spills;
  {
    std::lock_guard lk(inner_mu_);
    {
      std::lock_guard rl(res_mu_);
      for (const auto& [_, r] : inner_.queue) {
        if (r.not_before && *r.not_before > horizon) continue;
        if (!needs_fit(resources_, r.needs)) continue;
        if (r.pinned_to && now < r.pinned_to->second) {
          pinned.emplace_back(r.key, r.pinned_to->first);
          continue;
        }
        Demand& d = bump(r.key);
        ++d.count;
        if (r.worker_ok) d.flows.push_back(r.flow_id);
      }
    }
    for (const auto& j : inner_.jobs) ++bump(j.key).count;
    reap_pending_locked();
    for (const auto& k : order) {
      Demand& d = demand.at(k);
      if (backing_off_locked(k)) continue;
      std::int64_t want = static_cast<std::int64_t>(d.count) - static_cast<std::int64_t>(usable_local_locked(k));
      while (want > 0) {
        if (local_load_locked() < max_engines_.load()) {
          request_spawn_locked(k, spawn);
          --want;
          continue;
        }
        for (auto& [_, e] : inner_.engines) {
          if (e.location.local() && !e.current_run && !e.exit_requested && !(e.key == k)) {
            e.exit_requested = true;
            break;
          }
        }
        if (!d.flows.empty()) spills.push_back({k, static_cast<std::size_t>(want), d.flows});
        break;
      }
    }
  }

  Started started = spawn_all(spawn);
  SpawnList second;
  {
    std::lock_guard lk(inner_mu_);
    finish_starting_locked(spawn);
    register_engines_locked(started);

    auto spill_ok = [&](const WorkerSlot& w, const EngineKey& k, const std::vector<std::int64_t>& flows) {
      if (w.state != "online" || w.broken_modules.contains(k.module)) return false;
      return std::any_of(flows.begin(), flows.end(), [&](std::int64_t f) { return w.flows.contains(f); });
    };
    for (auto& s : spills) {
      std::size_t have = 0;
      for (const auto& [_, e] : inner_.engines) {
        if (!e.location.worker || e.current_run || e.exit_requested || !same_worker_kind(e.key, s.key)) continue;
        auto w = inner_.workers.find(*e.location.worker);
        if (w != inner_.workers.end() && spill_ok(w->second, s.key, s.flows)) ++have;
      }
      std::size_t want = s.want > have ? s.want - have : 0;
      while (want > 0) {
        std::optional<std::int64_t> best;
        std::int64_t best_free = 0;
        for (const auto& [wid, w] : inner_.workers) {
          if (!spill_ok(w, s.key, s.flows)) continue;
          const std::int64_t free =
              static_cast<std::int64_t>(w.processors) - static_cast<std::int64_t>(worker_load_locked(wid));
          if (free > 0 && (!best || free > best_free)) {
            best = wid;
            best_free = free;
          }
        }
        if (!best) {
          // Every matching worker is full: an idle engine of another kind there makes way, as
          // a local one does, instead of holding the processor until its idle limit.
          Engine* spare = nullptr;
          for (auto& [_, e] : inner_.engines) {
            if (!e.location.worker || e.current_run || e.exit_requested || !e.ready || same_worker_kind(e.key, s.key))
              continue;
            auto w = inner_.workers.find(*e.location.worker);
            if (w != inner_.workers.end() && spill_ok(w->second, s.key, s.flows)) {
              spare = &e;
              break;
            }
          }
          if (!spare) break;
          spare->exit_requested = true;
          continue;
        }
        make_worker_engine_locked(*best, s.key);
        --want;
      }
    }
    for (const auto& [k, wid] : pinned) {
      bool have = false;
      for (const auto& [_, e] : inner_.engines)
        if (e.location.worker == wid && same_worker_kind(e.key, k) && !e.current_run && !e.exit_requested)
          have = true;
      if (have) continue;
      auto w = inner_.workers.find(wid);
      if (w == inner_.workers.end() || w->second.state != "online" || w->second.broken_modules.contains(k.module))
        continue;
      if (worker_load_locked(wid) < w->second.processors) make_worker_engine_locked(wid, k);
    }
    for (const auto& k : order)
      if (!backing_off_locked(k) && usable_local_locked(k) < demand.at(k).count &&
          local_load_locked() < max_engines_.load())
        request_spawn_locked(k, second);
  }
  if (!second.empty()) {
    Started more = spawn_all(second);
    std::lock_guard lk(inner_mu_);
    finish_starting_locked(second);
    register_engines_locked(more);
  }
  signal_work_ready();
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

// --- workers ---------------------------------------------------------------------------------

void Supervisor::sync_worker(std::int64_t id, std::string name, unsigned processors, std::string state,
                             std::set<std::int64_t> flows) {
  {
    std::lock_guard lk(inner_mu_);
    WorkerSlot& w = inner_.workers[id];
    w.name = std::move(name);
    w.state = std::move(state);
    w.flows = std::move(flows);
    w.processors = processors == 0 ? 1 : processors;
    w.last_heartbeat = mono_now();
  }
  signal_work_ready();
}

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
    if (w.state == "offline") w.state = "online";
    cmds = std::move(w.commands);
    w.commands.clear();
    std::set<std::string> seen(running.begin(), running.end());
    std::vector<std::string> gone;
    for (const auto& [eid, e] : inner_.engines) {
      if (e.location.worker != id || e.current_run || seen.contains(eid)) continue;
      if (!e.ready && now - e.started <= kWorkerAppearGrace) continue;
      gone.push_back(eid);
    }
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
    for (const auto& [_, e] : inner_.engines)
      if (e.location.worker == id) (e.current_run ? r.running : r.idle)++;
    out.push_back(std::move(r));
  }
  return out;
}

// --- supervision -----------------------------------------------------------------------------

void Supervisor::supervise_once(SupervisionHost& host) {
  std::lock_guard pass(pass_mu_);
  const MonoTime now = mono_now();
  const MonoTime lost = heartbeat_ * 3;
  const MonoTime grace = cancel_grace_;
  const MonoTime kill = cancel_grace_ * 2;

  // 1. Reap engines.
  std::vector<std::pair<std::int64_t, std::string>> orphaned;
  {
    std::lock_guard lk(inner_mu_);
    reap_pending_locked();
    std::vector<std::string> dead;
    for (auto& [id, e] : inner_.engines) {
      bool is_dead = false;
      if (e.location.worker) {
        if (!e.ready && now - e.started > kWorkerStartLimit) is_dead = true;
        else if (e.ready && !e.current_run && now - e.last_active > kWorkerIdleLimit) is_dead = true;
      } else if (e.child) {
        if (reap_child(*e.child)) {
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
        is_dead = !e.pid || !pid_alive(*e.pid);
      }
      if (is_dead) {
        dead.push_back(id);
        if (e.current_run) orphaned.emplace_back(*e.current_run, id);
      }
    }
    for (const auto& id : dead) remove_engine_locked(id);
  }

  auto lose = [&](const ActiveRunView& r) {
    if (r.cancel_requested)
      host.cancel_run(r.run_id, "cancelled");
    else
      host.crash_run(r.run_id, "engine process exited unexpectedly");
  };

  // 2. Runs of dead engines.
  for (const auto& [run_id, _] : orphaned) {
    auto r = host.active_run(run_id);
    if (!r || tolvane_core::is_terminal(r->type)) continue;
    lose(*r);
  }

  // 3. Silent runs.
  auto runs = host.active_runs();
  for (const auto& r : runs) {
    if ((r.type != StateType::Running && r.type != StateType::Cancelling) || !r.engine_pid) continue;
    // Engines report an idle run every 5 seconds whatever the server's heartbeat setting, so a
    // worker's run is only lost after the workers' silence limit.
    const bool on_worker = r.engine_id && Location::of_engine(*r.engine_id).worker;
    if (now - r.last_seen <= (on_worker ? worker_silence_limit() : lost)) continue;
    bool is_lost = false;
    if (on_worker) {
      forget_engine(*r.engine_id);
      is_lost = true;
    } else {
      // A process we started is tracked by its child handle (step 1 removed those that
      // exited), so it is trusted while it lives. Any other pid is only a number that may have
      // been reused since (after a restart, say); a run whose engine is not our child and that
      // stopped reporting is lost instead of being kept Running forever.
      bool ours_alive = false;
      {
        std::lock_guard lk(inner_mu_);
        for (const auto& [_, e] : inner_.engines)
          if (e.current_run == r.run_id && e.location.local() && e.child) ours_alive = true;
      }
      is_lost = !ours_alive;
    }
    if (is_lost) lose(r);
  }

  // 4. Wait reasons.
  std::vector<std::pair<std::int64_t, std::string>> noted;
  {
    const std::int64_t wall = wall_now();
    std::lock_guard lk(inner_mu_);
    std::lock_guard rl(res_mu_);
    bool no_slot = local_load_locked() >= max_engines_.load();
    if (no_slot)
      for (const auto& [_, e] : inner_.engines)
        if (!e.current_run && !e.exit_requested) no_slot = false;
    const auto idle = idle_key_ids_locked();
    for (const auto& [_, q] : inner_.queue) {
      if (q.not_before && *q.not_before > wall) continue;
      std::optional<std::string> reason = resources_.can_acquire(q.needs);
      if (!reason && no_slot && !idle.contains(key_id(q.key))) reason = "no engine slot";
      if (!reason) continue;
      auto it = inner_.wait_reasons.find(q.run_id);
      if (it == inner_.wait_reasons.end() || it->second != *reason) noted.emplace_back(q.run_id, *reason);
    }
    for (const auto& [id, reason] : noted) inner_.wait_reasons[id] = reason;
  }

  // 5. AwaitingResource.
  for (const auto& [id, reason] : noted) {
    auto r = host.active_run(id);
    if (!r || r->type != StateType::Scheduled || r->state_name == "Late") continue;
    const bool slot = reason == "no engine slot";
    const std::string message = slot ? reason : "waiting for " + reason;
    if (host.await_resource(id, message, reason) && !slot) host.resource_exhausted(id, r->flow_id, reason);
  }

  // 6. Cancel escalation.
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
    } else if (elapsed > kill) {
      signal_run_engine(r.run_id, r.engine_pid, SIGKILL);
      host.cancel_run(r.run_id, "killed");
    } else if (elapsed > grace && !r.stop_sent_at) {
      signal_run_engine(r.run_id, r.engine_pid, SIGTERM);
      host.mark_stop_sent(r.run_id, now);
    }
  }

  // 7. Remote workers.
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

  // 8. Capacity.
  if (queue_len() > 0) ensure_capacity();
}

}  // namespace tolvane_server
