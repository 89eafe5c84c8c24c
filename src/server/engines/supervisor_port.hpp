// What the run lifecycle needs from the engine pool, as an abstract port. The engine pool itself
// (`Supervisor`: engine processes, the ordered run queue, resource pools, worker slots) implements
// `SupervisorPort`; until it is installed, `NullSupervisor` stands in and drops everything.
//
// Notes for the engine pool's implementer:
// - Every method may be called from any thread, also while the caller holds ANSWER_LOCK (waits);
//   none of them may call back into AppState::transition_run synchronously.
// - `enqueue` must not add a run that is already queued a second time.
// - `free_units` answers total - used of a pool (a pool without a total has total 1.0);
//   `pool_counts` answers whether the name has a total of its own or a configured glob pattern
//   matches it.
// - `record_failure` appends `now` to the flow's failure list, drops entries older than `window`
//   microseconds before `now` and answers the new length.
// - `adopt_engine` takes over an engine that survived a server restart (reconciliation): it makes
//   the engine record and grants `needs` to the run, so concurrency limits hold across restarts.
//   A local engine finishes that run and takes no new work: its next work request is told to exit.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/value.hpp"
#include "server/engines/child_process.hpp"

namespace tolvane_core {
struct Flow;
}

namespace tolvane_server {

// The kind of engine a run needs. Equality covers all four fields.
struct EngineKey {
  std::string source_dir;
  std::string module;
  bool isolated = false;
  std::int32_t nice = 0;

  // nice = min(-p, 19) when the flow option "priority" is an integer p < 0, else 0; isolated =
  // the flow option "isolated" when it is a boolean.
  static EngineKey from_flow(const tolvane_core::Flow& flow);
  // The engine's nice value for a run of this queue priority: min(-p, 19) below 0, else 0.
  static std::int32_t nice_for(std::int64_t priority) {
    return priority < 0 ? static_cast<std::int32_t>(priority < -19 ? 19 : -priority) : 0;
  }

  friend bool operator==(const EngineKey&, const EngineKey&) = default;
};

struct EngineKeyHash {
  std::size_t operator()(const EngineKey& k) const noexcept;
};

using Needs = std::vector<std::pair<std::string, double>>;

// A run waiting for an engine.
struct QueuedRun {
  std::int64_t run_id = 0;
  std::int64_t flow_id = 0;
  std::int64_t priority = 0;
  std::int64_t order_time = 0;  // scheduled time, else creation time (µs)
  // When the run joined the line (µs): at each entry into the queue (its creation's, a resume's, a
  // retry's, a requeue's), set by the queue when 0. A hand-off that was never delivered goes back
  // with the time it had, since the run never left the line.
  std::int64_t joined_at = 0;
  EngineKey key;
  Needs needs;
  bool worker_ok = true;
  std::optional<std::pair<std::int64_t, std::int64_t>> pinned_to;  // (worker id, until µs)
  std::optional<std::int64_t> not_before;
};

// An engine found running a run when the server started.
struct AdoptedEngine {
  std::string id;  // the run's engine id, else "adopted-<pid>"
  EngineKey key;
  std::optional<std::int64_t> pid;
  std::int64_t run_id = 0;
  std::optional<std::int64_t> slot;  // the run's processor number, at least 1
  Needs needs;                        // granted to the run at once
};

// The worker id of an engine id of a remote worker: "w", the worker id as a signed decimal (a
// "+" may stand before it), "-" and the rest; none for every other id, a local engine's.
// `Location::of_engine` and every other reader of engine ids go through it.
std::optional<std::int64_t> worker_of_engine(std::string_view engine_id);

class SupervisorPort {
 public:
  virtual ~SupervisorPort() = default;

  // Run queue
  virtual void enqueue(QueuedRun run) = 0;
  virtual void dequeue(std::int64_t run_id) = 0;
  // Many runs under one hold of the queue lock, then one wake of the engines waiting for work.
  virtual void enqueue_many(std::vector<QueuedRun> runs) {
    for (auto& r : runs) enqueue(std::move(r));
  }
  // Many runs out of the queue under one hold of the queue lock; ids not queued are passed over.
  virtual void dequeue_many(const std::vector<std::int64_t>& run_ids) {
    for (auto id : run_ids) dequeue(id);
  }
  // The run ended or paused: release its engine and its resource grants.
  virtual void run_finished(std::int64_t run_id) = 0;
  virtual void ensure_capacity() = 0;
  // enqueue, then ensure_capacity: the engines waiting for work are woken once for both (before
  // any engine is started, should it start some).
  virtual void enqueue_and_ensure_capacity(QueuedRun run) {
    enqueue(std::move(run));
    ensure_capacity();
  }
  // run_finished, then ensure_capacity: the engines waiting for work are woken once for both, as
  // above.
  virtual void run_finished_and_ensure_capacity(std::int64_t run_id) {
    run_finished(run_id);
    ensure_capacity();
  }
  // Prepared work for the next engine of a key ({"kind": "hooks", ...}).
  virtual void enqueue_job(EngineKey key, tolvane_core::json::Value job) = 0;

  // Resource pools
  virtual void set_total(const std::string& pool, double total) = 0;
  virtual double free_units(const std::string& pool) = 0;
  virtual bool pool_counts(const std::string& pool) = 0;

  // Failure lists of the failure window
  virtual std::size_t record_failure(std::int64_t flow_id, std::int64_t now, std::int64_t window) = 0;
  virtual void clear_failures(std::int64_t flow_id) = 0;

  // Engines and workers
  virtual std::optional<std::int64_t> worker_by_name(std::string_view name) = 0;
  virtual void command_worker(std::int64_t worker_id, tolvane_core::json::Value command) = 0;
  virtual void adopt_engine(AdoptedEngine engine) = 0;
  // The spawn handle of the local engine this server started that executes `run_id`, the only
  // kind of engine ever signalled; none for any other engine (adopted after a restart, started
  // by hand, on a worker), which is asked to stop through the engine protocol instead.
  virtual std::optional<ChildProcess> own_engine(std::int64_t run_id) {
    (void)run_id;
    return std::nullopt;
  }
  // Done with a local engine this server did not start (its run timed out, or it did not stop a
  // cancelled run in time): its record goes and its id counts as ended, so that its next work
  // request is answered with exit. An engine with a spawn handle is left alone (it is signalled
  // and leaves through its reap).
  virtual void give_up_engine(const std::string& engine_id) { (void)engine_id; }
  // The engine is known to have ended: the pool has no record of it, or its process has exited.
  virtual bool engine_ended(const std::string& id) {
    (void)id;
    return false;
  }

  // Views for the server-information answer: the number of queued runs, and one object per local
  // engine (keys in byte order: adopted, current_run, exit_requested, id, isolated, module, nice,
  // pid, runs_done, source_dir, uptime_secs).
  virtual std::size_t queue_len() { return 0; }
  virtual std::vector<tolvane_core::json::Value> engines_json() { return {}; }
  // Facts for run cancellation: the run waits in the run queue; an engine record of the pool is
  // executing the run. Both false without an engine pool.
  virtual bool run_queued(std::int64_t run_id) {
    (void)run_id;
    return false;
  }
  virtual bool run_held(std::int64_t run_id) {
    (void)run_id;
    return false;
  }
  // A run that an engine may still execute was deleted: tell that engine to stop at once (a local
  // engine this server started is signalled, a remote worker is sent a cancel command, any other
  // engine learns from its next heartbeat that the run is gone) and release the run's engine and
  // resource grants. `engine_id` is the engine the run row or the index recorded.
  virtual void stop_deleted_run(std::int64_t run_id, std::optional<std::string> engine_id) {
    (void)run_id;
    (void)engine_id;
  }
  // Capacity and resource pools for the settings pages: the engine limit in force and its
  // ceiling (this machine's CPU count), the pools' totals and their {total, used[, pattern]}
  // view by name. Without an engine pool: one engine, no pools.
  virtual unsigned max_engines() const { return 1; }
  virtual unsigned cpu_cap() const { return 1; }
  virtual void set_max_engines(unsigned n) { (void)n; }
  virtual void set_totals(const std::map<std::string, double>& totals) { (void)totals; }
  virtual std::map<std::string, double> resource_totals() { return {}; }
  virtual tolvane_core::json::Value resources_snapshot() { return tolvane_core::json::Value(tolvane_core::json::Object{}); }
};

// Stands in while no engine pool is installed: queues nothing, every pool has room.
class NullSupervisor final : public SupervisorPort {
 public:
  void enqueue(QueuedRun) override {}
  void dequeue(std::int64_t) override {}
  void run_finished(std::int64_t) override {}
  void ensure_capacity() override {}
  void enqueue_job(EngineKey, tolvane_core::json::Value) override {}
  void set_total(const std::string&, double) override {}
  double free_units(const std::string&) override { return 1.0; }
  bool pool_counts(const std::string&) override { return false; }
  std::size_t record_failure(std::int64_t, std::int64_t, std::int64_t) override { return 0; }
  void clear_failures(std::int64_t) override {}
  std::optional<std::int64_t> worker_by_name(std::string_view) override { return std::nullopt; }
  void command_worker(std::int64_t, tolvane_core::json::Value) override {}
  void adopt_engine(AdoptedEngine) override {}
};

}  // namespace tolvane_server
