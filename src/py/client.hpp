// The Python class `Client` (client.cpp): the engine processes' HTTP client.
#pragma once

#include <Python.h>

#include "core/json/value.hpp"
#include "py/py.hpp"

namespace tolvane_py {

// The process-wide type object (borrowed, or null with an error set).
PyObject* client_type();

// The Python objects that json.loads gives for the text `value` writes: dicts (members in the
// value's order), lists, str, int, float, True, False and None (also for a float that is not
// finite, which is written as null). Null with a Python error set on failure.
Ref py_of_json(const tolvane_core::json::Value& value);

}  // namespace tolvane_py
