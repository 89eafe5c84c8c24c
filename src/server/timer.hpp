// The timer queue: one queue of timed events of the run lifecycle, the scheduler and the rules
// runtime, ordered by due time (microseconds since the epoch) and then by insertion. Owners
// remove their pending events lazily: removal marks insertion numbers as cancelled, and cancelled
// entries are dropped when they fall due or when the heap is compacted. Only the scheduler loop
// takes events.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

namespace tolvane_server {

// What a timed event does, and the id it carries. Runs, schedules and clock rules remove their
// pending events by that id (`side_of`); the other kinds stay until they fall due or the queue is
// cleared, and their handlers accept an event whose reason has gone.
enum class TimerKind : std::uint8_t {
  ScheduleFire,    // a schedule's next fire; schedule id
  RunDue,          // a scheduled run's start time; run id
  LateCheck,       // 15 s after a scheduled run's start time; run id
  StartDeadline,   // a queued run's start deadline; run id
  CrashRerun,      // a crashed run's rerun or a failed run's retry; run id
  RunTimeout,      // a running run's timeout; run id
  FlowEnable,      // the end of a flow's schedule pause; flow id
  Heartbeat,       // the scheduler's own wake-up; no id
  PreWarm,         // engines started 5 s before a run's start time; the id, when given, is that
                   // run's and files the event under it so it goes with the run's other events
                   // (the handler does not read it)
  ExpectationDue,  // a rule expectation's deadline; expectation id
  RuleClock,       // a clock rule's tick; rule id
  PauseEnd,        // the end of the global pause; the start time ("since") of the pause that armed it
  WaitWake,        // the wake time of a waiting run; run id
};

struct TimerEvent {
  TimerKind kind = TimerKind::ScheduleFire;
  std::optional<std::int64_t> id;

  friend bool operator==(const TimerEvent&, const TimerEvent&) = default;
};

enum class Side { Run, Schedule, RuleClock };

// Where the queue files an event for removal; none for kinds that are never removed one by one.
std::optional<Side> side_of(const TimerEvent& ev);

class Timer {
 public:
  using Due = std::pair<std::int64_t, TimerEvent>;

  void push(std::int64_t due, TimerEvent event);
  void remove_run_events(std::int64_t run_id);
  void remove_schedule_events(std::int64_t schedule_id);
  void remove_rule_clock(std::int64_t rule_id);
  // Whether a clock-rule tick (`RuleClock`) of the rule is pending.
  bool has_rule_clock(std::int64_t rule_id) const;
  // The live entries due at or before `now`, earliest first, then by insertion.
  std::vector<Due> pop_due(std::int64_t now);
  void clear();
  // The live entries, left in place, earliest first (for views and tests).
  std::vector<Due> pending() const;

  // The due time of the earliest entry in the heap, cancelled or not.
  std::optional<std::int64_t> earliest() const;

  // The wake of the scheduler loop: one waiter, one pending wake kept when nobody waits.
  // Waits at most `timeout`; true when a wake came (or was pending).
  bool wait(std::chrono::microseconds timeout);
  // Calls `fn` once at the next wake (at once when one is pending); replaces an earlier callback.
  void on_wake(std::function<void()> fn);
  // Gives the wake at once (the scheduler loop's shutdown).
  void wake() { notify(); }

  struct Stats {
    std::size_t heap = 0, cancelled = 0, filed = 0;
  };
  Stats stats() const;

 private:
  struct Entry {
    std::int64_t due;
    std::uint64_t seq;
    TimerEvent event;
  };
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const {
      return a.due != b.due ? a.due > b.due : a.seq > b.seq;
    }
  };
  struct Inner {
    std::vector<Entry> heap;  // a min-heap under Later
    std::set<std::uint64_t> cancelled;
    std::map<std::int64_t, std::vector<std::uint64_t>> by_run, by_schedule, by_rule_clock;
    std::map<std::uint64_t, std::pair<Side, std::int64_t>> sides;

    std::map<std::int64_t, std::vector<std::uint64_t>>& map_of(Side s);
    void cancel_all(const std::vector<std::uint64_t>& seqs);
    void forget_seq(std::uint64_t seq);
  };

  void remove_owner(Side side, std::int64_t id);
  // The live entries that pass `keep`, earliest first, then by insertion.
  std::vector<Due> pending_if(const std::function<bool(const Entry&)>& keep) const;
  void notify();

  mutable std::mutex mu_;
  Inner inner_;
  std::atomic<std::uint64_t> next_seq_{0};

  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool pending_wake_ = false;
  std::function<void()> wake_fn_;
};

}  // namespace tolvane_server
