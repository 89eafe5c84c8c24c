// The Python class `Store`: the object that carries one shared reference to the store
// handle. The server class and the Store methods reach the handle through these helpers.
#pragma once

#include <Python.h>

#include <memory>
#include <utility>

#include "py/py.hpp"
#include "store/store.hpp"

namespace tolvane_py {

// The process-wide `Store` type (borrowed), made on first use; null with an error set
// when it cannot be made.
PyObject* store_type();

// True when `obj` is a `Store` instance (or of a subclass).
bool is_store(PyObject* obj);

// A new shared reference to the store handle of a `Store` instance (which must be one).
std::shared_ptr<tolvane_store::Store> store_of(PyObject* obj);

// Runs `work(Store&)` with the interpreter lock released and returns its result. The call
// holds its own reference to the handle from before the lock is released until its work
// is done, and drops it before the lock is taken back.
template <class F>
decltype(auto) with_store(PyObject* self, F&& work) {
  std::shared_ptr<tolvane_store::Store> store = store_of(self);
  GilRelease release;
  struct Drop {
    std::shared_ptr<tolvane_store::Store>& s;
    ~Drop() { s.reset(); }
  } drop{store};
  return std::forward<F>(work)(*store);
}

}  // namespace tolvane_py
