// The commands that answer a run's waits, shared by the HTTP endpoints, the engine's receive and
// the MCP run tools: resuming a Paused run with an answer, messages to a run's topics (a wake when
// the run waits on that topic, else a queued message), the engine's atomic receive of one
// question and the run's input view. Each answers a value or an ApiError and blocks on the store.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>

#include "core/json/value.hpp"
#include "core/model/run.hpp"
#include "server/error.hpp"
#include "server/state.hpp"

namespace tolvane_server::waits {

// Largest answer a resume or a message may carry, as compact JSON text. Every answer is kept in
// the run's answer document, which has no bound of its own.
inline constexpr std::size_t MAX_ANSWER_BYTES = 1'048'576;
// Most unconsumed messages one run may hold; further sends are refused until some are received.
inline constexpr std::size_t MAX_QUEUED_MESSAGES = 10'000;

// 409 {"current", "error"} for a run that is not in the pause the caller answers.
ApiError not_paused(const tolvane_core::Run& run);
// The run after an applied wake, or 409 {"current", "error": "cannot resume: <reason>", "reason"}.
std::expected<tolvane_core::Run, ApiError> resumed(TransitionResult outcome);

// Answers the pending question of a Paused run with `input` and moves it to Scheduled "Resuming".
// Where the question gave a schema, an answer that does not fit it, or any answer when the schema
// is no valid schema, is refused (422, the path and the rule, or what is wrong with the schema)
// and the run stays Paused on it.
std::expected<tolvane_core::Run, ApiError> resume_inner(const std::shared_ptr<AppState>& state,
                                                        std::int64_t run_id, tolvane_core::json::Value input);

// Sends a message on `topic`: wakes the run when it is Paused waiting on that topic, else queues
// it for the run's next receive.
std::expected<tolvane_core::Run, ApiError> send_message(const std::shared_ptr<AppState>& state,
                                                        std::int64_t run_id, std::string_view topic,
                                                        tolvane_core::json::Value payload);

// One receive(topic) call of question `index`: the recorded answer, or the oldest queued message
// claimed as that answer, or none. {"answer", "claimed"}.
std::expected<tolvane_core::json::Value, ApiError> receive(const std::shared_ptr<AppState>& state,
                                                           std::int64_t run_id, std::string_view topic,
                                                           std::int64_t index);

// The run's answers, its pending question and its first answer: {"answers", "input", "pending"};
// with `index`, only that question's answer: {"answer"}.
std::expected<tolvane_core::json::Value, ApiError> run_input(const std::shared_ptr<AppState>& state,
                                                             std::int64_t run_id,
                                                             std::optional<std::int64_t> index);

}  // namespace tolvane_server::waits
