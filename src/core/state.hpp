// Run states: the nine state types with their terminal set, the eleven sub-state names with
// their canonical types.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvane_core {

enum class StateType : uint8_t {
  Scheduled,
  Pending,
  Running,
  Completed,
  Failed,
  Cancelled,
  Crashed,
  Paused,
  Cancelling,
};

enum class StateName : uint8_t {
  Late,
  AwaitingRetry,
  AwaitingResource,
  Retrying,
  TimedOut,
  Cached,
  Replayed,
  Skipped,
  Sleeping,
  AwaitingEvent,
  AwaitingTarget,
};

// Every state type in order (the order of the OpenAPI enumeration and of reader errors).
inline constexpr std::array<StateType, 9> ALL_STATE_TYPES = {
    StateType::Scheduled, StateType::Pending, StateType::Running,
    StateType::Completed, StateType::Failed,  StateType::Cancelled,
    StateType::Crashed,   StateType::Paused,  StateType::Cancelling};

inline constexpr std::array<StateName, 11> ALL_STATE_NAMES = {
    StateName::Late,     StateName::AwaitingRetry, StateName::AwaitingResource,
    StateName::Retrying, StateName::TimedOut,      StateName::Cached,
    StateName::Replayed, StateName::Skipped,       StateName::Sleeping,
    StateName::AwaitingEvent, StateName::AwaitingTarget};

// The text of a state type ("Scheduled", ...), also its JSON form.
std::string_view as_str(StateType t) noexcept;
// The text of a sub-state name ("Late", ...).
std::string_view as_str(StateName n) noexcept;

// Exact, case-sensitive match on the text; nothing for any other text.
std::optional<StateType> parse_state_type(std::string_view text) noexcept;
std::optional<StateName> parse_state_name(std::string_view text) noexcept;

// Completed, Failed, Cancelled and Crashed.
constexpr bool is_terminal(StateType t) noexcept {
  return t == StateType::Completed || t == StateType::Failed || t == StateType::Cancelled ||
         t == StateType::Crashed;
}

// The state type a sub-state name belongs to.
StateType canonical_type(StateName n) noexcept;

}  // namespace tolvane_core
