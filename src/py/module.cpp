// The `_core` extension module: initialisation and the module-level table.
#include <Python.h>

namespace {

PyModuleDef core_module = {
    PyModuleDef_HEAD_INIT, "_core", "tolvane core: store, server and engine client.", -1,
    nullptr, nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__core() {
  PyObject* m = PyModule_Create(&core_module);
  if (!m) return nullptr;
  if (PyModule_AddStringConstant(m, "__version__", "3.3.1") < 0) {
    Py_DECREF(m);
    return nullptr;
  }
  return m;
}
