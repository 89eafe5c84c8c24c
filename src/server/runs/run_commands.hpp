// Run commands shared by the HTTP handlers and the other callers (replace policy, bulk commands,
// database reset, MCP tools): cancel one run, retry a finished run from a replay point, delete a
// run. Each answers the record or an ApiError; the caller decides what to do with the error.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json/value.hpp"
#include "core/model/run.hpp"
#include "core/state.hpp"
#include "server/error.hpp"

namespace tolvane_server {
class AppState;
}

namespace tolvane_server::runs {

using StatePtr = std::shared_ptr<AppState>;

// The 409 body of a refused state change: {"current","error","reason"} (sorted keys), the error
// being `prefix` followed by the reason word ("transition rejected: ", "cannot cancel: ").
ApiError rejected(std::string_view prefix, const std::string& reason, const std::optional<tolvane_core::State>& current);

// Ends a run nobody executes at once (Cancelled, out of the queue), or asks the engine that
// executes it to stop (Cancelling, cancel mark in the index), as the run stands in the store when
// the cancel is written. A run given as terminal is answered as given.
std::expected<tolvane_core::Run, ApiError> cancel_inner(const StatePtr& state, const tolvane_core::Run& run);

struct RetryResponse {
  tolvane_core::Run run;
  std::int64_t retry_of = 0;
  std::string from;
  std::int64_t replays = 0;
  std::vector<std::string> invalidated;  // ascending byte order

  // {"run","retry_of","from","replays","invalidated"} in that order.
  std::string to_json() const;
};

// A new run of a finished run's flow with its parameters and tags, handed the checkpoints of every
// task result outside the invalidated set. `from` is "start", "failure" or a dynamic key of the
// last pass, compared as given.
std::expected<RetryResponse, ApiError> retry_inner(const StatePtr& state, const tolvane_core::Run& run,
                                                   const std::string& from, const std::string& created_by);

// Cancels an active run first, takes it out of the queue, deletes it with what it owns, drops it
// from the index, stops an engine that may still execute it, and announces the deletion.
std::expected<void, ApiError> delete_inner(const StatePtr& state, const tolvane_core::Run& run);

}  // namespace tolvane_server::runs
