// The timer-driven scheduler: the registry of loaded schedules, the global pause, the loop that
// takes due timer events from the timer queue and handles them one after another, and the
// operations around scheduled runs (materialisation, catch-up, continuous schedules, pauses, skips,
// start-up with the schedules declared in flow code). The events of one run (late checks, start
// deadlines, crash reruns and retries, wait wakes) are handed to the run timers (runs/run_timers).
//
// The scheduler is installed as the shared state's SchedulerPort; `scheduler_of` reaches the
// concrete object. Every operation is best effort: store errors and missing records end the
// work concerned silently. Time is read through the scheduler's clock, which tests replace.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/model/flow.hpp"
#include "core/model/flow_options.hpp"
#include "core/model/run.hpp"
#include "core/schedule/records.hpp"
#include "server/runs/lifecycle_ports.hpp"
#include "server/runs/run_timers.hpp"
#include "server/timer.hpp"
#include "store/commands/commands.hpp"

namespace tolvane_server {

class AppState;

// The global pause: every schedule held at once.
struct Pause {
  std::int64_t since = 0;
  std::optional<std::string> reason;
  std::optional<std::int64_t> until;
  bool suppress_rules = false;

  // {"since":..,"reason":..,"until":..,"suppress_rules":..} in that order, compact.
  std::string to_json() const;
  // The stored form; none when the text does not read as a pause.
  static std::optional<Pause> parse(std::string_view text);
  friend bool operator==(const Pause&, const Pause&) = default;
};

class Scheduler final : public SchedulerPort {
 public:
  using Row = tolvane_core::schedule::ScheduleRow;

  Scheduler();
  ~Scheduler() override;

  // ---- Registry (copies in, copies out; lists sorted by id) ----
  std::optional<Row> get_row(std::int64_t id) const;
  void put(Row row);
  void remove(std::int64_t id);
  void clear();
  std::vector<Row> rows_for_flow(std::int64_t flow_id) const;
  std::map<std::int64_t, std::vector<Row>> for_flows(const std::vector<std::int64_t>& flow_ids) const;
  // The paused continuous schedules (their loops have no run waiting), by id (scheduler_views.cpp).
  std::vector<Row> paused_loops() const;

  // ---- SchedulerPort ----
  std::optional<LoadedSchedule> get(std::int64_t schedule_id) override;
  std::vector<LoadedSchedule> for_flow(std::int64_t flow_id) override;
  void pause(const std::shared_ptr<AppState>& state, std::int64_t schedule_id, const std::string& reason,
             std::int64_t until) override;
  void materialize(const std::shared_ptr<AppState>& state, std::int64_t schedule_id) override;

  // ---- Clock: the wall clock in microseconds (0 before the epoch), replaceable for tests ----
  std::int64_t now() const;
  void set_clock(std::function<std::int64_t()> clock);

  // ---- Global pause slot ----
  std::optional<Pause> pause_record() const;
  // The pause record as a JSON object while the scheduler is paused (restored or set).
  std::optional<tolvane_core::json::Value> global_pause() override;
  bool is_paused() const;
  void set_pause(std::optional<Pause> p);
  std::optional<Pause> take_pause();

  // ---- Serialisation of the work on one schedule ----
  // Materialisations of one schedule (recursive: a rule reacting to a run event on the same thread
  // may materialise again).
  std::recursive_mutex& materialize_lock(std::int64_t schedule_id);
  // The loop of one continuous schedule (seed and join).
  std::recursive_mutex& continuous_lock(std::int64_t schedule_id);

  // ---- The loop ----
  // Starts the loop thread ("tolvane-sched"); it holds its own reference to the state until it ends.
  void start_loop(const std::shared_ptr<AppState>& state);
  // Asks the loop to end after the batch under way and waits for it. Safe to call twice.
  void stop_loop(Timer& timer);
  // One pass without waiting: takes every event due by now() and handles them in order. Answers
  // how many were handled.
  std::size_t run_due(const std::shared_ptr<AppState>& state);

 private:
  void loop(std::shared_ptr<AppState> state);

  mutable std::shared_mutex mu_;
  std::unordered_map<std::int64_t, Row> rows_;

  mutable std::shared_mutex pause_mu_;
  std::optional<Pause> pause_;

  mutable std::shared_mutex clock_mu_;
  std::function<std::int64_t()> clock_;

  std::array<std::recursive_mutex, 64> materialize_locks_;
  std::array<std::recursive_mutex, 64> continuous_locks_;

  std::mutex loop_mu_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
};

// The installed scheduler of a state; none when the state runs with the no-op port.
Scheduler* scheduler_of(const AppState& state);

namespace sched {

using StatePtr = std::shared_ptr<AppState>;
using Row = Scheduler::Row;

// ---- Timer events ----
void handle(const StatePtr& state, const TimerEvent& event);

// ---- Materialisation and scheduled runs ----
void materialize(const StatePtr& state, std::int64_t schedule_id);
// Materialises the schedules in this order as one pass: their runs and run events are written a
// few dozen schedules to a write command, each schedule all-or-nothing on its own, instead of
// one command per schedule. What each schedule ends with is what `materialize` gives it.
void materialize_many(const StatePtr& state, const std::vector<std::int64_t>& schedule_ids);
std::optional<tolvane_core::Run> create_scheduled_run(const StatePtr& state, const tolvane_core::Flow& flow,
                                                      const Row& row, std::int64_t fire_time,
                                                      const std::string& creator, bool skip,
                                                      std::optional<tolvane_store::writer::UniqueCheck> unique);
// The admission key of one fire of one schedule: no second run can take it.
tolvane_store::writer::UniqueCheck fire_unique(std::int64_t schedule_id, std::int64_t fire_time);
void arm_run(const StatePtr& state, std::int64_t run_id, std::int64_t due);
std::vector<std::int64_t> fires_after(const tolvane_core::schedule::Schedule& schedule, std::int64_t after,
                                      std::size_t count);
std::expected<std::vector<std::int64_t>, std::string> preview(const StatePtr& state,
                                                              const tolvane_core::schedule::Schedule& schedule,
                                                              std::size_t count);
std::string describe_fire(const StatePtr& state, std::int64_t fire_time);
// False when the store could not delete the runs (nothing was deleted then).
bool drop_unstarted(const StatePtr& state, std::int64_t schedule_id);
void rebuild(const StatePtr& state, std::int64_t schedule_id);

// The deterministic jitter offset in [0, jitter seconds) of one fire; 0 when jitter <= 0.
std::int64_t jitter_offset(std::int64_t schedule_id, std::int64_t fire_time, std::int64_t jitter_secs);
// The start deadline in whole seconds: the schedule's, else the flow's rounded; none when unset.
std::optional<std::int64_t> start_deadline_secs(const Row& row, const tolvane_core::FlowOptions& options);
// A run's flow name and fire time: "{flow}-%Y%m%dT%H%M%S" (the current time when out of range).
std::string run_name_for(const StatePtr& state, const std::string& flow_name, std::int64_t fire_time);

// ---- Catch-up and continuous schedules ----
void catch_up(const StatePtr& state, const Row& row, std::int64_t from, std::int64_t to);
void seed_continuous(const StatePtr& state, const Row& row, const tolvane_core::Flow& flow, double delay);

// ---- Pauses ----
// A failed store write ends the pause (resume) there, with nothing else changed; its text is the error.
std::expected<void, std::string> pause(const StatePtr& state, std::int64_t schedule_id,
                                       std::optional<std::string> reason, std::optional<std::int64_t> until);
std::expected<void, std::string> resume(const StatePtr& state, std::int64_t schedule_id);
Pause pause_all(const StatePtr& state, std::optional<std::string> reason, std::optional<std::int64_t> until,
                bool suppress_rules);
struct Resumed {
  std::int64_t held = 0;
  std::int64_t schedules = 0;
};
std::optional<Resumed> resume_all(const StatePtr& state);

// ---- Skips ----
// Whether a run carries the user's skip mark.
using run_timers::is_marked;
void end_skipped(const StatePtr& state, const tolvane_core::Run& run);
// The error: the runs could not be marked or unmarked (the store's text).
std::expected<void, std::string> apply_skips(const StatePtr& state, std::int64_t schedule_id);
void drop_lost_skips(const StatePtr& state, const Row& row);

// ---- Start-up ----
void sync_code_schedules(const StatePtr& state);
void start_inner(const StatePtr& state, bool catch_up);
std::expected<void, std::string> join_now(const StatePtr& state, std::int64_t schedule_id);

}  // namespace sched
}  // namespace tolvane_server
