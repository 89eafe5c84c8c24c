// A small extension module built by test_answer_schema.py: it exposes the core's JSON Schema
// check (src/core/json/schema.cpp) with the texts the server answers a resume with.
#include <Python.h>

#include "core/json/parse.hpp"
#include "core/json/schema.hpp"
#include "py/py.hpp"

using namespace tolvane_py;

namespace {

namespace json = tolvane_core::json;

// check(schema_json, value_json) -> None when the value fits, else the refusal's text; raises
// ValueError when the schema is no valid schema.
PyObject* check_fn(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("check", args, kwargs, {"schema_json", "value_json"}, 2);
    std::string schema_text, value_text;
    if (!p.ok() || !p.str(0, schema_text) || !p.str(1, value_text)) return nullptr;
    auto schema = json::parse(schema_text);
    auto value = json::parse(value_text);
    if (!schema || !value) return raise(PyExc_TypeError, "not JSON");
    auto compiled = tolvane_core::json_schema::Schema::compile(*schema);
    if (!compiled) return raise(PyExc_ValueError, compiled.error().to_string());
    auto misfit = compiled->check(*value, "input");
    if (!misfit) return py_none().release();
    std::string text = misfit->path;
    if (!misfit->rule.empty()) text += ", \"" + misfit->rule + "\"";
    return to_py_str(text + ": " + misfit->what).release();
  });
}

PyMethodDef methods[] = {
    {"check", as_method(&check_fn), METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyModuleDef definition = {PyModuleDef_HEAD_INIT, "_schema_probe", "", -1, methods,
                          nullptr, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit__schema_probe() { return PyModule_Create(&definition); }
