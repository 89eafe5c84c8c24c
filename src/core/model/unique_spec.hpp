// `UniqueSpec`: a flow's unique-run option (which runs count as the same run), with its defaults.
// Reading it from JSON is part of the flow options reader (core/model/flow_options.hpp).
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tolvane_core {

struct UniqueSpec {
  // Template over the run's parameters (see render_key); absent means every parameter.
  std::optional<std::string> key;
  // Seconds; when present and positive, keys are bucketed into fixed windows of this length.
  std::optional<double> period;
  // State type names in which an existing run holds the key; empty means every non-terminal type.
  std::vector<std::string> states;
  // "skip", "replace", "debounce" or "throttle"; held as text, not validated here.
  std::string on_conflict = "skip";
  // Seconds, used by the "debounce" policy.
  std::optional<double> debounce;
  std::optional<double> max_wait;

  // `states` unchanged when not empty; otherwise the non-terminal state types in order
  // (Scheduled, Pending, Running, Paused, Cancelling).
  std::vector<std::string> counting_states() const;

  friend bool operator==(const UniqueSpec&, const UniqueSpec&) = default;
};

}  // namespace tolvane_core
