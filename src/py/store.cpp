// The Python class `Store`: opening a store in a home directory, its home and flush.
#include "py/store.hpp"

#include <new>
#include <optional>
#include <string>

#include "store/home.hpp"

namespace tolvane_py {
namespace {

struct StoreObject {
  PyObject_HEAD
  std::shared_ptr<tolvane_store::Store>* store;  // owned; set by open, never changed
};

void store_dealloc(PyObject* self) {
  auto* o = reinterpret_cast<StoreObject*>(self);
  auto* handle = o->store;
  o->store = nullptr;
  if (handle) {
    // The last reference may join the writer thread: do that without the interpreter lock.
    Py_BEGIN_ALLOW_THREADS
    delete handle;
    Py_END_ALLOW_THREADS
  }
  PyTypeObject* tp = Py_TYPE(self);
  auto free_fn = reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free));
  free_fn(self);
  Py_DECREF(tp);
}

std::optional<std::filesystem::path> home_arg(PyObject* home, bool& ok) {
  ok = true;
  if (!home || home == Py_None) return std::nullopt;
  if (!PyUnicode_Check(home)) {
    PyErr_SetString(PyExc_TypeError, "argument 'home' must be str or None");
    ok = false;
    return std::nullopt;
  }
  Py_ssize_t n = 0;
  const char* s = PyUnicode_AsUTF8AndSize(home, &n);
  if (!s) {
    ok = false;
    return std::nullopt;
  }
  return std::filesystem::path(std::string(s, static_cast<std::size_t>(n)));
}

PyObject* path_text(const std::filesystem::path& p) {
  const std::string& s = p.native();
  return PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace");
}

PyObject* store_open(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"home", nullptr};
  PyObject* home = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:open", const_cast<char**>(kw), &home)) return nullptr;
  bool ok = true;
  auto explicit_home = home_arg(home, ok);
  if (!ok) return nullptr;
  std::optional<std::expected<std::shared_ptr<tolvane_store::Store>, tolvane_store::StoreError>> result;
  Py_BEGIN_ALLOW_THREADS
  result.emplace(tolvane_store::Store::open(tolvane_store::home::resolve_home(explicit_home)));
  Py_END_ALLOW_THREADS
  auto& opened = *result;
  if (!opened) {
    PyErr_SetString(PyExc_RuntimeError, opened.error().message().c_str());
    return nullptr;
  }
  auto* tp = reinterpret_cast<PyTypeObject*>(store_type());
  if (!tp) return nullptr;
  auto alloc = reinterpret_cast<allocfunc>(PyType_GetSlot(tp, Py_tp_alloc));
  PyObject* obj = alloc(tp, 0);
  if (!obj) return nullptr;
  reinterpret_cast<StoreObject*>(obj)->store = new (std::nothrow) std::shared_ptr<tolvane_store::Store>(*opened);
  if (!reinterpret_cast<StoreObject*>(obj)->store) {
    Py_DECREF(obj);
    return PyErr_NoMemory();
  }
  return obj;
}

PyObject* store_resolve_home(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* kw[] = {"home", nullptr};
  PyObject* home = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:resolve_home", const_cast<char**>(kw), &home))
    return nullptr;
  bool ok = true;
  auto explicit_home = home_arg(home, ok);
  if (!ok) return nullptr;
  return path_text(tolvane_store::home::resolve_home(explicit_home));
}

PyObject* store_flush(PyObject* self, PyObject*) {
  auto store = store_of(self);
  std::expected<void, tolvane_store::StoreError> r;
  Py_BEGIN_ALLOW_THREADS
  r = store->flush();
  store.reset();
  Py_END_ALLOW_THREADS
  if (!r) {
    PyErr_SetString(PyExc_RuntimeError, r.error().message().c_str());
    return nullptr;
  }
  Py_RETURN_NONE;
}

PyObject* store_home(PyObject* self, void*) { return path_text(store_of(self)->home()); }

PyMethodDef store_methods[] = {
    {"open", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(store_open)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC,
     "open(home=None)\n--\n\nOpen the store. `home` of None resolves through TOLVANE_HOME then ~/.tolvane."},
    {"resolve_home", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(store_resolve_home)),
     METH_VARARGS | METH_KEYWORDS | METH_STATIC, "resolve_home(home=None)\n--\n\nThe resolved home directory."},
    {"flush", store_flush, METH_NOARGS, "flush($self)\n--\n\nWait for every queued write to commit."},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef store_getset[] = {
    {"home", store_home, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot store_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(store_dealloc)},
    {Py_tp_methods, store_methods},
    {Py_tp_getset, store_getset},
    {0, nullptr},
};

PyType_Spec store_spec = {"_core.Store", sizeof(StoreObject), 0,
                          Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                          store_slots};

}  // namespace

PyObject* store_type() {
  static PyObject* type = nullptr;
  if (!type) type = PyType_FromSpec(&store_spec);
  return type;
}

bool is_store(PyObject* obj) {
  PyObject* tp = store_type();
  if (!tp) {
    PyErr_Clear();
    return false;
  }
  return PyType_IsSubtype(Py_TYPE(obj), reinterpret_cast<PyTypeObject*>(tp)) != 0;
}

std::shared_ptr<tolvane_store::Store> store_of(PyObject* obj) {
  auto* o = reinterpret_cast<StoreObject*>(obj);
  return o->store ? *o->store : nullptr;
}

}  // namespace tolvane_py
