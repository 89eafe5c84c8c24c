// Exception types of `_core` and the store-error mapping.
#include "py/errors.hpp"

#include "py/py.hpp"

namespace tolvane_py {

namespace {

// Each type derives directly from RuntimeError; the dotted name makes `__module__` "_core".
PyObject* make_locked() {
  // The type inherits its constructor and `str()` from RuntimeError, so a caller who catches
  // RuntimeError catches it too. On failure the result is null with the Python error set.
  return PyErr_NewExceptionWithDoc("_core.StoreLocked", "The store is locked by another process.",
                                   PyExc_RuntimeError, nullptr);
}
PyObject* make_unique() {
  return PyErr_NewExceptionWithDoc(
      "_core.UniqueConflict", "A run with the same unique key already exists; the message is its id.",
      PyExc_RuntimeError, nullptr);
}
PyObject* make_rejected() {
  return PyErr_NewExceptionWithDoc("_core.TransitionRejected",
                                   "A state transition was rejected by the rules.",
                                   PyExc_RuntimeError, nullptr);
}

// Each cell is given only the address of its maker function, so no Python call is made while this
// file's statics are initialised.
ProcessCell locked_cell(&make_locked);
ProcessCell unique_cell(&make_unique);
ProcessCell rejected_cell(&make_rejected);

}  // namespace

PyObject* store_locked_type() { return locked_cell.get(); }
PyObject* unique_conflict_type() { return unique_cell.get(); }
PyObject* transition_rejected_type() { return rejected_cell.get(); }

// Resolves `type` to a Python class only now, because the module's own classes may have to be made
// first and that needs the interpreter.
PyObject* PendingError::raise() const {
  PyObject* type = nullptr;
  // `this->` is needed: the local `type` hides the member of the same name.
  switch (this->type) {
    case Type::RuntimeError: type = PyExc_RuntimeError; break;
    case Type::ValueError: type = PyExc_ValueError; break;
    case Type::StoreLocked: type = store_locked_type(); break;
    case Type::UniqueConflict: type = unique_conflict_type(); break;
    case Type::TransitionRejected: type = transition_rejected_type(); break;
  }
  if (!type) return nullptr;  // the type could not be made; that error stands
  // Qualified because plain `raise` would find this member function, which takes no message.
  return tolvane_py::raise(type, message);
}

// The message differs by kind. A unique conflict with `existing` 42 gives the message "42" and
// drops `display`, so Python code can read the run id by parsing the message.
PendingError to_py(tolvane_store::error::Kind kind, std::string display, std::string_view reason,
                   std::int64_t existing) {
  using T = PendingError::Type;
  using K = tolvane_store::error::Kind;
  switch (kind) {
    case K::Locked: return {T::StoreLocked, std::move(display)};
    // Both kinds carry only the reason word, copied because `reason` is a view that may not
    // outlive the call.
    case K::Rejected:
    case K::RejectedWith: return {T::TransitionRejected, std::string(reason)};
    case K::UniqueConflict: return {T::UniqueConflict, std::to_string(existing)};
    case K::Invalid: return {T::ValueError, std::move(display)};
    default: return {T::RuntimeError, std::move(display)};
  }
}

}  // namespace tolvane_py
