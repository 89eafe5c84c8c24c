// The module's plain functions: identifiers and time, the state and event vocabulary,
// name checks, schedule fire times and secret decryption. None touches the store
// database and none releases the interpreter lock.
#include <Python.h>

#include "core/id.hpp"
#include "core/state.hpp"
#include "core/time.hpp"
#include "py/module.hpp"
#include "py/records.hpp"
#include "py/py.hpp"

namespace tolvane_py {
namespace {

PyObject* now_micros(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("now_micros", args, kwargs, {}, 0);
    if (!p.ok()) return nullptr;
    return to_py_int(tolvane_core::now_micros()).release();
  });
}

PyObject* new_id(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("new_id", args, kwargs, {}, 0);
    if (!p.ok()) return nullptr;
    return to_py_str(tolvane_core::new_id().to_string()).release();
  });
}

PyObject* state_types(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("state_types", args, kwargs, {}, 0);
    if (!p.ok()) return nullptr;
    std::vector<std::string_view> names;
    for (tolvane_core::StateType t : tolvane_core::ALL_STATE_TYPES)
      names.push_back(tolvane_core::as_str(t));
    return to_py_str_list(names).release();
  });
}

PyObject* state_names(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("state_names", args, kwargs, {}, 0);
    if (!p.ok()) return nullptr;
    const auto& all = tolvane_core::ALL_STATE_NAMES;
    Ref list = Ref::steal(PyList_New(static_cast<Py_ssize_t>(all.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < all.size(); ++i) {
      Ref pair = make_tuple({to_py_str(tolvane_core::as_str(all[i])),
                             to_py_str(tolvane_core::as_str(tolvane_core::canonical_type(all[i])))});
      if (!pair || PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), pair.release()) < 0)
        return nullptr;
    }
    return list.release();
  });
}

PyObject* is_terminal(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("is_terminal", args, kwargs, {"state_type"}, 1);
    std::string text;
    if (!p.ok() || !p.str(0, text)) return nullptr;
    std::optional<tolvane_core::StateType> t = tolvane_core::parse_state_type(text);
    if (!t) return unknown_state_type(text);
    return to_py_bool(tolvane_core::is_terminal(*t)).release();
  });
}

}  // namespace

PyMethodDef fn_state_types = {"state_types", as_method(&state_types), METH_VARARGS | METH_KEYWORDS,
                              "state_types()\n--\n\n"};

PyMethodDef fn_state_names = {"state_names", as_method(&state_names), METH_VARARGS | METH_KEYWORDS,
                              "state_names()\n--\n\n"};

PyMethodDef fn_is_terminal = {"is_terminal", as_method(&is_terminal), METH_VARARGS | METH_KEYWORDS,
                              "is_terminal(state_type)\n--\n\n"};

PyMethodDef fn_now_micros = {
    "now_micros", as_method(&now_micros), METH_VARARGS | METH_KEYWORDS,
    "now_micros()\n--\n\nCurrent time in microseconds since the Unix epoch, UTC."};

PyMethodDef fn_new_id = {"new_id", as_method(&new_id), METH_VARARGS | METH_KEYWORDS,
                         "new_id()\n--\n\nGenerate a UUIDv7 as a string."};

}  // namespace tolvane_py
