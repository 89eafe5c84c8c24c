// The engine pool's records and plumbing: construction and clocks, the work notification, the
// engine records (adoption, views, signals, reaping), flow failure counts and the resource pools.
// The run queue and hand-off, capacity, the supervision pass, worker slots, views and stopping a
// deleted run's engine each have a file of their own (supervisor_*.cpp).
#include "server/engines/supervisor.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "core/time.hpp"
#include "server/engines/supervisor_detail.hpp"

namespace tolvane_server {

namespace json = tolvane_core::json;

namespace {

using pool_detail::kSecond;

// Microseconds on the steady clock, which wall-clock changes do not move.
MonoTime steady_micros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

MonoTime secs_to_micros(double s) {
  // The negated test also catches NaN, which would pass `s < 1.0`. The result lies between one
  // second and 1e9 seconds, so 0.25 becomes 1,000,000 µs and the cast gets a finite value.
  if (!(s >= 1.0)) s = 1.0;
  if (s > 1e9) s = 1e9;
  return static_cast<MonoTime>(s * 1e6);
}

}  // namespace

// Mixes in the four fields `source_dir`, `module`, `nice` and `isolated`. The module's hash is
// combined with shifts of the first one, so swapping directory and module generally gives another
// value.
std::size_t EngineKeyHash::operator()(const EngineKey& k) const noexcept {
  std::size_t h = std::hash<std::string>{}(k.source_dir);
  h ^= std::hash<std::string>{}(k.module) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  h ^= static_cast<std::size_t>(k.nice) * 31 + (k.isolated ? 17 : 0);
  return h;
}

Location Location::of_engine(std::string_view id) { return Location{worker_of_engine(id)}; }

// A held run decides first: `ready` matters only without one, and `draining_since` only with one.
std::string Engine::status() const {
  if (!current_run) return ready ? "idle" : "starting";
  return draining_since ? "draining" : "running";
}

// Modification time in nanoseconds of the module's own file, none when neither candidate can be
// read. Module "a.b" is looked up as a/b.py and then as a/b/__init__.py under the source
// directory; changes to neighbouring files do not show here.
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

// --- construction ----------------------------------------------------------------------------

Supervisor::Supervisor(SupervisorConfig c)
    : launch_{c.python.empty() ? std::string("python3") : c.python, c.home, c.token, c.restart_wait_secs},
      cancel_grace_(secs_to_micros(c.cancel_grace_secs)),
      heartbeat_(secs_to_micros(c.heartbeat_secs)),
      engine_max_runs_(std::max<std::uint32_t>(c.engine_max_runs, 1)),
      mono_clock_(c.mono_clock),
      wall_clock_(c.wall_clock) {
  // A configured cap replaces the count of online processors; if the system cannot tell that
  // count, the cap is 1.
  if (c.cpu_cap > 0) {
    cpu_cap_ = c.cpu_cap;
  } else {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    cpu_cap_ = n > 0 ? static_cast<unsigned>(n) : 1;
  }
  // The engine count ends up between 1 and the cap: 0 becomes 1, and 16 with a cap of 8 becomes 8
  // with a line on standard error.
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
    if (e.child) inner_.to_reap.push_back(*e.child);
  // One pass over the children, with no signal sent: an engine that is still running keeps
  // running.
  reap_pending_locked();
}

MonoTime Supervisor::mono_now() const { return mono_clock_ ? mono_clock_() : steady_micros(); }
std::int64_t Supervisor::wall_now() const { return wall_clock_ ? wall_clock_() : tolvane_core::now_micros(); }

// --- notification ----------------------------------------------------------------------------

std::uint64_t Supervisor::work_generation() const {
  // Read this before looking for work and pass it to `wait_for_work`. A signal that arrives
  // between the look and the wait has then already changed the number, and the wait returns at
  // once.
  std::lock_guard lk(wake_mu_);
  return generation_;
}

bool Supervisor::wait_for_work(std::uint64_t seen, MonoTime deadline) {
  std::unique_lock lk(wake_mu_);
  for (;;) {
    if (generation_ != seen) return true;
    // The deadline is on the real steady clock, not on `mono_now`, because the condition variable
    // sleeps in real time whatever clock was injected. The loop rechecks the generation after a
    // spurious wake.
    const MonoTime now = steady_micros();
    if (now >= deadline) return false;
    wake_cv_.wait_for(lk, std::chrono::microseconds(deadline - now));
  }
}

// The callback stays registered across signals until `remove_waiter` gets the returned token;
// tokens start at 1.
std::uint64_t Supervisor::add_waiter(std::function<void()> wake) {
  std::lock_guard lk(wake_mu_);
  const auto t = ++next_waiter_;
  waiters_.emplace(t, std::move(wake));
  return t;
}

// A signal under way may have copied the callback already, so it can still run after this returns.
// It must therefore own, or otherwise keep alive, what it touches.
void Supervisor::remove_waiter(std::uint64_t token) {
  std::lock_guard lk(wake_mu_);
  waiters_.erase(token);
}

void Supervisor::signal_work_ready() {
  std::vector<std::function<void()>> calls;
  {
    std::lock_guard lk(wake_mu_);
    ++generation_;
    // The callbacks are copied under the lock and run without it, so one may call `add_waiter` or
    // `remove_waiter` without deadlocking on `wake_mu_`.
    calls.reserve(waiters_.size());
    for (auto& [_, w] : waiters_) calls.push_back(w);
  }
  wake_cv_.notify_all();
  for (auto& w : calls) w();
}

// --- flow failures ---------------------------------------------------------------------------

std::size_t Supervisor::record_failure(std::int64_t flow_id, std::int64_t now, std::int64_t window) {
  std::lock_guard lk(inner_mu_);
  auto& list = inner_.failures[flow_id];
  list.push_back(now);
  // The edge counts as inside: at 100 with a window of 10, a failure at 90 stays and one at 89
  // goes. A window of zero or less, or a subtraction that would underflow, keeps the whole list.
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
    // Names missing from the map keep their totals. One hold of the lock covers the whole batch,
    // so readers do not see half of it.
    for (const auto& [n, t] : totals) resources_.insert_total(n, t);
  }
  // A higher total may let a waiting run start. The signal comes after `res_mu_` is released,
  // since the callbacks run on this thread and may need that lock.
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

// An object keyed by pool name; "pattern" appears only where a pattern supplies the total.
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
  // Check and booking share one hold of the lock, otherwise two runs could both see the last unit
  // free. On a shortage nothing is booked and the error is the name of the pool that fell short.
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
                              std::optional<ChildProcess> child, bool adopted,
                              std::optional<std::int64_t> mtime) const {
  // Fills a record without storing it. Location, slot and run state are left for the caller to set
  // before it goes into `inner_.engines`.
  Engine e;
  e.id = std::move(id);
  e.key = key;
  e.pid = pid;
  e.child = child;
  e.adopted = adopted;
  e.started = e.last_active = mono_now();
  e.module_mtime = mtime;
  e.max_runs = engine_max_runs_;
  return e;
}

// The lowest free slot from 1 within one location: with 1, 2 and 4 taken the answer is 3. The
// caller holds `inner_mu_` until the engine is stored, or two engines could get the same slot.
unsigned Supervisor::free_slot_locked(const Location& loc) const {
  std::set<unsigned> used;
  for (const auto& [_, e] : inner_.engines)
    if (e.location == loc) used.insert(e.slot);
  unsigned s = 1;
  while (used.contains(s)) ++s;
  return s;
}

// No result means no engine holds the run; a result with an empty second part means the engine's
// process id is not known.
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
  if (it->second.child) inner_.to_reap.push_back(*it->second.child);
  inner_.replacing.erase(id);
  // The record goes last, after its child handle is saved for reaping; erasing it first would
  // leave `it` dangling.
  inner_.engines.erase(it);
}

// Remembers the latest 1024 distinct ended ids, with `ended` for lookup and `ended_order` for age.
// A repeated id returns early and keeps its place; the 1025th pushes out the oldest.
void Supervisor::note_ended_locked(const std::string& id) {
  constexpr std::size_t kEndedKept = 1024;
  if (!inner_.ended.insert(id).second) return;
  inner_.ended_order.push_back(id);
  if (inner_.ended_order.size() > kEndedKept) {
    inner_.ended.erase(inner_.ended_order.front());
    inner_.ended_order.pop_front();
  }
}

void Supervisor::forget_engine(const std::string& engine_id) {
  std::lock_guard lk(inner_mu_);
  remove_engine_locked(engine_id);
}

void Supervisor::adopt_engine(AdoptedEngine a) {
  {
    std::lock_guard lk(inner_mu_);
    if (inner_.engines.contains(a.id)) {
      // For an engine already on record only the run is updated; its slot, start time and exit
      // request stay.
      inner_.engines.at(a.id).current_run = a.run_id;
    } else {
      Engine e = new_engine(a.id, a.key, a.pid, std::nullopt, true, module_mtime(a.key));
      e.location = Location::of_engine(a.id);
      // A reported slot of 1 or more is kept; otherwise the lowest free one is taken, which needs
      // `location` set first.
      e.slot = a.slot && *a.slot >= 1 ? static_cast<unsigned>(*a.slot) : free_slot_locked(e.location);
      e.current_run = a.run_id;
      e.run_since = mono_now();
      e.ready = true;
      // A local engine was started by an earlier server, with the code of then: it finishes its
      // run and is told to exit when it asks for work, so that new work runs on engines of the
      // code now. A worker's engine runs the worker's code and is the worker's to replace.
      e.exit_requested = e.location.local();
      inner_.engines.emplace(a.id, std::move(e));
    }
  }
  std::lock_guard lk(res_mu_);
  // The run is already under way, so its needs are booked without a check. If that exceeds the
  // total, free units go negative and later acquisitions are refused until enough is released.
  if (!a.needs.empty()) resources_.acquire(a.run_id, a.needs);
}

// Returns copies, so callers can work through the records without holding `inner_mu_`.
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
    // The clock is read before the snapshot, so an engine created in between may have a later
    // start; its uptime is then 0.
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

bool Supervisor::engine_ended(const std::string& id) {
  std::lock_guard lk(inner_mu_);
  auto it = inner_.engines.find(id);
  // An id without a record counts as ended. An engine with a record but no child handle, such as
  // an adopted one, does not, since there is no exit to observe.
  return it == inner_.engines.end() || (it->second.child && it->second.child->exited());
}

std::size_t Supervisor::unreaped_children() {
  std::lock_guard lk(inner_mu_);
  // Reaps what it can first, so the count covers just the children still waiting.
  reap_pending_locked();
  return inner_.to_reap.size();
}

void Supervisor::reap_pending_locked() {
  for (auto it = inner_.to_reap.begin(); it != inner_.to_reap.end();) {
    if (it->try_reap())
      it = inner_.to_reap.erase(it);
    else
      ++it;
  }
}

// Asks local engines without a run to exit. Engines without a child handle are passed over, and
// the records stay in place.
void Supervisor::stop_idle_engines() {
  std::vector<ChildProcess> idle;
  {
    std::lock_guard lk(inner_mu_);
    for (const auto& [_, e] : inner_.engines)
      if (e.location.local() && e.child && !e.current_run) idle.push_back(*e.child);
  }
  // Signals go out after the lock is released, and the result is ignored because a child may
  // already have exited.
  for (const auto& child : idle) (void)child.signal(SIGTERM);
}

}  // namespace tolvane_server
