// The module's three exception types and the mapping of store errors to Python
// exceptions.
#pragma once

#include <Python.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "store/error.hpp"

namespace tolvane_py {

// The process-wide exception types, made on first use and kept for the life of the
// process. Return a borrowed reference, or null with an error set when the type cannot
// be made (the next call tries again). Need the interpreter lock.
PyObject* store_locked_type();
PyObject* unique_conflict_type();
PyObject* transition_rejected_type();

// A Python exception chosen but not made yet: the type and message are fixed now, the
// exception object is built by `raise()` (with the interpreter lock held).
struct PendingError {
  enum class Type { RuntimeError, ValueError, StoreLocked, UniqueConflict, TransitionRejected };
  Type type = Type::RuntimeError;
  std::string message;

  // Sets the Python error and returns null.
  PyObject* raise() const;
};

// Chooses the exception for a store error from its kind and the few fields the mapping
// reads: the display text, the reason word of a rejected transition and the row id of
// the run holding a unique key.
PendingError to_py(tolvane_store::error::Kind kind, std::string display, std::string_view reason = {},
                   std::int64_t existing = 0);
// The same for the store's own error value.
PendingError to_py(const tolvane_store::StoreError& error);

}  // namespace tolvane_py
