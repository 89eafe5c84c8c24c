// Helpers the Store and Client wrappers share: the state builder of transition calls
// and the record writer that hands records to Python as compact JSON text.
#pragma once

#include <Python.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/json/write.hpp"
#include "core/state.hpp"
#include "py/py.hpp"

namespace tolvane_py {

// Raises ValueError `unknown state type "{text}"` (the text in its quoted form) and
// returns null.
PyObject* unknown_state_type(std::string_view text);

// The state a transition proposes, from the loose arguments of a transition call:
// the exact state-type name, an optional name and message, and optional details as JSON
// object text (absent or empty: none). Stamped now. On failure returns nothing with
// ValueError set: `unknown state type "{}"` (checked first) or
// "details is not a JSON object: {}" with the JSON reader's text.
std::optional<tolvane_core::State> parse_state(std::string_view state_type,
                                               std::optional<std::string> name,
                                               std::optional<std::string> message,
                                               const std::optional<std::string>& details);

// One record in its compact JSON form (field order, no white space) as a `str`.
template <class R>
Ref record_json(const R& record) {
  std::string text = tolvane_core::json::write_to_string(
      [&](tolvane_core::json::Writer& w) { write_json(w, record); });
  return to_py_str(text);
}

}  // namespace tolvane_py
