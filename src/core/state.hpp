// Run states: the nine state types with their terminal set, the eleven sub-state names with
// their canonical types, and the `State` record {type, name, message, details, timestamp} with
// its JSON forms (OpenAPI components: core/model/schemas.hpp).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json/value.hpp"

namespace tolvane_core::json {
class Reader;
}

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

// A run's or task run's state. `details` keeps its keys sorted, so it is always written sorted.
struct State {
  StateType type = StateType::Scheduled;
  std::string name;                    // a sub-state name, the type's own text, or any caller text
  std::optional<std::string> message;  // written as null when absent
  json::Object details;                // empty when there are none
  int64_t timestamp = 0;               // microseconds since the epoch, when the state was entered

  // A state of that type named by the type's own text, stamped now.
  static State make(StateType type);
  // A state named by the sub-state name, of its canonical type, stamped now.
  static State named(StateName name);
  // An absent or empty name gives the type's own text; a sub-state name sets its canonical type
  // whatever type was given; any other name is kept as given with the given type. Stamped now.
  static State from_parts(StateType type, std::optional<std::string> name,
                          std::optional<std::string> message, json::Object details);
  // The same state with its message replaced; nothing else changes.
  State with_message(std::string text) const&;
  State with_message(std::string text) &&;
  // Whether the state is named by that sub-state name.
  bool has_name(StateName n) const noexcept { return name == as_str(n); }

  friend bool operator==(const State&, const State&) = default;
};

// ---- JSON forms ----
// Writers are templates over the JSON sinks (core/json/write.hpp): the direct writer keeps the
// field order type, name, message, details, timestamp; the value-tree builder sorts the keys.

template <class S>
void write_json(S& s, StateType t) {
  s.string_value(as_str(t));
}

template <class S>
void write_json(S& s, const State& st) {
  s.begin_object();
  s.field("type", st.type);
  s.field("name", st.name);
  s.field("message", st.message);
  s.field("details", st.details);
  s.field("timestamp", st.timestamp);
  s.end_object();
}

// A state type: one of the nine texts, or an object with one such key whose value is null.
void read_json(json::Reader& r, StateType& out);
// A state: an object (type, name and timestamp required) or an array of the five fields.
void read_json(json::Reader& r, State& out);

}  // namespace tolvane_core
