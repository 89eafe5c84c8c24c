// The `_core` extension module: initialisation and the module-level table. The classes are
// registered in a fixed order: Store, then Server.
#include <Python.h>

namespace tolvane_py {
PyObject* store_type();
PyObject* server_class();
}  // namespace tolvane_py

namespace {

PyModuleDef core_module = {
    PyModuleDef_HEAD_INIT, "_core", "tolvane core: store, server and engine client.", -1,
    nullptr, nullptr, nullptr, nullptr, nullptr};

int add_class(PyObject* m, const char* name, PyObject* type) {
  if (!type) return -1;
  Py_INCREF(type);
  if (PyModule_AddObject(m, name, type) < 0) {
    Py_DECREF(type);
    return -1;
  }
  return 0;
}

}  // namespace

PyMODINIT_FUNC PyInit__core() {
  PyObject* m = PyModule_Create(&core_module);
  if (!m) return nullptr;
  if (add_class(m, "Store", tolvane_py::store_type()) < 0 || add_class(m, "Server", tolvane_py::server_class()) < 0 ||
      PyModule_AddStringConstant(m, "__version__", "3.3.1") < 0) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
