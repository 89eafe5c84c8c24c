// Run commands around a run's waits and its own data: resuming a paused run, the run's answer
// store and pending question, messages to run topics with the engine's atomic receive, run
// attributes (a JSON merge patch) and task state notes.
//
// The wait commands (`resume_inner`, `send_message`, `receive`, `run_input`) live with the run
// lifecycle (server/runs/wait_commands.hpp), where the MCP tools call them too; they are named
// here as well for the handlers and their tests.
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
#include "server/runs/wait_commands.hpp"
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

// The wait commands (kept with the run lifecycle).
using waits::MAX_ANSWER_BYTES;
using waits::MAX_QUEUED_MESSAGES;
using waits::not_paused;
using waits::receive;
using waits::resume_inner;
using waits::resumed;
using waits::run_input;
using waits::send_message;
using waits::stored_answers;

// Run attributes: the patch's compact text at most this long.
inline constexpr std::size_t MAX_ATTRIBUTES_BYTES = 16'384;
// Task state notes: key (after trimming), scope and value bounds in bytes.
inline constexpr std::size_t MAX_NOTE_KEY_BYTES = 200;
inline constexpr std::size_t MAX_NOTE_SCOPE_BYTES = 4'096;
inline constexpr std::size_t MAX_NOTE_VALUE_BYTES = 65'536;

}  // namespace runs

namespace detail {
void register_run_wait_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);
void register_run_note_routes(Handlers& handlers, const std::shared_ptr<AppState>& state);
}  // namespace detail

}  // namespace tolvane_server::api
