// Run waits: a paused run waits for a message on a topic, an event, or a point in time; a wake
// records the answer under "run.input:<id>", moves the run to Scheduled "Resuming" and admits it
// again, the answer and the resume in one commit. Every wake happens under ANSWER_LOCK. Messages
// stored before a run began to wait are delivered by a small bounded pool of delivery threads.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <variant>

#include "core/json/value.hpp"
#include "core/model/run.hpp"
#include "server/error.hpp"
#include "server/state.hpp"

namespace tolvane_server::waits {

// Serialises every wake of a waiting run in the process. Recursive: the rules reaction to the
// event a wake's transition records runs on the same thread and may wake another run while the
// lock is held.
extern std::recursive_mutex ANSWER_LOCK;

struct Resumed {
  TransitionResult result;
};
struct NotWaiting {
  tolvane_core::Run run;
};
using Woke = std::variant<Resumed, NotWaiting>;

// The answers stored for a run under "run.input:<id>": an empty object when there is none or the
// document is unreadable (not JSON, not an object, "v" other than the integer 1 or 2, no object
// "answers"); version-1 entries gain "topic": "input".
std::expected<tolvane_core::json::Object, ApiError> stored_answers(tolvane_store::Store& store,
                                                                   std::int64_t run_id);

// The question a wait asks, from its state's "index" (0 when absent or not an integer).
std::int64_t answer_index(const tolvane_core::State& s);

// The input of the answer to the paused run's current question when that answer was stored at or
// after the pause (the time of its state): a queued message claimed for it, or a wake, whose
// resume a stop of the server interrupted. An answer stored before the pause is one the wait has
// seen already (a target wait that looks again), and one of another kind (a receive's for a
// question that is no receive, or the other way round) answers another question: neither counts.
std::expected<std::optional<tolvane_core::json::Value>, ApiError> answer_since_pause(tolvane_store::Store& store,
                                                                                     const tolvane_core::Run& run);

void arm(const std::shared_ptr<AppState>& state, const tolvane_core::Run& run);
// The caller holds ANSWER_LOCK and has checked that the run is Paused with the state it means to
// answer.
std::expected<Woke, ApiError> wake_locked(const std::shared_ptr<AppState>& state, const tolvane_core::Run& run,
                                          tolvane_core::json::Value input);
// Completes the hand-over of a paused run, on a delivery thread: a run whose current question
// was answered since it paused (answer_since_pause) resumes with that answer; a run waiting on a
// topic takes the oldest message queued for it. Called as a run enters Paused, and for every
// paused run the server takes back at its start.
void deliver_queued(const std::shared_ptr<AppState>& state, const tolvane_core::Run& run);

// Deliveries run on the state's `deliveries` queue (at most 4 threads at once; further
// deliveries wait in its queue). Blocks until every delivery queued so far has finished.
void wait_deliveries_idle(AppState& state);

}  // namespace tolvane_server::waits
