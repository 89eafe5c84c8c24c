// The Python class `Store`: opening (with home resolution), the `home` property, and the
// upkeep methods `flush` and `backup`. An instance holds one shared reference to the store
// handle and is made only by `Store.open`; the store closes when the Python object, any
// server using it and every call in progress have let go.
#include "py/store.hpp"

#include <filesystem>
#include <iterator>
#include <optional>
#include <string>

#include "py/errors.hpp"
#include "py/module.hpp"
#include "store/home.hpp"

namespace tolvane_py {
namespace {

struct StoreObject {
  PyObject_HEAD
  std::shared_ptr<tolvane_store::Store> store;
};

StoreObject* as_store(PyObject* self) { return reinterpret_cast<StoreObject*>(self); }

Ref path_to_py(const std::filesystem::path& p) { return to_py_str_lossy(p.native()); }

void store_dealloc(PyObject* self) {
  PyTypeObject* type = Py_TYPE(self);
  StoreObject* o = as_store(self);
  std::shared_ptr<tolvane_store::Store> last = std::move(o->store);
  o->store.~shared_ptr();
  if (last) {
    // When this was the last reference, the release waits for the writer to commit its
    // queue and checkpoint; other Python threads keep running meanwhile.
    GilRelease release;
    last.reset();
  }
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(type, Py_tp_free));
  free_fn(self);
  Py_DECREF(type);
}

// open(home=None)
PyObject* store_open(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("open", args, kwargs, {"home"}, 0);
    std::optional<std::string> home;
    if (!p.ok() || !p.opt_str(0, home)) return nullptr;
    PyObject* type = store_type();
    if (!type) return nullptr;
    auto opened = without_gil([&] {
      std::optional<std::filesystem::path> given;
      if (home) given = std::filesystem::path(*home);
      return tolvane_store::Store::open(tolvane_store::home::resolve_home(given));
    });
    if (!opened) return to_py(opened.error()).raise();
    auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(reinterpret_cast<PyTypeObject*>(type),
                                                            Py_tp_alloc));
    PyObject* obj = alloc(reinterpret_cast<PyTypeObject*>(type), 0);
    if (!obj) {
      // Closing the store waits for its writer; do that without the interpreter lock.
      without_gil([&] { opened->reset(); });
      return nullptr;
    }
    new (&as_store(obj)->store) std::shared_ptr<tolvane_store::Store>(std::move(*opened));
    return obj;
  });
}

// resolve_home(home=None)
PyObject* store_resolve_home(PyObject*, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("resolve_home", args, kwargs, {"home"}, 0);
    std::optional<std::string> home;
    if (!p.ok() || !p.opt_str(0, home)) return nullptr;
    std::optional<std::filesystem::path> given;
    if (home) given = std::filesystem::path(*home);
    return path_to_py(tolvane_store::home::resolve_home(given)).release();
  });
}

PyObject* store_flush(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("flush", args, kwargs, {}, 0);
    if (!p.ok()) return nullptr;
    auto done = with_store(self, [](tolvane_store::Store& s) { return s.flush(); });
    if (!done) return to_py(done.error()).raise();
    return py_none().release();
  });
}

PyObject* store_backup(PyObject* self, PyObject* args, PyObject* kwargs) {
  return guarded([&]() -> PyObject* {
    Params p("backup", args, kwargs, {}, 0);
    if (!p.ok()) return nullptr;
    auto path = with_store(self, [](tolvane_store::Store& s) { return s.backup(); });
    if (!path) return to_py(path.error()).raise();
    return path_to_py(*path).release();
  });
}

PyObject* store_get_home(PyObject* self, void*) {
  return guarded([&]() -> PyObject* { return path_to_py(as_store(self)->store->home()).release(); });
}

PyMethodDef upkeep_methods[] = {
    {"open", as_method(&store_open), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "open(home=None)\n--\n\nOpen the store. `home` of None resolves through TOLVANE_HOME then "
     "~/.tolvane."},
    {"resolve_home", as_method(&store_resolve_home), METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "resolve_home(home=None)\n--\n\nThe resolved home directory."},
    {"flush", as_method(&store_flush), METH_VARARGS | METH_KEYWORDS,
     "flush($self)\n--\n\nWait for every queued write to commit."},
    {"backup", as_method(&store_backup), METH_VARARGS | METH_KEYWORDS,
     "backup($self)\n--\n\nWrite a consistent copy to `<home>/backups/` and return its path."},
};

// The whole method table: open and upkeep first, then the families in their files. Built once,
// kept for the life of the process (the type refers to it).
PyMethodDef* store_methods() {
  static std::vector<PyMethodDef> table = [] {
    std::vector<PyMethodDef> t(std::begin(upkeep_methods), std::end(upkeep_methods));
    add_store_read_methods(t);
    add_store_run_methods(t);
    add_store_write_methods(t);
    add_store_variable_methods(t);
    t.push_back(PyMethodDef{nullptr, nullptr, 0, nullptr});
    return t;
  }();
  return table.data();
}

PyGetSetDef store_getset[] = {
    {"home", &store_get_home, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot store_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(&store_dealloc)},
    {Py_tp_methods, nullptr},  // filled by make_store_type
    {Py_tp_getset, store_getset},
    {0, nullptr},
};

PyType_Spec store_spec = {
    "_core.Store",
    static_cast<int>(sizeof(StoreObject)),
    0,
    Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION | Py_TPFLAGS_IMMUTABLETYPE,
    store_slots,
};

PyObject* make_store_type() {
  for (PyType_Slot* slot = store_slots; slot->slot != 0; ++slot)
    if (slot->slot == Py_tp_methods) slot->pfunc = store_methods();
  return PyType_FromSpec(&store_spec);
}

ProcessCell store_cell(&make_store_type);

}  // namespace

PyObject* store_type() { return store_cell.get(); }

bool is_store(PyObject* obj) {
  PyObject* type = store_type();
  if (!type) {
    PyErr_Clear();
    return false;
  }
  return PyObject_TypeCheck(obj, reinterpret_cast<PyTypeObject*>(type));
}

std::shared_ptr<tolvane_store::Store> store_of(PyObject* obj) { return as_store(obj)->store; }

PyObject* raise_store_error(const tolvane_store::StoreError& error) { return to_py(error).raise(); }

}  // namespace tolvane_py
