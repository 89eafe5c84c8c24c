// Helpers the Store and Client wrappers share: the state builder of transition calls
// and the record writer.
#pragma once

#include <Python.h>

#include <string_view>

namespace tolvane_py {

// Raises ValueError `unknown state type "{text}"` (the text in its quoted form) and
// returns null.
PyObject* unknown_state_type(std::string_view text);

}  // namespace tolvane_py
