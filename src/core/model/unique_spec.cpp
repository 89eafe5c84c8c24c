/*
 * Supplies the state names that make an existing run count, deriving the fallback from
 * `is_terminal` on each call.
 */
#include "core/model/unique_spec.hpp"

#include "core/state.hpp"

namespace tolvane_core {

std::vector<std::string> UniqueSpec::counting_states() const {
  if (!states.empty()) return states;
  std::vector<std::string> out;
  for (StateType t : ALL_STATE_TYPES)
    if (!is_terminal(t)) out.emplace_back(as_str(t));
  return out;
}

}  // namespace tolvane_core
