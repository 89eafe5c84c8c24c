// The `_core` extension module: its definition and the execution step that registers
// the classes, functions, exceptions and version, in a fixed order, each also listed in
// `__all__`.
#include <Python.h>

#include "py/client.hpp"
#include "py/errors.hpp"
#include "py/module.hpp"
#include "py/py.hpp"
#include "store/sqlite_memory.hpp"

namespace tolvane_py {
PyObject* server_class();

namespace {

constexpr const char* kVersion = "3.3.1";

int add_function(PyObject* module, PyMethodDef* def) {
  Ref modname = Ref::steal(PyModule_GetNameObject(module));
  if (!modname) return -1;
  Ref fn = Ref::steal(PyCFunction_NewEx(def, module, modname.get()));
  if (!fn) return -1;
  return add_to_module(module, def->ml_name, fn.get());
}

int add_class(PyObject* module, const char* name, PyObject* (*type)()) {
  PyObject* t = type();  // borrowed, process-wide
  if (!t) return -1;
  return add_to_module(module, name, t);
}

int add_exception(PyObject* module, const char* name, PyObject* (*type)()) {
  PyObject* t = type();  // borrowed, process-wide
  if (!t) return -1;
  return add_to_module(module, name, t);
}

int exec_module(PyObject* module) {
  // Before any other user of SQLite in this process can initialise it (Python's sqlite3 module
  // does at its import), so that the store's connections get these settings.
  tolvane_store::sqlite::set_up_memory();
  if (!PyModule_Check(module)) return raise_int(PyExc_TypeError, "module expected");

  // The classes come first, then the functions in this fixed order, then the exceptions and
  // the version.
  if (add_class(module, "Store", store_type) < 0) return -1;
  if (add_class(module, "Server", server_class) < 0) return -1;
  if (add_class(module, "Client", client_type) < 0) return -1;

  PyMethodDef* functions[] = {
      &fn_now_micros,
      &fn_new_id,
      &fn_state_types,
      &fn_state_names,
      &fn_event_names,
      &fn_reserved_prefixes,
      &fn_check_event_name,
      &fn_check_state_name,
      &fn_is_terminal,
      &fn_decrypt_secret,
      &fn_module_fingerprint,
      &fn_ui_asset,
      &fn_render_rule_action,
      &fn_rule_matches,
      &fn_schedule_fires,
      &fn_check_routes,
      &fn_check_answer_schema,
  };
  for (PyMethodDef* def : functions)
    if (add_function(module, def) < 0) return -1;
  // The engine's reader of its discovery file: a private name, not listed in `__all__`.
  {
    Ref modname = Ref::steal(PyModule_GetNameObject(module));
    if (!modname) return -1;
    Ref fn = Ref::steal(PyCFunction_NewEx(&fn_parse_json, module, modname.get()));
    if (!fn || PyModule_AddObjectRef(module, fn_parse_json.ml_name, fn.get()) < 0) return -1;
  }

  if (add_exception(module, "StoreLocked", store_locked_type) < 0) return -1;
  if (add_exception(module, "UniqueConflict", unique_conflict_type) < 0) return -1;
  if (add_exception(module, "TransitionRejected", transition_rejected_type) < 0) return -1;

  Ref version = Ref::steal(PyUnicode_FromString(kVersion));
  if (!version) return -1;
  return add_to_module(module, "__version__", version.get());
}

int exec_slot(PyObject* module) noexcept {
  try {
    return exec_module(module);
  } catch (const std::bad_alloc&) {
    PyErr_NoMemory();
    return -1;
  } catch (const std::exception& e) {
    return raise_int(PyExc_RuntimeError, e.what());
  }
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(&exec_slot)},
    {0, nullptr},
};

PyModuleDef definition = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "",
    0,
    nullptr,
    slots,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace
}  // namespace tolvane_py

PyMODINIT_FUNC PyInit__core() { return PyModuleDef_Init(&tolvane_py::definition); }
