// The Python class `Store`: the object that carries one shared reference to the store handle.
// The server class reaches the handle through these helpers.
#pragma once

#include <Python.h>

#include <memory>

#include "store/store.hpp"

namespace tolvane_py {

// The process-wide `Store` type (borrowed), made on first use; null with an error set when it
// cannot be made.
PyObject* store_type();

// True when `obj` is a `Store` instance (or of a subclass).
bool is_store(PyObject* obj);

// A new shared reference to the store handle of a `Store` instance (which must be one).
std::shared_ptr<tolvane_store::Store> store_of(PyObject* obj);

}  // namespace tolvane_py
