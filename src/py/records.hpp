// Helpers the Store and Client wrappers share: the quoted form of user text in
// messages, the state builder of transition calls and the record writer.
#pragma once

#include <Python.h>

#include <string>
#include <string_view>

namespace tolvane_py {

// `text` in double quotes, with backslash escapes for quotes, backslashes and control
// characters (\n, \r, \t, \0, else \u{hex}).
std::string quoted(std::string_view text);

// Raises ValueError `unknown state type "{text}"` and returns null.
PyObject* unknown_state_type(std::string_view text);

}  // namespace tolvane_py
