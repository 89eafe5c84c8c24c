// Run commands around a run's waits and its own data: resuming a paused run, the run's answer
// store and pending question, messages to run topics with the engine's atomic receive, run
// attributes (a JSON merge patch) and task state notes.
//
// The shared operations (`resume_inner`, `send_message`, `receive`) are also called by other
// entry points (MCP tools); each answers the run or an ApiError and leaves the HTTP answer to
// its caller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "core/json/value.hpp"
#include "core/model/run.hpp"
#include "server/api/error.hpp"
#include "server/runs/waits.hpp"
#include "server/state.hpp"

namespace tolvane_store {
class Store;
}

namespace tolvane_server::api {

class Handlers;

// Registers resume, input, messages, receive, attributes and task state routes.
void register_run_extras_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);

namespace runs {

// Largest answer a resume or a message may carry, as compact JSON text. Every answer is kept in
// the run's answer document, which has no bound of its own.
inline constexpr std::size_t MAX_ANSWER_BYTES = 1'048'576;
// Most unconsumed messages one run may hold; further sends are refused until some are received.
inline constexpr std::size_t MAX_QUEUED_MESSAGES = 10'000;
// Run attributes: the patch's compact text at most this long.
inline constexpr std::size_t MAX_ATTRIBUTES_BYTES = 16'384;
// Task state notes: key (after trimming), scope and value bounds in bytes.
inline constexpr std::size_t MAX_NOTE_KEY_BYTES = 200;
inline constexpr std::size_t MAX_NOTE_SCOPE_BYTES = 4'096;
inline constexpr std::size_t MAX_NOTE_VALUE_BYTES = 65'536;

// The answers stored for a run (kept with the waits of the run lifecycle).
using waits::stored_answers;

// 409 {"current", "error"} for a run that is not in the pause the caller answers.
ApiError not_paused(const tolvane_core::Run& run);
// The run after an applied wake, or 409 {"current", "error": "cannot resume: <reason>", "reason"}.
std::expected<tolvane_core::Run, ApiError> resumed(TransitionResult outcome);

// Answers the pending question of a Paused run with `input` and moves it to Scheduled "Resuming".
// Blocks on the store writer.
std::expected<tolvane_core::Run, ApiError> resume_inner(const std::shared_ptr<AppState>& state,
                                                        std::int64_t run_id, tolvane_core::json::Value input);

// Sends a message on `topic`: wakes the run when it is Paused waiting on that topic, else queues
// it for the run's next receive. Blocks on the store writer.
std::expected<tolvane_core::Run, ApiError> send_message(const std::shared_ptr<AppState>& state,
                                                        std::int64_t run_id, std::string_view topic,
                                                        tolvane_core::json::Value payload);

// One receive(topic) call of question `index`: the recorded answer, or the oldest queued message
// claimed as that answer, or none. {"answer", "claimed"}.
std::expected<tolvane_core::json::Value, ApiError> receive(const std::shared_ptr<AppState>& state,
                                                           std::int64_t run_id, std::string_view topic,
                                                           std::int64_t index);

// The answers of GET /api/runs/{id}/input.
std::expected<tolvane_core::json::Value, ApiError> run_input(const std::shared_ptr<AppState>& state,
                                                             std::int64_t run_id,
                                                             std::optional<std::int64_t> index);

}  // namespace runs

namespace detail {
void register_run_wait_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);
void register_run_note_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);
}  // namespace detail

}  // namespace tolvane_server::api
