// The active-run index: the server's in-memory picture of every unfinished run (state, engine,
// last heard of, cancel mark), run counts per flow and state type, task-run counts, each flow's
// project, the set of runs waiting for an event, and two latency histograms. One read-write lock
// guards the contents; it is held only for in-memory work and never together with another lock.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/json/value.hpp"
#include "core/model/run.hpp"
#include "core/state.hpp"
#include "server/engines/supervisor_port.hpp"

namespace tolvane_server::index {

using Instant = std::chrono::steady_clock::time_point;
using tolvane_core::State;
using tolvane_core::StateType;

// Fixed-bucket histogram read as cumulative buckets. Each observation increments exactly one
// slot (the first bound not below it, or the overflow slot), and the cumulative buckets and the
// count are summed from one read of the slots: whatever a reader catches, the buckets never
// decrease and the count is never below the last bucket. Lock-free; observing never allocates.
class Histogram {
 public:
  static constexpr std::array<double, 7> BOUNDS = {1, 5, 15, 60, 300, 900, 3600};

  struct Snapshot {
    std::array<std::uint64_t, 7> buckets{};  // cumulative
    std::uint64_t count = 0;                 // the +Inf bucket
    std::uint64_t sum_micros = 0;
  };

  void observe(double seconds);
  Snapshot snapshot() const;
  std::array<std::uint64_t, 7> buckets() const { return snapshot().buckets; }
  std::uint64_t sum_micros() const { return sum_micros_.load(std::memory_order_relaxed); }
  std::uint64_t count() const { return snapshot().count; }

 private:
  std::array<std::atomic<std::uint64_t>, 8> slots_{};
  std::atomic<std::uint64_t> sum_micros_{0};
};

struct ActiveRun {
  std::string name;
  State state;
  EngineKey key;
  std::optional<std::string> engine_id;
  std::optional<std::uint32_t> engine_pid;
  Instant last_seen{};
  std::optional<Instant> cancel_requested_at;
  std::optional<Instant> stop_sent_at;
  std::int64_t id = 0;
  std::int64_t flow_id = 0;
  bool cancel_requested = false;
  bool adopted = false;
};

// What the index holds of one flow: how many of its runs are unfinished, and copies of those in
// the state types asked for (`ActiveIndex::flow_activity`).
struct FlowActivity {
  std::size_t active = 0;
  std::vector<ActiveRun> selected;
};

struct Inner {
  std::unordered_map<std::int64_t, ActiveRun> runs;
  std::map<std::int64_t, std::map<StateType, std::int64_t>> flows;
  std::map<StateType, std::int64_t> task_runs;
  std::map<std::int64_t, std::shared_ptr<const std::string>> projects;
  std::set<std::int64_t> waiting;
  // The entries in state type Running or Cancelling: what the supervision pass looks at twice a
  // second, found without a walk over the runs waiting for their time. Kept by `set_state` and
  // `erase_entry`.
  std::unordered_set<std::int64_t> engaged;
  // How many entries each flow has (flows without entries are absent), kept in the same way.
  std::unordered_map<std::int64_t, std::size_t> entries_of_flow;
  // Run state moves written (or about to be written) to the store whose update here is still to
  // come, by the number `begin_move` gave them, with their run. Moves of one run that the store
  // wrote one after the other may reach the index in the other order, and a removal of the run
  // or its flow may come between. While moves of a run are under way:
  // - a count of the run that would go below 0 is owed instead (`owed`: run -> (flow, type)), and
  //   settled when the move that reached the index late brings that count up; what is still owed
  //   once the run has no move under way is dropped, as a count at 0 keeps 0;
  // - a removed run, or a run of a removed flow, waits in `removed_runs` or `removed_flows` with
  //   the moves that may still come for it: those must not bring its entry back, nor a removed
  //   flow's counts.
  std::uint64_t last_move = 0;
  std::unordered_map<std::uint64_t, std::int64_t> moving;
  std::unordered_map<std::int64_t, std::size_t> moving_runs;  // run -> its moves under way
  std::unordered_map<std::int64_t, std::vector<std::pair<std::int64_t, StateType>>> owed;
  std::unordered_map<std::int64_t, std::set<std::uint64_t>> removed_runs, removed_flows;
  // Of a run with moves under way, the write order (`ActiveIndex::next_order`) of the newest
  // change that reached its entry: a change written before it that comes later (a run's
  // creation, a move) no longer touches the entry, which shows the newer state.
  std::unordered_map<std::int64_t, std::uint64_t> latest;
  // Moves that were under way when every run was removed (a database reset): whatever of them
  // comes later concerns a deleted run.
  std::set<std::uint64_t> voided;
};

// The answer of GET /api/counts.
struct Counts {
  std::map<std::string, std::int64_t> runs;
  std::map<std::string, std::map<std::string, std::int64_t>> flows;
  std::map<std::string, std::int64_t> task_runs;
  std::int64_t active = 0;

  // {"runs":..,"flows":..,"task_runs":..,"active":..} in that key order.
  std::string to_json() const;
};

// The engine pid as the index keeps it: only values that fit an unsigned 32-bit number.
std::optional<std::uint32_t> pid_of(const std::optional<std::int64_t>& pid);

// Whether a run in this state waits for an event (Paused "AwaitingEvent"): the index's waiting set.
bool awaits_event(const State& s);

}  // namespace tolvane_server::index

namespace tolvane_server {

class ActiveIndex {
 public:
  using Inner = index::Inner;
  using ActiveRun = index::ActiveRun;

  // A run state move between its store write and its update here. Begun before the write is sent,
  // so that a removal of the run or of its flow in the meantime knows that the move may still
  // come; ended when it is dropped (once its update is done, or when the move was refused or not
  // written), or by `end_move` under the write lock.
  class Move {
   public:
    Move() = default;
    Move(Move&& o) noexcept;
    Move& operator=(Move&& o) noexcept;
    ~Move();

   private:
    friend class ActiveIndex;
    Move(ActiveIndex* index, std::uint64_t id) : index_(index), id_(id) {}
    ActiveIndex* index_ = nullptr;
    std::uint64_t id_ = 0;
  };
  // What was removed since a move began: its run (the entry must not come back), or its run's
  // flow (nor its counts).
  struct Removed {
    bool run = false;
    bool flow = false;
    bool any() const { return run || flow; }
  };
  // A run's creation between its store write and its update here: begun by `begin_creations`
  // inside the creating command, so that every later change of the run, which the store can only
  // write after it, finds the creation under way. `type` is the state type the run was created in.
  struct Created {
    Move move;
    std::uint64_t order = 0;
    tolvane_core::StateType type = tolvane_core::StateType::Scheduled;
  };

  index::Histogram schedule_start_delay;
  index::Histogram resource_wait;

  void insert_run(const tolvane_core::Run& run, const EngineKey& key);
  // `insert_run` of a run made by the creation `c`, in whatever order the creation and the run's
  // later changes reach the index: the count of the created state type is added (settling what a
  // later move that came first owed it), and the entry is made only when neither the run nor its
  // flow was removed and no later change reached the entry first. The creation stays under way
  // until `c` is dropped.
  void insert_created(const tolvane_core::Run& run, const EngineKey& key, const Created& c);
  void adopt_run(const tolvane_core::Run& run, const EngineKey& key);
  void remove_run(std::int64_t run_id, const std::optional<tolvane_core::State>& previous, std::int64_t flow_id);
  void remove_flow(std::int64_t flow_id);
  // The task runs a deletion took with its runs leave the task-run counts: (state type, number)
  // as the deleting command found them.
  void remove_task_runs(const std::vector<std::pair<std::string, std::int64_t>>& by_state);
  // The task runs an engine report moved: (state type before, or none for a new task run; state
  // type after). Reports commit in order but reach the index from their own request threads in
  // any order, so a task run's move out of a state may come before its move into it: the counts
  // are kept exact through that (a count may be below 0 for a moment) and served as at least 0.
  void move_task_runs(const std::vector<std::pair<std::optional<std::string>, std::string>>& changes);
  // Removes every run's entry and waiting mark, the moves under way included: their updates,
  // still to come, change nothing. For a database reset, before reconciliation rebuilds the rest.
  void forget_runs();
  void set_flow_project(std::int64_t flow_id, std::shared_ptr<const std::string> project);
  std::optional<bool> heartbeat(std::int64_t run_id);
  // The run's entry holds no engine (a claim taken back, a run paused or waiting for its retry);
  // its waiting mark follows its state. Nothing for a run the index does not hold.
  void clear_engine(std::int64_t run_id);
  std::optional<ActiveRun> get(std::int64_t run_id) const;
  std::vector<ActiveRun> active_runs() const;
  std::vector<ActiveRun> active_runs_in(const std::vector<tolvane_core::StateType>& types) const;
  // Readers that want some entries, not all: the index holds every unfinished run, a home's runs
  // waiting for their time (a backfill's, delayed ones) among them, and a copy of each of those
  // for every page or pass would cost in proportion to them. Each takes the read lock once and
  // copies only what it returns; asked for Running or Cancelling entries only (as `active_runs_in`
  // too), they are found without a walk over the others.
  // Of every flow with entries (or of `flow` alone): the count, and copies of those in `types`.
  using FlowActivity = index::FlowActivity;
  std::unordered_map<std::int64_t, FlowActivity> flow_activity(const std::vector<tolvane_core::StateType>& types,
                                                               std::optional<std::int64_t> flow = std::nullopt) const;
  // Copies of one flow's entries.
  std::vector<ActiveRun> active_runs_of(std::int64_t flow_id) const;
  // Whether one of the flow's entries satisfies `pred`, which runs under the read lock: in-memory
  // work only, no other lock.
  bool any_active(std::int64_t flow_id, const std::function<bool(const ActiveRun&)>& pred) const;
  // Whether the index holds the run.
  bool holds(std::int64_t run_id) const;
  index::Counts counts(const std::optional<std::string>& project) const;

  bool has_waiting() const { return has_waiting_.load(std::memory_order_acquire); }
  std::vector<std::int64_t> waiting() const;

  // Direct updates by the lifecycle, the work endpoint and the supervision pass: `fn` runs under
  // the write lock and must neither block nor take another lock.
  void with_write(const std::function<void(Inner&)>& fn);
  // Changes the waiting mark of a run; only inside `with_write`.
  void set_waiting(Inner& inner, std::int64_t run_id, bool waiting);
  // Gives an entry its new state, and removes an entry; only inside `with_write`. Every change
  // of an entry's state or presence goes through these, which keep `Inner::engaged` and
  // `Inner::entries_of_flow`.
  static void set_state(Inner& inner, ActiveRun& entry, const tolvane_core::State& state);
  static void erase_entry(Inner& inner, std::int64_t run_id);

  // Moves of run states, for the run transition: `begin_move` before the store write; inside
  // `with_write`, `removed_since` tells what of the run was removed meanwhile, `count_move` moves
  // the flow's counts, `take_newest` tells whether the entry is to follow, `adopt_in` makes the
  // entry `adopt_run` makes, and `end_move` ends a move.
  Move begin_move(std::int64_t run_id);
  // The creations of new runs, in the command that stores them (on the writer thread), with the
  // command's write order; one lock for them all.
  std::vector<Created> begin_creations(const std::vector<std::int64_t>& run_ids, tolvane_core::StateType type);
  // The order of a store write that changes runs, taken inside its command on the writer thread:
  // orders follow the order in which the store wrote the changes.
  std::uint64_t next_order() { return order_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // Whether a change written at `order` is newer than every change that has reached the run's
  // entry while moves of it are under way; it then counts as the newest. Inside `with_write`.
  // Order 0 (not known) always counts as newer.
  bool take_newest(Inner& inner, std::int64_t run_id, std::uint64_t order);
  Removed removed_since(const Inner& inner, const Move& move, std::int64_t flow_id) const;
  // The same under the read lock.
  Removed removed_since(const Move& move, std::int64_t flow_id) const;
  void count_move(Inner& inner, std::int64_t run_id, std::int64_t flow_id,
                  const std::optional<tolvane_core::State>& previous, tolvane_core::StateType next);
  void adopt_in(Inner& inner, const tolvane_core::Run& run, const EngineKey& key);
  void end_move(Inner& inner, Move& move);

 private:
  void put_entry(Inner& in, const tolvane_core::Run& run, const EngineKey& key, bool adopted);
  // One run of `run_id` off the count of (flow, type), not below 0: a count at 0 owes it instead
  // when `owe` (another move of the run is under way).
  static void take_off(Inner& in, std::int64_t run_id, std::map<tolvane_core::StateType, std::int64_t>& per,
                       std::int64_t flow_id, tolvane_core::StateType type, bool owe);
  // One run of `run_id` onto the count of (flow, type), or what an earlier take-off owed it.
  static void add_on(Inner& in, std::int64_t run_id, std::map<tolvane_core::StateType, std::int64_t>& per,
                     std::int64_t flow_id, tolvane_core::StateType type);
  Move begin_move_in(Inner& in, std::int64_t run_id);
  static std::size_t under_way(const Inner& in, std::int64_t run_id);
  static void finish_move(Inner& in, std::uint64_t id);

  mutable std::shared_mutex mu_;
  Inner inner_;
  std::atomic<bool> has_waiting_{false};
  std::atomic<std::uint64_t> order_{0};
};

}  // namespace tolvane_server
