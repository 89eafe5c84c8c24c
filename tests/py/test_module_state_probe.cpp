// A small extension module built by test_module_state.py: it exposes the transition-state
// builder and the record writer of the module's helper layer (src/py/records.cpp).
#include <Python.h>

#include "py/py.hpp"
#include "py/records.hpp"

using namespace tolvane_py;

namespace {

// parse_state(state_type, name=None, message=None, details=None) -> the state's JSON text
PyObject* parse_state_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("parse_state", args, kwargs, {"state_type", "name", "message", "details"}, 1);
    std::string type;
    std::optional<std::string> name, message, details;
    if (!p.ok() || !p.str(0, type) || !p.opt_str(1, name) || !p.opt_str(2, message) ||
        !p.opt_str(3, details))
      return nullptr;
    auto state = parse_state(type, name, message, details);
    if (!state) return nullptr;
    return record_json(*state).release();
  });
}

PyMethodDef methods[] = {
    {"parse_state", as_method(&parse_state_fn), METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_state_probe", "", -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__state_probe() { return PyModule_Create(&definition); }
