// The rule computations that the Python module offers as plain functions: rendering one rule action
// against a caller-given context, and testing a match clause against an event.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tolvane_rules {

// A failure of a module function; `kind` says which Python exception carries `message`.
struct FunctionError {
  enum class Kind { ValueError, RuntimeError };
  Kind kind;
  std::string message;
};

// Reads `action_json` as one rule action and `context_json` as any JSON value, renders the action with
// a fresh template environment and returns it as compact JSON text.
// ValueError "action: {}" / "context: {}" for unreadable input; RuntimeError "template error in {}: {}".
std::expected<std::string, FunctionError> render_rule_action(std::string_view action_json,
                                                             std::string_view context_json);

// Reads the match clause, the event and the run (any text that is not a complete run means no run)
// and returns whether the clause accepts the event. ValueError "when: {}" / "event: {}".
std::expected<bool, FunctionError> rule_matches(std::string_view when_json, std::string_view event_json,
                                                std::string_view run_json);

}  // namespace tolvane_rules
