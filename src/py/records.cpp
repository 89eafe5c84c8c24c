// Shared helpers of the Store and Client wrappers.
#include "py/records.hpp"

#include "core/events.hpp"
#include "core/json/read.hpp"

namespace tolvane_py {

// Builds a core State from its textual parts and reports bad input as a Python ValueError.
// parse_state resolves the type first, then the details, and assembles the State only when both
// succeed; unknown_state_type raises the error for the first step.
PyObject* unknown_state_type(std::string_view text) {
  return raise(PyExc_ValueError, "unknown state type " + tolvane_core::quoted_form(text));
}

std::optional<tolvane_core::State> parse_state(std::string_view state_type,
                                               std::optional<std::string> name,
                                               std::optional<std::string> message,
                                               const std::optional<std::string>& details) {
  std::optional<tolvane_core::StateType> type = tolvane_core::parse_state_type(state_type);
  if (!type) {
    // The null result is dropped; the error stays set, and nullopt tells the caller.
    unknown_state_type(state_type);
    return std::nullopt;
  }
  tolvane_core::json::Object object;
  // Absent and empty details both skip the JSON reader and leave the default object.
  if (details && !details->empty()) {
    auto read = tolvane_core::json::read_text<tolvane_core::json::Object>(*details);
    if (!read) {
      raise(PyExc_ValueError, "details is not a JSON object: " + read.error().to_string());
      return std::nullopt;
    }
    object = std::move(*read);
  }
  return tolvane_core::State::from_parts(*type, std::move(name), std::move(message),
                                         std::move(object));
}

}  // namespace tolvane_py
