// The Python class `Client` (client.cpp): the engine processes' HTTP client.
#pragma once

#include <Python.h>

namespace tolvane_py {

// The process-wide type object (borrowed, or null with an error set).
PyObject* client_type();

}  // namespace tolvane_py
