// The engine pool: the ordered run queue and the prepared-job queue, the records of local engine
// processes and remote worker engines, the remote worker slots, the named resource pools, the
// hand-off of work to an asking engine, capacity planning and the supervision pass.
//
// Sources: supervisor.cpp (records, notification, resources), supervisor_queue.cpp (run queue
// and hand-off), supervisor_capacity.cpp (with demand.hpp, the queue's tally),
// supervisor_supervise.cpp (the supervision pass), supervisor_workers.cpp (worker slots),
// supervisor_views.cpp (queue page), supervisor_stop.cpp.
//
// Locks: `inner_` guards the queue, engines and workers; `res_mu_` guards the resource pools and
// is only ever taken inside `inner_` (or alone). `mtime_mu_` and the fingerprint cache's lock are
// never held with `inner_`.
// Work waiters are woken through `work_ready` (a broadcast; a wake with no waiter is lost).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <expected>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "core/json/value.hpp"
#include "core/state.hpp"
#include "server/engines/demand.hpp"
#include "server/engines/engine_proc.hpp"
#include "server/engines/fingerprint.hpp"
#include "server/engines/resources.hpp"
#include "server/engines/supervisor_port.hpp"

namespace tolvane_server {

// Where an engine runs: locally, or on the remote worker with this id.
struct Location {
  std::optional<std::int64_t> worker;
  bool local() const { return !worker.has_value(); }
  // An engine of the worker that `worker_of_engine` reads from the id; every other id is local.
  static Location of_engine(std::string_view engine_id);
  friend bool operator==(const Location&, const Location&) = default;
};

// Monotonic microseconds.
using MonoTime = std::int64_t;

struct Engine {
  std::string id;
  EngineKey key;
  Location location;
  unsigned slot = 0;
  std::optional<std::int64_t> pid;
  // The spawn handle of an engine this server started (none for an engine it did not start:
  // adopted after a restart, started by hand, on a worker). Only engines with one are signalled.
  std::optional<ChildProcess> child;
  MonoTime started = 0;
  MonoTime last_active = 0;
  // The modification time of its module file when the record was made (ns since the epoch; none
  // when unreadable, and for a worker's engine). Another time at a look for work retires it.
  std::optional<std::int64_t> module_mtime;
  // The fingerprint of the code it runs (its module's folder, as `Fingerprints` computes it). For
  // an engine this server started: the folder's just before the process started, so the engine
  // imported that code or newer. For any other engine: the folder's at its first hand-off. None
  // until known. A run or a job of a module whose fingerprint differs is not handed to it
  // (claim_holder, keep_job_for_current_code): a changed file beside the module retires it too.
  std::optional<std::string> code;
  std::optional<MonoTime> draining_since;
  std::optional<MonoTime> run_since;
  std::optional<std::int64_t> current_run;
  std::uint32_t runs_done = 0;
  // The runs it serves before it retires: engine_max_runs, or fewer for a local engine, so that
  // engines started together do not all reach the limit together (pool_detail::staggered_run_limit).
  std::uint32_t max_runs = 100;
  bool exit_requested = false;
  bool adopted = false;
  bool ready = false;
  // When it first asked for work (0 before): how long it took to start is ready_at - started.
  MonoTime ready_at = 0;
  // Its successor was started when it was handed one of its last runs before its limit.
  bool replaced = false;

  // "starting", "idle", "running" or "draining".
  std::string status() const;
};

struct WorkerSlot {
  std::string name;
  std::string state;  // "online", "draining" or "offline"
  std::vector<tolvane_core::json::Value> commands;
  MonoTime last_heartbeat = 0;
  std::set<std::int64_t> flows;
  std::set<std::string> broken_modules;
  unsigned processors = 1;
  std::uint64_t spawn_count = 0;
};

struct WorkerRow {
  std::int64_t worker_id = 0;
  std::string name;
  std::string state;
  unsigned processors = 1;
  std::size_t running = 0;
  std::size_t idle = 0;
};

// One engine as the queue page shows it.
struct EngineView {
  std::string id;
  std::string host;  // "server", the worker's name, or "worker <id>" without a slot
  unsigned slot = 0;
  std::string status;  // "starting", "idle", "running" or "draining"
  std::string module;
  std::optional<std::int64_t> run_id;
  std::int64_t since_secs = 0;  // in the current run, else since the engine started
};

// One queued run in line, in queue order, with why it cannot start now.
struct LineEntry {
  std::string module;
  std::optional<std::string> reason;
  std::int64_t run_id = 0;
  std::int64_t priority = 0;
  std::uint64_t position = 0;  // 1-based among every run in line
  std::int64_t joined_at = 0;  // when it joined the line (µs)
  std::uint32_t overtaken = 0;
  bool can_start = true;
};

struct QueueSnapshot {
  std::vector<EngineView> engines;  // by engine id
  std::vector<LineEntry> line;      // at most the limit
  std::size_t in_line = 0;          // every run in line
};

enum class WorkKind { Run, Job, Exit, Idle };

struct WorkDecision {
  WorkKind kind = WorkKind::Idle;
  std::int64_t run_id = 0;         // Run
  tolvane_core::json::Value job;   // Job
  // A delivered run the engine still held when it asked again: it no longer runs it. Its grants
  // are released; the caller crashes or requeues it.
  std::optional<std::int64_t> abandoned_run;
};

// The engine that holds a run being handed off, as the claim of the hand-off records it.
struct ClaimHolder {
  unsigned slot = 0;
  std::optional<std::int64_t> worker;       // the engine's worker; none for a local engine
  std::optional<std::string> worker_name;   // that worker's name, when the pool has its slot
  // The engine runs other code than the run's module now holds: it was retired (asked to exit)
  // and must not be given the run.
  bool stale = false;
};

struct SupervisorConfig {
  std::string python = "python3";
  std::string home;
  std::optional<std::string> token;
  double cancel_grace_secs = 10;
  double heartbeat_secs = 5;
  std::uint64_t restart_wait_secs = 0;  // passed on to the engines (EngineLaunch)
  unsigned max_engines = 1;
  std::uint32_t engine_max_runs = 100;
  unsigned cpu_cap = 0;  // 0: the processors online
  std::map<std::string, double> resources;
  // Clocks, replaceable in tests: monotonic and wall-clock microseconds.
  std::function<MonoTime()> mono_clock;
  std::function<std::int64_t()> wall_clock;
};

// One active run as the supervision pass sees it (taken from the active-run index).
struct ActiveRunView {
  std::int64_t run_id = 0;
  std::int64_t flow_id = 0;
  tolvane_core::StateType type = tolvane_core::StateType::Scheduled;
  std::string state_name;
  std::optional<std::string> engine_id;
  std::optional<std::int64_t> engine_pid;
  MonoTime last_seen = 0;
  bool cancel_requested = false;
  std::optional<MonoTime> cancel_requested_at;
  std::optional<MonoTime> stop_sent_at;
};

// Whether a run may be noted as waiting for a resource: still queued (Scheduled, and no engine
// has been handed it), and not Late. The pass checks it on the index, and the move checks it again
// on the stored run: an engine handed the run between the two holds it before it reports Running.
inline bool may_await_resource(tolvane_core::StateType type, std::string_view name, bool held_by_engine) {
  return type == tolvane_core::StateType::Scheduled && name != tolvane_core::as_str(tolvane_core::StateName::Late) &&
         !held_by_engine;
}

// What the supervision pass needs from the rest of the server. Called with no pool lock held.
class SupervisionHost {
 public:
  virtual ~SupervisionHost() = default;
  virtual std::optional<ActiveRunView> active_run(std::int64_t run_id) = 0;
  // Active runs in Running, Cancelling or Scheduled.
  virtual std::vector<ActiveRunView> active_runs() = 0;
  // Cancelled with the message (none: no message).
  virtual void cancel_run(std::int64_t run_id, std::optional<std::string> message) = 0;
  virtual void crash_run(std::int64_t run_id, const std::string& message) = 0;
  // A run whose engine ended before it started the run (still Scheduled or Pending): back to the
  // queue for another engine.
  virtual void requeue_run(std::int64_t run_id) = 0;
  // Each run to Scheduled/AwaitingResource with its message and details; answers, in the same
  // order, whether each move was applied.
  struct ResourceWait {
    std::int64_t run_id = 0;
    std::int64_t flow_id = 0;
    std::string message;
    std::string reason;
  };
  virtual std::vector<bool> await_resources(const std::vector<ResourceWait>& waits) = 0;
  virtual void resource_exhausted(std::int64_t run_id, std::int64_t flow_id, const std::string& pool) = 0;
  virtual void mark_stop_sent(std::int64_t run_id, MonoTime at) = 0;
  virtual void worker_offline(std::int64_t worker_id, std::optional<std::string> name) = 0;
};

class Supervisor final : public SupervisorPort {
 public:
  explicit Supervisor(SupervisorConfig config);
  ~Supervisor() override;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // SupervisorPort
  void enqueue(QueuedRun run) override;
  void dequeue(std::int64_t run_id) override { (void)dequeue_run(run_id); }
  void run_finished(std::int64_t run_id) override;
  void ensure_capacity() override;
  void enqueue_and_ensure_capacity(QueuedRun run) override;
  void run_finished_and_ensure_capacity(std::int64_t run_id) override;
  void enqueue_job(EngineKey key, tolvane_core::json::Value job) override;
  void set_total(const std::string& pool, double total) override;
  double free_units(const std::string& pool) override;
  bool pool_counts(const std::string& pool) override;
  std::size_t record_failure(std::int64_t flow_id, std::int64_t now, std::int64_t window) override;
  void clear_failures(std::int64_t flow_id) override;
  std::optional<std::int64_t> worker_by_name(std::string_view name) override;
  void command_worker(std::int64_t worker_id, tolvane_core::json::Value command) override;
  void adopt_engine(AdoptedEngine engine) override;
  std::size_t queue_len() override;
  std::vector<tolvane_core::json::Value> engines_json() override;
  bool run_queued(std::int64_t run_id) override { return queued(run_id); }
  bool run_held(std::int64_t run_id) override { return engine_for_run(run_id).has_value(); }
  void stop_deleted_run(std::int64_t run_id, std::optional<std::string> engine_id) override;  // supervisor_stop.cpp

  // Queue (supervisor_queue.cpp)
  bool dequeue_run(std::int64_t run_id);
  void dequeue_many(const std::vector<std::int64_t>& run_ids) override;
  void enqueue_many(std::vector<QueuedRun> runs) override;
  bool queued(std::int64_t run_id);
  std::vector<std::int64_t> queue_order();
  std::optional<std::pair<std::string, std::optional<std::int64_t>>> engine_for_run(std::int64_t run_id);
  void forget_engine(const std::string& engine_id);
  std::vector<std::int64_t> take_queued_for_key(const EngineKey& key);
  // Under one hold of the inner lock: takes the queued runs of `key` (queue order) and removes
  // the engine's record, so no engine is handed one of those runs in between.
  std::vector<std::int64_t> take_queued_and_forget(const EngineKey& key, const std::string& engine_id);
  std::optional<std::string> wait_reason(std::int64_t run_id);
  std::uint32_t passed_over(std::int64_t run_id);

  // Hand-off (supervisor_queue.cpp)
  WorkDecision take_work(const std::string& engine_id, std::int64_t pid, const EngineKey& key);
  void handoff_done(std::int64_t run_id);
  // Under one hold of the inner lock: the engine that holds `run_id` (none when no engine does),
  // checked against `code`, the fingerprint of the run's module now. An engine not tied to code
  // yet is tied to `code`; one tied to other code is asked to exit and answered `stale`: the
  // caller gives the run back (undo_handoff) and asks for capacity, and the engine's next look
  // for work tells it to exit. An unknown `code` (no module file) checks nothing.
  std::optional<ClaimHolder> claim_holder(std::int64_t run_id, const std::optional<std::string>& code);
  // Puts an undelivered hand-off back into the queue and releases its grants.
  void undo_handoff(std::int64_t run_id);
  bool in_handoff(std::int64_t run_id);

  // Capacity (supervisor_capacity.cpp)
  void set_max_engines(unsigned n) override;
  unsigned max_engines() const override;
  unsigned cpu_cap() const override { return cpu_cap_; }
  // The module-fingerprint cache that engine starts and hand-offs share.
  Fingerprints& fingerprints() { return fingerprints_; }

  // Resources
  void set_totals(const std::map<std::string, double>& totals) override;
  std::map<std::string, double> resource_totals() override;
  std::vector<ResourceRow> resource_rows();
  tolvane_core::json::Value resources_snapshot() override;
  // Acquire endpoint: grants the needs when they fit, else answers the short pool.
  std::expected<std::uint64_t, std::string> try_acquire(std::int64_t run_id, const Needs& needs);
  void release_grant(std::int64_t run_id, std::uint64_t grant_id);

  // Views
  std::vector<Engine> engines_snapshot();
  std::optional<Engine> engine(const std::string& id);
  bool engine_ended(const std::string& id) override;

  // Workers
  void sync_worker(std::int64_t id, std::string name, unsigned processors, std::string state,
                   std::set<std::int64_t> flows);
  std::optional<std::vector<tolvane_core::json::Value>> worker_heartbeat(std::int64_t id,
                                                                        const std::vector<std::string>& engines);
  void clear_broken(std::int64_t id);
  void mark_broken(std::int64_t id, const std::string& module);
  std::optional<std::string> worker_name(std::int64_t id);
  std::vector<WorkerRow> workers_snapshot();
  // The queue page's views (supervisor_views.cpp): engines, the first `limit` runs in line with
  // their reasons and the count of all in line; the runs whose not-before time lies in (now,
  // horizon], as (run id, time) sorted by time then id, at most `limit`.
  QueueSnapshot queue_snapshot(std::size_t limit);
  std::vector<std::pair<std::int64_t, std::int64_t>> joining(std::int64_t now, std::int64_t horizon,
                                                             std::size_t limit);
  void take_offline_now(std::int64_t id);
  // Worker commands (supervisor_workers.cpp). The slot's state; a state other than "online"
  // drops the pending "spawn" commands, removes the worker's starting engines and retires its
  // idle ones. False when the pool has no slot for the worker.
  bool set_worker_slot_state(std::int64_t id, const std::string& state);
  void set_worker_slot_processors(std::int64_t id, unsigned processors);
  // Removes the slot and every engine of the worker; answers the runs those engines held.
  std::vector<std::int64_t> remove_worker(std::int64_t id);
  // Puts commands taken by a heartbeat that could not answer back in front of the pending ones.
  void return_commands(std::int64_t id, std::vector<tolvane_core::json::Value> commands);
  // Up to `limit` queued runs that stand in line now, in queue order.
  std::vector<std::int64_t> runs_in_line(std::size_t limit);
  // The worker's engines, without those retired that hold no run, by slot and then id.
  std::vector<Engine> worker_engines(std::int64_t id);
  // A worker is taken offline after this much silence: three heartbeats of the server's
  // setting, never less than three of the 5-second heartbeats workers are told to send.
  MonoTime worker_silence_limit() const;

  // The spawn handle of the local engine this server started that executes `run_id`; none when
  // no such engine holds the run (an engine the server did not start is never signalled).
  std::optional<ChildProcess> own_engine(std::int64_t run_id) override;  // supervisor_stop.cpp
  // Signals the process group of that engine; false when there is none or it is reaped.
  bool signal_own_engine(std::int64_t run_id, int sig);  // supervisor_stop.cpp
  // See SupervisorPort::give_up_engine.
  void give_up_engine(const std::string& engine_id) override;  // supervisor_stop.cpp

  // One supervision pass (supervisor_supervise.cpp).
  void supervise_once(SupervisionHost& host);
  // SIGTERM to every idle local engine we started (shutdown), then a reap.
  void stop_idle_engines();
  // Children we started whose records are gone and that have not been reaped yet.
  std::size_t unreaped_children();

  // Work notification: the generation grows with every signal.
  std::uint64_t work_generation() const;
  // Blocks until the generation differs from `seen` or the monotonic deadline passes.
  bool wait_for_work(std::uint64_t seen, MonoTime deadline);
  // Asynchronous waiters: called (from the signalling thread) on each signal until removed.
  std::uint64_t add_waiter(std::function<void()> wake);
  void remove_waiter(std::uint64_t token);
  void signal_work_ready();

  MonoTime mono_now() const;
  std::int64_t wall_now() const;

 private:
  struct QueuedJob {
    EngineKey key;
    tolvane_core::json::Value job;
  };
  struct Inner {
    std::deque<QueuedJob> jobs;
    std::map<std::string, Engine> engines;
    std::map<std::int64_t, WorkerSlot> workers;
    std::unordered_map<std::int64_t, QueueKey> index;
    std::unordered_map<std::int64_t, std::uint32_t> passed_over;
    std::unordered_map<std::int64_t, std::string> wait_reasons;
    std::unordered_map<std::int64_t, std::vector<std::int64_t>> failures;
    std::unordered_map<EngineKey, std::size_t, EngineKeyHash> starting;
    std::unordered_map<std::int64_t, QueuedRun> handoffs;
    std::map<QueueKey, QueuedRun> queue;
    // Capacity's tally of the queue, kept as runs join and leave it.
    QueueDemand demand;
    std::uint64_t next_engine = 0;
    std::vector<ChildProcess> to_reap;  // our children whose records are gone
    // Ids of local engines the supervision pass found ended, the latest kEndedKept of them: a
    // request such an engine left waiting is never handed work.
    std::set<std::string> ended;
    std::deque<std::string> ended_order;
    // Keys whose engines ended before they ever asked for work (an engine that cannot find its
    // server, say): how often in a row, and the time before which no new one is started.
    std::unordered_map<EngineKey, std::pair<unsigned, MonoTime>, EngineKeyHash> start_backoff;
    // Places promised to a kind whose engine another kind's retiring engine makes way for: one
    // per retirement made on its behalf, until an engine of that kind is requested or its
    // demand is met (supervisor_capacity.cpp).
    std::unordered_map<EngineKey, std::size_t, EngineKeyHash> making_way;
    // Successors started ahead in a full pool, successor id -> the id of the engine it replaces:
    // one such process beyond the ceiling imports its flows while that engine serves its last
    // runs, and takes no work while that engine's record is there (supervisor_queue.cpp).
    std::unordered_map<std::string, std::string> replacing;
  };
  using SpawnList = std::vector<std::pair<std::string, EngineKey>>;
  // Each started engine with the fingerprint of its module's folder taken before its start.
  using Started = std::vector<std::tuple<std::string, EngineKey, ChildProcess, std::optional<std::string>>>;

  // take_work's steps (supervisor_queue.cpp), under the inner lock: one engine's request for work
  // and what it is answered.
  struct Asking {
    Engine& eng;
    const std::string& id;
    std::int64_t pid;
    const EngineKey& key;  // as the request gives it (a known engine's record keeps its own)
    const Location& loc;
    MonoTime now;
    WorkDecision& out;
    SpawnList& successor;  // the engine's successor, when one is to start
    bool wake = false;     // others waiting for work are to look again (a successor started ahead)
  };
  // The record of the asking engine (made for an engine not seen before); none for a request an
  // engine left waiting when it ended.
  Engine* asking_engine_locked(const std::string& id, std::int64_t pid, const EngineKey& key, const Location& loc,
                               std::optional<std::int64_t> mtime);
  void ready_for_work_locked(Asking& a);
  // Removes the asking engine's record (`a.eng` is gone after this) and answers Exit.
  void retire_asking_locked(Asking& a);
  void serve_worker_engine_locked(Asking& a);
  void offer_worker_run_locked(Asking& a, const WorkerSlot& slot);
  void serve_local_engine_locked(Asking& a, std::optional<std::int64_t> mtime);
  bool hand_job_locked(Asking& a);
  // After the inner lock: a job taken for engine `id` of `kind` stays its own only while the
  // engine runs the code of the kind's folder now; otherwise `out` becomes Exit.
  void keep_job_for_current_code(const std::string& id, const EngineKey& kind, WorkDecision& out);
  void offer_local_run_locked(Asking& a);
  bool place_on_its_way_locked(const Asking& a, const EngineKey& kind, const std::string& kind_id,
                               const std::set<std::string>& idle_kinds) const;
  // Takes the run at `q` off the queue for the asking engine; `passed` are the runs in line
  // before it that it overtakes. Needs the resources lock as well.
  void hand_off_locked(Asking& a, std::map<QueueKey, QueuedRun>::iterator q, const std::vector<std::int64_t>& passed);
  // Starts the successor of the engine handed a run, when it is due (successor_due): into a free
  // place, or ahead of the engine's retirement beyond a full pool's ceiling.
  void start_successor_locked(Asking& a);
  // A successor started ahead that must wait: its predecessor's record is still there.
  bool waits_for_predecessor_locked(const std::string& id);
  // Whether the engine's successor started ahead has asked for work (and waits for its place).
  bool ready_successor_locked(const std::string& id) const;
  // The record of the engine that `id`, a successor started ahead, replaces; null when there is
  // none (any more).
  const Engine* predecessor_of_locked(const std::string& id) const;
  // The id of the successor started ahead for engine `id`; null when there is none.
  const std::string* successor_of_locked(const std::string& id) const;
  // The runs the engine has left before its limit, counting those of the engine it replaces
  // first when it is a successor that waits.
  std::uint64_t runs_left_locked(const Engine& e) const;
  // The own run limit of a new local engine `e` (not yet in `engines`).
  std::uint32_t run_limit_locked(const Engine& e) const;
  // Starts the listed engines and records them (takes the inner lock itself).
  void start_engines(const SpawnList& list);

  // ensure_capacity's steps (supervisor_capacity.cpp), under the inner lock.
  // Demand of a kind that local engines cannot meet, for remote workers that run its flows.
  struct Spill {
    EngineKey key;
    std::size_t want;
    std::vector<std::int64_t> flows;
  };
  DemandTally tally_demand_locked(std::int64_t now);
  std::size_t lacking_locked(const DemandTally& demand, const EngineKey& key) const;
  void trim_promises_locked(const DemandTally& demand);
  void plan_local_engines_locked(const DemandTally& demand, SpawnList& spawn, std::vector<Spill>& spills);
  void spill_to_workers_locked(const std::vector<Spill>& spills);
  std::size_t idle_worker_engines_locked(const Spill& s) const;
  std::optional<std::int64_t> roomiest_worker_locked(const Spill& s) const;
  bool retire_worker_spare_locked(const Spill& s);
  void start_pinned_locked(const std::vector<std::pair<EngineKey, std::int64_t>>& pinned);
  void use_freed_room_locked(const DemandTally& demand, SpawnList& list);

  // supervise_once's steps (supervisor_supervise.cpp). Each run an engine held when it ended.
  using Orphans = std::vector<std::int64_t>;
  Orphans reap_ended_engines(MonoTime now);
  void hand_over_idle_places(MonoTime now);
  void lose_silent_runs(SupervisionHost& host, const std::vector<ActiveRunView>& runs, MonoTime now);
  bool own_child_holds(std::int64_t run_id);
  std::vector<std::pair<std::int64_t, std::string>> note_wait_reasons();
  void escalate_cancels(SupervisionHost& host, const std::vector<ActiveRunView>& runs, MonoTime now);
  void take_silent_workers_offline(SupervisionHost& host, MonoTime now);

  void push_locked(QueuedRun run);
  // run_finished without its wake: the run's engine, queue entry and resource grants let go.
  void release_finished(std::int64_t run_id);
  void ensure_capacity_owing_wake(bool owed);
  std::optional<QueuedRun> remove_locked(std::int64_t run_id);
  // Every run leaves the queue through here (keeps the capacity tally).
  QueuedRun erase_locked(std::map<QueueKey, QueuedRun>::iterator q);
  void request_spawn_locked(const EngineKey& key, SpawnList& list);
  Started spawn_all(const SpawnList& list);
  void finish_starting_locked(const SpawnList& list);
  void register_engines_locked(const Started& started);
  unsigned free_slot_locked(const Location& loc) const;
  std::size_t usable_local_locked(const EngineKey& key) const;
  std::size_t local_load_locked() const;
  // Local places free for `key`: the ceiling less the load and the places promised to others.
  std::size_t room_for_locked(const EngineKey& key) const;
  // request_spawn_locked, using up a place promised to the key.
  void spawn_for_locked(const EngineKey& key, SpawnList& list);
  // Retires an idle local engine that asked for work, of a kind with more usable engines than
  // `demand` wants of it, in favour of `key`; false when there is none.
  bool make_way_locked(const EngineKey& key,
                       const std::function<std::size_t(const EngineKey&)>& demand);
  bool work_waiting();
  bool backing_off_locked(const EngineKey& key) const;
  std::size_t worker_load_locked(std::int64_t worker) const;
  std::set<std::string> idle_key_ids_locked() const;
  void remove_engine_locked(const std::string& id);
  void note_ended_locked(const std::string& id);
  bool make_worker_engine_locked(std::int64_t worker, const EngineKey& key);
  void reap_pending_locked();
  std::optional<std::int64_t> module_time(const EngineKey& key);
  Engine new_engine(std::string id, const EngineKey& key, std::optional<std::int64_t> pid,
                    std::optional<ChildProcess> child, bool adopted, std::optional<std::int64_t> mtime) const;

  const EngineLaunch launch_;
  const MonoTime cancel_grace_;
  const MonoTime heartbeat_;
  const std::uint32_t engine_max_runs_;
  unsigned cpu_cap_ = 1;
  std::atomic<unsigned> max_engines_{1};
  std::function<MonoTime()> mono_clock_;
  std::function<std::int64_t()> wall_clock_;

  mutable std::mutex inner_mu_;
  Inner inner_;
  mutable std::mutex res_mu_;
  Resources resources_;
  std::mutex mtime_mu_;
  std::unordered_map<EngineKey, std::pair<MonoTime, std::optional<std::int64_t>>, EngineKeyHash> mtime_cache_;
  Fingerprints fingerprints_;  // its own lock, never taken with `inner_`

  mutable std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  std::uint64_t generation_ = 0;
  std::uint64_t next_waiter_ = 0;
  std::map<std::uint64_t, std::function<void()>> waiters_;
  std::mutex pass_mu_;  // one supervision pass at a time
};

// The modification time of a key's module file (`a/b.py`, else `a/b/__init__.py`), ns.
std::optional<std::int64_t> module_mtime(const EngineKey& key);

}  // namespace tolvane_server
