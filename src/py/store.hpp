// The Python class `Store`: the object that carries one shared reference to the store
// handle. The server class and the Store methods reach the handle through these helpers.
#pragma once

#include <Python.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/json/write.hpp"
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

// The instance methods of `Store`, one table per file: reads (store_reads.cpp), run writes
// (store_runs.cpp), log/event/flow/rule/artifact writes (store_writes.cpp), variables and task
// state (store_vars.cpp). Each appends its entries; store.cpp adds the sentinel.
void add_store_read_methods(std::vector<PyMethodDef>& table);
void add_store_run_methods(std::vector<PyMethodDef>& table);
void add_store_write_methods(std::vector<PyMethodDef>& table);
void add_store_variable_methods(std::vector<PyMethodDef>& table);

// A store method entry taking positional and keyword arguments.
inline PyMethodDef store_method(const char* name, KwFunction f, const char* doc) {
  return PyMethodDef{name, as_method(f), METH_VARARGS | METH_KEYWORDS, doc};
}

// Raises the Python exception a store error maps to and returns null.
PyObject* raise_store_error(const tolvane_store::StoreError& error);

// A JSON array of records, compact, as a `str`.
template <class T>
Ref records_json(const std::vector<T>& items) {
  std::string text = tolvane_core::json::write_to_string(
      [&](tolvane_core::json::Writer& w) { w.value(items); });
  return to_py_str(text);
}

}  // namespace tolvane_py
