// The run timers: what happens when a timer event of one run falls due and the scheduler loop
// hands it here: the late check of a scheduled run, the start deadline of a queued one, the
// rerun of a crashed run or the retry of a failed one, and the wake of a run that waits. (The
// run timeout is `dispatch::flow_timeout`.) Each handler reads the run first and does nothing
// when the event no longer applies (the run has started, ended or moved on), so a stale event is
// harmless; store errors and missing records end the handling silently. What a handler needs of
// the scheduler (its clock, its loaded schedules) comes in as an argument: this room does not
// reach into the scheduler.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/json/value.hpp"

namespace tolvane_server {
class AppState;
}

namespace tolvane_server::run_timers {

using StatePtr = std::shared_ptr<AppState>;

// Whether a run's state details carry the user's skip mark ("skip": "user"); false for none.
bool is_marked(const tolvane_core::json::Object* details);

// A scheduled run still unstarted 15 s after its start time becomes Scheduled "Late", its message
// kept; the transition records its "run.late". Runs of a continuous schedule are never late:
// `continuous(schedule_id)` tells whether the scheduler holds that schedule as a continuous one.
void late_check(const StatePtr& state, std::int64_t run_id,
                const std::function<bool(std::int64_t schedule_id)>& continuous);

// A Scheduled or Pending run that no engine has taken and that carries no skip mark leaves the
// run queue and ends Completed "Skipped" with the reason "missed_start_deadline".
void start_deadline(const StatePtr& state, std::int64_t run_id);

// "{base}-retry-{attempt + 1}", the base being the name without trailing digits, dashes and "-retry".
std::string rerun_name(const std::string& name, std::int64_t attempt);

// A run waiting as Scheduled "AwaitingRetry" goes back to the run queue; a Crashed run without a
// rerun yet gets one (a new Scheduled run of the next attempt, child of the crashed one), which is
// published and queued.
void crash_rerun(const StatePtr& state, std::int64_t run_id);

// A Paused run whose wake time has come (by `now`, the scheduler's clock, with 1 ms to spare) is
// answered and admitted again: with its "default" when it has one, else {"timeout": true} for an
// event wait, {"poke", "at", "started_at"} for a target wait and {"woke", "at"} for a sleep.
void wait_wake(const StatePtr& state, std::int64_t run_id, std::int64_t now);

}  // namespace tolvane_server::run_timers
