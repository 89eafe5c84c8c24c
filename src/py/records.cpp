// Shared helpers of the Store and Client wrappers.
#include "py/records.hpp"

#include "core/events.hpp"
#include "py/py.hpp"

namespace tolvane_py {

PyObject* unknown_state_type(std::string_view text) {
  return raise(PyExc_ValueError, "unknown state type " + tolvane_core::quoted_form(text));
}

}  // namespace tolvane_py
