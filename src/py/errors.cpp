// Exception types of `_core` and the store-error mapping.
#include "py/errors.hpp"

#include <atomic>
#include <mutex>

#include "py/py.hpp"

namespace tolvane_py {

namespace {

// One lazily made exception type. The first caller makes it with the interpreter lock
// held; a caller that finds another thread making it waits without the lock, so the
// maker can take the lock back if the interpreter released it meanwhile.
class ExceptionCell {
 public:
  ExceptionCell(const char* qualified, const char* doc) : qualified_(qualified), doc_(doc) {}

  PyObject* get() {
    if (PyObject* t = type_.load(std::memory_order_acquire)) return t;
    if (!mutex_.try_lock()) {
      GilRelease release;
      mutex_.lock();
    }
    std::lock_guard<std::mutex> hold(mutex_, std::adopt_lock);
    if (PyObject* t = type_.load(std::memory_order_acquire)) return t;
    // The reference is kept for the life of the process (never released).
    PyObject* t = PyErr_NewExceptionWithDoc(qualified_, doc_, PyExc_RuntimeError, nullptr);
    if (t) type_.store(t, std::memory_order_release);
    return t;
  }

 private:
  const char* qualified_;
  const char* doc_;
  std::atomic<PyObject*> type_{nullptr};
  std::mutex mutex_;
};

ExceptionCell& locked_cell() {
  static ExceptionCell cell("_core.StoreLocked", "The store is locked by another process.");
  return cell;
}
ExceptionCell& unique_cell() {
  static ExceptionCell cell("_core.UniqueConflict",
                            "A run with the same unique key already exists; the message is its id.");
  return cell;
}
ExceptionCell& rejected_cell() {
  static ExceptionCell cell("_core.TransitionRejected",
                            "A state transition was rejected by the rules.");
  return cell;
}

}  // namespace

PyObject* store_locked_type() { return locked_cell().get(); }
PyObject* unique_conflict_type() { return unique_cell().get(); }
PyObject* transition_rejected_type() { return rejected_cell().get(); }

PyObject* PendingError::raise() const {
  PyObject* type = nullptr;
  switch (this->type) {
    case Type::RuntimeError: type = PyExc_RuntimeError; break;
    case Type::ValueError: type = PyExc_ValueError; break;
    case Type::StoreLocked: type = store_locked_type(); break;
    case Type::UniqueConflict: type = unique_conflict_type(); break;
    case Type::TransitionRejected: type = transition_rejected_type(); break;
  }
  if (!type) return nullptr;  // the type could not be made; that error stands
  return tolvane_py::raise(type, message);
}

PendingError to_py(StoreErrorKind kind, std::string display, std::string_view reason,
                   std::int64_t existing) {
  using T = PendingError::Type;
  switch (kind) {
    case StoreErrorKind::Locked: return {T::StoreLocked, std::move(display)};
    case StoreErrorKind::Rejected:
    case StoreErrorKind::RejectedWith: return {T::TransitionRejected, std::string(reason)};
    case StoreErrorKind::UniqueConflict: return {T::UniqueConflict, std::to_string(existing)};
    case StoreErrorKind::Invalid: return {T::ValueError, std::move(display)};
    default: return {T::RuntimeError, std::move(display)};
  }
}

}  // namespace tolvane_py
